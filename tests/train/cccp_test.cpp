// The CCCP loop: negative counts per iteration and a run without iterations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "StoreFixture.h"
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
    EXPECT_EQ(nextNegativeCount(3, 0.1f, 1000), 0);
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(TrainCccp, NoIterationGivesAnEmptyLogAndAZeroTimeReport) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("partdet-cccp-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path previous = fs::current_path();
    fs::current_path(dir);

    testing::setToyParams();
    runParams.Max_CCCP_Iter = 0;
    runParams.MaxViewInstCnt = 16;
    runParams.MaxPerInstCnt = 4;
    PartModel model = testing::toyModel();
    TrainingSet set;
    std::ostringstream captured;
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    const int rc = trainCccp(model, set);
    std::cout.rdbuf(old);
    fs::current_path(previous);

    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(fs::exists(dir / "Log_Train.txt"));
    EXPECT_EQ(slurp(dir / "Log_Train.txt"), "");
    const std::string star(55, '*');
    const std::string zeros = "Time - All   :       0.00\n"
                              "Time - SMO   :       0.00\n"
                              "Time - Ker   :       0.00\n"
                              "Time - Infer :       0.00\n"
                              "Time - Other :       0.00\n";
    EXPECT_EQ(slurp(dir / "Time_Train.txt"), star + "\n" + zeros + star + "\n");
    EXPECT_FALSE(fs::exists(dir / "DetModel" / "CCCP-0001.txt"));
    EXPECT_NE(captured.str().find(star + "\n" + zeros + star + "\n"), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace partdet
