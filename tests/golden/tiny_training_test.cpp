// The identity pin of training: `partdet 0` on the tiny data set (TinyRun.h)
// and `partdet 1` with the model it trains, with 1 and with 4 threads, must
// write exactly the committed files of tests/data/golden/expected. Stopwatch
// readings are masked as "<time>" and the store's memory estimate as
// "<size>"; every other byte is compared.
//
// What each expected file pins:
// - PosSet.txt, NegSet.txt: the training set cut from the training list.
// - PASCAL_Root_Init.txt, PASCAL_Part_Init.txt: view grouping, root sizes,
//   the part split and the mirror pairs.
// - CCCP-0001.txt, CCCP-0002.txt: the model after each CCCP iteration, the
//   sum of every training rule (relabelling, kernel rows, mining limit and
//   shuffle, batches, duplicate skipping, solver, shrinking, threshold).
//   The final model file Model_Tiny.txt must equal CCCP-0002.txt.
// - Log_Train.txt: the relabelling summaries, every solver objective line
//   (steps, objective and previous objective), status lines with the slots
//   in use per view, iteration headers.
// - console.txt: the console of the training (progress lines with their
//   carriage returns, batch markers, status lines, reports).
// - comp3_det_test_house.txt: the detections of the final model.
// The wall-clock report "Time_Train.txt" is not compared.
//
// Regenerating: `bash scripts/regen-golden.sh` (or PARTDET_REGEN_GOLDEN=1
// build/tests/test_golden) rewrites the expected files from a 1-thread run.
// That is legitimate only when a change is meant to alter trained models or
// their texts (a corrected training rule, a new log line); say so in the
// commit. A speed-up must leave every file unchanged; so must the thread
// count, and a different C library's rand() sequence would show here too.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TinyRun.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace partdet {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome runPartdet(const fs::path& dir, const std::string& mode, int threads) {
    const fs::path out = dir / "stdout.tmp", err = dir / "stderr.tmp";
    const std::string command = "cd '" + dir.string() + "' && PARTDET_THREADS=" + std::to_string(threads) + " '" +
                                PARTDET_BINARY + "' " + mode + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(command.c_str());
    Outcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = testing::readFile(out);
    o.err = testing::readFile(err);
    fs::remove(out);
    fs::remove(err);
    return o;
}

// Replaces the stopwatch readings of console and log lines by "<time>":
// "TimeCost: ..." (relabelling), the seconds of a status line, the
// picture time of a mining progress line and the value of a time report
// line. The memory estimate of the "Example Store:" line, which follows the
// size of the program's records rather than any training rule, becomes
// "<size>". Line ends (carriage returns included) are kept.
std::string maskTimes(const std::string& text) {
    static const std::regex storeSize("^(Example Store: .* up to ).*( MB)$");
    static const std::regex timeCost("^(TimeCost: ).*$");
    static const std::regex status("^( *[0-9]+ --- +[0-9]+ --- ) *[0-9.]+( --- .*)$");
    static const std::regex progress("^( *[0-9]+ - +[0-9]+ - +[0-9]+ - ) *[0-9.]+$");
    static const std::regex report("^(Time - [A-Za-z]+ *: ) *[0-9.]+$");
    std::string out;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find_first_of("\r\n", begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        line = std::regex_replace(line, storeSize, "$1<size>$2");
        line = std::regex_replace(line, timeCost, "$1<time>");
        line = std::regex_replace(line, status, "$1<time>$2");
        line = std::regex_replace(line, progress, "$1<time>");
        line = std::regex_replace(line, report, "$1<time>");
        out += line;
        if (end < text.size()) out += text[end];
        begin = end + 1;
    }
    return out;
}

// Expected file name and where the run leaves it (relative to its folder).
struct Pinned {
    const char* expected;
    const char* produced;
    bool masked;
};

const Pinned PinnedFiles[] = {
    {"PosSet.txt", "PosSet.txt", false},
    {"NegSet.txt", "NegSet.txt", false},
    {"PASCAL_Root_Init.txt", "PASCAL_Root_Init.txt", false},
    {"PASCAL_Part_Init.txt", "PASCAL_Part_Init.txt", false},
    {"CCCP-0001.txt", "DetModel/CCCP-0001.txt", false},
    {"CCCP-0002.txt", "DetModel/CCCP-0002.txt", false},
    {"CCCP-0002.txt", "Model_Tiny.txt", false},
    {"Log_Train.txt", "Log_Train.txt", true},
    {"console.txt", "console.txt", true},
    {"comp3_det_test_house.txt", "comp3_det_test_house.txt", false},
};

bool regenerating() {
    const char* v = std::getenv("PARTDET_REGEN_GOLDEN");
    return v && *v && std::string(v) != "0";
}

class TinyTraining : public ::testing::TestWithParam<int> {};

TEST_P(TinyTraining, WritesTheExpectedModelsLogsAndResults) {
    const int threads = GetParam();
    if (regenerating() && threads != 1) GTEST_SKIP() << "expected files are written by the 1-thread run";
    const testing::TempDir dir("golden");
    testing::prepareTinyRun(dir.path());

    const Outcome train = runPartdet(dir.path(), "0", threads);
    ASSERT_EQ(train.status, 0) << train.err;
    EXPECT_EQ(train.err, "");
    testing::writeFile(dir / "console.txt", train.out);
    const Outcome detect = runPartdet(dir.path(), "1", threads);
    ASSERT_EQ(detect.status, 0) << detect.err;
    EXPECT_EQ(detect.err, "");

    const fs::path expected = testing::goldenDir() / "expected";
    for (const Pinned& p : PinnedFiles) {
        SCOPED_TRACE(p.expected);
        ASSERT_TRUE(fs::exists(dir / p.produced));
        std::string text = testing::readFile(dir / p.produced);
        if (p.masked) text = maskTimes(text);
        if (regenerating()) {
            testing::writeFile(expected / p.expected, text);
            continue;
        }
        ASSERT_TRUE(fs::exists(expected / p.expected)) << "run scripts/regen-golden.sh";
        EXPECT_TRUE(text == testing::readFile(expected / p.expected))
            << "differs from " << (expected / p.expected).string() << "; the run is kept in "
            << (dir / p.produced).string() << " only while the test runs";
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, TinyTraining, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Thread" + (info.param == 1 ? "" : "s");
                         });

// The mask leaves everything but the stopwatch readings alone.
TEST(TinyTrainingMask, HidesOnlyTimes) {
    const std::string text = "Example Store: 2 view(s) x 34 slots, up to 5.2 MB\n"
                             "TimeCost: 0.777125\n"
                             "   1 ---      6 ---    0.1 ---      9.655 ---     35 ---     32\n"
                             "    24 -      1 -      6 -         0.05\r*\r"
                             "Time - Infer :       0.31\n"
                             "PosCnt:     16\n"
                             "      18     100       0.584       0.000\n";
    EXPECT_EQ(maskTimes(text), "Example Store: 2 view(s) x 34 slots, up to <size> MB\n"
                               "TimeCost: <time>\n"
                               "   1 ---      6 --- <time> ---      9.655 ---     35 ---     32\n"
                               "    24 -      1 -      6 - <time>\r*\r"
                               "Time - Infer : <time>\n"
                               "PosCnt:     16\n"
                               "      18     100       0.584       0.000\n");
}

}  // namespace
}  // namespace partdet
