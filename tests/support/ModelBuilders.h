#pragma once
// Hand-made model nodes for the tests and benchmarks.

#include <cstddef>

#include "core/HogLayout.h"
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

}  // namespace partdet::testing
