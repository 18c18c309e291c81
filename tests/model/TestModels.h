#pragma once
// Small in-memory models and a scratch folder for the model tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "model/PartModel.h"
#include "tests/support/Files.h"
#include "tests/support/ModelBuilders.h"
#include "tests/support/TempDir.h"

namespace partdet::fixtures {

// A fresh folder under the system temp dir, removed afterwards.
struct ScratchDir : partdet::testing::TempDir {
    ScratchDir() : partdet::testing::TempDir("model") {}
};

using partdet::testing::readFile;

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A node whose weights all differ (and differ between nodes), with the
// four shape weights of a part below level 0.
inline ModelNode makeNode(int id, int component, int level, int mirrorId, int width, int height) {
    ModelNode n = partdet::testing::makeNode(id, level, component, width, height);
    n.mirrorId = mirrorId;
    n.shapeCount = level == 0 ? 0 : 4;
    n.shapeWeights.assign(static_cast<size_t>(n.shapeCount), 0.0);
    for (int k = 0; k < n.hogCount; ++k) n.hogWeights[k] = 0.001 * id + 1e-6 * k;
    for (int k = 0; k < n.shapeCount; ++k) n.shapeWeights[k] = 0.25 * (k + 1) + id;
    n.bias = 0.5 * id;
    return n;
}

// One view with two mirrored root-only components (roots 3 x 2 cells).
inline PartModel rootOnlyModel() {
    PartModel m;
    m.levelCount = 1;
    m.levelOctave = {0};
    m.componentCount = 2;
    m.componentView = {0, 0};
    m.nodes.push_back(makeNode(0, 0, 0, 0, 3, 2));
    m.nodes.push_back(makeNode(1, 1, 0, 1, 3, 2));
    m.groups.resize(1);
    m.groups[0].scanGroup = 0;
    m.groups[0].nodeIds = {0, 1};
    m.globalBias = 0.75;
    m.threshold = -0.5;
    return m;
}

// One view, two components, three tree levels with octaves 0 1 1. Ids are
// given depth first, so a level-2 node comes before a level-1 node of the
// same component:
//   component c (c = 0, 1): root c (2 x 3)
//     level 1: a = 2 + 4c (1 x 2), b = 4 + 4c (1 x 2), mirrors of each other
//     level 2: a + 1 under a, b + 1 under b (1 x 1), mirrors of each other
inline PartModel partsModel() {
    PartModel m;
    m.levelCount = 3;
    m.levelOctave = {0, 1, 1};
    m.componentCount = 2;
    m.componentView = {0, 0};
    m.nodes.resize(10);
    for (int c = 0; c < 2; ++c) {
        const int a = 2 + 4 * c, b = 4 + 4 * c;
        m.nodes[c] = makeNode(c, c, 0, c, 2, 3);
        m.nodes[c].children = {a, b};
        m.nodes[a] = makeNode(a, c, 1, b, 1, 2);
        m.nodes[a].children = {a + 1};
        m.nodes[a].anchorX = 0;
        m.nodes[a].anchorY = 1;
        m.nodes[b] = makeNode(b, c, 1, a, 1, 2);
        m.nodes[b].children = {b + 1};
        m.nodes[b].anchorX = 3;
        m.nodes[b].anchorY = 1;
        m.nodes[a + 1] = makeNode(a + 1, c, 2, b + 1, 1, 1);
        m.nodes[b + 1] = makeNode(b + 1, c, 2, a + 1, 1, 1);
        m.nodes[a + 1].anchorX = 1;
        m.nodes[b + 1].anchorY = 1;
    }
    m.groups.resize(1);
    m.groups[0].scanGroup = 0;
    m.groups[0].nodeIds = {0, 1};
    m.globalBias = 1.25;
    m.threshold = -3.0;
    return m;
}

}  // namespace partdet::fixtures
