// Workspace, scan ranges, filter responses, placement boxes, distance
// transforms, messages and placement recovery on hand-made maps.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "DetectFixtures.h"
#include "core/StopWatch.h"
#include "detect/Scan.h"

namespace partdet {
namespace {

using testing::addPart;
using testing::finishModel;
using testing::makeLevel;
using testing::makeNode;
using testing::scanOptions;

// One root (level 0) with one part (level 1) at the given octave.
PartModel rootAndPart(int partOctave, int rootW = 3, int rootH = 3, int partW = 2, int partH = 2) {
    PartModel m;
    m.nodes.push_back(makeNode(0, 0, 0, rootW, rootH));
    addPart(m, 0, makeNode(1, 1, 0, partW, partH), 0, 0, {0, 0, 0, 0});
    finishModel(m, 1, {0, partOctave});
    return m;
}

TEST(Workspace, PreparationSetsOffsetsByOctaveAndZeroedMaps) {
    PartModel m = rootAndPart(1);
    m.groups.push_back(NodeGroup{{1}, 0});
    DetectorWorkspace ws;
    prepareWorkspace(ws, m);
    ws.nodes[1].score(5, 7) = 3.0;  // a used map is zeroed again by preparation
    ws.nodes[0].argmaxX(159, 159) = 4;
    prepareWorkspace(ws, m);

    ASSERT_EQ(ws.nodes.size(), 2u);
    EXPECT_EQ(ws.nodes[0].offsetX, -4);
    EXPECT_EQ(ws.nodes[0].offsetY, -4);
    EXPECT_EQ(ws.nodes[1].offsetX, -8);
    EXPECT_EQ(ws.nodes[1].offsetY, -8);
    for (int i = 0; i < 2; ++i) {
        const NodeWorkspace& nw = ws.nodes[static_cast<size_t>(i)];
        EXPECT_EQ(nw.nodeId, i);
        for (const auto* g : {&nw.argmaxX, &nw.argmaxY}) {
            EXPECT_EQ(g->rows(), ScoreMapSize);
            EXPECT_EQ(g->cols(), ScoreMapSize);
        }
        EXPECT_EQ(nw.score.rows(), ScoreMapSize);
        EXPECT_EQ(nw.score.cols(), ScoreMapSize);
        for (int j = 0; j < ScoreMapSize; ++j)
            for (int k = 0; k < ScoreMapSize; ++k) {
                ASSERT_EQ(nw.score(j, k), 0.0);
                ASSERT_EQ(nw.argmaxX(j, k), 0);
                ASSERT_EQ(nw.argmaxY(j, k), 0);
            }
    }
    EXPECT_EQ(ws.scanGroupIds, (std::vector<int>{0, 0}));
    EXPECT_GE(ws.detections.capacity(), 1000u);

    PartModel sameOctave = rootAndPart(0);
    prepareWorkspace(ws, sameOctave);
    EXPECT_EQ(ws.nodes[1].offsetX, -4);
}

struct RangeCase {
    std::string name;
    int rootMapW, rootMapH, rootImageW, rootImageH;
    int partMapW, partMapH, partImageW, partImageH;
    int partOctave;  // -1: roots-only model
    int rootRangeX, rootRangeY, partRangeX, partRangeY;
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }


class ScanRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ScanRanges, FollowMapImageAndChildLimits) {
    const RangeCase& c = GetParam();
    PartModel m;
    if (c.partOctave < 0) {
        m.nodes.push_back(makeNode(0, 0, 0, 3, 3));
        finishModel(m, 1, {0});
    } else {
        m = rootAndPart(c.partOctave);
    }
    FeaturePyramid pyr;
    pyr.interval = 1;
    pyr.cellSize = 8;
    // Level 0 serves octave-1 parts; level 1 is the root level.
    pyr.levels.push_back(makeLevel(c.partMapW, c.partMapH, c.partImageW, c.partImageH, 2.0));
    pyr.levels.push_back(makeLevel(c.rootMapW, c.rootMapH, c.rootImageW, c.rootImageH, 1.0));
    if (c.partOctave == 0) pyr.levels[1] = makeLevel(c.partMapW, c.partMapH, c.partImageW, c.partImageH, 1.0);
    // With an octave-0 part both nodes read level 1; the root's own numbers
    // then come from that level too.
    DetectorWorkspace ws;
    prepareWorkspace(ws, m);
    computeScanRanges(ws, m, pyr, 1);
    EXPECT_EQ(ws.nodes[0].pyramidLevel, 1);
    EXPECT_EQ(ws.nodes[0].rangeX, c.rootRangeX);
    EXPECT_EQ(ws.nodes[0].rangeY, c.rootRangeY);
    if (c.partOctave >= 0) {
        EXPECT_EQ(ws.nodes[1].pyramidLevel, 1 - c.partOctave);
        EXPECT_EQ(ws.nodes[1].rangeX, c.partRangeX);
        EXPECT_EQ(ws.nodes[1].rangeY, c.partRangeY);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanRanges,
    ::testing::Values(
        // A 32-cell map has no interior: min(16, 160) - 4 = 12 before the image cap.
        RangeCase{"EmptyInteriorMap", 32, 32, 4000, 4000, 0, 0, 0, 0, -1, 12, 12, 0, 0},
        // 500 x 375 at scale 1, s = 8: map 96 x 80, capped by 8 + 500/8 and 8 + 375/8.
        RangeCase{"ImageCap", 96, 80, 500, 375, 0, 0, 0, 0, -1, 70, 54, 0, 0},
        // Maps wider than 176 cells: roots reach 156, octave-1 parts 160.
        RangeCase{"WideMapsRootsAndParts", 208, 208, 4000, 4000, 416, 416, 8000, 8000, 1, 80, 80, 160, 160},
        RangeCase{"WideMapRootOnly", 208, 192, 4000, 4000, 0, 0, 0, 0, -1, 156, 156, 0, 0},
        // A part whose range x is 141 limits its parent to 141 / 2 = 70.
        RangeCase{"ChildLimit", 208, 208, 4000, 4000, 157, 416, 8000, 8000, 1, 70, 80, 141, 160},
        // Octave-0 part: same level, G = 1, offsets -4 for both.
        RangeCase{"SameOctavePart", 0, 0, 0, 0, 64, 60, 300, 200, 0, 44, 33, 44, 33},
        // A missing (empty) level gives no positions to the node and its parent.
        RangeCase{"EmptyPartLevel", 96, 96, 4000, 4000, 0, 0, 0, 0, 1, -8, -8, -16, -16}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

struct BoxCase {
    int width, height, octave, k, j;
    double scale;
    BoxI expected;
};

TEST(PlacementBox, RoundsNearEdgesAndAddsOneToFarEdges) {
    const std::vector<BoxCase> cases = {
        // Root of width 6 at k = 4, scale 1, s = 8: fx = 0, x2 = (int)(48 + 0.5 + 1).
        {6, 5, 0, 4, 4, 1.0, {0, 0, 49, 41}},
        // Left of the image: fx = -32 truncates toward zero after + 0.5.
        {6, 5, 0, 0, 1, 1.0, {-31, -23, 17, 17}},
        {6, 5, 0, 10, 6, 0.75, {64, 21, 129, 76}},
        // Octave-1 part (offset -8) at scale 1.5: fx = 8 / 1.5.
        {4, 3, 1, 9, 11, 1.5, {5, 16, 28, 33}},
    };
    for (const BoxCase& c : cases) {
        PartModel m = rootAndPart(1, c.width, c.height, c.width, c.height);
        DetectorWorkspace ws;
        prepareWorkspace(ws, m);
        FeaturePyramid pyr;
        pyr.cellSize = 8;
        pyr.levels.push_back(makeLevel(32, 32, 100, 100, c.scale));
        NodeWorkspace& nw = ws.nodes[static_cast<size_t>(c.octave)];
        nw.pyramidLevel = 0;
        const BoxI b = placementBox(nw, m, pyr, c.k, c.j);
        SCOPED_TRACE("k=" + std::to_string(c.k) + " scale=" + std::to_string(c.scale));
        EXPECT_EQ(b.x1, c.expected.x1);
        EXPECT_EQ(b.y1, c.expected.y1);
        EXPECT_EQ(b.x2, c.expected.x2);
        EXPECT_EQ(b.y2, c.expected.y2);
    }
}

TEST(PositionConvention, ParentPositionTimesLevelScaleIsSameImageLocation) {
    // A root at level scale s and an octave-1 part at twice that scale: root
    // position k and part position 2k give the same near edge in pixels.
    PartModel m = rootAndPart(1, 2, 2, 4, 4);
    DetectorWorkspace ws;
    prepareWorkspace(ws, m);
    for (double scale : {1.0, 0.5, std::pow(2.0, -0.3)}) {
        FeaturePyramid pyr;
        pyr.cellSize = 8;
        pyr.levels.push_back(makeLevel(32, 32, 100, 100, 2 * scale));
        pyr.levels.push_back(makeLevel(32, 32, 100, 100, scale));
        ws.nodes[0].pyramidLevel = 1;
        ws.nodes[1].pyramidLevel = 0;
        for (int k = 0; k < 40; k += 3) {
            const int G = m.levelScale[0];
            const BoxI root = placementBox(ws.nodes[0], m, pyr, k, k + 1);
            const BoxI part = placementBox(ws.nodes[1], m, pyr, G * k, G * (k + 1));
            EXPECT_EQ(root.x1, part.x1) << "k=" << k << " scale=" << scale;
            EXPECT_EQ(root.y1, part.y1) << "k=" << k << " scale=" << scale;
            // Both filters are 16 level-0 pixels wide at scale 1.
            EXPECT_EQ(root.x2 - root.x1, part.x2 - part.x1);
        }
    }
}

TEST(FilterResponse, ReadsMapCellAtPositionPlusOffsetPlusPad) {
    const ScanOptions scan = testing::scanOptions(8, 0.5f);
    for (int octave : {0, 1}) {
        PartModel m = rootAndPart(1, 3, 2, 3, 2);
        ModelNode& n = m.nodes[static_cast<size_t>(octave)];
        const int p = 7, r = 1, c = 2;
        n.hogWeights[static_cast<size_t>((p * n.height + r) * n.width + c)] = 2.0;
        n.bias = 3.0;
        FeaturePyramid pyr;
        pyr.interval = 1;
        pyr.cellSize = 8;
        pyr.levels.push_back(makeLevel(64, 64, 4000, 4000, 2.0));
        pyr.levels.push_back(makeLevel(48, 48, 4000, 4000, 1.0));
        const int hotX = 20, hotY = 17;
        pyr.levels[static_cast<size_t>(1 - octave)].map(hotX, hotY, 0, p) = 1.0;
        DetectorWorkspace ws;
        prepareWorkspace(ws, m);
        computeScanRanges(ws, m, pyr, 1);
        NodeWorkspace& nw = ws.nodes[static_cast<size_t>(octave)];
        computeFilterResponses(nw, m, pyr, scan);
        const int k = hotX - c - nw.offsetX - FeaturePadX;
        const int j = hotY - r - nw.offsetY - FeaturePadY;
        for (int jj = 0; jj < nw.rangeY; ++jj)
            for (int kk = 0; kk < nw.rangeX; ++kk)
                ASSERT_EQ(nw.score(jj, kk), (jj == j && kk == k) ? 2.0 + 1.5 : 1.5)
                    << "octave " << octave << " at " << kk << "," << jj;
    }
}

// A root and a part of width x height cells with random weights and bias,
// and a two-level pyramid filled with reals: the level under the node of
// `octave` is mapW x mapH, the other 208 x 208.
struct OneFilter {
    PartModel model;
    FeaturePyramid pyr;
};

OneFilter oneFilter(int width, int height, int mapW, int mapH, int octave, std::mt19937& rng) {
    OneFilter f;
    f.model = rootAndPart(1, width, height, width, height);
    ModelNode& n = f.model.nodes[static_cast<size_t>(octave)];
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (double& w : n.hogWeights) w = d(rng);
    n.bias = d(rng);
    f.pyr.interval = 1;
    f.pyr.cellSize = 8;
    f.pyr.levels.push_back(makeLevel(octave == 1 ? mapW : 208, octave == 1 ? mapH : 208, 8000, 8000, 2.0));
    f.pyr.levels.push_back(makeLevel(octave == 0 ? mapW : 208, octave == 0 ? mapH : 208, 8000, 8000, 1.0));
    for (PyramidLevel& level : f.pyr.levels) testing::fillReals(level.map, rng);
    return f;
}

struct FilterCase {
    int width, height, mapW, mapH, octave;
    bool tight = false;  // ranges widened by hand until the filter reaches the map's last cell
};

TEST(FilterResponse, FastPathEqualsReferenceBitForBit) {
    const ScanOptions scan = testing::scanOptions(8, 0.75f);
    const std::vector<FilterCase> cases = {
        {1, 1, 32, 32, 0},    {3, 2, 48, 40, 0},  {6, 5, 96, 80, 0},   {16, 12, 208, 192, 0},
        {5, 7, 64, 48, 1},    {16, 12, 192, 176, 1}, {2, 9, 33, 47, 0},
        // Row tails of 13 and 15 positions (the widest padded tails), odd row counts.
        {4, 3, 49, 41, 0},    {7, 4, 51, 40, 0},
        // The last row of the last plane under the filter: tails must not read past the map.
        {3, 2, 37, 30, 0, true}, {16, 12, 45, 33, 0, true}, {6, 6, 61, 40, 1, true},
    };
    std::mt19937 rng(7);
    for (const FilterCase& fc : cases) {
        OneFilter f = oneFilter(fc.width, fc.height, fc.mapW, fc.mapH, fc.octave, rng);
        const PartModel& m = f.model;
        const FeaturePyramid& pyr = f.pyr;
        DetectorWorkspace fast, ref;
        prepareWorkspace(fast, m);
        prepareWorkspace(ref, m);
        computeScanRanges(fast, m, pyr, 1);
        computeScanRanges(ref, m, pyr, 1);
        NodeWorkspace& a = fast.nodes[static_cast<size_t>(fc.octave)];
        NodeWorkspace& b = ref.nodes[static_cast<size_t>(fc.octave)];
        if (fc.tight) {
            for (NodeWorkspace* nw : {&a, &b}) {
                nw->rangeX = std::min(ScoreMapSize, fc.mapW - (nw->offsetX + FeaturePadX) - fc.width + 1);
                nw->rangeY = std::min(ScoreMapSize, fc.mapH - (nw->offsetY + FeaturePadY) - fc.height + 1);
            }
        }
        ASSERT_GT(a.rangeX, 0);
        computeFilterResponses(a, m, pyr, scan);
        computeFilterResponsesReference(b, m, pyr, scan);
        for (int j = 0; j < ScoreMapSize; ++j)
            for (int k = 0; k < ScoreMapSize; ++k)
                ASSERT_EQ(a.score(j, k), b.score(j, k))
                    << fc.width << "x" << fc.height << " map " << fc.mapW << " at " << k << "," << j;
    }
}

// Maps with zero regions, as HOG maps have (a zero frame around the picture
// on every plane but the last, which is zero inside): the fast path leaves
// out terms on entries outside their plane's nonzero extent, and must still
// give the reference's bits, with any thread count.
enum class ZeroPattern { None, HogFrame, RandomBoxes, SingleCells, NegativeZeros, InfiniteWeight, AllZero };

struct ZeroCase {
    const char* name;
    ZeroPattern pattern;
    int width, height, mapW, mapH, octave;
};

// Zeros every entry of plane p outside [x0, x1) x [y0, y1) (inside when
// `inside`); `zero` is the value written (0.0 or -0.0).
void zeroOutside(FeatureMap& M, int p, int x0, int x1, int y0, int y1, bool inside = false, double zero = 0.0) {
    for (int y = 0; y < M.height(); ++y)
        for (int x = 0; x < M.width(); ++x) {
            const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
            if (in == inside) M(x, y, 0, p) = zero;
        }
}

void applyPattern(FeatureMap& M, ZeroPattern pattern, std::mt19937& rng) {
    const int W = M.width(), H = M.height(), P = M.spectrum();
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int p = 0; p < P; ++p) {
        switch (pattern) {
            case ZeroPattern::None:
                break;
            case ZeroPattern::HogFrame:
            case ZeroPattern::InfiniteWeight:
                zeroOutside(M, p, 9, W - 13, 9, H - 11, p == P - 1);
                break;
            case ZeroPattern::RandomBoxes: {
                const int x0 = pick(0, W - 1), y0 = pick(0, H - 1);
                // Some planes keep nothing at all (x1 == x0).
                zeroOutside(M, p, x0, pick(x0, W), y0, pick(y0 + 1, H));
                break;
            }
            case ZeroPattern::SingleCells: {
                // One nonzero entry per plane, anywhere in the map: the
                // extent is that cell, at the map's edges as well.
                const int x = p % 4 == 0 ? 0 : p % 4 == 1 ? W - 1 : pick(0, W - 1);
                const int y = p % 3 == 0 ? 0 : p % 3 == 1 ? H - 1 : pick(0, H - 1);
                zeroOutside(M, p, x, x + 1, y, y + 1);
                break;
            }
            case ZeroPattern::NegativeZeros:
                zeroOutside(M, p, 5 + p % 7, W - 3 - p % 5, 4 + p % 3, H - 6, false, p % 2 == 0 ? -0.0 : 0.0);
                break;
            case ZeroPattern::AllZero:
                zeroOutside(M, p, 0, 0, 0, 0);
                break;
        }
    }
}

TEST(FilterResponse, ZeroRegionsLeaveTheSumsUnchanged) {
    const ScanOptions scan = testing::scanOptions(8, 0.75f);
    const std::vector<ZeroCase> cases = {
        {"frame 6x5", ZeroPattern::HogFrame, 6, 5, 96, 80, 0},
        {"frame 3x2 octave 1", ZeroPattern::HogFrame, 3, 2, 64, 56, 1},
        {"frame 11x4, row tails", ZeroPattern::HogFrame, 11, 4, 51, 41, 0},
        {"random boxes 5x4", ZeroPattern::RandomBoxes, 5, 4, 72, 60, 0},
        {"random boxes 7x3 octave 1", ZeroPattern::RandomBoxes, 7, 3, 80, 70, 1},
        {"random boxes 1x1", ZeroPattern::RandomBoxes, 1, 1, 40, 33, 0},
        {"single cells 4x6", ZeroPattern::SingleCells, 4, 6, 60, 52, 0},
        {"single cells 9x5", ZeroPattern::SingleCells, 9, 5, 45, 38, 0},
        {"negative zeros 6x3", ZeroPattern::NegativeZeros, 6, 3, 70, 48, 0},
        {"infinite weight, frame 5x4", ZeroPattern::InfiniteWeight, 5, 4, 64, 50, 0},
        {"all zero 4x4", ZeroPattern::AllZero, 4, 4, 48, 48, 0},
        // 49 positions a row: the last strip holds one kept position, whose
        // last filter column is the last map column the scan reads.
        {"no zeros 5x4, one-position tail", ZeroPattern::None, 5, 4, 69, 60, 0},
    };
    std::mt19937 rng(11);
    for (const ZeroCase& zc : cases) {
        OneFilter f = oneFilter(zc.width, zc.height, zc.mapW, zc.mapH, zc.octave, rng);
        PartModel& m = f.model;
        FeaturePyramid& pyr = f.pyr;
        std::vector<double>& weights = m.nodes[static_cast<size_t>(zc.octave)].hogWeights;
        if (zc.pattern == ZeroPattern::InfiniteWeight) weights[weights.size() / 3] = INFINITY;
        for (PyramidLevel& level : pyr.levels) applyPattern(level.map, zc.pattern, rng);
        DetectorWorkspace ref;
        prepareWorkspace(ref, m);
        computeScanRanges(ref, m, pyr, 1);
        const NodeWorkspace& b = ref.nodes[static_cast<size_t>(zc.octave)];
        ASSERT_GT(b.rangeX, 0) << zc.name;
        computeFilterResponsesReference(ref.nodes[static_cast<size_t>(zc.octave)], m, pyr, scan);
        for (int threads : {1, 4}) {
            for (bool wholeLevel : {false, true}) {
                DetectorWorkspace fast;
                prepareWorkspace(fast, m);
                computeScanRanges(fast, m, pyr, 1);
                NodeWorkspace& a = fast.nodes[static_cast<size_t>(zc.octave)];
                if (wholeLevel)
                    computeLevelResponses(fast, m, pyr, scan, threads);
                else
                    computeFilterResponses(a, m, pyr, scan, threads);
                for (int j = 0; j < b.rangeY; ++j)
                    for (int k = 0; k < b.rangeX; ++k) {
                        const double got = a.score(j, k), want = b.score(j, k);
                        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                            << zc.name << ", " << threads << " threads, " << (wholeLevel ? "level" : "node") << ": "
                            << got << " against " << want << " at " << k << "," << j;
                    }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Distance transform

struct TransformCase {
    std::string name;
    int width, height, anchorX, anchorY, rangeX, rangeY;
    std::vector<double> weights;
    bool integerMap;  // small integers: many exact ties
};
void PrintTo(const TransformCase& c, std::ostream* os) { *os << c.name; }


class DistanceTransform : public ::testing::TestWithParam<TransformCase> {};

TEST_P(DistanceTransform, FastPathEqualsReference) {
    const TransformCase& c = GetParam();
    PartModel m = rootAndPart(1, 3, 3, c.width, c.height);
    ModelNode& part = m.nodes[1];
    part.anchorX = c.anchorX;
    part.anchorY = c.anchorY;
    part.shapeWeights = c.weights;
    DetectorWorkspace fast, ref;
    prepareWorkspace(fast, m);
    prepareWorkspace(ref, m);
    std::mt19937 rng(11);
    FeatureMap noise(ScoreMapSize, ScoreMapSize, 1, 1);
    if (c.integerMap)
        testing::fillIntegers(noise, rng, -2, 2);
    else
        testing::fillReals(noise, rng);
    for (DetectorWorkspace* ws : {&fast, &ref}) {
        NodeWorkspace& nw = ws->nodes[1];
        nw.rangeX = c.rangeX;
        nw.rangeY = c.rangeY;
        for (int j = 0; j < ScoreMapSize; ++j)
            for (int k = 0; k < ScoreMapSize; ++k) {
                nw.score(j, k) = noise(k, j);
                nw.argmaxX(j, k) = -7;  // outside the ranges these must survive
                nw.argmaxY(j, k) = -9;
            }
    }
    distanceTransform(m, fast, 1);
    distanceTransformReference(m, ref, 1);
    const NodeWorkspace& a = fast.nodes[1];
    const NodeWorkspace& b = ref.nodes[1];
    for (int j = 0; j < ScoreMapSize; ++j)
        for (int k = 0; k < ScoreMapSize; ++k) {
            ASSERT_EQ(a.score(j, k), b.score(j, k)) << k << "," << j;
            ASSERT_EQ(a.argmaxX(j, k), b.argmaxX(j, k)) << k << "," << j;
            ASSERT_EQ(a.argmaxY(j, k), b.argmaxY(j, k)) << k << "," << j;
            if (j >= c.rangeY || k >= c.rangeX) {
                ASSERT_EQ(a.score(j, k), noise(k, j));
                ASSERT_EQ(a.argmaxX(j, k), -7);
            } else {
                ASSERT_GE(a.argmaxX(j, k), 0);
                ASSERT_LT(a.argmaxX(j, k), c.rangeX);
                ASSERT_GE(a.argmaxY(j, k), 0);
                ASSERT_LT(a.argmaxY(j, k), c.rangeY);
            }
        }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DistanceTransform,
    ::testing::Values(
        TransformCase{"ZeroWeightsTies", 4, 3, 1, 2, 30, 25, {0, 0, 0, 0}, true},
        TransformCase{"QuadraticTies", 5, 4, 2, 1, 40, 33, {0.5, 0.25, 0.25, -0.5}, true},
        TransformCase{"QuadraticReals", 6, 6, 3, 0, 57, 44, {0.01, -0.02, 0.03, 0.004}, false},
        TransformCase{"FullMaps", 16, 12, 5, 7, 160, 160, {0.1, 0.0, 0.2, 0.1}, false},
        TransformCase{"NegativeQuadratic", 3, 3, 0, 0, 20, 20, {-0.25, 0.5, -0.5, 0.0}, true},
        TransformCase{"WindowOfOne", 1, 1, 2, 3, 17, 9, {1, 1, 1, 1}, false},
        // Expected positions past the range: empty windows take the last column/row.
        TransformCase{"AnchorPastRange", 2, 2, 14, 11, 10, 8, {0.5, 0.5, 0.5, 0.5}, true},
        // Anchors before the first column/row: empty windows take column/row 0.
        TransformCase{"AnchorBeforeRange", 2, 3, -6, -9, 12, 12, {0.25, 0.0, 0.25, 0.0}, true},
        TransformCase{"OnePosition", 4, 4, 0, 0, 1, 1, {1, 2, 3, 4}, false}),
    [](const ::testing::TestParamInfo<TransformCase>& info) { return info.param.name; });

TEST(DistanceTransformRules, ZeroWeightsPickTopmostRowThenLeftmostColumn) {
    PartModel m = rootAndPart(1, 3, 3, 3, 3);  // window +-2
    DetectorWorkspace ws;
    prepareWorkspace(ws, m);
    NodeWorkspace& nw = ws.nodes[1];
    nw.rangeX = 10;
    nw.rangeY = 10;
    // Equal maxima at (x 5, y 4), (x 3, y 5) and (x 4, y 4): the topmost row
    // wins, in it the leftmost column.
    nw.score(4, 5) = 2.0;
    nw.score(5, 3) = 2.0;
    nw.score(4, 4) = 2.0;
    distanceTransform(m, ws, 1);
    EXPECT_EQ(nw.score(4, 4), 2.0);
    EXPECT_EQ(nw.argmaxY(4, 4), 4);
    EXPECT_EQ(nw.argmaxX(4, 4), 4);
    // From expected (x 2, y 6) the window x 0..4, y 4..8 holds two of them.
    EXPECT_EQ(nw.argmaxY(6, 2), 4);
    EXPECT_EQ(nw.argmaxX(6, 2), 4);
    // An empty-looking window (all zeros) keeps the smallest x', y'.
    EXPECT_EQ(nw.argmaxX(9, 9), 7);
    EXPECT_EQ(nw.argmaxY(0, 9), 0);
}

TEST(DistanceTransformRules, EmptyWindowTakesLastColumnWithFullCost) {
    PartModel m = rootAndPart(1, 3, 3, 2, 2);  // window +-1
    m.nodes[1].anchorX = 10;
    m.nodes[1].shapeWeights = {1.0, 0.0, 0.0, 0.0};
    DetectorWorkspace ws;
    prepareWorkspace(ws, m);
    NodeWorkspace& nw = ws.nodes[1];
    nw.rangeX = 6;
    nw.rangeY = 1;
    for (int k = 0; k < 6; ++k) nw.score(0, k) = 10.0 * k;
    distanceTransform(m, ws, 1);
    // X = 0: a = 10, window 9 ... 5 is empty; candidate x' = 5 costs 25.
    EXPECT_EQ(nw.argmaxX(0, 0), 5);
    EXPECT_EQ(nw.score(0, 0), 50.0 - 25.0);
    // X = 3: a = 13, candidate 5 costs 64.
    EXPECT_EQ(nw.score(0, 3), 50.0 - 64.0);
}

TEST(DistanceTransformRules, OnlyNodesWithFourShapeWeightsAreTransformed) {
    for (size_t count : {0u, 2u, 3u, 5u}) {
        PartModel m = rootAndPart(1);
        m.nodes[1].shapeWeights.assign(count, 1.0);
        DetectorWorkspace ws;
        prepareWorkspace(ws, m);
        NodeWorkspace& nw = ws.nodes[1];
        nw.rangeX = nw.rangeY = 8;
        nw.score(3, 3) = 5.0;
        nw.argmaxX(2, 2) = 42;
        const int stops = watches.solverAndTransforms.stops;
        distanceTransform(m, ws, 1);
        EXPECT_EQ(nw.score(3, 3), 5.0) << count;
        EXPECT_EQ(nw.score(3, 4), 0.0) << count;
        EXPECT_EQ(nw.argmaxX(2, 2), 42) << count;
        EXPECT_EQ(watches.solverAndTransforms.stops, stops) << count;
    }
    PartModel m = rootAndPart(1);
    DetectorWorkspace ws;
    prepareWorkspace(ws, m);
    ws.nodes[1].rangeX = ws.nodes[1].rangeY = 8;
    const int stops = watches.solverAndTransforms.stops;
    distanceTransform(m, ws, 1);
    EXPECT_EQ(watches.solverAndTransforms.stops, stops + 1);  // transforms are timed on the solverAndTransforms watch
}

// ---------------------------------------------------------------------------
// Whole part models against a brute-force search over all part placements.

struct TreeCase {
    std::string name;
    std::vector<double> shape1, shape2;  // part 2: three weights = untransformed
    int anchor1X, anchor1Y, anchor2X, anchor2Y;
};
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }


struct Choice {
    double value;
    int x, y;
};

// Best placement of part `c` for the expected position (X + anchorX,
// Y + anchorY), rows outer, columns inner, strictly larger replaces.
Choice bruteForce(const ModelNode& c, const NodeWorkspace& resp, int X, int Y) {
    const std::vector<double>& w = c.shapeWeights;
    const int a = X + c.anchorX, b = Y + c.anchorY;
    auto window = [](int centre, int half, int range, int& lo, int& hi) {
        lo = std::max(centre - half, 0);
        hi = std::min(centre + half, range - 1);
        if (lo > hi) lo = hi = std::max(hi, 0);
    };
    int xlo, xhi, ylo, yhi;
    window(a, c.width - 1, resp.rangeX, xlo, xhi);
    window(b, c.height - 1, resp.rangeY, ylo, yhi);
    Choice best{-std::numeric_limits<double>::infinity(), -1, -1};
    for (int yp = ylo; yp <= yhi; ++yp)
        for (int xp = xlo; xp <= xhi; ++xp) {
            const int d = a - xp, e = b - yp;
            const double v = resp.score(yp, xp) - w[0] * (d * d) - w[1] * d - w[2] * (e * e) - w[3] * e;
            if (v > best.value) best = {v, xp, yp};
        }
    return best;
}

class TreeAgainstBruteForce : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeAgainstBruteForce, TotalsPlacementsAndShapeFeatures) {
    const TreeCase& tc = GetParam();
    const ScanOptions scan = testing::scanOptions(8, 1.0f);
    // Component 0: root 0 with parts 2 and 3 at octave 1; component 1: root 1 alone.
    PartModel m;
    m.nodes.push_back(makeNode(0, 0, 0, 3, 3));
    m.nodes.push_back(makeNode(1, 0, 1, 2, 4));
    addPart(m, 0, makeNode(2, 1, 0, 2, 2), tc.anchor1X, tc.anchor1Y, tc.shape1);
    addPart(m, 0, makeNode(3, 1, 0, 3, 2), tc.anchor2X, tc.anchor2Y, tc.shape2);
    finishModel(m, 2, {0, 1});
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> wd(-1, 1);
    for (ModelNode& n : m.nodes) {
        for (double& w : n.hogWeights) w = wd(rng);
        n.bias = wd(rng);
    }
    FeaturePyramid pyr;
    pyr.interval = 1;
    pyr.cellSize = 8;
    pyr.levels.push_back(makeLevel(64, 64, 320, 240, 2.0));
    pyr.levels.push_back(makeLevel(48, 48, 160, 120, 1.0));
    testing::fillIntegers(pyr.levels[0].map, rng, -1, 1);
    testing::fillIntegers(pyr.levels[1].map, rng, -1, 1);

    DetectorWorkspace ws, resp;
    prepareWorkspace(ws, m);
    prepareWorkspace(resp, m);
    computeScanRanges(ws, m, pyr, 1);
    computeScanRanges(resp, m, pyr, 1);
    for (int id = 0; id < 4; ++id) {
        computeFilterResponses(ws.nodes[static_cast<size_t>(id)], m, pyr, scan);
        computeFilterResponsesReference(resp.nodes[static_cast<size_t>(id)], m, pyr, scan);
    }
    passMessages(m, pyr, ws, scan.threads);

    const NodeWorkspace& root = ws.nodes[0];
    ASSERT_EQ(root.rangeX, 24);  // limited by the parts' range 48 / 2
    ASSERT_EQ(root.rangeY, 23);  // image cap 8 + 120 / 8
    std::vector<double> shapeFeatures(8, 99.0);
    for (int j = 0; j < root.rangeY; ++j)
        for (int k = 0; k < root.rangeX; ++k) {
            double expected = resp.nodes[0].score(j, k);
            std::vector<Choice> choices;
            for (int c : {2, 3}) {
                const ModelNode& part = m.nodes[static_cast<size_t>(c)];
                const NodeWorkspace& pr = resp.nodes[static_cast<size_t>(c)];
                if (part.shapeWeights.size() == 4) {
                    choices.push_back(bruteForce(part, pr, 2 * k, 2 * j));
                    expected += choices.back().value;
                } else {
                    choices.push_back({0.0, -1, -1});
                    expected += pr.score(2 * j, 2 * k);
                }
            }
            ASSERT_EQ(root.score(j, k), expected) << "root position " << k << "," << j;

            PlacementRecord rec;
            rec.component = 0;
            rec.shapeFeatures = shapeFeatures.data();
            recoverPlacements(rec, m, ws, 0, k, j);
            ASSERT_EQ(rec.partPositions.size(), 8u);
            EXPECT_EQ(rec.partPositions[0], k + 4);  // root: position - 4 + 8
            EXPECT_EQ(rec.partPositions[1], j + 4);
            EXPECT_EQ(rec.partPositions[2], -1);  // other component's root
            EXPECT_EQ(rec.partPositions[3], -1);
            for (int i = 0; i < 2; ++i) {
                const int c = 2 + i;
                const ModelNode& part = m.nodes[static_cast<size_t>(c)];
                double* f = shapeFeatures.data() + part.shapeOffset;
                if (part.shapeWeights.size() != 4) continue;
                ASSERT_EQ(rec.partPositions[static_cast<size_t>(2 * c)], choices[static_cast<size_t>(i)].x)
                    << "part " << c << " for root " << k << "," << j;
                ASSERT_EQ(rec.partPositions[static_cast<size_t>(2 * c + 1)], choices[static_cast<size_t>(i)].y);
                const double dx = choices[static_cast<size_t>(i)].x - (2 * k + part.anchorX);
                const double dy = choices[static_cast<size_t>(i)].y - (2 * j + part.anchorY);
                EXPECT_EQ(f[0], -dx * dx);
                EXPECT_EQ(f[1], dx);
                EXPECT_EQ(f[2], -dy * dy);
                EXPECT_EQ(f[3], dy);
            }
        }

    // The root without parts keeps its response as its total score.
    for (int j = 0; j < ws.nodes[1].rangeY; ++j)
        for (int k = 0; k < ws.nodes[1].rangeX; ++k) ASSERT_EQ(ws.nodes[1].score(j, k), resp.nodes[1].score(j, k));
    PlacementRecord alone;
    alone.component = 1;
    recoverPlacements(alone, m, ws, 1, 3, 2);
    EXPECT_EQ(alone.partPositions, (std::vector<int>{-1, -1, 7, 6, -1, -1, -1, -1}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TreeAgainstBruteForce,
    ::testing::Values(TreeCase{"ZeroShapeWeights", {0, 0, 0, 0}, {0, 0, 0, 0}, 1, 1, 3, 0},
                      TreeCase{"QuadraticCosts", {0.5, 0.25, 0.25, -0.5}, {0.25, 0, 0.5, 0.5}, 1, 1, 3, 0},
                      TreeCase{"AnchorsPastChildRange", {0.5, 0.5, 0.25, 0}, {0.25, -0.25, 0.25, 0.25}, 5, 2,
                               4, 6},
                      TreeCase{"UntransformedSecondPart", {0.25, 0, 0.25, 0}, {1, 1, 1}, 2, 1, 0, 0}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

TEST(RecoverPlacements, ShapeFeaturesAreSinglePrecisionAndZeroedFirst) {
    // A displacement of 3 gives exactly -9, 3, ...; features beyond the
    // component's shape length are left alone.
    PartModel m = rootAndPart(1, 3, 3, 4, 4);
    m.nodes[1].anchorX = 2;
    m.nodes[1].anchorY = 1;
    DetectorWorkspace ws;
    prepareWorkspace(ws, m);
    ws.nodes[1].argmaxX(6, 4) = 9;  // root (2, 3) -> expected (6, 7) in the part's grid
    ws.nodes[1].argmaxY(6, 4) = 3;
    std::vector<double> f = {7, 7, 7, 7, 7};
    PlacementRecord rec;
    rec.component = 0;
    rec.shapeFeatures = f.data();
    recoverPlacements(rec, m, ws, 0, 2, 3);
    EXPECT_EQ(rec.partPositions, (std::vector<int>{6, 7, 9, 3}));
    EXPECT_EQ(f, (std::vector<double>{-9.0, 3.0, -16.0, -4.0, 7.0}));
}

}  // namespace
}  // namespace partdet
