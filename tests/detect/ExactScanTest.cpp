// The exact scan against the dense scan, bit for bit: root scores, the
// children's argmaxes, which positions pass a threshold, and the bound law.

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "tests/detect/DetectFixtures.h"
#include "detect/ExactScan.h"
#include "detect/Scan.h"

namespace partdet {
namespace {

using testing::addPart;
using testing::finishModel;
using testing::makeLevel;
using testing::makeNode;

// Copies the object representation, so the comparison tells -0.0 from 0.0, which == on doubles
// takes as equal.
std::uint64_t bitsOf(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

enum class Fill { Integers, NonNegative, Signed };

struct Case {
    const char* name;
    int roots;            // components, each a root with `parts` parts
    int parts;
    int rootW, rootH, partW, partH;
    int mapW, mapH;       // root level map; the part level is twice as large
    Fill fill;
    bool edgeAnchors;     // anchors at and beyond the root's far edges
    int weightSpread;     // integer weights in [-spread, spread] (ties when small)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Models of `roots` components, each a root and parts one octave finer, the
// weights small integers scaled by 1/8 (exact sums: real ties) or reals.
PartModel makeModel(const Case& c, std::mt19937& rng) {
    PartModel m;
    // The root ids come first, 0 to roots - 1, and the parts count on from there. With 2 roots of
    // 3 parts, root 0 gets ids 2 to 4 and root 1 gets 5 to 7.
    for (int r = 0; r < c.roots; ++r) m.nodes.push_back(makeNode(r, 0, r, c.rootW, c.rootH));
    std::uniform_int_distribution<int> wd(-c.weightSpread, c.weightSpread);
    // A root of rootW cells spans 2 * rootW cells of the part level, so these anchors keep the
    // part window inside the root. With rootW 3 and partW 2, x runs from 0 to 4. The distributions
    // need 2 * root size >= part size.
    std::uniform_int_distribution<int> ax(0, 2 * c.rootW - c.partW), ay(0, 2 * c.rootH - c.partH);
    std::uniform_real_distribution<double> def(0.0, 0.2), lin(-0.1, 0.1);
    int id = c.roots;
    for (int r = 0; r < c.roots; ++r)
        for (int p = 0; p < c.parts; ++p) {
            int x = ax(rng), y = ay(rng);
            // For rootW 3 this puts x at 7, beyond the 6 cells the root spans. The random anchor
            // is drawn first and then replaced, so the edge cases use up as many random numbers as
            // the others.
            if (c.edgeAnchors && p == 0) x = 2 * c.rootW + 1, y = 2 * c.rootH + 1;  // window past the range's end
            if (c.edgeAnchors && p == 1) x = -(c.partW + 1), y = 0;                   // window before its start
            // A braced list is evaluated left to right, which fixes the order of the four draws.
            std::vector<double> shape = {def(rng), lin(rng), def(rng), lin(rng)};
            // 0.125 is exact in binary, so costs over integer offsets add up without rounding and
            // equal sums stay equal. Random coefficients would break the ties this case is there
            // for.
            if (c.weightSpread <= 1) shape = {0.125, 0.0, 0.125, 0.0};
            addPart(m, r, makeNode(id++, 1, r, c.partW, c.partH), x, y, shape);
        }
    for (ModelNode& n : m.nodes) {
        // A spread of 1 gives -0.125, 0 and 0.125, and a spread of 40 gives steps of 0.125 from -5
        // to 5.
        for (double& w : n.hogWeights) w = wd(rng) / 8.0;
        n.bias = wd(rng) / 8.0;
    }
    finishModel(m, c.roots, {0, 1});
    return m;
}

// With interval 1, level 0 is one octave finer than level 1. For mapW 30 the maps are 60 and 30
// cells wide and the picture width is 8 * (60 - 16) = 352.
FeaturePyramid makePyramid(const Case& c, std::mt19937& rng) {
    FeaturePyramid pyr;
    pyr.interval = 1;
    pyr.cellSize = 8;
    pyr.levels.push_back(makeLevel(2 * c.mapW, 2 * c.mapH, 8 * (2 * c.mapW - 16), 8 * (2 * c.mapH - 16), 2.0));
    pyr.levels.push_back(makeLevel(c.mapW, c.mapH, 8 * (2 * c.mapW - 16), 8 * (2 * c.mapH - 16), 1.0));
    for (PyramidLevel& level : pyr.levels) {
        FeatureMap& map = level.map;
        if (c.fill == Fill::Integers) {
            testing::fillIntegers(map, rng, 0, 2);
        } else {
            testing::fillReals(map, rng);
            // The absolute value is taken after the fill, so NonNegative and Signed draw their
            // numbers in the same way and differ in sign alone.
            if (c.fill == Fill::NonNegative)
                for (std::size_t i = 0; i < map.size(); ++i) map.data()[i] = std::fabs(map.data()[i]);
        }
        // A zero frame, as HOG maps have.
        for (int p = 0; p < map.spectrum(); ++p)
            for (int y = 0; y < map.height(); ++y)
                for (int x = 0; x < map.width(); ++x)
                    if (x < 3 || y < 2 || x >= map.width() - 3) map(x, y, 0, p) = 0.0;
    }
    pyr.width = 8 * (2 * c.mapW - 16);
    pyr.height = 8 * (2 * c.mapH - 16);
    return pyr;
}

// Root scores and children's argmaxes of the dense scan of root level 1.
struct DenseLevel {
    std::vector<std::vector<double>> score;  // per root, rangeY x rangeX
    // Indexed by node id, unlike score, which is indexed by the position in scannedRoots.
    std::vector<Grid<int>> argX, argY;       // per node
};

// The ranges must be set before the responses, and the responses before the messages that add the
// parts to the root scores. The results are copied out, so they no longer depend on the workspace.
DenseLevel denseLevel(DetectorWorkspace& ws, const PartModel& m, const FeaturePyramid& pyr, const ScanOptions& o) {
    computeScanRanges(ws, m, pyr, 1);
    computeLevelResponses(ws, m, pyr, o, 1);
    passMessages(m, pyr, ws, 1);
    DenseLevel d;
    for (int r : scannedRoots(m, ws)) {
        const NodeWorkspace& nw = ws.nodes[static_cast<size_t>(r)];
        std::vector<double> s;
        // Row by row, so position (j, k) lands at j * rangeX + k, the index the test reads it back
        // with.
        for (int j = 0; j < nw.rangeY; ++j)
            for (int k = 0; k < nw.rangeX; ++k) s.push_back(nw.score(j, k));
        d.score.push_back(s);
    }
    for (const NodeWorkspace& nw : ws.nodes) {
        d.argX.push_back(nw.argmaxX);
        d.argY.push_back(nw.argmaxY);
    }
    return d;
}

class ExactScan : public ::testing::TestWithParam<Case> {};

TEST_P(ExactScan, EqualsDenseBitForBit) {
    const Case& c = GetParam();
    // One seeded generator feeds the model first and the pyramid second. Swapping the two calls
    // would change the data of every case.
    std::mt19937 rng(7);
    const PartModel m = makeModel(c, rng);
    const FeaturePyramid pyr = makePyramid(c, rng);
    ScanOptions o = testing::scanOptions(8, 1.0f, 3, 1);
    // Separate workspaces, so the exact scan cannot pick up a score that the dense scan left
    // behind.
    DetectorWorkspace dense, exact;
    prepareWorkspace(dense, m);
    prepareWorkspace(exact, m);
    ASSERT_TRUE(exactScanApplies(m, exact));
    const DenseLevel d = denseLevel(dense, m, pyr, o);

    // Thresholds below every score, at scores (the median, the largest: not
    // above themselves) and above every score.
    std::vector<double> all;
    for (const auto& s : d.score) all.insert(all.end(), s.begin(), s.end());
    ASSERT_FALSE(all.empty());
    std::vector<double> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    // With 100 scores these are the entries at 50 and 90 between the two ends. A threshold equal
    // to a score tests the strict comparison: that score itself must not pass.
    const std::vector<double> thresholds = {sorted.front() - 1.0, sorted[sorted.size() / 2], sorted[sorted.size() * 9 / 10],
                                            sorted.back(), sorted.back() + 1.0};
    for (bool bounds : {true, false})
        for (double t : thresholds) {
            SCOPED_TRACE(::testing::Message() << "bounds " << bounds << ", threshold " << t);
            // One workspace serves all ten combinations of bounds and threshold, so anything left
            // over from an earlier run would show up as a mismatch here.
            beginExactLevel(exact, m, pyr, 1, o, 1, bounds);
            const std::vector<int>& roots = scannedRoots(m, exact);
            for (size_t i = 0; i < roots.size(); ++i) {
                const NodeWorkspace& nw = exact.nodes[static_cast<size_t>(roots[i])];
                // The bound law is checked before resolveAbove runs. A bound below the dense score
                // could rule out a position that in truth passes the threshold.
                for (int j = 0; j < nw.rangeY; ++j)
                    for (int k = 0; k < nw.rangeX; ++k)
                        ASSERT_GE(exactBound(exact, roots[i], k, j),
                                  d.score[i][static_cast<size_t>(j * nw.rangeX + k)]);
            }
            resolveAbove(exact, m, pyr, t, o, 2);
            int passed = 0;
            for (size_t i = 0; i < roots.size(); ++i) {
                const int r = roots[i];
                const NodeWorkspace& nw = exact.nodes[static_cast<size_t>(r)];
                for (int j = 0; j < nw.rangeY; ++j)
                    for (int k = 0; k < nw.rangeX; ++k) {
                        const double want = d.score[i][static_cast<size_t>(j * nw.rangeX + k)];
                        const double got = nw.score(j, k);
                        // Both scans must put the position on the same side of the threshold. At
                        // or below it nothing more is asked, so the exact scan may leave a value
                        // there that differs from the dense score.
                        ASSERT_EQ(want > t, got > t) << "root " << r << " at " << k << ", " << j;
                        if (!(want > t)) continue;
                        ++passed;
                        ASSERT_EQ(bitsOf(want), bitsOf(got)) << "root " << r << " at " << k << ", " << j;
                        for (int child : m.nodes[static_cast<size_t>(r)].children) {
                            const NodeWorkspace& cw = exact.nodes[static_cast<size_t>(child)];
                            const size_t ci = static_cast<size_t>(child);
                            // The part maps are twice as fine, so root position (3, 5) reads its
                            // part at (6, 10). Where several placements score the same, both scans
                            // have to pick the same one.
                            ASSERT_EQ(d.argX[ci](2 * j, 2 * k), cw.argmaxX(2 * j, 2 * k)) << "part " << child;
                            ASSERT_EQ(d.argY[ci](2 * j, 2 * k), cw.argmaxY(2 * j, 2 * k)) << "part " << child;
                        }
                    }
            }
            // Below the smallest score every position has to pass, which also proves that the
            // loops above visited all of them.
            if (t < sorted.front()) EXPECT_EQ(passed, static_cast<int>(all.size()));
            // Holds for the last two thresholds, the largest score and the one above it.
            if (t >= sorted.back()) EXPECT_EQ(passed, 0);
        }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExactScan,
    ::testing::Values(Case{"IntegerTies", 2, 3, 3, 3, 2, 2, 30, 27, Fill::Integers, false, 1},
                      Case{"IntegerSpread", 2, 4, 4, 3, 3, 3, 32, 28, Fill::Integers, false, 4},
                      Case{"NonNegativeReals", 2, 4, 5, 4, 4, 3, 30, 26, Fill::NonNegative, false, 40},
                      Case{"SignedReals", 1, 3, 4, 4, 3, 3, 28, 24, Fill::Signed, false, 40},
                      Case{"AnchorsAtTheEdges", 2, 3, 3, 3, 3, 2, 30, 28, Fill::NonNegative, true, 40},
                      Case{"OneCellFilters", 1, 2, 1, 1, 1, 1, 28, 28, Fill::Integers, false, 2},
                      Case{"NoParts", 2, 0, 3, 3, 1, 1, 28, 28, Fill::NonNegative, false, 40}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A model the exact scan does not take (a part with its own part) is
// refused, so its readers scan it densely.
TEST(ExactScanApplies, OnlyRootsWithLeafParts) {
    PartModel m;
    m.nodes.push_back(makeNode(0, 0, 0, 3, 3));
    addPart(m, 0, makeNode(1, 1, 0, 2, 2), 0, 0, {0.1, 0, 0.1, 0});
    finishModel(m, 1, {0, 1});
    DetectorWorkspace ws;
    prepareWorkspace(ws, m);
    EXPECT_TRUE(exactScanApplies(m, ws));
    // Copied while node 1 is still a leaf, so m stays acceptable for the cases further down.
    PartModel deep = m;
    addPart(deep, 1, makeNode(2, 2, 0, 1, 1), 0, 0, {0.1, 0, 0.1, 0});
    finishModel(deep, 1, {0, 1, 1});
    // The workspace is prepared again for each model, since exactScanApplies is given both and
    // they have to belong together.
    prepareWorkspace(ws, deep);
    EXPECT_FALSE(exactScanApplies(deep, ws));
    // Starts from m and not from deep, so that the infinite weight is the one reason to refuse.
    // Infinity times a zero feature is NaN, which cannot be ordered against a bound.
    PartModel infinite = m;
    infinite.nodes[1].hogWeights[3] = std::numeric_limits<double>::infinity();
    prepareWorkspace(ws, infinite);
    EXPECT_FALSE(exactScanApplies(infinite, ws));
    PartModel rootTransform = m;
    // Here the root itself carries shape weights, while the part stays an ordinary leaf.
    rootTransform.nodes[0].shapeWeights = {0.1, 0, 0.1, 0};
    prepareWorkspace(ws, rootTransform);
    EXPECT_FALSE(exactScanApplies(rootTransform, ws));
}

}  // namespace
}  // namespace partdet
