// The stage options built from the run parameters, their checks, and the
// built-in values beside them.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "app/Config.h"
#include "app/RunOptions.h"
#include "app/RunParameters.h"
#include "features/Hog.h"
#include "train/ExampleStore.h"
#include "train/Prune.h"
#include "train/Smo.h"

using namespace partdet;

namespace {

// Loads the example configuration by a path relative to the test data folder. A file that isn't
// found is reported through EXPECT_TRUE, which fails the running test but doesn't end it, so the
// caller still gets p back and goes on with it. The fatal ASSERT form can't be used in a function
// that returns a value.
RunParameters exampleParameters() {
    RunParameters p;
    bool found = false;
    loadRunParameters(std::string(PARTDET_TEST_DATA_DIR) + "/../../examples/Config.txt", p, &found);
    EXPECT_TRUE(found);
    return p;
}

}  // namespace

TEST(RunParameters, BuiltInValuesAndPresets) {
    EXPECT_EQ(FeaturePadX, 8);
    EXPECT_EQ(FeaturePadY, 8);
    EXPECT_EQ(ExampleStoreSize, 50000);
    EXPECT_EQ(PairTolerance, 1e-5f);
    EXPECT_EQ(PruneTolerance, 1e-5f);
    const RunParameters fresh;
    // Compared with a double literal: 0.01 has no exact binary form, so a value that had passed
    // through a float would differ from it and fail here.
    EXPECT_EQ(fresh.SMO_epsilon, 0.01);
    EXPECT_EQ(fresh.strModelFileName, "");
    EXPECT_EQ(fresh.Overlap_NMS, 0.0f);
}

// Every key gets a value of its own, so that a key copied into the wrong
// member shows; every stage that runs loops in parallel gets the count.
TEST(RunOptions, EveryKeyReachesItsMembers) {
    RunParameters p;
    p.strDataPathName = "data";
    p.strClassName = "bus";
    p.strModelFileName = "model.txt";
    p.strTrainSetFileName = "train.txt";
    p.strTestSetFileName = "test.txt";
    // The two intervals differ so that a swap shows: 3 must reach the pyramid of the training
    // scans, 4 that of the test set.
    p.Interval_Train = 3;
    p.Interval_Test = 4;
    p.CellNumber_LowBound = 6;
    p.BinSize_HoG = 7;
    p.Dim_HoG = 31;
    p.Dim_Shape = 5;
    p.MaxV = 2;
    p.MaxL = 3;
    p.MaxDetectSize = 4000;
    p.MinDetectSize = 900;
    // The fractions in this test (0.25, 0.125, 1.5, 0.625, 0.375) are exact in binary, so plain
    // equality holds whether a member is float or double.
    p.SVM_C = 0.25f;
    p.SMO_epsilon = 0.125;
    p.Bias_Node = 9.0f;
    p.Bias_Neg = 11.0f;
    p.MaxPerInstCnt = 77;
    p.MaxViewInstCnt = 88;
    p.Max_CCCP_Iter = 12;
    p.Max_SMO_Iter = 13;
    p.Max_KKT_Iter = 14;
    p.NegPicCnt_Start = 15;
    p.NegPicCnt_Ratio = 1.5f;
    p.Overlap_Root = 0.625f;
    p.Overlap_NMS = 0.375f;
    // The thread count is an argument of its own, not a member of p. It must arrive in four
    // places: both scans, the test set and the solver.
    const RunOptions o = runOptionsFrom(p, 3);

    EXPECT_EQ(o.modelFile, "model.txt");
    EXPECT_EQ(o.trainList, "train.txt");
    EXPECT_EQ(o.testList, "test.txt");
    EXPECT_EQ(o.className, "bus");
    // One key feeds three members: the same 11 is expected here, in the initial model's options
    // and in the training options.
    EXPECT_EQ(o.negativeBias, 11.0f);

    const TestSetOptions& t = o.testSet;
    EXPECT_EQ(t.dataPath, "data");
    EXPECT_EQ(t.detect.scan.pyramid.interval, 4);
    EXPECT_EQ(t.detect.scan.pyramid.cellSize, 7);
    EXPECT_EQ(t.detect.scan.pyramid.minCells, 6);
    EXPECT_EQ(t.detect.scan.nodeBias, 9.0f);
    EXPECT_EQ(t.detect.scan.threads, 3);
    EXPECT_EQ(t.threads, 3);
    // None of the values assigned above is meant for this switch; the same goes for the overlap
    // rule below.
    EXPECT_FALSE(t.detect.recoverNodes);
    EXPECT_EQ(t.suppression.overlapLimit, 0.375f);
    EXPECT_EQ(t.suppression.minDetectSize, 900);
    EXPECT_EQ(t.suppression.rule, OverlapRule::OwnArea);

    const InitOptions& i = o.init;
    EXPECT_EQ(i.dataPath, "data");
    EXPECT_EQ(i.className, "bus");
    EXPECT_EQ(i.views, 2);
    EXPECT_EQ(i.levels, 3);
    EXPECT_EQ(i.cellSize, 7);
    EXPECT_EQ(i.minDetectSize, 900);
    EXPECT_EQ(i.maxDetectSize, 4000);
    EXPECT_EQ(i.hogPlanes, 31);
    EXPECT_EQ(i.shapeCount, 5);
    EXPECT_EQ(i.negativeBias, 11.0f);

    const TrainOptions& tr = o.train;
    const PlacementOptions& pl = tr.mining.placement;
    EXPECT_EQ(pl.scan.pyramid.interval, 3);
    EXPECT_EQ(pl.scan.pyramid.cellSize, 7);
    EXPECT_EQ(pl.scan.pyramid.minCells, 6);
    EXPECT_EQ(pl.scan.nodeBias, 9.0f);
    EXPECT_EQ(pl.scan.threads, 3);
    EXPECT_EQ(pl.minOverlap, 0.625f);
    EXPECT_EQ(pl.maxPerPicture, 77);
    EXPECT_EQ(pl.hogPlanes, 31);
    // The per-picture limit of 77 doubles as the batch size, so changing that key changes both.
    EXPECT_EQ(tr.mining.batchSize, 77);
    EXPECT_EQ(tr.solver.c, 0.25f);
    EXPECT_EQ(tr.solver.epsilon, 0.125);
    EXPECT_EQ(tr.solver.maxKktIterations, 14);
    EXPECT_EQ(tr.solver.threads, 3);
    EXPECT_EQ(tr.negativeBias, 11.0f);
    EXPECT_EQ(tr.iterations, 12);
    EXPECT_EQ(tr.passes, 13);
    EXPECT_EQ(tr.startNegatives, 15);
    EXPECT_EQ(tr.negativeGrowth, 1.5f);
    EXPECT_EQ(tr.viewSlots, 88);
    // The capacity comes from the built-in constant, not from a run parameter.
    EXPECT_EQ(tr.exampleCapacity, ExampleStoreSize);
}

// The example configuration passes the checks of both modes; a violation
// names the struct, the member, its value and the constraint, and every
// violation of a mode is listed.
TEST(RunOptions, ChecksNameStructMemberValueAndConstraint) {
    // Each case below starts from a copy of these options, so a violation already present here
    // would turn up in the cases' lists too.
    const RunOptions valid = runOptionsFrom(exampleParameters(), 2);
    EXPECT_TRUE(checkRunOptions(valid, 0).empty());
    EXPECT_TRUE(checkRunOptions(valid, 1).empty());
    EXPECT_TRUE(checkRunOptions(valid, 2).empty());

    // One change to valid options and the complete list of messages it must give in the named
    // mode. An empty list means the options are still accepted, as with an infinite solver.c in
    // mode 1.
    struct Case {
        const char* name;
        int mode;
        std::function<void(RunOptions&)> change;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"detection interval", 1, [](RunOptions& o) { o.testSet.detect.scan.pyramid.interval = 0; },
         {"PyramidOptions::interval = 0. Violated constraint: interval >= 1"}},
        {"detection threads and overlap, both listed", 1,
         [](RunOptions& o) {
             o.testSet.detect.scan.threads = 0;
             // NaN makes every ordered comparison false, so a test such as "value < limit" would
             // let it through; the finite-number constraint is what catches it.
             o.testSet.suppression.overlapLimit = NAN;
         },
         {"ScanOptions::threads = 0. Violated constraint: threads >= 1",
          "SuppressionOptions::overlapLimit = nan. Violated constraint: a finite number"}},
        {"training values are not a detection's concern", 1, [](RunOptions& o) { o.train.solver.c = INFINITY; }, {}},
        {"initial model", 0,
         [](RunOptions& o) {
             o.init.views = 0;
             // One past the upper bound of 32, while views = 0 sits one below its lower bound.
             o.init.hogPlanes = 33;
         },
         {"InitOptions::views = 0. Violated constraint: views >= 1",
          "InitOptions::hogPlanes = 33. Violated constraint: 1 <= hogPlanes <= 32 (the planes of a map)"}},
        {"training scans", 0,
         [](RunOptions& o) {
             // The expected messages run from the innermost struct outwards: pyramid, placement,
             // mining.
             o.train.mining.placement.scan.pyramid.cellSize = -8;
             o.train.mining.placement.maxPerPicture = 0;
             o.train.mining.batchSize = 0;
         },
         {"PyramidOptions::cellSize = -8. Violated constraint: cellSize >= 1",
          "PlacementOptions::maxPerPicture = 0. Violated constraint: maxPerPicture >= 1",
          "MiningOptions::batchSize = 0. Violated constraint: batchSize >= 1"}},
        {"solver and loop", 0,
         [](RunOptions& o) {
             // The members are set in a different order from the messages: epsilon is listed
             // before maxKktIterations, and negativeGrowth before viewSlots. The order of the list
             // thus belongs to the checks, not to the changes.
             o.train.solver.maxKktIterations = 0;
             o.train.solver.epsilon = INFINITY;
             o.train.viewSlots = 0;
             o.train.negativeGrowth = NAN;
         },
         {"SolverOptions::epsilon = inf. Violated constraint: a finite number",
          "SolverOptions::maxKktIterations = 0. Violated constraint: maxKktIterations >= 1",
          "TrainOptions::negativeGrowth = nan. Violated constraint: a finite number",
          "TrainOptions::viewSlots = 0. Violated constraint: viewSlots >= 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case keeps one case's change out of the next.
        RunOptions o = valid;
        c.change(o);
        // Compares whole vectors, so a missing, extra or reordered message fails as well as a
        // wrong text.
        EXPECT_EQ(checkRunOptions(o, c.mode), c.messages);
    }
}
