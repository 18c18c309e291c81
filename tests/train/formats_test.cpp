// The texts of training, byte for byte: the status line (console and
// "Log_Train.txt"), the solver's objective lines, the score consistency line,
// a mining pass's console lines, the iteration headers and the time reports
// of "Time_Train.txt". Values measured by the stopwatches are matched as
// fields of fixed width and precision; everything else is exact.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#include "StoreFixture.h"
#include "data/Dataset.h"
#include "detect/Scan.h"
#include "tests/support/Console.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "train/Mining.h"
#include "train/Smo.h"
#include "train/Train.h"

namespace partdet {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleCapture;
using testing::OwnedPlacement;

// Regex of a literal text.
std::string lit(const std::string& text) {
    static const std::string special = "\\^$.|?*+()[]{}";
    std::string out;
    for (char ch : text) {
        if (special.find(ch) != std::string::npos) out.push_back('\\');
        out.push_back(ch);
    }
    return out;
}

// Regex of a number right-aligned in `width` characters, fixed-point with
// `decimals` digits after the point.
std::string fixedField(int width, int decimals) {
    return "(?= *[0-9]+\\.[0-9]{" + std::to_string(decimals) + "}(?![0-9]))[ 0-9.]{" + std::to_string(width) + "}";
}

// Opens "Log_Train.txt" in a fresh folder for one test and closes it again.
class TrainLogFile {
public:
    TrainLogFile() : dir_("formats"), log_(dir_.file("Log_Train.txt")) {}
    std::string text() {
        log_.flush();
        return testing::readFile(dir_ / "Log_Train.txt");
    }
    std::ostream& stream() { return log_; }

private:
    testing::TempDir dir_;
    testing::TrainLogAt log_;
};

class TrainingTexts : public ::testing::Test {
protected:
    void SetUp() override { model = testing::toyModel(2); }

    // Example e: a negative whose background holds `bgAlpha` and whose one
    // placement (all appearance and deformation features 0, so its kernel
    // entry is Bias_Node squared) holds the rest, with loss 1.
    int negativeWithOnePlacement(ExampleStore& store, int e, int view, double bgAlpha) {
        testing::startExample(store, e, -1, view);
        addOutput(store, model, e, testing::backgroundOutput(bgAlpha, 0.0), false);
        OwnedPlacement p(model, 2 * view, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0});
        p.rec.alpha = 1.0 - bgAlpha;
        p.rec.loss = 1.0;
        p.rec.totalScore = 1.0;
        addOutput(store, model, e, p.rec, true);
        return store.examples[static_cast<size_t>(e)].candidates.back();
    }

    PartModel model;
    SolverOptions solver = testing::toySolver();
};

struct StatusCase {
    const char* name;
    bool withNegative;  // one negative of dual objective 0.25 in view 0
    int viewOneUsed;    // usedCount of view 1
    std::vector<int> viewOneFree;
    int pass, scanned;
    double seconds;
    const char* console;
    const char* log;
};

// The status line: pass (4), scanned (6), seconds (6, 1 decimal), dual
// objective (10, 3 decimals); the log adds the slots in use of every view.
TEST_F(TrainingTexts, StatusLineOnConsoleAndInTheLog) {
    const StatusCase cases[] = {
        {"empty store", false, 0, {}, 0, 0, 0.0, "   0 ---      0 ---    0.0 ---      0.000\n",
         "   0 ---      0 ---    0.0 ---      0.000 ---      0 ---      0\n"},
        {"wide numbers, rounded seconds, free slots not counted", true, 3, {0, 2}, 12, 4567, 123.456,
         "  12 ---   4567 ---  123.5 ---      0.250\n",
         "  12 ---   4567 ---  123.5 ---      0.250 ---      1 ---      1\n"},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExampleStore store;
        testing::allocateToyStore(store, model, 8, 8, 4);
        if (c.withNegative) negativeWithOnePlacement(store, 0, 0, 0.5);
        store.views[1].usedCount = c.viewOneUsed;
        store.views[1].freeSlots.assign(c.viewOneFree.begin(), c.viewOneFree.end());
        TrainLogFile log;
        std::string console;
        {
            ConsoleCapture capture;
            reportStatus(store, c.pass, c.scanned, c.seconds, solver, log.stream());
            console = capture.str();
        }
        EXPECT_EQ(console, c.console);
        EXPECT_EQ(log.text(), c.log);
    }
}

// With Max_KKT_Iter 1 every step logs the newly selected example (8), the
// step count (8) and the objective after and before (12, 3 decimals). One
// step moves half of the mass to the placement (eta 2) and leaves nothing
// to select (-1).
TEST_F(TrainingTexts, SolverObjectiveLine) {
    solver.maxKktIterations = 1;
    ExampleStore store;
    testing::allocateToyStore(store, model, 8, 8, 4);
    const int s = negativeWithOnePlacement(store, 0, 0, 1.0);
    TrainLogFile log;
    std::string console;
    {
        ConsoleCapture capture;
        solveDual(store, model, testing::withEpsilon(solver, 1e-9), log.stream());
        console = capture.str();
    }
    EXPECT_EQ(console, "");
    EXPECT_EQ(log.text(), "      -1       1       0.250       0.000\n");
    EXPECT_DOUBLE_EQ(store.views[0].slots[static_cast<size_t>(s)].alpha, 0.5);
}

struct ConsistencyCase {
    const char* name;
    double recordScore;  // the score the record holds; the kernels give 0
    double cachedScore;  // the view's cached loss-augmented score
    const char* line;    // on the console and in the log; "" for none
};

// A record whose score differs from the kernels' by more than 0.01: its
// score, the kernels' score and the cached score's drift, each in 10
// characters with 6 decimals, separated by " - ".
TEST_F(TrainingTexts, ScoreConsistencyLine) {
    const ConsistencyCase cases[] = {
        {"positive difference", 0.5, 1.75, "  0.500000 -   0.000000 -   0.750000\n"},
        {"a value filling its field", -12.5, 0.25, "-12.500000 -   0.000000 -  -0.750000\n"},
        {"within the tolerance", 0.005, 1.0, ""},
        {"just above the tolerance", 0.0125, 0.0125, "  0.012500 -   0.000000 -  -0.987500\n"},
        {"just below the tolerance", -0.0095, 1.0, ""},
    };
    for (const ConsistencyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExampleStore store;
        testing::allocateToyStore(store, model, 8, 8, 4);
        const int s = negativeWithOnePlacement(store, 0, 0, 1.0);
        store.views[0].slots[static_cast<size_t>(s)].score = c.recordScore;
        store.views[0].scores[static_cast<size_t>(s)] = c.cachedScore;
        TrainLogFile log;
        std::string console;
        {
            ConsoleCapture capture;
            recomputeScores(store, model, solver, &log.stream());
            console = capture.str();
        }
        EXPECT_EQ(console, c.line);
        EXPECT_EQ(log.text(), c.line);
        // Without the report flag nothing is written.
        store.views[0].slots[static_cast<size_t>(s)].score = c.recordScore;
        {
            ConsoleCapture capture;
            recomputeScores(store, model, solver, nullptr);
            EXPECT_EQ(capture.str(), "");
        }
        EXPECT_EQ(log.text(), c.line);
    }
}

// One mining pass over a negative picture that cannot be read: the header
// carries the iteration number (4), the progress line ends with a carriage
// return, the batch marker "*", the status lines, the export and the line of
// 72 asterisks.
TEST_F(TrainingTexts, MiningPassLinesAndIterationHeader) {
    model = testing::toyModel(1);
    const testing::TempDir dir("mining");
    TrainingSet set;
    FeaturePyramid missing;
    missing.imagePath = dir.file("no-such-picture.jpg");
    missing.label = -1;
    set.negatives.push_back(missing);
    set.negativeScanList = {0};
    set.negativeCount = 1;

    ExampleStore store;
    testing::allocateToyStore(store, model, 8, 8, 4);
    prepareWorkspace(store.workspace, model);
    TrainLogFile log;
    std::string console;
    {
        const testing::WorkingDirectory cwd(dir.path());
        ConsoleCapture capture;
        runMiningPasses(store, model, set, 1, 10, testing::toyTrainOptions().mining, solver, log.stream());
        console = capture.str();
    }
    const std::string status0 = lit("   0 ---      0 --- ") + fixedField(6, 1) + lit(" ---      0.000");
    const std::string status1 = lit("   1 ---      1 --- ") + fixedField(6, 1) + lit(" ---      0.000");
    const std::regex expectedConsole(status0 + "\n" + lit("failed to unlock bits\n") +
                                     lit("     0 -      1 -      1 - ") + fixedField(12, 2) + "\r" + lit("*\r") +
                                     status1 + "\n" + lit(std::string(72, '*')) + "\n");
    EXPECT_TRUE(std::regex_match(console, expectedConsole)) << console;
    const std::regex expectedLog(lit("************************************   10 ************************************\n") +
                                 status0 + lit(" ---      0\n") + status1 + lit(" ---      0\n"));
    const std::string text = log.text();
    EXPECT_TRUE(std::regex_match(text, expectedLog)) << text;
    EXPECT_TRUE(fs::exists(dir / "DetModel" / "CCCP-0010.txt"));
}

// Two iterations without samples: "Iter: " with the number in 3, the five
// time lines (label of 15, value in 10 with 2 decimals), the star lines; the
// relabelling summary and the iteration headers in the log. The second
// "TimeCost: " on the console inherits the 2 decimals set by the first
// iteration's report.
TEST_F(TrainingTexts, IterationReportsAndLog) {
    TrainOptions options = testing::toyTrainOptions();
    options.iterations = 2;
    options.passes = 1;
    options.viewSlots = 8;
    model = testing::toyModel(1);
    const testing::TempDir dir("iterations");
    TrainingSet set;
    std::string console;
    {
        const testing::WorkingDirectory cwd(dir.path());
        ConsoleCapture capture;
        trainCccp(model, set, options);
        console = capture.str();
    }
    const std::string star = lit(std::string(55, '*')) + "\n";
    auto times = [&] {
        std::string t;
        for (const char* label : {"Time - All   : ", "Time - SMO   : ", "Time - Ker   : ", "Time - Infer : ",
                                  "Time - Other : "})
            t += lit(label) + fixedField(10, 2) + "\n";
        return t;
    };
    const std::string report1 = lit("Iter:   1\n") + times() + star;
    const std::string report2 = lit("Iter:   2\n") + times() + star;
    const std::string final = star + times() + star;

    const std::string timeText = testing::readFile(dir / "Time_Train.txt");
    EXPECT_TRUE(std::regex_match(timeText, std::regex(report1 + report2 + final))) << timeText;

    auto iterationLog = [&](int n) {
        return lit("PosCnt:      0\nViews :      0     0\nTimeCost: ") + fixedField(12, 3) + "\n" +
               lit("************************************    " + std::to_string(n) +
                   " ************************************\n") +
               lit("   0 ---      0 --- ") + fixedField(6, 1) + lit(" ---      0.000 ---      0\n");
    };
    const std::string logText = testing::readFile(dir / "Log_Train.txt");
    EXPECT_TRUE(std::regex_match(logText, std::regex(iterationLog(1) + iterationLog(2)))) << logText;

    const std::string status = lit("   0 ---      0 --- ") + fixedField(6, 1) + lit(" ---      0.000\n");
    const std::string asterisks = lit(std::string(72, '*')) + "\n";
    const std::regex expectedConsole("Example Store: [^\n]*\n" + lit("PosCnt: 0\nTimeCost: ") + "[0-9.e+-]+\n" +
                                     status + asterisks + report1 + lit("PosCnt: 0\nTimeCost: ") +
                                     "[0-9]+\\.[0-9]{2}\n" + status + asterisks + report2 + final);
    EXPECT_TRUE(std::regex_match(console, expectedConsole)) << console;
    EXPECT_TRUE(fs::exists(dir / "DetModel" / "CCCP-0001.txt"));
    EXPECT_TRUE(fs::exists(dir / "DetModel" / "CCCP-0002.txt"));
}

}  // namespace
}  // namespace partdet
