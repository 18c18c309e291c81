#pragma once
// Exact skipping: a scan of one root level that computes part responses and
// distance transforms only where a root position can still reach what its
// reader needs, every computed value the same bits as the dense scan's.
//
// Conventions: as detect/Workspace.h (x column, y row, maps indexed (row j,
// column k), ranges exclusive, score-map positions); G is the resolution
// step from a root to its children (2 for parts one octave finer).
//
// How a level goes: beginExactLevel sets the ranges, computes the roots'
// responses densely and a bound of every root position's score; a reader
// then asks for the positions it needs (resolvePositions, or resolveAbove
// for "every position that may score above t"), and only those get their
// children's responses (each computed at most once per level, where one of
// their transform windows needs it) and transforms.
//
// Laws
// - Response brackets: each child's response is also computed in single
//   precision (plane sums of fused multiply-adds, added in double): mid.
//   |mid - dense response| <= error = 2 ((k + 3) 2^-24 + (n + 2) 2^-53) x
//   sum |w cell| x the largest cell norm (k terms per plane, n in all;
//   Cauchy-Schwarz per cell bounds sum |w x|), so mid - error <= dense
//   response <= mid + error.
// - Bound: the dense transform's and the dense root sum's own expressions
//   (the same candidates, the same IEEE operations in the same order)
//   applied to the upper (lower) brackets give upper (lower) bounds of the
//   dense values, because every IEEE operation is monotone in each operand.
//   So exactBound(r, k, j) >= the dense score of root r at (k, j) (+infinity
//   without bounds, or when a bound is not a number).
// - Values: resolvePositions writes, at each position asked, the dense
//   scan's root score (its response, then each child's transform value
//   added in children order), and at each child's position (G k, G j) the
//   dense argmaxX / argmaxY. Within a window only rows whose upper bound
//   reaches the best lower bound of the window, and in them only candidates
//   whose upper bound reaches the row's lower bound, can hold the maximum
//   (every other one is strictly below it); their responses are computed
//   exactly (computeFilterResponseBlock) and taken in increasing y', x' with
//   the dense tie rule (a later candidate wins only when strictly larger).
//   A child's score map holds its responses (not its transform) at the
//   entries computed; other entries are stale.
// - resolveAbove(t) resolves every position whose bound is above t and sets
//   the others' root score to -infinity, so a reader of "score > t" sees the
//   dense scan's positions and values.
// - Applies (exactScanApplies) when every scanned root has no deformation
//   weights, every child of a scanned root is a leaf with four shape weights,
//   no node is reached twice and every weight is finite; other models must be
//   scanned densely.
// - Threads: children (and bands of their rows) are shared among up to
//   `threads` threads; each map entry is written by one thread, so results do
//   not depend on the count.

#include <vector>

#include "detect/Scan.h"
#include "detect/Workspace.h"
#include "features/Pyramid.h"
#include "model/PartModel.h"

namespace partdet {

// A root position of the current level.
struct RootPosition {
    int root;
    int k;
    int j;
};

bool exactScanApplies(const PartModel& model, const DetectorWorkspace& workspace);

// computeScanRanges, the scanned roots' responses (computeFilterResponses)
// and, with `bounds`, the bounds of every root position of level
// `rootLevel`. Without them (for a reader that needs few positions chosen
// by other tests, such as a positive's overlap) every bound is +infinity
// and a resolved position computes the whole windows of its children.
void beginExactLevel(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                     int rootLevel, const ScanOptions& options, int threads, bool bounds = true);

// Upper bound of root r's dense score at (k, j) of the current level.
inline double exactBound(const DetectorWorkspace& workspace, int root, int k, int j) {
    return workspace.exact.nodes[static_cast<size_t>(root)].bound(j, k);
}

// Dense scores and children's argmaxes at the given positions (each asked
// at most once per level).
void resolvePositions(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                      const std::vector<RootPosition>& positions, const ScanOptions& options, int threads);
void resolvePosition(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid, int root,
                     int k, int j, const ScanOptions& options);

// Every position whose bound is above t resolved; the others' scores set to
// -infinity.
void resolveAbove(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                  double threshold, const ScanOptions& options, int threads);

// Whether the next level is worth bounding (ScanOptions::boundsUpToShare).
inline bool boundsPay(const DetectorWorkspace& workspace, const ScanOptions& options) {
    return workspace.exact.passShare <= options.boundsUpToShare;
}
// Notes the share of the current level's root positions whose score is
// above `threshold` (after a dense or an exact level).
void notePassShare(DetectorWorkspace& workspace, const PartModel& model, double threshold);

}  // namespace partdet
