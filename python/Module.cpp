// _partdet: the compiled part of the Python module partdet (python/partdet/
// holds the rest). It runs the library's own steps, so that a detection
// gives the results `partdet 1` writes and a training the files `partdet 0`
// writes.
//
// Conventions
// - Detections come back as a numpy structured array with fields x1, y1, x2,
//   y2 (int32: the corners of a results line, counted from 1, both
//   inclusive), score (float64: the score a results line prints with six
//   decimals) and component (int32), strongest first, as the lines come.
// - A picture given as an array is H x W x 3 uint8, channels red, green,
//   blue (or H x W uint8 for grey); it goes through the conversion of a
//   decoded picture file (imageFromRgb8), so an array of a file's decoded
//   pixels gives that file's results.
// - The scans and the training run with the GIL released, on the process's
//   worker pool (threads: PARTDET_THREADS or the CPUs this process may run
//   on, unless given). A pending Ctrl-C is seen between the root levels of a
//   scan and at every step of a training (the training's progress hook): the
//   call then ends with KeyboardInterrupt, leaving no half-written file.
// - Failures are Python exceptions with the tools' messages: ValueError for
//   values that cannot be used (a setting, an array, a configuration the
//   training cannot run with), OSError for files (a model, card, picture or
//   configuration that cannot be read, a file that cannot be written, a
//   working folder that cannot take the run's files or another run holds),
//   RuntimeError for a run that fails otherwise (partdet::Error: a list the
//   training refuses, no positive placed), as partdet fails with status 1.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <fcntl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Config.h"
#include "app/RunFolder.h"
#include "app/RunStart.h"
#include "app/Runs.h"
#include "core/Errors.h"
#include "core/TempFiles.h"
#include "core/WorkerPool.h"
#include "detect/Detect.h"
#include "detect/Scan.h"
#include "features/ImageIO.h"
#include "model/ModelFile.h"
#include "model/ModelSetup.h"
#include "tools/coco/Coco.h"
#include "tools/detect/ModelCard.h"
#include "tools/drawing/Canvas.h"
#include "tools/drawing/DetectionMarks.h"
#include "tools/support/ToolSupport.h"

namespace py = pybind11;

namespace {

using partdet::tools::DetectionSettings;
using partdet::tools::ToolError;

// Raised inside a library call to stop it; the Python exception that asked
// for it waits in a Stop until the call has unwound.
struct Stopped {};

// The Python exception (KeyboardInterrupt, or whatever a progress callback
// raised) that stops a call, held while the library unwinds.
struct Stop {
    std::optional<py::error_already_set> error;
    // With the GIL: whether a signal handler raised (PyErr_CheckSignals);
    // then the exception is kept and Stopped thrown.
    void checkSignals() {
        if (PyErr_CheckSignals() != 0) {
            error.emplace();
            throw Stopped();
        }
    }
    // Rethrows the kept exception (with the GIL).
    void rethrow() {
        if (error) {
            py::error_already_set e = *error;
            error.reset();
            throw e;
        }
    }
};

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// A path argument: str, bytes or a path object.
std::string pathText(const py::object& path) {
    return py::module_::import("os").attr("fsdecode")(path).cast<std::string>();
}

// Ctrl-C reaches only the main thread's Python handlers, so only a call
// from the main thread looks for it.
bool onMainThread() {
    static const unsigned long mainThread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return PyThread_get_thread_ident() == mainThread;
}

// The thread count of a call: `threads` when given (>= 1), else
// PARTDET_THREADS as partdet reads it.
int threadCount(const std::optional<int>& threads) {
    if (threads) {
        if (*threads < 1)
            raise(PyExc_ValueError,
                  "threads = " + std::to_string(*threads) + " (needs a whole number of threads >= 1)");
        return std::min(*threads, partdet::MaxPoolThreads);
    }
    const std::string fault = partdet::threadVariableFault(std::getenv("PARTDET_THREADS"));
    if (!fault.empty()) raise(PyExc_ValueError, fault);
    return partdet::threadCountFromEnvironment();
}

// A model with the settings it detects with.
class Model {
public:
    Model(const std::string& path, DetectionSettings settings) : settings_(std::move(settings)) {
        if (!partdet::tools::isRegularFile(path))
            raise(PyExc_FileNotFoundError, "model file '" + path + "' not found" +
                                               (settings_.source.empty() ? "" : " (named by " + settings_.source + ")"));
        partdet::readModelFile(model_, path, settings_.params.Bias_Neg, &storedThreshold_);
        partdet::computeWeightLayout(model_);
        partdet::computeMirrorTables(model_);
        settings_.modelFile = path;
    }

    const partdet::PartModel& model() const { return model_; }
    const DetectionSettings& settings() const { return settings_; }
    double storedThreshold() const { return storedThreshold_; }

    void save(const std::string& path) const {
        partdet::PartModel stored = model_;
        stored.threshold = storedThreshold_;
        partdet::writeModelFile(stored, path);
    }

    int parts() const { return model_.nodeCount - model_.componentCount; }

    // A workspace prepared for the model, kept for the next scan.
    std::unique_ptr<partdet::DetectorWorkspace> takeWorkspace() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                std::unique_ptr<partdet::DetectorWorkspace> w = std::move(spare_.back());
                spare_.pop_back();
                return w;
            }
        }
        auto w = std::make_unique<partdet::DetectorWorkspace>();
        partdet::prepareWorkspace(*w, model_);
        return w;
    }
    void giveBack(std::unique_ptr<partdet::DetectorWorkspace> w) {
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(w));
    }

private:
    partdet::PartModel model_;
    DetectionSettings settings_;
    double storedThreshold_ = 0.0;
    std::mutex mutex_;
    std::vector<std::unique_ptr<partdet::DetectorWorkspace>> spare_;
};

// The settings a model file is run with, as partdet-detect takes them: the
// card beside it (the model's name with .card), else the Config.txt given,
// else the values of examples/Config.txt.
DetectionSettings settingsFor(const std::string& path, const std::optional<std::string>& config) {
    if (config) return partdet::tools::readConfigSettings(*config);
    std::string card = path;
    const std::size_t slash = card.find_last_of('/');
    const std::size_t dot = card.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) card.resize(dot);
    card += ".card";
    if (partdet::tools::isRegularFile(card)) return partdet::tools::readModelCard(card);
    return partdet::tools::defaultSettings(path);
}

std::shared_ptr<Model> loadModel(const py::object& file, const py::object& configFile) {
    const std::string path = pathText(file);
    const std::optional<std::string> config =
        configFile.is_none() ? std::nullopt : std::optional<std::string>(pathText(configFile));
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".card") == 0) {
        if (config) raise(PyExc_ValueError, "a card holds the settings: config goes with a model file");
        DetectionSettings s = partdet::tools::readModelCard(path);
        const std::string model = s.modelFile;
        return std::make_shared<Model>(model, std::move(s));
    }
    return std::make_shared<Model>(path, settingsFor(path, config));
}

std::shared_ptr<Model> shippedModel(const std::string& name, const py::object& folder) {
    DetectionSettings s =
        partdet::tools::findModelCard(folder.is_none() ? partdet::tools::shippedModelFolder() : pathText(folder), name);
    const std::string model = s.modelFile;
    return std::make_shared<Model>(model, std::move(s));
}

// A picture as the scan takes it: a file, decoded when it is scanned, or an
// array, held (with its pixels' place and strides) while the call lasts and
// converted when it is scanned. load() needs no GIL.
struct Picture {
    std::string path;  // the file, or "" for an array
    py::array array;
    const unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    std::ptrdiff_t row = 0, pixel = 0, channel = 0;

    // The picture (decoded or converted); false with the reason when it
    // cannot be had.
    bool load(partdet::Image& image, std::string& reason) const {
        reason.clear();
        const bool loaded = path.empty()
                                ? partdet::imageFromRgb8(pixels, width, height, row, pixel, channel, image, &reason)
                                : partdet::decodeImageFile(path, image, &reason);
        if (!loaded && reason.empty()) reason = "cannot decode picture";
        return loaded;
    }
    // With the GIL: the failure of load() as a Python exception.
    [[noreturn]] void raiseUnloaded(const std::string& reason) const {
        if (path.empty()) raise(PyExc_ValueError, "image: " + reason);
        raise(PyExc_OSError, "cannot read picture '" + path + "': " + reason);
    }
};

Picture pictureFrom(const py::object& image) {
    Picture picture;
    if (py::isinstance<py::str>(image) || py::isinstance<py::bytes>(image) ||
        py::hasattr(image, "__fspath__")) {
        picture.path = pathText(image);
        return picture;
    }
    if (!py::isinstance<py::array>(image))
        raise(PyExc_TypeError, "image: a picture file's path or an H x W x 3 uint8 RGB array is needed");
    picture.array = py::reinterpret_borrow<py::array>(image);
    const py::array& array = picture.array;
    const bool grey = array.ndim() == 2;
    if (!array.dtype().is(py::dtype::of<std::uint8_t>()) || !(grey || (array.ndim() == 3 && array.shape(2) == 3))) {
        std::string shape;
        for (py::ssize_t d = 0; d < array.ndim(); ++d) shape += (d ? " x " : "") + std::to_string(array.shape(d));
        raise(PyExc_ValueError, "image: an H x W x 3 uint8 RGB array (or H x W uint8 grey) is needed, not " +
                                    py::str(array.dtype()).cast<std::string>() + " of shape " +
                                    (shape.empty() ? "()" : shape));
    }
    const py::ssize_t most = std::numeric_limits<int>::max();
    if (array.shape(0) > most || array.shape(1) > most)
        raise(PyExc_ValueError, "image: picture too large (" + std::to_string(array.shape(1)) + " x " +
                                    std::to_string(array.shape(0)) + ")");
    picture.pixels = static_cast<const unsigned char*>(array.data());
    picture.height = static_cast<int>(array.shape(0));
    picture.width = static_cast<int>(array.shape(1));
    picture.row = array.strides(0);
    picture.pixel = array.strides(1);
    picture.channel = grey ? 0 : array.strides(2);
    return picture;
}

struct DetectionRow {
    std::int32_t x1, y1, x2, y2;
    double score;
    std::int32_t component;
};

py::array detectionsArray(const std::vector<partdet::Detection>& kept) {
    py::array_t<DetectionRow> rows(static_cast<py::ssize_t>(kept.size()));
    DetectionRow* out = rows.mutable_data();
    for (const partdet::Detection& d : kept)
        *out++ = {d.x1 + 1, d.y1 + 1, d.x2, d.y2, d.score, d.component};
    return std::move(rows);
}

// The settings of a detection call: the model's, with the call's keywords
// checked as partdet checks those keys, and the model the scans read (a copy
// with the call's threshold when it gives one).
struct CallSettings {
    partdet::TestSetOptions options;
    std::unique_ptr<partdet::PartModel> thresholded;
    const partdet::PartModel* model = nullptr;
};

CallSettings callSettings(const Model& m, std::optional<int> interval, std::optional<double> threshold,
                          std::optional<double> overlap, std::optional<int> threads) {
    partdet::RunParameters params = m.settings().params;
    if (interval) params.Interval_Test = *interval;
    if (overlap) params.Overlap_NMS = static_cast<float>(*overlap);
    for (const partdet::ValueFault& fault : partdet::valueFaults(params, 1)) {
        const std::string key = fault.key;
        if ((interval && key == "Interval_Test") || (overlap && key == "Overlap_NMS"))
            raise(PyExc_ValueError, (key == "Interval_Test" ? "interval: " : "overlap: ") + fault.text);
    }
    if (threshold && !std::isfinite(*threshold)) raise(PyExc_ValueError, "threshold must be a finite number");
    CallSettings call;
    call.options = partdet::runOptionsFrom(params, threadCount(threads)).testSet;
    call.model = &m.model();
    if (threshold) {
        call.thresholded = std::make_unique<partdet::PartModel>(m.model());
        call.thresholded->threshold = *threshold;
        call.model = call.thresholded.get();
    }
    return call;
}

// Scans one loaded picture in the workspace and keeps its detections there
// (workspace.kept). `name` names the picture when a score is not finite.
void scanPicture(partdet::DetectorWorkspace& workspace, const partdet::PartModel& model, partdet::Image image,
                 const partdet::DetectOptions& detect, const partdet::SuppressionOptions& suppression,
                 const std::string& name) {
    partdet::FeaturePyramid pyramid;
    pyramid.imagePath = name;
    pyramid.image = std::move(image);
    pyramid.width = pyramid.image.width();
    pyramid.height = pyramid.image.height();
    partdet::detectInImage(workspace, model, pyramid, detect);
    partdet::suppressOverlaps(workspace, suppression);
    // The check of the results lines: a score that is not finite stops the
    // run naming the picture.
    std::ostringstream lines;
    partdet::writeDetections(workspace, name, lines);
}

// The Ctrl-C check of a scan run by the calling thread, when that is the
// main thread: at the scan's checkpoints.
std::function<void()> signalCheck(Stop& stop) {
    if (!onMainThread()) return nullptr;
    const std::thread::id caller = std::this_thread::get_id();
    return [&stop, caller] {
        if (std::this_thread::get_id() != caller) return;
        py::gil_scoped_acquire gil;
        stop.checkSignals();
    };
}

py::array detect(Model& m, const py::object& image, std::optional<int> interval, std::optional<double> threshold,
                 std::optional<double> overlap, std::optional<int> threads) {
    const CallSettings call = callSettings(m, interval, threshold, overlap, threads);
    const Picture picture = pictureFrom(image);
    Stop stop;
    partdet::DetectOptions detect = call.options.detect;
    detect.checkpoint = signalCheck(stop);

    std::unique_ptr<partdet::DetectorWorkspace> workspace;
    std::string unloaded;
    bool stopped = false;
    {
        py::gil_scoped_release release;
        partdet::Image pixels;
        if (picture.load(pixels, unloaded)) {
            workspace = m.takeWorkspace();
            try {
                scanPicture(*workspace, *call.model, std::move(pixels), detect, call.options.suppression,
                            picture.path.empty() ? "array" : picture.path);
            } catch (const Stopped&) {
                stopped = true;
            } catch (...) {
                m.giveBack(std::move(workspace));
                throw;
            }
        }
    }
    if (!workspace) picture.raiseUnloaded(unloaded);
    if (stopped) {
        m.giveBack(std::move(workspace));
        stop.rethrow();
    }
    py::array result = detectionsArray(workspace->kept);
    m.giveBack(std::move(workspace));
    return result;
}

// detect() of every picture, scanned side by side as partdet 1 scans its
// list (scanPictures: up to `threads` pictures at once, each with its share
// of the threads); the arrays in the pictures' order. A picture that cannot
// be had stops the call with its exception.
py::list detectAll(Model& m, const py::iterable& images, std::optional<int> interval, std::optional<double> threshold,
                   std::optional<double> overlap, std::optional<int> threads) {
    const CallSettings call = callSettings(m, interval, threshold, overlap, threads);
    std::vector<Picture> pictures;
    for (py::handle image : images) pictures.push_back(pictureFrom(py::reinterpret_borrow<py::object>(image)));
    Stop stop;
    partdet::DetectOptions detect = call.options.detect;
    detect.checkpoint = signalCheck(stop);
    const std::function<void()> check = signalCheck(stop);

    // What a worker leaves of one picture: its detections, or why it could
    // not be had.
    struct Output {
        std::vector<DetectionRow> rows;
        bool unloaded = false;
        std::string reason;
    };
    std::vector<Output> outputs(pictures.size());
    std::size_t failed = pictures.size();
    bool stopped = false;
    {
        py::gil_scoped_release release;
        const auto scan = [&](std::size_t i, partdet::PictureWorker& worker) {
            Output& out = outputs[i];
            partdet::Image pixels;
            if (!pictures[i].load(pixels, out.reason)) {
                out.unloaded = true;
                return;
            }
            partdet::DetectOptions own = detect;
            own.scan.threads = worker.threads;
            scanPicture(worker.workspace, *call.model, std::move(pixels), own, call.options.suppression,
                        pictures[i].path.empty() ? "array " + std::to_string(i) : pictures[i].path);
            for (const partdet::Detection& d : worker.workspace.kept)
                out.rows.push_back({d.x1 + 1, d.y1 + 1, d.x2, d.y2, d.score, d.component});
        };
        const auto emit = [&](std::size_t i) {
            if (outputs[i].unloaded) {
                failed = i;
                throw Stopped();
            }
            if (check) check();
        };
        try {
            partdet::scanPictures(*call.model, pictures.size(), call.options.threads, scan, emit);
        } catch (const Stopped&) {
            stopped = true;
        }
    }
    if (failed < pictures.size()) pictures[failed].raiseUnloaded(outputs[failed].reason);
    if (stopped) stop.rethrow();
    py::list result;
    for (const Output& out : outputs) {
        py::array_t<DetectionRow> rows(static_cast<py::ssize_t>(out.rows.size()));
        std::copy(out.rows.begin(), out.rows.end(), rows.mutable_data());
        result.append(std::move(rows));
    }
    return result;
}

// A 3-plane 0 ... 255 picture as an H x W x 3 uint8 array.
py::array rgbArray(const partdet::Image& picture) {
    const int w = picture.width(), h = picture.height();
    py::array_t<std::uint8_t> out({h, w, 3});
    std::uint8_t* p = out.mutable_data();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) *p++ = static_cast<std::uint8_t>(picture(x, y, 0, c));
    return std::move(out);
}

// The picture with the marks partdet-detect draws: the boxes scoring at
// least minScore in red with their scores, weakest first.
py::array draw(const py::object& image, const py::array& detections, double minScore) {
    const Picture picture = pictureFrom(image);
    partdet::Image pixels;
    std::string reason;
    if (!picture.load(pixels, reason)) picture.raiseUnloaded(reason);
    const auto rows = detections.cast<py::array_t<DetectionRow>>();
    if (rows.ndim() != 1) raise(PyExc_ValueError, "detections: the array detect() returns is needed");
    partdet::tools::Canvas canvas(pixels);
    const int font = partdet::tools::labelFontFor(canvas);
    for (py::ssize_t i = rows.shape(0) - 1; i >= 0; --i) {
        const DetectionRow& d = rows.at(i);
        if (!(d.score >= minScore)) continue;
        partdet::tools::drawDetectionMark(canvas, d.x1, d.y1, d.x2, d.y2, d.score, font);
    }
    return rgbArray(canvas.toImage());
}

// The decoded picture file as an H x W x 3 uint8 RGB array.
py::array readImage(const py::object& file) {
    const Picture picture = pictureFrom(file);
    if (picture.path.empty()) raise(PyExc_TypeError, "path: a picture file's path is needed");
    partdet::Image pixels;
    std::string reason;
    bool loaded = false;
    {
        py::gil_scoped_release release;
        loaded = picture.load(pixels, reason);
    }
    if (!loaded) picture.raiseUnloaded(reason);
    return rgbArray(pixels);
}

void saveImage(const py::object& file, const py::object& image) {
    const std::string path = pathText(file);
    const Picture picture = pictureFrom(image);
    if (!picture.path.empty()) raise(PyExc_TypeError, "image: an H x W x 3 uint8 RGB array is needed");
    partdet::Image pixels;
    std::string reason;
    if (!picture.load(pixels, reason)) picture.raiseUnloaded(reason);
    if (!partdet::saveImageFile(path, pixels))
        raise(PyExc_OSError, "cannot write '" + path + "' (the extension names the format: .png, .jpg, .bmp, "
                             ".gif, .tif)");
}

// The detections of pictures as COCO results of the class, the text
// `partdet-eval --write-coco` writes for the results lines of the same
// detections (scores as the lines print them, six decimals).
std::string cocoResults(const std::vector<std::pair<std::string, py::array>>& results, const std::string& idsSource,
                        const std::string& className) {
    const partdet::tools::CocoIds ids = partdet::tools::loadCocoIds(idsSource);
    const long long category = ids.categoryOf(className);
    std::vector<partdet::tools::ResultLine> lines;
    for (const auto& [picture, detections] : results) {
        const auto rows = detections.cast<py::array_t<DetectionRow>>();
        if (rows.ndim() != 1) raise(PyExc_ValueError, "results: the arrays detect() returns are needed");
        for (py::ssize_t i = 0; i < rows.shape(0); ++i) {
            const DetectionRow& d = rows.at(i);
            char score[64];
            std::snprintf(score, sizeof score, "%.6f", d.score);
            partdet::tools::ResultLine line;
            line.id = picture;
            line.score = std::strtod(score, nullptr);
            line.x1 = d.x1;
            line.y1 = d.y1;
            line.x2 = d.x2;
            line.y2 = d.y2;
            line.lineNumber = static_cast<int>(lines.size()) + 1;
            lines.push_back(line);
        }
    }
    return partdet::tools::formatCocoResults(lines, ids, category);
}

// The working directory of the process for the lifetime of the object.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& folder) {
        previous_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (previous_ < 0) raise(PyExc_OSError, std::string("cannot open the working directory: ") + std::strerror(errno));
        if (::chdir(folder.c_str()) != 0) {
            const int error = errno;
            ::close(previous_);
            raise(PyExc_OSError, "cannot work in the folder '" + folder + "': " + std::strerror(error));
        }
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    ~WorkingDirectory() {
        if (::fchdir(previous_) != 0) partdet::warn("cannot return to the working directory");
        ::close(previous_);
    }

private:
    int previous_ = -1;
};

// One step of a training, as the progress callback sees it.
struct Progress {
    std::string stage;
    int iteration, pass, done, total, examples;
};

// partdet 0 in `workdir`: the configuration from the file `configPath` or,
// when it is empty, from `configText` (one pair a line, shown as
// `shownName`), the same checks, files and model; the path of the model
// written.
std::string train(const std::string& configPath, const std::string& configText, const std::string& shownName,
                  const std::string& workdir, const py::object& progress, std::optional<int> threads,
                  const py::object& warn) {
    const int count = threadCount(threads);
    partdet::ConfigFile config(configPath.empty() ? shownName : configPath);
    if (configPath.empty()) {
        config.loadText(configText);
    } else if (!config.load()) {
        raise(PyExc_OSError, "cannot read \"" + configPath + "\": " + config.fault());
    }
    // For a file, "<file>:LINE: "; for keys given in memory, "<shown>["KEY"]: ".
    std::vector<std::string> keyOfLine;
    for (const partdet::ConfigPair& pair : config.pairs()) {
        if (static_cast<std::size_t>(pair.keyLine) >= keyOfLine.size()) keyOfLine.resize(pair.keyLine + 1);
        keyOfLine[pair.keyLine] = pair.key;
    }
    const auto where = [&](int line) -> std::string {
        if (line <= 0) return shownName + ": ";
        if (!configPath.empty()) return configPath + ":" + std::to_string(line) + ": ";
        const std::string key = static_cast<std::size_t>(line) < keyOfLine.size() ? keyOfLine[line] : "";
        return shownName + "[\"" + key + "\"]: ";
    };

    // A training works in the process's working directory: one at a time.
    static std::mutex trainingMutex;
    std::unique_lock<std::mutex> only(trainingMutex, std::try_to_lock);
    if (!only.owns_lock())
        raise(PyExc_RuntimeError, "another training runs in this process (a training works in the process's "
                                  "working directory, so trainings run one after the other)");
    WorkingDirectory folder(workdir);
    partdet::RunParameters params;
    const partdet::RunStart start = partdet::startRun(0, config, where, count, params);
    std::string errors;
    for (const partdet::RunFinding& finding : start.findings) {
        if (finding.error) errors += (errors.empty() ? "" : "\n") + finding.text;
        else warn(finding.text);
    }
    if (start.fault == partdet::StartFault::Folder) raise(PyExc_OSError, errors);
    if (start.fault != partdet::StartFault::None) raise(PyExc_ValueError, errors);

    partdet::RunLock lock;
    if (!lock.acquire())
        raise(PyExc_OSError, lock.fault().empty() ? partdet::lockHeldText(lock.heldBy()) : lock.fault());
    if (lock.tookOverFrom() > 0)
        partdet::note("took over \"" + std::string(partdet::RunLockFileName) + "\", left by a run (process " +
                      std::to_string(lock.tookOverFrom()) + ") that has ended");

    partdet::RunOptions options = start.options;
    Stop stop;
    const bool signals = onMainThread();
    options.train.progress = [&](const partdet::TrainingProgress& step) {
        py::gil_scoped_acquire gil;
        if (signals) stop.checkSignals();
        if (progress.is_none()) return;
        try {
            progress(Progress{step.stage, step.iteration, step.pass, step.done, step.total, step.examples});
        } catch (py::error_already_set& e) {
            stop.error.emplace(std::move(e));
            throw Stopped();
        }
    };
    bool stopped = false;
    {
        py::gil_scoped_release release;
        partdet::PartModel model;
        // The placements' shuffle draws from the C library's rand(), which
        // a partdet process never seeds; seeding it with 1 gives every
        // training of this process that same sequence.
        std::srand(1);
        try {
            partdet::runTraining(model, options);
        } catch (const Stopped&) {
            stopped = true;
        }
    }
    if (stopped) stop.rethrow();
    char* here = ::getcwd(nullptr, 0);
    std::string modelPath = options.modelFile;
    if (here != nullptr && !modelPath.empty() && modelPath[0] != '/') modelPath = std::string(here) + "/" + modelPath;
    std::free(here);
    return modelPath;
}

}  // namespace

PYBIND11_MODULE(_partdet, m) {
    m.doc() = "The compiled part of partdet: models, detection, training.";
    // The interpreter keeps SIGINT (KeyboardInterrupt); temporary files are
    // removed by unwinding.
    partdet::keepHostSignalHandlers();

    PYBIND11_NUMPY_DTYPE(DetectionRow, x1, y1, x2, y2, score, component);

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const partdet::OversizedNodeError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const partdet::ModelFileError& e) {
            PyErr_SetString(PyExc_OSError, e.what());
        } catch (const partdet::Error& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const ToolError& e) {
            PyErr_SetString(e.exitStatus == partdet::tools::UsageStatus ? PyExc_ValueError : PyExc_OSError, e.what());
        }
    });

    py::class_<Progress>(m, "Progress", "One step of a training: stage, iteration, mining_pass and counts.")
        .def_readonly("stage", &Progress::stage, "\"relabel\", \"mine\" or \"iteration\"")
        .def_readonly("iteration", &Progress::iteration, "the training iteration, counted from 1")
        .def_readonly("mining_pass", &Progress::pass, "the mining pass of the iteration, from 1 (0 for the other stages)")
        .def_readonly("done", &Progress::done,
                      "relabel: positives placed; mine: negative pictures scanned; iteration: iterations ended")
        .def_readonly("total", &Progress::total,
                      "relabel: positives; mine: pictures the pass scans; iteration: all iterations")
        .def_readonly("examples", &Progress::examples, "examples in the training's store")
        .def("__repr__", [](const Progress& p) {
            return "Progress(stage='" + p.stage + "', iteration=" + std::to_string(p.iteration) +
                   ", mining_pass=" + std::to_string(p.pass) + ", done=" + std::to_string(p.done) +
                   ", total=" + std::to_string(p.total) + ", examples=" + std::to_string(p.examples) + ")";
        });

    py::class_<Model, std::shared_ptr<Model>>(m, "Model", "A trained model with the settings it detects with.")
        .def_static("load", &loadModel, py::arg("path"), py::arg("config") = py::none(),
                    "A model file (or its card); the settings from the card beside it, else the Config.txt "
                    "given, else the values of examples/Config.txt.")
        .def_static("shipped", &shippedModel, py::arg("name"), py::arg("folder") = py::none(),
                    "A shipped model by its name (uiuc-car) or class (car), with its card's settings.")
        .def("save", [](const Model& m, const py::object& path) { m.save(pathText(path)); }, py::arg("path"),
             "Writes the model file as it was read, its stored threshold included.")
        .def("detect", &detect, py::arg("image"), py::kw_only(), py::arg("interval") = py::none(),
             py::arg("threshold") = py::none(), py::arg("overlap") = py::none(), py::arg("threads") = py::none(),
             "The detections in a picture (a path or an H x W x 3 uint8 RGB array), strongest first: a "
             "structured array of x1, y1, x2, y2 (corners from 1, inclusive), score, component, as the "
             "results lines of partdet 1 hold them.")
        .def("detect_all", &detectAll, py::arg("images"), py::kw_only(), py::arg("interval") = py::none(),
             py::arg("threshold") = py::none(), py::arg("overlap") = py::none(), py::arg("threads") = py::none(),
             "detect() of every picture, scanned side by side as partdet 1 scans its list; one array each.")
        .def_property_readonly("path", [](const Model& m) { return m.settings().modelFile; })
        .def_property_readonly("views", [](const Model& m) { return m.model().viewCount; })
        .def_property_readonly("components", [](const Model& m) { return m.model().componentCount; })
        .def_property_readonly("parts", &Model::parts)
        .def_property_readonly("nodes", [](const Model& m) { return m.model().nodeCount; })
        .def_property_readonly("levels", [](const Model& m) { return m.model().levelCount; })
        .def_property_readonly("global_bias", [](const Model& m) { return m.model().globalBias; })
        .def_property_readonly("threshold", [](const Model& m) { return m.model().threshold; })
        .def_property_readonly("stored_threshold", &Model::storedThreshold)
        .def_property_readonly("class_name", [](const Model& m) { return m.settings().params.strClassName; })
        .def_property_readonly("draw_min_score", [](const Model& m) { return m.settings().drawMinScore; })
        .def_property_readonly("settings", [](const Model& m) {
            const partdet::RunParameters& p = m.settings().params;
            py::dict d;
            d["source"] = m.settings().source;
            d["Interval_Test"] = p.Interval_Test;
            d["CellNumber_LowBound"] = p.CellNumber_LowBound;
            d["BinSize_HoG"] = p.BinSize_HoG;
            d["MinDetectSize"] = p.MinDetectSize;
            d["Bias_Node"] = p.Bias_Node;
            d["Bias_Neg"] = p.Bias_Neg;
            d["Overlap_NMS"] = p.Overlap_NMS;
            return d;
        });

    m.def("draw", &draw, py::arg("image"), py::arg("detections"),
          py::arg("min_score") = -std::numeric_limits<double>::infinity(),
          "The picture as an H x W x 3 uint8 array with a red box and score for every detection scoring at "
          "least min_score, as partdet-detect --draw marks them.");
    m.def("save_image", &saveImage, py::arg("path"), py::arg("image"),
          "Writes an H x W x 3 uint8 RGB array as the extension says (.png, .jpg, .bmp, .gif, .tif).");
    m.def("read_image", &readImage, py::arg("path"),
          "The decoded picture file as an H x W x 3 uint8 RGB array, as a scan reads it.");
    m.def("_coco_results", &cocoResults, py::arg("results"), py::arg("ids"), py::arg("class_name"));
    m.def("_train", &train, py::arg("config_path"), py::arg("config_text"), py::arg("shown_name"),
          py::arg("workdir"), py::arg("progress"), py::arg("threads"), py::arg("warn"));
    m.def("_shipped_folder", [] { return partdet::tools::shippedModelFolder(); });
}
