// partdet-eval: average precision of a detection results file against the
// annotations of a dataset folder, with an optional precision-recall plot,
// CSV of the curve and the recall at a model's threshold; results files may
// also be COCO results, read and written.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>

#include "app/Config.h"
#include "app/RunParameters.h"
#include "data/Annotations.h"
#include "model/ModelFile.h"
#include "tools/coco/Coco.h"
#include "tools/drawing/Canvas.h"
#include "tools/evaluation/Evaluation.h"
#include "tools/results/Results.h"
#include "tools/support/ToolSupport.h"

using namespace partdet::tools;

namespace {

// Printed for the help option and appended to the error about a wrong number of arguments. It
// repeats defaults that run() sets (0.5, 100x40, Config.txt, the dataset folder), so change both
// together.
const char* kUsage =
    "usage: partdet-eval DATASET_DIR LIST_FILE CLASS RESULTS_FILE [RESULTS_FILE_2] [--iou X]\n"
    "                    [--ellipse LOCATIONS_FILE [--window WxH]] [--plot PR.png]\n"
    "                    [--csv PR.csv] [--model MODEL_FILE [--config CONFIG_FILE]] [--by-size A,B,...]\n"
    "                    [--coco-results] [--write-coco OUT.json] [--coco-ids SOURCE]\n"
    "\n"
    "Scores the detections of RESULTS_FILE (lines \"<id> <score> <x1> <y1> <x2> <y2>\",\n"
    "corners counted from 1, inclusive) on the pictures of LIST_FILE against the objects\n"
    "of class CLASS in DATASET_DIR/Annotations/<id>.txt. Objects with exclude flag 1 are\n"
    "difficult: detections on them count neither as hits nor as misses. A detection is a\n"
    "hit when its overlap (intersection over union) with an object reaches X (default\n"
    "0.5); a second detection of the same object is a false positive.\n"
    "Prints \"AP11 <v>\" (11-point average precision), \"AParea <v>\" (area under the\n"
    "interpolated precision-recall curve) and \"EER <v>\" (recall where it equals\n"
    "precision, i.e. after as many detections as there are objects).\n"
    "  RESULTS_FILE_2  a second results file of the same pictures: both are scored and\n"
    "                  shown side by side (plot, CSV and threshold of the first file)\n"
    "  --ellipse FILE  objects from a file of window locations (\"<n>: (<row>,<col>) ...\",\n"
    "                  n the picture's position in LIST_FILE from 0, the window's top-left\n"
    "                  pixel from 0) instead of the annotations; a detection is a hit\n"
    "                  when its centre lies in the ellipse around the window's centre\n"
    "                  with semi-axes a quarter of the window's width and height\n"
    "  --window WxH    the windows' size (default 100x40)\n"
    "  --plot PR.png   precision-recall plot\n"
    "  --csv PR.csv    the curve, one line per counted detection\n"
    "  --by-size A,B   also prints the recall of the objects by box area in pixels\n"
    "                  ((x2-x1+1)*(y2-y1+1)): below A, A up to B, ..., the last and more\n"
    "                  (areas increasing; with one results file)\n"
    "  --model FILE    also prints recall and precision above the model's threshold; the\n"
    "                  threshold is the one detection uses (capped with Bias_Neg of\n"
    "                  CONFIG_FILE, default ./Config.txt when present, else as stored).\n"
    "  --coco-results  the results files are COCO results (a JSON array of {\"image_id\",\n"
    "                  \"category_id\", \"bbox\": [x, y, w, h] from 0, \"score\"}); the\n"
    "                  detections of CLASS's category are scored, bbox as the corners\n"
    "                  x+1 .. x+w\n"
    "  --write-coco F  also writes the detections of RESULTS_FILE as COCO results to F\n"
    "                  (category of CLASS, bbox [x1-1, y1-1, x2-x1+1, y2-y1+1])\n"
    "  --coco-ids SRC  image and category ids for the two above: a COCO annotation\n"
    "                  file (.json) or a folder made by partdet-import coco (default\n"
    "                  DATASET_DIR)\n"
    "Exit status: 0 on success, 1 when the run fails, 2 for a usage fault.\n";

// Formats in a stream of its own, so the number flags that run() sets on std::cout have no effect
// here: 0.71234 gives "0.7123".
std::string fixed4(double v) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(4) << v;
    return s.str();
}

// Draws in layers, each over the one before: grid, axes, labels, envelope, raw curve, legend. An
// empty curve leaves just the frame with its labels and legend.
void writePlot(const std::string& path, const EvaluationResult& r, const std::string& className) {
    const int W = 640, H = 480, left = 64, right = 24, top = 44, bottom = 52;
    // The plot area is what the margins leave: 640 - 64 - 24 = 552 wide and 480 - 44 - 52 = 384
    // high.
    const int pw = W - left - right, ph = H - top - bottom;
    Canvas c(W, H, Rgb{255, 255, 255});
    // Maps recall 0 ... 1 to columns 64 ... 616; recall 0.5 lands at 64 + 276 = 340.
    auto px = [&](double recall) { return left + static_cast<int>(std::lround(recall * pw)); };
    // Subtracts because rows grow downward: precision 1 is row 44, precision 0 is row 428, and
    // 0.25 is 428 - 96 = 332.
    auto py = [&](double precision) { return top + ph - static_cast<int>(std::lround(precision * ph)); };
    const Rgb grid{220, 220, 220}, axis{0, 0, 0}, curve{30, 90, 200}, envelope{220, 60, 40};
    for (int i = 0; i <= 10; ++i) {
        c.line(px(i / 10.0), top, px(i / 10.0), top + ph, grid);
        c.line(left, py(i / 10.0), left + pw, py(i / 10.0), grid);
    }
    c.line(left, top + ph, left + pw, top + ph, axis);
    c.line(left, top, left, top + ph, axis);
    for (int i = 0; i <= 10; i += 2) {
        char label[8];
        std::snprintf(label, sizeof label, "%.1f", i / 10.0);
        c.line(px(i / 10.0), top + ph, px(i / 10.0), top + ph + 4, axis);
        // Moving left by half the measured width centres the label under its tick.
        c.text(px(i / 10.0) - Canvas::textWidth(label) / 2, top + ph + 7, label, axis);
        c.line(left - 4, py(i / 10.0), left, py(i / 10.0), axis);
        // Right-aligned so that it ends 8 pixels left of the axis; 6 rows up is about half of the
        // default font height of 13.
        c.text(left - 8 - Canvas::textWidth(label), py(i / 10.0) - 6, label, axis);
    }
    c.text(left + pw / 2 - Canvas::textWidth("recall") / 2, H - 22, "recall", axis);
    c.text(8, top - 18, "precision", axis);
    std::string title = className + ":  AP11 " + fixed4(r.ap11) + "   AParea " + fixed4(r.apArea);
    c.text(W / 2 - Canvas::textWidth(title, 16) / 2, 10, title, axis, 16);

    // Interpolated envelope, then the raw curve on top.
    std::vector<double> env(r.curve.size());
    double best = 0.0;
    // Goes backwards so that best is the highest precision at this point or any later one.
    // Precisions 1.0, 0.5, 0.67 give the envelope 1.0, 0.67, 0.67. The test before the decrement
    // also lets an empty curve pass without wrapping the unsigned index.
    for (size_t i = r.curve.size(); i-- > 0;) {
        best = std::max(best, r.curve[i].precision);
        env[i] = best;
    }
    // Draws a staircase: across from the previous recall at this point's envelope height, then
    // down to the height of the next point. The first step starts at recall 0.
    for (size_t i = 0; i < r.curve.size(); ++i) {
        double r0 = i == 0 ? 0.0 : r.curve[i - 1].recall;
        c.line(px(r0), py(env[i]), px(r.curve[i].recall), py(env[i]), envelope);
        if (i + 1 < r.curve.size()) c.line(px(r.curve[i].recall), py(env[i]), px(r.curve[i].recall), py(env[i + 1]), envelope);
    }
    // Joins neighbouring points, so it starts at the second one and draws nothing for a curve of
    // one point, which gets a dot instead.
    for (size_t i = 1; i < r.curve.size(); ++i)
        c.line(px(r.curve[i - 1].recall), py(r.curve[i - 1].precision), px(r.curve[i].recall), py(r.curve[i].precision),
               curve);
    if (r.curve.size() == 1) c.fillCircle(px(r.curve[0].recall), py(r.curve[0].precision), 2, curve);
    c.line(left + pw - 150, top + 12, left + pw - 130, top + 12, curve);
    c.text(left + pw - 124, top + 6, "precision", axis);
    c.line(left + pw - 150, top + 28, left + pw - 130, top + 28, envelope);
    c.text(left + pw - 124, top + 22, "interpolated", axis);
    if (!c.save(path)) throw ToolError("cannot write plot '" + path + "'");
}

// An empty curve still gives a file with the column names.
void writeCsv(const std::string& path, const EvaluationResult& r) {
    std::ostringstream out;
    out << "rank,score,hits,false_positives,recall,precision\n";
    out << std::setprecision(6) << std::fixed;
    for (const CurvePoint& p : r.curve)
        out << p.rank << "," << p.score << "," << p.hits << "," << p.falsePositives << "," << p.recall << ","
            << p.precision << "\n";
    writeTextFile(path, out.str());
}

// The threshold as the file stores it (seventh number of the header).
double storedThreshold(const std::string& path) {
    std::ifstream in(path);
    // The header is read as five whole numbers, then the bias, then the threshold. The first six
    // are read only to get past them.
    long ints[5];
    double globalBias = 0, threshold = 0;
    for (long& v : ints) in >> v;
    in >> globalBias >> threshold;
    // One test at the end is enough, because a stream that has failed stays failed. A file that
    // cannot be opened ends here too.
    if (!in) throw ToolError("model file '" + path + "': cannot read its header");
    return threshold;
}

// When equalErrorRate returns false, v is printed as the final recall, not as an equal error rate.
std::string eerText(const EvaluationResult& r, int objects) {
    double v = 0.0;
    if (equalErrorRate(r, objects, v)) return fixed4(v);
    return "- (fewer detections than objects; final recall " + fixed4(v) + ")";
}

void parseWindow(const std::string& text, int& w, int& h) {
    // Splits at the first x, so "100x40" gives w = 100 and h = 40. The sizes are compared with 1
    // only after both halves have parsed.
    const size_t x = text.find('x');
    if (x == std::string::npos || !parseInt(text.substr(0, x), w) || !parseInt(text.substr(x + 1), h) || w < 1 || h < 1)
        throw ToolError("--window must be WIDTHxHEIGHT in pixels, found '" + text + "'", 2);
}

// "class C: N objects scored, D difficult ignored, in P pictures": N already
// leaves the D difficult objects out.
void printClassSummary(const GroundTruth& truth, const std::string& className) {
    std::cout << "class " << className << ": " << truth.objects << " objects scored, " << truth.difficultObjects
              << " difficult ignored, in " << truth.pictures << " pictures\n";
}

// Both files' counts and scores in two columns.
void printSideBySide(const GroundTruth& truth, const std::string& className, const std::vector<std::string>& files,
                     const std::vector<std::vector<ResultLine>>& detections, const std::vector<EvaluationResult>& r) {
    printClassSummary(truth, className);
    for (size_t i = 0; i < files.size(); ++i) std::cout << "file " << i + 1 << ": " << files[i] << "\n";
    // Labels are left-aligned in 17 characters and values right-aligned in 12, so longer text
    // would push a column out of line.
    auto row = [&](const std::string& label, const std::vector<std::string>& cells) {
        std::cout << std::left << std::setw(17) << label << std::right;
        for (const std::string& c : cells) std::cout << std::setw(12) << c;
        std::cout << "\n";
    };
    row("", {"file 1", "file 2"});
    // Builds the cells of one row by calling get with the index of each file, which keeps the
    // column order the same as in r.
    auto counts = [&](auto get) {
        std::vector<std::string> cells;
        for (size_t i = 0; i < r.size(); ++i) cells.push_back(std::to_string(get(i)));
        return cells;
    };
    row("detections", counts([&](size_t i) { return detections[i].size(); }));
    row("hits", counts([&](size_t i) { return r[i].hits; }));
    row("false positives", counts([&](size_t i) { return r[i].falsePositives; }));
    row("duplicates", counts([&](size_t i) { return r[i].duplicates; }));
    // These two rows index the results directly, so r must hold exactly the two files' results, in
    // the order of files.
    row("AP11", {fixed4(r[0].ap11), fixed4(r[1].ap11)});
    row("AParea", {fixed4(r[0].apArea), fixed4(r[1].apArea)});
    std::vector<std::string> eer;
    for (const EvaluationResult& e : r) {
        double v = 0.0;
        // A bare dash stands for a missing rate because the explanation eerText() gives would not
        // fit a column.
        eer.push_back(equalErrorRate(e, truth.objects, v) ? fixed4(v) : "-");
    }
    row("EER", eer);
}

// Reads the inputs in the order they depend on each other: options, threshold, picture ids,
// objects, detections, then the scores. Each return gives 0; the faults found here leave as
// ToolError, with 2 as second argument for usage faults.
int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    ArgScanner scan(args, {"iou", "plot", "csv", "model", "config", "ellipse", "window", "write-coco", "coco-ids", "by-size"},
                    {"coco-results"});
    if (scan.help()) {
        std::cout << kUsage;
        return 0;
    }
    const auto& pos = scan.positional();
    if (pos.size() != 4 && pos.size() != 5) throw ToolError(std::string("expected 4 or 5 arguments\n") + kUsage, 2);
    const std::string& datasetDir = pos[0];
    const std::string& listFile = pos[1];
    // The trimmed, lower-case name is used from here on: for the annotations, the COCO category
    // and the printed titles.
    std::string className = toLower(trim(pos[2]));
    const std::string& resultsFile = pos[3];
    double iou = scan.number("iou", 0.5);
    // Written as a negated range so that a NaN is refused as well, since its comparisons are
    // false.
    if (!(iou > 0.0 && iou <= 1.0)) throw ToolError("--iou must lie in (0, 1]", 2);

    // Bucket edges of --by-size: whole numbers, increasing.
    std::vector<double> sizeEdges;
    if (scan.has("by-size")) {
        const std::string text = scan.value("by-size");
        std::size_t start = 0;
        // The <= allows one more round after a trailing comma: for "100," start becomes 4, the
        // text's size, and the empty word found there is refused.
        while (start <= text.size()) {
            // The last word has no comma after it; min then turns npos into the end of the text.
            const std::size_t comma = std::min(text.find(',', start), text.size());
            const std::string word = text.substr(start, comma - start);
            char* end = nullptr;
            const long long v = std::strtoll(word.c_str(), &end, 10);
            // The empty word needs its own test, since strtoll would read it as 0 with nothing
            // left over. The upper limit also catches numbers too large for strtoll, which returns
            // its largest value for them, and such areas stay exact as doubles. Equal neighbours
            // are refused, so no bucket has zero width.
            if (word.empty() || *end != '\0' || v < 0 || v > (1LL << 40) || (!sizeEdges.empty() && v <= sizeEdges.back()))
                throw ToolError("--by-size takes increasing whole areas separated by commas, not '" + text + "'", 2);
            sizeEdges.push_back(static_cast<double>(v));
            start = comma + 1;
        }
        // The two-file report returns before the part that prints recall by area.
        if (pos.size() == 5) throw ToolError("--by-size goes with one results file", 2);
    }

    bool haveModel = scan.has("model");
    double threshold = 0.0;
    if (haveModel) {
        std::string modelFile = scan.value("model");
        std::string config = scan.value("config", "Config.txt");
        bool haveConfig = isRegularFile(config);
        // Only a configuration file named on the command line has to exist; without the default
        // one the stored threshold is used.
        if (scan.has("config") && !haveConfig) throw ToolError("configuration file '" + config + "' not found");
        if (!isRegularFile(modelFile)) throw ToolError("model file '" + modelFile + "' not found");
        if (haveConfig) {
            // Must come before readModelFile, which is given Bias_Neg from the parameters loaded
            // here.
            partdet::loadRunParameters(config);
            partdet::PartModel model;
            partdet::readModelFile(model, modelFile, partdet::runParams.Bias_Neg);
            threshold = model.threshold;
        } else {
            threshold = storedThreshold(modelFile);
        }
    }
    if (!isDirectory(datasetDir)) throw ToolError("dataset folder '" + datasetDir + "' not found");
    if (!isRegularFile(listFile)) throw ToolError("list file '" + listFile + "' not found");
    partdet::ImageList ids;
    if (!partdet::readImageList(listFile, ids)) throw ToolError("cannot read list file '" + listFile + "'");
    MatchCriterion criterion;
    criterion.overlapLimit = iou;
    GroundTruth truth;
    if (scan.has("ellipse")) {
        int ww = 0, wh = 0;
        // The window size is read only in this branch. The annotations are not, so the class name
        // here just labels the output and picks the COCO category.
        parseWindow(scan.value("window", "100x40"), ww, wh);
        const std::string locations = scan.value("ellipse");
        if (!isRegularFile(locations)) throw ToolError("locations file '" + locations + "' not found");
        truth = loadWindowLocations(locations, ids, ww, wh);
        criterion.byCentre = true;
    } else {
        truth = loadGroundTruth(datasetDir, ids, className);
        printWarnings("partdet-eval", truth.warnings);
    }
    if (!isRegularFile(resultsFile)) throw ToolError("results file '" + resultsFile + "' not found");
    const bool cocoResults = scan.has("coco-results");
    CocoIds cocoIds;
    long long category = 0;
    // The ids are loaded only when COCO results are read or written, so other runs do not need a
    // source for them.
    if (cocoResults || scan.has("write-coco")) {
        cocoIds = loadCocoIds(scan.value("coco-ids", datasetDir));
        category = cocoIds.categoryOf(className);
    } else if (scan.has("coco-ids")) {
        throw ToolError("--coco-ids goes with --coco-results or --write-coco", 2);
    }
    // Both results files go through here, so --coco-results applies to the second one as well.
    auto readDetections = [&](const std::string& file) {
        return cocoResults ? readCocoResults(file, cocoIds, category) : readResultsFile(file);
    };
    std::vector<ResultLine> detections = readDetections(resultsFile);
    // Done before the coverage check, so the COCO file is already written if that check or the
    // scoring then fails.
    if (scan.has("write-coco")) {
        writeTextFile(scan.value("write-coco"), formatCocoResults(detections, cocoIds, category));
        std::cout << "COCO results: " << detections.size() << " detections written to '" << scan.value("write-coco")
                  << "'\n";
    }
    // A picture without detections has no line, so the pictures a file
    // covers are those with lines; a run stopped half-way covers only the
    // pictures it reached.
    const std::set<std::string> listed(ids.begin(), ids.end());
    // Counts distinct pictures, not lines: three detections on one listed picture count once.
    // Lines for pictures outside the list are left out.
    auto reportCoverage = [&](const std::string& file, const std::vector<ResultLine>& lines) {
        std::set<std::string> covered;
        for (const ResultLine& d : lines)
            if (listed.count(d.id)) covered.insert(d.id);
        std::cout << "results: lines for " << covered.size() << " of the " << listed.size() << " pictures of the list";
        if (pos.size() == 5) std::cout << " in '" << file << "'";
        std::cout << "\n";
        // Stops a results file that belongs to other pictures from being reported as a plain score
        // of zero.
        if (covered.empty()) throw ToolError("results file '" + file + "' has no line for any picture of the list");
        if (isRegularFile(file + ".partial"))
            std::cout << "note: '" << file << ".partial' exists: a detection run is still going or was stopped\n";
    };
    reportCoverage(resultsFile, detections);
    EvaluationResult r = evaluateDetections(truth, detections, criterion);
    // The comparison prints its own report and returns, so whatever should appear in both modes
    // has to be added in both places.
    if (pos.size() == 5) {
        if (!isRegularFile(pos[4])) throw ToolError("results file '" + pos[4] + "' not found");
        std::vector<ResultLine> second = readDetections(pos[4]);
        reportCoverage(pos[4], second);
        // The three lists must name the files in the same order, since they are matched by
        // position.
        printSideBySide(truth, className, {resultsFile, pos[4]}, {detections, second},
                        {r, evaluateDetections(truth, second, criterion)});
        if (haveModel) {
            // The threshold is applied to the first file only, as are the plot and the CSV below.
            ThresholdPoint t = pointAtThreshold(r, detections, truth.objects, threshold);
            std::cout << "threshold " << std::fixed << std::setprecision(6) << threshold << " (first file): recall "
                      << fixed4(t.recall) << " precision " << fixed4(t.precision) << " (" << t.hits << " hits in "
                      << t.detections << " detections)\n";
        }
        if (scan.has("plot")) writePlot(scan.value("plot"), r, className);
        if (scan.has("csv")) writeCsv(scan.value("csv"), r);
        return 0;
    }

    printClassSummary(truth, className);
    std::cout << "detections: " << detections.size() << " (" << r.hits << " hits, " << r.falsePositives
              << " false positives of which " << r.duplicates << " duplicates, " << r.ignored
              << " on difficult objects, " << r.outsideList << " on pictures outside the list)\n";
    std::cout << "AP11 " << fixed4(r.ap11) << "\n";
    std::cout << "AParea " << fixed4(r.apArea) << "\n";
    std::cout << "EER " << eerText(r, truth.objects) << "\n";

    // The same threshold line as in the comparison, without the words that name the first file.
    if (haveModel) {
        ThresholdPoint t = pointAtThreshold(r, detections, truth.objects, threshold);
        std::cout << "threshold " << std::fixed << std::setprecision(6) << threshold << ": recall " << fixed4(t.recall)
                  << " precision " << fixed4(t.precision) << " (" << t.hits << " hits in " << t.detections
                  << " detections)\n";
    }
    if (scan.has("by-size"))
        for (const SizeBucket& b : recallBySize(truth, r, sizeEdges)) {
            std::cout << "recall by area " << static_cast<long long>(b.least);
            // Must be tested before the cast below, because converting infinity to an integer is
            // undefined. An infinite limit marks the bucket that is open upwards.
            if (std::isinf(b.below))
                std::cout << " and more";
            else
                std::cout << " ... " << static_cast<long long>(b.below);
            // A bucket without objects prints 0.0000 instead of dividing zero by zero.
            std::cout << ": " << b.found << " of " << b.objects << " ("
                      << fixed4(b.objects > 0 ? static_cast<double>(b.found) / b.objects : 0.0) << ")\n";
        }
    // The files come last, so the scores have already been printed if one of them cannot be
    // written.
    if (scan.has("plot")) writePlot(scan.value("plot"), r, className);
    if (scan.has("csv")) writeCsv(scan.value("csv"), r);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // All work, including the reading of the arguments, happens inside the callback, so whatever
    // run() throws passes through runTool.
    return runTool("partdet-eval", [&] { return run(argc, argv); });
}
