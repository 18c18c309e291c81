// SMO solver: pair selection, steps, score updates, weights and the dual.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>

#include "StoreFixture.h"
#include "train/Smo.h"

namespace partdet {
namespace {

using testing::OwnedPlacement;

class SmoTest : public ::testing::Test {
protected:
    void SetUp() override {
        model = testing::toyModel();
        testing::allocateToyStore(store, model, 32, 32, 4);
    }
    // Adds a placement with the given dual variable and loss to example e.
    int place(int e, int component, std::vector<double> hog, std::vector<double> shape, double alpha, double loss) {
        OwnedPlacement p(model, component, std::move(hog), std::move(shape));
        p.rec.alpha = alpha;
        p.rec.loss = loss;
        addOutput(store, model, e, p.rec, true);
        return store.examples[static_cast<size_t>(e)].candidates.back();
    }
    PartModel model;
    ExampleStore store;
    SolverOptions solver = testing::toySolver();
    std::ostringstream log;  // the solver's check lines
};

TEST_F(SmoTest, CandidateHalfAboveBackgroundTakesHalfTheMass) {
    testing::startExample(store, 0, -1, 0);
    addOutput(store, model, 0, testing::backgroundOutput(1.0, 0.0), false);
    const int s = place(0, 0, {1, 0, 0, 0, 0, 0}, {0, 0, 0, 0}, 0.0, 1.0);
    store.backgroundTemplate.score = 0.0;
    store.views[0].scores[static_cast<size_t>(s)] = 0.5;

    WorkingPair pair = selectWorkingPairFlat(store, 1, 1);
    ASSERT_EQ(pair.example, 0);
    EXPECT_TRUE(pair.low.background());
    EXPECT_EQ(pair.low.view, -1);
    EXPECT_EQ(pair.high.view, 0);
    EXPECT_EQ(pair.high.slot, s);

    const double d = takeStep(store, 0, pair.low, pair.high, 1.0, solver);
    EXPECT_DOUBLE_EQ(d, -0.5);
    EXPECT_DOUBLE_EQ(store.backgroundAlpha[0], 0.5);
    EXPECT_DOUBLE_EQ(store.views[0].alphas[static_cast<size_t>(s)], 0.5);
}

struct StepCase {
    const char* name;
    double s1, s2, a1, a2, eta;
    float c;
    double a1After, a2After, change;
};

// Steps between two placements of one example: t = max(-a1, min(h, a2))
// with h = (s1 - s2) / (C eta). The bound h; the cap at -a1 (the low
// output's alpha becomes exactly 0); the cap at a2 when h exceeds it (the
// high output's alpha becomes exactly 0 and the low one takes the whole
// mass, never more); eta 0 (h = -inf).
TEST_F(SmoTest, StepTable) {
    const StepCase cases[] = {
        {"half of the mass", 0.0, 0.5, 1.0, 0.0, 1.0, 1.0f, 0.5, 0.5, -0.5},
        {"h below -a1", 0.0, 2.0, 0.3, 0.7, 1.0, 1.0f, 0.0, 1.0, -0.3},
        {"h above a2 is cut to a2", 2.0, 0.0, 0.25, 0.75, 1.0, 1.0f, 1.0, 0.0, 0.75},
        {"h between 0 and a2 moves h back", 0.5, 0.0, 0.25, 0.75, 1.0, 1.0f, 0.75, 0.25, 0.5},
        {"eta zero", 0.0, 0.1, 0.4, 0.6, 0.0, 1.0f, 0.0, 1.0, -0.4},
        {"C scales h and the change", 0.0, 1.0, 1.0, 0.0, 4.0, 0.5f, 0.5, 0.5, -0.25},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExampleStore st;
        testing::allocateToyStore(st, model, 4, 4, 1);
        solver.c = c.c;
        testing::startExample(st, 0, -1, 0);
        st.examples[0].candidates = {0, 1};
        InstanceStore& v = st.views[0];
        v.usedCount = 2;
        v.scores[0] = c.s1;
        v.scores[1] = c.s2;
        v.alphas[0] = c.a1;
        v.alphas[1] = c.a2;
        const double d = takeStep(st, 0, OutputRef{0, 0}, OutputRef{0, 1}, c.eta, solver);
        EXPECT_EQ(v.alphas[0], c.a1After);
        EXPECT_DOUBLE_EQ(v.alphas[1], c.a2After);
        EXPECT_DOUBLE_EQ(d, c.change);
    }
}

struct PairCase {
    const char* name;
    struct Output {
        double score, alpha;
    };
    struct Example {
        double bgScore, bgAlpha;  // background loss (the shared score is 0) and dual variable
        std::vector<Output> candidates;
        bool active = true;  // false: an entry not in use (state -1)
    };
    std::vector<Example> examples;
    int example;         // selected example, -1 for none
    int low, high;       // candidate positions in that example, -1 for the background
};

// Working-pair rules of the solver's scan: per example, hi is the first
// strictly largest score (background first), a candidate that has just
// become the high output is not also tried as the low output, lo is the
// first strictly smallest score with dual mass; the example with the largest
// gap above PairTolerance wins, the first one on equal gaps; entries not in
// use are passed over. Each case is scanned on the calling thread and cut
// into pieces of one and of two examples on several threads.
TEST_F(SmoTest, WorkingPairTable) {
    const double tol = PairTolerance;
    const PairCase cases[] = {
        {"a candidate raising hi is not a low output", {{0.0, 0.0, {{1.0, 0.5}, {2.0, 0.5}}}}, -1, 0, 0},
        {"a candidate raising hi is not a low output in a later example either",
         {{0.0, 1.0, {{0.5, 0.0}}}, {0.0, 0.0, {{1.0, 0.5}, {2.0, 0.5}}}}, 0, -1, 0},
        {"a lower candidate after the high one is the low output", {{0.0, 0.0, {{2.0, 0.5}, {1.0, 0.5}}}}, 0, 1, 0},
        {"equal high scores keep the first", {{0.0, 1.0, {{1.0, 0.0}, {1.0, 0.0}}}}, 0, -1, 0},
        {"equal low scores keep the first", {{5.0, 0.0, {{1.0, 0.5}, {1.0, 0.5}}}}, 0, 0, -1},
        {"a candidate without dual mass is no low output", {{5.0, 0.5, {{1.0, 0.0}, {3.0, 0.5}}}}, 0, 1, -1},
        {"a background without dual mass is no low output", {{0.0, 0.0, {{5.0, 0.5}, {3.0, 0.5}}}}, 0, 1, 0},
        {"equal gaps keep the first example", {{0.0, 1.0, {{1.0, 0.0}}}, {0.0, 1.0, {{1.0, 0.0}}}}, 0, -1, 0},
        {"the larger gap wins", {{0.0, 1.0, {{1.0, 0.0}}}, {0.0, 1.0, {{1.5, 0.0}}}}, 1, -1, 0},
        {"a gap of exactly the tolerance is not selected", {{0.0, 1.0, {{tol, 0.0}}}}, -1, 0, 0},
        {"a gap just above the tolerance is", {{0.0, 1.0, {{tol * 1.001, 0.0}}}}, 0, -1, 0},
        {"an entry not in use is passed over", {{0.0, 1.0, {{5.0, 0.0}}, false}, {0.0, 1.0, {{1.0, 0.0}}}}, 1, -1, 0},
    };
    struct Scan {
        int threads, piece;
    };
    const Scan scans[] = {{1, 1}, {3, 1}, {2, 2}};
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExampleStore st;
        testing::allocateToyStore(st, model, 4, 8, 1);
        InstanceStore& v = st.views[0];
        st.backgroundTemplate.score = 0.0;
        std::vector<std::vector<int>> slots;
        for (size_t e = 0; e < c.examples.size(); ++e) {
            testing::startExample(st, static_cast<int>(e), -1, 0);
            if (!c.examples[e].active) st.examples[e].state = -1;
            st.backgroundLoss[e] = c.examples[e].bgScore;
            st.backgroundAlpha[e] = c.examples[e].bgAlpha;
            slots.emplace_back();
            for (const PairCase::Output& o : c.examples[e].candidates) {
                const int slot = v.usedCount++;
                v.scores[static_cast<size_t>(slot)] = o.score;
                v.alphas[static_cast<size_t>(slot)] = o.alpha;
                v.inUse[static_cast<size_t>(slot)] = 1;
                st.examples[e].candidates.push_back(slot);
                slots.back().push_back(slot);
            }
        }
        for (const Scan& scan : scans) {
            SCOPED_TRACE(std::to_string(scan.threads) + " threads, pieces of " + std::to_string(scan.piece));
            const WorkingPair pair = selectWorkingPairFlat(st, scan.threads, scan.piece);
            ASSERT_EQ(pair.example, c.example);
            if (c.example < 0) continue;
            const std::vector<int>& ex = slots[static_cast<size_t>(c.example)];
            EXPECT_EQ(pair.low.slot, c.low < 0 ? -1 : ex[static_cast<size_t>(c.low)]);
            EXPECT_EQ(pair.low.view, c.low < 0 ? -1 : 0);
            EXPECT_EQ(pair.high.slot, c.high < 0 ? -1 : ex[static_cast<size_t>(c.high)]);
            EXPECT_EQ(pair.high.view, c.high < 0 ? -1 : 0);
        }
    }
}

TEST_F(SmoTest, IdenticalPlacementsHaveEtaZeroAndExchangeTheWholeAlpha) {
    testing::startExample(store, 0, -1, 0);
    addOutput(store, model, 0, testing::backgroundOutput(0.0, 0.0), false);
    place(0, 0, {1, 2, 0, 0, 0, 1}, {0, 0, 0, 0}, 0.7, 1.0);
    place(0, 0, {1, 2, 0, 0, 0, 1}, {0, 0, 0, 0}, 0.3, 1.0);
    InstanceStore& v = store.views[0];
    v.scores[0] = 0.2;
    v.scores[1] = 0.9;
    const double eta = v.kernelRow(0)[0] + v.kernelRow(1)[1] - 2 * v.kernelRow(0)[1];
    EXPECT_EQ(eta, 0.0);
    takeStep(store, 0, OutputRef{0, 0}, OutputRef{0, 1}, eta, solver);
    EXPECT_EQ(v.alphas[0], 0.0);
    EXPECT_DOUBLE_EQ(v.alphas[1], 1.0);
}

TEST_F(SmoTest, NothingSelectedWhenAllMassSitsOnOutputsOfEqualScore) {
    testing::startExample(store, 0, -1, 0);
    addOutput(store, model, 0, testing::backgroundOutput(1.0, 0.0), false);
    place(0, 0, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0}, 0.0, 0.0);
    store.views[0].slots[0].score = 0.0;
    EXPECT_EQ(selectWorkingPairFlat(store, 1, 1).example, -1);

    solveDual(store, model, testing::withEpsilon(solver, 0.01), log);
    EXPECT_EQ(store.backgroundAlpha[0], 1.0);
    EXPECT_EQ(store.views[0].slots[0].alpha, 0.0);
    EXPECT_EQ(store.views[0].slots[0].score, 0.0);
    EXPECT_EQ(model.globalBias, 0.0);
    for (double w : model.nodes[0].hogWeights) EXPECT_EQ(w, 0.0);
}

// Random positives and negatives over both components: after a run every
// cached score equals the model weights times the placement's own features,
// the background score is Bias_Neg x globalBias, no pair violates the
// optimality conditions and the dual matches its closed form in w.
TEST_F(SmoTest, SolverRunLeavesScoresConsistentWithTheModelWeights) {
    solver.c = 0.7f;
    store.nodeBias = 0.5f;
    store.negativeBias = 2.0f;
    solver.maxKktIterations = 3;
    std::mt19937 gen(3);
    struct Kept {
        int component;
        std::vector<double> hog, shape;
        int slot;
    };
    std::vector<Kept> kept;
    int e = 0;
    for (int i = 0; i < 4; ++i, ++e) {
        testing::startExample(store, e, 1, 0);
        Kept k{i % 2, testing::randomVector(gen, 6, 0, 1), testing::randomVector(gen, 4), 0};
        k.slot = place(e, k.component, k.hog, k.shape, 1.0, 0.0);
        addOutput(store, model, e, testing::backgroundOutput(0.0, 1.0), false);
        kept.push_back(k);
    }
    for (int i = 0; i < 5; ++i, ++e) {
        testing::startExample(store, e, -1, 0);
        addOutput(store, model, e, testing::backgroundOutput(1.0, 0.0), false);
        for (int j = 0; j <= i % 2; ++j) {
            Kept k{(i + j) % 2, testing::randomVector(gen, 6, 0, 1), testing::randomVector(gen, 4), 0};
            k.slot = place(e, k.component, k.hog, k.shape, 0.0, 1.0);
            kept.push_back(k);
        }
    }
    rebuildWeights(store, model, solver);
    recomputeScores(store, model, solver, nullptr);
    const double before = dualObjective(store, solver);
    solveDual(store, model, testing::withEpsilon(solver, 0.0), log);
    EXPECT_GE(dualObjective(store, solver), before);
    EXPECT_EQ(selectWorkingPairFlat(store, 1, 1).example, -1);

    for (const Kept& k : kept) {
        double s = 0.0;
        for (const ModelNode& n : model.nodes) {
            if (n.component != k.component) continue;
            for (int q = 0; q < n.hogCount; ++q) s += n.hogWeights[static_cast<size_t>(q)] * k.hog[static_cast<size_t>(n.hogOffset + q)];
            for (int q = 0; q < n.shapeCount; ++q)
                s += n.shapeWeights[static_cast<size_t>(q)] * k.shape[static_cast<size_t>(n.shapeOffset + q)];
            s += store.nodeBias * n.bias;
        }
        const PlacementRecord& r = store.views[0].slots[static_cast<size_t>(k.slot)];
        EXPECT_NEAR(r.score, s, 1e-9);
        EXPECT_NEAR(r.totalScore, s + r.loss, 1e-9);
    }
    EXPECT_NEAR(store.backgroundTemplate.score, store.negativeBias * model.globalBias, 1e-9);

    // D = sum alpha * loss - |w|^2 / (2C).
    const InstanceStore& v = store.views[0];
    double lin = 0.0;
    for (int i = 0; i < store.exampleCount; ++i) {
        lin += store.backgroundAlpha[static_cast<size_t>(i)] * store.backgroundLoss[static_cast<size_t>(i)];
        for (int g : store.examples[static_cast<size_t>(i)].candidates) lin += v.alphas[static_cast<size_t>(g)] * v.slots[static_cast<size_t>(g)].loss;
    }
    double w2 = v.viewBias * v.viewBias + model.globalBias * model.globalBias;
    for (double w : v.viewHogWeights) w2 += w * w;
    for (double w : v.viewShapeWeights) w2 += w * w;
    EXPECT_NEAR(dualObjective(store, solver), lin - w2 / (2 * solver.c), 1e-9);

    // Every example's dual variables still sum to 1.
    for (int i = 0; i < store.exampleCount; ++i) {
        double sum = store.backgroundAlpha[static_cast<size_t>(i)];
        for (int g : store.examples[static_cast<size_t>(i)].candidates) sum += v.alphas[static_cast<size_t>(g)];
        EXPECT_NEAR(sum, 1.0, 1e-12) << i;
    }
}

// The incremental score update after a step equals a full recomputation.
TEST_F(SmoTest, UpdateScoresMatchesRecomputation) {
    std::mt19937 gen(9);
    testing::startExample(store, 0, 1, 0);
    place(0, 0, testing::randomVector(gen, 6), testing::randomVector(gen, 4), 1.0, 0.0);
    addOutput(store, model, 0, testing::backgroundOutput(0.0, 1.0), false);
    testing::startExample(store, 1, -1, 0);
    addOutput(store, model, 1, testing::backgroundOutput(1.0, 0.0), false);
    place(1, 1, testing::randomVector(gen, 6), testing::randomVector(gen, 4), 0.0, 1.0);
    place(1, 0, testing::randomVector(gen, 6), testing::randomVector(gen, 4), 0.0, 1.0);
    recomputeScores(store, model, solver, nullptr);
    InstanceStore& v = store.views[0];
    const OutputRef steps[][2] = {{{-1, -1}, {0, 1}}, {{0, 1}, {0, 2}}, {{0, 2}, {-1, -1}}};
    const int example[] = {1, 1, 1};
    for (int q = 0; q < 3; ++q) {
        const OutputRef lo = steps[q][0], hi = steps[q][1];
        auto self = [&](const OutputRef& o) { return o.background() ? 1.0 : v.kernelRow(o.slot)[o.slot]; };
        double both = lo.view != hi.view ? 0.0 : (lo.view == -1 ? 1.0 : v.kernelRow(lo.slot)[hi.slot]);
        // Make the high output the better one so that the step moves mass.
        if (!hi.background()) v.scores[static_cast<size_t>(hi.slot)] += 5.0;
        else store.backgroundTemplate.score += 5.0;
        const double d = takeStep(store, example[q], lo, hi, self(lo) + self(hi) - 2 * both, solver);
        updateScores(store, lo, hi, d);
        if (!hi.background()) v.scores[static_cast<size_t>(hi.slot)] -= 5.0;
        else store.backgroundTemplate.score -= 5.0;
        std::vector<double> cached(v.scores.begin(), v.scores.begin() + v.usedCount);
        const double bgCached = store.backgroundTemplate.score;
        for (int s = 0; s < v.usedCount; ++s) v.slots[static_cast<size_t>(s)].alpha = v.alphas[static_cast<size_t>(s)];
        recomputeScores(store, model, solver, nullptr);
        for (int s = 0; s < v.usedCount; ++s) EXPECT_NEAR(cached[static_cast<size_t>(s)], v.scores[static_cast<size_t>(s)], 1e-12) << q << " " << s;
        EXPECT_NEAR(bgCached, store.backgroundTemplate.score, 1e-12) << q;
    }
}

// Weights and cached scores against the literal sums over every output
// (zero coefficients included), bit for bit: leaving zero coefficients out
// must not change a single result.
TEST_F(SmoTest, WeightsAndScoresEqualTheLiteralSumsBitForBit) {
    solver.c = 0.3f;
    store.nodeBias = 1.7f;
    store.negativeBias = 2.5f;
    std::mt19937 gen(41);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int e = 0;
    for (; e < 6; ++e) {  // positives, some with all mass on their placement
        testing::startExample(store, e, 1, 0);
        const double a = e % 3 == 0 ? 1.0 : u(gen);
        place(e, e % 2, testing::randomVector(gen, 6), testing::randomVector(gen, 4), a, 0.0);
        addOutput(store, model, e, testing::backgroundOutput(1.0 - a, 1.0), false);
    }
    for (; e < 16; ++e) {  // negatives, some candidates at alpha 0
        testing::startExample(store, e, -1, 0);
        const double a = e % 4 == 0 ? 0.0 : 0.5 * u(gen);
        addOutput(store, model, e, testing::backgroundOutput(1.0 - a, 0.0), false);
        place(e, e % 2, testing::randomVector(gen, 6), testing::randomVector(gen, 4), a, 1.0);
        place(e, (e + 1) % 2, testing::randomVector(gen, 6), testing::randomVector(gen, 4), 0.0, 1.0);
    }
    InstanceStore& v = store.views[0];
    for (int s = 0; s < v.usedCount; ++s) v.slots[static_cast<size_t>(s)].alpha = v.alphas[static_cast<size_t>(s)];
    rebuildWeights(store, model, solver);
    recomputeScores(store, model, solver, nullptr);

    const float c = solver.c;
    std::vector<double> beta(static_cast<size_t>(v.usedCount), 0.0);
    std::vector<double> hog(6, 0.0), shape(4, 0.0);
    double bias = 0.0, global = 0.0, background = 0.0;
    for (int i = 0; i < store.exampleCount; ++i) {
        const TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        for (size_t k = 0; k < ex.candidates.size(); ++k) {
            const int g = ex.candidates[k];
            const double a = v.alphas[static_cast<size_t>(g)];
            const double co = static_cast<int>(k) == ex.correctIndex ? c * (1.0 - a) : c * (-a);
            beta[static_cast<size_t>(g)] = co;
            bias += store.nodeBias * co;
            for (int j = 0; j < 6; ++j) hog[static_cast<size_t>(j)] += co * v.hogRow(g)[j];
            for (int j = 0; j < 4; ++j) shape[static_cast<size_t>(j)] += co * v.shapeRow(g)[j];
        }
        const double b = store.backgroundAlpha[static_cast<size_t>(i)];
        global += ex.correctIndex == -1 ? c * store.negativeBias * (1.0 - b) : c * store.negativeBias * (-b);
        background += store.negativeBias * c * (ex.correctIndex == -1 ? 1.0 - b : -b) * store.negativeBias;
    }
    EXPECT_EQ(v.viewBias, bias);
    EXPECT_EQ(v.viewHogWeights, hog);
    EXPECT_EQ(v.viewShapeWeights, shape);
    EXPECT_EQ(model.globalBias, global);
    EXPECT_EQ(store.backgroundTemplate.score, background);
    for (int g = 0; g < v.usedCount; ++g) {
        double sum = 0.0;
        for (int m = 0; m < v.usedCount; ++m) sum += beta[static_cast<size_t>(m)] * v.kernelRow(g)[m];
        EXPECT_EQ(v.slots[static_cast<size_t>(g)].score, sum) << g;
        EXPECT_EQ(v.scores[static_cast<size_t>(g)], sum + v.slots[static_cast<size_t>(g)].loss) << g;
    }
}

// The literal dual objective, one term after the other (every output, zero
// dual variables included), against the solver's version and its plain
// reference loop, over a table of stores: small ones (summed on the calling
// thread) and ones large enough for the threaded path, with one view and
// with two views interleaved (kernel 0 across views), with one thread, a
// few, and more threads than the rounds keep busy.
TEST(DualObjective, EqualsTheLiteralSumBitForBit) {
    struct Case {
        int examples, views;
    };
    for (const Case& c : {Case{40, 1}, Case{300, 2}, Case{1200, 1}, Case{1500, 2}}) {
        SolverOptions solver = testing::toySolver();
        solver.c = 0.3f;
        PartModel model = testing::toyModel(c.views);
        ExampleStore store;
        testing::allocateToyStore(store, model, c.examples + 100, c.examples + 100, 1);
        store.negativeBias = 1.5f;
        std::mt19937 gen(17 + c.examples);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (int e = 0; e < c.examples; ++e) {
            const bool positive = e % 12 == 0;
            const int view = (e / 3) % c.views;
            testing::startExample(store, e, positive ? 1 : -1, view);
            testing::OwnedPlacement p(model, 2 * view + e % 2, testing::randomVector(gen, 6),
                                      testing::randomVector(gen, 4));
            const double a = e % 7 == 0 ? 0.0 : (e % 11 == 0 ? 1.0 : u(gen));
            p.rec.alpha = a;
            p.rec.loss = positive ? 0.0 : 1.0;
            addOutput(store, model, e, p.rec, false);
            addOutput(store, model, e, testing::backgroundOutput(1.0 - a, positive ? 1.0 : 0.0), false);
        }
        for (int v = 0; v < c.views; ++v) {
            std::vector<int> all;
            for (int s = 0; s < store.views[static_cast<size_t>(v)].usedCount; ++s) all.push_back(s);
            computeKernelRows(store, v, all);
        }

        const float cf = solver.c * 0.5f;
        const double bgK = static_cast<float>(store.negativeBias * store.negativeBias);
        struct Out {
            int view, slot, correct;  // correct: slot of the example's correct placement, -1 background
            double alpha, loss;
        };
        std::vector<Out> outs;
        for (int e = 0; e < store.exampleCount; ++e) {
            const TrainingExample& ex = store.examples[static_cast<size_t>(e)];
            const InstanceStore& v = store.views[static_cast<size_t>(ex.view)];
            const int g = ex.candidates[0];
            const int correct = ex.correctIndex >= 0 ? g : -1;
            outs.push_back({ex.view, -1, correct, store.backgroundAlpha[static_cast<size_t>(e)],
                            store.backgroundLoss[static_cast<size_t>(e)]});
            outs.push_back({ex.view, g, correct, v.alphas[static_cast<size_t>(g)], v.slots[static_cast<size_t>(g)].loss});
        }
        auto K = [&](int va, int a, int vb, int b) {
            if (a < 0 && b < 0) return bgK;
            if (a < 0 || b < 0 || va != vb) return 0.0;
            return store.views[static_cast<size_t>(va)].kernelRow(a)[b];
        };
        double want = 0.0;
        for (const Out& y : outs) {
            want += y.alpha * y.loss;
            for (const Out& z : outs)
                want += -(K(y.view, y.slot, z.view, z.slot) + K(y.view, y.correct, z.view, z.correct) -
                          K(y.view, y.correct, z.view, z.slot) - K(y.view, y.slot, z.view, z.correct)) *
                        y.alpha * z.alpha * cf;
        }
        const std::string where = std::to_string(c.examples) + " examples, " + std::to_string(c.views) + " views";
        EXPECT_EQ(dualObjectiveReference(store, solver), want) << where;
        for (int threads : {1, 3, 4, 16}) {
            solver.threads = threads;
            EXPECT_EQ(dualObjective(store, solver), want) << where << ", " << threads << " threads";
        }
    }
}

}  // namespace
}  // namespace partdet

namespace partdet {
namespace {

// The solver's scan cut into pieces of 500 examples on several threads
// selects what one scan on the calling thread selects, on stores of several
// sizes (one piece, several, many), on scores drawn from a few values (many
// exact ties between examples and within them), zero dual variables,
// inactive entries and examples without a view.
TEST(WorkingPair, ScanInPiecesOnSeveralThreadsEqualsTheOneThreadScan) {
    SolverOptions solver = testing::toySolver();
    PartModel model = testing::toyModel(2);
    struct Case {
        int examples, levels;
    };
    for (const Case c : {Case{7, 3}, Case{1500, 5}, Case{9000, 4}, Case{9000, 1000}}) {
        ExampleStore store;
        testing::allocateToyStore(store, model, c.examples, 3 * c.examples, 1);
        std::mt19937 gen(static_cast<unsigned>(c.examples + c.levels));
        std::uniform_int_distribution<int> level(0, c.levels - 1), count(0, 3), pick(0, 9);
        int used[2] = {0, 0};
        for (int e = 0; e < c.examples; ++e) {
            TrainingExample& ex = store.examples[static_cast<size_t>(e)];
            ex.state = pick(gen) == 0 ? -1 : 1;
            ex.view = pick(gen) == 1 ? -1 : e % 2;
            ex.candidates.clear();
            store.backgroundLoss[static_cast<size_t>(e)] = pick(gen) < 5 ? 0.0 : 1.0;
            store.backgroundAlpha[static_cast<size_t>(e)] = pick(gen) < 3 ? 0.0 : 0.25 * level(gen);
            if (ex.view < 0) continue;
            InstanceStore& v = store.views[static_cast<size_t>(ex.view)];
            for (int k = count(gen); k > 0; --k) {
                const int g = used[ex.view]++;
                ex.candidates.push_back(g);
                v.scores[static_cast<size_t>(g)] = 0.5 * level(gen) - 1.0;
                v.alphas[static_cast<size_t>(g)] = pick(gen) < 4 ? 0.0 : 0.1;
            }
        }
        store.exampleCount = c.examples;
        for (int round = 0; round < 4; ++round) {
            store.backgroundTemplate.score = 0.5 * round - 0.75;
            const WorkingPair want = selectWorkingPairFlat(store, 1, c.examples);
            for (int threads : {4, 7}) {
                const WorkingPair got = selectWorkingPairFlat(store, threads, 500);
                ASSERT_EQ(got.example, want.example) << c.examples << " " << round << " " << threads;
                ASSERT_EQ(got.low.view, want.low.view);
                ASSERT_EQ(got.low.slot, want.low.slot);
                ASSERT_EQ(got.high.view, want.high.view);
                ASSERT_EQ(got.high.slot, want.high.slot);
            }
        }
    }
}

}  // namespace
}  // namespace partdet
