#pragma once
// Detection over a test list: scan, suppression, "comp3" results file.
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

#include "core/WorkerPool.h"
#include "detect/Workspace.h"
#include "features/Pyramid.h"
#include "model/PartModel.h"

namespace partdet {

// "comp3_det_test_<className>.txt".
std::string resultsFileName(const std::string& className);
// "<resultsPath>.partial": where the lines go until the last picture is done.
std::string partialResultsName(const std::string& resultsPath);

// The whole detection mode after the model is loaded and its tables derived:
// results file "comp3_det_test_<strClassName>.txt" in the working directory,
// one console line per image on stdout.
// The test list is read and its identifiers checked first (Error for an
// identifier with white space, naming the list file and line). The lines
// are written to partialResultsName(resultsPath), flushed per picture, and
// renamed to resultsPath after the last picture; on any failure the partial
// file is removed and an existing results file is left as it was.
// Throws Error when the results file cannot be created (before any image is
// scanned). Returns 1.
int runTestSet(PartModel& model, const std::string& testListPath);
// Same, with the results file and the console stream given. Throws Error
// when the results file cannot be created or a write to it fails.
int runTestSet(PartModel& model, const std::string& testListPath, const std::string& resultsPath,
               std::ostream& console);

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
// whose scan may use max(1, T / W) threads (worker.threads; the loops it
// starts run on its own pool, defaultThreadCount() capped at that). The
// calling thread runs emit(i) for i = 0, 1, ... as soon as scan(i) has
// ended, so every output written in emit comes out in list order; scan must
// write only what belongs to picture i. W <= 1 (or no worker thread to be
// had): scan(i) then emit(i) on the calling thread with T threads.
// A throwing scan(k): the pictures before k are emitted, then its exception
// is rethrown (no later picture is emitted; workers take no new picture). A
// throwing emit is rethrown likewise, once the running scans have ended.
void scanPictures(const PartModel& model, std::size_t count, int threads,
                  const std::function<void(std::size_t, PictureWorker&)>& scan,
                  const std::function<void(std::size_t)>& emit);

// The five stopwatch totals of one piece of work, All, SMO, Ker, Infer,
// Other.
struct WatchTotals {
    float all = 0, smo = 0, ker = 0, infer = 0, other = 0;
};
// This thread's watches.
WatchTotals currentWatchTotals();

// Clears the detection list, builds the pyramid (interval, model.maxOctave),
// scans every root level and collects the detections above model.threshold;
// discards the levels. A pyramid without an image yields no detection.
// Returns 1.
int detectInImage(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid, int interval);
// Same, the scan of each root level using up to `threads` threads (the form
// above: defaultThreadCount()); the detections are the same, in the same
// order, for every thread count.
int detectInImage(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid, int interval,
                  int threads);
// Same scan and the same detections; with recoverNodes, every detection
// also gets the placement of every node of its tree (partPositions, as
// recoverPlacements gives them) and each node's box (nodeBoxes), read out
// while its root level's maps are current.
int detectInImage(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid, int interval,
                  int threads, bool recoverNodes);
// Fills partPositions and nodeBoxes of detections[first ...], which must
// all come from the current root level. Returns 1.
int recoverDetectionNodes(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                          std::size_t first);
// Appends every scanned root position of the current root level whose
// total score is strictly above `threshold` (rows outer, columns inner).
int collectDetections(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                      double threshold);
// How suppression measures a candidate's overlap with a kept box.
enum class OverlapRule {
    OwnArea,  // intersection / the candidate's own area: the detection run's rule
    Union,    // intersection / (candidate area + kept area - intersection), 0 when that is 0
};

// Greedy suppression by score (ties: later detection first) into
// workspace.kept. A candidate with area < MinDetectSize / 2 is dropped; one
// whose intersection with a kept box, divided (float) as `rule` says, is
// above overlapLimit is dropped. Areas and intersections are integers.
// Returns 1.
int suppressOverlaps(DetectorWorkspace& workspace, float overlapLimit, OverlapRule rule = OverlapRule::OwnArea);
// One results line per kept detection. Throws Error naming the picture
// when a kept score is not finite (nothing is written then).
int writeDetections(const DetectorWorkspace& workspace, const std::string& imageId, std::ostream& out);

// The per-image console line: "Image " + number in 6 characters, then
// " - " + each stopwatch total (All, SMO, Ker, Infer, Other) fixed-point,
// precision 1, in 6 characters. Leaves the stream's precision at 1 and fixed.
void writeTimingLine(std::ostream& console, int imageNumber);
// Same line from the given totals.
void writeTimingLine(std::ostream& console, int imageNumber, const WatchTotals& totals);

}  // namespace partdet
