#pragma once
// Small hand-made models, pyramids and maps for the scan and detection tests.

#include <cstdint>
#include <random>
#include <vector>

#include "detect/Scan.h"
#include "detect/Workspace.h"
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

}  // namespace partdet::testing
