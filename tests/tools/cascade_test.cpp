// partdet-cascade end to end: a cascade learned from the detection pin's
// pictures, each annotated with the box of its best exact detection, keeps
// those detections when `partdet 1 --cascade` uses it; its usage faults.

#include <map>
#include <sstream>
#include <string>

#include "ToolTestSupport.h"

using namespace toolstest;

namespace {

const fs::path pinDir() { return fs::path(PARTDET_TEST_DATA_DIR) / "detect-pin"; }

// The first results line of each picture (its best kept detection).
std::map<std::string, std::string> bestLines(const std::string& results) {
    // Keyed by picture id, the text before the first blank. Later lines with the same id are
    // ignored, so the result depends on the order of lines within a picture.
    std::map<std::string, std::string> best;
    std::istringstream in(results);
    for (std::string line; std::getline(in, line);) {
        const std::string id = line.substr(0, line.find(' '));
        if (!best.count(id)) best[id] = line;
    }
    return best;
}

// Leaves console.out and console.err in `dir`, where a failing check can read them, and overwrites
// them on the next call. `args` reaches the shell unquoted, so it may hold several words.
int runPartdet(const fs::path& dir, const std::string& args) {
    const std::string cmd = "cd " + quote(dir.string()) + " && PARTDET_THREADS=2 " + quote(PARTDET_BINARY) + " " + args +
                            " >console.out 2>console.err";
    const int raw = std::system(cmd.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(CascadeTool, LearnedCascadeKeepsTheAnnotatedObjects) {
    const TempDir dir("cascade-tool");
    const std::string expected = readFile(pinDir() / "expected" / "comp3_det_test_house.txt");
    const std::map<std::string, std::string> best = bestLines(expected);
    // The list file written below names a, b and c, so the expected results must cover exactly
    // three pictures.
    ASSERT_EQ(best.size(), 3u);
    fs::create_directories(dir / "data" / "Images");
    fs::create_directories(dir / "data" / "Annotations");
    for (const auto& entry : best) {
        fs::copy_file(pinDir() / "Images" / (entry.first + ".jpg"), dir / "data" / "Images" / (entry.first + ".jpg"));
        // A results line holds id, score and the two box corners. The corners are copied as text
        // into the annotation, so no rounding can move the annotated box away from the detection.
        std::istringstream words(entry.second);
        std::string id, score, x1, y1, x2, y2;
        words >> id >> score >> x1 >> y1 >> x2 >> y2;
        writeFile(dir / "data" / "Annotations" / (id + ".txt"), id + ".jpg\n112 128 3\n1\n# object 1\nhouse\nfront\n0 0\n2\n" +
                                                                  x1 + " " + y1 + " " + x2 + " " + y2 + "\n");
    }
    writeFile(dir / "list.txt", "3\na\nb\nc\n");
    writeFile(dir / "Config.txt", "strDataPathName data\nstrClassName house\nstrModelFileName " +
                                      (pinDir() / "model.txt").string() +
                                      "\nstrTrainSetFileName list.txt\nstrTestSetFileName list.txt\n"
                                      "Interval_Test 5\nCellNumber_LowBound 3\nBinSize_HoG 8\nDim_HoG 32\nDim_Shape 4\n"
                                      "Bias_Node 10\nBias_Neg 10\nMinDetectSize 700\nMaxDetectSize 1100\nOverlap_NMS 0.5\n");
    // Both rounds share one folder: the second overwrites the cascade and the results file of the
    // first, and has to reach the same detections.
    for (const char* project : {"0", "4"}) {
        SCOPED_TRACE(std::string("--project ") + project);
        const RunResult made = runTool("partdet-cascade", {"--project", project, "--background", "5", "house.cascade"},
                                       dir.path());
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_NE(made.out.find("objects 3, placed 3, scoring above the threshold 3;"), std::string::npos) << made.out;
        EXPECT_NE(made.out.find("wrote house.cascade"), std::string::npos) << made.out;
        // A leftover .part file would mean that the tool had not finished putting its output in
        // place.
        EXPECT_FALSE(fs::exists(dir / "house.cascade.part"));
        ASSERT_EQ(runPartdet(dir.path(), "1 --cascade house.cascade"), 0) << readFile(dir / "console.err");
        const std::map<std::string, std::string> got = bestLines(readFile(dir / "comp3_det_test_house.txt"));
        // Whole lines are compared, so score and box must agree to the last printed digit. Weaker
        // detections of a picture are not compared, since a cascade may drop them.
        EXPECT_EQ(got, best);
    }
}

TEST(CascadeTool, UsageFaults) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The range cases sit at or just beyond a limit: --overlap 0 is refused because its interval
    // is open at 0, and --project 33 is one above the largest value.
    const Case cases[] = {
        {{}, "one CASCADE_FILE expected"},
        {{"a", "b"}, "one CASCADE_FILE expected"},
        {{"--keep", "1.5", "out"}, "--keep must lie in 0 ... 1"},
        {{"--overlap", "0", "out"}, "--overlap must lie in (0, 1]"},
        {{"--rule", "median", "out"}, "--rule must be remainder or partial, not \"median\""},
        {{"--project", "33", "out"}, "--project must lie in 0 ... 32"},
        {{"--config", "none.txt", "out"}, "configuration file 'none.txt' not found"},
    };
    const TempDir dir("cascade-usage");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = runTool("partdet-cascade", c.args, dir.path());
        // Status 2 marks a usage fault; the message belongs on standard error and standard output
        // stays empty.
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
