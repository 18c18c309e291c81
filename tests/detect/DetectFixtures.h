#pragma once
// Small hand-made models, pyramids and maps for the scan and detection tests.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "detect/Scan.h"
#include "detect/Workspace.h"
#include "features/Image.h"
#include "features/Pyramid.h"
#include "model/PartModel.h"
#include "tests/support/ModelBuilders.h"

namespace partdet::testing {

// A level whose map is mapW x mapH cells (32 planes, all `fill`), describing
// an image of imageW x imageH pixels at the given scale.
inline PyramidLevel makeLevel(int mapW, int mapH, int imageW, int imageH, double scale, double fill = 0.0) {
    PyramidLevel level;
    level.map.assign(mapW, mapH, 1, 32, fill);
    level.mapWidth = mapW;
    level.mapHeight = mapH;
    level.imageWidth = imageW;
    level.imageHeight = imageH;
    level.scale = scale;
    return level;
}

// Small integers in [lo, hi]: sums and differences of them stay exact, so
// equal values are real ties.
inline void fillIntegers(FeatureMap& map, std::mt19937& rng, int lo, int hi) {
    std::uniform_int_distribution<int> d(lo, hi);
    for (std::size_t i = 0; i < map.size(); ++i) map.data()[i] = d(rng);
}

inline void fillReals(FeatureMap& map, std::mt19937& rng) {
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (std::size_t i = 0; i < map.size(); ++i) map.data()[i] = d(rng);
}

inline void addPart(PartModel& m, int parent, ModelNode part, int anchorX, int anchorY,
                    std::vector<double> shapeWeights) {
    part.parentId = parent;
    part.anchorX = anchorX;
    part.anchorY = anchorY;
    part.shapeCount = static_cast<int>(shapeWeights.size());
    part.shapeWeights = std::move(shapeWeights);
    m.nodes[static_cast<std::size_t>(parent)].children.push_back(part.id);
    m.nodes.push_back(std::move(part));
}

// Fills the model-level members a scan reads: root group 0 scanning itself,
// level tables, counts, shape offsets and lengths per component.
inline void finishModel(PartModel& m, int componentCount, std::vector<int> levelOctave) {
    m.componentCount = componentCount;
    m.groups.assign(1, NodeGroup{});
    for (int c = 0; c < componentCount; ++c) m.groups[0].nodeIds.push_back(c);
    m.groups[0].scanGroup = 0;
    m.rootGroup = 0;
    m.nodeCount = static_cast<int>(m.nodes.size());
    m.levelCount = static_cast<int>(levelOctave.size());
    m.levelOctave = levelOctave;
    m.maxOctave = levelOctave.empty() ? 0 : levelOctave.back();
    m.levelScale.assign(levelOctave.size(), 1);
    for (std::size_t L = 0; L + 1 < levelOctave.size(); ++L)
        m.levelScale[L] = 1 << (levelOctave[L + 1] - levelOctave[L]);
    m.componentView.clear();
    for (int c = 0; c < componentCount; ++c) m.componentView.push_back(c / 2);
    m.componentShapeLength.assign(static_cast<std::size_t>(componentCount), 0);
    m.componentHogLength.assign(static_cast<std::size_t>(componentCount), 0);
    for (int L = 0; L < m.levelCount; ++L)
        for (ModelNode& n : m.nodes) {
            if (n.level != L) continue;
            n.hogOffset = m.componentHogLength[static_cast<std::size_t>(n.component)];
            n.shapeOffset = m.componentShapeLength[static_cast<std::size_t>(n.component)];
            m.componentHogLength[static_cast<std::size_t>(n.component)] += static_cast<int>(n.hogWeights.size());
            m.componentShapeLength[static_cast<std::size_t>(n.component)] +=
                static_cast<int>(n.shapeWeights.size());
        }
}

// Scan options of the hand-made pyramids: cell size `cellSize`, node bias
// `nodeBias`, `minCells` cells at the coarsest level, `interval` levels per
// octave.
inline ScanOptions scanOptions(int cellSize = 8, float nodeBias = 1.0f, int minCells = 3, int interval = 10) {
    ScanOptions scan;
    scan.pyramid.interval = interval;
    scan.pyramid.cellSize = cellSize;
    scan.pyramid.minCells = minCells;
    scan.nodeBias = nodeBias;
    return scan;
}

// A smooth colour pattern with noise, whole values 0 ... 255.
inline Image noisyPicture(int w, int h, unsigned seed) {
    Image img(w, h, 1, 3);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> noise(-25.0, 25.0);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double v = 128 + 70 * std::sin(0.07 * x + c) * std::cos(0.05 * y) + noise(rng);
                img(x, y, 0, c) = std::min(255.0, std::max(0.0, std::round(v)));
            }
    return img;
}

// Weights, biases and four-term deformations drawn from `seed`.
inline void randomWeights(PartModel& m, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> w(-0.1, 0.1), quad(0.002, 0.08), lin(-0.02, 0.02);
    for (ModelNode& n : m.nodes) {
        for (double& v : n.hogWeights) v = w(rng);
        n.bias = w(rng);
        if (n.shapeWeights.size() == 4) n.shapeWeights = {quad(rng), lin(rng), quad(rng), lin(rng)};
    }
}

inline std::vector<double> fourWeights() { return {0.01, 0.0, 0.01, 0.0}; }

// Roots 0 ... components-1, each with a grid of gx x gy parts at twice the
// resolution.
inline PartModel gridModel(int components, int gx, int gy) {
    PartModel m;
    for (int c = 0; c < components; ++c) m.nodes.push_back(makeNode(c, 0, c, 6 + c % 3, 5 + c % 2));
    for (int c = 0; c < components; ++c)
        for (int y = 0; y < gy; ++y)
            for (int x = 0; x < gx; ++x) {
                const int id = static_cast<int>(m.nodes.size());
                addPart(m, c, makeNode(id, 1, c, 4 + x % 2, 4 + y % 2), 3 * x, 3 * y, fourWeights());
            }
    finishModel(m, components, {0, 1});
    return m;
}

// Root, two parts, each part with two sub-parts at the same resolution.
inline PartModel threeLevelModel() {
    PartModel m;
    m.nodes.push_back(makeNode(0, 0, 0, 6, 6));
    addPart(m, 0, makeNode(1, 1, 0, 5, 5), 1, 2, fourWeights());
    addPart(m, 0, makeNode(2, 1, 0, 4, 6), 6, 3, fourWeights());
    addPart(m, 1, makeNode(3, 2, 0, 3, 3), 0, 1, fourWeights());
    addPart(m, 1, makeNode(4, 2, 0, 3, 2), 2, 2, std::vector<double>{0.0, 0.0, 0.0});  // not transformed
    addPart(m, 2, makeNode(5, 2, 0, 2, 4), 1, 0, fourWeights());
    addPart(m, 2, makeNode(6, 2, 0, 3, 3), 2, 3, fourWeights());
    finishModel(m, 1, {0, 1, 1});
    return m;
}

}  // namespace partdet::testing
