// The CCCP loop: negative counts per iteration and a run without iterations.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "StoreFixture.h"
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
