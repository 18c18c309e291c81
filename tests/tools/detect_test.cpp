// partdet-detect: its comp3 lines equal those of `partdet 1` over the same
// pictures with the same model and settings (a table of models, intervals,
// thresholds, thread counts and ways to name the pictures), its other
// formats carry the same detections, model cards are read strictly, and its
// faults end with the documented statuses.
//
// The cases with the shipped UIUC car model scan pictures of the shared UIUC
// set and are skipped when it is absent; the others use the detection pin's
// pictures and model (tests/data/detect-pin).

#include <sstream>

#include "ToolTestSupport.h"
#include "tests/support/ThreadVariable.h"

using namespace toolstest;

namespace {

fs::path pinDir() {
    return fs::path(PARTDET_TEST_DATA_DIR) / "detect-pin";
}
// The data folder is tests/data, so two steps up reach the root that holds models. A trailing
// slash in PARTDET_TEST_DATA_DIR would use up one of the steps, because parent_path() then strips
// only the slash.
fs::path modelsDir() {
    return fs::path(PARTDET_TEST_DATA_DIR).parent_path().parent_path() / "models";
}
// This set may be absent, so a caller has to check for a file in it before use.
fs::path uiucDir() {
    return sharedDataDir() / "uiuc-cars";
}

// `partdet 1` in `dir` (which holds Config.txt); the results file's text.
std::string partdetResults(const fs::path& dir, const std::string& className) {
    // The shell changes into dir first, so the relative names in Config.txt (model.txt, test.txt),
    // the two console files and the results file all resolve there. quote() keeps paths with
    // spaces in one piece.
    const std::string command =
        "cd " + quote(dir.string()) + " && " + quote(PARTDET_BINARY) + " 1 >console.out 2>console.err";
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not an exit code: -1 means no child could be started, and
    // WEXITSTATUS has a meaning only once WIFEXITED holds. The check does not stop the helper, so
    // the caller still has to test the returned text.
    EXPECT_TRUE(raw != -1 && WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << readFile(dir / "console.err");
    return readFile(dir / ("comp3_det_test_" + className + ".txt"));
}

// The model file's text with its stored threshold (the seventh number of the
// header line) replaced.
std::string withThreshold(const std::string& model, const std::string& threshold) {
    // The model text must contain a newline. Without one lineEnd is npos, and the substr(lineEnd)
    // at the end throws.
    const size_t lineEnd = model.find('\n');
    std::istringstream header(model.substr(0, lineEnd));
    std::string word, line;
    // The words are joined again with single spaces, and the one at index 6 is swapped: a header
    // "1 2 3 4 5 6 0.5 8" with threshold -0.9 becomes "1 2 3 4 5 6 -0.9 8". A header of fewer than
    // seven words passes through without the threshold and without an error.
    for (int i = 0; header >> word; ++i) line += (i ? " " : "") + (i == 6 ? threshold : word);
    return line + model.substr(lineEnd);
}

// The card's lines without the card's own keys: a Config.txt body.
std::string cardAsConfig(const std::string& card) {
    // A line goes when it begins with one of the three keys, so a longer key with the same
    // beginning would go too. strModelFileName is dropped because the caller writes its own,
    // pointing at the copy of the model in the run folder.
    std::istringstream in(card);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Draw_MinScore", 0) != 0 && line.rfind("Class_Default", 0) != 0 &&
            line.rfind("strModelFileName", 0) != 0)
            out += line + "\n";
    return out;
}

// The pin's detection settings (those of tests/app/detect_pin_test.cpp).
const char* const PinSettings =
    "strClassName house\nInterval_Test 5\nCellNumber_LowBound 3\nBinSize_HoG 8\nBias_Node 10\nBias_Neg 10\n"
    "MinDetectSize 700\nOverlap_NMS 0.5\n";

// How the pictures are handed to partdet-detect.
enum class Naming { Files, Folder, StandardInput };

// One row of the comparison. An empty interval or threshold leaves the option off the
// partdet-detect command line and the override out of the partdet run, so both sides fall back to
// their stored values.
struct SameAsDetectionRun {
    // Becomes the last part of the test's name, so it must be unique in the table and use only
    // letters, digits and underscores.
    std::string name;
    bool uiuc;              // the shipped car model on UIUC pictures; else the pin's house model
    std::string interval;   // --interval, "" for the card's or configuration's
    std::string threshold;  // --threshold, "" for the model's
    std::string threads;    // PARTDET_THREADS
    // Folder may be used only with the pin's pictures; the test asserts this.
    Naming naming;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing parameter,
// instead of a dump of the struct's bytes.
void PrintTo(const SameAsDetectionRun& c, std::ostream* os) {
    *os << c.name;
}

class DetectEqualsPartdet : public ::testing::TestWithParam<SameAsDetectionRun> {};

// Runs partdet first to get the expected lines, then partdet-detect with equivalent settings, and
// compares the whole of standard output. Number formatting and the order of the detections
// therefore count as much as their values.
TEST_P(DetectEqualsPartdet, SameLinesByteForByte) {
    const SameAsDetectionRun& c = GetParam();
    // test.txt stands for the whole set: when it is there, the pictures listed below are taken to
    // be there too.
    if (c.uiuc && !fs::is_regular_file(uiucDir() / "test.txt")) GTEST_SKIP() << "no UIUC car set at " << uiucDir();
    TempDir tmp("detect-same");

    // The pictures: the pin's three and one that does not exist (both runs
    // warn and go on), or twelve UIUC test pictures.
    const fs::path data = c.uiuc ? uiucDir() : pinDir();
    std::vector<std::string> ids;
    if (c.uiuc)
        for (int i : {0, 3, 7, 12, 25, 40, 61, 88, 102, 130, 151, 169}) ids.push_back("test-" + std::to_string(i));
    else
        ids = {"a", "b", "c"};
    // The list format is a count and then one identifier a line: "3\na\nb\nc\n" for the pin. The
    // missing picture is not in it; it is added to partdet-detect's input only, so it must add no
    // line to that output.
    std::string list = std::to_string(ids.size()) + "\n";
    for (const std::string& id : ids) list += id + "\n";

    // partdet 1: a Config.txt with the same settings; a threshold goes into
    // a copy of the model file, and Bias_Neg is raised so that the cap the
    // reader applies stays above it (Bias_Neg only caps the threshold in
    // detection).
    const std::string className = c.uiuc ? "car" : "house";
    // className must agree with strClassName in the settings, because partdetResults builds the
    // name of the results file from it.
    const std::string modelText = readFile(c.uiuc ? modelsDir() / "uiuc-car.txt" : pinDir() / "model.txt");
    std::string settings = c.uiuc ? cardAsConfig(readFile(modelsDir() / "uiuc-car.card")) : PinSettings;
    const fs::path run = tmp / "run";
    fs::create_directories(run);
    // The detection run takes its threshold from the model file, so a row's threshold is written
    // into the header here, while partdet-detect gets the untouched model and --threshold.
    writeFile(run / "model.txt", c.threshold.empty() ? modelText : withThreshold(modelText, c.threshold));
    writeFile(run / "test.txt", list);
    std::string config = settings + "strDataPathName " + data.string() + "\nstrModelFileName model.txt\n" +
                         "strTestSetFileName test.txt\n";
    // The settings already hold an Interval_Test line (5 for the pin), so the override relies on
    // the later line for a key winning. The same goes for Bias_Neg below.
    if (!c.interval.empty()) config += "Interval_Test " + c.interval + "\n";
    if (!c.threshold.empty()) config += "Bias_Neg 1000\n";
    writeFile(run / "Config.txt", config);
    const std::string expected = partdetResults(run, className);
    // Two empty outputs would compare equal and prove nothing, so the reference run has to find
    // something.
    ASSERT_FALSE(expected.empty());

    // partdet-detect with the card (or the pin's settings file) and options.
    std::vector<std::string> args;
    if (c.uiuc) {
        // The card supplies both the model and the settings here; cardAsConfig gave the partdet
        // run the same settings from the same card.
        args = {"--class", "uiuc-car"};
    } else {
        // The model comes from --model, so the file named by strModelFileName need not exist. If
        // the configuration's name were used instead, this run would fail.
        writeFile(tmp / "pin.config", PinSettings + std::string("strModelFileName unused\n"));
        args = {"--model", (pinDir() / "model.txt").string(), "--config", (tmp / "pin.config").string()};
    }
    if (!c.interval.empty()) args.insert(args.end(), {"--interval", c.interval});
    if (!c.threshold.empty()) args.insert(args.end(), {"--threshold", c.threshold});
    std::string input;
    const fs::path images = data / "Images";
    if (c.naming == Naming::Folder) {
        ASSERT_FALSE(c.uiuc) << "the UIUC folder holds the training pictures too";
        args.push_back(images.string());
    } else {
        std::vector<std::string> pictures;
        for (const std::string& id : ids) pictures.push_back((images / (id + ".jpg")).string());
        // The missing picture goes in second place (a, missing, b, c), so the run has to carry on
        // past it for the lines of b and c to appear.
        if (!c.uiuc) pictures.insert(pictures.begin() + 1, (tmp / "missing.jpg").string());
        if (c.naming == Naming::Files) {
            args.insert(args.end(), pictures.begin(), pictures.end());
        } else {
            // A single "-" makes the tool read the paths from standard input, one a line. For the
            // other two ways input stays empty.
            args.push_back("-");
            for (const std::string& p : pictures) input += p + "\n";
        }
    }
    // The reference run has already finished, so this thread count applies to partdet-detect
    // alone. The object needs a name to stay alive until runTool returns; an unnamed temporary
    // would be destroyed at once.
    const partdet::testing::ThreadVariable threads(c.threads);
    const RunResult r = runTool("partdet-detect", args, tmp.path(), input);
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.status, 0) << r.err;
    // In the Folder case this also fixes the order in which the folder is read: it must match a,
    // b, c of the list.
    EXPECT_EQ(r.out, expected);
    // The folder itself does not contain missing.jpg, so only runs that name the pictures one by
    // one can warn about it.
    if (!c.uiuc && c.naming != Naming::Folder)
        EXPECT_NE(r.err.find("warning: cannot read picture '" + (tmp / "missing.jpg").string() + "'"),
                  std::string::npos)
            << r.err;
}

// Rows that set an interval or threshold check that the command-line option acts like the same
// value in the configuration or model. Thread counts from 1 to 6 are spread over the rows, so a
// result that depended on the number of threads would show up as a difference.
INSTANTIATE_TEST_SUITE_P(
    Settings, DetectEqualsPartdet,
    ::testing::Values(SameAsDetectionRun{"PinAsConfigured", false, "", "", "1", Naming::Files},
                      SameAsDetectionRun{"PinFolderFourThreads", false, "", "", "4", Naming::Folder},
                      SameAsDetectionRun{"PinInterval3", false, "3", "", "2", Naming::StandardInput},
                      SameAsDetectionRun{"PinInterval9LowThreshold", false, "9", "-0.9", "3", Naming::Files},
                      SameAsDetectionRun{"PinHighThreshold", false, "", "0.25", "1", Naming::Files},
                      SameAsDetectionRun{"UiucCardAsShipped", true, "", "", "4", Naming::Files},
                      SameAsDetectionRun{"UiucInterval2", true, "2", "", "1", Naming::StandardInput},
                      SameAsDetectionRun{"UiucInterval8Threshold", true, "8", "-1.5", "6", Naming::Files},
                      SameAsDetectionRun{"UiucThresholdAboveTheCap", true, "", "1.0", "2", Naming::Files}),
    [](const ::testing::TestParamInfo<SameAsDetectionRun>& info) { return info.param.name; });

// The detection pin's run through partdet-detect, for the other formats.
RunResult detectPin(const std::vector<std::string>& extra, const fs::path& cwd) {
    // cwd must already exist. Each call writes the same pin.config again, so several runs can
    // share one folder.
    writeFile(cwd / "pin.config", PinSettings + std::string("strModelFileName unused\n"));
    std::vector<std::string> args = {"--model", (pinDir() / "model.txt").string(), "--config",
                                     (cwd / "pin.config").string(), (pinDir() / "Images").string()};
    // The extra options come after the picture folder, so these runs also need the tool to accept
    // options behind its positional arguments.
    args.insert(args.end(), extra.begin(), extra.end());
    return runTool("partdet-detect", args, cwd);
}

// A final newline adds no empty element: "a\nb\n" gives two lines, which is what the row counts
// below rely on.
std::vector<std::string> lines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The comp3 output is the reference: each of its lines is turned into the csv row and the coco
// entry it should correspond to, so no detection values are fixed in the test.
TEST(DetectFormats, CsvAndCocoCarryTheComp3DetectionsAndOutWritesWhatStdoutShows) {
    TempDir tmp("detect-formats");
    const RunResult comp3 = detectPin({}, tmp.path());
    ASSERT_EQ(comp3.status, 0) << comp3.err;
    const std::vector<std::string> expected = lines(comp3.out);
    // Guards the loops below, which would pass without checking anything if there were no
    // detections.
    ASSERT_GT(expected.size(), 3u);

    // csv: a header, then the comp3 fields with the path and class around them.
    const RunResult csv = detectPin({"--format", "csv"}, tmp.path());
    ASSERT_EQ(csv.status, 0) << csv.err;
    const std::vector<std::string> rows = lines(csv.out);
    ASSERT_EQ(rows.size(), expected.size() + 1);
    EXPECT_EQ(rows[0], "picture,id,class,score,x1,y1,x2,y2");
    for (size_t i = 0; i < expected.size(); ++i) {
        // The fields stay strings, so the csv has to repeat the digits of the comp3 line exactly;
        // reading them as numbers would hide a change of precision.
        std::istringstream f(expected[i]);
        std::string id, score, x1, y1, x2, y2;
        f >> id >> score >> x1 >> y1 >> x2 >> y2;
        const std::string path = (pinDir() / "Images" / (id + ".jpg")).string();
        EXPECT_EQ(rows[i + 1], path + "," + id + ",house," + score + "," + x1 + "," + y1 + "," + x2 + "," + y2);
    }

    // coco: one entry a detection, the box as x, y from 0 and its size.
    const RunResult coco = detectPin({"--format", "coco", "--parts"}, tmp.path());
    ASSERT_EQ(coco.status, 0) << coco.err;
    EXPECT_EQ(coco.out.front(), '[');
    EXPECT_EQ(coco.out.substr(coco.out.size() - 3), "\n]\n");
    size_t at = 0;
    for (const std::string& line : expected) {
        std::istringstream f(line);
        std::string id, score;
        // The corners must be whole numbers here, since the box is computed from them: corners 5 3
        // 24 12 become x 4, y 2, width 20, height 10. The far edge is inclusive, hence the + 1 in
        // the sizes.
        int x1, y1, x2, y2;
        f >> id >> score >> x1 >> y1 >> x2 >> y2;
        const std::string entry = "{\"image_id\": \"" + id + "\", \"file_name\": \"" +
                                  (pinDir() / "Images" / (id + ".jpg")).string() +
                                  "\", \"category\": \"house\", \"bbox\": [" + std::to_string(x1 - 1) + ", " +
                                  std::to_string(y1 - 1) + ", " + std::to_string(x2 - x1 + 1) + ", " +
                                  std::to_string(y2 - y1 + 1) + "], \"score\": " + score + ", \"parts\": [[";
        // Searching from the end of the previous entry makes the order count too, and keeps two
        // equal detections from matching the same text. The entry ends in "[[", so every detection
        // must carry at least one part box.
        const size_t found = coco.out.find(entry, at);
        ASSERT_NE(found, std::string::npos) << entry << "\n" << coco.out;
        at = found + entry.size();
    }
    // An entry is one flat object whose parts are arrays, so each has one opening brace. The equal
    // count rules out entries beyond those matched above.
    EXPECT_EQ(std::count(coco.out.begin(), coco.out.end(), '{'), static_cast<long>(expected.size()));

    // --out: the same text in the file, nothing on stdout, no partial file left.
    const RunResult toFile = detectPin({"--out", (tmp / "results.txt").string()}, tmp.path());
    // The comparison is with the comp3 run, because this call leaves the format at its default.
    ASSERT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_EQ(toFile.out, "");
    EXPECT_EQ(readFile(tmp / "results.txt"), comp3.out);
    EXPECT_FALSE(fs::exists(tmp / "results.txt.partial"));
}

// Pixels of the part colour in a drawing.
int partPixels(const fs::path& path) {
    // The exact comparison of colours works because the drawings are PNG, which is lossless; JPEG
    // would shift the values and the count would drop.
    partdet::Image picture;
    EXPECT_TRUE(partdet::decodeImageFile(path.string(), picture)) << path;
    int count = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (picture(x, y, 0, 0) == 60 && picture(x, y, 0, 1) == 140 && picture(x, y, 0, 2) == 255) ++count;
    return count;
}

// Three runs draw into folders of their own: boxes only, boxes with parts, and a minimum score
// that no detection reaches. Comparing them shows which option puts the part colour into a
// picture.
TEST(DetectDrawing, WritesEveryPictureWithItsBoxesAndThePartsOnlyWhenAsked) {
    TempDir tmp("detect-draw");
    const RunResult plain = detectPin({"--draw", (tmp / "plain").string()}, tmp.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    const RunResult parts = detectPin({"--draw", (tmp / "parts").string(), "--parts"}, tmp.path());
    ASSERT_EQ(parts.status, 0) << parts.err;
    EXPECT_EQ(parts.out, plain.out) << "--parts changes only the drawing";
    // Above every score, only the pictures themselves.
    const RunResult none = detectPin({"--draw", (tmp / "none").string(), "--parts", "--draw-min", "100"}, tmp.path());
    ASSERT_EQ(none.status, 0) << none.err;
    for (const char* id : {"a", "b", "c"}) {
        SCOPED_TRACE(id);
        // The "none" folder must hold all three pictures too: a picture with nothing to draw is
        // still written.
        for (const char* folder : {"plain", "parts", "none"})
            ASSERT_TRUE(startsWithPngSignature(tmp / folder / (std::string(id) + ".png")));
        partdet::Image original, drawn;
        ASSERT_TRUE(partdet::decodeImageFile((pinDir() / "Images" / (std::string(id) + ".jpg")).string(), original));
        ASSERT_TRUE(partdet::decodeImageFile((tmp / "plain" / (std::string(id) + ".png")).string(), drawn));
        EXPECT_EQ(drawn.width(), original.width());
        EXPECT_EQ(drawn.height(), original.height());
        // A count of zero here also shows that the picture does not contain the part colour by
        // itself, so a positive count in the "parts" folder can come only from drawn parts.
        EXPECT_EQ(partPixels(tmp / "plain" / (std::string(id) + ".png")), 0);
        EXPECT_EQ(partPixels(tmp / "none" / (std::string(id) + ".png")), 0);
    }
    // The count is summed over the pictures, since one of them may have no detection and so no
    // parts.
    int withParts = 0;
    for (const char* id : {"a", "b", "c"}) withParts += partPixels(tmp / "parts" / (std::string(id) + ".png"));
    EXPECT_GT(withParts, 0);
    EXPECT_NE(plain.err.find("3 drawn in " + (tmp / "plain").string()), std::string::npos) << plain.err;
}

// Walks the models folder instead of a fixed list, so a newly added card is checked without a
// change here. It needs a .txt checksum entry and an .md file of the same stem beside it.
TEST(DetectShippedModels, EveryCardReadsAndItsModelIsListedWithAChecksum) {
    const std::string sums = readFile(modelsDir() / "SHA256SUMS");
    const RunResult r = runTool("partdet-detect", {"--list"});
    ASSERT_EQ(r.status, 0) << r.err;
    int cards = 0;
    for (const auto& entry : fs::directory_iterator(modelsDir())) {
        if (entry.path().extension() != ".card") continue;
        ++cards;
        const std::string name = entry.path().stem().string();
        SCOPED_TRACE(name);
        EXPECT_NE(r.out.find("  " + name + "  class "), std::string::npos) << r.out;
        // The two spaces and the newline are the sha256sum line format around a file name, so
        // "car.txt" cannot match inside "uiuc-car.txt". Only the presence of the entry is checked,
        // not the sum itself.
        EXPECT_NE(sums.find("  " + name + ".txt\n"), std::string::npos) << sums;
        EXPECT_TRUE(fs::is_regular_file(modelsDir() / (name + ".md")));
        // Each card's model runs on a picture, and the model file named
        // directly takes the card beside it.
        const std::string picture = (pinDir() / "Images" / "a.jpg").string();
        // Only the exit status is checked: at the card's own threshold a model may find nothing in
        // this picture.
        const RunResult byName = runTool("partdet-detect", {"--class", name, picture});
        EXPECT_EQ(byName.status, 0) << byName.err;
        // The threshold of -3 is low enough for each model to report something on this picture.
        // Without that, the two outputs could be equal just by being empty.
        const RunResult byFile = runTool(
            "partdet-detect", {"--model", (modelsDir() / (name + ".txt")).string(), "--threshold", "-3", picture});
        const RunResult byCard = runTool(
            "partdet-detect", {"--model", (modelsDir() / (name + ".card")).string(), "--threshold", "-3", picture});
        EXPECT_EQ(byFile.status, 0) << byFile.err;
        EXPECT_FALSE(byFile.out.empty());
        EXPECT_EQ(byFile.out, byCard.out);
        // Shows that the settings really came from the card beside the model file, which equal
        // detections alone would not tell.
        EXPECT_NE(byFile.err.find("(settings from " + (modelsDir() / (name + ".card")).string() + ")"),
                  std::string::npos)
            << byFile.err;
    }
    // Fails if the folder holds too few cards, as the loop above would pass on a folder without
    // any.
    EXPECT_GE(cards, 2);
    EXPECT_NE(r.out.find("uiuc-car  class car (the class's default)"), std::string::npos) << r.out;
}

// An empty message marks a card that must be accepted: the test then expects status 0 and skips
// the checks of the error line.
struct CardFault {
    std::string name;
    std::string card;     // the card's text (the model is the pin's, beside it)
    std::string message;  // part of the error line
};

void PrintTo(const CardFault& c, std::ostream* os) {
    *os << c.name;
}

class DetectCardFaults : public ::testing::TestWithParam<CardFault> {};

const char* const GoodCard =
    "strClassName house\nstrModelFileName house.txt\nInterval_Test 5\nCellNumber_LowBound 3\nBinSize_HoG 8\n"
    "MinDetectSize 700\nBias_Node 10\nBias_Neg 10\nOverlap_NMS 0.5\n";

TEST_P(DetectCardFaults, FailWithStatusOneNamingTheCard) {
    const CardFault& c = GetParam();
    TempDir tmp("detect-card");
    // The model is copied under the name the good card gives, so a case fails for its card alone;
    // only ModelMissing names a file that is not there.
    fs::copy_file(pinDir() / "model.txt", tmp / "house.txt");
    writeFile(tmp / "house.card", c.card);
    const RunResult r =
        runTool("partdet-detect", {"--model", (tmp / "house.card").string(), (pinDir() / "Images" / "a.jpg").string()});
    ASSERT_TRUE(r.exited);
    if (c.message.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        return;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    // rfind with position 0 matches only at the start, so the error must be the first thing on
    // standard error, with no warning before it.
    EXPECT_EQ(r.err.rfind("partdet-detect: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find((tmp / "house.card").string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
}

// Several cases repeat a key that GoodCard already sets properly, such as BinSize_HoG, so a bad
// later line must be refused even though a valid one came first. MissingKey leaves out seven keys
// and expects Interval_Test to be named.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectCardFaults,
    ::testing::Values(
        CardFault{"Good", GoodCard, ""},
        CardFault{"GoodWithItsOwnKeys", GoodCard + std::string("Draw_MinScore -0.5\nClass_Default 1\n"), ""},
        CardFault{"KeyOfTraining", GoodCard + std::string("MaxV 3\n"), ":10: \"MaxV\" is no key of a model card"},
        CardFault{"UnknownKey", GoodCard + std::string("Colour red\n"), ":10: \"Colour\" is no key of a model card"},
        CardFault{"MissingKey", "strClassName house\nstrModelFileName house.txt\n",
                  "key \"Interval_Test\" is missing (detection needs it)"},
        CardFault{"MalformedNumber", GoodCard + std::string("BinSize_HoG 8px\n"),
                  ":10: BinSize_HoG = \"8px\" (not a whole number)"},
        CardFault{"OutOfRange", GoodCard + std::string("Interval_Test 30\n"),
                  ":10: Interval_Test = 30 (needs a value <= 20)"},
        CardFault{"DrawScoreNotANumber", GoodCard + std::string("Draw_MinScore high\n"),
                  ":10: Draw_MinScore = \"high\" (needs a finite number)"},
        CardFault{"ClassDefaultNotAFlag", GoodCard + std::string("Class_Default yes\n"),
                  ":10: Class_Default = \"yes\" (needs 0 or 1)"},
        CardFault{"LoneWord", GoodCard + std::string("Overlap_NMS\n"), "has no value"},
        CardFault{"ModelMissing",
                  "strClassName house\nstrModelFileName gone.txt\nInterval_Test 5\n"
                  "CellNumber_LowBound 3\nBinSize_HoG 8\nMinDetectSize 700\nBias_Node 10\n"
                  "Bias_Neg 10\nOverlap_NMS 0.5\n",
                  "gone.txt' not found"}),
    [](const ::testing::TestParamInfo<CardFault>& info) { return info.param.name; });

// One wrong command line. The message must follow directly after the "partdet-detect: error: "
// prefix, so it is the beginning of the error text and not just any part of it.
struct DetectUsage {
    std::string name;
    std::vector<std::string> args;
    std::string threads;  // PARTDET_THREADS, "" to leave it
    std::string message;
};

void PrintTo(const DetectUsage& c, std::ostream* os) {
    *os << c.name;
}

class DetectUsageFaults : public ::testing::TestWithParam<DetectUsage> {};

// Status 2 marks a fault of the command line or environment, unlike the status 1 of a bad card.
// The empty standard output shows that no detection was printed before the fault was found.
TEST_P(DetectUsageFaults, ExitTwoBeforeAnyPictureIsRead) {
    const DetectUsage& c = GetParam();
    TempDir tmp("detect-usage");
    // Declared outside the if so that the variable stays set until the tool has run; cases without
    // a value leave the environment alone.
    std::optional<partdet::testing::ThreadVariable> threads;
    if (!c.threads.empty()) threads.emplace(c.threads);
    const RunResult r = runTool("partdet-detect", c.args, tmp.path());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("partdet-detect: error: " + c.message), std::string::npos) << r.err;
}

// A picture that exists, so the refusal comes from the arguments under test and not from an
// unreadable input.
const std::string APicture = (pinDir() / "Images" / "a.jpg").string();

// The interval cases sit just outside the range, at 0 and 21 for 1 ... 20, while 2.5 is refused
// earlier as not whole and gets another message. The files m.txt and Config.txt are not created by
// the test: the clash of options has to be reported before either is opened.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectUsageFaults,
    ::testing::Values(
        DetectUsage{"NoModel", {APicture}, "", "give --model FILE or --class NAME"},
        DetectUsage{
            "ModelAndClass", {"--model", "m.txt", "--class", "car", APicture}, "", "give --model or --class, not both"},
        DetectUsage{"NoPictures", {"--class", "car"}, "", "no pictures given"},
        DetectUsage{
            "UnknownClass", {"--class", "zebra", APicture}, "", "no model named \"zebra\" and none of class \"zebra\""},
        DetectUsage{"UnknownFormat",
                    {"--class", "car", "--format", "xml", APicture},
                    "",
                    "option --format: 'xml' is not one of comp3, coco, csv"},
        DetectUsage{
            "IntervalZero", {"--class", "car", "--interval", "0", APicture}, "", "--interval must lie in 1 ... 20"},
        DetectUsage{"IntervalTooLarge",
                    {"--class", "car", "--interval", "21", APicture},
                    "",
                    "--interval must lie in 1 ... 20"},
        DetectUsage{"IntervalNotWhole",
                    {"--class", "car", "--interval", "2.5", APicture},
                    "",
                    "option --interval: '2.5' is not a whole number"},
        DetectUsage{"ThresholdNotANumber",
                    {"--class", "car", "--threshold", "low", APicture},
                    "",
                    "option --threshold: 'low' is not a number"},
        DetectUsage{
            "DrawMinWithoutDraw", {"--class", "car", "--draw-min", "1", APicture}, "", "--draw-min goes with --draw"},
        DetectUsage{"ConfigWithClass",
                    {"--class", "car", "--config", "Config.txt", APicture},
                    "",
                    "--config goes with --model, not with --class"},
        DetectUsage{"ThreadsNotANumber", {"--class", "car", APicture}, "abc", "PARTDET_THREADS"}),
    [](const ::testing::TestParamInfo<DetectUsage>& info) { return info.param.name; });

}  // namespace
