// Weight layout, level scales and mirror tables derived from a tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "model/ModelSetup.h"
#include "TestModels.h"

using namespace partdet;

namespace {

// The layout must come first: the mirror tables address whole component vectors through the
// offsets it sets. The model is taken by value, so the caller's copy stays as built.
PartModel derived(PartModel m) {
    computeWeightLayout(m);
    computeMirrorTables(m);
    return m;
}

// Flips a component's appearance vector with its mirror table.
std::vector<double> flipped(const std::vector<double>& v, const std::vector<int>& mirror) {
    std::vector<double> out(v.size(), 0.0);
    // Writes each value to its mirrored place. An index that the table never names would keep 0.0,
    // so a table that is not a permutation loses values here.
    for (size_t i = 0; i < v.size(); ++i) out[static_cast<size_t>(mirror[i])] = v[i];
    return out;
}

}  // namespace

// Each component has its own weight vector, so both roots start at offset 0. Without parts the
// shape tables are empty, and the two components share one view, whose lengths come from component
// 0.
TEST(WeightLayout, RootOnlyModel) {
    const PartModel m = derived(fixtures::rootOnlyModel());
    EXPECT_EQ(m.levelScale, std::vector<int>{1});
    for (const ModelNode& n : m.nodes) EXPECT_EQ(n.hogOffset, 0);
    EXPECT_EQ(m.componentHogLength, (std::vector<int>{3 * 2 * 32, 3 * 2 * 32}));
    EXPECT_EQ(m.componentShapeLength, (std::vector<int>{0, 0}));
    for (int c = 0; c < 2; ++c) {
        EXPECT_TRUE(m.componentShapeMirror[c].empty());
        EXPECT_TRUE(m.componentShapeSign[c].empty());
    }
    EXPECT_EQ(m.viewCount, 1);
    EXPECT_EQ(m.viewFirstComponent, std::vector<int>{0});
    EXPECT_EQ(m.viewHogLength, std::vector<int>{192});
    EXPECT_EQ(m.viewShapeLength, std::vector<int>{0});
}

TEST(WeightLayout, LevelByLevelThenById) {
    const PartModel m = derived(fixtures::partsModel());
    EXPECT_EQ(m.levelScale, (std::vector<int>{2, 1, 1}));
    // Component c: root (192 weights), level 1: a, b (64 each), level 2: a+1, b+1 (32 each).
    for (int c = 0; c < 2; ++c) {
        // The nodes of component 0 are 0, 2, 3, 4, 5, but the order in the vector is 0, 2, 4, 3,
        // 5: both level 1 parts come before their children. Appearance offsets add up as 192, + 64
        // = 256, + 64 = 320, + 32 = 352, + 32 = 384. The root has no shape weights, so the first
        // part starts at shape offset 0.
        const int a = 2 + 4 * c, b = 4 + 4 * c;
        EXPECT_EQ(m.nodes[c].hogOffset, 0);
        EXPECT_EQ(m.nodes[a].hogOffset, 192);
        EXPECT_EQ(m.nodes[b].hogOffset, 256);
        EXPECT_EQ(m.nodes[a + 1].hogOffset, 320);
        EXPECT_EQ(m.nodes[b + 1].hogOffset, 352);
        EXPECT_EQ(m.nodes[c].shapeOffset, 0);
        EXPECT_EQ(m.nodes[a].shapeOffset, 0);
        EXPECT_EQ(m.nodes[b].shapeOffset, 4);
        EXPECT_EQ(m.nodes[a + 1].shapeOffset, 8);
        EXPECT_EQ(m.nodes[b + 1].shapeOffset, 12);
        EXPECT_EQ(m.componentHogLength[c], 384);
        EXPECT_EQ(m.componentShapeLength[c], 16);
    }
}

// A level has scale 2 when the next one is an octave higher, otherwise 1, and the last level has
// 1. Octaves 0, 0, 1 give 1, 2, 1.
TEST(WeightLayout, LevelScaleFollowsOctaveSteps) {
    struct Case {
        std::vector<int> octaves, scales;
    };
    const Case cases[] = {
        {{0}, {1}}, {{0, 1}, {2, 1}}, {{0, 0}, {1, 1}}, {{0, 1, 1}, {2, 1, 1}}, {{0, 0, 1}, {1, 2, 1}}};
    for (const Case& c : cases) {
        PartModel m;
        m.levelCount = static_cast<int>(c.octaves.size());
        m.levelOctave = c.octaves;
        computeWeightLayout(m);
        EXPECT_EQ(m.levelScale, c.scales);
    }
}

// An entry's index is (plane * height + row) * width + column. Mirroring keeps the row, turns the
// column into width - 1 - column and may change the plane. For 3 x 2 cells, plane 31, row 0,
// column 0 is 186 and goes to column 2, 188.
TEST(MirrorTables, NodeIndexExamples) {
    struct Case {
        int width, height, from, to;
    };
    const Case cases[] = {
        {1, 1, 0, 9},
        {1, 1, 10, 17},
        {1, 1, 18, 18},
        {1, 1, 27, 29},
        {1, 1, 31, 31},
        {2, 1, 0, 19},                   // plane 0, column 0 -> plane 9, column 1
        {2, 1, 1, 18},                   // plane 0, column 1 -> plane 9, column 0
        {3, 2, 4, (9 * 2 + 1) * 3 + 1},  // plane 0, row 1, column 1 -> plane 9, row 1, column 1
        {3, 2, (31 * 2 + 0) * 3 + 0, (31 * 2 + 0) * 3 + 2},
    };
    for (const Case& c : cases) {
        PartModel m;
        m.levelCount = 1;
        m.levelOctave = {0};
        m.componentCount = 1;
        m.componentView = {0};
        m.nodes.push_back(fixtures::makeNode(0, 0, 0, 0, c.width, c.height));
        m = derived(m);
        EXPECT_EQ(m.nodes[0].hogMirrorIndex[static_cast<size_t>(c.from)], c.to)
            << c.width << " x " << c.height << " entry " << c.from;
    }
}

TEST(MirrorTables, PermutationsAndSigns) {
    const PartModel m = derived(fixtures::partsModel());
    for (const ModelNode& n : m.nodes) {
        std::vector<int> sorted = n.hogMirrorIndex;
        std::sort(sorted.begin(), sorted.end());
        std::vector<int> identity(n.hogWeights.size());
        std::iota(identity.begin(), identity.end(), 0);
        // Sorted, the table must be 0, 1, 2 and so on: every index once, so no weight is lost or
        // doubled by a flip.
        EXPECT_EQ(sorted, identity) << "node " << n.id;
    }
    for (int c = 0; c < 2; ++c) {
        const int a = 2 + 4 * c, b = 4 + 4 * c;
        const auto& hogMirror = m.componentHogMirror[c];
        // A part's weights land in its counterpart's block.
        EXPECT_EQ(hogMirror[192], 256 + m.nodes[a].hogMirrorIndex[0]);
        EXPECT_EQ(hogMirror[320], 352 + m.nodes[a + 1].hogMirrorIndex[0]);
        EXPECT_EQ(hogMirror[0], m.nodes[c].hogMirrorIndex[0]);
        // Flipping twice gives the vector back.
        std::vector<double> v(hogMirror.size());
        // Starts at 1, so the 0.0 that flipped() leaves in a missed place cannot pass for a value.
        std::iota(v.begin(), v.end(), 1.0);
        EXPECT_EQ(flipped(flipped(v, hogMirror), hogMirror), v);
        EXPECT_TRUE(
            std::all_of(m.componentHogSign[c].begin(), m.componentHogSign[c].end(), [](double s) { return s == 1.0; }));
        // Shape weights come in blocks of four in the order a, b, a + 1, b + 1, so blocks 0 and 1
        // swap, as do 2 and 3. Only the second weight of a block changes its sign.
        EXPECT_EQ(m.componentShapeMirror[c], (std::vector<int>{4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11}));
        for (int part = 0; part < 4; ++part)
            for (int l = 0; l < 4; ++l)
                EXPECT_EQ(m.componentShapeSign[c][static_cast<size_t>(4 * part + l)], l == 1 ? -1.0 : 1.0);
        (void)b;
    }
}

TEST(MirrorTables, Views) {
    struct Case {
        std::vector<int> componentView;
        int viewCount;
        std::vector<int> first;
    };
    // The view number is the index into the result, not the order of appearance: with views 1, 1,
    // 0, 0 the first component of view 0 is 2 and that of view 1 is 0.
    const Case cases[] = {
        {{0, 0, 1, 1}, 2, {0, 2}},
        {{0, 0}, 1, {0}},
        {{}, 0, {}},
        {{1, 1, 0, 0}, 2, {2, 0}},
    };
    for (const Case& c : cases) {
        PartModel m;
        m.levelCount = 1;
        m.levelOctave = {0};
        m.componentCount = static_cast<int>(c.componentView.size());
        m.componentView = c.componentView;
        // Widths grow with the component, giving 32, 64, 96 and 128 weights, so a view length
        // taken from the wrong component shows.
        for (int i = 0; i < m.componentCount; ++i) m.nodes.push_back(fixtures::makeNode(i, i, 0, i, 1 + i, 1));
        m = derived(m);
        EXPECT_EQ(m.viewCount, c.viewCount);
        EXPECT_EQ(m.viewFirstComponent, c.first);
        for (int v = 0; v < m.viewCount; ++v) EXPECT_EQ(m.viewHogLength[v], m.componentHogLength[c.first[v]]);
    }
}

// With mirrorId -1 a part's weights stay in its own block: entry 192 maps within the block at 192,
// not the one at 256. The weights are still flipped inside it, so the sign at index 1 remains -1.
TEST(MirrorTables, NodeWithoutCounterpartIsItsOwnMirror) {
    PartModel m = fixtures::partsModel();
    m.nodes[2].mirrorId = -1;
    m.nodes[4].mirrorId = -1;
    m = derived(m);
    EXPECT_EQ(m.componentHogMirror[0][192], 192 + m.nodes[2].hogMirrorIndex[0]);
    EXPECT_EQ(m.componentShapeMirror[0][0], 0);
    EXPECT_EQ(m.componentShapeSign[0][1], -1.0);
}

TEST(MirrorTables, RecomputingGivesTheSameTables) {
    PartModel once = derived(fixtures::partsModel());
    // The second run starts from filled tables, so one that appended to them or used old entries
    // would differ.
    PartModel twice = once;
    computeWeightLayout(twice);
    computeMirrorTables(twice);
    EXPECT_EQ(twice.componentHogMirror, once.componentHogMirror);
    EXPECT_EQ(twice.componentShapeMirror, once.componentShapeMirror);
    EXPECT_EQ(twice.componentShapeSign, once.componentShapeSign);
    EXPECT_EQ(twice.viewFirstComponent, once.viewFirstComponent);
}
