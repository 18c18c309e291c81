// partdet-refine: part placements of detections, and boxes predicted from
// them by a map learnt on the training pictures.

#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>
#include <condition_variable>
#include <functional>
#include <mutex>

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
#include "tools/refine/Selection.h"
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
    "       partdet-refine select MAP_FILE [--list LIST_FILE] [--config CONFIG_FILE]\n"
    "                             [--min-ious X,...] [--pooling component|pooled|both]\n"
    "                             [--ridges L,...] [--inputs kept,candidates] [--candidates X]\n"
    "                             [--suppressions own:X,iou:X,...] [--min-examples N]\n"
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
    "        MinDetectSize / 2 are dropped as in detection. The file is read one\n"
    "        picture at a time (any size fits in memory): the lines of a picture\n"
    "        must be consecutive, as detect writes them.\n"
    "select  chooses the settings of train and apply on the training pictures\n"
    "        (strTrainSetFileName, or --list) and writes the box map of the best:\n"
    "        scans every picture once (as detect), splits the list into its odd\n"
    "        and even lines, fits a map on one half for every setting of the grid\n"
    "        and scores AP11 (IoU 0.5) of the other half's refined results, both\n"
    "        ways. Grid (defaults): --min-ious 0.5,0.6,0.7; --pooling both (per\n"
    "        component and pooled mirrors of strModelFileName); --ridges 0.3,1,3;\n"
    "        --inputs kept,candidates (apply given the kept detections, or also\n"
    "        the candidates of --candidates X, default 0.7); --suppressions\n"
    "        own:0.5,iou:0.3,iou:0.4,iou:0.5. Prints the table of scores, fits the\n"
    "        setting of the best mean gain on the whole list into MAP_FILE and\n"
    "        writes MAP_FILE.settings, a shell script: the setting in comments,\n"
    "        then the detect and apply commands for the test pictures (run them\n"
    "        with sh MAP_FILE.settings). Scratch file beside MAP_FILE:\n"
    "        MAP_FILE.select-placements.tmp, removed at the end.\n"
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

// The objects of the class on the picture, difficult ones included (none
// when it has no annotation); their odd-box warnings are added to `warnings`.
std::vector<TruthBox> truthOf(const std::string& dataDir, const std::string& id, const std::string& className,
                              std::vector<std::string>* warnings = nullptr) {
    const std::string path = partdet::annotationPathFor(dataDir, id);
    if (!isRegularFile(path)) return {};
    GroundTruth truth = loadGroundTruth(dataDir, {id}, className);
    if (warnings != nullptr) warnings->insert(warnings->end(), truth.warnings.begin(), truth.warnings.end());
    return std::move(truth.images.begin()->second);
}

// The objects of the class on the picture that are not difficult.
std::vector<TruthBox> objectsOf(const std::string& dataDir, const std::string& id, const std::string& className) {
    std::vector<TruthBox> out;
    for (const TruthBox& b : truthOf(dataDir, id, className))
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

// What `detect` and `select` share: the model, the test-set options of the
// configuration and the detection of one picture as `partdet 1` runs it.
struct PictureScanner {
    partdet::PartModel model;
    partdet::TestSetOptions options;
    partdet::SuppressionOptions iouSuppression;  // by IoU at the candidate limit
    bool candidates = false;                     // also suppress by IoU (iouKept)

    explicit PictureScanner(const partdet::RunParameters& rp, bool withCandidates, double candidateLimit)
        : candidates(withCandidates) {
        partdet::readModelFile(model, rp.strModelFileName, rp.Bias_Neg);
        partdet::computeWeightLayout(model);
        partdet::computeMirrorTables(model);
        const std::string threadFault = partdet::threadVariableFault(std::getenv("PARTDET_THREADS"));
        if (!threadFault.empty()) throw ToolError(threadFault, UsageStatus);
        options = partdet::runOptionsFrom(rp, partdet::threadCountFromEnvironment()).testSet;
        iouSuppression = options.suppression;
        iouSuppression.overlapLimit = static_cast<float>(candidateLimit);
        iouSuppression.rule = partdet::OverlapRule::Union;
    }

    // Whether the picture could be read, reported when its turn comes.
    struct Load {
        std::string path;
        bool unreadable = false;
        std::string reason;
        void report() const {
            if (unreadable) partdet::reportImageLoadFailure(path, reason);
        }
    };
    struct Picture {
        Load load;
        int width = 0, height = 0;
        std::set<DetectionKey> ownKept, iouKept;
    };

    // Leaves the picture's detections (scan order, nodes recovered) in
    // worker.workspace.detections and the detection run's kept ones in
    // worker.workspace.kept.
    Picture scan(const std::string& dataDir, const std::string& id, std::size_t index,
                 partdet::PictureWorker& worker) const {
        Picture out;
        partdet::DetectorWorkspace& workspace = worker.workspace;
        partdet::FeaturePyramid pyramid;
        pyramid.imagePath = partdet::imagePathFor(dataDir, id);
        pyramid.imageIndex = static_cast<int>(index);
        out.load.path = pyramid.imagePath;
        out.load.unreadable = !partdet::decodeImageFile(pyramid.imagePath, pyramid.image, &out.load.reason);
        out.width = pyramid.width = pyramid.image.width();
        out.height = pyramid.height = pyramid.image.height();
        partdet::DetectOptions detect = options.detect;
        detect.scan.threads = worker.threads;
        detect.recoverNodes = true;
        partdet::detectInImage(workspace, model, pyramid, detect);
        if (candidates) {
            partdet::suppressOverlaps(workspace, iouSuppression);
            out.iouKept = keysOf(workspace.kept);
        }
        partdet::suppressOverlaps(workspace, options.suppression);
        out.ownKept = keysOf(workspace.kept);
        return out;
    }
};

// Keeps scanPictures from running far ahead of the pictures written: picture
// i is scanned only once fewer than `window` pictures before it wait to be
// written, so at most about window pictures' outputs are held at once,
// whatever the list's length. release() lets every waiting scan go on (a
// failing scan or write calls it, so that no scan waits for ever).
class RunAheadGate {
public:
    explicit RunAheadGate(std::size_t window) : window_(std::max<std::size_t>(window, 1)) {}
    void waitFor(std::size_t i) {
        std::unique_lock<std::mutex> lock(mutex_);
        moved_.wait(lock, [&] { return released_ || i < written_ + window_; });
    }
    void written(std::size_t count) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            written_ = count;
        }
        moved_.notify_all();
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        moved_.notify_all();
    }

private:
    std::size_t window_, written_ = 0;
    bool released_ = false;
    std::mutex mutex_;
    std::condition_variable moved_;
};

// scanPictures with the gate above: scan(i, worker) and emit(i) as there.
void scanPicturesBounded(const partdet::PartModel& model, std::size_t count, int threads,
                         const std::function<void(std::size_t, partdet::PictureWorker&)>& scan,
                         const std::function<void(std::size_t)>& emit) {
    RunAheadGate gate(2 * static_cast<std::size_t>(std::max(threads, 1)));
    const auto gatedScan = [&](std::size_t i, partdet::PictureWorker& worker) {
        try {
            gate.waitFor(i);
            scan(i, worker);
        } catch (...) {
            gate.release();
            throw;
        }
    };
    const auto gatedEmit = [&](std::size_t i) {
        try {
            emit(i);
        } catch (...) {
            gate.release();
            throw;
        }
        gate.written(i + 1);
    };
    partdet::scanPictures(model, count, threads, gatedScan, gatedEmit);
}

void readList(const std::string& list, partdet::ImageList& ids) {
    if (!isRegularFile(list)) throw ToolError("list file '" + list + "' not found");
    if (!partdet::readImageList(list, ids)) throw ToolError("cannot read list file '" + list + "'");
}

// The placements lines of one picture held as text until its turn to be
// written comes: in pieces of some 2000 lines, so that a picture of many
// candidates is held once, without the copies a growing buffer makes.
class PlacementText {
public:
    void add(const PlacementLine& line) {
        writePlacementLine(current_, line);
        if (++lines_ % 2048 == 0) cut();
    }
    void cut() {
        pieces_.push_back(current_.str());
        current_.str(std::string());
    }
    void writeTo(std::ostream& out) const {
        for (const std::string& piece : pieces_) out << piece;
    }

private:
    std::vector<std::string> pieces_;
    std::ostringstream current_;
    long lines_ = 0;
};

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

    const PictureScanner scanner(rp, candidates, candidateLimit);
    partdet::ImageList ids;
    readList(list, ids);

    PendingFile placements(pos[1]);
    writePlacementsHeader(placements.stream());
    std::unique_ptr<PendingFile> results;
    if (scan.has("results")) results = std::make_unique<PendingFile>(scan.value("results"));

    // The annotations are read first, on this thread (their warnings come
    // before any picture); the pictures are then scanned in parallel and
    // their lines written in list order as soon as a picture's turn comes,
    // as text (a third of the memory of the parsed lines).
    struct PictureOutput {
        bool listed = false;  // false: skipped (--with-objects, no object)
        PictureScanner::Load load;
        PlacementText lines;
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
    const auto scanOne = [&](std::size_t i, partdet::PictureWorker& worker) {
        PictureOutput& out = outputs[i];
        if (!out.listed) return;
        const std::string& id = ids[i];
        const std::vector<TruthBox>& objects = objectsById[i];
        const PictureScanner::Picture picture = scanner.scan(rp.strDataPathName, id, i, worker);
        out.load = picture.load;

        // In scan order, the order the suppression breaks equal scores by.
        for (const partdet::Detection& d : worker.workspace.detections) {
            const bool isKept = picture.ownKept.count(keyOf(d)) != 0;
            if (!isKept && !all && picture.iouKept.count(keyOf(d)) == 0) continue;
            if (haveMinScore && !(d.score >= minScore)) continue;
            const PlacementLine line = placementOf(d, id, isKept, picture.width, picture.height);
            if (nearObjects && std::none_of(objects.begin(), objects.end(), [&](const TruthBox& o) {
                    return boxOverlap(resultBoxOf(line), o) >= nearIou;
                }))
                continue;
            out.lines.add(line);
            ++(isKept ? out.kept : out.dropped);
        }
        out.lines.cut();
        if (results) {
            std::ostringstream resultText;
            partdet::writeDetections(worker.workspace, id, resultText);
            out.results = resultText.str();
        }
    };
    const auto emitOne = [&](std::size_t i) {
        PictureOutput& out = outputs[i];
        if (!out.listed) return;
        out.load.report();
        ++scanned;
        out.lines.writeTo(placements.stream());
        kept += out.kept;
        dropped += out.dropped;
        if (results) results->stream() << out.results;
        if (!placements.stream() || (results && !results->stream())) throw ToolError("error writing the output files");
        out = PictureOutput();
    };
    scanPicturesBounded(scanner.model, ids.size(), scanner.options.threads, scanOne, emitOne);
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

// What train and select print about a fitted map: the examples found, per
// component, and the mean overlap with the objects before and after.
void printFitSummary(const BoxMap& map, const std::vector<BoxExample>& examples, int objects, double minIou,
                     int minExamples) {
    double before = 0, after = 0;
    for (const BoxExample& e : examples) {
        const TruthBox t = asTruth(e.truth);
        before += boxOverlap(resultBoxOf(e.detection), t);
        after += boxOverlap(asTruth(predictBox(map, e.detection)), t);
    }
    std::cout << "objects: " << objects << ", found by a detection with IoU >= " << std::setprecision(3) << minIou
              << ": " << examples.size() << "\n";
    for (const ComponentMap& c : map.components)
        std::cout << "component " << c.component << ": " << c.examples << " examples"
                  << (c.examples < minExamples ? " (too few: keeps the root box)" : "") << "\n";
    std::cout << std::fixed << std::setprecision(4) << "mean IoU on these examples: root box " << before / examples.size()
              << ", predicted box " << after / examples.size() << "\n";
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
            const PlacementLine* best = it == byId.end() ? nullptr : bestDetectionFor(object, it->second, minIou);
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

    printFitSummary(map, examples, truth.objects, minIou, minExamples);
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

    // One picture at a time: its lines are read, predicted, suppressed and
    // written, then dropped, so a file of any size is applied in the memory
    // of one picture's lines.
    partdet::SuppressionOptions suppression;
    suppression.overlapLimit = static_cast<float>(limit);
    suppression.minDetectSize = partdet::runParams.MinDetectSize;
    suppression.rule = rule == "iou" ? partdet::OverlapRule::Union : partdet::OverlapRule::OwnArea;
    PendingFile out(pos[3]);
    PictureBlockReader reader(pos[2]);
    partdet::DetectorWorkspace workspace;
    long predicted = 0, written = 0;
    for (std::vector<PlacementLine> block; reader.next(block);) {
        workspace.detections = predictedDetections(map, block, pos[2]);
        partdet::suppressOverlaps(workspace, suppression);
        partdet::writeDetections(workspace, block.front().id, out.stream());
        if (!out.stream()) throw ToolError("error writing '" + pos[3] + ".part'");
        predicted += static_cast<long>(block.size());
        written += static_cast<long>(workspace.kept.size());
    }
    out.commit();
    std::cout << "predicted " << predicted << " boxes, " << written << " kept after " << rule
              << " suppression at " << std::setprecision(3) << limit << "; wrote " << pos[3] << "\n";
    return 0;
}

// A file of the working folder that lives as long as the run: removed when
// it goes out of scope.
class ScratchFile {
public:
    explicit ScratchFile(std::string path) : path_(std::move(path)), out_(path_, std::ios::trunc) {
        if (!out_) throw ToolError("cannot create '" + path_ + "'");
    }
    ~ScratchFile() {
        out_.close();
        std::remove(path_.c_str());
    }
    std::ostream& stream() { return out_; }
    const std::string& path() const { return path_; }
    void close() {
        out_.close();
        if (!out_) throw ToolError("error writing '" + path_ + "'");
    }

private:
    std::string path_;
    std::ofstream out_;
};

// One line of progress on the console: rewritten in place on a terminal,
// else printed at every tenth of the way.
class Progress {
public:
    Progress(std::string what, std::size_t total)
        : what_(std::move(what)), total_(total), terminal_(isatty(fileno(stderr)) != 0) {}
    void step(std::size_t done) {
        if (terminal_) {
            std::cerr << "\rpartdet-refine: " << what_ << " " << done << " / " << total_ << std::flush;
            if (done == total_) std::cerr << "\n";
        } else if (done == total_ || (done * 10 / std::max<std::size_t>(total_, 1)) != ((done - 1) * 10 / std::max<std::size_t>(total_, 1))) {
            std::cerr << "partdet-refine: " << what_ << " " << done << " / " << total_ << "\n";
        }
    }

private:
    std::string what_;
    std::size_t total_;
    bool terminal_;
};

std::string signedPoints(double gain) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.2f", 100.0 * gain);
    return text;
}

int runSelect(const ArgScanner& scan, const std::string& program) {
    const auto& pos = scan.positional();
    if (pos.size() != 2) throw ToolError(std::string("select needs MAP_FILE\n") + kUsage, 2);
    const std::string& mapFile = pos[1];
    loadConfig(scan.value("config", "Config.txt"), 1);
    const partdet::RunParameters& rp = partdet::runParams;
    const std::string list = scan.value("list", rp.strTrainSetFileName);
    SelectionGrid grid;
    if (scan.has("min-ious")) grid.minIous = parseMinIous(scan.value("min-ious"));
    if (scan.has("ridges")) grid.ridges = parseRidges(scan.value("ridges"));
    if (scan.has("pooling")) grid.pooled = parsePooling(scan.value("pooling"));
    if (scan.has("inputs")) grid.candidates = parseInputs(scan.value("inputs"));
    if (scan.has("suppressions")) grid.suppressions = parseSuppressions(scan.value("suppressions"));
    grid.candidateLimit = scan.number("candidates", grid.candidateLimit);
    if (!(grid.candidateLimit >= 0.0 && grid.candidateLimit <= 1.0))
        throw ToolError("--candidates must lie in 0 ... 1", 2);
    const int minExamples = scan.integer("min-examples", 10);
    if (minExamples < 1) throw ToolError("--min-examples must be at least 1", 2);
    const bool anyCandidates = std::find(grid.candidates.begin(), grid.candidates.end(), true) != grid.candidates.end();
    const bool anyPooled = std::find(grid.pooled.begin(), grid.pooled.end(), true) != grid.pooled.end();
    const double lowestIou = *std::min_element(grid.minIous.begin(), grid.minIous.end());

    const PictureScanner scanner(rp, anyCandidates, grid.candidateLimit);
    const std::vector<MirrorPair> pairs = anyPooled ? mirrorPairsOf(scanner.model) : std::vector<MirrorPair>();
    partdet::ImageList ids;
    readList(list, ids);
    std::map<std::string, std::size_t> indexOf;
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (!indexOf.emplace(ids[i], i).second)
            throw ToolError("list file '" + list + "' holds picture " + ids[i] + " twice; the halves need each once");
    if (ids.size() < 2) throw ToolError("list file '" + list + "' needs at least 2 pictures, one for each half");

    // The objects of every picture, read first on this thread.
    std::vector<std::vector<TruthBox>> truthById(ids.size()), objectsById(ids.size());
    std::vector<std::string> warnings;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        truthById[i] = truthOf(rp.strDataPathName, ids[i], rp.strClassName, &warnings);
        for (const TruthBox& b : truthById[i])
            if (!b.difficult) objectsById[i].push_back(b);
    }
    printWarnings("partdet-refine", warnings);
    std::array<GroundTruth, 2> halfTruth;
    GroundTruth allTruth;
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (GroundTruth* t : {&halfTruth[i % 2], &allTruth}) {
            t->images[ids[i]] = truthById[i];
            ++t->pictures;
            t->objects += static_cast<int>(objectsById[i].size());
            t->difficultObjects += static_cast<int>(truthById[i].size() - objectsById[i].size());
        }
    for (int h = 0; h < 2; ++h)
        if (halfTruth[static_cast<size_t>(h)].objects == 0)
            throw ToolError("the " + std::string(h == 0 ? "odd" : "even") + " lines of '" + list +
                            "' hold no object of class '" + rp.strClassName + "' that is not difficult");

    // One scan of every picture. What apply would be given (the kept
    // detections and, when the grid has them, the candidates) goes to a
    // scratch file; what training needs is, per object and per min-iou, the
    // one detection train would take, held in memory.
    ScratchFile scratch(mapFile + ".select-placements.tmp");
    writePlacementsHeader(scratch.stream());
    struct PictureOutput {
        PictureScanner::Load load;
        PlacementText lines;
        std::vector<ResultLine> plain;
        std::vector<std::vector<PlacementLine>> best;  // [min-iou][object]; no nodes: none found
        std::map<int, PlacementLine> samples;          // one line per component seen
    };
    std::vector<PictureOutput> outputs(ids.size());
    std::vector<std::vector<std::vector<PlacementLine>>> bestById(ids.size());
    std::map<int, PlacementLine> componentSamples;
    std::array<std::vector<ResultLine>, 2> plain;
    Progress scanning("scanned", ids.size());
    const auto scanOne = [&](std::size_t i, partdet::PictureWorker& worker) {
        PictureOutput& out = outputs[i];
        const std::string& id = ids[i];
        const std::vector<TruthBox>& objects = objectsById[i];
        const PictureScanner::Picture picture = scanner.scan(rp.strDataPathName, id, i, worker);
        out.load = picture.load;
        std::vector<PlacementLine> near;
        for (const partdet::Detection& d : worker.workspace.detections) {
            const bool isKept = picture.ownKept.count(keyOf(d)) != 0;
            const bool forApply = isKept || picture.iouKept.count(keyOf(d)) != 0;
            if (!forApply && objects.empty()) continue;
            PlacementLine line = placementOf(d, id, isKept, picture.width, picture.height);
            if (line.nodes.empty()) continue;
            if (forApply) out.lines.add(line);
            const bool isNear = std::any_of(objects.begin(), objects.end(), [&](const TruthBox& o) {
                return boxOverlap(resultBoxOf(line), o) >= lowestIou;
            });
            if (forApply || isNear) out.samples.emplace(line.component, line);
            if (isNear) near.push_back(std::move(line));
        }
        out.lines.cut();
        std::vector<const PlacementLine*> nearLines;
        for (const PlacementLine& l : near) nearLines.push_back(&l);
        out.best.resize(grid.minIous.size());
        for (std::size_t m = 0; m < grid.minIous.size(); ++m)
            for (const TruthBox& o : objects) {
                const PlacementLine* best = bestDetectionFor(o, nearLines, grid.minIous[m]);
                out.best[m].push_back(best != nullptr ? *best : PlacementLine());
            }
        appendResultLines(worker.workspace, id, out.plain);
    };
    const auto emitOne = [&](std::size_t i) {
        PictureOutput& out = outputs[i];
        out.load.report();
        out.lines.writeTo(scratch.stream());
        if (!scratch.stream()) throw ToolError("error writing '" + scratch.path() + "'");
        std::vector<ResultLine>& half = plain[i % 2];
        half.insert(half.end(), out.plain.begin(), out.plain.end());
        bestById[i] = std::move(out.best);
        componentSamples.insert(out.samples.begin(), out.samples.end());
        out = PictureOutput();
        scanning.step(i + 1);
    };
    scanPicturesBounded(scanner.model, ids.size(), scanner.options.threads, scanOne, emitOne);
    scratch.close();
#ifdef __GLIBC__
    // The scan's workspaces were freed in the arenas of the threads that
    // used them; hand those pages back before the scoring grows its own.
    malloc_trim(0);
#endif
    std::vector<PlacementLine> samples;
    for (const auto& entry : componentSamples) samples.push_back(entry.second);

    // The examples of a set of pictures for min-iou number m, in the order
    // train takes them (pictures by identifier, objects in file order).
    const auto examplesOf = [&](int half, std::size_t m) {
        std::vector<BoxExample> examples;
        for (const auto& entry : indexOf) {
            const std::size_t i = entry.second;
            if (half >= 0 && static_cast<int>(i % 2) != half) continue;
            for (std::size_t k = 0; k < objectsById[i].size(); ++k) {
                const PlacementLine& line = bestById[i][m][k];
                if (line.nodes.empty()) continue;
                const TruthBox& o = objectsById[i][k];
                examples.push_back(BoxExample{line, EdgeBox{o.x1, o.y1, o.x2, o.y2}});
            }
        }
        return examples;
    };
    const auto fit = [&](const std::vector<BoxExample>& examples, bool pooled, double ridge) {
        BoxMap map = examples.empty() ? BoxMap() : fitBoxMap(examples, ridge, minExamples, pooled ? pairs : std::vector<MirrorPair>());
        map.ridge = ridge;
        addIdentityMaps(map, samples);
        return map;
    };

    // Maps fitted on each half: [half][min-iou][pooling][ridge], flattened.
    const std::size_t mapCount = grid.minIous.size() * grid.pooled.size() * grid.ridges.size();
    std::array<std::vector<BoxMap>, 2> maps;
    for (int h = 0; h < 2; ++h)
        for (std::size_t m = 0; m < grid.minIous.size(); ++m) {
            const std::vector<BoxExample> examples = examplesOf(h, m);
            for (bool pooled : grid.pooled)
                for (double ridge : grid.ridges) maps[static_cast<size_t>(h)].push_back(fit(examples, pooled, ridge));
        }

    // Every map applied to the pictures of the other half, one picture's
    // lines at a time; per setting and half the results lines, judged
    // picture by picture (16 bytes a line).
    const std::size_t perMap = grid.candidates.size() * grid.suppressions.size();
    std::vector<std::array<std::vector<JudgedLine>, 2>> refined(grid.size());
    const int threads = std::max(1, scanner.options.threads);
    std::vector<partdet::DetectorWorkspace> slotSpace(static_cast<size_t>(threads));
    PictureBlockReader reader(scratch.path());
    Progress scoring("scored", ids.size());
    std::size_t scored = 0;
    for (bool more = true; more;) {
        std::vector<std::vector<PlacementLine>> blocks;
        for (std::vector<PlacementLine> block; blocks.size() < static_cast<size_t>(2 * threads) && (more = reader.next(block));)
            blocks.push_back(std::move(block));
        // [block][map][input][suppression]
        std::vector<std::vector<std::vector<JudgedLine>>> batch(blocks.size() * mapCount);
        partdet::sharedWorkerPool().run(static_cast<int>(batch.size()), threads, [&](int task, int slot) {
            const std::size_t b = static_cast<size_t>(task) / mapCount, j = static_cast<size_t>(task) % mapCount;
            const std::vector<PlacementLine>& block = blocks[b];
            const int half = static_cast<int>(indexOf.at(block.front().id) % 2);
            const std::vector<partdet::Detection> all = predictedDetections(maps[static_cast<size_t>(1 - half)][j], block, scratch.path());
            partdet::DetectorWorkspace& workspace = slotSpace[static_cast<size_t>(slot)];
            const std::vector<TruthBox>& truth = truthById[indexOf.at(block.front().id)];
            std::vector<std::vector<JudgedLine>>& out = batch[static_cast<size_t>(task)];
            std::vector<ResultLine> lines;
            out.resize(perMap);
            for (std::size_t in = 0; in < grid.candidates.size(); ++in) {
                std::vector<partdet::Detection> input;
                for (std::size_t k = 0; k < block.size(); ++k)
                    if (grid.candidates[in] || block[k].kept) input.push_back(all[k]);
                for (std::size_t sup = 0; sup < grid.suppressions.size(); ++sup) {
                    partdet::SuppressionOptions options;
                    options.overlapLimit = static_cast<float>(grid.suppressions[sup].overlap);
                    options.minDetectSize = rp.MinDetectSize;
                    options.rule = grid.suppressions[sup].rule;
                    workspace.detections = input;
                    partdet::suppressOverlaps(workspace, options);
                    lines.clear();
                    appendResultLines(workspace, block.front().id, lines);
                    appendJudgedLines(lines, truth, 0.5, out[in * grid.suppressions.size() + sup]);
                }
            }
        });
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const int half = static_cast<int>(indexOf.at(blocks[b].front().id) % 2);
            for (std::size_t j = 0; j < mapCount; ++j)
                for (std::size_t k = 0; k < perMap; ++k) {
                    std::vector<JudgedLine>& dst = refined[j * perMap + k][static_cast<size_t>(half)];
                    const std::vector<JudgedLine>& src = batch[b * mapCount + j][k];
                    dst.insert(dst.end(), src.begin(), src.end());
                }
            scoring.step(++scored);
        }
    }
    if (scored < ids.size()) scoring.step(ids.size());

    // The scores side by side; the setting of the best mean gain.
    std::array<double, 2> plainAp{};
    for (int h = 0; h < 2; ++h)
        plainAp[static_cast<size_t>(h)] =
            evaluateDetections(halfTruth[static_cast<size_t>(h)], plain[static_cast<size_t>(h)], 0.5).ap11;
    std::vector<std::array<double, 2>> ap(grid.size());
    std::size_t chosen = 0;
    double bestGain = 0;
    for (std::size_t k = 0; k < grid.size(); ++k) {
        for (int h = 0; h < 2; ++h)
            ap[k][static_cast<size_t>(h)] =
                averagePrecision11Of(refined[k][static_cast<size_t>(h)], halfTruth[static_cast<size_t>(h)].objects);
        const double gain = (ap[k][0] - plainAp[0] + ap[k][1] - plainAp[1]) / 2;
        if (k == 0 || gain > bestGain) {
            chosen = k;
            bestGain = gain;
        }
        refined[k] = {};
    }
    std::size_t width = 7;
    for (std::size_t k = 0; k < grid.size(); ++k) width = std::max(width, settingLabel(settingAt(grid, k)).size());
    char cell[64];
    std::cout << "AP11 at IoU 0.5 on the halves of " << list << " (" << halfTruth[0].objects << " and "
              << halfTruth[1].objects << " objects), each scored with the map fitted on the other half\n";
    std::cout << std::left << std::setw(static_cast<int>(width)) << "setting" << std::right
              << "   odd lines (gain)   even lines (gain)   mean gain\n";
    std::snprintf(cell, sizeof cell, "   %.4f             %.4f", plainAp[0], plainAp[1]);
    std::cout << std::left << std::setw(static_cast<int>(width)) << "plain results" << std::right << cell << "\n";
    for (std::size_t k = 0; k < grid.size(); ++k) {
        const double g0 = ap[k][0] - plainAp[0], g1 = ap[k][1] - plainAp[1];
        std::snprintf(cell, sizeof cell, "   %.4f (%s)    %.4f (%s)     %s%s", ap[k][0], signedPoints(g0).c_str(), ap[k][1],
                      signedPoints(g1).c_str(), signedPoints((g0 + g1) / 2).c_str(), k == chosen ? "  <- chosen" : "");
        std::cout << std::left << std::setw(static_cast<int>(width)) << settingLabel(settingAt(grid, k)) << std::right
                  << cell << "\n";
    }
    std::cout << "(gains in AP11 points)\n";

    // The chosen setting fitted on the whole list.
    const RefineSetting best = settingAt(grid, chosen);
    const std::size_t m = static_cast<size_t>(std::find(grid.minIous.begin(), grid.minIous.end(), best.minIou) - grid.minIous.begin());
    const std::vector<BoxExample> examples = examplesOf(-1, m);
    if (examples.empty())
        throw ToolError("no detection on the pictures of '" + list + "' overlaps an object of class '" + rp.strClassName +
                        "' by IoU >= " + std::to_string(best.minIou));
    const BoxMap map = fit(examples, best.pooled, best.ridge);
    writeBoxMap(mapFile, map);
    std::cout << "chosen: " << settingLabel(best) << "; fitted on all " << ids.size() << " pictures:\n";
    printFitSummary(map, examples, allTruth.objects, best.minIou, minExamples);
    const std::string placements = "test-placements.txt";
    // A shell script: the setting in comment lines, then the two commands.
    const std::string detectCommand = detectCommandFor(program, best, grid.candidateLimit, placements, rp.strClassName);
    const std::string applyCommand = applyCommandFor(program, best, mapFile, placements);
    std::ostringstream settings;
    settings << "# partdet-refine select over " << list << ": the setting of the best mean gain in AP11 on its two"
             << " halves\n# setting " << settingLabel(best) << "\n# min-iou " << best.minIou << "\n# pooling "
             << (best.pooled ? "pooled" : "component") << "\n# ridge " << best.ridge << "\n# input "
             << (best.candidates ? "candidates" : "kept") << "\n";
    if (best.candidates) settings << "# candidates " << grid.candidateLimit << "\n";
    settings << "# nms " << (best.suppression.rule == partdet::OverlapRule::Union ? "iou" : "own") << "\n# overlap "
             << best.suppression.overlap << "\n";
    std::snprintf(cell, sizeof cell, "# gain %s %s\n", signedPoints(ap[chosen][0] - plainAp[0]).c_str(),
                  signedPoints(ap[chosen][1] - plainAp[1]).c_str());
    settings << cell << "# The test pictures (strTestSetFileName) refined with it; run in this folder\n"
             << "# (sh " << mapFile << ".settings):\n"
             << detectCommand << "\n" << applyCommand << "\n";
    writeTextFileReplacing(mapFile + ".settings", settings.str());
    std::cout << "wrote " << mapFile << " and " << mapFile << ".settings; on the test pictures (sh " << mapFile
              << ".settings):\n  " << detectCommand << "\n  " << applyCommand << "\n";
    return 0;
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    ArgScanner scan(args, {"results", "list", "config", "min-iou", "ridge", "min-examples", "nms", "overlap", "min-score",
                                  "near-objects", "pool-mirrors", "candidates", "min-ious", "ridges", "pooling",
                                  "inputs", "suppressions"},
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
    if (pos[0] == "select") return runSelect(scan, argc > 0 && argv[0] != nullptr ? argv[0] : "partdet-refine");
    throw ToolError("unknown sub-command '" + pos[0] + "'\n" + kUsage, 2);
}

}  // namespace

int main(int argc, char** argv) {
    return runTool("partdet-refine", [&] { return run(argc, argv); });
}
