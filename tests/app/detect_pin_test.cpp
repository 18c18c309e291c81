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

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Console.h"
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

// Config.txt of a run over the pin's pictures and model with the given list.
std::string pinConfig(const fs::path& data, const fs::path& list) {
    return "strDataPathName " + data.string() + "\nstrClassName house\nstrModelFileName " +
           (data / "model.txt").string() + "\nstrTestSetFileName " + list.string() +
           "\nInterval_Test 5\nCellNumber_LowBound 3\nBinSize_HoG 8\nDim_HoG 32\nDim_Shape 4\n"
           "Bias_Node 10\nBias_Neg 10\nMinDetectSize 700\nMaxDetectSize 1100\nOverlap_NMS 0.5\n";
}

using partdet::testing::withoutTimings;

TEST(DetectionPin, PicturesInParallelGiveTheOneThreadResultsAndConsoleInListOrder) {
    // Pictures scanned at once by several workers must still write the
    // results lines, the timing lines and the message of a picture that
    // cannot be loaded in list order, as one thread does. Five pictures on
    // four threads take one picture per worker; two pictures on four threads
    // give each worker two threads of its own.
    const fs::path data = pinDir();
    const std::vector<std::vector<std::string>> lists = {{"a", "missing", "b", "c", "a"}, {"missing", "b"}};
    for (const std::vector<std::string>& ids : lists) {
        std::string listText = std::to_string(ids.size()) + "\n";
        for (const std::string& id : ids) listText += id + "\n";
        SCOPED_TRACE(listText);
        std::string results1, console1, errors1;
        for (const char* threads : {"1", "4"}) {
            const partdet::testing::TempDir dir("detectorder");
            writeFile(dir.path() / "list.txt", listText);
            writeFile(dir.path() / "Config.txt", pinConfig(data, dir.path() / "list.txt"));
            ASSERT_EQ(detect(dir.path(), threads), 0) << readFile(dir.path() / "console.err");
            const std::string results = readFile(dir.path() / "comp3_det_test_house.txt");
            const std::string console = withoutTimings(readFile(dir.path() / "console.out"));
            const std::string errors = readFile(dir.path() / "console.err");
            if (std::string(threads) == "1") {
                results1 = results;
                console1 = console;
                errors1 = errors;
                ASSERT_FALSE(results.empty());
                EXPECT_NE(console.find("failed to unlock bits\nImage      " +
                                       std::to_string(std::find(ids.begin(), ids.end(), "missing") - ids.begin() + 1)),
                          std::string::npos)
                    << console;
                continue;
            }
            EXPECT_EQ(results, results1) << threads << " threads";
            EXPECT_EQ(console, console1) << threads << " threads";
            EXPECT_EQ(errors, errors1) << threads << " threads";
        }
    }
}

TEST(DetectionPin, ResultsFileEqualsTheCommittedOneOnOneAndFourThreads) {
    const fs::path data = pinDir();
    const fs::path expectedPath = data / "expected" / "comp3_det_test_house.txt";
    const std::string expected = readFile(expectedPath);
    ASSERT_FALSE(expected.empty()) << expectedPath;
    const bool update = std::getenv("PARTDET_UPDATE_PINS") != nullptr;

    for (const char* threads : {"1", "4"}) {
        const partdet::testing::TempDir dir("detectpin");
        writeFile(dir.path() / "Config.txt", pinConfig(data, data / "test.txt"));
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
