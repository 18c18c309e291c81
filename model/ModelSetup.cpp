/*
 * Derives the index tables that place each node's filter and deformation weights inside one flat
 * vector per component, and the tables that map such a vector onto its left-right mirror image.
 * computeWeightLayout must run first, because computeMirrorTables reads the offsets and component
 * lengths it leaves in the model. Both overwrite their tables, so they can be run again after the
 * tree or its weights change size.
 */
#include "model/ModelSetup.h"

#include <algorithm>

namespace partdet {

// Weights are packed by level, then by node order within a level. If a component lists a level 1
// node with 96 weights before a level 0 node with 64, the level 0 node gets offset 0, the other
// 64, and the length is 160. A node with a level or component out of range adds no length and
// keeps its old offsets.
void computeWeightLayout(PartModel& model) {
    const int levels = std::max(model.levelCount, 0);
    const int components = std::max(model.componentCount, 0);
    model.levelScale.assign(static_cast<size_t>(levels), 1);
    model.componentHogLength.assign(static_cast<size_t>(components), 0);
    model.componentShapeLength.assign(static_cast<size_t>(components), 0);
    for (int L = 0; L < levels; ++L) {
        if (L < levels - 1 && L + 1 < static_cast<int>(model.levelOctave.size())) {
            const int step = model.levelOctave[L + 1] - model.levelOctave[L];
            // Octaves 0, 1, 1 give scales 2, 1, 1. The bound keeps the shift inside int; a falling
            // octave, like the last level, keeps scale 1.
            if (step >= 0 && step < 31) model.levelScale[L] = 1 << step;
        }
        for (ModelNode& n : model.nodes) {
            if (n.level != L || n.component < 0 || n.component >= components) continue;
            const int c = n.component;
            n.hogOffset = model.componentHogLength[c];
            n.shapeOffset = model.componentShapeLength[c];
            model.componentHogLength[c] += static_cast<int>(n.hogWeights.size());
            model.componentShapeLength[c] += static_cast<int>(n.shapeWeights.size());
        }
    }
}

void computeMirrorTables(PartModel& model) {
    // Each node's flip permutation within its own weights:
    //   (p*h + r)*w + x  ->  (flip(p)*h + r + 1)*w - x - 1
    // i.e. plane flip(p), same row, column w-1-x.
    for (ModelNode& n : model.nodes) {
        n.hogMirrorIndex.assign(n.hogWeights.size(), 0);
        const long long size = static_cast<long long>(n.hogWeights.size());
        for (int r = 0; r < n.height; ++r)
            for (int x = 0; x < n.width; ++x)
                for (int p = 0; p < HogPlaneCount; ++p) {
                    const long long from = (static_cast<long long>(p) * n.height + r) * n.width + x;
                    if (from >= size) continue;
                    // With w = 3, h = 2, row 1, column 0 and flipped plane q, the target is (2q +
                    // 2) * 3 - 1 = 6q + 5, which is row 1, column 2 of plane q.
                    n.hogMirrorIndex[static_cast<size_t>(from)] =
                        (HogFlipPlane[p] * n.height + r + 1) * n.width - x - 1;
                }
    }

    const int components = std::max(model.componentCount, 0);
    int views = 0;
    for (int c = 0; c < components && c < static_cast<int>(model.componentView.size()); ++c)
        views = std::max(views, model.componentView[c] + 1);
    model.viewCount = views;
    model.viewHogLength.assign(static_cast<size_t>(views), 0);
    model.viewShapeLength.assign(static_cast<size_t>(views), 0);
    // -1 marks a view without a component and lets the loop below keep the first one found. Views
    // 0, 0, 2 give 0, -1, 2.
    model.viewFirstComponent.assign(static_cast<size_t>(views), -1);
    for (int j = 0; j < components && j < static_cast<int>(model.componentView.size()); ++j) {
        const int v = model.componentView[j];
        if (v < 0 || model.viewFirstComponent[v] != -1) continue;
        model.viewFirstComponent[v] = j;
        model.viewHogLength[v] = model.componentHogLength[j];
        model.viewShapeLength[v] = model.componentShapeLength[j];
    }

    model.componentHogMirror.resize(static_cast<size_t>(components));
    model.componentShapeMirror.resize(static_cast<size_t>(components));
    model.componentHogSign.resize(static_cast<size_t>(components));
    model.componentShapeSign.resize(static_cast<size_t>(components));
    for (int k = 0; k < components; ++k) {
        model.componentHogMirror[k].assign(static_cast<size_t>(model.componentHogLength[k]), 0);
        model.componentShapeMirror[k].assign(static_cast<size_t>(model.componentShapeLength[k]), 0);
        // Sign 0 stays on entries that no node fills below.
        model.componentHogSign[k].assign(static_cast<size_t>(model.componentHogLength[k]), 0.0);
        model.componentShapeSign[k].assign(static_cast<size_t>(model.componentShapeLength[k]), 0.0);
    }

    const int nodeCount = static_cast<int>(model.nodes.size());
    for (const ModelNode& n : model.nodes) {
        const int c = n.component;
        if (c < 0 || c >= components) continue;
        // A node without a counterpart is treated as its own mirror image.
        const bool hasMirror = n.mirrorId >= 0 && n.mirrorId < nodeCount;
        const ModelNode& m = hasMirror ? model.nodes[n.mirrorId] : n;
        std::vector<int>& hogMirror = model.componentHogMirror[c];
        std::vector<double>& hogSign = model.componentHogSign[c];
        for (int l = 0; l < n.hogCount && l < static_cast<int>(n.hogMirrorIndex.size()); ++l) {
            const size_t at = static_cast<size_t>(n.hogOffset + l);
            if (at >= hogMirror.size()) break;
            // The index counts within the vector of m's component, which may differ from c. The
            // permutation is n's own, so m must have the same width and height.
            hogMirror[at] = m.hogOffset + n.hogMirrorIndex[l];
            hogSign[at] = 1.0;
        }
        std::vector<int>& shapeMirror = model.componentShapeMirror[c];
        std::vector<double>& shapeSign = model.componentShapeSign[c];
        for (int l = 0; l < n.shapeCount; ++l) {
            const size_t at = static_cast<size_t>(n.shapeOffset + l);
            if (at >= shapeMirror.size()) break;
            shapeMirror[at] = m.shapeOffset + l;
            shapeSign[at] = l == 1 ? -1.0 : 1.0;  // the dx term changes sign
        }
    }
}

}  // namespace partdet
