// Detection readout, suppression and results lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DetectFixtures.h"
#include "core/Errors.h"
#include "detect/Detect.h"
#include "detect/Scan.h"
#include "features/Hog.h"
#include "features/ImageIO.h"
#include "features/Pyramid.h"
#include "model/ModelFile.h"
#include "model/ModelSetup.h"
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
    const ScanOptions scan = testing::scanOptions(8, 1.0f);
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
    computeLevelResponses(ws, m, pyr, scan, 1);
    passMessages(m, pyr, ws, 1);
    collectDetections(ws, m, pyr, 6.0);
    const std::vector<Detection> plain = ws.detections;
    ASSERT_GT(plain.size(), 3u);
    recoverDetectionNodes(ws, m, pyr, 0);

    const FeatureMap& map = pyr.levels[0].map;
    auto response = [&](int node, int col, int row) {
        const ModelNode& n = m.nodes[static_cast<size_t>(node)];
        double sum = n.bias;
        for (int p = 0; p < HogPlaneCount; ++p)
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
    DetectorWorkspace ws;
    ws.detections = c.detections;
    // Tag each detection by its list index through component.
    for (size_t i = 0; i < ws.detections.size(); ++i) ws.detections[i].component = static_cast<int>(i);
    ws.kept.push_back(box(0, 0, 1, 1, 0));  // stale content is replaced
    suppressOverlaps(ws, SuppressionOptions{c.overlapLimit, c.minDetectSize, c.rule});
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

// A scene whose object is half the size of the only root filter, a template
// of the object's own HOG cells at full size. Without the enlarged octave no
// root box is smaller than the filter (8 x 6 cells of 8 pixels), so no box
// can overlap the 32 x 24 object by half; with it the roots also scan the
// scene enlarged 2x, where the object has the filter's size, and the best
// detection is the object.
TEST(EnlargedOctave, FindsObjectsSmallerThanTheSmallestRootOnlyWithIt) {
    // The object: 64 x 48 pixels inside an 80 x 64 picture (8 pixels of
    // background around it, the HOG cells 1 ... 8 across and 1 ... 6 down).
    Image pattern(80, 64, 1, 3, 128.0);
    for (int c = 0; c < 3; ++c)
        for (int y = 8; y < 56; ++y)
            for (int x = 8; x < 72; ++x) {
                const bool frame = x < 20 || x >= 60 || y < 18 || y >= 46;
                const bool cross = std::abs((x - 40) * 3 - (y - 32) * 4) < 20;
                pattern(x, y, 0, c) = frame ? 230.0 : cross ? 20.0 : 160.0;
            }
    FeatureMap cells;
    int mw = 0, mh = 0;
    computeFeatureMap(pattern, 8, cells, mw, mh);
    PartModel model;
    model.nodes.push_back(makeNode(0, 0, 0, 8, 6));
    ModelNode& root = model.nodes[0];
    for (int p = 0; p < 32; ++p)
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 8; ++c)
                root.hogWeights[static_cast<std::size_t>((p * 6 + r) * 8 + c)] =
                    cells(FeaturePadX + 1 + c, FeaturePadY + 1 + r, 0, p);
    finishModel(model, 1, {0});
    model.threshold = -1e9;

    // The scene: the pattern shrunk to half at (100, 80) in a flat 240 x 200
    // picture; the object covers (104, 84) ... (136, 108).
    Image across(64, 40, 1, 3), half(40, 32, 1, 3);
    resampleWidthTransposed(pattern, across);
    resampleWidthTransposed(across, half);
    FeaturePyramid scene;
    scene.image.assign(240, 200, 1, 3, 128.0);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 40; ++x) scene.image(100 + x, 80 + y, 0, c) = half(x, y, 0, c);
    scene.width = 240;
    scene.height = 200;
    const auto iou = [](const Detection& d) {
        const int ix = std::max(0, std::min(d.x2, 136) - std::max(d.x1, 104));
        const int iy = std::max(0, std::min(d.y2, 108) - std::max(d.y1, 84));
        const double inter = static_cast<double>(ix) * iy;
        return inter / ((d.x2 - d.x1) * (d.y2 - d.y1) + 32.0 * 24.0 - inter);
    };
    for (int upsample : {0, 1}) {
        SCOPED_TRACE("Upsample_Octaves " + std::to_string(upsample));
        DetectOptions options;
        options.scan.pyramid.interval = 5;
        options.scan.pyramid.minCells = 5;
        options.scan.pyramid.upsampleOctaves = upsample;
        DetectorWorkspace workspace;
        prepareWorkspace(workspace, model);
        detectInImage(workspace, model, scene, options);
        ASSERT_FALSE(workspace.detections.empty());
        double bestOverlap = 0.0;
        const Detection* best = &workspace.detections[0];
        for (const Detection& d : workspace.detections) {
            bestOverlap = std::max(bestOverlap, iou(d));
            if (d.score > best->score) best = &d;
        }
        if (upsample == 0) {
            EXPECT_LT(bestOverlap, 0.3);
        } else {
            EXPECT_GE(iou(*best), 0.7) << best->x1 << " " << best->y1 << " " << best->x2 << " " << best->y2;
            EXPECT_EQ(best->level, 0);  // scale 2, the enlarged picture
        }
    }
}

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

// The checkpoint is called once before every root level, on the calling
// thread; it changes no detection, and one that throws stops the scan there
// with its exception.
TEST(DetectCheckpoint, OncePerRootLevelAndAThrowStopsTheScan) {
    const std::string pin = std::string(PARTDET_TEST_DATA_DIR) + "/detect-pin";
    PartModel model;
    readModelFile(model, pin + "/model.txt", 10.0f);
    computeWeightLayout(model);
    computeMirrorTables(model);
    DetectorWorkspace ws;
    prepareWorkspace(ws, model);
    DetectOptions options;
    options.scan.pyramid.minCells = 3;
    const auto scan = [&](int threads) {
        FeaturePyramid pyramid;
        EXPECT_TRUE(decodeImageFile(pin + "/Images/b.jpg", pyramid.image));
        pyramid.width = pyramid.image.width();
        pyramid.height = pyramid.image.height();
        options.scan.threads = threads;
        detectInImage(ws, model, pyramid, options);
        return ws.detections;
    };
    const std::vector<Detection> plain = scan(1);
    ASSERT_FALSE(plain.empty());
    FeaturePyramid sized;
    ASSERT_TRUE(decodeImageFile(pin + "/Images/b.jpg", sized.image));
    buildPyramid(sized, options.scan.pyramid, model.maxOctave);
    const int rootLevels = static_cast<int>(sized.levels.size()) - options.scan.pyramid.interval * model.maxOctave;
    ASSERT_GT(rootLevels, 2);

    const std::thread::id caller = std::this_thread::get_id();
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        int calls = 0;
        options.checkpoint = [&] {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            ++calls;
        };
        const std::vector<Detection> checked = scan(threads);
        EXPECT_EQ(calls, rootLevels);
        ASSERT_EQ(checked.size(), plain.size());
        for (std::size_t i = 0; i < plain.size(); ++i) {
            EXPECT_EQ(checked[i].score, plain[i].score);
            EXPECT_EQ(checked[i].x1, plain[i].x1);
            EXPECT_EQ(checked[i].y2, plain[i].y2);
        }
        calls = 0;
        options.checkpoint = [&] {
            if (++calls == 2) throw std::runtime_error("stopped");
        };
        EXPECT_THROW(scan(threads), std::runtime_error);
        EXPECT_EQ(calls, 2);
    }
    options.checkpoint = nullptr;
    EXPECT_EQ(scan(1).size(), plain.size());
}

}  // namespace
}  // namespace partdet
