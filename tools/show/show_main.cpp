// partdet-show: pictures of detections on test pictures, and of a model.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "app/Config.h"
#include "data/Annotations.h"
#include "features/ImageIO.h"
#include "model/ModelFile.h"
#include "tools/drawing/Canvas.h"
#include "tools/drawing/DetectionMarks.h"
#include "tools/results/Placements.h"
#include "tools/results/Results.h"
#include "tools/show/ModelPicture.h"
#include "tools/support/ToolSupport.h"

namespace fs = std::filesystem;
using namespace partdet::tools;

namespace {

// Printed whole to standard output by --help with status 0. The usage errors below append it to
// their message and end with status 2.
const char* kUsage =
    "usage: partdet-show detections DATASET_DIR LIST_FILE RESULTS_FILE OUT_DIR\n"
    "                    [--min-score S] [--class C] [--limit N] [--no-truth]\n"
    "                    [--placements PLACEMENTS_FILE]\n"
    "       partdet-show model MODEL_FILE OUT.png [--cell PIXELS] [--config CONFIG | --bias-neg B]\n"
    "\n"
    "detections  draws, for every picture of LIST_FILE (the first N with --limit), the\n"
    "            boxes of RESULTS_FILE scoring at least S in red with their scores,\n"
    "            and the annotated objects (of class C only with --class; none with\n"
    "            --no-truth) in green, dashed when difficult. Writes OUT_DIR/<id>.png.\n"
    "            Without --min-score, S is the score at rank P among the detections on\n"
    "            the P listed pictures: about one box a picture (-inf draws all).\n"
    "            With --placements (written by partdet-refine detect), the part\n"
    "            boxes of the kept detections scoring at least S are drawn in blue\n"
    "            under the red boxes. A picture that cannot be read is skipped\n"
    "            with a warning naming it; the exit status is 1 only when none of\n"
    "            the listed pictures could be drawn.\n"
    "model       renders the model: per component the root and each part level as\n"
    "            HOG glyphs, parts outlined at their anchors, and each part's\n"
    "            deformation cost (white = free, black = dearest). PIXELS is the size\n"
    "            of a root cell (default 24). Prints the threshold the file stores and\n"
    "            the one detection uses: the stored one capped at\n"
    "            Bias_Neg x globalBias - 1.1, with Bias_Neg from B or from CONFIG\n"
    "            (default Config.txt in the working directory, when present).\n"
    "Exit status: 0 on success, 1 when the run fails, 2 for a usage fault.\n";

const Rgb kTruth{40, 220, 60};

// Reads and checks every input before the output folder is made, so a bad list, results or
// placements file leaves no new folder behind. Only then does it draw the pictures one at a time,
// in list order. pos[0] is the sub-command word, hence five words for four operands.
int runDetections(const ArgScanner& scan) {
    const auto& pos = scan.positional();
    if (pos.size() != 5) throw ToolError(std::string("detections needs DATASET_DIR LIST_FILE RESULTS_FILE OUT_DIR\n") + kUsage, 2);
    const std::string& datasetDir = pos[1];
    const std::string& listFile = pos[2];
    const std::string& resultsFile = pos[3];
    const std::string& outDir = pos[4];
    // Kept apart from the number because any score, 0 and negative ones included, is a valid cut;
    // no value of minScore could stand for "not given".
    bool haveMin = scan.has("min-score");
    double minScore = scan.number("min-score", 0.0);  // default set once the results are read
    // A negative limit means no limit; --limit 0 draws nothing.
    int limit = scan.integer("limit", -1);
    // Only the option's text is lower-cased. The comparison with the annotated class further down
    // is exact, so it matches class names that arrive in lower case. An empty value filters
    // nothing, like a missing option.
    std::string className = scan.has("class") ? toLower(trim(scan.value("class"))) : "";
    bool drawTruth = !scan.has("no-truth");

    if (!isDirectory(datasetDir)) throw ToolError("dataset folder '" + datasetDir + "' not found");
    if (!isRegularFile(listFile)) throw ToolError("list file '" + listFile + "' not found");
    partdet::ImageList ids;
    partdet::readImageList(listFile, ids);
    if (!isRegularFile(resultsFile)) throw ToolError("results file '" + resultsFile + "' not found");
    std::vector<ResultLine> results = readResultsFile(resultsFile);
    if (!haveMin) {
        // The stored threshold is set for average precision and leaves dozens
        // of weak boxes a picture; the default keeps about one a picture.
        std::set<std::string> listed(ids.begin(), ids.end());
        // The drawing loop passes over empty ids, so an empty one must not count as a picture here
        // and raise the number of boxes let through. The set also counts an id listed twice once.
        listed.erase("");
        size_t ranked = 0;
        minScore = scoreCutForBoxesPerPicture(results, listed, 1.0, ranked);
        // The rank shown is the number of listed pictures, held down to the number of detections:
        // 8 pictures with 40 detections give rank 8, with 5 detections rank 5.
        if (ranked == 0)
            std::cout << "no detection on the " << listed.size() << " listed pictures\n";
        else
            std::cout << "score cut " << scoreLabel(minScore) << " (rank " << std::max<size_t>(1, std::min(ranked, listed.size()))
                      << " of " << ranked << " detections on the " << listed.size()
                      << " listed pictures: about one box a picture; --min-score sets another)\n";
    }
    // Grouped by picture id so that the drawing loop finds its boxes with one lookup. Ids outside
    // the list may be stored too; they are never looked up. A NaN score fails the comparison and
    // is dropped.
    std::map<std::string, std::vector<ResultLine>> byId;
    for (const ResultLine& r : results)
        if (r.score >= minScore) byId[r.id].push_back(r);
    std::map<std::string, std::vector<PlacementLine>> partsById;
    const bool drawParts = scan.has("placements");
    if (drawParts) {
        const std::string placementsFile = scan.value("placements");
        if (!isRegularFile(placementsFile)) throw ToolError("placements file '" + placementsFile + "' not found");
        // The same cut as for the red boxes applies, so both layers show the same score range. The
        // loop variable is a non-const reference so that each line can be moved into the map
        // instead of copied.
        for (PlacementLine& p : readPlacementsFile(placementsFile))
            if (p.kept && p.score >= minScore) partsById[p.id].push_back(std::move(p));
    }
    ensureFolder(outDir);

    int written = 0, skipped = 0, boxes = 0, parts = 0;
    for (const std::string& id : ids) {
        if (id.empty()) continue;
        // Tested against the pictures written, not the ids visited: with --limit 3 and an
        // unreadable second picture, the first, third and fourth are drawn.
        if (limit >= 0 && written >= limit) break;
        std::string imagePath = partdet::imagePathFor(datasetDir, id);
        partdet::Image picture;
        std::string reason;
        // A missing or damaged picture is skipped, as a detection run skips it.
        if (!partdet::decodeImageFile(imagePath, picture, &reason)) {
            printWarnings("partdet-show", {"cannot read picture '" + imagePath + "': " + reason + "; skipped"});
            ++skipped;
            continue;
        }
        // Later marks paint over earlier ones, so the order below matters: annotated objects
        // first, then parts, then detections with their labels.
        Canvas canvas(picture);
        const int font = labelFontFor(canvas);

        if (drawTruth) {
            partdet::Annotation annotation;
            std::string annPath = partdet::annotationPathFor(datasetDir, id);
            // A picture whose annotation is missing or cannot be read is still drawn, just without
            // green boxes, and no warning is given.
            if (isRegularFile(annPath) && partdet::readAnnotation(annotation, annPath)) {
                for (const partdet::AnnotatedObject& o : annotation.objects) {
                    // The bounding box starts from points[0], so an object without points has to
                    // be passed over first.
                    if (o.points.empty()) continue;
                    if (!className.empty() && o.className != className) continue;
                    // Smallest upright box around all the points, whatever their order or number:
                    // (10, 40) and (30, 20) give x 10 ... 30 and y 20 ... 40.
                    int x0 = o.points[0].first, x1 = x0, y0 = o.points[0].second, y1 = y0;
                    for (const auto& p : o.points) {
                        x0 = std::min(x0, p.first);
                        x1 = std::max(x1, p.first);
                        y0 = std::min(y0, p.second);
                        y1 = std::max(y1, p.second);
                    }
                    if (o.excludeFlag == 1)
                        canvas.dashedRect(x0, y0, x1, y1, kTruth, 2);
                    else
                        canvas.rect(x0, y0, x1, y1, kTruth, 2);
                }
            }
        }
        auto pit = partsById.find(id);
        if (pit != partsById.end())
            for (const PlacementLine& p : pit->second)
                for (size_t n = 1; n < p.nodes.size(); ++n) {
                    // The index starts at 1, so nodes[0] gets no part mark and does not enter the
                    // count.
                    const NodeBox& b = p.nodes[n];
                    drawPartMark(canvas, b.x1, b.y1, b.x2, b.y2);
                    ++parts;
                }
        auto it = byId.find(id);
        if (it != byId.end()) {
            // Sorted as a copy, which leaves the map in file order. Of two boxes with equal
            // scores, the one later in the results file ends up on top because the sort is stable.
            std::vector<ResultLine> dets = it->second;
            // Weakest first, so the strongest boxes and labels end up on top.
            std::stable_sort(dets.begin(), dets.end(),
                             [](const ResultLine& a, const ResultLine& b) { return a.score < b.score; });
            for (const ResultLine& d : dets) {
                // Corners are rounded to the nearest pixel, halves away from zero (12.5 becomes
                // 13), while the score is passed on unrounded for the label.
                drawDetectionMark(canvas, static_cast<int>(std::lround(d.x1)), static_cast<int>(std::lround(d.y1)),
                                  static_cast<int>(std::lround(d.x2)), static_cast<int>(std::lround(d.y2)), d.score,
                                  font);
                ++boxes;
            }
        }
        std::string outPath = (fs::path(outDir) / (id + ".png")).string();
        if (!canvas.save(outPath)) throw ToolError("cannot write '" + outPath + "'");
        ++written;
    }
    std::cout << "wrote " << written << " pictures with " << boxes << " detection boxes to " << outDir << "\n";
    if (drawParts) std::cout << "drew " << parts << " part boxes\n";
    if (skipped > 0) std::cout << "skipped " << skipped << " pictures that could not be read\n";
    // Zero pictures is a failure only when at least one was skipped; an empty list or --limit 0
    // still ends with status 0.
    if (written == 0 && skipped > 0)
        throw ToolError("none of the " + std::to_string(skipped) + " pictures could be read; nothing was drawn");
    return 0;
}

// The global bias and threshold as the file stores them (the reader caps
// the threshold).
void storedHeader(const std::string& path, double& globalBias, double& threshold) {
    std::ifstream in(path);
    // These five whole numbers precede the two wanted values and are read only to step over them.
    long ints[5];
    // Set before reading because extraction from a stream that has already failed leaves its
    // target untouched: a file that ends early, or cannot be opened, yields 0 for what it lacks.
    globalBias = 0;
    threshold = 0;
    for (long& v : ints) in >> v;
    in >> globalBias >> threshold;
}

// "threshold: stored T, used in detection U (...)": detection caps the
// stored threshold at Bias_Neg x globalBias - 1.1 (Bias_Neg in single
// precision, 1.1 the single-precision constant widened), as the model
// reader does. Bias_Neg comes from --bias-neg, else from the configuration.
std::string thresholdLine(const ArgScanner& scan, double globalBias, double stored) {
    // Records that a Bias_Neg was found at all, since 0 is a valid value and cannot mark its
    // absence.
    bool known = false;
    float biasNeg = 0.0f;
    std::string source;
    if (scan.has("bias-neg")) {
        biasNeg = static_cast<float>(scan.number("bias-neg", 0.0));
        known = true;
        source = "--bias-neg";
    } else {
        // Reached only without --bias-neg, which therefore wins over --config. A missing default
        // file is tolerated and leads to the shorter message, but a missing file that was asked
        // for by name is an error.
        const std::string config = scan.value("config", "Config.txt");
        if (isRegularFile(config)) {
            partdet::RunParameters params;
            partdet::loadRunParameters(config, params);
            biasNeg = params.Bias_Neg;
            known = true;
            source = config;
        } else if (scan.has("config")) {
            throw ToolError("configuration '" + config + "' not found");
        }
    }
    char buf[256];
    if (!known) {
        std::snprintf(buf, sizeof buf,
                      "threshold: stored %.4f; detection uses it capped at Bias_Neg x globalBias %.4f - 1.1 "
                      "(no Config.txt here: give --config or --bias-neg)",
                      stored, globalBias);
        return buf;
    }
    // With Bias_Neg 2 and globalBias 0.5 the cap is about -0.1: a stored 0.3 is used as -0.1,
    // while a stored -0.4 lies below the cap and stays.
    const double cap = static_cast<double>(biasNeg) * globalBias - static_cast<double>(1.1f);
    std::snprintf(buf, sizeof buf,
                  "threshold: stored %.4f, used in detection %.4f (the stored one capped at Bias_Neg %g x "
                  "globalBias %.4f - 1.1 = %.4f; Bias_Neg from %s)",
                  stored, std::min(stored, cap), static_cast<double>(biasNeg), globalBias, cap, source.c_str());
    return buf;
}

int runModel(const ArgScanner& scan) {
    const auto& pos = scan.positional();
    if (pos.size() != 3) throw ToolError(std::string("model needs MODEL_FILE OUT.png\n") + kUsage, 2);
    const std::string& modelFile = pos[1];
    const std::string& outFile = pos[2];
    int cell = scan.integer("cell", 24);
    // The bounds are checked before any file is touched, and a value outside them counts as a
    // usage fault (status 2), like one that is not a number.
    if (cell < 4 || cell > 128) throw ToolError("--cell must lie in 4 ... 128", 2);
    if (!isRegularFile(modelFile)) throw ToolError("model file '" + modelFile + "' not found");
    partdet::PartModel model;
    partdet::readModelFile(model, modelFile, 0.0f);  // the threshold line below caps the stored value itself
    double globalBias = 0.0, stored = 0.0;
    // The file is opened a second time because the model reader hands back a capped threshold, and
    // the title and threshold line need the stored one.
    storedHeader(modelFile, globalBias, stored);
    // Built before rendering, so a --config file that does not exist stops the run before a
    // picture is written; the line itself is printed last.
    const std::string threshold = thresholdLine(scan, globalBias, stored);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", stored);
    std::string title = fs::path(modelFile).filename().string() + ": " + std::to_string(model.componentCount) +
                        " components, " + std::to_string(model.nodes.size()) + " nodes, threshold " + buf;
    Canvas picture = renderModelPicture(model, title, cell);
    if (!picture.save(outFile)) throw ToolError("cannot write '" + outFile + "' (use a .png name)");
    std::cout << "wrote " << outFile << " (" << picture.width() << " x " << picture.height() << ")\n";
    std::cout << threshold << "\n";
    return 0;
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // One option table serves both sub-commands, so an option of the other one is accepted and has
    // no effect: model with --limit 3 runs as if it were absent.
    ArgScanner scan(args, {"min-score", "class", "limit", "cell", "config", "bias-neg", "placements"}, {"no-truth"});
    // Asked before the positional words are checked, so --help works without a sub-command. An
    // unknown option still fails first, in the scanner's constructor.
    if (scan.help()) {
        std::cout << kUsage;
        return 0;
    }
    const auto& pos = scan.positional();
    if (pos.empty()) throw ToolError(std::string("missing sub-command\n") + kUsage, 2);
    if (pos[0] == "detections") return runDetections(scan);
    if (pos[0] == "model") return runModel(scan);
    throw ToolError("unknown sub-command '" + pos[0] + "'\n" + kUsage, 2);
}

}  // namespace

int main(int argc, char** argv) {
    // Everything thrown below ends here and becomes a message and an exit status; no other place
    // in this program catches exceptions.
    return runTool("partdet-show", [&] { return run(argc, argv); });
}
