#pragma once
// Scanning one root level of a pyramid with a model: scan ranges, filter
// responses, the windowed distance transform and tree messages, placement
// boxes and the recovery of part placements. See detect/Workspace.h for the
// position convention, the map layout and the range laws.
//
// Per root level a scan runs, in this order: computeScanRanges;
// computeFilterResponses for every node in node-id order; passMessages; then
// a readout of the roots' maps (detections or training placements).
// Root levels are interval * maxOctave ... last level, finest first.
//
// Threads: the forms with a `threads` argument use at most that many threads
// of the shared worker pool (1: everything on the calling thread, the plain
// sequential order); the forms without it use ScanOptions::threads (see
// core/WorkerPool.h for where the counts come from). Work is split only where the pieces write disjoint map
// entries, and every entry is computed by the same operations in the same
// order as in the sequential scan, so all maps, argmaxes and detections are
// the same bit for bit whatever the thread count. Stopwatches are started and
// stopped on the calling thread only.

#include <string>
#include <vector>

#include "detect/Workspace.h"
#include "features/Pyramid.h"
#include "model/PartModel.h"

namespace partdet {

// How a picture is scanned: its pyramid, the value of the nodes' bias
// feature and the threads. The defaults are the values of the example
// configuration.
struct ScanOptions {
    PyramidOptions pyramid;  // the pyramid the scan builds for its picture
    float nodeBias = 10.0f;  // value of every node's bias feature (Bias_Node): a response adds nodeBias * bias
    int threads = 1;         // threads the pyramid and each root level may use; 1 keeps them on the calling thread
    // Every node's responses and transforms at every position of every root
    // level (the reference scan). False: the exact scan of detect/ExactScan.h
    // where it applies, which computes only what its readout can need and
    // gives the same outputs bit for bit.
    bool dense = false;
    // Also bound every root position (single-precision part responses) where
    // the readout has a score threshold (detection, mining), and resolve
    // only the positions that may pass it; without it those readouts scan
    // densely (the positive searches resolve only their qualifying
    // positions either way). Exact too, but it pays only where few positions
    // pass the threshold (mining; not detection with a model whose
    // threshold a third of the positions pass), so each stage chooses it.
    bool bounds = false;
    // Bounds cost about two thirds of a dense level, so a level is bounded
    // only while the share of root positions that passed the threshold at
    // the last level the workspace scanned is at most this (1: always); the
    // outputs do not depend on it.
    double boundsUpToShare = 0.05;

    // One message per violated constraint; empty when the options are valid.
    std::vector<std::string> check() const;
};

// Sizes the node workspaces to the model's nodes, sets node ids and offsets
// (-4 at octave 0, -8 at octave 1), allocates the three maps of every node
// and the transform scratch zero-filled, copies every group's scanGroup and
// reserves room for 1000 detections.
void prepareWorkspace(DetectorWorkspace& workspace, const PartModel& model);
// prepareWorkspace for a workspace that may have served another model: the
// same node ids, offsets, zero ranges, group copies and emptied detection
// lists, but maps at least ScoreMapSize a side (grown ones included) keep their memory and their
// contents (no zero fill), node workspaces beyond the model's count move to
// spareNodes instead of being freed, and missing ones are taken from there
// first. The contents do not matter: a scan writes every map entry within
// the ranges it sets before it reads one and reads none outside them, which
// is why a workspace also serves picture after picture without a fill.
void rebindWorkspace(DetectorWorkspace& workspace, const PartModel& model);

// Sets every node's pyramid level and ranges for root level `rootLevel`,
// deepest tree level first so that children are finished before parents:
//   rangeX = min(mapWidth(e) - 16, 160) - offsetX - FeaturePadX,
//   rangeX = min(rangeX, 2 * |offsetX| + imageWidth(e) / pyramid.cellSize),
//   rangeX = min(rangeX, rangeX(child) / G) for every child (G = 2^octave step),
// and likewise for y. A node whose level is missing from the pyramid gets
// ranges 0.
void computeScanRanges(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                       int rootLevel);

// score(j, k) = sum over planes p, filter rows r, filter columns c (in that
// order, one accumulator) of M(k + offsetX + FeaturePadX + c,
// j + offsetY + FeaturePadY + r, p) * hogWeights[(p * height + r) * width + c],
// then + options.nodeBias * bias; for j < rangeY, k < rangeX.
// Terms on map entries that are zero may be left out (with finite weights
// their products are zeros that leave the sum's bits unchanged): the fast
// path finds each plane's nonzero extent once per call and skips the rows
// and strips outside it, such as the zero frame around a HOG map.
void computeFilterResponses(NodeWorkspace& node, const PartModel& model, const FeaturePyramid& pyramid,
                            const ScanOptions& options);
// Same, rows of the node shared among up to `threads` threads (small nodes
// stay on the calling thread).
void computeFilterResponses(NodeWorkspace& node, const PartModel& model, const FeaturePyramid& pyramid,
                            const ScanOptions& options, int threads);
// computeFilterResponses of every node of the workspace: the rows of all
// nodes shared among the threads at once.
void computeLevelResponses(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                           const ScanOptions& options);
void computeLevelResponses(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                           const ScanOptions& options, int threads);
// Extents (PlaneExtent: detect/Workspace.h) of every plane of pyramid level `level`'s whole map.
void findLevelExtents(const FeaturePyramid& pyramid, int level, std::vector<PlaneExtent>& out);
// Responses of one node in rows jFrom ... jTo - 1, columns kFrom ... kTo - 1
// (inside its ranges) only, the same bits as computeFilterResponses writes there (each
// position is one sum in the reference order; terms on zero entries outside
// `extents`, those of the node's level from findLevelExtents, are left out
// as the full call leaves them out). Every weight of the node must be finite
// for the extents to be used; pass no extents otherwise (every term added).
void computeFilterResponseBlock(NodeWorkspace& node, const PartModel& model, const FeaturePyramid& pyramid,
                                float nodeBias, int jFrom, int jTo, int kFrom, int kTo,
                                const std::vector<PlaneExtent>& extents);
// Plain reference of the response kernel (kept for tests); same result bit
// for bit.
void computeFilterResponsesReference(NodeWorkspace& node, const PartModel& model, const FeaturePyramid& pyramid,
                                     const ScanOptions& options);

// Box of the node's filter at position (k, j) in full-resolution pixels, not
// clamped: x1 = (int)(fx + 0.5), x2 = (int)(s * width / scale + fx + 0.5 + 1)
// with fx = s * (k + offsetX) / scale (likewise y), s the pyramid's cell size.
BoxI placementBox(const NodeWorkspace& node, const PartModel& model, const FeaturePyramid& pyramid, int k, int j);

// The roots scanned by every pass: groups[scan group of rootGroup].nodeIds
// (empty when the model has no such group).
const std::vector<int>& scannedRoots(const PartModel& model, const DetectorWorkspace& workspace);

// processNode on every scanned root, in list order (threads 1); with more
// threads the same maps: the nodes reached from the scanned
// roots are taken by depth below their root, deepest first; at each depth
// every node adds its children (children order), then the distance
// transforms of that depth run side by side, timed as one SMO interval. When
// some node is reached twice (not separate trees) the scan runs sequentially.
void passMessages(const PartModel& model, const FeaturePyramid& pyramid, DetectorWorkspace& workspace, int threads);
// For every child c (children order): processNode(c), then
// score(j, k) += c.score(j * G, k * G) over this node's ranges; finally
// distanceTransform of this node.
void processNode(const PartModel& model, DetectorWorkspace& workspace, int nodeId);
// Windowed distance transform of a node with exactly four shape weights
// (w0, w1, w2, w3); others are left untouched. Over the node's ranges Rx, Ry,
// with half-windows hx = width - 1, hy = height - 1:
//   T(y, X) = max over x' = max(a - hx, 0) ... min(a + hx, Rx - 1) of
//             S(y, x') - w0 (a - x')^2 - w1 (a - x'),  a = X + anchorX,
//   score(Y, X) = max over y' = max(b - hy, 0) ... min(b + hy, Ry - 1) of
//             T(y', X) - w2 (b - y')^2 - w3 (b - y'),  b = Y + anchorY.
// Ties keep the smallest x' (then the smallest y'): a later candidate wins
// only when strictly larger. An empty window (lo > hi) has the single
// candidate hi (0 when hi < 0). argmaxY(Y, X) = y', argmaxX(Y, X) = the x'
// chosen in row y'. Adds its time to the solverAndTransforms watch (label SMO).
void distanceTransform(const PartModel& model, DetectorWorkspace& workspace, int nodeId);
// Plain two-pass reference of the same transform (kept for tests).
void distanceTransformReference(const PartModel& model, DetectorWorkspace& workspace, int nodeId);

// Fills target.partPositions (FeatureMap cells of each node's level, -1
// outside the root's tree) and the first componentShapeLength[target.component]
// entries of target.shapeFeatures (-qx^2, -qx, -qy^2, -qy per part, single
// precision, qx = anchorX + X - column) for root `rootId` at score-map
// position (k, j) of the current root level.
void recoverPlacements(PlacementRecord& target, const PartModel& model, const DetectorWorkspace& workspace,
                       int rootId, int k, int j);

}  // namespace partdet
