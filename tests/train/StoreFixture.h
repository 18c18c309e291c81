#pragma once
// A small hand-made model and store for the training tests: one view of two
// components (1 = left-right mirror of 0), each a root with 4 appearance
// weights and one part with 2 appearance and 4 deformation weights. The
// mirror tables are written out here so that the tests do not depend on the
// model-setup code.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "model/PartModel.h"
#include "train/ExampleStore.h"
#include "train/Smo.h"
#include "train/Train.h"

namespace partdet::testing {

// The appearance flip of the toy layout (an involution) and the deformation
// signs of a part.
inline const std::vector<int> ToyHogMirror = {3, 2, 1, 0, 5, 4};
inline const std::vector<double> ToyHogSign = {1, 1, 1, 1, 1, 1};
inline const std::vector<int> ToyShapeMirror = {0, 1, 2, 3};
inline const std::vector<double> ToyShapeSign = {1, -1, 1, 1};

inline PartModel toyModel(int views = 1) {
    PartModel m;
    m.componentCount = 2 * views;
    m.nodeCount = 4 * views;
    m.nodes.resize(static_cast<size_t>(m.nodeCount));
    m.levelCount = 2;
    m.levelOctave = {0, 1};
    m.levelScale = {2, 1};
    m.maxOctave = 1;
    for (int c = 0; c < m.componentCount; ++c) {
        ModelNode& root = m.nodes[static_cast<size_t>(c)];
        root.id = c;
        root.component = c;
        root.level = 0;
        root.mirrorId = c;
        root.width = 2;
        root.height = 2;
        root.hogCount = 4;
        root.hogOffset = 0;
        root.hogWeights.assign(4, 0.0);
        ModelNode& part = m.nodes[static_cast<size_t>(m.componentCount + c)];
        part.id = m.componentCount + c;
        part.component = c;
        part.level = 1;
        part.mirrorId = part.id;
        part.parentId = c;
        part.width = 1;
        part.height = 2;
        part.hogCount = 2;
        part.hogOffset = 4;
        part.shapeCount = 4;
        part.shapeOffset = 0;
        part.hogWeights.assign(2, 0.0);
        part.shapeWeights.assign(4, 0.0);
        root.children = {part.id};
        m.componentView.push_back(c / 2);
        m.componentHogLength.push_back(6);
        m.componentShapeLength.push_back(4);
        m.componentHogMirror.push_back(ToyHogMirror);
        m.componentHogSign.push_back(ToyHogSign);
        m.componentShapeMirror.push_back(ToyShapeMirror);
        m.componentShapeSign.push_back(ToyShapeSign);
    }
    m.viewCount = views;
    for (int v = 0; v < views; ++v) {
        m.viewFirstComponent.push_back(2 * v);
        m.viewHogLength.push_back(6);
        m.viewShapeLength.push_back(4);
    }
    m.groups.resize(1);
    for (int c = 0; c < m.componentCount; ++c) m.groups[0].nodeIds.push_back(c);
    m.groups[0].scanGroup = 0;
    return m;
}

// Solver options of the toy problems: C 1, a check every 50 steps, and an
// epsilon that leaves the steps to the working pair.
inline SolverOptions toySolver(double epsilon = 1e-9) {
    SolverOptions o;
    o.c = 1.0f;
    o.epsilon = epsilon;
    o.maxKktIterations = 50;
    return o;
}

// The same options with another epsilon.
inline SolverOptions withEpsilon(SolverOptions options, double epsilon) {
    options.epsilon = epsilon;
    return options;
}

// allocateExampleStore, with both bias values of the toy problems (1).
inline void allocateToyStore(ExampleStore& store, const PartModel& model, int exampleCapacity, int viewCapacity,
                             int perInstCnt) {
    allocateExampleStore(store, model, exampleCapacity, viewCapacity, perInstCnt);
    store.nodeBias = 1.0f;
    store.negativeBias = 1.0f;
}

// Training options as the toy tests run them: the toy solver and biases,
// batches of 4 and zeros elsewhere (a pyramid of cell size 0 has no level,
// so no picture is scanned).
inline TrainOptions toyTrainOptions() {
    TrainOptions o;
    PlacementOptions& p = o.mining.placement;
    p.scan.pyramid.interval = 0;
    p.scan.pyramid.cellSize = 0;
    p.scan.pyramid.minCells = 0;
    p.scan.nodeBias = 1.0f;
    p.minOverlap = 0.0f;
    p.maxPerPicture = 4;
    p.hogPlanes = 32;
    o.mining.batchSize = 4;
    o.solver = toySolver();
    o.negativeBias = 1.0f;
    o.iterations = 0;
    o.passes = 0;
    o.startNegatives = 0;
    o.negativeGrowth = 0.0f;
    o.viewSlots = 0;
    return o;
}

// A placement record with its own feature storage.
struct OwnedPlacement {
    std::vector<double> hog = std::vector<double>(6, 0.0);
    std::vector<double> shape = std::vector<double>(4, 0.0);
    PlacementRecord rec;

    OwnedPlacement(const PartModel& m, int component, std::vector<double> h, std::vector<double> s) {
        hog = std::move(h);
        shape = std::move(s);
        rec.kind = 1;
        rec.component = component;
        rec.view = m.componentView[static_cast<size_t>(component)];
        rec.appearanceFeatures = hog.data();
        rec.shapeFeatures = shape.data();
        rec.partPositions.assign(2 * static_cast<size_t>(m.nodeCount), -1);
    }
};

inline PlacementRecord backgroundOutput(double alpha, double loss) {
    PlacementRecord bg;
    bg.kind = -1;
    bg.alpha = alpha;
    bg.loss = loss;
    return bg;
}

// Starts example e with the given label (1 positive: correct output is its
// first candidate; -1 negative: correct output is the background).
inline void startExample(ExampleStore& store, int e, int label, int view) {
    TrainingExample& ex = store.examples[static_cast<size_t>(e)];
    ex.candidates.clear();
    ex.label = label;
    ex.view = view;
    ex.component = 2 * view;
    ex.correctIndex = label == 1 ? 0 : -1;
    ex.state = 1;
    ex.imageIndex = e;
    ex.x = ex.y = ex.level = 0;
    if (store.exampleCount < e + 1) store.exampleCount = e + 1;
}

inline std::vector<double> randomVector(std::mt19937& gen, int n, double lo = -1.0, double hi = 1.0) {
    std::uniform_real_distribution<double> dist(lo, hi);
    std::vector<double> v(static_cast<size_t>(n));
    for (double& x : v) x = dist(gen);
    return v;
}

}  // namespace partdet::testing
