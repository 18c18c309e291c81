#pragma once
// Hand-made model nodes for the tests and benchmarks.

#include <cstddef>
#include <utility>

#include "core/HogLayout.h"
#include "model/ModelSetup.h"
#include "model/PartModel.h"

namespace partdet::testing {

// A node of width x height cells at tree level `level` of `component`: its
// own mirror, no parent and no parts, width * height * HogPlaneCount
// appearance weights all equal to `weight`, no shape weights, bias 0.
// Callers set what else they need (mirror, anchors, shape weights, other
// weight values).
inline ModelNode makeNode(int id, int level, int component, int width, int height, double weight = 0.0) {
    ModelNode n;
    n.id = id;
    n.level = level;
    n.component = component;
    n.mirrorId = id;
    n.width = width;
    n.height = height;
    n.hogCount = width * height * HogPlaneCount;
    n.hogWeights.assign(static_cast<std::size_t>(n.hogCount), weight);
    return n;
}

// A model of one component: `root` (id 0, tree level 0) and `part` (id 1,
// tree level 1, at twice the root's resolution) as its only child, with the
// part's shape weights (w0, w1, w2, w3) = (0.01, 0.002, 0.02, -0.003); one
// group holding the root; weight layout computed. Sizes, weights and anchors
// stay as given.
inline PartModel makeRootAndPart(ModelNode root, ModelNode part) {
    PartModel m;
    root.id = 0;
    part.id = 1;
    part.parentId = 0;
    part.shapeCount = 4;
    part.shapeWeights = {0.01, 0.002, 0.02, -0.003};
    root.children = {1};
    m.nodes.push_back(std::move(root));
    m.nodes.push_back(std::move(part));
    m.nodeCount = 2;
    m.componentCount = 1;
    m.groups.assign(1, NodeGroup{{0}, 0});
    m.levelCount = 2;
    m.levelOctave = {0, 1};
    m.maxOctave = 1;
    computeWeightLayout(m);
    return m;
}

}  // namespace partdet::testing
