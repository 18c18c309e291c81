// partdet-eval on hand-made results with known average precision.
//
// Fixture evalset: picture a holds cars A1 (11 11 50 40) and A2 (61 11 100 40)
// and a person; b holds car B1 (21 21 60 60) and a difficult car (71 21 100
// 50); c is empty; d (list signs.txt) holds one sign (1 1 10 10). Three cars
// count as objects to find.

#include <algorithm>
#include <regex>

#include "ToolTestSupport.h"
#include "model/ModelFile.h"
#include "tests/support/ModelBuilders.h"

using namespace toolstest;

namespace {

// One table row. Rows are filled by position, so a new field must go at the end with a default, as
// eer does, or the existing rows shift. The expected values are text, compared character by
// character with the printed output, so the four-decimal rounding is part of the check.
struct ApCase {
    const char* name;
    // A file name inside the evalset fixture, not a path.
    const char* list;
    const char* className;
    // Written to disk unchanged. Each line holds a picture, a score and the two box corners as x y
    // x y, counted from 1 with both ends included.
    const char* results;
    std::vector<std::string> options;
    const char* ap11;
    const char* apArea;
    const char* eer = nullptr;  // checked when given
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// ApCase. Without it a failing case is printed as a dump of raw bytes.
inline void PrintTo(const ApCase& c, std::ostream* os) { *os << c.name; }

// Gives the rest of the output line that starts with the key and a space, so "AP11 0.8409" yields
// "0.8409" for AP11. An absent key gives a marker text that equals no expected value, so the
// comparison fails and shows why.
std::string valueOf(const std::string& out, const std::string& key) {
    std::smatch m;
    // Group 1 ties the key to a line start and group 2 is the value. The closing newline is
    // required, so an unterminated last line counts as missing. The key goes into the pattern
    // unescaped and must hold no regex metacharacters.
    if (std::regex_search(out, m, std::regex("(^|\\n)" + key + " ([^\\n]*)\\n"))) return m[2];
    return "<missing>";
}

}  // namespace

class EvalAp : public ::testing::TestWithParam<ApCase> {};

// Runs the tool once per row on a results file of its own. Status is asserted before the values
// are read, so a failed run reports its error text and not a string of missing values.
TEST_P(EvalAp, PrintsKnownAveragePrecision) {
    const ApCase& c = GetParam();
    TempDir tmp("eval");
    writeFile(tmp / "results.txt", c.results);
    std::vector<std::string> args = {(fixtureDir() / "evalset").string(), (fixtureDir() / "evalset" / c.list).string(),
                                     c.className, (tmp / "results.txt").string()};
    // Options follow the four positional arguments: data set, list, class, results.
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = runTool("partdet-eval", args);
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.status, 0) << r.err;
    // AP11 averages, over the recalls 0, 0.1 ... 1, the best precision at that recall or beyond.
    // CentreJustOutsideMisses ranks miss, hit, hit, so precision peaks at 2/3 with recall 2/3.
    // Seven of the eleven points reach it: 7 x 2/3 / 11 = 0.4242.
    EXPECT_EQ(valueOf(r.out, "AP11"), c.ap11) << r.out;
    // The area uses the same best-precision-from-here-on curve. For miss, hit, hit both recall
    // steps of 1/3 count at precision 2/3, which gives 0.4444.
    EXPECT_EQ(valueOf(r.out, "AParea"), c.apArea) << r.out;
    // With three cars the point lies at rank 3. Hit, miss, hit, hit has two hits by then, so 2/3
    // is printed as 0.6667. With fewer than three detections there is no such rank, and the
    // expected value is the explanatory text after the dash.
    if (c.eer != nullptr) {
        EXPECT_EQ(valueOf(r.out, "EER"), c.eer) << r.out;
    }
}

// Matching by centres: objects from the window locations of evalset (40 x
// 30 windows): a: A1 11 ... 50 x 11 ... 40 and A2 61 ... 100 x 11 ... 40, b:
// B 21 ... 60 x 21 ... 50; the ellipses' semi-axes are 10 and 7.5 pixels.
const std::vector<std::string> kCentres = {"--ellipse", (fixtureDir() / "evalset" / "locations.txt").string(),
                                           "--window", "40x30"};

// Hand-computed values. Duplicate case: hit, duplicate, hit, hit gives
// precisions 1, 1/2, 2/3, 3/4 at recalls 1/3, 1/3, 2/3, 1: AP11 = (4 + 7 x 3/4)
// / 11, area = 1/3 + 1/3 x 3/4 + 1/3 x 3/4. Half-right case: hit, miss, hit,
// miss, hit, miss: AP11 = (4 + 3 x 2/3 + 4 x 3/5) / 11, area = 1/3 + 1/3 x 2/3
// + 1/3 x 3/5.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvalAp,
    ::testing::Values(
        ApCase{"AllHits", "cars.txt", "car", "a 3 11 11 50 40\na 2 61 11 100 40\nb 1 21 21 60 60\n", {}, "1.0000", "1.0000"},
        ApCase{"ClassNameIsCaseInsensitive", "cars.txt", "CAR", "a 3 11 11 50 40\na 2 61 11 100 40\nb 1 21 21 60 60\n", {},
               "1.0000", "1.0000"},
        ApCase{"DuplicateIsFalsePositive", "cars.txt", "car",
               "a 0.9 11 11 50 40\na 0.8 12 12 50 41\na 0.7 61 11 100 40\nb 0.6 21 21 60 60\n", {}, "0.8409", "0.8333"},
        ApCase{"DetectionOnDifficultObjectIsIgnored", "cars.txt", "car",
               "b 0.95 71 21 100 50\na 0.9 11 11 50 40\na 0.8 61 11 100 40\nb 0.7 21 21 60 60\n", {}, "1.0000", "1.0000"},
        ApCase{"HalfRight", "cars.txt", "car",
               "a 0.9 11 11 50 40\nc 0.8 1 1 30 30\na 0.7 61 11 100 40\na 0.6 10 50 30 90\nb 0.5 21 21 60 60\n"
               "b 0.4 1 70 20 90\n",
               {}, "0.7636", "0.7556"},
        // Results file order does not matter; ranks follow the scores.
        ApCase{"UnsortedInput", "cars.txt", "car",
               "b 0.4 1 70 20 90\nb 0.5 21 21 60 60\na 0.6 10 50 30 90\na 0.7 61 11 100 40\nc 0.8 1 1 30 30\n"
               "a 0.9 11 11 50 40\n",
               {}, "0.7636", "0.7556"},
        ApCase{"PicturesOutsideTheListAreLeftOut", "cars.txt", "car",
               "zz 9 1 1 10 10\na 3 11 11 50 40\na 2 61 11 100 40\nb 1 21 21 60 60\n", {}, "1.0000", "1.0000"},
        // Inclusive corners: 10 x 5 pixels inside 10 x 10 is an overlap of exactly 0.5, a hit.
        ApCase{"HalfOverlapCountsWithInclusiveCorners", "signs.txt", "sign", "d 1 1 1 10 5\n", {}, "1.0000", "1.0000"},
        ApCase{"BelowHalfOverlapMisses", "signs.txt", "sign", "d 1 1 1 10 4\n", {}, "0.0000", "0.0000"},
        ApCase{"OverlapLimitOption", "signs.txt", "sign", "d 1 1 1 10 4\n", {"--iou", "0.4"}, "1.0000", "1.0000"},
        // Equal-error point: hits among the first 3 (the object count).
        ApCase{"EqualErrorAfterAsManyDetectionsAsObjects", "cars.txt", "car",
               "a 0.9 11 11 50 40\nc 0.8 1 1 30 30\na 0.7 61 11 100 40\nb 0.5 21 21 60 60\n", {}, "0.8409", "0.8333",
               "0.6667"},
        ApCase{"FewerDetectionsThanObjectsHaveNoEqualErrorPoint", "cars.txt", "car", "a 0.9 11 11 50 40\n", {},
               "0.3636", "0.3333", "- (fewer detections than objects; final recall 0.3333)"},
        // By centres, a box twice the car's size around its centre is a hit.
        ApCase{"CentreLargeBoxAroundTheCentreIsAHit", "cars.txt", "car",
               "a 0.9 1 1 60 50\na 0.8 61 11 100 40\nb 0.7 21 21 60 50\n", kCentres, "1.0000", "1.0000", "1.0000"},
        // A centre 10.5 pixels right of A1's (1.05 semi-axes) misses; exactly 10 is inside.
        ApCase{"CentreJustOutsideMisses", "cars.txt", "car", "a 0.9 22 11 61 40\na 0.8 61 11 100 40\nb 0.7 21 21 60 50\n",
               kCentres, "0.4242", "0.4444", "0.6667"},
        ApCase{"CentreOnTheEllipseHits", "cars.txt", "car", "a 0.9 21 11 60 40\na 0.8 61 11 100 40\nb 0.7 21 21 60 50\n",
               kCentres, "1.0000", "1.0000", "1.0000"},
        ApCase{"CentreSecondDetectionOfACarIsAFalsePositive", "cars.txt", "car",
               "a 0.9 11 11 50 40\na 0.85 12 11 51 40\na 0.8 61 11 100 40\nb 0.7 21 21 60 50\n", kCentres, "0.8409",
               "0.8333", "0.6667"}),
    [](const ::testing::TestParamInfo<ApCase>& info) { return std::string(info.param.name); });

// Each of the four lines ends in a different way: ignored on the difficult car, hit on A1, second
// detection of A1, and picture zz outside the list.
TEST(EvalReport, CountsDuplicatesDifficultAndOutsideDetections) {
    TempDir tmp("evalcount");
    writeFile(tmp / "r.txt", "b 0.95 71 21 100 50\na 0.9 11 11 50 40\na 0.8 11 11 50 40\nzz 0.7 1 1 5 5\n");
    RunResult r = runTool("partdet-eval", {(fixtureDir() / "evalset").string(), (fixtureDir() / "evalset" / "cars.txt").string(),
                                           "car", (tmp / "r.txt").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The person in picture a is of another class and the difficult car is counted apart, which
    // leaves A1, A2 and B1. Picture c counts among the three although it is empty.
    EXPECT_NE(r.out.find("class car: 3 objects scored, 1 difficult ignored, in 3 pictures\n"), std::string::npos) << r.out;
    // The duplicate is part of the false positives, not an addition to them. The detections on the
    // difficult car and on zz are in neither the hits nor the false positives.
    EXPECT_NE(r.out.find("1 hits, 1 false positives of which 1 duplicates, 1 on difficult objects, 1 on pictures"),
              std::string::npos)
        << r.out;
}

// Recall by box area: A1 and A2 are 40 x 30 (1200 pixels), B1 40 x 40
// (1600); the difficult car is left out. Hits on A1 and B1.
TEST(EvalReport, RecallBySizeCountsTheObjectsHitsTookPerAreaBucket) {
    TempDir tmp("evalsize");
    // The third line repeats A1. It must not raise the recall of A1's bucket, which stays at 1 of
    // 2.
    writeFile(tmp / "r.txt", "a 0.9 11 11 50 40\nb 0.7 21 21 60 60\na 0.6 11 11 50 40\n");
    const std::vector<std::string> base = {(fixtureDir() / "evalset").string(),
                                           (fixtureDir() / "evalset" / "cars.txt").string(), "car",
                                           (tmp / "r.txt").string()};
    struct Case {
        const char* edges;
        std::vector<std::string> lines;
    };
    // A bucket includes its lower edge and excludes its upper one: with 1200 as an edge, the
    // 1200-pixel cars fall in 1200 ... 1201 and leave 0 ... 1200 empty. An empty bucket prints
    // 0.0000. A list not starting at 0 gets a first bucket from 0, and one that does start there
    // gets no extra bucket.
    const Case cases[] = {
        {"1500", {"recall by area 0 ... 1500: 1 of 2 (0.5000)\n", "recall by area 1500 and more: 1 of 1 (1.0000)\n"}},
        {"0,1200,1201",
         {"recall by area 0 ... 1200: 0 of 0 (0.0000)\n", "recall by area 1200 ... 1201: 1 of 2 (0.5000)\n",
          "recall by area 1201 and more: 1 of 1 (1.0000)\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edges);
        std::vector<std::string> args = base;
        args.insert(args.end(), {"--by-size", c.edges});
        RunResult r = runTool("partdet-eval", args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string expected;
        // Joined into one string, so the bucket lines must appear next to each other and in rising
        // order.
        for (const std::string& line : c.lines) expected += line;
        EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
    }
    // Among these are falling edges, exponent notation, a gap between commas and a negative
    // number. All must give the same message and exit status 2, and the loop goes on after a
    // mismatch so that each value is reported.
    for (const char* bad : {"2000,1000", "1e3", "", "5,,7", "-4"}) {
        std::vector<std::string> args = base;
        args.insert(args.end(), {"--by-size", bad});
        RunResult r = runTool("partdet-eval", args);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--by-size takes increasing whole areas"), std::string::npos) << bad << ": " << r.err;
    }
}

// Boxes with corners in reverse order, without area or beyond the picture
// are scored as they stand, each with a warning naming the file and line.
TEST(EvalReport, OddBoxesAreWarnedWithTheirLineAndScoredAsTheyStand) {
    const fs::path set = fixtureDir() / "evalbad";
    RunResult r = runTool("partdet-eval", {set.string(), (set / "odd.txt").string(), "car", (set / "odd-results.txt").string()});
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.status, 0) << r.err;
    // The tool prints the path it built itself, so this must be spelled the same way: the set
    // folder, Annotations, then the picture name with .txt.
    const std::string file = "partdet-eval: warning: annotation file \"" + (set / "Annotations" / "odd.txt").string() + "\", ";
    EXPECT_NE(r.err.find(file + "line 9: the car box has its corners in reverse order (50,40 then 11,11), taken as 11,11 - 50,40\n"),
              std::string::npos)
        << r.err;
    // The picture is 200 pixels wide and the box runs to 230. The warning quotes the box uncut.
    EXPECT_NE(r.err.find(file + "line 15: the car box 161,11 - 230,40 reaches outside the annotated 200 x 100 picture\n"),
              std::string::npos)
        << r.err;
    // Both corners lie on row 60. As corners are inclusive, rows 60 to 60 make a height of one
    // pixel, so the box can still be matched.
    EXPECT_NE(r.err.find(file + "line 21: the car box 61,60 - 100,60 encloses no area between its corners, taken as one "
                                "pixel high\n"),
              std::string::npos)
        << r.err;
    // Each warning takes one line, so three newlines mean that nothing besides the three expected
    // warnings reached the error stream.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
    // The average precision alone could stay at 1 if an odd box were dropped from the objects, so
    // the count is checked with it.
    EXPECT_NE(r.out.find("class car: 4 objects scored"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("AP11 1.0000"), std::string::npos) << r.out;
}

TEST(EvalReport, SaysHowManyPicturesOfTheListTheResultsCover) {
    TempDir tmp("evalcover");
    // Two lines for a count as one covered picture, and zz is not in the list. That leaves 1 of
    // the pictures a, b and c.
    writeFile(tmp / "r.txt", "a 0.9 11 11 50 40\na 0.8 61 11 100 40\nzz 0.7 1 1 5 5\n");
    RunResult r = runTool("partdet-eval", {(fixtureDir() / "evalset").string(), (fixtureDir() / "evalset" / "cars.txt").string(),
                                           "car", (tmp / "r.txt").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("results: lines for 1 of the 3 pictures of the list\n"), std::string::npos) << r.out;
    // Checked before the partial file exists, to show that the note in the second run comes from
    // that file.
    EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;
    // A partial file beside it: a detection run has not finished.
    writeFile(tmp / "r.txt.partial", "");
    // Same arguments as before. The partial file is empty, so its presence beside the results is
    // enough to bring the note.
    r = runTool("partdet-eval", {(fixtureDir() / "evalset").string(), (fixtureDir() / "evalset" / "cars.txt").string(), "car",
                                 (tmp / "r.txt").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("r.txt.partial' exists"), std::string::npos) << r.out;
}

TEST(EvalOutputs, WritesCsvAndPlot) {
    TempDir tmp("evalout");
    // Ranks as hit, miss, hit against three cars: recall 1/3, 1/3, 2/3 and precision 1, 1/2, 2/3.
    writeFile(tmp / "r.txt", "a 0.9 11 11 50 40\nc 0.8 1 1 30 30\nb 0.5 21 21 60 60\n");
    RunResult r = runTool("partdet-eval", {(fixtureDir() / "evalset").string(), (fixtureDir() / "evalset" / "cars.txt").string(),
                                           "car", (tmp / "r.txt").string(), "--csv", (tmp / "pr.csv").string(), "--plot",
                                           (tmp / "pr.png").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compares the whole file, which fixes the header, the column order, six decimals and the
    // final newline. Hits and false positives are running totals up to each rank, not marks for
    // the single detection.
    EXPECT_EQ(readFile(tmp / "pr.csv"),
              "rank,score,hits,false_positives,recall,precision\n"
              "1,0.900000,1,0,0.333333,1.000000\n"
              "2,0.800000,1,1,0.333333,0.500000\n"
              "3,0.500000,2,1,0.666667,0.666667\n");
    // Asserted first, so that a missing or wrongly encoded plot is reported as such and not as a
    // size mismatch.
    ASSERT_TRUE(startsWithPngSignature(tmp / "pr.png"));
    int w = 0, h = 0;
    ASSERT_TRUE(partdet::readImageSize((tmp / "pr.png").string(), w, h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
}

TEST(EvalModel, ReportsRecallAboveTheStoredThreshold) {
    TempDir tmp("evalmodel");
    // A one-root model whose stored threshold is 0.75 (no Config.txt in the
    // working folder, so the threshold is taken as stored).
    partdet::PartModel model;
    // The smallest model this test needs: one node in one group, and one component and one level.
    // componentView and levelOctave have one entry each to agree with componentCount and
    // levelCount.
    model.nodes.push_back(partdet::testing::makeNode(0, 0, 0, 3, 3));
    model.groups.resize(1);
    model.groups[0].nodeIds = {0};
    model.groups[0].scanGroup = 0;
    model.componentCount = 1;
    model.componentView = {0};
    model.levelCount = 1;
    model.levelOctave = {0};
    // Lies between the scores 0.8 and 0.5, so the threshold keeps the first two of the three
    // detections.
    model.threshold = 0.75;
    partdet::writeModelFile(model, (tmp / "m.txt").string());
    writeFile(tmp / "r.txt", "a 0.9 11 11 50 40\nc 0.8 1 1 30 30\nb 0.5 21 21 60 60\n");
    // The last argument is the working folder, where the tool looks for Config.txt. Passing the
    // temp folder keeps a configuration lying elsewhere from changing the threshold.
    RunResult r = runTool("partdet-eval", {(fixtureDir() / "evalset").string(), (fixtureDir() / "evalset" / "cars.txt").string(),
                                           "car", (tmp / "r.txt").string(), "--model", (tmp / "m.txt").string()},
                          tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Kept are a hit at 0.9 and a miss at 0.8: recall 1/3 of the cars, precision 1/2.
    EXPECT_NE(r.out.find("threshold 0.750000: recall 0.3333 precision 0.5000 (1 hits in 2 detections)"), std::string::npos)
        << r.out;

    // With a configuration the threshold is the one detection uses, capped at
    // Bias_Neg x globalBias - 1.1.
    writeFile(tmp / "Config.txt", "Bias_Neg 10\n");
    // The configuration is written only now because both runs share the folder, and the first one
    // needs it absent.
    r = runTool("partdet-eval", {(fixtureDir() / "evalset").string(), (fixtureDir() / "evalset" / "cars.txt").string(), "car",
                                 (tmp / "r.txt").string(), "--model", (tmp / "m.txt").string()},
                tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The test sets no globalBias, and the expected cap is 10 x 0 - 1.1 = -1.1. That is below the
    // stored 0.75 and replaces it. All three detections then pass, two of them hits, so recall and
    // precision are both 2/3.
    EXPECT_NE(r.out.find("threshold -1.100000: recall 0.6667 precision 0.6667 (2 hits in 3 detections)"), std::string::npos)
        << r.out;
}

// The files differ only in the duplicate at 0.8, so each differing figure in the table can be
// traced to that one line.
TEST(EvalTwoFiles, ShowsBothSideBySide) {
    TempDir tmp("evaltwo");
    writeFile(tmp / "one.txt", "a 0.9 11 11 50 40\na 0.8 12 12 50 41\na 0.7 61 11 100 40\nb 0.6 21 21 60 60\n");
    writeFile(tmp / "two.txt", "a 0.9 11 11 50 40\na 0.7 61 11 100 40\nb 0.6 21 21 60 60\n");
    RunResult r = runTool("partdet-eval", {(fixtureDir() / "evalset").string(), (fixtureDir() / "evalset" / "cars.txt").string(),
                                           "car", (tmp / "one.txt").string(), (tmp / "two.txt").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("file 2: " + (tmp / "two.txt").string()), std::string::npos) << r.out;
    // The runs of spaces are part of the comparison, so a change of column width in the report
    // breaks these checks. The leading newline ties each label to the start of a line.
    EXPECT_NE(r.out.find("\ndetections                  4           3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nduplicates                  1           0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nAP11                   0.8409      1.0000\n"), std::string::npos) << r.out;
    // Among the first three detections the first file has hit, duplicate, hit, which is 2/3. The
    // second has three hits.
    EXPECT_NE(r.out.find("\nEER                    0.6667      1.0000\n"), std::string::npos) << r.out;
}

// One failing command line and a piece of the error text it must produce.
struct BadEval {
    const char* name;
    std::vector<std::string> args;  // "@" temp folder, "%" fixture evalset folder
    const char* message;
};

inline void PrintTo(const BadEval& c, std::ostream* os) { *os << c.name; }

class EvalErrors : public ::testing::TestWithParam<BadEval> {};

// The input files are written for every case, whichever the row uses, so a row needs only to name
// them. Apart from the one fault under test, a row's arguments should be valid, or another error
// could be reported first.
TEST_P(EvalErrors, FailWithAMessage) {
    TempDir tmp("evalbad");
    writeFile(tmp / "five.txt", "a 0.9 11 11 50\n");
    // The last field ends in the letter O, not a zero. The line has its six fields, so it gets
    // past the field count and fails on the number.
    writeFile(tmp / "word.txt", "a 0.9 11 11 50 4O\n");
    writeFile(tmp / "ok.txt", "a 0.9 11 11 50 40\n");
    // The first picture is a real one, so the error must name the second.
    writeFile(tmp / "missing.txt", "2\na\nnosuch\n");
    writeFile(tmp / "empty.txt", "");
    // Well formed, but only for a picture outside the list, to tell this case apart from a file
    // that cannot be read.
    writeFile(tmp / "other.txt", "zz 0.9 11 11 50 40\n");
    writeFile(tmp / "loc.txt", "0: (1,1)\n");
    // The list has three pictures numbered from 0, so 3 is the first number past the end.
    writeFile(tmp / "far.txt", "3: (1,1)\n");
    // The first line is good and the second bad, which shows that the message counts lines from 1
    // and names the right one.
    writeFile(tmp / "odd.txt", "0: (1,1)\n1: (4,x)\n");
    std::vector<std::string> args;
    // Taken by value, since the placeholder is replaced in the copy and the parameter is const.
    for (std::string a : GetParam().args) {
        if (!a.empty() && a[0] == '@') a = (tmp.path() / a.substr(1)).string();
        // A bare "%" leaves nothing after the first character and gives the fixture folder itself.
        // "%../evalbad" climbs out of it to the neighbouring fixture.
        if (!a.empty() && a[0] == '%') a = (fixtureDir() / "evalset" / a.substr(1)).string();
        args.push_back(a);
    }
    RunResult r = runTool("partdet-eval", args);
    // A crash must not pass for a proper refusal, so the way the process ended is checked before
    // its status.
    ASSERT_TRUE(r.exited) << "ended by a signal";
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    // No score may be printed beside an error, or a script reading the output could take it for a
    // result.
    EXPECT_EQ(r.out.find("AP11"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EvalErrors,
    ::testing::Values(BadEval{"FiveFields", {"%", "%cars.txt", "car", "@five.txt"}, "five.txt:1: expected 6 fields"},
                      BadEval{"NotANumber", {"%", "%cars.txt", "car", "@word.txt"}, "'4O' is not a number"},
                      BadEval{"MissingDataset", {"@nothing", "%cars.txt", "car", "@ok.txt"}, "not found"},
                      BadEval{"MissingList", {"%", "@nothing.txt", "car", "@ok.txt"}, "not found"},
                      BadEval{"MissingResults", {"%", "%cars.txt", "car", "@nothing.txt"}, "not found"},
                      BadEval{"MissingAnnotation", {"%", "@missing.txt", "car", "@ok.txt"}, "no annotation for 'nosuch'"},
                      BadEval{"ClassWithoutObjects", {"%", "%cars.txt", "boat", "@ok.txt"}, "undefined"},
                      BadEval{"BadOverlapLimit", {"%", "%cars.txt", "car", "@ok.txt", "--iou", "1.5"}, "--iou"},
                      BadEval{"UnknownOption", {"%", "%cars.txt", "car", "@ok.txt", "--frobnicate"}, "unknown option"},
                      BadEval{"MissingModel", {"%", "%cars.txt", "car", "@ok.txt", "--model", "@none.txt"}, "not found"},
                      BadEval{"TooFewArguments", {"%", "%cars.txt", "car"}, "usage"},
                      // An empty file, or one of another list (a run that reached none of
                      // the pictures), covers none of them.
                      BadEval{"NoLines", {"%", "%cars.txt", "car", "@empty.txt"}, "has no line for any picture"},
                      BadEval{"OnlyOtherPictures", {"%", "%cars.txt", "car", "@other.txt"}, "has no line for any picture"},
                      BadEval{"MissingSecondResults", {"%", "%cars.txt", "car", "@ok.txt", "@nothing.txt"}, "not found"},
                      BadEval{"BadWindow", {"%", "%cars.txt", "car", "@ok.txt", "--ellipse", "@loc.txt", "--window", "40"},
                              "--window"},
                      BadEval{"LocationOfNoListedPicture", {"%", "%cars.txt", "car", "@ok.txt", "--ellipse", "@far.txt"},
                              "far.txt:1: '3' is not a picture number"},
                      // A number of an annotation that cannot be read (it once left one
                      // car of four, AP11 1.0).
                      BadEval{"MalformedAnnotation",
                              {"%../evalbad", "%../evalbad/four.txt", "car", "%../evalbad/four-results.txt"},
                              "four.txt\", line 14: object 2: the point count \"x\" is not a whole number"},
                      BadEval{"LocationNotAPair", {"%", "%cars.txt", "car", "@ok.txt", "--ellipse", "@odd.txt"},
                              "odd.txt:2: '(4,x)' is not a pair"}),
    [](const ::testing::TestParamInfo<BadEval>& info) { return std::string(info.param.name); });

// Results made from the ground truth of the car test pictures score 1.
TEST(EvalSharedData, GroundTruthResultsOnCarTestSetScoreOne) {
    fs::path cars = sharedDataDir() / "uiuc-cars";
    // Skips where the shared pictures are not installed, so the rest of the suite can run without
    // them.
    if (!fs::exists(cars / "test.txt")) GTEST_SKIP() << "shared data not present";
    partdet::ImageList ids;
    ASSERT_TRUE(partdet::readImageList((cars / "test.txt").string(), ids));
    std::ostringstream results;
    // Runs on across all pictures. It spaces the scores and is also the object count expected at
    // the end.
    int objects = 0;
    for (const std::string& id : ids) {
        partdet::Annotation a;
        ASSERT_TRUE(partdet::readAnnotation(a, partdet::annotationPathFor(cars.string(), id)));
        for (const auto& o : a.objects) {
            // Each object scores 0.001 less than the one before, so no two tie; only the order
            // matters, so scores may fall below 0. The corners read from the annotation count from
            // 0 and the results file counts from 1, hence the + 1: a corner read as 10 is written
            // as 11.
            results << id << " " << 1.0 - 0.001 * objects << " " << o.points[0].first + 1 << " " << o.points[0].second + 1
                    << " " << o.points[1].first + 1 << " " << o.points[1].second + 1 << "\n";
            ++objects;
        }
    }
    TempDir tmp("evalcars");
    writeFile(tmp / "r.txt", results.str());
    RunResult r = runTool("partdet-eval", {cars.string(), (cars / "test.txt").string(), "car", (tmp / "r.txt").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(valueOf(r.out, "AP11"), "1.0000");
    EXPECT_EQ(valueOf(r.out, "AParea"), "1.0000");
    // Every annotated object was written as a detection, so the tool must score exactly as many. A
    // lower count would mean that some were left out while the precision still came to 1.
    EXPECT_NE(r.out.find(std::to_string(objects) + " objects scored"), std::string::npos) << r.out;
}
