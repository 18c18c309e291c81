#pragma once
// Scan state of one model: per node a 160 x 160 score map and two argmax
// maps, the detection lists, and the placement record that training reads
// out of a scan.
//
// Conventions (laws the scan code and its tests rely on)
// - x is the column, y the row. Maps are indexed (row j, column k): j is y,
//   k is x. Each map is one zero-initialised contiguous block, row j starting
//   at j * ScoreMapSize. Units are cells of the node's pyramid level.
// - Which level: a node of tree level L is evaluated at pyramid level
//   e = rootLevel - levelOctave[L] * interval (octave-1 parts one octave finer
//   than their root).
// - Position convention: score-map position (k, j) of a node stands for its
//   filter placed with its top-left cell at FeatureMap column
//   k + offsetX + FeaturePadX and row j + offsetY + FeaturePadY of the node's
//   pyramid level. offsetX = offsetY = -(FeaturePad/2) * 2^octave: -4 at
//   octave 0, -8 at octave 1. So position 0 of a root lies 4 cells left of
//   (above) the first image cell, position 0 of an octave-1 part 8 cells of
//   its finer level, i.e. the same image location.
// - Law: a parent position times levelScale[parent level] is the child
//   position describing the same image location (no shift).
// - Ranges are exclusive: a node is evaluated at 0 <= k < rangeX,
//   0 <= j < rangeY; a range never exceeds the map side (ScoreMapSize, or
//   twice that for pyramids with the enlarged octave, scoreMapSideFor; the
//   maps grow to it at the first such level), and a child's range
//   covers every scaled parent position. Map entries outside the ranges keep
//   whatever they held.
// - Boxes are in full-resolution image pixels, origin at the top-left pixel;
//   x1, y1 are the rounded near edges, x2, y2 one past the rounded far edge.
//   Boxes of placementBox are not clamped (they may be negative or beyond
//   the image); detections are clamped to 0 ... width, 0 ... height.

#include <cstddef>
#include <vector>

#include "features/Pyramid.h"

namespace partdet {

constexpr int ScoreMapSize = 160;

// Side of the score maps a scan of `pyramid` uses: ScoreMapSize, twice that
// for a pyramid with the enlarged octave (whose finest levels hold four
// times the cells of the picture's own). Ranges never exceed it.
inline int scoreMapSideFor(const FeaturePyramid& pyramid) {
    return pyramid.upsampleOctaves == 1 ? 2 * ScoreMapSize : ScoreMapSize;
}

// A fixed-size zero-initialised 2-D block with row access.
template <typename T>
class Grid {
public:
    Grid() = default;
    Grid(int rows, int cols) { assign(rows, cols); }
    void assign(int rows, int cols) {
        rows_ = rows;
        cols_ = cols;
        data_.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), T());
    }
    T* row(int j) { return data_.data() + static_cast<std::size_t>(j) * cols_; }
    const T* row(int j) const { return data_.data() + static_cast<std::size_t>(j) * cols_; }
    T& operator()(int j, int k) { return data_[static_cast<std::size_t>(j) * cols_ + k]; }
    T operator()(int j, int k) const { return data_[static_cast<std::size_t>(j) * cols_ + k]; }
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    T* data() { return data_.data(); }

private:
    int rows_ = 0, cols_ = 0;
    std::vector<T> data_;
};

struct NodeWorkspace {
    int nodeId = -1;
    int pyramidLevel = 0;
    int offsetX = 0, offsetY = 0;
    int rangeX = 0, rangeY = 0;
    Grid<double> score;  // ScoreMapSize x ScoreMapSize
    Grid<int> argmaxX;
    Grid<int> argmaxY;
};

// The cells of a map outside of which one plane holds only zeros: columns
// x0 ... x1 - 1, rows y0 ... y1 - 1 (empty, x0 >= x1, for a plane of
// zeros). An entry counts as nonzero unless it compares equal to 0, so NaN
// is nonzero.
struct PlaneExtent {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

struct BoxI {
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

struct Detection {
    std::vector<int> partPositions;  // nodeCount pairs (x, y); -1 when unknown
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    int component = -1;
    int level = -1;
    int x = 0, y = 0;  // root top-left cell in the level's FeatureMap
    double score = 0.0;
    // Per node id, the node's box in image pixels, unclamped (placementBox
    // convention); filled only by a scan that recovers the nodes, and only
    // for the nodes whose partPositions are set.
    std::vector<BoxI> nodeBoxes;
};

// Working storage of the distance transform, sized once with the
// workspace (ScoreMapSize x ScoreMapSize each) and reused by every node.
struct TransformScratch {
    Grid<double> values;  // row pass: best value per (row, expected column)
    Grid<double> columns;  // row pass: column of that best value (whole numbers)
    Grid<double> rows;     // column pass: row of the best value (whole numbers)
};

// Per node state of the exact scan (detect/ExactScan.h), sized on its first
// use. Stamps tell which entries belong to the current root level (or the
// current resolve call) without clearing the grids.
struct ExactNodeState {
    Grid<unsigned> computed;  // parts: == level stamp where the response in score is current
    Grid<unsigned> rowDone;   // parts: == level stamp where rowValue / rowArg at (y, X) are current
    Grid<double> rowValue;    // parts: the transform's row pass at (y, X)
    Grid<int> rowArg;         // parts: its column
    Grid<double> bound;       // parts: single-precision response (mid value) at (y, x); roots: score bound at (j, k)
    Grid<double> windowMax;   // parts: row pass of mid + error at (y, G k), stored at (y, k)
    Grid<double> windowMin;   // parts: row pass of mid - error, likewise
    Grid<double> rootBound;   // parts: bound of the transform at root position (j, k)
    double error = 0.0;       // parts: |mid - dense response| is at most this
    std::vector<float> floatWeights;  // parts: weights in single precision
    int planes = 0;                   // parts: planes its responses use
    double biasTerm = 0.0;            // parts: nodeBias x bias
};

struct ExactScanState {
    std::vector<ExactNodeState> nodes;  // indexed by node id
    unsigned level = 0;                 // stamp of the current root level
    int side = ScoreMapSize;            // side of its grids: the score maps' side of the current pyramid
    // Cell norms of the parts' pyramid level: norms(y, x) = |map cell (x, y)|.
    Grid<double> norms;
    int normsLevel = -1;
    double normsMax = 0.0;
    bool normsNonNegative = true;  // every map entry >= 0
    std::vector<PlaneExtent> extents;      // of the parts' level
    std::vector<PlaneExtent> rootExtents;  // of the roots' level
    double passShare = 0.0;  // share of root positions above the threshold at the last level noted
    // The parts' level map in single precision, planes of floatRows rows of
    // floatStride entries (a zero margin on the right for whole vectors).
    std::vector<float> floatMap;
    int floatStride = 0, floatRows = 0;
};

struct DetectorWorkspace {
    std::vector<NodeWorkspace> nodes;  // indexed by node id
    std::vector<int> scanGroupIds;     // copy of every group's scanGroup
    std::vector<Detection> detections;
    std::vector<Detection> kept;
    TransformScratch scratch;
    // Scratch of the other pool slots when transforms run side by side
    // (slot s > 0 uses slotScratch[s - 1]); grown on first need.
    std::vector<TransformScratch> slotScratch;
    // Pyramid memory kept from picture to picture by the scans of this
    // workspace (detection, positive placements, negative mining).
    PyramidBuffers pyramidBuffers;
    // Node workspaces beyond the current model's count, kept with their maps
    // when the workspace was bound to a model of fewer nodes
    // (rebindWorkspace), for the next model of more nodes to take back.
    std::vector<NodeWorkspace> spareNodes;
    // State of the exact scan, kept from level to level and picture to picture.
    ExactScanState exact;
};

// One placement of a component with its scores, dual variable, part
// positions and feature arrays (the arrays are owned by the caller and must
// hold at least the largest component's appearance and shape lengths).
struct PlacementRecord {
    double loss = 0.0;
    double score = 0.0;
    double totalScore = 0.0;
    double alpha = 0.0;
    int kind = -1;  // 1 placement, -1 background output
    int imageIndex = -1;
    int level = -1;
    int x = -1, y = -1;  // root position in its score map
    double mirrorBalance = 0.0;
    std::vector<int> partPositions;  // two per node: FeatureMap column, row; -1 outside
    double* appearanceFeatures = nullptr;
    double* shapeFeatures = nullptr;
    int component = -1;
    int view = -1;
    int slot = -1;
    BoxI box;
};

}  // namespace partdet
