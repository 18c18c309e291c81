#pragma once
// Detection in one picture: scan, readout, suppression, results lines; and
// the loop that scans a list of pictures side by side.
//
// Conventions
// - Detection boxes are full-resolution image pixels, x column, y row,
//   origin at the top-left pixel: x1, y1 rounded near edges, x2, y2 one past
//   the rounded far edges, each clamped to 0 ... width (0 ... height).
// - Detection x, y are the root's top-left cell in the FeatureMap of its
//   pyramid level (score-map position + offset + FeaturePad).
// - A results line is "id score x1+1 y1+1 x2 y2": 1-based near edges,
//   far edges as stored, score fixed-point with 6 decimals.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/WorkerPool.h"
#include "detect/Scan.h"
#include "detect/Workspace.h"
#include "features/Pyramid.h"
#include "model/PartModel.h"

namespace partdet {

// One worker of scanPictures: its own scan state, pyramid buffers and,
// when its scan may use more than one thread, its own pool for them.
struct PictureWorker {
    DetectorWorkspace workspace;  // prepared for the model before its first picture
    int threads = 1;              // threads its scan may use
    std::unique_ptr<WorkerPool> pool;
};

// Pictures in parallel, outputs in list order. With T = `threads` and
// N = `count`, W = min(T, N) pictures are scanned at once: scan(i, worker)
// for every 0 <= i < N, pictures taken in increasing i, each by one worker
// whose scan may use max(1, T / W) threads (worker.threads, which the scan
// hands to the loops it starts; they run on the worker's own pool). The
// calling thread runs emit(i) for i = 0, 1, ... as soon as scan(i) has
// ended, so every output written in emit comes out in list order; scan must
// write only what belongs to picture i. W <= 1 (or no worker thread to be
// had): scan(i) then emit(i) on the calling thread with T threads.
// A throwing scan(k): the pictures before k are emitted, then its exception
// is rethrown (no later picture is emitted; workers take no new picture). A
// throwing emit is rethrown likewise, once the running scans have ended.
// Picture i starts only once fewer than PicturesAheadPerWorker * W pictures
// before it wait to be emitted, so that what the caller keeps of scanned
// pictures until their emit stays bounded however fast the scans are (a
// picture that cannot be loaded scans at once) and whatever the list's
// length.
constexpr std::size_t PicturesAheadPerWorker = 64;
// A caller whose pictures' outputs are large asks for a smaller window with
// `aheadPerWorker` (at least 1).
void scanPictures(const PartModel& model, std::size_t count, int threads,
                  const std::function<void(std::size_t, PictureWorker&)>& scan,
                  const std::function<void(std::size_t)>& emit,
                  std::size_t aheadPerWorker = PicturesAheadPerWorker);

// How detectInImage scans one picture.
struct DetectOptions {
    ScanOptions scan;           // pyramid (Interval_Test for the detection mode), node bias and threads
    bool recoverNodes = false;  // also read out every node's placement and box per detection
    // Called on the calling thread after the pyramid is built and before each
    // root level, while no loop of the scan runs; it may throw to stop the
    // scan (a host's Ctrl-C). Empty: no call. It never changes a result.
    std::function<void()> checkpoint;

    // One message per violated constraint; empty when the options are valid.
    std::vector<std::string> check() const;
};

// Fills the caller's members of a detection pyramid (FeaturePyramid, label
// 0, box all zero) from the picture file at `path`, the image decoded.
// False, the image left empty and the decoder's reason in `reason`, when
// the picture cannot be read: such a pyramid yields no detection.
bool loadScanPicture(FeaturePyramid& pyramid, const std::string& path, int imageIndex, std::string* reason);

// Clears the detection list, builds the pyramid (options.scan.pyramid,
// model.maxOctave), scans every root level, both with up to
// options.scan.threads threads, and collects the detections above model.threshold; discards the
// levels. A pyramid without an image yields no detection. The detections
// are the same, in the same order, for every thread count. With
// recoverNodes, every detection also gets the placement of every node of
// its tree (partPositions, as recoverPlacements gives them) and each node's
// box (nodeBoxes), read out while its root level's maps are current.
void detectInImage(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid,
                   const DetectOptions& options);
// The scan of detectInImage over a pyramid already built for the model
// (with options.scan.pyramid and model.maxOctave): clears the detection
// list, scans every root level and collects the detections; reads the
// pyramid only, so that several models may scan one build in turn.
void scanPyramid(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                 const DetectOptions& options);

// One model of a scan of several models over the same pictures.
struct ModelScan {
    const PartModel* model = nullptr;  // loaded, its tables derived
    DetectOptions detect;              // its scan; threads are those of detectInImageMany
};

// Whether two models scan the same pyramid: equal interval, cell size and
// minCells (options.scan.pyramid) and equal maxOctave. The pyramid's levels
// depend on nothing else.
bool sharePyramid(const ModelScan& a, const ModelScan& b);
// The models grouped by the pyramid they scan: each group lists model
// indices in increasing order, groups in the order of their first model.
std::vector<std::vector<std::size_t>> pyramidGroups(const std::vector<ModelScan>& models);

// Detection with several models in one picture, one pyramid build per
// group of `groups` (pyramidGroups(models)): for every group in order, the
// pyramid is built once (with the group's settings and maxOctave, into
// workspace.pyramidBuffers, up to `threads` threads), then every model m of
// the group, in order, scans it in `workspace` and found(m, workspace) runs
// with workspace.detections holding model m's detections, exactly those
// detectInImage gives for that model alone; the levels are discarded before
// the next group's build, so one pyramid of the picture exists at a time.
// With several models the workspace is bound to each model before its scan
// (rebindWorkspace: one workspace serves them in turn, never two at once,
// its maps reused); with one it must be prepared for it (scanPictures does
// that) and is used as it is.
// A picture that could not be read (empty image) builds nothing: found
// still runs for every model, with no detection.
void detectInImageMany(DetectorWorkspace& workspace, const std::vector<ModelScan>& models,
                       const std::vector<std::vector<std::size_t>>& groups, FeaturePyramid& pyramid, int threads,
                       const std::function<void(std::size_t, DetectorWorkspace&)>& found);
// Fills partPositions and nodeBoxes of detections[first ...], which must
// all come from the current root level.
void recoverDetectionNodes(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                           std::size_t first);
// The detection of root workspace `nw` at score-map position (k, j) with
// `score`: its box clamped to the picture, component, level, FeatureMap
// cell, part positions all -1.
Detection makeDetection(const NodeWorkspace& nw, const PartModel& model, const FeaturePyramid& pyramid, int k, int j,
                        double score);
// Appends every scanned root position of the current root level whose
// total score is strictly above `threshold` (rows outer, columns inner).
void collectDetections(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                       double threshold);
// How suppression measures a candidate's overlap with a kept box.
enum class OverlapRule {
    OwnArea,  // intersection / the candidate's own area: the detection run's rule
    Union,    // intersection / (candidate area + kept area - intersection), 0 when that is 0
};

// How suppressOverlaps chooses the detections it keeps.
struct SuppressionOptions {
    float overlapLimit = 0.5f;              // largest overlap with a kept box a candidate may have (Overlap_NMS)
    int minDetectSize = 0;                  // boxes of area below minDetectSize / 2 are dropped (MinDetectSize)
    OverlapRule rule = OverlapRule::OwnArea;  // how the overlap is measured

    // One message per violated constraint; empty when the options are valid.
    std::vector<std::string> check() const;
};

// Greedy suppression by score (ties: later detection first) into
// workspace.kept. A candidate with area < minDetectSize / 2 (integer
// division) is dropped; one whose intersection with a kept box, divided
// (float) as the rule says, is above overlapLimit is dropped. Areas and
// intersections are integers.
void suppressOverlaps(DetectorWorkspace& workspace, const SuppressionOptions& options);
// One results line per kept detection. Throws Error naming the picture
// when a kept score is not finite (nothing is written then).
void writeDetections(const DetectorWorkspace& workspace, const std::string& imageId, std::ostream& out);

}  // namespace partdet
