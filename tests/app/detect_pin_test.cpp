// Pins a whole detection run byte for byte: `partdet 1` over three small
// pictures with a committed model must write exactly the committed results
// file, on one thread and on four. Every speed change to the features, the
// pyramid, the scan, the suppression or the worker pool must leave it as it
// is; a difference means some score, box or order moved.
//
// Fixtures (tests/data/detect-pin/): Images/a.jpg, b.jpg, c.jpg (128 x 112
// crops of pictures drawn by partdet-makedemo), test.txt (their list),
// model.txt (a house model trained by partdet on a small partdet-makedemo set,
// its threshold lowered to -0.6 so that weak placements and suppression show
// in the results) and expected/comp3_det_test_house.txt.
//
// Regenerating the expected file: run this test with PARTDET_UPDATE_PINS=1 in
// the environment; it then writes the one-thread results over the expected
// file (and still checks that four threads give the same). That is legitimate
// only for a change that is meant to change detection results (a corrected
// feature, score or box rule, a new decoder), named as such in its commit,
// never to make a speed change pass.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using partdet::testing::readFile;
using partdet::testing::writeFile;

const fs::path pinDir() { return fs::path(PARTDET_TEST_DATA_DIR) / "detect-pin"; }

// Runs `partdet 1` in `dir` with PARTDET_THREADS set; returns the exit status.
int detect(const fs::path& dir, const std::string& threads) {
    const std::string command = "cd '" + dir.string() + "' && PARTDET_THREADS=" + threads + " '" + PARTDET_BINARY +
                                "' 1 >console.out 2>console.err";
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(DetectionPin, ResultsFileEqualsTheCommittedOneOnOneAndFourThreads) {
    const fs::path data = pinDir();
    const fs::path expectedPath = data / "expected" / "comp3_det_test_house.txt";
    const std::string expected = readFile(expectedPath);
    ASSERT_FALSE(expected.empty()) << expectedPath;
    const bool update = std::getenv("PARTDET_UPDATE_PINS") != nullptr;

    for (const char* threads : {"1", "4"}) {
        const partdet::testing::TempDir dir("detectpin");
        writeFile(dir.path() / "Config.txt",
                  "strDataPathName " + data.string() + "\nstrClassName house\nstrModelFileName " +
                      (data / "model.txt").string() + "\nstrTestSetFileName " + (data / "test.txt").string() +
                      "\nInterval_Test 5\nCellNumber_LowBound 3\nBinSize_HoG 8\nDim_HoG 32\nDim_Shape 4\n"
                      "Bias_Node 10\nBias_Neg 10\nMinDetectSize 700\nMaxDetectSize 1100\nOverlap_NMS 0.5\n");
        ASSERT_EQ(detect(dir.path(), threads), 0) << readFile(dir.path() / "console.err");
        const std::string results = readFile(dir.path() / "comp3_det_test_house.txt");
        if (update && std::string(threads) == "1") {
            writeFile(expectedPath, results);
            continue;
        }
        EXPECT_EQ(results, update ? readFile(expectedPath) : expected) << threads << " threads";
    }
}

}  // namespace
