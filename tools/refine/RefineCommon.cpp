// What the sub-commands of partdet-refine share: the usage text, the
// configuration, the objects of a picture, the scan of a picture as
// `partdet 1` runs it and the fit summary.

#include "tools/refine/RefineCommon.h"

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <iostream>

#include "app/Config.h"
#include "app/RunOptions.h"
#include "app/RunParameters.h"
#include "data/Annotations.h"
#include "detect/Detect.h"
#include "detect/Scan.h"
#include "features/ImageIO.h"
#include "model/ModelFile.h"
#include "model/ModelSetup.h"
#include "tools/refine/Selection.h"

namespace partdet::tools::refine {

// Holds the steps the sub-commands share: filling and checking the global run parameters, reading
// a picture's objects, scanning a picture and buffering its placements as text. loadConfig has to
// run before a PictureScanner is built from partdet::runParams, because the constructor takes the
// model path and options from them. After that scan() leaves the scanner unchanged, and what
// varies per picture lives in the caller's PictureWorker. Kept detections are passed on as sets of
// DetectionKey, which the callers test each detection against. An unreadable picture does not
// throw but is noted in Load for later.
const char* const kUsage =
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

// The global parameters are overwritten before they are checked, so after a throw they may already
// hold the new values. A negative mode loads without checking. A file that cannot be used throws
// with ToolError's default status, while faults in its values carry status 2.
void loadConfig(const std::string& path, int mode) {
    if (!isRegularFile(path)) throw ToolError("configuration file '" + path + "' not found");
    bool found = false;
    partdet::loadRunParameters(path, partdet::runParams, &found);
    if (!found) throw ToolError("cannot read configuration file '" + path + "'");
    if (mode < 0) return;
    const std::vector<std::string> faults = partdet::checkRunParameters(partdet::runParams, mode);
    if (!faults.empty()) {
        std::string all;
        // Joins the faults into one message, so that a user sees them together: faults "a" and "b"
        // give "a; b".
        for (const std::string& f : faults) all += (all.empty() ? "" : "; ") + f;
        throw ToolError(path + ": " + all, 2);
    }
}

// The objects of the class on the picture, difficult ones included (none
// when it has no annotation); their odd-box warnings are added to `warnings`.
std::vector<TruthBox> truthOf(const std::string& dataDir, const std::string& id, const std::string& className,
                              std::vector<std::string>* warnings) {
    const std::string path = partdet::annotationPathFor(dataDir, id);
    // A picture without an annotation file counts as one without objects, not as an error.
    if (!isRegularFile(path)) return {};
    GroundTruth truth = loadGroundTruth(dataDir, {id}, className);
    if (warnings != nullptr) warnings->insert(warnings->end(), truth.warnings.begin(), truth.warnings.end());
    // One identifier was asked for, so the first entry of the map is this picture's. The explicit
    // move matters: a member reached through an iterator would otherwise be copied on return.
    return std::move(truth.images.begin()->second);
}

// The objects of the class on the picture that are not difficult.
std::vector<TruthBox> objectsOf(const std::string& dataDir, const std::string& id, const std::string& className) {
    std::vector<TruthBox> out;
    // No warnings list is passed, so odd-box warnings are dropped here; a caller that wants them
    // calls truthOf itself.
    for (const TruthBox& b : truthOf(dataDir, id, className))
        if (!b.difficult) out.push_back(b);
    return out;
}

// The key holds neither score nor picture, so keys may be compared only among detections of the
// same picture.
DetectionKey keyOf(const partdet::Detection& d) { return {d.component, d.level, d.x, d.y}; }
std::set<DetectionKey> keysOf(const std::vector<partdet::Detection>& list) {
    // The set owns copies of the keys, so it stays valid when the workspace list it came from is
    // replaced by another suppression or the next picture.
    std::set<DetectionKey> keys;
    for (const partdet::Detection& d : list) keys.insert(keyOf(d));
    return keys;
}

PictureScanner::PictureScanner(const partdet::RunParameters& rp, bool withCandidates, double candidateLimit)
    : candidates(withCandidates) {
    partdet::readModelFile(model, rp.strModelFileName, rp.Bias_Neg);
    partdet::computeWeightLayout(model);
    partdet::computeMirrorTables(model);
    // getenv gives null when the variable is unset. The text is checked before
    // threadCountFromEnvironment reads it, so a bad value ends the run as a usage fault.
    const std::string threadFault = partdet::threadVariableFault(std::getenv("PARTDET_THREADS"));
    if (!threadFault.empty()) throw ToolError(threadFault, UsageStatus);
    options = partdet::runOptionsFrom(rp, partdet::threadCountFromEnvironment()).testSet;
    // Starts from the detection run's own suppression and changes only limit and rule, so settings
    // such as the smallest box size stay equal in both passes. It is filled in even without
    // candidates, when scan() does not use it.
    iouSuppression = options.suppression;
    iouSuppression.overlapLimit = static_cast<float>(candidateLimit);
    iouSuppression.rule = partdet::OverlapRule::Union;
}

// Kept apart from scan(), which runs on worker threads: the callers report when a picture's turn
// to be written comes, so messages follow list order. Does nothing for a picture that was read.
void PictureScanner::Load::report() const {
    if (unreadable) partdet::reportImageLoadFailure(path, reason);
}

PictureScanner::Picture PictureScanner::scan(const std::string& dataDir, const std::string& id, std::size_t index,
                                             partdet::PictureWorker& worker) const {
    Picture out;
    partdet::DetectorWorkspace& workspace = worker.workspace;
    partdet::FeaturePyramid pyramid;
    out.load.path = partdet::imagePathFor(dataDir, id);
    // A failed load does not end the scan; the steps below go on with the pyramid as the loader
    // left it.
    out.load.unreadable =
        !partdet::loadScanPicture(pyramid, out.load.path, static_cast<int>(index), &out.load.reason);
    out.width = pyramid.width;
    out.height = pyramid.height;
    // A copy, because the scanner is shared by workers running at the same time, and the thread
    // count set next is the worker's own.
    partdet::DetectOptions detect = options.detect;
    detect.scan.threads = worker.threads;
    // Without the recovered nodes a detection would have no node boxes to list in its placements
    // line.
    detect.recoverNodes = true;
    partdet::detectInImage(workspace, model, pyramid, detect);
    // The order of the two suppressions matters. Both leave their result in workspace.kept, so the
    // IoU keys are copied out first and the detection run's own rule goes last; callers write the
    // results file from what it leaves there.
    if (candidates) {
        partdet::suppressOverlaps(workspace, iouSuppression);
        out.iouKept = keysOf(workspace.kept);
    }
    partdet::suppressOverlaps(workspace, options.suppression);
    out.ownKept = keysOf(workspace.kept);
    return out;
}

void readList(const std::string& list, partdet::ImageList& ids) {
    if (!isRegularFile(list)) throw ToolError("list file '" + list + "' not found");
    if (!partdet::readImageList(list, ids)) throw ToolError("cannot read list file '" + list + "'");
}

void PlacementText::add(const PlacementLine& line) {
    writePlacementLine(current_, line);
    if (++lines_ % 2048 == 0) cut();
}
// Also closes a piece when nothing is pending, for example after exactly 2048 lines; the empty
// piece adds nothing to the output.
void PlacementText::cut() {
    pieces_.push_back(current_.str());
    current_.str(std::string());
}
// Writes closed pieces only. Lines added since the last cut() are left out, so cut() must be
// called once after the last add().
void PlacementText::writeTo(std::ostream& out) const {
    for (const std::string& piece : pieces_) out << piece;
}

namespace {

// Copies just the corners, so that a predicted or example box can be given to boxOverlap; the
// other fields keep their defaults.
TruthBox asTruth(const EdgeBox& e) {
    TruthBox b;
    b.x1 = e.x1;
    b.y1 = e.y1;
    b.x2 = e.x2;
    b.y2 = e.y2;
    return b;
}

}  // namespace

// Measures each example twice against its object, once with the root box as detection reports it
// and once with the box the map predicts. These are the examples the map was fitted on, so the
// gain shown is not one on unseen pictures.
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
    // A component below the minimum is still listed with its count, so the user can see why its
    // box does not change: with a minimum of 10, 9 examples get the remark and 10 do not.
    for (const ComponentMap& c : map.components)
        std::cout << "component " << c.component << ": " << c.examples << " examples"
                  << (c.examples < minExamples ? " (too few: keeps the root box)" : "") << "\n";
    // The examples must not be empty, since both means divide by their number; select throws
    // before it gets here with none. Overlaps of 0.6 and 0.8 print as 0.7000. The fixed format
    // stays set on std::cout afterwards.
    std::cout << std::fixed << std::setprecision(4) << "mean IoU on these examples: root box " << before / examples.size()
              << ", predicted box " << after / examples.size() << "\n";
}

}  // namespace partdet::tools::refine
