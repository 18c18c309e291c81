#pragma once
// The part model tree: a mixture of components, each a tree of ModelNodes,
// all held in one flat node list. Node ids equal list positions; roots are
// nodes 0 ... componentCount-1; components 2v and 2v+1 form view v (the
// second is the left-right mirror of the first).
//
// Laws the rest of the system relies on once a model is loaded and its
// tables derived (see model/ModelSetup.h):
// - nodes[i].id == i; every node of component c has component == c.
// - groups[rootGroup].nodeIds == 0, 1, ..., componentCount-1.
// - a non-root node is the child of exactly one node of the same component,
//   one level lower (parentId names it); roots have parentId -1, anchor 0,0
//   and no deformation weights.
// - width <= 16, height <= 12; hogCount == width*height*HogPlaneCount
//   (core/HogLayout.h), shapeCount 0 (root) or 4 (part), and the weight
//   lists have exactly these lengths.
// - mirrorId names a node of the same component and level with the same
//   size, and the relation is symmetric.
// - levelOctave has levelCount entries, starts at 0 and never decreases.
//
// Appearance weights are stored plane by plane, planes as core/HogLayout.h
// lays them out: weight of feature plane p at filter row r, column c is
// hogWeights[(p * height + r) * width + c].
// Deformation weights: coefficients of dx^2, dx, dy^2, dy.

#include <string>
#include <vector>

namespace partdet {

struct ModelNode {
    std::vector<int> children;
    int level = -1;
    int id = -1;
    int mirrorId = -1;
    int parentId = -1;
    int anchorX = 0, anchorY = 0;  // cells of the node's own level, relative to the parent's top-left
    int width = 0, height = 0;     // filter size in cells
    int component = -1;
    int hogOffset = 0;
    int shapeOffset = 0;
    int hogCount = 0;
    int shapeCount = 0;
    std::vector<double> hogWeights;
    std::vector<double> shapeWeights;
    double bias = 0.0;
    std::vector<int> hogMirrorIndex;
    // Working values of part initialisation (not stored in model files).
    int placeX = 0, placeY = 0;
    int placeWidth = 0, placeHeight = 0;
};

struct NodeGroup {
    std::vector<int> nodeIds;
    int scanGroup = -1;
};

struct PartModel {
    std::vector<ModelNode> nodes;
    std::vector<NodeGroup> groups;
    int rootGroup = 0;
    int nodeCount = 0;
    int componentCount = 0;
    std::vector<int> componentView;
    std::vector<int> viewFirstComponent;  // derived
    int viewCount = 0;                    // derived
    std::vector<int> levelOctave;
    std::vector<int> levelScale;  // derived
    int levelCount = 0;
    int maxOctave = 0;
    double globalBias = 0.0;
    double threshold = 0.0;
    // Enlarged octaves of the pyramids the model was trained with
    // (Upsample_Octaves, 0 or 1); a model file records it only when it is 1.
    int upsampleOctaves = 0;
    std::vector<std::vector<int>> componentHogMirror, componentShapeMirror;       // derived
    std::vector<std::vector<double>> componentHogSign, componentShapeSign;        // derived
    std::vector<int> componentHogLength, viewHogLength;                           // derived
    std::vector<int> componentShapeLength, viewShapeLength;                       // derived

    // Accepted class names (lower case) for training-set selection.
    std::vector<std::string> classNames;

    // Resizing keeps existing nodes and appends newly made ones.
    void resizeNodes(int n) { nodes.resize(static_cast<size_t>(n < 0 ? 0 : n)); }
    void resizeGroups(int n) { groups.resize(static_cast<size_t>(n < 0 ? 0 : n)); }
};

}  // namespace partdet
