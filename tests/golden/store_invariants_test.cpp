// Laws of the example store that hold by the training's own logic, checked
// on the tiny training (TinyRun.h) run step by step in this process: after
// every relabelling and after every iteration's mining. They hold whatever
// the expected files say, so they catch a wrong store even when the pinned
// files are regenerated.
//
// - Slots: every slot below usedCount is listed by exactly one example in
//   use or is free, never both; listed slots are inUse, free ones are not.
// - Dual variables of every example are non-negative and sum to 1, and each
//   stored record holds its slot's alpha.
// - No example lists the same placement (component and part positions)
//   twice.
// - Kernel entries between listed slots are the dot products of their rows
//   plus Bias_Node^2 squared in single precision, bit for bit.
// - Stored scores equal the placements rescored with the model's weights
//   (the view weights applied to the stored feature rows).
// - The threshold is the smallest rescored score of a positive in use,
//   rounded to single precision.
// - The dual objective of the log's status lines never falls within an
//   iteration, and each solver line's objective is not below its previous
//   one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TinyRun.h"
#include "app/Config.h"
#include "app/RunOptions.h"
#include "core/WorkerPool.h"
#include "data/ModelInit.h"
#include "data/TrainingData.h"
#include "detect/Placement.h"
#include "tests/support/Console.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "train/ExampleStore.h"
#include "train/Mining.h"
#include "train/Relabel.h"
#include "train/Smo.h"
#include "train/Train.h"

namespace partdet {
namespace {

namespace fs = std::filesystem;

// w . phi of stored slot s of view v, from the view's weights.
double rescored(const InstanceStore& view, int s, float nodeBias) {
    double sum = 0.0;
    const double* h = view.hogRow(s);
    for (int j = 0; j < view.hogLength; ++j) sum += view.viewHogWeights[static_cast<size_t>(j)] * h[j];
    sum += view.viewBias * nodeBias;
    const double* d = view.shapeRow(s);
    for (int j = 0; j < view.shapeLength; ++j) sum += view.viewShapeWeights[static_cast<size_t>(j)] * d[j];
    return sum;
}

// Checks the laws above on the store; `scoreTolerance` bounds the
// difference between a stored score and its rescoring (after pruning the
// weights are rebuilt from renormalised dual variables, the scores are the
// solver's). `smallestPositive` receives the smallest rescored score of a
// positive in use.
void checkStore(const ExampleStore& store, double scoreTolerance, double& smallestPositive) {
    smallestPositive = std::numeric_limits<double>::infinity();
    const double biasSquare = static_cast<float>(store.nodeBias * store.nodeBias);
    std::vector<std::vector<int>> owner(store.views.size());
    for (size_t v = 0; v < store.views.size(); ++v) owner[v].assign(static_cast<size_t>(store.views[v].capacity), -1);

    for (int i = 0; i < store.exampleCount; ++i) {
        const TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        EXPECT_NE(ex.label, 0) << "example " << i;
        double sum = store.backgroundAlpha[static_cast<size_t>(i)];
        EXPECT_GE(sum, 0.0) << "example " << i;
        if (ex.state == -1) {
            EXPECT_TRUE(ex.candidates.empty()) << "left-out example " << i;
            continue;
        }
        ASSERT_GE(ex.view, 0);
        const InstanceStore& view = store.views[static_cast<size_t>(ex.view)];
        for (int s : ex.candidates) {
            ASSERT_GE(s, 0);
            ASSERT_LT(s, view.usedCount) << "example " << i;
            EXPECT_EQ(owner[static_cast<size_t>(ex.view)][static_cast<size_t>(s)], -1)
                << "slot " << s << " listed twice";
            owner[static_cast<size_t>(ex.view)][static_cast<size_t>(s)] = i;
            const PlacementRecord& rec = view.slots[static_cast<size_t>(s)];
            const double a = view.alphas[static_cast<size_t>(s)];
            EXPECT_GE(a, 0.0);
            EXPECT_EQ(rec.alpha, a) << "slot " << s;
            sum += a;
            const double r = rescored(view, s, store.nodeBias);
            EXPECT_NEAR(rec.score, r, scoreTolerance * std::max(1.0, std::fabs(r)))
                << "example " << i << " slot " << s;
        }
        EXPECT_NEAR(sum, 1.0, 1e-9) << "example " << i;
        for (size_t a = 0; a < ex.candidates.size(); ++a)
            for (size_t b = 0; b < a; ++b) {
                const PlacementRecord& ra = view.slots[static_cast<size_t>(ex.candidates[a])];
                const PlacementRecord& rb = view.slots[static_cast<size_t>(ex.candidates[b])];
                EXPECT_FALSE(ra.component == rb.component && ra.partPositions == rb.partPositions)
                    << "example " << i << " lists one placement twice";
            }
        if (ex.label == 1) {
            ASSERT_GE(ex.correctIndex, 0);
            ASSERT_LT(ex.correctIndex, static_cast<int>(ex.candidates.size()));
            smallestPositive =
                std::min(smallestPositive, rescored(view, ex.candidates[static_cast<size_t>(ex.correctIndex)], store.nodeBias));
        } else {
            EXPECT_EQ(ex.correctIndex, -1);
        }
    }

    for (size_t v = 0; v < store.views.size(); ++v) {
        const InstanceStore& view = store.views[v];
        std::vector<int> free(static_cast<size_t>(view.capacity), 0);
        for (int s : view.freeSlots) {
            ASSERT_GE(s, 0);
            ASSERT_LT(s, view.usedCount) << "view " << v;
            EXPECT_EQ(free[static_cast<size_t>(s)], 0) << "view " << v << " slot " << s << " free twice";
            free[static_cast<size_t>(s)] = 1;
        }
        std::vector<int> listed;
        for (int s = 0; s < view.usedCount; ++s) {
            const bool isListed = owner[v][static_cast<size_t>(s)] >= 0;
            EXPECT_NE(isListed, free[static_cast<size_t>(s)] == 1) << "view " << v << " slot " << s;
            EXPECT_EQ(view.inUse[static_cast<size_t>(s)], isListed ? 1 : 0) << "view " << v << " slot " << s;
            if (isListed) listed.push_back(s);
        }
        int wrong = 0;
        for (int s : listed)
            for (int t : listed)
                if (view.kernelRow(s)[t] != kernelEntryReference(view, s, t, biasSquare)) ++wrong;
        EXPECT_EQ(wrong, 0) << "kernel entries of view " << v << " that are not the dot products of their rows";
    }
}

// The objectives of the log: within an iteration the status lines' values
// never fall, and a solver line's objective is not below its previous one
// (both printed with 3 decimals; pruning may move the objective by a hair).
void checkObjectives(const std::string& log) {
    static const std::regex header("^\\*+ +[0-9]+ \\*+$");
    static const std::regex status("^ *[0-9]+ --- +[0-9]+ --- +[0-9.]+ --- +(-?[0-9]+\\.[0-9]{3})( --- .*)$");
    static const std::regex solver("^ +-?[0-9]+ +[0-9]+ +(-?[0-9]+\\.[0-9]{3}) +(-?[0-9]+\\.[0-9]{3})$");
    std::istringstream in(log);
    std::string line;
    double last = -std::numeric_limits<double>::infinity();
    int statusLines = 0, solverLines = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, header)) {
            last = -std::numeric_limits<double>::infinity();
        } else if (std::regex_match(line, m, status)) {
            const double d = std::stod(m[1]);
            EXPECT_GE(d, last - 0.002) << line;
            last = d;
            ++statusLines;
        } else if (std::regex_match(line, m, solver)) {
            EXPECT_GE(std::stod(m[1]), std::stod(m[2]) - 0.002) << line;
            ++solverLines;
        }
    }
    EXPECT_GT(statusLines, 2);
    EXPECT_GT(solverLines, 2);
}

TEST(TinyTrainingStore, KeepsItsLawsThroughEveryIteration) {
    const testing::TempDir dir("invariants");
    testing::prepareTinyRun(dir.path());
    const testing::WorkingDirectory cwd(dir.path());
    testing::ConsoleCapture console;

    PartModel model;
    TrainingSet set;
    RunParameters params;
    RunOptions options;
    ASSERT_NO_FATAL_FAILURE(testing::loadTinyTraining(model, set, params, options));
    const TrainOptions& train = options.train;

    ExampleStore store;
    setUpExampleStore(store, model, train);
    EXPECT_EQ(static_cast<int>(store.candidateBuffer.size()), 2 * params.MaxPerInstCnt);
    testing::TrainLogAt log("Log_Train.txt");
    resetPlacementRecord(store.backgroundTemplate, model);
    const int available = static_cast<int>(set.negatives.size());
    set.negativeCount = std::min(available, train.startNegatives);
    for (int t = 0; t < train.iterations; ++t) {
        SCOPED_TRACE("iteration " + std::to_string(t + 1));
        relabelPositives(store, model, set, t, train.mining.placement, log);
        rebuildWeights(store, model, train.solver);
        recomputeScores(store, model, train.solver, nullptr);
        {
            SCOPED_TRACE("after the relabelling");
            double smallest = 0.0;
            checkStore(store, 1e-6, smallest);
        }
        runMiningPasses(store, model, set, t == 0 ? 2 * train.passes : train.passes, t + 1, train.mining, train.solver,
                        log);
        {
            SCOPED_TRACE("after the mining");
            double smallest = 0.0;
            checkStore(store, 1e-4, smallest);
            ASSERT_TRUE(std::isfinite(smallest));
            EXPECT_NEAR(model.threshold, static_cast<float>(smallest), 1e-4 * std::max(1.0, std::fabs(smallest)));
        }
        set.negativeCount = nextNegativeCount(set.negativeCount, train.negativeGrowth, available);
    }
    log.close();
    releaseExampleStore(store);
    checkObjectives(testing::readFile(dir / "Log_Train.txt"));
}

}  // namespace
}  // namespace partdet
