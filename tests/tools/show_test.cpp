// partdet-show: detection pictures and model pictures.

#include <regex>

#include "ToolTestSupport.h"

using namespace toolstest;

namespace {

// Pictures a (60 x 40, one car at 45 ... 55 x 20 ... 30 counted from 1) and
// b (50 x 20, no object), a test list and a results file.
void makeDataset(const fs::path& dir) {
    makePicture(dir / "Images" / "a.jpg", 60, 40);
    makePicture(dir / "Images" / "b.jpg", 50, 20);
    // The second line of an annotation gives height before width, the reverse of makePicture, so
    // 60, 40 above becomes "40 60 3" here. A change to one size has to be made in both places.
    writeFile(dir / "Annotations" / "a.txt", "a.jpg\n40 60 3\n1\n# object 1\ncar\n\n0 0\n2\n45 20 55 30\n");
    // A picture without objects still has its annotation file: the object count is 0 and no object
    // block follows.
    writeFile(dir / "Annotations" / "b.txt", "b.jpg\n20 50 3\n0\n");
    // The list opens with the number of ids, then holds one id a line. The count must change
    // together with the ids.
    writeFile(dir / "test.txt", "2\na\nb\n");
    // Each line holds the id, the score and the box as left, top, right, bottom, counted from 1.
    // The scores 1.5 and -0.5 both lie below 2, which the --min-score test relies on to get no
    // boxes at all.
    writeFile(dir / "results.txt", "a 1.5 5 15 20 35\nb -0.5 2 2 30 15\n");
}

// The signature is checked before decoding because decodeImageFile also reads JPEG, so a
// successful decode alone would not prove that a PNG was written. A failed ASSERT leaves only this
// helper and the calling test runs on, so a caller that needs the pixels decodes the file again
// under its own ASSERT.
void expectPictureSize(const fs::path& path, int width, int height) {
    ASSERT_TRUE(startsWithPngSignature(path)) << path;
    partdet::Image image;
    ASSERT_TRUE(partdet::decodeImageFile(path.string(), image)) << path;
    EXPECT_EQ(image.width(), width) << path;
    EXPECT_EQ(image.height(), height) << path;
}

// Coordinates count from 0 here, one less than in annotation and results files. The comparison is
// exact, which works on the tool's output because PNG keeps pixel values without loss.
bool isColour(const partdet::Image& image, int x, int y, int r, int g, int b) {
    return image(x, y, 0, 0) == r && image(x, y, 0, 1) == g && image(x, y, 0, 2) == b;
}

// Takes the first "(W x H)" in the tool's output. Without one it gives -1, -1, which no decoded
// picture can have, so the later size checks fail instead of passing by chance.
std::pair<int, int> reportedSize(const std::string& out) {
    std::smatch match;
    if (!std::regex_search(out, match, std::regex("\\((\\d+) x (\\d+)\\)"))) return {-1, -1};
    return {std::stoi(match[1]), std::stoi(match[2])};
}

}  // namespace

TEST(ShowDetections, DrawsEveryListedPictureAtItsSize) {
    TempDir tmp("showdet");
    makeDataset(tmp / "data");
    fs::path out = tmp / "pictures";
    RunResult r = runTool("partdet-show", {"detections", (tmp / "data").string(), (tmp / "data" / "test.txt").string(),
                                           (tmp / "data" / "results.txt").string(), out.string()});
    // The exit status says something only about a process that ended by itself, so this comes
    // before the status check.
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.status, 0) << r.err;
    expectPictureSize(out / "a.png", 60, 40);
    expectPictureSize(out / "b.png", 50, 20);

    partdet::Image a;
    ASSERT_TRUE(partdet::decodeImageFile((out / "a.png").string(), a));
    // Detection 5 15 20 35 (counted from 1): its left edge is column 4, in
    // red; the annotated car's left edge (45, counted from 1) is column 44, in
    // green.
    EXPECT_TRUE(isColour(a, 4, 25, 255, 40, 40));
    // Row 25 crosses the upright sides of both boxes: counted from 0, the detection spans rows 14
    // to 34 and the car rows 19 to 29. Moving the probe outside 19 to 29 would miss the car's
    // edge.
    EXPECT_TRUE(isColour(a, 44, 25, 40, 220, 60));
    // Column 50 lies between the car's sides at 44 and 54, so it shows that a box is drawn as an
    // outline and not filled.
    EXPECT_FALSE(isColour(a, 50, 25, 40, 220, 60));
}

// A picture that cannot be read is skipped with a warning naming it, as a
// detection run skips it; only a run that draws nothing fails.
TEST(ShowDetections, UnreadablePicturesAreSkippedAndOnlyNothingDrawnFails) {
    TempDir tmp("showskip");
    makeDataset(tmp / "data");
    // This file exists but cannot be decoded, while the id "missing" has no file at all. Both must
    // lead to the same warning.
    writeFile(tmp / "data" / "Images" / "c.jpg", "not a picture");
    struct Case {
        const char* name;
        const char* list;
        int status;
        std::vector<std::string> drawn, warned;
    };
    const Case cases[] = {
        {"missing first, damaged among them", "4\nmissing\na\nc\nb\n", 0, {"a", "b"}, {"missing", "c"}},
        {"none readable", "2\nmissing\nc\n", 1, {}, {"missing", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(tmp / "list.txt", c.list);
        const fs::path out = tmp / "pictures";
        // The cases share one temp folder, so pictures left by an earlier case could satisfy or
        // break the fs::exists checks below. On the first pass the folder does not exist yet,
        // which remove_all accepts.
        fs::remove_all(out);
        RunResult r = runTool("partdet-show", {"detections", (tmp / "data").string(), (tmp / "list.txt").string(),
                                               (tmp / "data" / "results.txt").string(), out.string()});
        ASSERT_TRUE(r.exited);
        // A run that draws nothing ends with 1, which keeps it apart from the 2 that usage faults
        // give.
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string& id : c.drawn) EXPECT_TRUE(fs::exists(out / (id + ".png"))) << id;
        for (const std::string& id : c.warned) {
            // The warning is compared as text, so this path must be joined just as the tool joins
            // it: dataset folder, Images, then the id with .jpg.
            const std::string path = (tmp / "data" / "Images" / (id + ".jpg")).string();
            EXPECT_NE(r.err.find("partdet-show: warning: cannot read picture '" + path + "'"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(out / (id + ".png"))) << id;
        }
        // Both cases list exactly two unreadable pictures, hence the fixed number. A case with
        // another count would need its own expected text.
        EXPECT_NE(r.out.find("skipped 2 pictures that could not be read"), std::string::npos) << r.out;
        if (c.status != 0) EXPECT_NE(r.err.find("nothing was drawn"), std::string::npos) << r.err;
    }
}

TEST(ShowDetections, MinScoreLimitAndNoTruthOptions) {
    TempDir tmp("showopt");
    makeDataset(tmp / "data");
    fs::path out = tmp / "pictures";
    // Each option removes one thing: --min-score 2 lies above both scores and drops the
    // detections, --limit 1 stops after a, the first in the list, and --no-truth leaves out the
    // annotated car. Together they must leave a's pixels untouched.
    RunResult r = runTool("partdet-show", {"detections", (tmp / "data").string(), (tmp / "data" / "test.txt").string(),
                                           (tmp / "data" / "results.txt").string(), out.string(), "--min-score", "2",
                                           "--limit", "1", "--no-truth"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("wrote 1 pictures with 0 detection boxes"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(out / "b.png"));
    partdet::Image shown, original;
    ASSERT_TRUE(partdet::decodeImageFile((out / "a.png").string(), shown));
    // Both files go through the same decoder, so the PNG must equal the decoded JPEG pixel for
    // pixel. Comparing with freshly made pixels instead would fail on JPEG loss.
    ASSERT_TRUE(partdet::decodeImageFile((tmp / "data" / "Images" / "a.jpg").string(), original));
    EXPECT_TRUE(shown == original);  // nothing drawn
}

struct ScoreCutCase {
    // Also becomes the GoogleTest name of the case, so it must be unique in the suite and hold
    // only letters, digits and underscores.
    const char* name;
    const char* results;  // results file for the pictures a and b of makeDataset
    std::vector<std::string> options;
    int boxes;            // boxes drawn
    const char* message;  // expected on standard output
};

// GoogleTest finds this through the argument's namespace, so it must stay in the same one as the
// struct. Without it a failure would show the raw bytes of the case.
inline void PrintTo(const ScoreCutCase& c, std::ostream* os) { *os << c.name; }

class ShowScoreCut : public ::testing::TestWithParam<ScoreCutCase> {};

// Without --min-score about one box a listed picture is drawn: the cut is
// the score at rank (number of listed pictures) among their detections;
// detections of pictures outside the list (z) do not take a rank.
TEST_P(ShowScoreCut, DefaultKeepsAboutOneBoxAPicture) {
    const ScoreCutCase& c = GetParam();
    TempDir tmp("showcut");
    makeDataset(tmp / "data");
    // Takes the place of the results makeDataset wrote; pictures, annotations and list stay as
    // they were.
    writeFile(tmp / "data" / "results.txt", c.results);
    std::vector<std::string> args = {"detections", (tmp / "data").string(), (tmp / "data" / "test.txt").string(),
                                     (tmp / "data" / "results.txt").string(), (tmp / "out").string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = runTool("partdet-show", args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    // Two pictures are expected in each case, even where no box is drawn: a listed picture without
    // a kept detection is still written.
    EXPECT_NE(r.out.find("wrote 2 pictures with " + std::to_string(c.boxes) + " detection boxes"), std::string::npos)
        << r.out;
}

// On the listed pictures the scores rank 1.5, 0.9, 0.2, -0.5. Two pictures give rank 2, so the cut
// is 0.9 and both boxes fall on a, none on b: the cut is shared, not taken for each picture. If
// z's 3.0 took a rank, the cut would be 1.5 and only one box would be left.
const char* const kFourResults = "a 1.5 5 15 20 35\na 0.9 1 1 9 9\nb -0.5 2 2 30 15\nb 0.2 3 3 9 9\nz 3.0 1 1 5 5\n";

// With scores 1.5, 0.9, 0.9 the cut at rank 2 is 0.9, and the third box is drawn too because a
// score equal to the cut is kept. With one detection for two pictures the rank drops to 1. With
// -inf nothing is cut, so all four boxes on a and b are drawn; there the box count does the
// checking, as "wrote" matches any successful run.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShowScoreCut,
    ::testing::Values(
        ScoreCutCase{"RankOfThePictureCount", kFourResults, {}, 2, "score cut 0.900 (rank 2 of 4 detections on the 2 listed"},
        ScoreCutCase{"TiesAtTheCutAllDrawn", "a 1.5 5 15 20 35\na 0.9 1 1 9 9\nb 0.9 2 2 30 15\n", {}, 3,
                     "score cut 0.900"},
        ScoreCutCase{"FewerDetectionsThanPictures", "b 0.3 2 2 30 15\n", {}, 1, "score cut 0.300 (rank 1 of 1 "},
        ScoreCutCase{"NoDetection", "", {}, 0, "no detection on the 2 listed pictures"},
        ScoreCutCase{"MinScoreGivenDrawsFromIt", kFourResults, {"--min-score", "-inf"}, 4, "wrote"}),
    [](const ::testing::TestParamInfo<ScoreCutCase>& info) { return std::string(info.param.name); });

TEST(ShowModel, WritesADecodablePictureThatGrowsWithTheCellSize) {
    TempDir tmp("showmodel");
    writeSmallModel(tmp / "model.txt");
    RunResult small = runTool("partdet-show", {"model", (tmp / "model.txt").string(), (tmp / "small.png").string()});
    ASSERT_TRUE(small.exited);
    ASSERT_EQ(small.status, 0) << small.err;
    RunResult large = runTool("partdet-show",
                              {"model", (tmp / "model.txt").string(), (tmp / "large.png").string(), "--cell", "48"});
    ASSERT_EQ(large.status, 0) << large.err;

    // The sizes come from the tool's own output and are then compared with the files, so the
    // message and the picture must agree.
    auto s = reportedSize(small.out), l = reportedSize(large.out);
    expectPictureSize(tmp / "small.png", s.first, s.second);
    expectPictureSize(tmp / "large.png", l.first, l.second);
    // Two rows (components) of a 4 x 3 root panel and a part panel.
    EXPECT_GE(s.first, 2 * 4 * 24);
    // These are lower bounds, 192 wide and 144 high, so borders or gaps around the panels do not
    // break the test.
    EXPECT_GE(s.second, 2 * 3 * 24);
    EXPECT_GT(l.first, s.first);
    EXPECT_GT(l.second, s.second);
}

// The threshold line: the stored value and the one detection uses, capped at
// Bias_Neg x globalBias - 1.1 (here 0.2 x Bias_Neg - 1.1).
TEST(ShowModel, PrintsTheStoredThresholdAndTheOneDetectionUses) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* config;  // Config.txt in the working directory, or nullptr
        std::string line;
    };
    // The threshold used is the smaller of the stored 1.5 and the cap. Bias_Neg 10 gives 10 x 0.2
    // - 1.1 = 0.9, which wins; 20 gives 2.9, so 1.5 stays. The last case has no Bias_Neg, so only
    // the formula can be printed.
    const Case cases[] = {
        {"cap below the stored value", {"--bias-neg", "10"}, nullptr,
         "threshold: stored 1.5000, used in detection 0.9000 (the stored one capped at Bias_Neg 10 x globalBias "
         "0.2000 - 1.1 = 0.9000; Bias_Neg from --bias-neg)"},
        {"cap above the stored value", {"--bias-neg", "20"}, nullptr,
         "threshold: stored 1.5000, used in detection 1.5000 (the stored one capped at Bias_Neg 20 x globalBias "
         "0.2000 - 1.1 = 2.9000; Bias_Neg from --bias-neg)"},
        {"Bias_Neg of the working directory's configuration", {}, "Bias_Neg 10\nMaxV 1\n",
         "threshold: stored 1.5000, used in detection 0.9000 (the stored one capped at Bias_Neg 10 x globalBias "
         "0.2000 - 1.1 = 0.9000; Bias_Neg from Config.txt)"},
        {"no configuration", {}, nullptr,
         "threshold: stored 1.5000; detection uses it capped at Bias_Neg x globalBias 0.2000 - 1.1 (no Config.txt "
         "here: give --config or --bias-neg)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case: the Config.txt of the third case would otherwise still be
        // there for the fourth, which needs it absent.
        TempDir tmp("showthreshold");
        writeSmallModel(tmp / "model.txt", 0.2, 1.5);
        if (c.config) writeFile(tmp / "Config.txt", c.config);
        std::vector<std::string> args = {"model", (tmp / "model.txt").string(), (tmp / "m.png").string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The temp folder is the working directory, since that is where the tool looks for
        // Config.txt when no option names one.
        RunResult r = runTool("partdet-show", args, tmp.path());
        ASSERT_EQ(r.status, 0) << r.err;
        // The newlines on both sides make this a match of the whole line, so extra text before or
        // after it on that line fails.
        EXPECT_NE(r.out.find("\n" + c.line + "\n"), std::string::npos) << r.out;
    }
}

struct BadShow {
    const char* name;
    // A leading "@" is replaced by the temp folder, so "@data/test.txt" becomes data/test.txt
    // inside it; other arguments pass unchanged.
    std::vector<std::string> args;  // "@" temp folder
    const char* message;
};

inline void PrintTo(const BadShow& c, std::ostream* os) { *os << c.name; }

class ShowErrors : public ::testing::TestWithParam<BadShow> {};

TEST_P(ShowErrors, FailWithAMessage) {
    TempDir tmp("showbad");
    makeDataset(tmp / "data");
    // One field short: id, score and three of the four box coordinates.
    writeFile(tmp / "five.txt", "a 1.5 5 15 20\n");
    writeSmallModel(tmp / "model.txt");
    std::string text = readFile(tmp / "model.txt");
    // Half of a valid model, so the file is found and begins properly but ends too early.
    writeFile(tmp / "truncated.txt", text.substr(0, text.size() / 2));
    std::vector<std::string> args;
    // Copies each argument, because the test parameter is const and the "@" has to be replaced.
    for (std::string a : GetParam().args) {
        if (!a.empty() && a[0] == '@') a = (tmp.path() / a.substr(1)).string();
        args.push_back(a);
    }
    RunResult r = runTool("partdet-show", args);
    // A crash must not count as the expected failure, so the tool has to end by itself before its
    // nonzero status means anything.
    ASSERT_TRUE(r.exited) << "ended by a signal";
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

// All cases run against the same prepared files, so each names valid files except for the one
// fault it is about. The messages are fragments, looked for anywhere on stderr.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShowErrors,
    ::testing::Values(
        BadShow{"MissingDataset", {"detections", "@none", "@data/test.txt", "@data/results.txt", "@out"}, "not found"},
        BadShow{"MissingList", {"detections", "@data", "@none.txt", "@data/results.txt", "@out"}, "not found"},
        BadShow{"ResultsLineWithFiveFields", {"detections", "@data", "@data/test.txt", "@five.txt", "@out"}, "expected 6 fields"},
        BadShow{"BadMinScore", {"detections", "@data", "@data/test.txt", "@data/results.txt", "@out", "--min-score", "x"}, "not a number"},
        BadShow{"MissingModel", {"model", "@none.txt", "@m.png"}, "not found"},
        BadShow{"TruncatedModel", {"model", "@truncated.txt", "@m.png"}, "truncated"},
        BadShow{"UnwritableExtension", {"model", "@model.txt", "@m.xyz"}, "cannot write"},
        BadShow{"BadCellSize", {"model", "@model.txt", "@m.png", "--cell", "1"}, "--cell"},
        BadShow{"MissingConfig", {"model", "@model.txt", "@m.png", "--config", "@none.txt"}, "not found"},
        BadShow{"BadBiasNeg", {"model", "@model.txt", "@m.png", "--bias-neg", "x"}, "not a number"},
        BadShow{"UnknownSubCommand", {"boxes"}, "unknown sub-command"}),
    [](const ::testing::TestParamInfo<BadShow>& info) { return std::string(info.param.name); });

TEST(ShowSharedData, CarTestPicturesKeepTheirSizes) {
    fs::path cars = sharedDataDir() / "uiuc-cars";
    // The shared pictures are optional; without them the test is skipped, not failed.
    if (!fs::exists(cars / "test.txt")) GTEST_SKIP() << "shared data not present";
    TempDir tmp("showcars");
    writeFile(tmp / "list.txt", "2\ntest-0\ntest-1\n");
    // Only test-0 has a detection, yet test-1 must be written as well.
    writeFile(tmp / "r.txt", "test-0 1.0 28 50 127 89\n");
    RunResult r = runTool("partdet-show",
                          {"detections", cars.string(), (tmp / "list.txt").string(), (tmp / "r.txt").string(), (tmp / "out").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* id : {"test-0", "test-1"}) {
        int w = 0, h = 0;
        // The expected size is read from the source picture, so no sizes are fixed here.
        ASSERT_TRUE(partdet::readImageSize((cars / "Images" / (std::string(id) + ".jpg")).string(), w, h));
        expectPictureSize(tmp / "out" / (std::string(id) + ".png"), w, h);
    }
}
