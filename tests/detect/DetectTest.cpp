// Detection readout, suppression, results lines, the per-image console
// line and whole runs over a small synthetic test list.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DetectFixtures.h"
#include "core/Errors.h"
#include "detect/Detect.h"
#include "detect/Scan.h"
#include "features/Hog.h"
#include "features/ImageIO.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace partdet {
namespace {

using testing::finishModel;
using testing::makeLevel;
using testing::makeNode;
using testing::TempDir;

Detection box(int x1, int y1, int x2, int y2, double score) {
    Detection d;
    d.x1 = x1;
    d.y1 = y1;
    d.x2 = x2;
    d.y2 = y2;
    d.score = score;
    return d;
}

TEST(CollectDetections, KeepsScoresStrictlyAboveThresholdWithClampedBoxes) {
    testing::ScanParams params(8);
    PartModel m;
    m.nodes.push_back(makeNode(0, 0, 0, 6, 5));
    m.nodes.push_back(makeNode(1, 0, 1, 4, 4));
    finishModel(m, 2, {0});
    DetectorWorkspace ws;
    prepareWorkspace(ws, m);
    FeaturePyramid pyr;
    pyr.cellSize = 8;
    pyr.width = 100;
    pyr.height = 80;
    pyr.levels.push_back(makeLevel(48, 48, 100, 80, 1.0));
    pyr.levels.push_back(makeLevel(48, 48, 50, 40, 0.5));
    for (int r = 0; r < 2; ++r) {
        NodeWorkspace& nw = ws.nodes[static_cast<size_t>(r)];
        nw.pyramidLevel = r;
        nw.rangeX = 10;
        nw.rangeY = 8;
        for (int j = 0; j < ScoreMapSize; ++j)
            for (int k = 0; k < ScoreMapSize; ++k) nw.score(j, k) = -5.0;
    }
    ws.nodes[0].score(3, 6) = 1.5;   // exactly the threshold: not a detection
    ws.nodes[0].score(2, 0) = 2.0;   // partly left of and above the image
    ws.nodes[0].score(7, 9) = 3.0;   // last position of the range
    ws.nodes[0].score(8, 9) = 9.0;   // outside the range: never read
    ws.nodes[1].score(1, 8) = 1.75;  // second root, coarser level
    collectDetections(ws, m, pyr, 1.5);

    ASSERT_EQ(ws.detections.size(), 3u);
    const Detection& a = ws.detections[0];
    EXPECT_EQ(a.score, 2.0);
    EXPECT_EQ(a.x1, 0);  // fx = -32 clamps to 0
    EXPECT_EQ(a.y1, 0);  // fy = -16 -> -15 clamps to 0
    EXPECT_EQ(a.x2, 17);
    EXPECT_EQ(a.y2, 25);
    EXPECT_EQ(a.component, 0);
    EXPECT_EQ(a.level, 0);
    EXPECT_EQ(a.x, 4);  // 0 - 4 + 8
    EXPECT_EQ(a.y, 6);
    EXPECT_EQ(a.partPositions, (std::vector<int>(4, -1)));
    const Detection& b = ws.detections[1];
    EXPECT_EQ(b.score, 3.0);
    EXPECT_EQ(b.x1, 40);
    EXPECT_EQ(b.x2, 89);
    EXPECT_EQ(b.y1, 24);
    EXPECT_EQ(b.y2, 65);
    const Detection& c = ws.detections[2];
    EXPECT_EQ(c.component, 1);
    EXPECT_EQ(c.level, 1);
    EXPECT_EQ(c.x1, 64);   // 8 * 4 / 0.5
    EXPECT_EQ(c.x2, 100);  // 64 + 64 + 1 clamps to the width
    EXPECT_EQ(c.y1, 0);    // 8 * -3 / 0.5 = -48
    EXPECT_EQ(c.y2, 17);

    // Detections accumulate over root levels until detectInImage clears them.
    collectDetections(ws, m, pyr, 2.5);
    EXPECT_EQ(ws.detections.size(), 4u);
}

// A detection's recovered nodes explain its score: the root's and the
// part's responses read straight from the map at the recovered cells, minus
// the deformation cost of the part's displacement, give the total; the node
// boxes follow the cells. Integer features and weights keep every sum exact.
TEST(RecoverDetectionNodes, NodeCellsExplainTheScoreAndGiveTheBoxes) {
    testing::ScanParams params(8, 1.0f);
    std::mt19937 rng(7);
    PartModel m;
    m.nodes.push_back(makeNode(0, 0, 0, 4, 3));
    m.nodes.push_back(makeNode(1, 0, 1, 3, 3));
    testing::addPart(m, 0, makeNode(2, 1, 0, 2, 2), 1, 1, {1.0, 0.0, 1.0, 0.0});
    std::uniform_int_distribution<int> w(-1, 1);
    for (ModelNode& n : m.nodes)
        for (double& v : n.hogWeights) v = w(rng);
    m.nodes[0].bias = 2.0;
    finishModel(m, 2, {0, 0});

    FeaturePyramid pyr;
    pyr.cellSize = 8;
    pyr.width = 200;
    pyr.height = 160;
    pyr.levels.push_back(makeLevel(40, 36, 200, 160, 1.0));
    testing::fillIntegers(pyr.levels[0].map, rng, 0, 3);
    DetectorWorkspace ws;
    prepareWorkspace(ws, m);
    computeScanRanges(ws, m, pyr, 0);
    computeLevelResponses(ws, m, pyr, 1);
    passMessages(m, pyr, ws, 1);
    collectDetections(ws, m, pyr, 6.0);
    const std::vector<Detection> plain = ws.detections;
    ASSERT_GT(plain.size(), 3u);
    recoverDetectionNodes(ws, m, pyr, 0);

    const FeatureMap& map = pyr.levels[0].map;
    auto response = [&](int node, int col, int row) {
        const ModelNode& n = m.nodes[static_cast<size_t>(node)];
        double sum = n.bias;
        for (int p = 0; p < 32; ++p)
            for (int r = 0; r < n.height; ++r)
                for (int c = 0; c < n.width; ++c)
                    sum += n.hogWeights[static_cast<size_t>((p * n.height + r) * n.width + c)] * map(col + c, row + r, 0, p);
        return sum;
    };
    int perComponent[2] = {0, 0};
    for (size_t i = 0; i < ws.detections.size(); ++i) {
        const Detection& d = ws.detections[i];
        SCOPED_TRACE("detection " + std::to_string(i));
        // The readout leaves the detection itself as it was.
        EXPECT_EQ(d.score, plain[i].score);
        EXPECT_EQ(std::vector<int>({d.x1, d.y1, d.x2, d.y2}),
                  std::vector<int>({plain[i].x1, plain[i].y1, plain[i].x2, plain[i].y2}));
        const std::vector<int>& pp = d.partPositions;
        ASSERT_EQ(pp.size(), 6u);
        ASSERT_EQ(d.nodeBoxes.size(), 3u);
        const int root = d.component;
        ++perComponent[root];
        EXPECT_EQ(pp[2 * static_cast<size_t>(root)], d.x);
        EXPECT_EQ(pp[2 * static_cast<size_t>(root) + 1], d.y);
        const BoxI& rb = d.nodeBoxes[static_cast<size_t>(root)];
        EXPECT_EQ(std::clamp(rb.x1, 0, 200), d.x1);
        EXPECT_EQ(std::clamp(rb.y2, 0, 160), d.y2);
        if (root == 1) {
            EXPECT_EQ(pp[0], -1);
            EXPECT_EQ(pp[4], -1);
            EXPECT_EQ(d.score, response(1, d.x, d.y));
            continue;
        }
        EXPECT_EQ(pp[2], -1);  // the other root
        const int col = pp[4], row = pp[5];
        // Score-map positions: cell - offset (-4) - pad (8), the same for both levels here.
        const int dx = (col - 4) - (d.x - 4 + 1), dy = (row - 4) - (d.y - 4 + 1);
        EXPECT_LE(std::abs(dx), 1);
        EXPECT_LE(std::abs(dy), 1);
        EXPECT_EQ(d.score, response(0, d.x, d.y) + response(2, col, row) - dx * dx - dy * dy);
        // Edges add 0.5 (and 1 for the far edge) and truncate toward zero:
        // -16 + 0.5 gives -15.
        const BoxI& part = d.nodeBoxes[2];
        auto edge = [](int cell, int add) { return static_cast<int>(8.0 * (cell - 8) + add + 0.5); };
        EXPECT_EQ(std::vector<int>({part.x1, part.y1, part.x2, part.y2}),
                  std::vector<int>({edge(col, 0), edge(row, 0), edge(col, 17), edge(row, 17)}));
    }
    EXPECT_GT(perComponent[0], 0);
    EXPECT_GT(perComponent[1], 0);
}

struct NmsCase {
    std::string name;
    std::vector<Detection> detections;
    int minDetectSize;
    float overlapLimit;
    std::vector<int> keptOrder;  // list indices of the kept detections, in kept order
    OverlapRule rule = OverlapRule::OwnArea;
};

void PrintTo(const NmsCase& c, std::ostream* os) { *os << c.name; }

class SuppressOverlaps : public ::testing::TestWithParam<NmsCase> {};

TEST_P(SuppressOverlaps, KeepsExpectedDetectionsInOrder) {
    const NmsCase& c = GetParam();
    const RunParameters saved = runParams;
    runParams.MinDetectSize = c.minDetectSize;
    DetectorWorkspace ws;
    ws.detections = c.detections;
    // Tag each detection by its list index through component.
    for (size_t i = 0; i < ws.detections.size(); ++i) ws.detections[i].component = static_cast<int>(i);
    ws.kept.push_back(box(0, 0, 1, 1, 0));  // stale content is replaced
    suppressOverlaps(ws, c.overlapLimit, c.rule);
    runParams = saved;
    std::vector<int> kept;
    for (const Detection& d : ws.kept) kept.push_back(d.component);
    EXPECT_EQ(kept, c.keptOrder);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SuppressOverlaps,
    ::testing::Values(
        // Same box, same score: the later one survives.
        NmsCase{"EqualBoxesEqualScores", {box(0, 0, 10, 10, 1.0), box(0, 0, 10, 10, 1.0)}, 0, 0.5f, {1}},
        // The ratio never exceeds 1: nothing is dropped by overlap.
        NmsCase{"OverlapLimitOne", {box(0, 0, 10, 10, 1.0), box(0, 0, 10, 10, 1.0), box(2, 2, 5, 5, 3.0)},
                0, 1.0f, {2, 1, 0}},
        NmsCase{"DescendingScoreLaterFirstOnTies",
                {box(0, 0, 5, 5, 1.0), box(10, 0, 15, 5, 3.0), box(20, 0, 25, 5, 2.0), box(30, 0, 35, 5, 3.0)},
                0, 0.5f, {3, 1, 2, 0}},
        // Overlap is measured against the candidate's own area.
        NmsCase{"SmallInsideKeptLargeIsDropped", {box(0, 0, 100, 100, 2.0), box(10, 10, 20, 20, 1.0)}, 0,
                0.9f, {0}},
        NmsCase{"LargeAroundKeptSmallSurvives", {box(0, 0, 100, 100, 1.0), box(10, 10, 20, 20, 2.0)}, 0,
                0.5f, {1, 0}},
        // Ratio exactly at the limit is kept; just above it is dropped.
        NmsCase{"RatioAtLimitKept", {box(0, 0, 10, 10, 2.0), box(5, 0, 15, 10, 1.0)}, 0, 0.5f, {0, 1}},
        NmsCase{"RatioAboveLimitDropped", {box(0, 0, 10, 10, 2.0), box(5, 0, 15, 10, 1.0)}, 0, 0.49f, {0}},
        NmsCase{"TouchingAndDiagonalBoxesDoNotOverlap",
                {box(0, 0, 10, 10, 3.0), box(10, 0, 20, 10, 2.0), box(10, 10, 20, 20, 1.0),
                 box(-5, 12, 9, 30, 0.5)},
                0, 0.0f, {0, 1, 2, 3}},
        // Areas below MinDetectSize / 2 are dropped: 49 < 101 / 2 = 50, 50 is kept.
        NmsCase{"MinDetectSizeHalf", {box(0, 0, 7, 7, 2.0), box(20, 0, 30, 5, 1.0)}, 101, 0.5f, {1}},
        // A clamped box of zero width has area 0.
        NmsCase{"ZeroAreaDropped", {box(0, 5, 0, 40, 2.0), box(0, 0, 10, 10, 1.0)}, 2, 0.5f, {1}},
        NmsCase{"ZeroAreaKeptWithoutMinimum", {box(0, 0, 10, 10, 2.0), box(3, 3, 3, 8, 1.0)}, 1, 0.5f, {0, 1}},
        NmsCase{"Empty", {}, 0, 0.5f, {}},
        // Intersection over union: a small box inside a kept large one
        // overlaps it by 100 / 10000 only.
        NmsCase{"UnionKeepsSmallInsideKeptLarge", {box(0, 0, 100, 100, 2.0), box(10, 10, 20, 20, 1.0)}, 0, 0.9f,
                {0, 1}, OverlapRule::Union},
        // An enlarged copy around a kept box: 4000 / 5290 = 0.756 either way.
        NmsCase{"UnionDropsEnlargedCopy", {box(0, 0, 100, 40, 2.0), box(0, 0, 115, 46, 1.0)}, 0, 0.75f, {0},
                OverlapRule::Union},
        // Half-shifted squares: 50 / 150 = 1/3 by union, 1/2 by own area.
        NmsCase{"UnionRatioAtLimitKept", {box(0, 0, 10, 10, 2.0), box(5, 0, 15, 10, 1.0)}, 0, 1.0f / 3.0f, {0, 1},
                OverlapRule::Union},
        NmsCase{"UnionRatioAboveLimitDropped", {box(0, 0, 10, 10, 2.0), box(5, 0, 15, 10, 1.0)}, 0, 0.33f, {0},
                OverlapRule::Union},
        NmsCase{"UnionEqualBoxesLaterSurvives", {box(0, 0, 10, 10, 1.0), box(0, 0, 10, 10, 1.0)}, 0, 0.5f, {1},
                OverlapRule::Union},
        // Two empty boxes have an empty union: overlap 0, both kept.
        NmsCase{"UnionOfEmptyBoxesIsNoOverlap", {box(3, 3, 3, 8, 2.0), box(3, 3, 3, 8, 1.0)}, 0, 0.0f, {0, 1},
                OverlapRule::Union},
        NmsCase{"UnionStillDropsSmallAreas", {box(0, 0, 7, 7, 2.0), box(20, 0, 30, 5, 1.0)}, 101, 0.5f, {1},
                OverlapRule::Union}),
    [](const ::testing::TestParamInfo<NmsCase>& info) { return info.param.name; });

TEST(WriteDetections, LineFormatSixDecimalsOneBasedNearEdges) {
    DetectorWorkspace ws;
    ws.kept = {box(11, 29, 250, 341, -0.345678), box(0, 0, 17, 25, 2.5), box(3, 4, 5, 6, 1234.0000004)};
    std::ostringstream out;
    out.precision(3);
    writeDetections(ws, "000004", out);
    EXPECT_EQ(out.str(),
              "000004 -0.345678 12 30 250 341\n"
              "000004 2.500000 1 1 17 25\n"
              "000004 1234.000000 4 5 5 6\n");
    out.str("");
    out << 0.123456;  // the stream's own format is left as it was
    EXPECT_EQ(out.str(), "0.123");
    std::ostringstream none;
    writeDetections(DetectorWorkspace{}, "x", none);
    EXPECT_EQ(none.str(), "");
}

// A score that is not finite is a fault: the picture's lines are refused
// whole, naming the picture, and nothing reaches the results.
TEST(WriteDetections, NonFiniteScoreIsRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {inf, -inf, std::nan("")}) {
        SCOPED_TRACE(bad);
        DetectorWorkspace ws;
        ws.kept = {box(0, 0, 17, 25, 2.5), box(3, 4, 5, 6, bad)};
        std::ostringstream out;
        try {
            writeDetections(ws, "000007", out);
            ADD_FAILURE() << "written";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("picture 000007: a detection scored"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(out.str(), "");
    }
}

TEST(TimingLine, FiveTotalsFixedPrecisionOneWidthSix) {
    resetAllWatches();
    watchAll.total = 2.4f;
    watchSMO.total = 0.9f;
    watchKer.total = 0.8f;
    watchInfer.total = 0.5f;
    watchOther.total = 0.0f;
    std::ostringstream out;
    writeTimingLine(out, 3);
    watchAll.total = 1234.56f;
    writeTimingLine(out, 1234567);
    resetAllWatches();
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
        saved_ = runParams;
        runParams = RunParameters{};
        runParams.strDataPathName = dir_.path().string();
        runParams.strClassName = "car";
        runParams.Interval_Test = 3;
        runParams.CellNumber_LowBound = 3;
        runParams.BinSize_HoG = 8;
        runParams.Dim_HoG = 32;
        runParams.Bias_Node = 1.0f;
        runParams.Overlap_NMS = 0.3f;
        runParams.MinDetectSize = 0;
        fs::create_directories(dir_.path() / "Images");
    }
    void TearDown() override { runParams = saved_; }

    fs::path writeList(const std::vector<std::string>& ids) {
        const fs::path p = dir_.path() / "test list.txt";
        std::ofstream out(p);
        out << ids.size() << "\n";
        for (const auto& id : ids) out << id << "\n";
        return p;
    }

    TempDir dir_{"detect"};
    RunParameters saved_;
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
    for (int p = 0; p < 32; ++p)
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 6; ++c)
                root.hogWeights[static_cast<size_t>((p * 5 + r) * 6 + c)] =
                    map(cx + c, cy + r, 0, p) - (p < 31 ? -0.1 : 0.0);
    double expected = 0.0;
    for (int p = 0; p < 32; ++p)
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
    runTestSet(m, writeList({"scene", "missing", "scene"}).string(), results.string(), console);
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
        runTestSet(m, list.string(), (dir_.path() / "no such folder" / "r.txt").string(), console);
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
    EXPECT_ANY_THROW(runTestSet(m, writeList({"flat", "flat", "flat"}).string(), results.string(), console));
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
            runTestSet(m, list.string(), results.string(), console);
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

TEST_F(DetectionRun, LongPathsAndMissingListWork) {
    // A data folder deeper than any fixed buffer, and a list that does not exist.
    fs::path deep = dir_.path();
    for (int i = 0; i < 12; ++i) deep /= std::string(30, static_cast<char>('a' + i));
    fs::create_directories(deep / "Images");
    runParams.strDataPathName = deep.string();
    Image img(64, 64, 1, 3, 100.0);
    ASSERT_TRUE(saveImageFile((deep / "Images" / "flat.jpg").string(), img));
    PartModel m;
    m.nodes.push_back(makeNode(0, 0, 0, 2, 2, 0.0));
    finishModel(m, 1, {0});
    m.threshold = -1.0;  // every position scores 0: all are detections
    const fs::path results = deep / "r.txt";
    std::ostringstream console;
    runTestSet(m, writeList({"flat"}).string(), results.string(), console);
    std::ifstream in(results);
    std::string first;
    ASSERT_TRUE(static_cast<bool>(std::getline(in, first)));
    EXPECT_EQ(first.rfind("flat 0.000000 ", 0), 0u) << first;
    EXPECT_EQ(console.str().rfind("Image      1 - ", 0), 0u);

    std::ostringstream console2;
    runTestSet(m, (deep / "absent.txt").string(), results.string(), console2);
    EXPECT_EQ(console2.str(), "");
    EXPECT_EQ(fs::file_size(results), 0u);  // the file is still created, empty
}

}  // namespace
}  // namespace partdet
