// Views, root sizes, the part grid, mirror pairs and the whole
// initialisation on a real dataset.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "DatasetTestSupport.h"
#include "core/Errors.h"
#include "data/Annotations.h"
#include "data/ModelInit.h"
#include "data/TrainingData.h"
#include "model/ModelFile.h"

namespace partdet {
namespace {

using namespace testing_support;

// A training set of positives with boxes of the given sizes at (3, 4).
TrainingSet positivesOfSize(const std::vector<std::pair<int, int>>& sizes) {
    // Only the label and box corners are set; picture size and path keep their defaults. Because
    // the corner is at (3, 4), a size taken from boxRight or boxBottom alone would be 3 or 4 too
    // large, so the tests notice when the left or top edge is not subtracted.
    TrainingSet set;
    for (const auto& [w, h] : sizes) {
        FeaturePyramid p;
        p.label = 1;
        p.boxLeft = 3;
        p.boxTop = 4;
        p.boxRight = 3 + w;
        p.boxBottom = 4 + h;
        set.positives.push_back(p);
    }
    set.positiveCount = static_cast<int>(set.positives.size());
    // The valid flags run parallel to positives, one entry per sample, so their length has to
    // follow positiveCount.
    set.positiveValid.assign(set.positives.size(), 1);
    return set;
}

// A view is a list of indices into set.positives, so this one holds 0 to positiveCount - 1 in
// order.
std::vector<int> allOf(const TrainingSet& set) {
    std::vector<int> view;
    for (int i = 0; i < set.positiveCount; ++i) view.push_back(i);
    return view;
}

// The root-only model of views with the given root sizes, laid out as
// initRoots leaves it.
PartModel rootModel(const std::vector<std::pair<int, int>>& rootCells) {
    // The model first comes from a real initRoots call, with one 80 x 80 positive per view, and
    // only then gets the wanted sizes. That way ids, components and groups are those initParts
    // expects, while a test can pick a grid such as 3 x 3 without finding a box that leads to it.
    std::vector<std::vector<int>> views;
    for (size_t v = 0; v < rootCells.size(); ++v) views.push_back({static_cast<int>(v)});
    const TrainingSet set = positivesOfSize(std::vector<std::pair<int, int>>(rootCells.size(), {80, 80}));
    PartModel model;
    initRoots(model, set, views, trainingOptions("unused"));
    for (size_t v = 0; v < rootCells.size(); ++v) {
        // View v owns nodes 2v and 2v + 1, and both roots of a pair must have the same size.
        for (size_t c = 2 * v; c < 2 * v + 2; ++c) {
            ModelNode& root = model.nodes[c];
            root.width = rootCells[v].first;
            root.height = rootCells[v].second;
            // The weight count depends on the size, so it has to be recomputed with it; a 10 x 10
            // root left at the count of another size would break the rule hogCount = width *
            // height * HogPlaneCount.
            root.hogCount = root.width * root.height * HogPlaneCount;
            root.hogWeights.assign(static_cast<size_t>(root.hogCount), 0.0);
        }
    }
    return model;
}

using Layout = std::tuple<int, int, int, int>;  // anchorX, anchorY, width, height

// Packing the four values into a tuple lets one EXPECT_EQ compare a node's whole layout.
Layout layoutOf(const ModelNode& n) { return {n.anchorX, n.anchorY, n.width, n.height}; }

// GoogleTest builds a new fixture object for each test, so a test may change options freely
// without affecting the next one. withLevels goes further and changes a copy, leaving the member
// as it was.
class ModelInitTest : public ::testing::Test {
protected:
    // The options with `levels` tree levels.
    InitOptions withLevels(int levels) const {
        InitOptions o = options;
        o.levels = levels;
        return o;
    }
    InitOptions options = trainingOptions("unused");
};

// An unset kernel reports radius -1, and its size of -1 agrees with 2 * radius + 1; after set with
// radius 1 the same rule gives 3 weights. The inputs are powers of ten, so each digit of a result
// shows which weight met which sample.
TEST(CKernel1D, ConvolvesWithRepeatedBorderSamples) {
    CKernel1D<double> kernel;
    EXPECT_EQ(kernel.radius(), -1);
    EXPECT_EQ(kernel.size(), -1);
    kernel.set(1, {1.0, 2.0, 4.0});
    EXPECT_EQ(kernel.size(), 3);
    EXPECT_EQ(kernel.byteSize(), 16 + 8 * 3);
    const double in[4] = {1, 10, 100, 1000};
    double out[4];
    // The output comes before the input in the argument list. At the left end the missing sample
    // is replaced by in[0], giving 1 + 2 + 40 = 43; at the right end in[3] stands in, giving 100 +
    // 2000 + 4000 = 6100.
    kernel.convolve(4, out, in);
    EXPECT_DOUBLE_EQ(out[0], 1 * 1 + 2 * 1 + 4 * 10);
    EXPECT_DOUBLE_EQ(out[1], 1 * 1 + 2 * 10 + 4 * 100);
    EXPECT_DOUBLE_EQ(out[3], 1 * 100 + 2 * 1000 + 4 * 1000);
}

TEST_F(ModelInitTest, GroupViewsSplitsAtSortedAspectThresholds) {
    // Aspects 0.5, 2, 1, 0.5, 2, 1 (height over width), given out of order.
    const TrainingSet set = positivesOfSize({{20, 10}, {10, 20}, {10, 10}, {20, 10}, {10, 20}, {10, 10}});
    std::vector<std::vector<int>> views;
    // Sorted, the aspects are 0.5, 0.5, 1, 1, 2, 2, and the cut for two views falls on the value
    // 1. A sample equal to a threshold belongs to the upper view, so the groups are split by
    // value, 2 against 4, and not into equal halves of three.
    groupViews(set, 2, views);
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0], (std::vector<int>{0, 3}));
    EXPECT_EQ(views[1], (std::vector<int>{1, 2, 4, 5}));

    // The same vector is passed again, so the result also shows that the earlier grouping is
    // replaced and not added to. The thresholds are now 0.5, 1 and 2.
    groupViews(set, 3, views);
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0], (std::vector<int>{0, 3}));
    EXPECT_EQ(views[1], (std::vector<int>{2, 5}));
    EXPECT_EQ(views[2], (std::vector<int>{1, 4}));

    // With a single view the indices come back in the order of the training set, not in order of
    // aspect.
    groupViews(set, 1, views);
    EXPECT_EQ(views, (std::vector<std::vector<int>>{{0, 1, 2, 3, 4, 5}}));
}

TEST_F(ModelInitTest, GroupViewsLeavesViewsEmptyWhenAspectsRepeat) {
    const TrainingSet set = positivesOfSize({{10, 10}, {10, 10}, {10, 10}, {20, 10}});
    std::vector<std::vector<int>> views;
    groupViews(set, 3, views);
    // Thresholds 0.5, 1, 1: nothing is below the third one's successor, so
    // view 1 stays empty.
    ASSERT_EQ(views.size(), 3u);
    // View 0 takes aspects from 0.5 up to but not including 1. View 1 would run from 1 to 1, which
    // holds nothing, so the three tied boxes land in the last view. The empty view is still
    // returned; dropping it is the job of initRoots.
    EXPECT_EQ(views[0], (std::vector<int>{3}));
    EXPECT_TRUE(views[1].empty());
    EXPECT_EQ(views[2], (std::vector<int>{0, 1, 2}));
}

// The expected values follow a histogram over the logarithm of height / width, where bin d stands
// for exp(d * 4 / 200 - 2). Aspect 2 lies at (0.693 + 2) * 50 = 134.66, so its peak is bin 135 and
// the answer is exp(0.7), about 2.01375, and not exactly 2.
TEST_F(ModelInitTest, ViewAspectFindsTheSmoothedPeakInLogSpace) {
    struct Case {
        std::vector<std::pair<int, int>> boxes;
        double aspect;
    };
    // Aspect 10 has the logarithm 2.3, past the upper end of 2, and counts in the last bin; aspect
    // 0.1 falls to the first one in the same way. An empty view has no peak and yields the value
    // of bin 0, exp(-2).
    const std::vector<Case> cases = {
        {{{80, 80}}, 1.0},
        {{{80, 160}, {80, 160}}, std::exp(135 * 4.0 / 200 - 2)},  // d = 135
        {{{200, 100}}, std::exp(65 * 4.0 / 200 - 2)},            // d = 65
        {{{100, 1000}}, std::exp(2.0)},                          // beyond the histogram: last bin
        {{{1000, 100}}, std::exp(-2.0)},
        // Three boxes at aspect 1 outweigh two at aspect 2.
        {{{80, 80}, {80, 80}, {80, 80}, {80, 160}, {80, 160}}, 1.0},
        {{}, std::exp(-2.0)},
    };
    for (const auto& c : cases) {
        const TrainingSet set = positivesOfSize(c.boxes);
        EXPECT_DOUBLE_EQ(viewAspect(set, allOf(set)), c.aspect) << c.boxes.size();
    }
    // These two repeat d = 135 and d = 65 as plain decimals, so a mistake in the formula used for
    // the table above would show here.
    EXPECT_NEAR(viewAspect(positivesOfSize({{80, 160}}), {0}), 2.01375, 1e-5);
    EXPECT_NEAR(viewAspect(positivesOfSize({{200, 100}}), {0}), 0.49658, 1e-5);
}

// The expected areas are those of the sorted element at index trunc(0.8 * count), counted from 0.
// For 10 boxes that is index 8 with area 90; for 4 it is trunc(3.2) = 3 with area 40; for a single
// box it is index 0.
TEST_F(ModelInitTest, ViewAreaTakesTheEightyPercentElement) {
    struct Case {
        int count;
        double area;
    };
    // Positive i has a box of (i + 1) x 10 pixels, given in reverse order.
    for (const Case& c : {Case{10, 90}, Case{4, 40}, Case{3, 30}, Case{2, 20}, Case{1, 10}, Case{5, 50}}) {
        std::vector<std::pair<int, int>> boxes;
        // Areas go in from largest to smallest, so an answer that took the element without sorting
        // would be wrong for the longer lists.
        for (int i = c.count; i >= 1; --i) boxes.push_back({i, 10});
        const TrainingSet set = positivesOfSize(boxes);
        EXPECT_EQ(viewArea(set, allOf(set)), c.area) << c.count;
    }
}

TEST_F(ModelInitTest, RootSizeFollowsAspectAndClampedArea) {
    struct Case {
        int boxW, boxH, minSize, maxSize;
        int width, height;
    };
    // Sizes agree with width = trunc(sqrt(area / aspect) / 8 + 0.5) and height likewise from
    // sqrt(area * aspect), then limited to 3 ... 16 by 3 ... 12 cells. For 80 x 80 that is 80 / 8
    // + 0.5 = 10.5, so 10. With the area limited to 5000 it is 70.71 / 8 + 0.5 = 9.34, so 9.
    const std::vector<Case> cases = {
        {80, 80, 0, 1000000, 10, 10},    // trunc(10.5)
        {80, 160, 0, 1000000, 10, 12},   // height 20 clamped
        {200, 100, 0, 1000000, 16, 12},  // width 25 clamped
        {80, 80, 3000, 5000, 9, 9},      // area 5000
        {45, 45, 3000, 5000, 7, 7},      // area 3000
        {45, 45, 0, 1000000, 6, 6},
        {80, 80, 5000, 3000, 9, 9},  // crossed limits: MinDetectSize wins
        {45, 45, 5000, 3000, 9, 9},
        {8, 8, 0, 1000000, 3, 3},  // at least 3 x 3
    };
    for (const auto& c : cases) {
        // Both limits are in square pixels and act on the area before it is turned into cells.
        // Each case sets both, so nothing carries over from the case before.
        options.minDetectSize = c.minSize;
        options.maxDetectSize = c.maxSize;
        const TrainingSet set = positivesOfSize({{c.boxW, c.boxH}});
        PartModel model;
        initRoots(model, set, {{0}}, options);
        ASSERT_EQ(model.nodes.size(), 2u);
        EXPECT_EQ(model.nodes[0].width, c.width) << c.boxW << "x" << c.boxH << " " << c.minSize << "/" << c.maxSize;
        EXPECT_EQ(model.nodes[0].height, c.height) << c.boxW << "x" << c.boxH << " " << c.minSize << "/" << c.maxSize;
        // The weights hold 32 values per cell, start at zero, and must have exactly hogCount
        // entries.
        EXPECT_EQ(model.nodes[0].hogCount, c.width * c.height * 32);
        EXPECT_EQ(model.nodes[0].hogWeights, std::vector<double>(static_cast<size_t>(c.width * c.height * 32), 0.0));
    }
}

// Three views give six components: view v becomes nodes 2v and 2v + 1, each a component of its
// own, and all six sit in the one root group.
TEST_F(ModelInitTest, InitRootsMakesTwoMirroredRootsPerView) {
    const TrainingSet set = positivesOfSize({{80, 80}, {80, 160}, {200, 100}});
    PartModel model;
    model.nodes.resize(9);  // a previous model is replaced
    initRoots(model, set, {{0}, {1}, {2}}, options);
    EXPECT_EQ(model.componentCount, 6);
    EXPECT_EQ(model.rootGroup, 0);
    EXPECT_EQ(model.levelCount, 1);
    EXPECT_EQ(model.levelOctave, std::vector<int>{0});
    EXPECT_EQ(model.componentView, (std::vector<int>{0, 0, 1, 1, 2, 2}));
    ASSERT_EQ(model.groups.size(), 1u);
    EXPECT_EQ(model.groups[0].nodeIds, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(model.groups[0].scanGroup, 0);
    ASSERT_EQ(model.nodes.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        const ModelNode& n = model.nodes[static_cast<size_t>(i)];
        EXPECT_EQ(n.id, i);
        EXPECT_EQ(n.component, i);
        EXPECT_EQ(n.level, 0);
        // The mirror link is still unset at this stage. It is initParts that fills it, even for a
        // model that keeps its roots only.
        EXPECT_EQ(n.mirrorId, -1);
        EXPECT_EQ(n.shapeCount, 0);
        EXPECT_TRUE(n.children.empty());
        // Clearing the lowest bit of i gives the first root of the pair, so node 5 is compared
        // with node 4 and an even node with itself.
        EXPECT_EQ(n.width, model.nodes[static_cast<size_t>(i & ~1)].width);
        EXPECT_EQ(n.height, model.nodes[static_cast<size_t>(i & ~1)].height);
    }
    EXPECT_EQ(std::make_pair(model.nodes[4].width, model.nodes[4].height), std::make_pair(16, 12));
}

TEST_F(ModelInitTest, InitRootsDropsEmptyViewsAndRefusesNone) {
    const TrainingSet set = positivesOfSize({{80, 80}, {80, 160}});
    PartModel model;
    ::testing::internal::CaptureStderr();
    // Empty views are reported on stderr under their index in the list passed in, here 0 and 2,
    // while the views that stay are renumbered from 0 without gaps.
    initRoots(model, set, {{}, {0}, {}, {1}}, options);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("view 0"), std::string::npos) << err;
    EXPECT_NE(err.find("view 2"), std::string::npos) << err;
    EXPECT_EQ(model.componentCount, 4);
    EXPECT_EQ(model.componentView, (std::vector<int>{0, 0, 1, 1}));
    // Node 2 is the first root of the second surviving view. Its height of 12 comes from the 80 x
    // 160 box, whereas the 80 x 80 box gives 10, so this shows that each view kept its own samples
    // when renumbered.
    EXPECT_EQ(model.nodes[2].height, 12);

    ::testing::internal::CaptureStderr();
    // With no view left there is nothing to build a model from, so this is an error and not a
    // warning. The capture around it must be closed afterwards, because GoogleTest allows just one
    // stderr capture at a time.
    EXPECT_THROW(initRoots(model, set, {{}, {}}, options), Error);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(ModelInitTest, TenByTenRootSplitsIntoNineParts) {
    PartModel model = rootModel({{10, 10}});
    // Parts live at twice the root's resolution, so the 10 x 10 root is a 20 x 20 grid here. Each
    // side is divided as 7 + 6 + 7, which puts the anchors at 0, 7 and 13 and keeps the grid
    // symmetric.
    initParts(model, withLevels(2));
    ASSERT_EQ(model.nodes.size(), 20u);
    EXPECT_EQ(model.levelCount, 2);
    EXPECT_EQ(model.levelOctave, (std::vector<int>{0, 1}));
    const std::vector<Layout> expected = {{0, 0, 7, 7},  {7, 0, 6, 7},  {13, 0, 7, 7},  {0, 7, 7, 6}, {7, 7, 6, 6},
                                          {13, 7, 7, 6}, {0, 13, 7, 7}, {7, 13, 6, 7}, {13, 13, 7, 7}};
    for (int root = 0; root < 2; ++root) {
        // The parts of root 0 are nodes 2 to 10 and those of root 1 are nodes 11 to 19, each set
        // listed row by row.
        const int first = root == 0 ? 2 : 11;
        std::vector<int> ids;
        for (int i = 0; i < 9; ++i) ids.push_back(first + i);
        EXPECT_EQ(model.nodes[static_cast<size_t>(root)].children, ids);
        for (int i = 0; i < 9; ++i) {
            const ModelNode& part = model.nodes[static_cast<size_t>(first + i)];
            EXPECT_EQ(layoutOf(part), expected[static_cast<size_t>(i)]) << "part " << i;
            EXPECT_EQ(part.id, first + i);
            EXPECT_EQ(part.component, root);
            EXPECT_EQ(part.level, 1);
            EXPECT_EQ(part.parentId, -1);
            EXPECT_EQ(part.bias, 0.0);
            EXPECT_EQ(part.hogCount, part.width * part.height * 32);
            EXPECT_EQ(part.hogWeights.size(), static_cast<size_t>(part.hogCount));
            EXPECT_EQ(part.shapeCount, 4);
            // The literal is the float 0.1 widened to double. The comparison is exact, so a plain
            // 0.1 would not match.
            EXPECT_EQ(part.shapeWeights, (std::vector<double>{0.10000000149011612, 0.0, 0.10000000149011612, 0.0}));
            EXPECT_EQ(part.placeX, part.anchorX);
            EXPECT_EQ(part.placeY, part.anchorY);
        }
    }
}

TEST_F(ModelInitTest, OtherRootSizesAndSubParts) {
    // Doubled, this root is 32 x 24 cells: the columns split as 11 + 10 + 11 and the rows as 8 + 8
    // + 8.
    PartModel wide = rootModel({{16, 12}});
    initParts(wide, withLevels(2));
    for (int i = 0; i < 9; ++i) {
        const ModelNode& part = wide.nodes[static_cast<size_t>(2 + i)];
        EXPECT_EQ(part.anchorX, (std::vector<int>{0, 11, 21})[static_cast<size_t>(i % 3)]);
        EXPECT_EQ(part.width, (std::vector<int>{11, 10, 11})[static_cast<size_t>(i % 3)]);
        EXPECT_EQ(part.anchorY, 8 * (i / 3));
        EXPECT_EQ(part.height, 8);
    }

    PartModel small = rootModel({{3, 3}});
    initParts(small, withLevels(2));
    // The smallest root doubles to 6 x 6, so all nine parts are 2 x 2.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(layoutOf(small.nodes[static_cast<size_t>(2 + i)]), Layout(2 * (i % 3), 2 * (i / 3), 2, 2));

    PartModel deep = rootModel({{10, 10}});
    initParts(deep, withLevels(3));
    // Two roots with 9 parts and 36 sub-parts each make 2 * (1 + 9 + 36) = 92 nodes. Numbering
    // goes depth first: part 2 is followed by its sub-parts 3 to 6, so the next part is 7, and
    // root 1 begins its parts at 2 + 45 = 47.
    ASSERT_EQ(deep.nodes.size(), 92u);
    EXPECT_EQ(deep.levelOctave, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(deep.nodes[2].children, (std::vector<int>{3, 4, 5, 6}));
    EXPECT_EQ(deep.nodes[0].children[1], 7);
    EXPECT_EQ(deep.nodes[1].children[0], 47);
    // Sub-parts keep the resolution of their part, so the 7 x 7 part is halved without doubling.
    // Columns become two of width 4 at 0 and 3, sharing one column, while rows become 4 + 3
    // without sharing.
    const std::vector<Layout> sub = {{0, 0, 4, 4}, {3, 0, 4, 4}, {0, 4, 4, 3}, {3, 4, 4, 3}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(layoutOf(deep.nodes[static_cast<size_t>(3 + i)]), sub[static_cast<size_t>(i)]);
        EXPECT_EQ(deep.nodes[static_cast<size_t>(3 + i)].level, 2);
    }
    // Sub-parts are placed in the root's refined grid: part 8 (anchor 13, 0)
    // has its first sub-part at 13 + 0.
    EXPECT_EQ(deep.nodes[static_cast<size_t>(deep.nodes[0].children[2])].placeX, 13);
}

TEST_F(ModelInitTest, TreeTooDeepForItsRootIsRefusedNamingMaxL) {
    // The 12 x 5 root of 100 x 40 crops splits into 2 levels of parts, not 3;
    // the largest root into 4 levels. Deeper than 5 levels nothing splits.
    struct Case {
        int width, height, levels;
        const char* fault;  // "" when the tree is built
    };
    // For the 16 x 12 root the rows go 24, 8, 4, 2, 1 from the doubled root down to tree level 4.
    // That makes 5 levels possible, and a sixth would need half of one row.
    const Case cases[] = {
        {12, 5, 3, ""},
        {12, 5, 4, "MaxL = 4: the 4 x 1 cell node of component 0 cannot be split into the parts of tree level 3 "
                   "(one would be 2 x 0 cells); lower MaxL"},
        {16, 12, 5, ""},
        {16, 12, 6, "MaxL = 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " + std::to_string(c.levels));
        PartModel model = rootModel({{c.width, c.height}});
        try {
            initParts(model, withLevels(c.levels));
            EXPECT_STREQ(c.fault, "");
        } catch (const Error& e) {
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix. An empty fault is a prefix of anything, which is why the next check is
            // needed to fail a case that should have been built.
            EXPECT_EQ(std::string(e.what()).rfind(c.fault, 0), 0u) << e.what();
            EXPECT_STRNE(c.fault, "");
        }
    }
}

TEST_F(ModelInitTest, GridsTileEveryRootSymmetrically) {
    // The loops cover each root size between the 3 x 3 minimum and the 16 x 12 maximum that
    // initRoots can produce.
    for (int w = 3; w <= 16; ++w) {
        for (int h = 3; h <= 12; ++h) {
            PartModel model = rootModel({{w, h}});
            initParts(model, withLevels(3));
            // Level 1: a 3 x 3 grid over the doubled root, tiling it exactly.
            const ModelNode& root = model.nodes[0];
            // Each entry counts how many parts cover that cell of the doubled root, so an exact
            // tiling leaves 1 everywhere.
            std::vector<std::vector<int>> cover(static_cast<size_t>(2 * h), std::vector<int>(static_cast<size_t>(2 * w), 0));
            for (int part : root.children) {
                const ModelNode& p = model.nodes[static_cast<size_t>(part)];
                for (int y = p.anchorY; y < p.anchorY + p.height; ++y)
                    for (int x = p.anchorX; x < p.anchorX + p.width; ++x) ++cover[static_cast<size_t>(y)][static_cast<size_t>(x)];
                // Level 2: rows tile exactly, columns overlap by one when odd.
                std::vector<int> colCover(static_cast<size_t>(p.width), 0), rowCover(static_cast<size_t>(p.height), 0);
                for (int sub : p.children) {
                    const ModelNode& s = model.nodes[static_cast<size_t>(sub)];
                    // Only the top row of sub-parts is counted for columns, and only the left
                    // column for rows. Counting all four would cover each line twice and look like
                    // overlap.
                    if (s.anchorY == 0)
                        for (int x = s.anchorX; x < s.anchorX + s.width; ++x) ++colCover[static_cast<size_t>(x)];
                    if (s.anchorX == 0)
                        for (int y = s.anchorY; y < s.anchorY + s.height; ++y) ++rowCover[static_cast<size_t>(y)];
                }
                int overlap = 0, gaps = 0;
                for (int v : colCover) {
                    overlap += v > 1 ? v - 1 : 0;
                    gaps += v == 0 ? 1 : 0;
                }
                // A width of 7 gives two sub-parts of 4, so one column is covered twice; a width
                // of 6 gives 3 + 3 and no overlap.
                EXPECT_EQ(overlap, p.width % 2) << w << "x" << h;
                EXPECT_EQ(gaps, 0) << w << "x" << h;
                for (int v : rowCover) EXPECT_EQ(v, 1) << w << "x" << h;
            }
            bool exact = true;
            for (const auto& row : cover)
                for (int v : row) exact = exact && v == 1;
            EXPECT_TRUE(exact) << w << "x" << h;
            // Every node has a mirror counterpart, and the relation is
            // symmetric and reflects about the level's right edge.
            for (const ModelNode& n : model.nodes) {
                // This has to stop the test, since -1 converted to size_t would index far outside
                // the node list on the next line.
                ASSERT_GE(n.mirrorId, 0) << w << "x" << h << " node " << n.id;
                const ModelNode& m = model.nodes[static_cast<size_t>(n.mirrorId)];
                EXPECT_EQ(m.mirrorId, n.id);
                EXPECT_EQ(m.level, n.level);
                EXPECT_EQ(m.component, n.component);
                EXPECT_EQ(m.width, n.width);
                EXPECT_EQ(m.placeY, n.placeY);
                // Roots are placed in their own cells, while both deeper levels use the doubled
                // grid, so the axis of reflection depends on the level. In the 10 x 10 model a
                // part at 0 pairs with the one at 13 of width 7: 0 + 13 + 7 = 20.
                const int edge = n.level == 0 ? w : 2 * w;
                EXPECT_EQ(n.placeX + m.placeX + m.width, edge) << w << "x" << h << " node " << n.id;
            }
        }
    }
}

TEST_F(ModelInitTest, MirrorPairsOfTheTenByTenModel) {
    PartModel model = rootModel({{10, 10}});
    initParts(model, withLevels(3));
    // Each root is its own mirror partner; the two roots of a view are not linked to each other,
    // because pairing stays within a component.
    EXPECT_EQ(model.nodes[0].mirrorId, 0);
    EXPECT_EQ(model.nodes[1].mirrorId, 1);
    for (int root = 0; root < 2; ++root) {
        const std::vector<int>& parts = model.nodes[static_cast<size_t>(root)].children;
        for (int row = 0; row < 3; ++row) {
            const int left = parts[static_cast<size_t>(3 * row)];
            const int centre = parts[static_cast<size_t>(3 * row + 1)];
            const int right = parts[static_cast<size_t>(3 * row + 2)];
            EXPECT_EQ(model.nodes[static_cast<size_t>(left)].mirrorId, right);
            EXPECT_EQ(model.nodes[static_cast<size_t>(right)].mirrorId, left);
            // The centre part spans 7 to 13 of 20 columns, so its reflection is itself.
            EXPECT_EQ(model.nodes[static_cast<size_t>(centre)].mirrorId, centre);
            // The first sub-part of the left part (placeX 0) pairs with the
            // second sub-part of the right part (placeX 16) of the row.
            const int a = model.nodes[static_cast<size_t>(left)].children[0];
            // The right part starts at 13 and its second sub-part at 3 inside it, hence placeX 16.
            // With width 4 it ends at 20, the mirror image of the sub-part at 0.
            const int b = model.nodes[static_cast<size_t>(right)].children[1];
            EXPECT_EQ(model.nodes[static_cast<size_t>(a)].placeX, 0);
            EXPECT_EQ(model.nodes[static_cast<size_t>(b)].placeX, 16);
            EXPECT_EQ(model.nodes[static_cast<size_t>(a)].mirrorId, b);
        }
    }
}

TEST_F(ModelInitTest, OneLevelKeepsRootsOnly) {
    PartModel model = rootModel({{10, 10}, {7, 5}});
    // Even without parts initParts has work to do: it fills in the placement of the roots and
    // links each one to itself as its mirror.
    initParts(model, withLevels(1));
    ASSERT_EQ(model.nodes.size(), 4u);
    EXPECT_EQ(model.levelOctave, std::vector<int>{0});
    for (const ModelNode& n : model.nodes) {
        EXPECT_TRUE(n.children.empty());
        EXPECT_EQ(n.placeX, 0);
        EXPECT_EQ(n.placeY, 0);
        EXPECT_EQ(n.placeWidth, n.width);
        EXPECT_EQ(n.placeHeight, n.height);
        EXPECT_EQ(n.mirrorId, n.id);
    }
}

TEST_F(ModelInitTest, InitModelWithoutPositivesThrowsBeforeWritingModels) {
    TempDir work;
    // Both lists exist and are well formed with a count of zero, so the refusal is about having no
    // positives and not about a file that cannot be read.
    writeFile(work.path() / "PosSet.txt", "0\n");
    writeFile(work.path() / "NegSet.txt", "0\n");
    WorkingDirectory cwd(work.path());
    PartModel model;
    TrainingSet set;
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(initModel(model, set, options), Error);
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(work.path() / "PASCAL_Root_Init.txt"));
    EXPECT_FALSE(fs::exists(work.path() / "PASCAL_Part_Init.txt"));
}

// Generation and initialisation on a slice of a real dataset: the part model
// file loads back through the model reader.
TEST_F(ModelInitTest, InitialisesFromRealCarPictures) {
    const std::string dataPath = std::string(PARTDET_SHARED_DATA_DIR) + "/uiuc-cars";
    if (!fs::exists(dataPath + "/train.txt")) GTEST_SKIP() << "no dataset at " << dataPath;
    options = trainingOptions(dataPath);
    options.views = 2;
    options.levels = 3;
    options.minDetectSize = 1000;
    options.maxDetectSize = 100000;

    TempDir work;
    ImageList full, slice;
    ASSERT_TRUE(readImageList(dataPath + "/train.txt", full));
    // Entries 0, 35, 70 and so on are taken, so the slice is spread over the whole list.
    for (size_t i = 0; i < full.size(); i += 35) slice.push_back(full[i]);
    const std::string listPath = (work.path() / "train.txt").string();
    writeImageList(listPath, slice);

    WorkingDirectory cwd(work.path());
    PartModel model;
    model.classNames = {"car"};
    TrainingSet set;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The order matters: generation writes the crops and both lists into the working folder, and
    // initModel then reads them back from there.
    generateTrainingSet(model, options.dataPath, listPath);
    initModel(model, set, options);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Every car box has the same aspect, so the first of the two views
    // receives nothing and is dropped.
    EXPECT_NE(err.find("view 0"), std::string::npos) << err;
    EXPECT_NE(out.find("Generate Data Set --- FINISHED\n"), std::string::npos);
    EXPECT_NE(out.find("Read Cropped Data --- Finished!\n"), std::string::npos);
    EXPECT_NE(out.find("Init Model (Root) --- Done \nInit Model (Part) --- Done \n"), std::string::npos);

    EXPECT_GT(set.positiveCount, 0);
    EXPECT_GT(set.negativeCount, 0);
    for (const auto& p : set.positives) {
        EXPECT_GT(p.width, 0);
        EXPECT_LT(p.boxLeft, p.boxRight);
    }

    PartModel loaded;
    // The file is compared with the model in memory, so what follows checks that layout, children
    // and mirror links survive writing and reading.
    readModelFile(loaded, "PASCAL_Part_Init.txt", options.negativeBias);
    EXPECT_EQ(loaded.componentCount, 2);
    EXPECT_EQ(loaded.levelCount, 3);
    EXPECT_EQ(loaded.levelOctave, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(loaded.maxOctave, 1);
    ASSERT_EQ(loaded.nodes.size(), model.nodes.size());
    for (size_t i = 0; i < model.nodes.size(); ++i) {
        EXPECT_EQ(layoutOf(loaded.nodes[i]), layoutOf(model.nodes[i]));
        EXPECT_EQ(loaded.nodes[i].mirrorId, model.nodes[i].mirrorId);
        EXPECT_EQ(loaded.nodes[i].children, model.nodes[i].children);
        EXPECT_EQ(loaded.nodes[i].shapeWeights.size(), model.nodes[i].shapeWeights.size());
    }
    // 100 x 40 boxes: aspect peak exp(-0.92), area 4000, so 13 x 5 cells.
    EXPECT_EQ(loaded.nodes[0].width, 13);
    EXPECT_EQ(loaded.nodes[0].height, 5);
    EXPECT_EQ(loaded.nodes.size(), 2u * (1 + 9 + 36));

    PartModel roots;
    // This file holds the model as it was before the parts were added, so it has one level and the
    // two roots of the surviving view.
    readModelFile(roots, "PASCAL_Root_Init.txt", options.negativeBias);
    EXPECT_EQ(roots.nodes.size(), 2u);
    EXPECT_EQ(roots.levelCount, 1);
}

}  // namespace
}  // namespace partdet
