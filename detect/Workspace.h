#pragma once
// Scan state of one model: per node a 160 x 160 score map and two argmax
// maps, the detection lists, and the placement record that training reads
// out of a scan.
//
// Conventions
// - Maps are indexed (row j, column k): j is y, k is x. Each map is one
//   zero-initialised contiguous block, row j starting at j * ScoreMapSize.
// - Position convention: score-map position (k, j) of a node stands for its
//   filter placed with its top-left cell at FeatureMap column
//   k + offsetX + FeaturePadX and row j + offsetY + FeaturePadY of the node's
//   pyramid level. offsetX = -(FeaturePadX/2) * 2^octave (-4 at octave 0,
//   -8 at octave 1).
// - Law: a parent position times levelScale[parent level] is the child
//   position describing the same image location.
// - Ranges are exclusive: a node is evaluated at k < rangeX, j < rangeY.
// - Boxes are in full-resolution image pixels; x2, y2 are one past the
//   rounded far edge.

#include <vector>

namespace partdet {

constexpr int ScoreMapSize = 160;

// A fixed-size zero-initialised 2-D block with row access.
template <typename T>
class Grid {
public:
    Grid() = default;
    Grid(int rows, int cols) { assign(rows, cols); }
    void assign(int rows, int cols) {
        rows_ = rows;
        cols_ = cols;
        data_.assign(static_cast<size_t>(rows) * static_cast<size_t>(cols), T());
    }
    T* row(int j) { return data_.data() + static_cast<size_t>(j) * cols_; }
    const T* row(int j) const { return data_.data() + static_cast<size_t>(j) * cols_; }
    T& operator()(int j, int k) { return data_[static_cast<size_t>(j) * cols_ + k]; }
    T operator()(int j, int k) const { return data_[static_cast<size_t>(j) * cols_ + k]; }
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

struct Detection {
    std::vector<int> partPositions;  // nodeCount pairs (x, y); -1 when unknown
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    int component = -1;
    int level = -1;
    int x = 0, y = 0;  // root top-left cell in the level's FeatureMap
    double score = 0.0;
};

struct DetectorWorkspace {
    std::vector<NodeWorkspace> nodes;  // indexed by node id
    std::vector<int> scanGroupIds;     // copy of every group's scanGroup
    std::vector<Detection> detections;
    std::vector<Detection> kept;
};

struct BoxI {
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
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
