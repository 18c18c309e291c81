// The progress hook of a training (TrainOptions::progress) on the tiny
// training (TinyRun.h): it hears every step in order, the trained model stays
// the pinned one, and a hook that throws stops the training at that step with
// its exception, before the next iteration model is written.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "TinyRun.h"
#include "model/ModelFile.h"
#include "tests/support/Console.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "train/Train.h"

namespace partdet {
namespace {

namespace fs = std::filesystem;

using Step = std::tuple<std::string, int, int, int, int>;  // stage, iteration, pass, done, total

// The tiny training in a fresh folder, with the hook; the model file's text.
std::string trainTiny(const TrainingProgressHook& hook) {
    const testing::TempDir dir("progress");
    testing::prepareTinyRun(dir.path());
    const testing::WorkingDirectory cwd(dir.path());
    testing::ConsoleCapture console;
    // The placements' shuffle draws from rand(), which a partdet process
    // never seeds: every training of this test starts from that sequence.
    std::srand(1);
    PartModel model;
    TrainingSet set;
    RunParameters params;
    RunOptions options;
    testing::loadTinyTraining(model, set, params, options);
    options.train.progress = hook;
    try {
        trainCccp(model, set, options.train);
    } catch (...) {
        EXPECT_FALSE(fs::exists(dir / "DetModel" / "CCCP-0002.txt"));
        throw;
    }
    return formatModelFile(model);
}

TEST(TrainingProgress, HearsEveryStepAndChangesNothing) {
    std::vector<Step> steps;
    const std::string model = trainTiny([&](const TrainingProgress& p) {
        steps.emplace_back(p.stage, p.iteration, p.pass, p.done, p.total);
        EXPECT_GT(p.examples, 0);
    });
    EXPECT_TRUE(model == testing::readFile(testing::goldenDir() / "expected" / "CCCP-0002.txt"));

    // Per iteration: the relabelling (positives placed of the positives),
    // each negative picture of each pass (two passes, then one), the end.
    std::vector<Step> outline;
    for (const Step& s : steps)
        if (std::get<0>(s) != "mine" || std::get<3>(s) == 1) outline.push_back(s);
    const int negatives = std::get<4>(steps[1]);
    ASSERT_GT(negatives, 1);
    const std::vector<Step> expected = {
        {"relabel", 1, 0, 16, 16},       {"mine", 1, 1, 1, negatives},     {"mine", 1, 2, 1, negatives},
        {"iteration", 1, 0, 1, 2},       {"relabel", 2, 0, 11, 16},        {"mine", 2, 1, 1, negatives},
        {"iteration", 2, 0, 2, 2},
    };
    EXPECT_EQ(outline, expected);
    EXPECT_EQ(steps.size(), outline.size() + 3 * static_cast<std::size_t>(negatives - 1));
}

TEST(TrainingProgress, AThrowingHookStopsTheTrainingAtItsStep) {
    int heard = 0;
    EXPECT_THROW(trainTiny([&](const TrainingProgress& p) {
                     ++heard;
                     if (std::string(p.stage) == "mine" && p.iteration == 2) throw std::runtime_error("stop");
                 }),
                 std::runtime_error);
    EXPECT_GT(heard, 3);
}

}  // namespace
}  // namespace partdet
