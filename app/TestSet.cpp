// The detection mode over a test list: pictures scanned side by side, their
// lines written in list order to the partial results file, which takes its
// final name when the last picture is done.

#include "app/TestSet.h"

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <vector>

#include "core/Errors.h"
#include "core/StopWatch.h"
#include "core/TempFiles.h"
#include "core/WorkerPool.h"
#include "data/Annotations.h"
#include "features/ImageIO.h"

namespace partdet {

namespace fs = std::filesystem;

std::string resultsFileName(const std::string& className) { return "comp3_det_test_" + className + ".txt"; }

std::string partialResultsName(const std::string& resultsPath) { return resultsPath + ".partial"; }

void writeTimingLine(std::ostream& console, int imageNumber) {
    writeTimingLine(console, imageNumber, watches.totals());
}

void writeTimingLine(std::ostream& console, int imageNumber, const WatchTotals& totals) {
    console.precision(1);
    console << std::fixed;
    console << "Image " << std::setw(6) << imageNumber;
    for (float total : {totals.total, totals.solverAndTransforms, totals.filtersAndKernels, totals.inference,
                        totals.bookkeeping})
        console << " - " << std::setw(6) << total;
    console << std::endl;
}

void runTestSet(PartModel& model, const std::string& testListPath, const std::string& resultsPath,
                std::ostream& console, const TestSetOptions& options) {
    TestSetClass only;
    only.model = &model;
    only.resultsPath = resultsPath;
    only.detect = options.detect;
    only.suppression = options.suppression;
    only.cascade = options.cascade;
    detectMany({only}, testListPath, console, options.dataPath, options.threads);
}

void detectMany(const std::vector<TestSetClass>& classes, const std::string& testListPath, std::ostream& console,
                const std::string& dataPath, int threads) {
    if (classes.empty()) throw Error("no class to detect", 2);
    std::map<std::string, std::size_t> byPath;
    for (std::size_t c = 0; c < classes.size(); ++c) {
        if (classes[c].model == nullptr) throw Error("class " + std::to_string(c + 1) + " has no model", 2);
        const std::string path = fs::path(classes[c].resultsPath).lexically_normal().string();
        const auto [earlier, fresh] = byPath.emplace(path, c);
        if (!fresh)
            throw Error("classes " + std::to_string(earlier->second + 1) + " and " + std::to_string(c + 1) +
                            " would both write the results file '" + classes[c].resultsPath + "'",
                        2);
    }

    // The staged scan of a cascade serves a run of one class.
    const std::shared_ptr<const Cascade> cascade = classes.front().cascade;
    for (const TestSetClass& c : classes)
        if (c.cascade && classes.size() > 1) throw Error("a cascade scan runs one class at a time", 2);

    ImageList ids;
    readRunList(testListPath, ids, "the test list", true);

    // The lines of every class go to "<results>.partial", flushed per
    // picture so that the progress can be followed, and the files take
    // their final names only when the last picture is done: a results file
    // under the final name is always complete. A failed run removes every
    // partial file.
    struct ClassFile {
        std::string partialPath;
        std::unique_ptr<TemporaryFile> partial;
        std::ofstream results;
    };
    std::vector<ClassFile> files(classes.size());
    for (std::size_t c = 0; c < classes.size(); ++c) {
        ClassFile& f = files[c];
        f.partialPath = partialResultsName(classes[c].resultsPath);
        f.partial = std::make_unique<TemporaryFile>(f.partialPath);
        f.results.open(f.partialPath, std::ios::out | std::ios::trunc);
        if (!f.results.is_open()) throw Error("cannot create results file '" + f.partialPath + "'", 1);
    }

    std::vector<ModelScan> models(classes.size());
    for (std::size_t c = 0; c < classes.size(); ++c) models[c] = {classes[c].model, classes[c].detect};
    const std::vector<std::vector<std::size_t>> groups = pyramidGroups(models);

    // What a worker leaves of one picture for the calling thread to write:
    // every class's results lines, why it could not be loaded, its own
    // stopwatches. Made by its scan and freed once written, so that only
    // the pictures in flight hold one (a slot of the list is one pointer).
    struct PictureOutput {
        std::string path;
        std::vector<std::string> lines;  // by class
        bool unreadable = false;
        std::string reason;
        WatchTotals times;
    };
    std::vector<std::unique_ptr<PictureOutput>> outputs(ids.size());

    const auto scan = [&](std::size_t i, PictureWorker& worker) {
        PictureOutput& out = *(outputs[i] = std::make_unique<PictureOutput>());
        out.lines.resize(classes.size());
        watches.reset();
        watches.total.start();

        FeaturePyramid pyramid;
        out.path = imagePathFor(dataPath, ids[i]);
        out.unreadable = !loadScanPicture(pyramid, out.path, static_cast<int>(i), &out.reason);
        const auto write = [&](std::size_t c, DetectorWorkspace& workspace) {
            suppressOverlaps(workspace, classes[c].suppression);
            std::ostringstream lines;
            writeDetections(workspace, ids[i], lines);
            out.lines[c] = lines.str();
        };
        if (cascade) {
            DetectOptions detect = classes.front().detect;
            detect.scan.threads = worker.threads;
            cascadeDetectInImage(worker.workspace, *classes.front().model, pyramid, *cascade, detect);
            write(0, worker.workspace);
        } else {
            detectInImageMany(worker.workspace, models, groups, pyramid, worker.threads, write);
        }

        pyramid.image.clear();
        watches.total.stop();
        out.times = watches.totals();
    };
    const auto emit = [&](std::size_t i) {
        PictureOutput& out = *outputs[i];
        if (out.unreadable) reportImageLoadFailure(out.path, out.reason);
        for (std::size_t c = 0; c < classes.size(); ++c) {
            ClassFile& f = files[c];
            f.results << out.lines[c];
            f.results.flush();
            if (!f.results) throw Error("cannot write results file '" + f.partialPath + "'", 1);
        }
        writeTimingLine(console, static_cast<int>(i) + 1, out.times);
        outputs[i].reset();
    };
    scanPictures(*classes.front().model, ids.size(), threads, scan, emit);

    for (ClassFile& f : files) {
        f.results.close();
        if (f.results.fail()) throw Error("cannot write results file '" + f.partialPath + "'", 1);
    }
    for (std::size_t c = 0; c < classes.size(); ++c) files[c].partial->commit(classes[c].resultsPath);
}

}  // namespace partdet
