// Placement searches on a real pyramid of a synthetic picture, and the
// agreement between detector scores, placement features, the solver's
// cached scores and a rescan with the trained weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

#include "detect/ExactScan.h"
#include "detect/Placement.h"
#include "detect/Scan.h"
#include "features/ImageIO.h"
#include "features/Pyramid.h"
#include "model/ModelSetup.h"
#include "tests/support/Console.h"
#include "tests/support/Files.h"
#include "tests/support/ModelBuilders.h"
#include "tests/support/TempDir.h"
#include "train/ExampleStore.h"
#include "train/Mining.h"
#include "train/Relabel.h"
#include "train/Smo.h"

namespace partdet {
namespace {

// One view: component 0 and its mirror 1, each a 3 x 2 root with one 2 x 2
// part at twice the resolution.
PartModel scanModel(std::mt19937& gen) {
    PartModel m;
    m.componentCount = 2;
    m.nodeCount = 4;
    m.levelCount = 2;
    m.levelOctave = {0, 1};
    m.maxOctave = 1;
    m.componentView = {0, 0};
    m.nodes.resize(4);
    std::uniform_real_distribution<double> w(-0.5, 0.5);
    for (int c = 0; c < 2; ++c) {
        ModelNode& r = m.nodes[static_cast<size_t>(c)];
        r = testing::makeNode(c, 0, c, 3, 2);
        r.children = {2 + c};
        ModelNode& p = m.nodes[static_cast<size_t>(2 + c)];
        p = testing::makeNode(2 + c, 1, c, 2, 2);
        p.parentId = c;
        p.anchorX = 1 + c;
        p.anchorY = 1;
        p.shapeCount = 4;
    }
    for (ModelNode& n : m.nodes) {
        n.hogWeights.resize(static_cast<size_t>(n.hogCount));
        for (double& x : n.hogWeights) x = w(gen);
        n.bias = n.level == 0 ? w(gen) : 0.0;  // training keeps part biases at 0
        if (n.shapeCount) n.shapeWeights = {0.05, w(gen) * 0.1, 0.08, w(gen) * 0.1};
    }
    m.groups.resize(1);
    m.groups[0].nodeIds = {0, 1};
    m.groups[0].scanGroup = 0;
    computeWeightLayout(m);
    computeMirrorTables(m);
    return m;
}

FeaturePyramid noisePicture(std::mt19937& gen, int width, int height) {
    FeaturePyramid p;
    p.imageIndex = 3;
    p.label = -1;
    p.width = width;
    p.height = height;
    p.image.assign(width, height, 1, 3);
    std::uniform_real_distribution<double> px(0.0, 255.0);
    for (size_t i = 0; i < p.image.size(); ++i) p.image.data()[i] = px(gen);
    return p;
}

// A box clamped to the picture: x to 0 ... width, y to 0 ... height.
BoxI clampedToPicture(BoxI b, const FeaturePyramid& p) {
    b.x1 = std::clamp(b.x1, 0, p.width);
    b.x2 = std::clamp(b.x2, 0, p.width);
    b.y1 = std::clamp(b.y1, 0, p.height);
    b.y2 = std::clamp(b.y2, 0, p.height);
    return b;
}

bool sameBox(const BoxI& a, const BoxI& b) { return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2; }

// Every weight and bias of the model 0: every placement scores 0.
void zeroWeights(PartModel& m) {
    for (ModelNode& n : m.nodes) {
        std::fill(n.hogWeights.begin(), n.hogWeights.end(), 0.0);
        std::fill(n.shapeWeights.begin(), n.shapeWeights.end(), 0.0);
        n.bias = 0.0;
    }
}

// The value of the nodes' bias feature in these tests.
constexpr float NodeBias = 2.0f;

// The model's score of a placement from its own features.
double modelScore(const PartModel& m, const PlacementRecord& r) {
    double s = 0.0;
    for (const ModelNode& n : m.nodes) {
        if (n.component != r.component) continue;
        for (int q = 0; q < n.hogCount; ++q)
            s += n.hogWeights[static_cast<size_t>(q)] * r.appearanceFeatures[n.hogOffset + q];
        for (int q = 0; q < n.shapeCount; ++q)
            s += n.shapeWeights[static_cast<size_t>(q)] * r.shapeFeatures[n.shapeOffset + q];
        s += NodeBias * n.bias;
    }
    return s;
}

class PlacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        placement.scan.pyramid.interval = 2;
        placement.scan.pyramid.cellSize = 8;
        placement.scan.pyramid.minCells = 3;
        placement.scan.nodeBias = NodeBias;
        placement.minOverlap = 0.5f;
        placement.maxPerPicture = 40;
        placement.hogPlanes = 32;
        solver.c = 0.05f;
        solver.maxKktIterations = 20;
        solver.epsilon = 0.01;
        gen.seed(21);
        model = scanModel(gen);
        prepareWorkspace(workspace, model);
    }
    // Records with feature storage of their own (kept by the fixture).
    std::vector<PlacementRecord> buffer(int n) {
        storage.emplace_back(static_cast<size_t>(n) * 388, 0.0);
        double* base = storage.back().data();
        std::vector<PlacementRecord> b(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            b[static_cast<size_t>(i)].appearanceFeatures = base + static_cast<size_t>(i) * 388;
            b[static_cast<size_t>(i)].shapeFeatures = base + static_cast<size_t>(i) * 388 + 384;
        }
        return b;
    }
    // `count` positive samples saved in the folder: 80 x 60 noise pictures
    // with the box 20 ... 50 x 14 ... 34, image indices 0, 1, ...
    TrainingSet savedPositives(const testing::TempDir& dir, int count) {
        TrainingSet set;
        for (int k = 0; k < count; ++k) {
            FeaturePyramid p = noisePicture(gen, 80, 60);
            p.imagePath = (dir / ("pos" + std::to_string(k) + ".png")).string();
            EXPECT_TRUE(saveImageFile(p.imagePath, p.image));
            p.image.clear();
            p.imageIndex = k;
            p.label = 1;
            p.boxLeft = 20;
            p.boxTop = 14;
            p.boxRight = 50;
            p.boxBottom = 34;
            set.positives.push_back(p);
        }
        set.positiveCount = count;
        set.positiveValid.assign(static_cast<size_t>(count), 1);
        return set;
    }
    // Every placement of the saved picture scoring above `limit` at every
    // level (no level stop), as mining finds them from the file; n is their
    // number.
    std::vector<PlacementRecord> savedPicturePlacements(const FeaturePyramid& negative, double limit, int& n) {
        FeaturePyramid p = negative;
        loadImageFile(p.imagePath, p.image);
        p.width = p.image.width();
        p.height = p.image.height();
        buildPyramid(p, placement.scan.pyramid, model.maxOctave);
        PlacementOptions everyLevel = placement;
        everyLevel.maxPerPicture = 1000000;
        std::vector<PlacementRecord> found = buffer(4000);
        n = 0;
        collectNegativePlacements(workspace, model, p, found, n, limit, everyLevel);
        EXPECT_LT(n, 4000);
        return found;
    }
    // Mining with the fixture's placement options, batches as large as
    // the level limit.
    MiningOptions mining() const {
        MiningOptions m;
        m.placement = placement;
        m.batchSize = placement.maxPerPicture;
        return m;
    }
    // The solver options with another epsilon.
    SolverOptions withEpsilon(double epsilon) const {
        SolverOptions o = solver;
        o.epsilon = epsilon;
        return o;
    }
    // allocateExampleStore with the bias values of these tests.
    static void allocate(ExampleStore& store, const PartModel& m, int examples, int slots, int perInstCnt) {
        allocateExampleStore(store, m, examples, slots, perInstCnt);
        store.nodeBias = NodeBias;
        store.negativeBias = 3.0f;
    }
    std::mt19937 gen;
    PartModel model;
    DetectorWorkspace workspace;
    std::vector<std::vector<double>> storage;
    PlacementOptions placement;
    SolverOptions solver;
};

TEST_F(PlacementTest, NegativeCollectionTakesEveryPositionOfTheFirstLevelsThenStops) {
    FeaturePyramid p = noisePicture(gen, 96, 64);
    buildPyramid(p, placement.scan.pyramid, model.maxOctave);
    const int first = p.interval * model.maxOctave;

    // Positions of the first root level, counted from a scan of our own.
    computeScanRanges(workspace, model, p, first);
    const int perLevel = 2 * workspace.nodes[0].rangeX * workspace.nodes[0].rangeY;
    ASSERT_GT(perLevel, 1);

    placement.maxPerPicture = perLevel - 1;  // the first level already exceeds it
    std::vector<PlacementRecord> buf = buffer(4 * perLevel);
    int counter = 2;
    collectNegativePlacements(workspace, model, p, buf, counter, -1e300, placement);
    EXPECT_EQ(counter, 2 + perLevel);
    std::set<std::tuple<int, int, int>> seen;
    for (int i = 2; i < counter; ++i) {
        const PlacementRecord& r = buf[static_cast<size_t>(i)];
        EXPECT_EQ(r.level, first);
        EXPECT_EQ(r.loss, 1.0);
        EXPECT_EQ(r.alpha, 0.0);
        EXPECT_EQ(r.kind, 1);
        EXPECT_EQ(r.imageIndex, 3);
        EXPECT_EQ(r.totalScore, r.score + 1.0);
        seen.insert({r.component, r.x, r.y});
    }
    EXPECT_EQ(static_cast<int>(seen.size()), perLevel);  // every position once

    // Exactly MaxPerInstCnt from the first level is not more than it: the
    // scan goes on to the next level.
    ASSERT_GT(static_cast<int>(p.levels.size()), first + 1);
    placement.maxPerPicture = perLevel;
    counter = 0;
    collectNegativePlacements(workspace, model, p, buf, counter, -1e300, placement);
    EXPECT_GT(counter, perLevel);
    EXPECT_EQ(buf[static_cast<size_t>(perLevel)].level, first + 1);

    // A small buffer is filled and never overrun.
    std::vector<PlacementRecord> small = buffer(5);
    counter = 0;
    collectNegativePlacements(workspace, model, p, small, counter, -1e300, placement);
    EXPECT_EQ(counter, 5);

    // Only scores strictly above the limit qualify.
    std::vector<PlacementRecord> all = buffer(4 * perLevel);
    counter = 0;
    placement.maxPerPicture = 100000;
    collectNegativePlacements(workspace, model, p, all, counter, -1e300, placement);
    std::vector<double> scores;
    for (int i = 0; i < counter; ++i) scores.push_back(all[static_cast<size_t>(i)].score);
    std::sort(scores.begin(), scores.end());
    const double limit = scores[scores.size() / 2];
    int above = 0;
    for (double s : scores) above += s > limit ? 1 : 0;
    counter = 0;
    collectNegativePlacements(workspace, model, p, all, counter, limit, placement);
    EXPECT_EQ(counter, above);
    for (int i = 0; i < counter; ++i) EXPECT_GT(all[static_cast<size_t>(i)].score, limit);
}

// The placements of a level, found roots first, then rows, then columns,
// are shuffled with the C library's rand(): for i = 1 ... n - 1 candidate i
// is swapped with candidate u mod (i + 1), u built from 15-bit chunks until
// their range covers i + 1. Replayed here from the same generator state.
TEST_F(PlacementTest, NegativeCollectionShufflesTheFindingOrderWithTheCLibraryGenerator) {
    FeaturePyramid p = noisePicture(gen, 96, 64);
    buildPyramid(p, placement.scan.pyramid, model.maxOctave);
    const int first = p.interval * model.maxOctave;
    computeScanRanges(workspace, model, p, first);
    std::vector<std::tuple<int, int, int>> order;  // (component, x, y) in finding order
    for (int r : {0, 1})
        for (int j = 0; j < workspace.nodes[static_cast<size_t>(r)].rangeY; ++j)
            for (int k = 0; k < workspace.nodes[static_cast<size_t>(r)].rangeX; ++k) order.emplace_back(r, k, j);
    const int n = static_cast<int>(order.size());
    ASSERT_GT(n, 40);

    for (unsigned seed : {1u, 12345u}) {
        SCOPED_TRACE(seed);
        std::srand(seed);
        std::vector<std::tuple<int, int, int>> expected = order;
        for (std::uint64_t i = 1; i < expected.size(); ++i) {
            std::uint64_t u = static_cast<std::uint64_t>(std::rand() & 0x7FFF);
            for (std::uint64_t range = 0x7FFF; range < i + 1; range = range * 0x8000 + 0x7FFF)
                u = (u << 15) | static_cast<std::uint64_t>(std::rand() & 0x7FFF);
            std::swap(expected[i], expected[u % (i + 1)]);
        }
        const int next = std::rand();

        std::srand(seed);
        placement.maxPerPicture = n - 1;  // the first level only
        std::vector<PlacementRecord> buf = buffer(n);
        int counter = 0;
        collectNegativePlacements(workspace, model, p, buf, counter, -1e300, placement);
        ASSERT_EQ(counter, n);
        std::vector<std::tuple<int, int, int>> got;
        for (const PlacementRecord& r : buf) got.emplace_back(r.component, r.x, r.y);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(std::rand(), next);  // n - 1 draws, nothing more
    }
    std::srand(1);
}

TEST_F(PlacementTest, PositiveSearchesPickTheBestQualifyingPlacement) {
    FeaturePyramid p = noisePicture(gen, 80, 60);
    p.label = 1;
    p.boxLeft = 20;
    p.boxTop = 14;
    p.boxRight = 50;
    p.boxBottom = 34;
    std::vector<PlacementRecord> one = buffer(1);
    PlacementRecord& target = one[0];

    findInitialPlacement(workspace, model, p, target, placement);
    ASSERT_GE(target.component, 0);
    EXPECT_TRUE(p.levels.empty());  // released again
    EXPECT_EQ(target.alpha, 1.0);
    EXPECT_EQ(target.loss, 0.0);
    EXPECT_EQ(target.kind, 1);
    EXPECT_NEAR(target.score, modelScore(model, target), 1e-9);
    const PlacementRecord initial = target;

    findBestPlacement(workspace, model, p, target, placement);
    ASSERT_GE(target.component, 0);
    EXPECT_NEAR(target.score, modelScore(model, target), 1e-9);
    EXPECT_GE(target.score, initial.score);

    // Brute force over every qualifying root position.
    buildPyramid(p, placement.scan.pyramid, model.maxOctave);
    auto overlap = [&](BoxI b) {
        const int ih = std::max(0, std::min(b.y2, p.boxBottom) - std::max(b.y1, p.boxTop));
        const int iw = std::max(0, std::min(b.x2, p.boxRight) - std::max(b.x1, p.boxLeft));
        const int inter = iw * ih;
        return static_cast<float>(inter) /
               static_cast<float>((p.boxBottom - p.boxTop) * (p.boxRight - p.boxLeft) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter);
    };
    float bestOverlap = 0.0f;
    double bestScore = -1e300;
    for (int l = p.interval; l < static_cast<int>(p.levels.size()); ++l) {
        computeScanRanges(workspace, model, p, l);
        for (int n = 0; n < model.nodeCount; ++n)
            computeFilterResponses(workspace.nodes[static_cast<size_t>(n)], model, p, placement.scan);
        passMessages(model, p, workspace, placement.scan.threads);
        for (int r = 0; r < 2; ++r) {
            const NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(r)];
            for (int j = 0; j < nw.rangeY; ++j)
                for (int k = 0; k < nw.rangeX; ++k) {
                    const BoxI b = placementBox(nw, model, p, k, j);
                    if (placement.minOverlap > overlap(clampedToPicture(b, p))) continue;
                    bestOverlap = std::max(bestOverlap, overlap(b));
                    bestScore = std::max(bestScore, nw.score(j, k));
                }
        }
    }
    p.discardLevels();
    EXPECT_NEAR(overlap(initial.box), bestOverlap, 1e-5);
    EXPECT_EQ(target.score, bestScore);

    // A box smaller than the smallest root gets nothing and no pyramid.
    p.boxRight = p.boxLeft + 8;
    findInitialPlacement(workspace, model, p, target, placement);
    EXPECT_EQ(target.component, -1);
    EXPECT_TRUE(p.levels.empty());

    // With the enlarged octave the roots also scan at scale 2 and reach a
    // quarter of that area: a box of half the roots' 24 x 16 pixels is
    // placed there (root levels 2 and 3, above the picture's own at 4), and
    // refused without it.
    p.boxLeft = 20;
    p.boxRight = 32;
    p.boxTop = 14;
    p.boxBottom = 22;
    findInitialPlacement(workspace, model, p, target, placement);
    EXPECT_EQ(target.component, -1);
    PlacementOptions enlarged = placement;
    enlarged.scan.pyramid.upsampleOctaves = 1;
    for (const bool best : {false, true}) {
        SCOPED_TRACE(best ? "best" : "initial");
        if (best)
            findBestPlacement(workspace, model, p, target, enlarged);
        else
            findInitialPlacement(workspace, model, p, target, enlarged);
        ASSERT_GE(target.component, 0);
        EXPECT_GE(target.level, 2);
        EXPECT_LT(target.level, 4);
        EXPECT_NEAR(target.score, modelScore(model, target), 1e-9);
    }
}

// Placements mined from a picture go through the store and the solver: the
// cached scores then equal the new weights times the features (what the
// consistency line checks, which stays silent), and a rescan with those
// weights scores the same placements the same.
TEST_F(PlacementTest, SolverScoresAgreeWithModelWeightsAndWithARescan) {
    FeaturePyramid p = noisePicture(gen, 96, 64);
    buildPyramid(p, placement.scan.pyramid, model.maxOctave);
    placement.maxPerPicture = 1;  // every position of the first root level, then stop
    std::vector<PlacementRecord> mined = buffer(1000);
    int count = 0;
    collectNegativePlacements(workspace, model, p, mined, count, -1e300, placement);
    ASSERT_GT(count, 20);
    for (int i = 0; i < count; ++i)
        ASSERT_NEAR(mined[static_cast<size_t>(i)].score, modelScore(model, mined[static_cast<size_t>(i)]), 1e-9) << i;

    ExampleStore store;
    ASSERT_LT(count, 1000);
    allocate(store, model, 1000, 1000, 1);
    // The first six act as positives (their placement correct), the rest as
    // negatives of their own.
    for (int i = 0; i < count; ++i) {
        PlacementRecord o = mined[static_cast<size_t>(i)];
        TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        const bool positive = i < 6;
        ex.label = positive ? 1 : -1;
        ex.correctIndex = positive ? 0 : -1;
        ex.state = 1;
        ex.view = o.view;
        ex.component = o.component;
        ex.imageIndex = o.imageIndex;
        ex.level = o.level;
        ex.x = o.x;
        ex.y = o.y;
        PlacementRecord bg;
        bg.kind = -1;
        bg.alpha = positive ? 0.0 : 1.0;
        bg.loss = positive ? 1.0 : 0.0;
        o.alpha = positive ? 1.0 : 0.0;
        o.loss = positive ? 0.0 : 1.0;
        o.totalScore = o.score + o.loss;
        addOutput(store, model, i, bg, false);
        addOutput(store, model, i, o, true);
        store.exampleCount = i + 1;
    }
    // As in training: weights and cached scores from the dual variables
    // first (all mass on the correct outputs gives w = 0), then the solver.
    rebuildWeights(store, model, solver);
    recomputeScores(store, model, solver, nullptr);
    std::ostringstream console, log;
    std::streambuf* old = std::cout.rdbuf(console.rdbuf());
    solveDual(store, model, withEpsilon(1e-6), log);
    solveDual(store, model, withEpsilon(1e-6), log);  // starts from the first run's scores
    std::cout.rdbuf(old);
    EXPECT_EQ(console.str(), "");

    int matched = 0;
    std::vector<PlacementRecord> rescanned = buffer(1000);
    int again = 0;
    collectNegativePlacements(workspace, model, p, rescanned, again, -1e300, placement);
    for (int i = 0; i < count; ++i) {
        const PlacementRecord& stored = store.views[0].slots[static_cast<size_t>(store.examples[static_cast<size_t>(i)].candidates[0])];
        EXPECT_NEAR(stored.score, modelScore(model, mined[static_cast<size_t>(i)]), 1e-9) << i;
        for (int q = 0; q < again; ++q) {
            const PlacementRecord& r = rescanned[static_cast<size_t>(q)];
            if (r.component != stored.component || r.level != stored.level || r.x != stored.x || r.y != stored.y)
                continue;
            // The rescan maximises over the part placements, the stored one
            // among them; with the same parts it is the same score.
            EXPECT_GE(r.score, stored.score - 1e-9) << i;
            if (r.partPositions == stored.partPositions) {
                EXPECT_NEAR(r.score, stored.score, 1e-9) << i;
                ++matched;
            }
        }
    }
    EXPECT_GE(matched, 10);
}

// Relabelling reuses released slots lowest first, keeps every positive's
// dual variable, and a positive that cannot be placed is left out of that
// iteration without shifting the later positives onto its example.
TEST_F(PlacementTest, RelabellingReusesLowestSlotsAndKeepsPositivesAligned) {
    namespace fs = std::filesystem;
    const testing::TempDir dir("relabel");
    TrainingSet set = savedPositives(dir, 3);

    ExampleStore store;
    allocate(store, model, 16, 16, 1);
    prepareWorkspace(store.workspace, model);
    std::ostringstream console, log;
    struct Restore {
        std::streambuf* old;
        ~Restore() { std::cout.rdbuf(old); }
    } restore{std::cout.rdbuf(console.rdbuf())};
    relabelPositives(store, model, set, 0, placement, log);
    ASSERT_EQ(store.exampleCount, 3) << console.str();
    InstanceStore& v = store.views[0];
    for (int e = 0; e < 3; ++e) {
        EXPECT_EQ(store.examples[static_cast<size_t>(e)].candidates, (std::vector<int>{e}));
        EXPECT_EQ(store.backgroundAlpha[static_cast<size_t>(e)], 0.0);
        EXPECT_EQ(store.backgroundLoss[static_cast<size_t>(e)], 1.0);
        EXPECT_EQ(v.slots[static_cast<size_t>(e)].alpha, 1.0);
        EXPECT_EQ(v.slots[static_cast<size_t>(e)].loss, 0.0);
    }
    // A pruned negative left slot 4 free (at the front of the list).
    v.usedCount = 5;
    v.freeSlots = {4};
    v.slots[1].alpha = 0.75;
    store.backgroundAlpha[1] = 0.25;
    relabelPositives(store, model, set, 1, placement, log);
    for (int e = 0; e < 3; ++e) EXPECT_EQ(store.examples[static_cast<size_t>(e)].candidates, (std::vector<int>{e}));
    EXPECT_EQ(v.slots[1].alpha, 0.75);
    EXPECT_EQ(v.alphas[1], 0.75);
    EXPECT_EQ(v.inUse[4], 0);

    // Positive 1's picture goes missing for one iteration.
    const std::string moved = set.positives[1].imagePath + ".away";
    fs::rename(set.positives[1].imagePath, moved);
    relabelPositives(store, model, set, 2, placement, log);
    EXPECT_NE(console.str().find("Pos Data      1 --- Error !"), std::string::npos);
    EXPECT_EQ(store.examples[1].state, -1);
    EXPECT_TRUE(store.examples[1].candidates.empty());
    EXPECT_EQ(store.examples[2].state, 1);
    EXPECT_EQ(v.slots[static_cast<size_t>(store.examples[2].candidates[0])].imageIndex, 2);
    EXPECT_EQ(store.skippedPositives, 1);
    rebuildWeights(store, model, solver);  // the left-out example takes no part
    fs::rename(moved, set.positives[1].imagePath);
    relabelPositives(store, model, set, 3, placement, log);
    EXPECT_EQ(store.examples[1].state, 1);
    ASSERT_EQ(store.examples[1].candidates.size(), 1u);
    EXPECT_EQ(v.slots[static_cast<size_t>(store.examples[1].candidates[0])].imageIndex, 1);
    EXPECT_DOUBLE_EQ(v.slots[static_cast<size_t>(store.examples[1].candidates[0])].alpha, 0.75);
    EXPECT_EQ(store.skippedPositives, 0);
}

// Capacity guards of the first relabelling: a positive for which the store
// has no example entry or its view no free slot never becomes an example;
// the console names it and the log counts it.
TEST_F(PlacementTest, FirstRelabellingSkipsPositivesBeyondTheStoreCapacity) {
    const testing::TempDir dir("capacity");
    TrainingSet set = savedPositives(dir, 3);
    struct Case {
        const char* name;
        int examples, slots;
    };
    for (const Case& c : {Case{"view full", 16, 2}, Case{"example entries used up", 2, 16}}) {
        SCOPED_TRACE(c.name);
        set.positiveValid.assign(3, 1);
        ExampleStore store;
        allocate(store, model, c.examples, c.slots, 1);
        prepareWorkspace(store.workspace, model);
        testing::TrainLogAt log(dir.file("Log_Train.txt"));
        std::string console;
        {
            testing::ConsoleCapture capture;
            relabelPositives(store, model, set, 0, placement, log);
            console = capture.str();
        }
        log.close();
        EXPECT_EQ(store.exampleCount, 2);
        EXPECT_EQ(set.positiveValid, (std::vector<int>{1, 1, 0}));
        EXPECT_EQ(store.skippedPositives, 1);
        EXPECT_NE(console.find("Pos Data      2 --- No Free Slot !\n"), std::string::npos) << console;
        const std::string text = testing::readFile(dir / "Log_Train.txt");
        EXPECT_NE(text.find("PosCnt:      2\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nPosSkip:      1\n"), std::string::npos) << text;
    }
}

// A mining pass processes a batch as soon as it holds at least
// MaxPerInstCnt placements (or at the pass's last picture). The first
// solver run of the pass zeroes the weights of the empty store, so the first
// picture yields every position of every level: n placements. With the
// limit at n the first batch follows the first picture; one above, the
// second. A store whose example entries are used up skips the placements of
// new keys and counts them in the log's "NegSkip:" line. A second pass
// finds many placements again: those already stored are not stored twice.
// After every batch the background score is Bias_Neg x globalBias of the
// weights rebuilt after pruning.
TEST_F(PlacementTest, MiningBatchesAtMaxPerInstCntAndCountsPlacementsBeyondTheStore) {
    const testing::TempDir dir("batches");
    TrainingSet set;
    const FeaturePyramid picture = noisePicture(gen, 48, 40);
    for (int i = 0; i < 3; ++i) {
        FeaturePyramid r;
        r.imagePath = dir.file("neg" + std::to_string(i) + ".png");
        ASSERT_TRUE(saveImageFile(r.imagePath, picture.image));
        r.imageIndex = 10 + i;
        r.label = -1;
        set.negatives.push_back(r);
    }
    set.negativeScanList = {0, 1, 2};
    set.negativeCount = 3;

    // n: every position of the saved picture at every level.
    int n = 0;
    savedPicturePlacements(set.negatives[0], -1e300, n);
    ASSERT_GT(n, 4);

    struct Case {
        const char* name;
        int perInstCnt, examples;
        int firstBatchAt;  // pictures scanned when the first batch of pass 1 is processed
        bool storeFull;
    };
    const Case cases[] = {
        {"batch of exactly MaxPerInstCnt", n, 10 * n, 1, false},
        {"one short of MaxPerInstCnt", n + 1, 10 * n, 2, false},
        {"example entries used up", n, 3, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        placement.maxPerPicture = c.perInstCnt;
        ExampleStore store;
        allocate(store, model, c.examples, 4 * n + 8, c.perInstCnt);
        prepareWorkspace(store.workspace, model);
        testing::TrainLogAt trainLogFile(dir.file("Log_Train.txt"));
        {
            const testing::WorkingDirectory cwd(dir.path());
            testing::ConsoleCapture capture;
            runMiningPasses(store, model, set, 2, 1, mining(), solver, trainLogFile);
        }
        trainLogFile.close();
        std::ifstream log(dir.file("Log_Train.txt"));
        std::vector<int> scanned;  // the status lines of pass 1
        std::string line, negSkip;
        while (std::getline(log, line)) {
            if (line.rfind("   1 --- ", 0) == 0) scanned.push_back(std::stoi(line.substr(9, 6)));
            if (line.rfind("NegSkip:", 0) == 0) negSkip = line;
        }
        ASSERT_FALSE(scanned.empty());
        EXPECT_EQ(scanned.front(), c.firstBatchAt);
        EXPECT_EQ(scanned.back(), 3);
        EXPECT_LE(store.exampleCount, c.examples);
        EXPECT_EQ(store.backgroundTemplate.score, store.negativeBias * model.globalBias);
        EXPECT_EQ(store.backgroundTemplate.totalScore, store.backgroundTemplate.score);
        int twice = 0;
        for (int e = 0; e < store.exampleCount; ++e) {
            const TrainingExample& ex = store.examples[static_cast<size_t>(e)];
            const InstanceStore& v = store.views[static_cast<size_t>(ex.view)];
            for (size_t a = 0; a < ex.candidates.size(); ++a)
                for (size_t b = 0; b < a; ++b) {
                    const PlacementRecord& ra = v.slots[static_cast<size_t>(ex.candidates[a])];
                    const PlacementRecord& rb = v.slots[static_cast<size_t>(ex.candidates[b])];
                    if (ra.component == rb.component && ra.partPositions == rb.partPositions) ++twice;
                }
        }
        EXPECT_EQ(twice, 0) << "placements stored twice";
        if (c.storeFull) {
            EXPECT_GT(store.skippedNegativePlacements, 0);
            std::ostringstream want;
            want << "NegSkip: " << std::setw(6) << store.skippedNegativePlacements;
            EXPECT_EQ(negSkip, want.str());
        } else {
            EXPECT_EQ(store.skippedNegativePlacements, 0);
            EXPECT_EQ(negSkip, "");
        }
    }
}

// Mining on four threads (scans, record fills, solver and kernel rows split
// among them) gives the log, the store, the weights and the generator state
// of the one-thread run. Most pictures are small and, once the weights have
// been trained on the first batches, add few placements; a large one adds
// more than the buffer holds, and one cannot be read.
TEST_F(PlacementTest, MiningGivesTheSameLogStoreAndWeightsOnOneAndFourThreads) {
    const testing::TempDir dir("threads");
    TrainingSet set;
    for (int i = 0; i < 30; ++i) {
        FeaturePyramid r;
        r.imagePath = dir.file("neg" + std::to_string(i) + ".png");
        const bool large = i == 17;
        if (i != 9)
            ASSERT_TRUE(saveImageFile(r.imagePath, noisePicture(gen, large ? 192 : 40 + 2 * (i % 5), large ? 144 : 40).image));
        r.imageIndex = 100 + i;
        r.label = -1;
        set.negatives.push_back(r);
        set.negativeScanList.push_back(i);
    }
    set.negativeCount = 28;
    int n = 0;
    savedPicturePlacements(set.negatives[0], -1e300, n);
    placement.maxPerPicture = n;

    struct Outcome {
        std::string log;
        std::vector<double> numbers;  // store and weights, in a fixed order
        int next = 0;                 // the generator's next draw
    };
    auto mine = [&](int threads) {
        placement.scan.threads = threads;
        solver.threads = threads;
        PartModel m = model;
        ExampleStore store;
        allocate(store, m, 400, 600, placement.maxPerPicture);
        store.threads = threads;
        prepareWorkspace(store.workspace, m);
        std::srand(1);
        {
            testing::TrainLogAt log(dir.file("Log_Train.txt"));
            const testing::WorkingDirectory cwd(dir.path());
            testing::ConsoleCapture capture;
            runMiningPasses(store, m, set, 2, 1, mining(), solver, log);
        }
        Outcome o;
        o.next = std::rand();
        std::srand(1);
        std::ifstream in(dir.file("Log_Train.txt"));
        std::getline(in, o.log, '\0');
        o.numbers.push_back(store.exampleCount);
        for (int e = 0; e < store.exampleCount; ++e) {
            const TrainingExample& ex = store.examples[static_cast<size_t>(e)];
            o.numbers.insert(o.numbers.end(), {double(ex.imageIndex), double(ex.level), double(ex.x), double(ex.y),
                                               store.backgroundAlpha[static_cast<size_t>(e)]});
            for (int slot : ex.candidates) {
                const PlacementRecord& r = store.views[static_cast<size_t>(ex.view)].slots[static_cast<size_t>(slot)];
                o.numbers.insert(o.numbers.end(), {double(slot), r.score, r.alpha, double(r.component)});
                o.numbers.insert(o.numbers.end(), r.partPositions.begin(), r.partPositions.end());
            }
        }
        for (const ModelNode& node : m.nodes) {
            o.numbers.insert(o.numbers.end(), node.hogWeights.begin(), node.hogWeights.end());
            o.numbers.insert(o.numbers.end(), node.shapeWeights.begin(), node.shapeWeights.end());
            o.numbers.push_back(node.bias);
        }
        o.numbers.push_back(m.globalBias);
        return o;
    };
    const Outcome one = mine(1);
    const Outcome four = mine(4);
    EXPECT_GT(one.numbers.size(), 100u);
    EXPECT_EQ(one.log, four.log);
    EXPECT_EQ(one.numbers, four.numbers);  // bit for bit (no NaN among them)
    EXPECT_EQ(one.next, four.next);
}

// A placement found again at a key already stored, with the same component
// and part positions, is not stored a second time. With zero weights every
// placement of the picture scores 0, above the first pass's limit of -1, and
// has the same part positions in the store (put there beforehand, each in
// its own negative example with a loss of 0, so that the first solver run
// moves nothing) as when mined again.
TEST_F(PlacementTest, MiningSkipsPlacementsAlreadyStored) {
    const testing::TempDir dir("stored");
    zeroWeights(model);
    TrainingSet set;
    FeaturePyramid r;
    r.imagePath = dir.file("neg.png");
    ASSERT_TRUE(saveImageFile(r.imagePath, noisePicture(gen, 48, 40).image));
    r.imageIndex = 4;
    r.label = -1;
    set.negatives.push_back(r);
    set.negativeScanList = {0};
    set.negativeCount = 1;

    int n = 0;
    const std::vector<PlacementRecord> found = savedPicturePlacements(set.negatives[0], -1.0, n);
    ASSERT_GT(n, 4);

    placement.maxPerPicture = n;
    ExampleStore store;
    allocate(store, model, 2 * n + 8, 4 * n + 8, n);
    prepareWorkspace(store.workspace, model);
    PlacementRecord background;  // kind -1: dual variable 1, loss 0
    background.kind = -1;
    background.alpha = 1.0;
    background.loss = 0.0;
    for (int e = 0; e < n; ++e) {
        PlacementRecord o = found[static_cast<size_t>(e)];
        o.loss = 0.0;
        o.totalScore = o.score;
        TrainingExample& ex = store.examples[static_cast<size_t>(e)];
        ex.label = -1;
        ex.correctIndex = -1;
        ex.state = 1;
        ex.imageIndex = o.imageIndex;
        ex.component = o.component;
        ex.view = o.view;
        ex.level = o.level;
        ex.x = o.x;
        ex.y = o.y;
        store.exampleCount = e + 1;
        addOutput(store, model, e, background, false);
        addOutput(store, model, e, o, true);
    }
    {
        testing::TrainLogAt log(dir.file("Log_Train.txt"));
        const testing::WorkingDirectory cwd(dir.path());
        testing::ConsoleCapture capture;
        runMiningPasses(store, model, set, 1, 1, mining(), solver, log);
    }
    // Nothing was added, so no dual mass moved: every example is settled on
    // its background and leaves the store. A placement stored twice (with a
    // loss of 1) would have taken mass and kept its example.
    EXPECT_EQ(store.exampleCount, 0);
    EXPECT_EQ(store.views[0].usedCount, 0);
}

// Two placements of equal overlap: the later one replaces the earlier one
// unless the earlier one's mirror balance is negative. Both roots have the
// same size, so at the position whose box is the annotated box they tie
// exactly, root 0 being scanned first. A part without a mirror counts on the
// right-hand side (balance below 0); a part on the axis gives balance 0.
TEST_F(PlacementTest, InitialPlacementBreaksEqualOverlapsByMirrorBalance) {
    FeaturePyramid p = noisePicture(gen, 80, 60);
    p.label = 1;
    buildPyramid(p, placement.scan.pyramid, model.maxOctave);
    const int level = p.interval * model.maxOctave;
    computeScanRanges(workspace, model, p, level);
    const int k0 = workspace.nodes[0].rangeX / 2, j0 = workspace.nodes[0].rangeY / 2;
    const BoxI b = placementBox(workspace.nodes[0], model, p, k0, j0);
    ASSERT_TRUE(b.x1 >= 0 && b.y1 >= 0 && b.x2 <= p.width && b.y2 <= p.height);  // clamping changes nothing
    p.boxLeft = b.x1;
    p.boxTop = b.y1;
    p.boxRight = b.x2;
    p.boxBottom = b.y2;

    // Only the two roots at that position come within 1e-5 of overlap 1.
    int nearOne = 0;
    for (int l = level; l < static_cast<int>(p.levels.size()); ++l) {
        computeScanRanges(workspace, model, p, l);
        for (int r = 0; r < 2; ++r) {
            const NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(r)];
            for (int j = 0; j < nw.rangeY; ++j)
                for (int k = 0; k < nw.rangeX; ++k) {
                    const BoxI c = placementBox(nw, model, p, k, j);
                    const int ih = std::max(0, std::min(c.y2, p.boxBottom) - std::max(c.y1, p.boxTop));
                    const int iw = std::max(0, std::min(c.x2, p.boxRight) - std::max(c.x1, p.boxLeft));
                    const int areaB = (b.x2 - b.x1) * (b.y2 - b.y1);
                    const float o = static_cast<float>(iw * ih) /
                                    static_cast<float>(areaB + (c.x2 - c.x1) * (c.y2 - c.y1) - iw * ih);
                    if (std::fabs(o - 1.0f) < 1e-5) {
                        ++nearOne;
                        EXPECT_TRUE(l == level && k == k0 && j == j0) << l << " " << k << " " << j;
                    }
                }
        }
    }
    p.discardLevels();
    ASSERT_EQ(nearOne, 2);

    // mirrorId of the part of component 0 (node 2) and of component 1 (node 3).
    struct Case {
        int mirror0, mirror1, component;
    };
    const Case cases[] = {
        {-1, 3, 0},   // earlier balance negative: kept
        {2, -1, 1},   // earlier balance 0: replaced, although the later one is negative
        {2, 3, 1},    // both 0: the later one
        {-1, -1, 0},  // both negative: the earlier one
    };
    std::vector<PlacementRecord> one = buffer(1);
    PlacementRecord& target = one[0];
    for (const Case& c : cases) {
        model.nodes[2].mirrorId = c.mirror0;
        model.nodes[3].mirrorId = c.mirror1;
        findInitialPlacement(workspace, model, p, target, placement);
        EXPECT_EQ(target.component, c.component) << c.mirror0 << " " << c.mirror1;
        EXPECT_EQ(target.level, level);
        EXPECT_EQ(target.x, k0);
        EXPECT_EQ(target.y, j0);
        const int partMirror = c.component == 0 ? c.mirror0 : c.mirror1;
        if (partMirror < 0)
            EXPECT_LT(target.mirrorBalance, 0.0);
        else
            EXPECT_EQ(target.mirrorBalance, 0.0);
    }
}

// With all weights zero every placement scores 0: the score search keeps
// the first qualifying placement in scan order (finest level, roots in
// order, rows outer).
TEST_F(PlacementTest, BestPlacementKeepsTheFirstOfEqualScores) {
    zeroWeights(model);
    FeaturePyramid p = noisePicture(gen, 80, 60);
    p.boxLeft = 20;
    p.boxTop = 14;
    p.boxRight = 50;
    p.boxBottom = 34;
    std::vector<PlacementRecord> one = buffer(1);
    findBestPlacement(workspace, model, p, one[0], placement);
    ASSERT_GE(one[0].component, 0);

    buildPyramid(p, placement.scan.pyramid, model.maxOctave);
    bool found = false;
    for (int l = p.interval; l < static_cast<int>(p.levels.size()) && !found; ++l) {
        computeScanRanges(workspace, model, p, l);
        for (int r = 0; r < 2 && !found; ++r) {
            const NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(r)];
            for (int j = 0; j < nw.rangeY && !found; ++j)
                for (int k = 0; k < nw.rangeX && !found; ++k) {
                    BoxI b = placementBox(nw, model, p, k, j);
                    b.x1 = std::clamp(b.x1, 0, p.width);
                    b.x2 = std::clamp(b.x2, 0, p.width);
                    b.y1 = std::clamp(b.y1, 0, p.height);
                    b.y2 = std::clamp(b.y2, 0, p.height);
                    const int ih = std::max(0, std::min(b.y2, p.boxBottom) - std::max(b.y1, p.boxTop));
                    const int iw = std::max(0, std::min(b.x2, p.boxRight) - std::max(b.x1, p.boxLeft));
                    const float o = static_cast<float>(iw * ih) /
                                    static_cast<float>(600 + (b.x2 - b.x1) * (b.y2 - b.y1) - iw * ih);
                    if (placement.minOverlap > o) continue;
                    found = true;
                    EXPECT_EQ(one[0].level, l);
                    EXPECT_EQ(one[0].component, r);
                    EXPECT_EQ(one[0].x, k);
                    EXPECT_EQ(one[0].y, j);
                    EXPECT_EQ(one[0].box.x1, b.x1);
                    EXPECT_EQ(one[0].box.x2, b.x2);
                }
        }
    }
    EXPECT_TRUE(found);
}

// Which stored boxes are clamped to the picture, on placements whose box
// runs off its left edge: the best placement of a positive stores the box
// clamped to 0 ... width x 0 ... height; the initial placement of a positive
// and every mined negative store the unclamped box of their root position.
TEST_F(PlacementTest, OnlyTheBestPlacementOfAPositiveStoresItsBoxClampedToThePicture) {
    // Every placement scores 0, so the score search keeps the first
    // qualifying placement in scan order, near the left edge here.
    zeroWeights(model);
    FeaturePyramid p = noisePicture(gen, 80, 60);
    p.label = 1;
    buildPyramid(p, placement.scan.pyramid, model.maxOctave);
    // The unclamped box of a record's own root position (root node n is
    // the root of component n), at its level of the built pyramid.
    auto rawBox = [&](const PlacementRecord& r) {
        computeScanRanges(workspace, model, p, r.level);
        return placementBox(workspace.nodes[static_cast<size_t>(r.component)], model, p, r.x, r.y);
    };
    auto runsOff = [&](const BoxI& b) { return !sameBox(b, clampedToPicture(b, p)); };

    // The annotated box is the box of the last column of the middle row whose
    // box starts left of the picture: it runs off by less than a cell.
    const int level = p.interval * model.maxOctave;
    computeScanRanges(workspace, model, p, level);
    const int j0 = workspace.nodes[0].rangeY / 2;
    int k0 = 0;
    while (placementBox(workspace.nodes[0], model, p, k0 + 1, j0).x1 < 0) ++k0;
    const BoxI annotated = placementBox(workspace.nodes[0], model, p, k0, j0);
    ASSERT_LT(annotated.x1, 0);
    p.boxLeft = annotated.x1;
    p.boxTop = annotated.y1;
    p.boxRight = annotated.x2;
    p.boxBottom = annotated.y2;
    p.discardLevels();

    struct Search {
        const char* name;
        void (*run)(DetectorWorkspace&, const PartModel&, FeaturePyramid&, PlacementRecord&, const PlacementOptions&);
        bool clamped;
    };
    const Search searches[] = {
        {"initial placement: unclamped", findInitialPlacement, false},
        {"best placement: clamped", findBestPlacement, true},
    };
    std::vector<PlacementRecord> one = buffer(1);
    for (const Search& search : searches) {
        SCOPED_TRACE(search.name);
        search.run(workspace, model, p, one[0], placement);
        ASSERT_GE(one[0].component, 0);
        buildPyramid(p, placement.scan.pyramid, model.maxOctave);
        const BoxI raw = rawBox(one[0]);
        ASSERT_TRUE(runsOff(raw));
        EXPECT_TRUE(sameBox(one[0].box, search.clamped ? clampedToPicture(raw, p) : raw));
        p.discardLevels();
    }

    // Mined negatives: every position of every level of the same picture.
    buildPyramid(p, placement.scan.pyramid, model.maxOctave);
    placement.maxPerPicture = 1000000;
    std::vector<PlacementRecord> mined = buffer(4000);
    int n = 0;
    collectNegativePlacements(workspace, model, p, mined, n, -1e300, placement);
    ASSERT_LT(n, 4000);
    int off = 0, wrong = 0;
    for (int i = 0; i < n; ++i) {
        const BoxI raw = rawBox(mined[static_cast<size_t>(i)]);
        off += runsOff(raw) ? 1 : 0;
        wrong += sameBox(mined[static_cast<size_t>(i)].box, raw) ? 0 : 1;
    }
    EXPECT_GT(off, 0);
    EXPECT_EQ(wrong, 0) << "of " << n << " mined placements, " << off << " running off the picture";
}

// Mirror balance: features below 0.8 of nodes left of their counterpart
// (id < mirrorId) minus those right of it (mirrorId < id, or no mirror);
// nodes on the axis and other components do not count.
TEST(MirrorBalance, SumsBelowTheBorderValueByMirrorSide) {
    PartModel m;
    m.nodeCount = 5;
    m.nodes.resize(5);
    struct N { int component, mirror, offset, count; };
    const N nodes[] = {{0, 0, 0, 2}, {1, 1, 0, 2}, {0, 3, 2, 2}, {0, 2, 4, 2}, {0, -1, 6, 2}};
    for (int i = 0; i < 5; ++i) {
        m.nodes[static_cast<size_t>(i)].id = i;
        m.nodes[static_cast<size_t>(i)].component = nodes[i].component;
        m.nodes[static_cast<size_t>(i)].mirrorId = nodes[i].mirror;
        m.nodes[static_cast<size_t>(i)].hogOffset = nodes[i].offset;
        m.nodes[static_cast<size_t>(i)].hogCount = nodes[i].count;
    }
    std::vector<double> f = {0.5, 0.5, 0.25, 0.9, 0.125, 0.0625, 1.0, 0.03125};
    PlacementRecord r;
    r.component = 0;
    r.appearanceFeatures = f.data();
    computeMirrorBalance(r, m);
    // S1 (node 2): 0.25 (0.9 is cut); S2 (nodes 3 and 4): 0.125 + 0.0625 + 0.03125.
    EXPECT_EQ(r.mirrorBalance, 0.25 - (0.125 + 0.0625 + 0.03125));
}

}  // namespace
}  // namespace partdet

namespace partdet {
namespace {

// Everything a search writes into a record, the scores as bits.
void expectSameRecord(const PlacementRecord& a, const PlacementRecord& b, const PartModel& m) {
    ASSERT_EQ(a.component, b.component);
    if (a.component < 0) return;
    std::uint64_t x, y;
    std::memcpy(&x, &a.score, sizeof x);
    std::memcpy(&y, &b.score, sizeof y);
    EXPECT_EQ(x, y);
    EXPECT_EQ(a.totalScore, b.totalScore);
    EXPECT_EQ(a.mirrorBalance, b.mirrorBalance);
    EXPECT_EQ(a.level, b.level);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.partPositions, b.partPositions);
    EXPECT_EQ(std::make_tuple(a.box.x1, a.box.y1, a.box.x2, a.box.y2),
              std::make_tuple(b.box.x1, b.box.y1, b.box.x2, b.box.y2));
    const int hog = m.componentHogLength[static_cast<size_t>(a.component)];
    const int shape = m.componentShapeLength[static_cast<size_t>(a.component)];
    EXPECT_TRUE(std::equal(a.appearanceFeatures, a.appearanceFeatures + hog, b.appearanceFeatures));
    EXPECT_TRUE(std::equal(a.shapeFeatures, a.shapeFeatures + shape, b.shapeFeatures));
}

// The exact scan (qualifying positions only for the positive searches,
// bounds for mining) fills the same records as the dense scan, also on
// pyramids with the enlarged octave, whose finest levels need score maps
// wider than the plain 160 (the last picture: 400 pixels, 200 cells at the
// parts' four-times level).
TEST_F(PlacementTest, ExactScanFillsTheDenseScansRecords) {
    struct Case {
        int upsample, width, height, boxRight, boxBottom;
    };
    const Case cases[] = {{0, 80, 60, 50, 34},  {0, 96, 68, 58, 38},  {0, 112, 76, 66, 42},
                          {0, 128, 84, 74, 46}, {1, 96, 68, 58, 38}, {1, 400, 72, 370, 46}};
    ASSERT_TRUE(exactScanApplies(model, workspace));
    for (int picture = 0; picture < 6; ++picture) {
        const Case& c = cases[picture];
        SCOPED_TRACE(picture);
        PlacementOptions dense = placement, exact = placement;
        dense.scan.dense = true;
        exact.scan.bounds = true;
        exact.scan.boundsUpToShare = 1.0;  // every level bounded
        dense.scan.pyramid.upsampleOctaves = exact.scan.pyramid.upsampleOctaves = c.upsample;
        FeaturePyramid p = noisePicture(gen, c.width, c.height);
        p.label = 1;
        p.boxLeft = 20;
        p.boxTop = 14;
        p.boxRight = c.boxRight;
        p.boxBottom = c.boxBottom;
        std::vector<PlacementRecord> records = buffer(2);
        findInitialPlacement(workspace, model, p, records[0], dense);
        findInitialPlacement(workspace, model, p, records[1], exact);
        expectSameRecord(records[0], records[1], model);
        findBestPlacement(workspace, model, p, records[0], dense);
        findBestPlacement(workspace, model, p, records[1], exact);
        expectSameRecord(records[0], records[1], model);

        buildPyramid(p, dense.scan.pyramid, model.maxOctave);
        std::vector<double> scores;
        {
            std::vector<PlacementRecord> all = buffer(4000);
            int n = 0;
            std::srand(1);
            collectNegativePlacements(workspace, model, p, all, n, -1e300, dense);
            for (int i = 0; i < n; ++i) scores.push_back(all[static_cast<size_t>(i)].score);
        }
        std::sort(scores.begin(), scores.end());
        ASSERT_FALSE(scores.empty());
        // Margins below every score, at scores and above every score.
        for (double limit : {-1e300, scores[scores.size() / 2], scores[scores.size() * 19 / 20], scores.back(),
                             scores.back() + 1.0}) {
            SCOPED_TRACE(limit);
            std::vector<PlacementRecord> a = buffer(4000), b = buffer(4000);
            int na = 0, nb = 0;
            std::srand(5);
            collectNegativePlacements(workspace, model, p, a, na, limit, dense);
            std::srand(5);
            collectNegativePlacements(workspace, model, p, b, nb, limit, exact);
            ASSERT_EQ(na, nb);
            for (int i = 0; i < na; ++i) expectSameRecord(a[static_cast<size_t>(i)], b[static_cast<size_t>(i)], model);
        }
        p.discardLevels();
    }
}

}  // namespace
}  // namespace partdet
