// partdet-detect: a trained model run on any pictures in one command, with
// the settings of its model card; no Config.txt, list or data set folder.
//
// Every picture goes through the detection run's own steps (detectInImage,
// suppressOverlaps, writeDetections), so with the same model and settings
// its comp3 lines are those `partdet 1` writes for the picture, byte for
// byte.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "app/RunOptions.h"
#include "core/TempFiles.h"
#include "core/WorkerPool.h"
#include "detect/Detect.h"
#include "features/ImageIO.h"
#include "model/ModelFile.h"
#include "model/ModelSetup.h"
#include "tools/detect/ModelCard.h"
#include "tools/drawing/Canvas.h"
#include "tools/drawing/DetectionMarks.h"
#include "tools/results/Placements.h"
#include "tools/support/ToolSupport.h"

namespace fs = std::filesystem;
using namespace partdet::tools;

namespace {

constexpr const char* Program = "partdet-detect";

// Printed on standard output for the help option, and appended to the faults for a missing model
// and for missing pictures.
const char* kUsage =
    "usage: partdet-detect (--model FILE | --class NAME) PICTURE... [--threshold T]\n"
    "                      [--interval N] [--config CONFIG] [--format comp3|coco|csv]\n"
    "                      [--out FILE] [--draw DIR [--draw-min S]] [--parts]\n"
    "       partdet-detect --list\n"
    "\n"
    "Finds the objects of a trained model in pictures and prints one line per\n"
    "detection. No Config.txt, list or data set folder is needed: the settings come\n"
    "from the model's card, and the results are those `partdet 1` writes for the\n"
    "same pictures, model and settings, byte for byte in the comp3 format.\n"
    "  --class NAME     a shipped model: NAME is a model's name (uiuc-car, ...) or\n"
    "                   a class (car, person: the class's default model); --list\n"
    "                   shows them. The models folder is $PARTDET_MODELS, by default\n"
    "                   the project's models/.\n"
    "  --model FILE     a model file, or its card (FILE.card). The settings come from\n"
    "                   the card beside the model (the model's name with .card), else\n"
    "                   from --config, else built-in values (those of\n"
    "                   examples/Config.txt).\n"
    "  --config CONFIG  take the settings from a Config.txt (Interval_Test,\n"
    "                   CellNumber_LowBound, BinSize_HoG, MinDetectSize, Bias_Node,\n"
    "                   Bias_Neg, Overlap_NMS, strClassName; with no --model or\n"
    "                   --class also strModelFileName)\n"
    "  PICTURE          a picture file (JPEG, PNG, GIF, TIFF, BMP), a folder (its\n"
    "                   picture files by name, not its sub-folders) or - (paths\n"
    "                   from standard input, one a line). A picture that cannot be\n"
    "                   read is skipped with a warning. Its results carry the file\n"
    "                   name without its extension as the picture's identifier.\n"
    "  --threshold T    report detections scoring above T (default: the model's\n"
    "                   threshold, capped at Bias_Neg x globalBias - 1.1 as in\n"
    "                   `partdet 1`)\n"
    "  --interval N     pyramid levels per octave, 1 ... 20 (default Interval_Test)\n"
    "  --format F       comp3 (default): \"<id> <score> <x1> <y1> <x2> <y2>\", corners\n"
    "                   counted from 1, inclusive; csv: a header line, then\n"
    "                   picture,id,class,score,x1,y1,x2,y2 with the same corners;\n"
    "                   coco: a JSON list of {\"image_id\", \"file_name\", \"category\",\n"
    "                   \"bbox\": [x, y, width, height] (pixels from 0), \"score\"}\n"
    "  --out FILE       write the results to FILE (complete or not at all) instead of\n"
    "                   standard output\n"
    "  --draw DIR       write every picture with its boxes as DIR/<id>.png: boxes\n"
    "                   scoring at least S in red with their scores. S is --draw-min,\n"
    "                   else the card's Draw_MinScore (where recall equals precision\n"
    "                   on the model's held-out pictures), else every box\n"
    "  --parts          with --draw, the part boxes of the drawn detections in blue;\n"
    "                   with --format coco, each detection's part boxes (\"parts\")\n"
    "  --list           lists the shipped models and their classes\n"
    "PARTDET_THREADS sets the threads, as for partdet. Exit status: 0 on success, 1\n"
    "when the run fails (a model or card that cannot be read, no picture readable),\n"
    "2 for a usage fault.\n";

// Comp3 text comes from partdet's own writeDetections, the other two from formattedDetections;
// run() adds the csv header and the brackets of the JSON list.
enum class Format { Comp3, Csv, Coco };

// The words are compared as written, so "CSV" is a usage fault.
Format formatFrom(const std::string& word) {
    if (word == "comp3") return Format::Comp3;
    if (word == "csv") return Format::Csv;
    if (word == "coco") return Format::Coco;
    throw ToolError("option --format: '" + word + "' is not one of comp3, coco, csv", UsageStatus);
}

// Picture files by their extension, letter case ignored.
bool hasPictureExtension(const fs::path& path) {
    // "IMG_1.JPG" passes through the lowering. The test serves folder contents alone; a file named
    // directly or on standard input is tried whatever its extension.
    const std::string ext = toLower(path.extension().string());
    for (const char* known : {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tif", ".tiff"})
        if (ext == known) return true;
    return false;
}

// The pictures the arguments name, in their order: files as given, the
// picture files of a folder sorted by name, the lines of standard input for
// "-".
std::vector<std::string> picturesFrom(const std::vector<std::string>& words) {
    std::vector<std::string> pictures;
    for (const std::string& word : words) {
        if (word == "-") {
            // Lines are taken as picture paths as they stand: a folder named on standard input is
            // not opened up. Blank lines are dropped.
            for (std::string line; std::getline(std::cin, line);) {
                line = trim(line);
                if (!line.empty()) pictures.push_back(line);
            }
        } else if (isDirectory(word)) {
            std::vector<std::string> inFolder;
            std::error_code ec;
            for (fs::directory_iterator it(word, ec), end; !ec && it != end; it.increment(ec))
                if (hasPictureExtension(it->path()) && isRegularFile(it->path().string()))
                    inFolder.push_back(it->path().string());
            // An unreadable folder ends the run, since a partial listing would silently leave
            // pictures out. An empty one merely warns, and the run goes on if other arguments
            // supply pictures.
            if (ec) throw ToolError("cannot list the folder '" + word + "': " + ec.message());
            std::sort(inFolder.begin(), inFolder.end());
            if (inFolder.empty()) printWarnings(Program, {"no picture files in the folder '" + word + "'"});
            pictures.insert(pictures.end(), inFolder.begin(), inFolder.end());
        } else {
            pictures.push_back(word);
        }
    }
    return pictures;
}

bool hasWhiteSpace(const std::string& text) {
    return text.find_first_of(" \t\r\n\v\f") != std::string::npos;
}

// Quotes a field only when a comma, quote or line break would split it, and doubles the quotes
// inside: a"b becomes "a""b", while plain text is returned unchanged.
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    // Taken as unsigned so that bytes from 0x80 up, as in UTF-8 names, do not turn negative and
    // fall into the control character branch; they are copied unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string fixed6(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", value);
    return buf;
}

// The settings and the model file the options name.
DetectionSettings settingsFrom(const ArgScanner& scan) {
    const bool haveModel = scan.has("model"), haveClass = scan.has("class"), haveConfig = scan.has("config");
    if (haveModel && haveClass) throw ToolError("give --model or --class, not both", UsageStatus);
    if (haveClass) {
        DetectionSettings card = findModelCard(shippedModelFolder(), scan.value("class"));
        if (haveConfig) throw ToolError("--config goes with --model, not with --class", UsageStatus);
        return card;
    }
    if (haveModel) {
        const std::string model = scan.value("model");
        // A card given as the model is read directly, and the model file it names is used. Any
        // other extension is taken for the model itself.
        if (fs::path(model).extension() == ".card") {
            if (haveConfig) throw ToolError("a card holds the settings: --config goes with a model file", UsageStatus);
            return readModelCard(model);
        }
        // Without --config the card beside the model is used if there is one, else the built-in
        // values.
        if (!haveConfig) return settingsForModelFile(model, nullptr);
        // The model named inside the Config.txt is replaced by the one from --model; its other
        // detection values are kept, even when a card lies beside the model.
        const DetectionSettings config = readConfigSettings(scan.value("config"));
        return settingsForModelFile(model, &config);
    }
    if (haveConfig) return readConfigSettings(scan.value("config"));
    throw ToolError(std::string("give --model FILE or --class NAME\n") + kUsage, UsageStatus);
}

int listModels() {
    const std::string folder = shippedModelFolder();
    if (!isDirectory(folder)) throw ToolError("no models folder \"" + folder + "\"");
    // All cards are read before the first line is printed, so a faulty card gives an error and not
    // half a list.
    const std::vector<DetectionSettings> cards = listModelCards(folder);
    std::cout << "models in " << folder << ":\n";
    for (const DetectionSettings& card : cards)
        std::cout << "  " << card.name << "  class " << card.params.strClassName
                  << (card.classDefault ? " (the class's default)" : "") << ", interval " << card.params.Interval_Test
                  << ", model " << card.modelFile << "\n";
    return 0;
}

// What a worker leaves of one picture for the calling thread to write.
struct PictureOutput {
    // When set, only `reason` is filled as well; the other members keep their defaults, and the
    // empty text then writes nothing.
    bool unreadable = false;
    std::string reason;
    std::string text;  // its results in the chosen format
    // Counts all detections left after overlap suppression, including those too weak to be drawn.
    long detections = 0;
    bool drawn = false;
    // Not empty when the drawing failed. The worker records the fault here and emitOne throws it.
    std::string drawFault;
};

// The pictures of the arguments, each under its file name without the
// extension: a name with white space is skipped for comp3 (its line would
// have more than six fields), a name given twice is warned about once.
void listPictures(const std::vector<std::string>& arguments, Format format, bool draw, std::vector<std::string>& paths,
                  std::vector<std::string>& ids) {
    // Two sets give one warning per name. Of three pictures named "a", the first enters `seen`,
    // the second is refused there but enters `repeated` and warns, and the third is refused by
    // both and stays silent.
    std::set<std::string> seen, repeated;
    for (const std::string& path : picturesFrom(arguments)) {
        const std::string id = fs::path(path).stem().string();
        // The other formats quote their fields, so white space in a name does no harm there.
        if (format == Format::Comp3 && hasWhiteSpace(id)) {
            printWarnings(Program, {"the name of picture '" + path +
                                    "' holds white space (its comp3 line would have more than six fields); skipped"});
            continue;
        }
        if (!seen.insert(id).second && repeated.insert(id).second)
            printWarnings(Program, {"several pictures are named '" + id + "': their results share the identifier" +
                                    std::string(draw ? " and the last one's drawing is kept" : "")});
        // The two lists grow together: paths[i] and ids[i] belong to the same picture, which run()
        // relies on.
        paths.push_back(path);
        ids.push_back(id);
    }
    if (paths.empty()) throw ToolError("no pictures to scan");
}

// The kept detections of one picture as csv lines or COCO entries (comma
// separated, the first without a comma before it). Boxes: csv corners from 1,
// inclusive; COCO [x, y, width, height] from 0.
std::string formattedDetections(Format format, const std::vector<partdet::Detection>& kept, const std::string& path,
                                const std::string& id, const std::string& className, bool parts,
                                const partdet::FeaturePyramid& pyramid) {
    std::ostringstream lines;
    for (const partdet::Detection& d : kept) {
        if (format == Format::Csv) {
            // Detection corners count from 0 with the far corner exclusive. Adding 1 to the near
            // corner alone gives corners from 1, inclusive: x1 = 9 and x2 = 29 are written as 10
            // and 29, and in COCO as x 9 with width 20.
            lines << csvField(path) << ',' << csvField(id) << ',' << csvField(className) << ',' << fixed6(d.score)
                  << ',' << d.x1 + 1 << ',' << d.y1 + 1 << ',' << d.x2 << ',' << d.y2 << '\n';
            continue;
        }
        // The first entry is known by its address, so the loop has to run over references; a copy
        // of the detection would never match. The comma between two pictures is left to emitOne.
        lines << (&d == &kept.front() ? "" : ",") << "\n  {\"image_id\": " << jsonString(id)
              << ", \"file_name\": " << jsonString(path) << ", \"category\": " << jsonString(className)
              << ", \"bbox\": [" << d.x1 << ", " << d.y1 << ", " << d.x2 - d.x1 << ", " << d.y2 - d.y1
              << "], \"score\": " << fixed6(d.score);
        if (parts) {
            lines << ", \"parts\": [";
            // Needs the nodes of the detection, which run() has recovered when parts are asked
            // for.
            const PlacementLine placed = placementOf(d, id, true, pyramid.width, pyramid.height);
            // Starts at 1, so node 0 is not listed among the parts.
            for (std::size_t n = 1; n < placed.nodes.size(); ++n) {
                const NodeBox& b = placed.nodes[n];
                // Node boxes count from 1 with both corners inclusive, unlike the detection
                // itself: a node from 10 to 29 becomes x 9 and width 29 - 10 + 1 = 20.
                lines << (n > 1 ? ", " : "") << "[" << b.x1 - 1 << ", " << b.y1 - 1 << ", " << b.x2 - b.x1 + 1 << ", "
                      << b.y2 - b.y1 + 1 << "]";
            }
            lines << "]";
        }
        lines << "}";
    }
    return lines.str();
}

// Draws the picture of the pyramid with its kept detections scoring at least
// drawMin (and, with parts, their part boxes), weakest first so that the
// strongest boxes and labels end up on top, and saves it as drawPath.
// Returns whether it could be written.
bool drawPicture(const partdet::FeaturePyramid& pyramid, const std::vector<partdet::Detection>& kept,
                 const std::string& id, double drawMin, bool parts, const std::string& drawPath) {
    Canvas canvas(pyramid.image);
    const int font = labelFontFor(canvas);
    for (auto d = kept.rbegin(); d != kept.rend(); ++d) {
        // Written as a negated comparison so that a NaN on either side skips the box. The preset
        // bound of minus infinity lets all finite scores pass.
        if (!(d->score >= drawMin)) continue;
        // Part boxes go first, so that the detection's own box and score lie over them.
        if (parts) {
            const PlacementLine placed = placementOf(*d, id, true, pyramid.width, pyramid.height);
            for (std::size_t n = 1; n < placed.nodes.size(); ++n)
                drawPartMark(canvas, placed.nodes[n].x1, placed.nodes[n].y1, placed.nodes[n].x2, placed.nodes[n].y2);
        }
        // The marks take corners from 1, inclusive, hence the same shift as in the csv lines.
        drawDetectionMark(canvas, d->x1 + 1, d->y1 + 1, d->x2, d->y2, d->score, font);
    }
    return canvas.save(drawPath);
}

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const ArgScanner scan(args,
                          {"model", "class", "config", "threshold", "interval", "format", "out", "draw", "draw-min"},
                          {"parts", "list"});
    // Help and the model list are answered before anything else is judged, so a bad
    // PARTDET_THREADS or a missing picture does not stand in their way.
    if (scan.help()) {
        std::cout << kUsage;
        return 0;
    }
    if (scan.has("list")) return listModels();
    const std::string threadFault = partdet::threadVariableFault(std::getenv("PARTDET_THREADS"));
    if (!threadFault.empty()) throw ToolError(threadFault, UsageStatus);

    const Format format = formatFrom(scan.value("format", "comp3"));
    // Presence is kept apart from the value, because 0 is a usable threshold and cannot double as
    // "not given".
    const bool haveThreshold = scan.has("threshold");
    const double threshold = scan.number("threshold", 0.0);
    if (haveThreshold && !std::isfinite(threshold)) throw ToolError("--threshold must be a finite number", UsageStatus);
    // The 0 for an absent option lies outside the legal range and is never used; both the check
    // and the override ask has() first.
    const int interval = scan.integer("interval", 0);
    if (scan.has("interval") && (interval < 1 || interval > partdet::ConfigLimits::MaxInterval))
        throw ToolError("--interval must lie in 1 ... " + std::to_string(partdet::ConfigLimits::MaxInterval),
                        UsageStatus);
    const bool draw = scan.has("draw");
    const std::string drawDir = scan.value("draw");
    const double drawMinOption = scan.number("draw-min", 0.0);
    if (scan.has("draw-min") && !draw) throw ToolError("--draw-min goes with --draw", UsageStatus);
    const bool parts = scan.has("parts");
    if (scan.positional().empty()) throw ToolError(std::string("no pictures given\n") + kUsage, UsageStatus);

    // Settled before the pictures are listed, so that a wrong model name is reported without first
    // reading standard input to its end.
    DetectionSettings settings = settingsFrom(scan);
    // Has to happen before runOptionsFrom below, which takes the pyramid's interval from these
    // parameters.
    if (scan.has("interval")) settings.params.Interval_Test = interval;
    const double drawMin = scan.has("draw-min") ? drawMinOption : settings.drawMinScore;

    std::vector<std::string> paths, ids;
    // Comes before the model is loaded, so an empty selection fails quickly.
    listPictures(scan.positional(), format, draw, paths, ids);

    partdet::PartModel model;
    loadSettingsModel(settings, model);
    // Set after loading, which fills in the capped threshold of the model. The user's value
    // replaces it and is not capped itself.
    if (haveThreshold) model.threshold = threshold;

    // The detection run's options, built from the settings as partdet
    // builds them from Config.txt.
    const partdet::TestSetOptions options =
        partdet::runOptionsFrom(settings.params, partdet::threadCountFromEnvironment()).testSet;
    const std::string mismatch =
        partdet::upsampleMismatch(model, settings.modelFile, options.detect.scan.pyramid.upsampleOctaves);
    // A mismatch is a warning only; the scan goes on with the options as they are.
    if (!mismatch.empty()) std::cerr << "partdet-detect: " << mismatch << std::endl;
    // Done before the scan so that a folder that cannot be made ends the run before any picture is
    // scanned.
    if (draw) ensureFolder(drawDir);

    // Results for --out go to "<out>.partial" and take the final name at the commit below; a throw
    // in between leaves an existing result file as it was. Declared before the stream, so that on
    // unwinding the stream closes first.
    std::unique_ptr<partdet::TemporaryFile> partial;
    std::ofstream file;
    const std::string outPath = scan.value("out");
    if (scan.has("out")) {
        partial = std::make_unique<partdet::TemporaryFile>(outPath + ".partial");
        file.open(partial->path(), std::ios::out | std::ios::trunc);
        if (!file.is_open()) throw ToolError("cannot create '" + partial->path() + "'");
    }
    std::ostream& out = scan.has("out") ? static_cast<std::ostream&>(file) : std::cout;
    const std::string className = settings.params.strClassName;
    // The header and the opening bracket are written before the scan, so they appear even when no
    // picture yields a detection.
    if (format == Format::Csv) out << "picture,id,class,score,x1,y1,x2,y2\n";
    if (format == Format::Coco) out << "[";
    bool firstCocoEntry = true;

    // Sized once before the scan. Workers fill different slots without a lock, and references to a
    // slot stay valid because the vector does not grow.
    std::vector<PictureOutput> outputs(paths.size());
    std::mutex drawingLock;
    // Runs on the worker threads. It writes to its own slot and to the worker's workspace and only
    // reads the model, the options and the lists, so the drawing is the one part that needs a
    // lock.
    const auto scanOne = [&](std::size_t i, partdet::PictureWorker& worker) {
        PictureOutput& result = outputs[i];
        partdet::FeaturePyramid pyramid;
        result.unreadable = !partdet::loadScanPicture(pyramid, paths[i], static_cast<int>(i), &result.reason);
        if (result.unreadable) return;

        // A copy for this picture, because the thread share of the worker and the node recovery
        // are set on it while other workers read the shared options.
        partdet::DetectOptions detect = options.detect;
        detect.scan.threads = worker.threads;
        // Node placements are needed for part boxes only, so without --parts they are not asked
        // for.
        detect.recoverNodes = parts;
        partdet::detectInImage(worker.workspace, model, pyramid, detect);
        // Must follow detectInImage, whose detections in the workspace it thins out into `kept`.
        // That list belongs to the worker and is reused for later pictures, so text and drawing
        // are finished within this call.
        partdet::suppressOverlaps(worker.workspace, options.suppression);
        const std::vector<partdet::Detection>& kept = worker.workspace.kept;
        result.detections = static_cast<long>(kept.size());

        // The comp3 lines also refuse a score that is not finite.
        std::ostringstream text;
        // Called for the other formats too, for its check of the scores; its text is then dropped.
        partdet::writeDetections(worker.workspace, ids[i], text);
        result.text = format == Format::Comp3
                          ? text.str()
                          : formattedDetections(format, kept, paths[i], ids[i], className, parts, pyramid);

        if (draw) {
            // The drawing library keeps its font in shared state that it fills
            // on first use: one picture is drawn at a time.
            const std::lock_guard<std::mutex> drawing(drawingLock);
            const std::string drawPath = (fs::path(drawDir) / (ids[i] + ".png")).string();
            // Part marks rely on the nodes recovered above. A failed save is noted in the slot
            // rather than thrown on the worker.
            result.drawn = drawPicture(pyramid, kept, ids[i], drawMin, parts, drawPath);
            if (!result.drawn) result.drawFault = "cannot write '" + drawPath + "'";
        }
        pyramid.image.clear();
    };
    // Changed in emitOne alone, never by the workers, so plain counters do.
    long read = 0, detections = 0, drawn = 0;
    // Takes over a finished slot: warns or counts, writes the text, then empties the slot. An
    // unreadable picture does not end the run, but a drawing that could not be written does,
    // before that picture's results are output.
    const auto emitOne = [&](std::size_t i) {
        PictureOutput& result = outputs[i];
        if (result.unreadable) {
            printWarnings(Program, {"cannot read picture '" + paths[i] + "': " + result.reason + "; skipped"});
        } else {
            ++read;
            detections += result.detections;
            if (!result.drawFault.empty()) throw ToolError(result.drawFault);
            drawn += result.drawn ? 1 : 0;
        }
        // A picture without detections must not leave a comma behind. With 2, 0 and 1 entries, the
        // first text is written bare, the second picture writes nothing, and a comma precedes the
        // third text.
        if (format == Format::Coco && !result.text.empty()) {
            out << (firstCocoEntry ? "" : ",") << result.text;
            firstCocoEntry = false;
        } else {
            out << result.text;
        }
        // Flushing after each picture shows results as they come and makes a full disk or a closed
        // pipe stop the run here instead of after the remaining pictures.
        out.flush();
        if (!out)
            throw ToolError("cannot write the results" + (partial ? " to '" + partial->path() + "'" : std::string()));
        // Releases the text, so memory does not fill up with results already written.
        result = PictureOutput();
    };
    partdet::scanPictures(model, paths.size(), options.threads, scanOne, emitOne);
    // Closes the list: "[]" when there was no entry, otherwise the bracket on a line of its own.
    if (format == Format::Coco) out << (firstCocoEntry ? "]\n" : "\n]\n");
    out.flush();
    if (partial) {
        // Closing writes out what is still buffered, so its failure has to be checked before the
        // commit gives the file its final name.
        file.close();
        if (file.fail()) throw ToolError("cannot write '" + partial->path() + "'");
        partial->commit(outPath);
    } else if (!std::cout) {
        throw ToolError("cannot write the results to standard output");
    }

    // The summary goes to standard error, which keeps standard output free for the results. The
    // threshold shown is the one in force, given or from the model.
    std::ostringstream summary;
    summary << Program << ": " << read << " of " << paths.size() << " pictures scanned with " << settings.modelFile
            << " (settings from " << settings.source << "), " << detections << " detections above the threshold "
            << fixed6(model.threshold);
    if (draw) summary << "; " << drawn << " drawn in " << drawDir;
    std::cerr << summary.str() << "\n";
    // Thrown after the output is finished: with --out the file then exists, holding no detections,
    // and the status still tells of the failure.
    if (read == 0) throw ToolError("none of the " + std::to_string(paths.size()) + " pictures could be read");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // ToolErrors from anywhere in run() leave through runTool, so nothing in this file needs to
    // catch them or exit by itself.
    return runTool(Program, [&] { return run(argc, argv); });
}
