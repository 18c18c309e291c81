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
// - Bound: exactBound(r, k, j) >= the score the dense scan gives root r at
//   (k, j), as a proof. Per child c and root position, the transform's value
//   is a maximum over its window of response(y', x') - cost(dx) - cost(dy);
//   response = sum of w . x over the cells + bias is at most
//   sum over cells |w+ cell| |x cell| + bias when every map entry is >= 0
//   (HOG cells are: w . x <= w+ . x <= |w+| |x| by Cauchy-Schwarz), else with
//   |w cell| for |w+ cell|. So value <= max over the window of that bound -
//   min over the window of cost(dx) - min of cost(dy); the score is the root
//   response plus these per child. Every rounding of the dense sums and of
//   the bound's own sums is below 1e-12 of the magnitudes involved (at most
//   16 x 12 x 32 + 64 terms each), and the bound adds 1e-9 x (1 + the sum of
//   those magnitudes), so it stays above the dense score's bits. A bound that
//   is not finite is +infinity.
// - Values: resolvePositions writes, at each position asked, the dense scan's
//   root score (root response, then each child's transform value added in
//   children order), and at each child's position (G k, G j) the dense
//   argmaxX / argmaxY (same candidates, values and ties: the smallest x',
//   then the smallest y'). A child's score map holds its responses (not its
//   transform) at the entries computed; other entries are stale.
// - resolveAbove(t) resolves every position whose bound is above t and sets
//   the others' root score to -infinity, so a reader of "score > t" sees the
//   dense scan's positions and values.
// - Applies (exactScanApplies) when every scanned root has no deformation
//   weights, every child of a scanned root is a leaf with four shape weights,
//   no node is reached twice and every weight is finite; other models must be
//   scanned densely.
// - Threads: children are shared among up to `threads` threads; each child's
//   maps are written by one thread, so results do not depend on the count.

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

}  // namespace partdet
