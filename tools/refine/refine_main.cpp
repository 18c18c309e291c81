// partdet-refine: part placements of detections, and boxes predicted from
// them by a map learnt on the training pictures.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>

#include "app/Config.h"
#include "app/RunOptions.h"
#include "app/RunParameters.h"
#include "core/WorkerPool.h"
#include "data/Annotations.h"
#include "detect/Detect.h"
#include "detect/Scan.h"
#include "features/ImageIO.h"
#include "model/ModelFile.h"
#include "model/ModelSetup.h"
#include "tools/evaluation/Evaluation.h"
#include "tools/refine/BoxMap.h"
#include "tools/results/Placements.h"
#include "tools/support/ToolSupport.h"

using namespace partdet::tools;

namespace {

const char* kUsage =
    "usage: partdet-refine detect PLACEMENTS_FILE [--results RESULTS_FILE] [--all] [--list LIST_FILE]\n"
    "                             [--with-objects] [--near-objects X] [--min-score S]\n"
    "                             [--candidates X] [--config CONFIG_FILE]\n"
    "       partdet-refine train DATASET_DIR LIST_FILE CLASS PLACEMENTS_FILE MAP_FILE\n"
    "                             [--min-iou X] [--ridge L] [--min-examples N]\n"
    "                             [--pool-mirrors MODEL_FILE]\n"
    "       partdet-refine apply MAP_FILE PLACEMENTS_FILE RESULTS_FILE [--nms own|iou]\n"
    "                             [--overlap X] [--config CONFIG_FILE]\n"
    "\n"
    "detect  runs the detection of `partdet 1` (same Config.txt, model, scan and\n"
    "        suppression) and writes, for every detection, the box of every node of\n"
    "        its tree. With --results also the results file, byte for byte the one\n"
    "        `partdet 1` writes. --all adds the detections the suppression drops\n"
    "        (kept flag 0); --candidates X adds only those that suppression by\n"
    "        intersection over union at X keeps (a sixth of --all on VOC, and all that\n"
    "        `apply --nms iou --overlap X` needs over the root boxes); --list scans\n"
    "        another list than strTestSetFileName;\n"
    "        --with-objects scans only the pictures whose annotation holds an object\n"
    "        of strClassName (not difficult); --near-objects lists only detections\n"
    "        whose box overlaps such an object by IoU >= X (all that training needs);\n"
    "        --min-score lists only detections scoring at least S. The results file\n"
    "        is never filtered.\n"
    "train   learns, per component, a linear map from node boxes to object boxes:\n"
    "        for every object of CLASS on the pictures of LIST_FILE (difficult ones\n"
    "        left out) the best-scoring detection of PLACEMENTS_FILE whose box\n"
    "        overlaps it by IoU >= X (default 0.7) is one example; least squares with\n"
    "        ridge factor L (default 1, relative to the features' variance).\n"
    "        Components with fewer than N examples (default 10) keep their root box.\n"
    "        --pool-mirrors fits one map per view instead: the examples of the\n"
    "        mirrored component (2v+1) are mirrored into the frame of component 2v\n"
    "        of MODEL_FILE, and the mirrored component uses the map mirrored back.\n"
    "        Writes MAP_FILE (text).\n"
    "apply   predicts the box of every detection of PLACEMENTS_FILE, suppresses\n"
    "        overlaps among the predicted boxes and writes a results file with the\n"
    "        same scores. --nms own (default): the detection run's rule (overlap\n"
    "        measured on the candidate's own area); --nms iou: intersection over\n"
    "        union. The limit X defaults to Overlap_NMS; boxes smaller than\n"
    "        MinDetectSize / 2 are dropped as in detection.\n"
    "Scores must be finite: a placements line scoring nan or inf is refused (file:line).\n"
    "CONFIG_FILE defaults to Config.txt in the working directory.\n"
    "Exit status: 0 on success, 1 when the run fails, 2 for a usage fault.\n";

void loadConfig(const std::string& path, int mode) {
    if (!isRegularFile(path)) throw ToolError("configuration file '" + path + "' not found");
    bool found = false;
    partdet::loadRunParameters(path, partdet::runParams, &found);
    if (!found) throw ToolError("cannot read configuration file '" + path + "'");
    if (mode < 0) return;
    const std::vector<std::string> faults = partdet::checkRunParameters(partdet::runParams, mode);
    if (!faults.empty()) {
        std::string all;
        for (const std::string& f : faults) all += (all.empty() ? "" : "; ") + f;
        throw ToolError(path + ": " + all, 2);
    }
}

// The objects of the class on the picture that are not difficult (none when
// it has no annotation).
std::vector<TruthBox> objectsOf(const std::string& dataDir, const std::string& id, const std::string& className) {
    std::vector<TruthBox> out;
    const std::string path = partdet::annotationPathFor(dataDir, id);
    if (!isRegularFile(path)) return out;
    const GroundTruth truth = loadGroundTruth(dataDir, {id}, className);
    for (const TruthBox& b : truth.images.begin()->second)
        if (!b.difficult) out.push_back(b);
    return out;
}

// A file written under "<path>.part" and renamed into place by commit().
class PendingFile {
public:
    explicit PendingFile(std::string path) : path_(std::move(path)), part_(path_ + ".part"), out_(part_, std::ios::trunc) {
        if (!out_) throw ToolError("cannot create '" + part_ + "'");
    }
    ~PendingFile() {
        if (!committed_) {
            out_.close();
            std::remove(part_.c_str());
        }
    }
    std::ostream& stream() { return out_; }
    void commit() {
        out_.close();
        if (!out_ || std::rename(part_.c_str(), path_.c_str()) != 0) throw ToolError("cannot write '" + path_ + "'");
        committed_ = true;
    }

private:
    std::string path_, part_;
    std::ofstream out_;
    bool committed_ = false;
};

// What tells one detection of a picture from another: its root's component,
// level and cell.
using DetectionKey = std::tuple<int, int, int, int>;
DetectionKey keyOf(const partdet::Detection& d) { return {d.component, d.level, d.x, d.y}; }
std::set<DetectionKey> keysOf(const std::vector<partdet::Detection>& list) {
    std::set<DetectionKey> keys;
    for (const partdet::Detection& d : list) keys.insert(keyOf(d));
    return keys;
}

// The detection's box as the results file shows it: the root box clamped to
// the picture.
TruthBox resultBoxOf(const PlacementLine& d) {
    const NodeBox& r = d.nodes.front();
    TruthBox b;
    b.x1 = std::clamp(r.x1, 1, d.width + 1);
    b.y1 = std::clamp(r.y1, 1, d.height + 1);
    b.x2 = std::clamp(r.x2, 0, d.width);
    b.y2 = std::clamp(r.y2, 0, d.height);
    return b;
}

int runDetect(const ArgScanner& scan) {
    const auto& pos = scan.positional();
    if (pos.size() != 2) throw ToolError(std::string("detect needs PLACEMENTS_FILE\n") + kUsage, 2);
    loadConfig(scan.value("config", "Config.txt"), 1);
    const partdet::RunParameters& rp = partdet::runParams;
    const std::string list = scan.value("list", rp.strTestSetFileName);
    const bool all = scan.has("all");
    const bool withObjects = scan.has("with-objects");
    const bool haveMinScore = scan.has("min-score");
    const double minScore = scan.number("min-score", 0.0);
    const bool nearObjects = scan.has("near-objects");
    const double nearIou = scan.number("near-objects", 0.0);
    if (nearObjects && !(nearIou > 0.0 && nearIou <= 1.0)) throw ToolError("--near-objects must lie in (0, 1]", 2);
    const bool candidates = scan.has("candidates");
    const double candidateLimit = scan.number("candidates", 0.0);
    if (candidates && !(candidateLimit >= 0.0 && candidateLimit <= 1.0))
        throw ToolError("--candidates must lie in 0 ... 1", 2);

    partdet::PartModel model;
    partdet::readModelFile(model, rp.strModelFileName, rp.Bias_Neg);
    partdet::computeWeightLayout(model);
    partdet::computeMirrorTables(model);
    if (!isRegularFile(list)) throw ToolError("list file '" + list + "' not found");
    partdet::ImageList ids;
    if (!partdet::readImageList(list, ids)) throw ToolError("cannot read list file '" + list + "'");

    PendingFile placements(pos[1]);
    writePlacementsHeader(placements.stream());
    std::unique_ptr<PendingFile> results;
    if (scan.has("results")) results = std::make_unique<PendingFile>(scan.value("results"));

    // The annotations are read first, on this thread (their warnings come
    // before any picture); the pictures are then scanned in parallel and
    // their lines written in list order.
    struct PictureOutput {
        bool listed = false;  // false: skipped (--with-objects, no object)
        std::string path;
        bool unreadable = false;
        std::string reason;
        std::vector<PlacementLine> lines;
        std::string results;
        long kept = 0, dropped = 0;
    };
    std::vector<PictureOutput> outputs(ids.size());
    std::vector<std::vector<TruthBox>> objectsById(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        if (withObjects || nearObjects) objectsById[i] = objectsOf(rp.strDataPathName, ids[i], rp.strClassName);
        outputs[i].listed = !(withObjects && objectsById[i].empty());
    }
    long scanned = 0, kept = 0, dropped = 0;
    const std::string threadFault = partdet::threadVariableFault(std::getenv("PARTDET_THREADS"));
    if (!threadFault.empty()) throw ToolError(threadFault, UsageStatus);
    const partdet::TestSetOptions options = partdet::runOptionsFrom(rp, partdet::threadCountFromEnvironment()).testSet;
    partdet::SuppressionOptions iouSuppression = options.suppression;
    iouSuppression.overlapLimit = static_cast<float>(candidateLimit);
    iouSuppression.rule = partdet::OverlapRule::Union;
    const auto scanOne = [&](std::size_t i, partdet::PictureWorker& worker) {
        PictureOutput& out = outputs[i];
        if (!out.listed) return;
        const std::string& id = ids[i];
        const std::vector<TruthBox>& objects = objectsById[i];
        partdet::DetectorWorkspace& workspace = worker.workspace;
        partdet::FeaturePyramid pyramid;
        pyramid.imagePath = partdet::imagePathFor(rp.strDataPathName, id);
        pyramid.imageIndex = static_cast<int>(i);
        out.path = pyramid.imagePath;
        out.unreadable = !partdet::decodeImageFile(pyramid.imagePath, pyramid.image, &out.reason);
        pyramid.width = pyramid.image.width();
        pyramid.height = pyramid.image.height();
        partdet::DetectOptions detect = options.detect;
        detect.scan.threads = worker.threads;
        detect.recoverNodes = true;
        partdet::detectInImage(workspace, model, pyramid, detect);
        std::set<DetectionKey> iouKept;
        if (candidates) {
            partdet::suppressOverlaps(workspace, iouSuppression);
            iouKept = keysOf(workspace.kept);
        }
        partdet::suppressOverlaps(workspace, options.suppression);
        const std::set<DetectionKey> ownKept = keysOf(workspace.kept);

        // In scan order, the order the suppression breaks equal scores by.
        for (const partdet::Detection& d : workspace.detections) {
            const bool isKept = ownKept.count(keyOf(d)) != 0;
            if (!isKept && !all && iouKept.count(keyOf(d)) == 0) continue;
            if (haveMinScore && !(d.score >= minScore)) continue;
            const PlacementLine line = placementOf(d, id, isKept, pyramid.width, pyramid.height);
            if (nearObjects && std::none_of(objects.begin(), objects.end(), [&](const TruthBox& o) {
                    return boxOverlap(resultBoxOf(line), o) >= nearIou;
                }))
                continue;
            out.lines.push_back(line);
            ++(isKept ? out.kept : out.dropped);
        }
        if (results) {
            std::ostringstream text;
            partdet::writeDetections(workspace, id, text);
            out.results = text.str();
        }
    };
    const auto emitOne = [&](std::size_t i) {
        PictureOutput& out = outputs[i];
        if (!out.listed) return;
        if (out.unreadable) partdet::reportImageLoadFailure(out.path, out.reason);
        ++scanned;
        for (const PlacementLine& line : out.lines) writePlacementLine(placements.stream(), line);
        kept += out.kept;
        dropped += out.dropped;
        if (results) results->stream() << out.results;
        if (!placements.stream() || (results && !results->stream())) throw ToolError("error writing the output files");
        out = PictureOutput();
    };
    partdet::scanPictures(model, ids.size(), options.threads, scanOne, emitOne);
    placements.commit();
    if (results) results->commit();
    std::cout << "scanned " << scanned << " pictures: listed " << kept << " kept detections";
    if (all || candidates) std::cout << " and " << dropped << " suppressed ones";
    std::cout << "; placements in " << pos[1] << "\n";
    return 0;
}

TruthBox asTruth(const EdgeBox& e) {
    TruthBox b;
    b.x1 = e.x1;
    b.y1 = e.y1;
    b.x2 = e.x2;
    b.y2 = e.y2;
    return b;
}

int runTrain(const ArgScanner& scan) {
    const auto& pos = scan.positional();
    if (pos.size() != 6)
        throw ToolError(std::string("train needs DATASET_DIR LIST_FILE CLASS PLACEMENTS_FILE MAP_FILE\n") + kUsage, 2);
    const std::string& datasetDir = pos[1];
    const std::string& listFile = pos[2];
    const std::string className = toLower(trim(pos[3]));
    const std::string& placementsFile = pos[4];
    const std::string& mapFile = pos[5];
    const double minIou = scan.number("min-iou", 0.7);
    const double ridge = scan.number("ridge", 1.0);
    const int minExamples = scan.integer("min-examples", 10);
    if (!(minIou > 0.0 && minIou <= 1.0)) throw ToolError("--min-iou must lie in (0, 1]", 2);
    if (!(ridge > 0.0)) throw ToolError("--ridge must be above 0", 2);
    if (minExamples < 1) throw ToolError("--min-examples must be at least 1", 2);

    std::vector<MirrorPair> pairs;
    if (scan.has("pool-mirrors")) {
        const std::string modelFile = scan.value("pool-mirrors");
        if (!isRegularFile(modelFile)) throw ToolError("model file '" + modelFile + "' not found");
        partdet::PartModel model;
        partdet::readModelFile(model, modelFile, 0.0f);  // only the mirror pairs are read
        pairs = mirrorPairsOf(model);
    }
    if (!isDirectory(datasetDir)) throw ToolError("dataset folder '" + datasetDir + "' not found");
    if (!isRegularFile(listFile)) throw ToolError("list file '" + listFile + "' not found");
    partdet::ImageList ids;
    if (!partdet::readImageList(listFile, ids)) throw ToolError("cannot read list file '" + listFile + "'");
    const GroundTruth truth = loadGroundTruth(datasetDir, ids, className);
    printWarnings("partdet-refine", truth.warnings);
    if (!isRegularFile(placementsFile)) throw ToolError("placements file '" + placementsFile + "' not found");
    const std::vector<PlacementLine> lines = readPlacementsFile(placementsFile);

    std::map<std::string, std::vector<const PlacementLine*>> byId;
    for (const PlacementLine& l : lines)
        if (!l.nodes.empty()) byId[l.id].push_back(&l);

    std::vector<BoxExample> examples;
    for (const auto& entry : truth.images) {
        auto it = byId.find(entry.first);
        for (const TruthBox& object : entry.second) {
            if (object.difficult) continue;
            const PlacementLine* best = nullptr;
            if (it != byId.end())
                for (const PlacementLine* l : it->second)
                    // Equal scores: the later line, the one suppression ranks first.
                    if (boxOverlap(resultBoxOf(*l), object) >= minIou && (best == nullptr || l->score >= best->score))
                        best = l;
            if (best == nullptr) continue;
            BoxExample e;
            e.detection = *best;
            e.truth = EdgeBox{object.x1, object.y1, object.x2, object.y2};
            examples.push_back(std::move(e));
        }
    }
    if (examples.empty())
        throw ToolError("no detection of '" + placementsFile + "' overlaps an object of class '" + className +
                        "' by IoU >= " + std::to_string(minIou) +
                        " (was the file made by `partdet-refine detect` over the same pictures?)");

    BoxMap map = fitBoxMap(examples, ridge, minExamples, pairs);
    addIdentityMaps(map, lines);
    writeBoxMap(mapFile, map);

    // Mean overlap with the objects, before and after, on the examples.
    double before = 0, after = 0;
    for (const BoxExample& e : examples) {
        const TruthBox t = asTruth(e.truth);
        before += boxOverlap(resultBoxOf(e.detection), t);
        after += boxOverlap(asTruth(predictBox(map, e.detection)), t);
    }
    std::cout << "objects: " << truth.objects << ", found by a detection with IoU >= " << std::setprecision(3)
              << minIou << ": " << examples.size() << "\n";
    for (const ComponentMap& c : map.components)
        std::cout << "component " << c.component << ": " << c.examples << " examples"
                  << (c.examples < minExamples ? " (too few: keeps the root box)" : "") << "\n";
    std::cout << std::fixed << std::setprecision(4) << "mean IoU on these examples: root box " << before / examples.size()
              << ", predicted box " << after / examples.size() << "\n";
    std::cout << "wrote " << mapFile << "\n";
    return 0;
}

int runApply(const ArgScanner& scan) {
    const auto& pos = scan.positional();
    if (pos.size() != 4) throw ToolError(std::string("apply needs MAP_FILE PLACEMENTS_FILE RESULTS_FILE\n") + kUsage, 2);
    const std::string rule = scan.value("nms", "own");
    if (rule != "own" && rule != "iou") throw ToolError("--nms must be 'own' or 'iou', found '" + rule + "'", 2);
    const std::string config = scan.value("config", "Config.txt");
    if (scan.has("config") || isRegularFile(config)) {
        loadConfig(config, -1);
    } else {
        if (!scan.has("overlap"))
            throw ToolError("no configuration file '" + config + "': give --config or --overlap", 2);
        partdet::runParams.MinDetectSize = 0;
    }
    const double limit = scan.number("overlap", partdet::runParams.Overlap_NMS);
    if (!(limit >= 0.0 && limit <= 1.0)) throw ToolError("--overlap must lie in 0 ... 1", 2);

    if (!isRegularFile(pos[1])) throw ToolError("box map '" + pos[1] + "' not found");
    const BoxMap map = readBoxMap(pos[1]);
    if (!isRegularFile(pos[2])) throw ToolError("placements file '" + pos[2] + "' not found");
    const std::vector<PlacementLine> lines = readPlacementsFile(pos[2]);

    std::vector<std::string> order;
    std::map<std::string, std::vector<partdet::Detection>> byId;
    for (const PlacementLine& l : lines) {
        if (l.nodes.empty()) throw ToolError(pos[2] + ":" + std::to_string(l.lineNumber) + ": a detection without nodes");
        EdgeBox b;
        try {
            b = predictBox(map, l);
        } catch (const ToolError& e) {
            throw ToolError(pos[2] + ": " + e.what());
        }
        partdet::Detection d;
        d.x1 = static_cast<int>(b.x1 - 1.0);  // b.x1 - 1 <= width fits an int, b.x1 may not
        d.y1 = static_cast<int>(b.y1 - 1.0);
        d.x2 = static_cast<int>(b.x2);
        d.y2 = static_cast<int>(b.y2);
        d.score = l.score;
        d.component = l.component;
        d.level = l.level;
        auto it = byId.find(l.id);
        if (it == byId.end()) {
            order.push_back(l.id);
            it = byId.emplace(l.id, std::vector<partdet::Detection>()).first;
        }
        it->second.push_back(d);
    }

    std::ostringstream out;
    partdet::DetectorWorkspace workspace;
    partdet::SuppressionOptions suppression;
    suppression.overlapLimit = static_cast<float>(limit);
    suppression.minDetectSize = partdet::runParams.MinDetectSize;
    suppression.rule = rule == "iou" ? partdet::OverlapRule::Union : partdet::OverlapRule::OwnArea;
    long written = 0;
    for (const std::string& id : order) {
        workspace.detections = byId[id];
        partdet::suppressOverlaps(workspace, suppression);
        partdet::writeDetections(workspace, id, out);
        written += static_cast<long>(workspace.kept.size());
    }
    writeTextFileReplacing(pos[3], out.str());
    std::cout << "predicted " << lines.size() << " boxes, " << written << " kept after " << rule
              << " suppression at " << std::setprecision(3) << limit << "; wrote " << pos[3] << "\n";
    return 0;
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    ArgScanner scan(args, {"results", "list", "config", "min-iou", "ridge", "min-examples", "nms", "overlap", "min-score",
                                  "near-objects", "pool-mirrors", "candidates"},
                    {"all", "with-objects"});
    if (scan.help()) {
        std::cout << kUsage;
        return 0;
    }
    const auto& pos = scan.positional();
    if (pos.empty()) throw ToolError(std::string("missing sub-command\n") + kUsage, 2);
    if (pos[0] == "detect") return runDetect(scan);
    if (pos[0] == "train") return runTrain(scan);
    if (pos[0] == "apply") return runApply(scan);
    throw ToolError("unknown sub-command '" + pos[0] + "'\n" + kUsage, 2);
}

}  // namespace

int main(int argc, char** argv) {
    return runTool("partdet-refine", [&] { return run(argc, argv); });
}
