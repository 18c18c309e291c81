// The CCCP loop: negative counts per iteration and a run without iterations.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <vector>

#include "StoreFixture.h"
#include "tests/golden/TinyRun.h"
#include "tests/support/Console.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "train/Train.h"

namespace partdet {
namespace {

TEST(NegativeCount, GrowsByTheRatioRoundedHalfUpAndCappedByTheAvailable) {
    int n = 100;
    std::vector<int> seq;
    for (int i = 0; i < 4; ++i) {
        seq.push_back(n);
        n = nextNegativeCount(n, 1.5f, 1000);
    }
    EXPECT_EQ(seq, (std::vector<int>{100, 150, 225, 338}));
    EXPECT_EQ(nextNegativeCount(800, 1.5f, 1000), 1000);
    EXPECT_EQ(nextNegativeCount(40, 1.0f, 1000), 40);
    // A product beyond int (or beyond float) takes the number available.
    EXPECT_EQ(nextNegativeCount(2000000000, 1e30f, 1000), 1000);
    EXPECT_EQ(nextNegativeCount(1000, 3.4e38f, 1000), 1000);
    EXPECT_EQ(nextNegativeCount(3, 0.1f, 1000), 0);
}

// The negative pictures each iteration scans, read from the training log:
// per iteration header, the largest "scanned" count of its status lines
// (a pass scans the first negativeCount pictures of the scan list).
std::vector<int> scannedPerIteration(const std::string& log) {
    static const std::regex header("^\\*+ +[0-9]+ \\*+$");
    static const std::regex status("^ *[0-9]+ --- +([0-9]+) --- .*$");
    std::vector<int> scanned;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, header)) scanned.push_back(0);
        else if (!scanned.empty() && std::regex_match(line, m, status))
            scanned.back() = std::max(scanned.back(), std::stoi(m[1]));
    }
    return scanned;
}

// The first iteration scans the smaller of NegPicCnt_Start and the number of
// negative pictures; the count then grows by NegPicCnt_Ratio from there
// (tiny training: 6 negative pictures, ratio 1.5).
TEST(TrainCccp, FirstIterationScansAtMostTheStartingNegativeCount) {
    struct Case {
        const char* name;
        int start, iterations;
        std::vector<int> scanned;
    };
    const Case cases[] = {
        {"a start below the number of negatives", 2, 2, {2, 3}},
        {"a start above the number of negatives scans them all", 20, 1, {6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::TempDir dir("cccp-start");
        testing::prepareTinyRun(dir.path());
        const testing::WorkingDirectory cwd(dir.path());
        const testing::ConsoleCapture console;
        PartModel model;
        TrainingSet set;
        RunParameters params;
        RunOptions options;
        ASSERT_NO_FATAL_FAILURE(testing::loadTinyTraining(model, set, params, options));
        ASSERT_EQ(set.negatives.size(), 6u);
        options.train.startNegatives = c.start;
        options.train.iterations = c.iterations;
        trainCccp(model, set, options.train);
        EXPECT_EQ(scannedPerIteration(testing::readFile(dir / "Log_Train.txt")), c.scanned);
    }
}

TEST(TrainCccp, NoIterationGivesAnEmptyLogAndAZeroTimeReport) {
    namespace fs = std::filesystem;
    const testing::TempDir dir("cccp");

    TrainOptions options = testing::toyTrainOptions();
    options.viewSlots = 16;
    PartModel model = testing::toyModel();
    TrainingSet set;
    std::ostringstream captured;
    {
        const testing::WorkingDirectory cwd(dir.path());
        std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
        trainCccp(model, set, options);
        std::cout.rdbuf(old);
    }

    EXPECT_TRUE(fs::exists(dir / "Log_Train.txt"));
    EXPECT_EQ(testing::readFile(dir / "Log_Train.txt"), "");
    const std::string star(55, '*');
    const std::string zeros = "Time - All   :       0.00\n"
                              "Time - SMO   :       0.00\n"
                              "Time - Ker   :       0.00\n"
                              "Time - Infer :       0.00\n"
                              "Time - Other :       0.00\n";
    EXPECT_EQ(testing::readFile(dir / "Time_Train.txt"), star + "\n" + zeros + star + "\n");
    EXPECT_FALSE(fs::exists(dir / "DetModel" / "CCCP-0001.txt"));
    EXPECT_NE(captured.str().find(star + "\n" + zeros + star + "\n"), std::string::npos);
}

}  // namespace
}  // namespace partdet
