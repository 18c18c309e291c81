// The detection mode's run over a test list: the per-image console line,
// the results file name, and whole runs over a small synthetic test list.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/TestSet.h"
#include "core/Errors.h"
#include "core/StopWatch.h"
#include "features/Hog.h"
#include "features/ImageIO.h"
#include "tests/support/Files.h"
#include "tests/detect/DetectFixtures.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace partdet {
namespace {

using testing::finishModel;
using testing::makeNode;
using testing::TempDir;

TEST(TimingLine, FiveTotalsFixedPrecisionOneWidthSix) {
    watches.reset();
    watches.total.total = 2.4f;
    watches.solverAndTransforms.total = 0.9f;
    watches.filtersAndKernels.total = 0.8f;
    watches.inference.total = 0.5f;
    watches.bookkeeping.total = 0.0f;
    std::ostringstream out;
    writeTimingLine(out, 3);
    watches.total.total = 1234.56f;
    writeTimingLine(out, 1234567);
    watches.reset();
    EXPECT_EQ(out.str(),
              "Image      3 -    2.4 -    0.9 -    0.8 -    0.5 -    0.0\n"
              "Image 1234567 - 1234.6 -    0.9 -    0.8 -    0.5 -    0.0\n");
    out.str("");
    out << 3.14159;  // later writers inherit the console format
    EXPECT_EQ(out.str(), "3.1");
}

TEST(ResultsFile, NameCarriesClassName) { EXPECT_EQ(resultsFileName("car"), "comp3_det_test_car.txt"); }

// ---------------------------------------------------------------------------
// Whole runs over a temporary data folder.

// Counts console lines and, at each line end, how many lines the results
// file already holds on disk.
class LineProbe : public std::streambuf {
public:
    explicit LineProbe(fs::path results) : results_(std::move(results)) {}
    std::vector<int> resultLinesAtConsoleLine;
    std::string text;

protected:
    int overflow(int ch) override {
        if (ch == traits_type::eof()) return 0;
        text.push_back(static_cast<char>(ch));
        if (ch == '\n') {
            std::ifstream in(results_);
            int n = 0;
            std::string line;
            while (std::getline(in, line)) ++n;
            resultLinesAtConsoleLine.push_back(n);
        }
        return ch;
    }

private:
    fs::path results_;
};

class DetectionRun : public ::testing::Test {
protected:
    void SetUp() override {
        options.dataPath = dir_.path().string();
        options.detect.scan.pyramid.interval = 3;
        options.detect.scan.pyramid.minCells = 3;
        options.detect.scan.pyramid.cellSize = 8;
        options.detect.scan.nodeBias = 1.0f;
        options.suppression.overlapLimit = 0.3f;
        options.suppression.minDetectSize = 0;
        fs::create_directories(dir_.path() / "Images");
    }

    fs::path writeList(const std::vector<std::string>& ids) {
        const fs::path p = dir_.path() / "test list.txt";
        std::ofstream out(p);
        out << ids.size() << "\n";
        for (const auto& id : ids) out << id << "\n";
        return p;
    }

    TempDir dir_{"detect"};
    TestSetOptions options;
};

// A 160 x 128 grey picture with a textured block at pixels x 48 ... 95,
// y 40 ... 79 (cells 6 ... 11 and 5 ... 9 at cell size 8).
Image syntheticScene() {
    Image img(160, 128, 1, 3, 128.0);
    for (int y = 40; y < 80; ++y)
        for (int x = 48; x < 96; ++x) {
            const bool stripe = ((x / 6) + (y / 10)) % 2 == 0;
            const double v = stripe ? 250.0 : 10.0;
            img(x, y, 0, 0) = v;
            img(x, y, 0, 1) = 255.0 - v;
            img(x, y, 0, 2) = v;
        }
    return img;
}

TEST_F(DetectionRun, OneRootMatchedFilterFindsDrawnPatternAtItsBox) {
    const fs::path imagePath = dir_.path() / "Images" / "scene.jpg";
    ASSERT_TRUE(saveImageFile(imagePath.string(), syntheticScene()));
    Image decoded;
    ASSERT_TRUE(decodeImageFile(imagePath.string(), decoded));
    FeatureMap map;
    int W = 0, H = 0;
    computeFeatureMap(decoded, 8, map, W, H);

    // Root 6 x 5 cells whose weights are the pattern's features (relative to
    // a flat cell); its top-left cell is map cell (14, 13), position (10, 9).
    PartModel m;
    m.nodes.push_back(makeNode(0, 0, 0, 6, 5));
    finishModel(m, 1, {0});
    ModelNode& root = m.nodes[0];
    root.bias = -2.0;
    const int cx = 14, cy = 13;
    for (int p = 0; p < HogPlaneCount; ++p)
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 6; ++c)
                root.hogWeights[static_cast<size_t>((p * 5 + r) * 6 + c)] =
                    map(cx + c, cy + r, 0, p) - (p < HogBorderPlane ? -0.1 : 0.0);
    double expected = 0.0;
    for (int p = 0; p < HogPlaneCount; ++p)
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 6; ++c)
                expected += map(cx + c, cy + r, 0, p) * root.hogWeights[static_cast<size_t>((p * 5 + r) * 6 + c)];
    expected += 1.0 * root.bias;
    m.threshold = expected - 1e-9;

    const fs::path results = dir_.path() / "results.txt";
    // The lines go to the partial file while the run is on; the results
    // file appears when the last picture is done.
    LineProbe probe(partialResultsName(results.string()));
    std::ostream console(&probe);
    runTestSet(m, writeList({"scene", "missing", "scene"}).string(), results.string(), console, options);
    EXPECT_FALSE(fs::exists(partialResultsName(results.string())));

    std::ostringstream line;
    line << "scene " << std::fixed;
    line.precision(6);
    line << expected << " 49 41 97 81";
    std::ifstream in(results);
    std::vector<std::string> lines;
    for (std::string s; std::getline(in, s);) lines.push_back(s);
    ASSERT_EQ(lines.size(), 2u) << probe.text;
    EXPECT_EQ(lines[0], line.str());
    EXPECT_EQ(lines[1], line.str());

    // One console line per image, the unreadable one included; every
    // image's lines are on disk when its console line appears.
    std::istringstream con(probe.text);
    int count = 0;
    for (std::string s; std::getline(con, s); ++count)
        EXPECT_EQ(s.rfind("Image      " + std::to_string(count + 1) + " - ", 0), 0u) << s;
    EXPECT_EQ(count, 3);
    EXPECT_EQ(probe.resultLinesAtConsoleLine, (std::vector<int>{1, 1, 2}));
}

TEST_F(DetectionRun, ResultsFileThatCannotBeCreatedStopsBeforeAnyImage) {
    PartModel m;
    m.nodes.push_back(makeNode(0, 0, 0, 2, 2));
    finishModel(m, 1, {0});
    const fs::path list = writeList({"a", "b"});
    std::ostringstream console;
    try {
        runTestSet(m, list.string(), (dir_.path() / "no such folder" / "r.txt").string(), console, options);
        FAIL() << "no error thrown";
    } catch (const Error& e) {
        EXPECT_EQ(e.exitStatus, 1);
        EXPECT_NE(std::string(e.what()).find("no such folder"), std::string::npos);
    }
    EXPECT_EQ(console.str(), "");
}

// A console that takes `lines` lines and then fails (with an exception, as
// any failure inside the run would unwind it).
using partdet::testing::readFile;
using partdet::testing::writeFile;

class FailingConsole : public std::streambuf {
public:
    explicit FailingConsole(int lines) : left_(lines) {}

protected:
    int overflow(int ch) override {
        if (left_ <= 0) return traits_type::eof();
        if (ch == '\n') --left_;
        return ch;
    }

private:
    int left_;
};

TEST_F(DetectionRun, RunThatStopsHalfWayLeavesNoResultsFileOfItsOwn) {
    PartModel m;
    m.nodes.push_back(makeNode(0, 0, 0, 2, 2, 0.0));
    finishModel(m, 1, {0});
    m.threshold = -1.0;
    Image img(64, 64, 1, 3, 100.0);
    ASSERT_TRUE(saveImageFile((dir_.path() / "Images" / "flat.jpg").string(), img));
    const fs::path results = dir_.path() / "r.txt";
    writeFile(results, "earlier complete run\n");

    FailingConsole failing(1);
    std::ostream console(&failing);
    console.exceptions(std::ios::badbit);
    EXPECT_ANY_THROW(runTestSet(m, writeList({"flat", "flat", "flat"}).string(), results.string(), console, options));
    EXPECT_EQ(readFile(results), "earlier complete run\n");
    EXPECT_FALSE(fs::exists(partialResultsName(results.string())));
}

TEST_F(DetectionRun, IdentifierWithWhiteSpaceIsRefusedBeforeAnyPicture) {
    PartModel m;
    m.nodes.push_back(makeNode(0, 0, 0, 2, 2));
    finishModel(m, 1, {0});
    const fs::path results = dir_.path() / "r.txt";
    for (const char* id : {"two words", "tab\there", "trailing "}) {
        SCOPED_TRACE(id);
        const fs::path list = writeList({"fine", id});
        std::ostringstream console;
        try {
            runTestSet(m, list.string(), results.string(), console, options);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "list file \"" + list.string() + "\", line 3: the identifier \"" + id + "\" contains white space");
        }
        EXPECT_EQ(console.str(), "");
        EXPECT_FALSE(fs::exists(results));
        EXPECT_FALSE(fs::exists(partialResultsName(results.string())));
    }
}

TEST_F(DetectionRun, LongPathsWorkAndMissingListIsRefused) {
    // A data folder deeper than any fixed buffer, and a list that does not exist.
    fs::path deep = dir_.path();
    for (int i = 0; i < 12; ++i) deep /= std::string(30, static_cast<char>('a' + i));
    fs::create_directories(deep / "Images");
    options.dataPath = deep.string();
    Image img(64, 64, 1, 3, 100.0);
    ASSERT_TRUE(saveImageFile((deep / "Images" / "flat.jpg").string(), img));
    PartModel m;
    m.nodes.push_back(makeNode(0, 0, 0, 2, 2, 0.0));
    finishModel(m, 1, {0});
    m.threshold = -1.0;  // every position scores 0: all are detections
    const fs::path results = deep / "r.txt";
    std::ostringstream console;
    runTestSet(m, writeList({"flat"}).string(), results.string(), console, options);
    std::ifstream in(results);
    std::string first;
    ASSERT_TRUE(static_cast<bool>(std::getline(in, first)));
    EXPECT_EQ(first.rfind("flat 0.000000 ", 0), 0u) << first;
    EXPECT_EQ(console.str().rfind("Image      1 - ", 0), 0u);

    // A missing list is no empty test set: the run stops before it writes,
    // the results of the run before stay.
    const std::string before = readFile(results);
    std::ostringstream console2;
    try {
        runTestSet(m, (deep / "absent.txt").string(), results.string(), console2, options);
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot read the test list \"" + (deep / "absent.txt").string() + "\": No such file or directory");
    }
    EXPECT_EQ(console2.str(), "");
    EXPECT_EQ(readFile(results), before);
    EXPECT_FALSE(fs::exists(partialResultsName(results.string())));
}

// ---------------------------------------------------------------------------
// Several classes in one run: refused before anything is written, failing
// together, and each class's file as its run alone writes it.

// A class of a run over several, with the fixture's options.
TestSetClass classOf(const PartModel& model, const fs::path& results, const TestSetOptions& options) {
    TestSetClass c;
    c.model = &model;
    c.resultsPath = results.string();
    c.detect = options.detect;
    c.suppression = options.suppression;
    return c;
}

TEST_F(DetectionRun, SeveralClassesWriteWhatEachWritesAloneAndFailTogether) {
    PartModel flat, wide;
    flat.nodes.push_back(makeNode(0, 0, 0, 2, 2, 0.0));
    finishModel(flat, 1, {0});
    flat.threshold = -1.0;
    wide.nodes.push_back(makeNode(0, 0, 0, 3, 2, 0.0));
    finishModel(wide, 1, {0});
    wide.threshold = -1.0;
    ASSERT_TRUE(saveImageFile((dir_.path() / "Images" / "flat.jpg").string(), Image(64, 48, 1, 3, 100.0)));
    const fs::path list = writeList({"flat", "missing", "flat"});
    TestSetOptions coarse = options;
    coarse.detect.scan.pyramid.interval = 2;
    const fs::path a = dir_.path() / "a.txt", b = dir_.path() / "b.txt", c = dir_.path() / "c.txt";

    // Each alone, then the three together (two of one pyramid, one of another).
    std::ostringstream console;
    runTestSet(flat, list.string(), a.string(), console, options);
    runTestSet(wide, list.string(), b.string(), console, options);
    runTestSet(flat, list.string(), c.string(), console, coarse);
    const std::string aloneA = readFile(a), aloneB = readFile(b), aloneC = readFile(c);
    ASSERT_FALSE(aloneA.empty());
    ASSERT_NE(aloneA, aloneB);
    ASSERT_NE(aloneA, aloneC);
    for (const fs::path& p : {a, b, c}) writeFile(p, "earlier complete run\n");
    std::ostringstream together;
    detectMany({classOf(flat, a, options), classOf(wide, b, options), classOf(flat, c, coarse)}, list.string(),
               together, options.dataPath, 2);
    EXPECT_EQ(readFile(a), aloneA);
    EXPECT_EQ(readFile(b), aloneB);
    EXPECT_EQ(readFile(c), aloneC);
    int lines = 0;
    for (char ch : together.str()) lines += ch == '\n' ? 1 : 0;
    EXPECT_EQ(lines, 3) << "one timing line per picture: " << together.str();

    // Refusals before anything is read or written, and a run that stops
    // half-way: every earlier results file stays, no partial file is left.
    for (const fs::path& p : {a, b, c}) writeFile(p, "earlier complete run\n");
    const auto unchanged = [&] {
        for (const fs::path& p : {a, b, c}) {
            EXPECT_EQ(readFile(p), "earlier complete run\n") << p;
            EXPECT_FALSE(fs::exists(partialResultsName(p.string()))) << p;
        }
    };
    struct Refusal {
        const char* name;
        std::vector<TestSetClass> classes;
        int status;
        std::string message;  // a piece of the message
    };
    const fs::path again = dir_.path() / "sub" / ".." / "b.txt";
    TestSetClass noModel = classOf(flat, c, options);
    noModel.model = nullptr;
    const std::vector<Refusal> refusals = {
        {"no class", {}, 2, "no class to detect"},
        {"same file twice", {classOf(flat, a, options), classOf(wide, a, coarse)}, 2,
         "classes 1 and 2 would both write the results file '" + a.string() + "'"},
        {"same file by another path",
         {classOf(flat, a, options), classOf(wide, b, options), classOf(flat, again, coarse)}, 2,
         "classes 2 and 3 would both write"},
        {"a class without a model", {classOf(flat, a, options), noModel}, 2, "class 2 has no model"},
        {"a results file that cannot be created",
         {classOf(flat, a, options), classOf(wide, dir_.path() / "absent" / "b.txt", options)}, 1,
         "cannot create results file"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        std::ostringstream quiet;
        try {
            detectMany(r.classes, list.string(), quiet, options.dataPath, 2);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.exitStatus, r.status);
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(quiet.str(), "");
        unchanged();
    }
    FailingConsole failing(1);
    std::ostream stopping(&failing);
    stopping.exceptions(std::ios::badbit);
    EXPECT_ANY_THROW(detectMany({classOf(flat, a, options), classOf(wide, b, options), classOf(flat, c, coarse)},
                                list.string(), stopping, options.dataPath, 1));
    unchanged();
}

}  // namespace
}  // namespace partdet
