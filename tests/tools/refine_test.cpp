// Box prediction from node placements: the least-squares map, its file, the
// placements file, and partdet-refine run end to end on a tiny data set.

#include <cmath>
#include <fstream>
#include <map>
#include <limits>
#include <random>
#include <set>
#include <sstream>

#include "ToolTestSupport.h"
#include "tools/refine/BoxMap.h"
#include "tools/refine/Selection.h"
#include "tools/results/Placements.h"
#include "tools/results/Results.h"
#include "tools/support/ToolSupport.h"

using namespace toolstest;
using namespace partdet::tools;

namespace {

fs::path refineFixture(const std::string& name) { return fixtureDir() / "refine" / name; }

// A detection of `component` with a root at (x, y) of w x h pixels and parts
// at the given offsets (fractions of the root) and sizes.
PlacementLine makeDetection(int component, int x, int y, int w, int h, const std::vector<std::array<double, 4>>& parts) {
    PlacementLine d;
    d.id = "p";
    d.component = component;
    d.width = 1000;
    d.height = 800;
    d.nodes.push_back(NodeBox{component, x, y, x + w - 1, y + h - 1});
    int id = 10 + component * 10;
    for (const auto& p : parts) {
        const int px = x + static_cast<int>(std::lround(p[0] * w)), py = y + static_cast<int>(std::lround(p[1] * h));
        d.nodes.push_back(NodeBox{id++, px, py, px + static_cast<int>(std::lround(p[2] * w)),
                                  py + static_cast<int>(std::lround(p[3] * h))});
    }
    return d;
}

// Random detections of component 0 (a root and three parts that move
// around and change size, so that no feature is a blend of others), their
// truth made by a known map.
std::vector<BoxExample> examplesOfKnownMap(const BoxMap& known, int count, std::mt19937& rng) {
    std::uniform_int_distribution<int> pos(0, 600), size(60, 200);
    std::uniform_real_distribution<double> jitter(-0.1, 0.1);
    std::vector<BoxExample> out;
    for (int i = 0; i < count; ++i) {
        const int w = size(rng), h = size(rng) / 2 + 20;
        PlacementLine d = makeDetection(0, pos(rng), pos(rng), w, h,
                                        {{0.1 + jitter(rng), 0.1 + jitter(rng), 0.4 + jitter(rng), 0.5 + jitter(rng)},
                                         {0.5 + jitter(rng), 0.1 + jitter(rng), 0.4 + jitter(rng), 0.5 + jitter(rng)},
                                         {0.3 + jitter(rng), 0.5 + jitter(rng), 0.4 + jitter(rng), 0.5 + jitter(rng)}});
        d.lineNumber = i + 1;
        out.push_back(BoxExample{d, predictEdges(known, d)});
    }
    return out;
}

BoxMap knownMap(std::mt19937& rng) {
    std::uniform_real_distribution<double> coefficient(-0.5, 0.5);
    BoxMap m;
    ComponentMap c;
    c.component = 0;
    c.nodes = {0, 10, 11, 12};
    for (int r = 0; r < 4; ++r) {
        std::vector<double>& row = c.rows[static_cast<size_t>(r)];
        row.assign(9, 0.0);
        row[0] = r < 2 ? -0.05 : 1.05;
        // The root's edges are fixed in its own frame: no weight on them.
        for (size_t a = 3; a < row.size(); ++a) row[a] = coefficient(rng);
    }
    m.components.push_back(c);
    return m;
}

}  // namespace

TEST(BoxMapFit, RecoversAKnownMapExactly) {
    std::mt19937 rng(3);
    const BoxMap known = knownMap(rng);
    std::vector<BoxExample> examples = examplesOfKnownMap(known, 80, rng);
    // Component 1 has too few examples: it keeps its root box.
    for (int i = 0; i < 3; ++i) {
        PlacementLine d = makeDetection(1, 40 + i, 50, 90, 45, {{0.2, 0.2, 0.5, 0.5}});
        examples.push_back(BoxExample{d, EdgeBox{1, 1, 30, 30}});
    }
    const BoxMap fitted = fitBoxMap(examples, 1e-12, 5);
    ASSERT_EQ(fitted.components.size(), 2u);
    const ComponentMap& c0 = fitted.components[0];
    EXPECT_EQ(c0.examples, 80);
    EXPECT_EQ(c0.nodes, (std::vector<int>{0, 10, 11, 12}));
    for (int r = 0; r < 4; ++r)
        for (size_t a = 0; a < 9; ++a) {
            // The root's near edge is 0 in its own frame and its far edge
            // 1 - 1/size: only the parts' weights and the bias are determined.
            if (a == 1 || a == 2) continue;
            EXPECT_NEAR(c0.rows[static_cast<size_t>(r)][a], known.components[0].rows[static_cast<size_t>(r)][a], 1e-6)
                << "row " << r << " entry " << a;
        }
    for (size_t i = 0; i < 80; ++i) {
        const EdgeBox p = predictEdges(fitted, examples[i].detection);
        EXPECT_NEAR(p.x1, examples[i].truth.x1, 1e-6);
        EXPECT_NEAR(p.y2, examples[i].truth.y2, 1e-6);
    }
    const ComponentMap& c1 = fitted.components[1];
    EXPECT_EQ(c1.examples, 3);
    const PlacementLine& d = examples.back().detection;
    const EdgeBox p = predictBox(fitted, d);
    EXPECT_EQ(std::vector<double>({p.x1, p.y1, p.x2, p.y2}),
              std::vector<double>({double(d.nodes[0].x1), double(d.nodes[0].y1), double(d.nodes[0].x2),
                                   double(d.nodes[0].y2)}));
}

// Component 1 is the mirror image of component 0: its node k stands for
// component 0's node counterpart[k], mirrored about the root box. Only a few
// examples of component 0 (fewer than the minimum), many of component 1: the
// pooled fit recovers component 0's known map from both, and component 1's
// map predicts the mirrored boxes, both exactly.
TEST(BoxMapFit, PooledMirrorsRecoverAKnownMirroredMap) {
    std::mt19937 rng(7);
    const BoxMap known = knownMap(rng);
    MirrorPair pair;
    pair.primaryNodes = {0, 10, 11, 12};
    pair.mirroredNodes = {1, 20, 21, 22};
    pair.counterpart = {0, 3, 1, 2};
    std::vector<BoxExample> examples = examplesOfKnownMap(known, 60, rng);
    for (BoxExample& e : examples) {
        if (&e - &examples[0] < 6) continue;
        // The mirror about the root in its own frame: u -> 1 - u, that is
        // v -> R.x1 + R.x2 + 1 - v in pixels; near and far edges swap.
        const PlacementLine d = e.detection;
        const int s = d.nodes[0].x1 + d.nodes[0].x2 + 1;
        PlacementLine m = d;
        m.component = 1;
        for (size_t k = 0; k < 4; ++k) {
            const NodeBox& n = d.nodes[static_cast<size_t>(pair.counterpart[k])];
            m.nodes[k] = k == 0 ? NodeBox{1, n.x1, n.y1, n.x2, n.y2}
                                : NodeBox{pair.mirroredNodes[k], s - n.x2, n.y1, s - n.x1, n.y2};
        }
        e = BoxExample{m, EdgeBox{s - e.truth.x2, e.truth.y1, s - e.truth.x1, e.truth.y2}};
    }
    // Apart, component 0 is too small to fit and component 1 gets its own map.
    const BoxMap apart = fitBoxMap(examples, 1e-12, 10);
    ASSERT_EQ(apart.components.size(), 2u);
    EXPECT_EQ(apart.components[0].examples, 6);
    EXPECT_EQ(apart.components[0].rows, identityMap(examples[0].detection).rows);

    const BoxMap pooled = fitBoxMap(examples, 1e-12, 10, {pair});
    ASSERT_EQ(pooled.components.size(), 2u);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(pooled.components[static_cast<size_t>(c)].component, c);
        EXPECT_EQ(pooled.components[static_cast<size_t>(c)].examples, 60);
    }
    EXPECT_EQ(pooled.components[1].nodes, pair.mirroredNodes);
    for (int r = 0; r < 4; ++r)
        for (size_t a = 3; a < 9; ++a)
            EXPECT_NEAR(pooled.components[0].rows[static_cast<size_t>(r)][a],
                        known.components[0].rows[static_cast<size_t>(r)][a], 1e-6)
                << "row " << r << " entry " << a;
    for (const BoxExample& e : examples) {
        const EdgeBox p = predictEdges(pooled, e.detection);
        EXPECT_NEAR(p.x1, e.truth.x1, 1e-6) << "component " << e.detection.component;
        EXPECT_NEAR(p.x2, e.truth.x2, 1e-6) << "component " << e.detection.component;
        EXPECT_NEAR(p.y1, e.truth.y1, 1e-6) << "component " << e.detection.component;
        EXPECT_NEAR(p.y2, e.truth.y2, 1e-6) << "component " << e.detection.component;
    }
}

// Loose training windows around tight objects: the object is a fixed share
// of the root box. The offset lives in the unpenalised bias, so even a
// strong ridge keeps it; the parts' weights shrink to 0.
TEST(BoxMapFit, ConstantShapeCorrectionSurvivesAStrongRidge) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> pos(0, 500), size(64, 256);
    std::vector<BoxExample> examples;
    for (int i = 0; i < 40; ++i) {
        const int w = size(rng), h = 2 * w;
        PlacementLine d = makeDetection(0, pos(rng), pos(rng), w, h, {{0.25, 0.1 + 0.001 * i, 0.5, 0.25}});
        const NodeBox& r = d.nodes[0];
        const double rw = r.x2 - r.x1 + 1.0, rh = r.y2 - r.y1 + 1.0;
        examples.push_back(BoxExample{d, EdgeBox{r.x1 + 0.16 * rw, r.y1 + 0.1 * rh, r.x1 + 0.84 * rw, r.y1 + 0.9 * rh}});
    }
    const BoxMap fitted = fitBoxMap(examples, 100.0, 5);
    for (const BoxExample& e : examples) {
        const EdgeBox p = predictEdges(fitted, e.detection);
        EXPECT_NEAR(p.x1, e.truth.x1, 1e-6);
        EXPECT_NEAR(p.x2, e.truth.x2, 1e-6);
        EXPECT_NEAR(p.y1, e.truth.y1, 1e-6);
        EXPECT_NEAR(p.y2, e.truth.y2, 1e-6);
    }
}

TEST(BoxMapFit, PredictedBoxesAreRoundedAndClampedToThePicture) {
    PlacementLine d = makeDetection(0, -20, 30, 100, 50, {});
    d.width = 60;
    d.height = 70;
    BoxMap m;
    m.components.push_back(identityMap(d));
    m.components[0].rows[1][0] = 0.013;  // y1 = 30 + 0.65 rounds to 31
    const EdgeBox b = predictBox(m, d);
    EXPECT_EQ(std::vector<double>({b.x1, b.y1, b.x2, b.y2}), std::vector<double>({1, 31, 60, 70}));
    // A box wholly right of the picture is empty at its edge, as detections are.
    PlacementLine outside = makeDetection(0, 70, 30, 20, 20, {});
    outside.width = 60;
    outside.height = 70;
    const EdgeBox o = predictBox(m, outside);
    EXPECT_EQ(std::vector<double>({o.x1, o.x2}), std::vector<double>({61, 60}));
}

TEST(BoxMapFile, RoundTripKeepsEveryNumber) {
    std::mt19937 rng(9);
    BoxMap m = knownMap(rng);
    m.ridge = 0.01;
    m.components[0].examples = 17;
    m.components[0].rows[2][4] = 1.0 / 3.0;
    TempDir tmp("boxmap");
    writeBoxMap(tmp.file("m.txt"), m);
    const BoxMap back = readBoxMap(tmp.file("m.txt"));
    EXPECT_EQ(back.ridge, m.ridge);
    ASSERT_EQ(back.components.size(), 1u);
    EXPECT_EQ(back.components[0].examples, 17);
    EXPECT_EQ(back.components[0].nodes, m.components[0].nodes);
    EXPECT_EQ(back.components[0].rows, m.components[0].rows);
    EXPECT_FALSE(fs::exists(tmp / "m.txt.part"));
}

TEST(PlacementsFile, WrittenLinesReadBack) {
    PlacementLine a = makeDetection(1, -7, 3, 50, 20, {{0.1, 0.2, 0.3, 0.4}});
    a.score = -0.1234567890123456789;
    a.kept = false;
    a.level = 12;
    std::ostringstream text;
    writePlacementsHeader(text);
    writePlacementLine(text, a);
    TempDir tmp("placements");
    writeFile(tmp / "p.txt", text.str());
    const std::vector<PlacementLine> back = readPlacementsFile(tmp.file("p.txt"));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].score, a.score);
    EXPECT_FALSE(back[0].kept);
    EXPECT_EQ(back[0].lineNumber, 2);
    EXPECT_EQ(back[0].level, 12);
    ASSERT_EQ(back[0].nodes.size(), 2u);
    EXPECT_EQ(back[0].nodes[0].x1, -7);
    EXPECT_EQ(back[0].nodes[1].node, 20);
    EXPECT_EQ(back[0].nodes[1].y2, a.nodes[1].y2);
}

// A score that is not finite is never written as a placements line.
TEST(PlacementsFile, NonFiniteScoreIsNotWritten) {
    for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        PlacementLine a = makeDetection(1, 1, 3, 50, 20, {});
        a.score = bad;
        std::ostringstream text;
        EXPECT_THROW(writePlacementLine(text, a), ToolError);
        EXPECT_EQ(text.str(), "");
    }
}

// The grid is walked with the suppression innermost and min-iou outermost,
// and every setting appears exactly once.
TEST(SelectionGrid, SettingsComeInGridOrderEachOnce) {
    SelectionGrid grid;
    ASSERT_EQ(grid.size(), 144u);
    std::set<std::string> labels;
    for (std::size_t k = 0; k < grid.size(); ++k) labels.insert(settingLabel(settingAt(grid, k)));
    EXPECT_EQ(labels.size(), 144u);
    EXPECT_EQ(settingLabel(settingAt(grid, 0)), "--min-iou 0.5, per component, ridge 0.3, kept, own 0.5");
    EXPECT_EQ(settingLabel(settingAt(grid, 1)), "--min-iou 0.5, per component, ridge 0.3, kept, IoU 0.3");
    EXPECT_EQ(settingLabel(settingAt(grid, 4)), "--min-iou 0.5, per component, ridge 0.3, candidates, own 0.5");
    EXPECT_EQ(settingLabel(settingAt(grid, 8)), "--min-iou 0.5, per component, ridge 1, kept, own 0.5");
    EXPECT_EQ(settingLabel(settingAt(grid, 24)), "--min-iou 0.5, pooled, ridge 0.3, kept, own 0.5");
    EXPECT_EQ(settingLabel(settingAt(grid, 143)), "--min-iou 0.7, pooled, ridge 3, candidates, IoU 0.5");
    const RefineSetting s = settingAt(grid, 143);
    EXPECT_EQ(detectCommandFor("partdet-refine", s, 0.7, "t.txt", "car"),
              "partdet-refine detect t.txt --candidates 0.7 --results comp3_det_test_car.txt");
    EXPECT_EQ(applyCommandFor("../build/tools/partdet-refine", s, "m.txt", "t.txt"),
              "../build/tools/partdet-refine apply m.txt t.txt refined.txt --nms iou --overlap 0.5");
    EXPECT_EQ(detectCommandFor("/my tools/partdet-refine", settingAt(grid, 0), 0.7, "t.txt", "my car"),
              "'/my tools/partdet-refine' detect t.txt --results 'comp3_det_test_my car.txt'");
    EXPECT_EQ(shellWord("it's"), "'it'\\''s'");
    EXPECT_EQ(shellWord(""), "''");
    // A path with a line break cannot start a command after a comment.
    EXPECT_EQ(commentText("train.txt\nrm -rf x\r"), "train.txt?rm -rf x?");
}

struct GridText {
    const char* name;
    std::string (*parse)(const std::string&);  // the parsed values as text
    const char* text;
    const char* expected;  // nullptr: refused
};

inline void PrintTo(const GridText& c, std::ostream* os) { *os << c.name; }

template <class T>
std::string joined(const std::vector<T>& values) {
    std::ostringstream s;
    for (const T& v : values) s << v << ' ';
    return s.str();
}
std::string minIousText(const std::string& t) { return joined(parseMinIous(t)); }
std::string ridgesText(const std::string& t) { return joined(parseRidges(t)); }
std::string poolingText(const std::string& t) { return joined(parsePooling(t)); }
std::string inputsText(const std::string& t) { return joined(parseInputs(t)); }
std::string suppressionsText(const std::string& t) {
    std::ostringstream s;
    for (const SuppressionChoice& c : parseSuppressions(t))
        s << (c.rule == partdet::OverlapRule::Union ? "iou" : "own") << c.overlap << ' ';
    return s.str();
}

class GridOptions : public ::testing::TestWithParam<GridText> {};

TEST_P(GridOptions, ParseOrRefuseWithAUsageFault) {
    const GridText& c = GetParam();
    if (c.expected != nullptr) {
        EXPECT_EQ(c.parse(c.text), c.expected);
        return;
    }
    try {
        c.parse(c.text);
        ADD_FAILURE() << "accepted '" << c.text << "'";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.exitStatus, UsageStatus) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GridOptions,
    ::testing::Values(GridText{"MinIous", minIousText, "0.5, 0.7", "0.5 0.7 "},
                      GridText{"MinIouZero", minIousText, "0,0.5", nullptr},
                      GridText{"MinIouAboveOne", minIousText, "1.5", nullptr},
                      GridText{"MinIouTwice", minIousText, "0.5,0.5", nullptr},
                      GridText{"MinIouEmptyItem", minIousText, "0.5,,0.6", nullptr},
                      GridText{"Ridges", ridgesText, "0.3,10", "0.3 10 "},
                      GridText{"RidgeZero", ridgesText, "0", nullptr},
                      GridText{"RidgeNotANumber", ridgesText, "one", nullptr},
                      GridText{"PoolingBoth", poolingText, "both", "0 1 "},
                      GridText{"PoolingPooled", poolingText, "pooled", "1 "},
                      GridText{"PoolingOther", poolingText, "mirrors", nullptr},
                      GridText{"Inputs", inputsText, "candidates,kept", "1 0 "},
                      GridText{"InputsOther", inputsText, "all", nullptr},
                      GridText{"Suppressions", suppressionsText, "iou:0.3,own:0.5", "iou0.3 own0.5 "},
                      GridText{"SuppressionNoLimit", suppressionsText, "iou", nullptr},
                      GridText{"SuppressionRule", suppressionsText, "union:0.3", nullptr},
                      GridText{"SuppressionRange", suppressionsText, "own:1.5", nullptr}),
    [](const ::testing::TestParamInfo<GridText>& info) { return std::string(info.param.name); });

// Outcomes found picture by picture, then ranked over every picture, give
// the AP11 of the whole file: ties across pictures, difficult objects and
// duplicates included.
TEST(SelectionScore, JudgedPictureByPictureMatchesTheWholeFile) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> pos(0, 200), size(20, 80), coin(0, 3), score(0, 9);
        GroundTruth truth;
        std::vector<ResultLine> all;
        std::vector<JudgedLine> judged;
        for (int p = 0; p < 12; ++p) {
            const std::string id = "p" + std::to_string(p);
            std::vector<TruthBox>& boxes = truth.images[id];
            for (int k = coin(rng); k > 0; --k) {
                TruthBox b;
                b.x1 = pos(rng);
                b.y1 = pos(rng);
                b.x2 = b.x1 + size(rng);
                b.y2 = b.y1 + size(rng);
                b.difficult = coin(rng) == 0;
                boxes.push_back(b);
                truth.objects += b.difficult ? 0 : 1;
            }
            std::vector<ResultLine> lines;
            for (int k = 0; k < 8; ++k) {
                ResultLine r;
                r.id = id;
                r.score = 0.1 * score(rng);
                const TruthBox* near = boxes.empty() || coin(rng) == 0 ? nullptr : &boxes[static_cast<size_t>(k) % boxes.size()];
                r.x1 = near ? near->x1 + coin(rng) : pos(rng);
                r.y1 = near ? near->y1 : pos(rng);
                r.x2 = near ? near->x2 : r.x1 + size(rng);
                r.y2 = near ? near->y2 - coin(rng) : r.y1 + size(rng);
                lines.push_back(r);
            }
            appendJudgedLines(lines, boxes, 0.5, judged);
            all.insert(all.end(), lines.begin(), lines.end());
        }
        if (truth.objects == 0) continue;
        EXPECT_EQ(averagePrecision11Of(judged, truth.objects), evaluateDetections(truth, all, 0.5).ap11) << "seed " << seed;
    }
}

namespace {

// Placements files of several pictures: per picture a cluster of boxes
// around a few centres, scores with ties, kept flags at random, two
// components with different node lists.
std::string generatedPlacements(unsigned seed, int pictures, int perPicture) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> centre(0, 300), jitter(-12, 12), size(20, 90), coin(0, 1), tie(0, 4);
    std::ostringstream text;
    writePlacementsHeader(text);
    for (int p = 0; p < pictures; ++p) {
        const int cx = centre(rng), cy = centre(rng);
        for (int k = 0; k < perPicture; ++k) {
            PlacementLine line;
            line.id = "pic" + std::to_string((p * 7919) % pictures);
            line.score = 0.25 * tie(rng) - 0.5;
            line.kept = coin(rng) == 1;
            line.component = coin(rng);
            line.level = k % 3;
            line.width = 400;
            line.height = 300;
            const int x = cx + jitter(rng), y = cy + jitter(rng), w = size(rng), h = size(rng);
            line.nodes.push_back(NodeBox{line.component, x, y, x + w, y + h});
            for (int n = 0; n <= line.component; ++n)
                line.nodes.push_back(NodeBox{2 + 2 * line.component + n, x + n, y + 3, x + w / 2, y + h / 2 + n});
            writePlacementLine(text, line);
        }
    }
    return text.str();
}

// What `apply` wrote before it streamed: the whole file read, lines grouped
// by picture in order of first appearance, each group predicted, suppressed
// and written.
std::string appliedInMemory(const BoxMap& map, const std::string& file, partdet::OverlapRule rule, double limit) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<PlacementLine>> byId;
    for (const PlacementLine& l : readPlacementsFile(file)) {
        if (byId.count(l.id) == 0) order.push_back(l.id);
        byId[l.id].push_back(l);
    }
    std::ostringstream out;
    partdet::DetectorWorkspace workspace;
    partdet::SuppressionOptions suppression;
    suppression.overlapLimit = static_cast<float>(limit);
    suppression.rule = rule;
    for (const std::string& id : order) {
        workspace.detections = predictedDetections(map, byId[id], file);
        partdet::suppressOverlaps(workspace, suppression);
        partdet::writeDetections(workspace, id, out);
    }
    return out.str();
}

}  // namespace

struct StreamCase {
    const char* name;
    unsigned seed;
    int pictures, perPicture;
    const char* rule;
    double overlap;
};

inline void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class ApplyStreams : public ::testing::TestWithParam<StreamCase> {};

// One picture at a time gives the bytes the whole file in memory gave.
TEST_P(ApplyStreams, SameBytesAsTheWholeFileInMemory) {
    const StreamCase& c = GetParam();
    TempDir tmp("refinestream");
    writeFile(tmp / "p.txt", generatedPlacements(c.seed, c.pictures, c.perPicture));
    // A map that moves the boxes: identity rows with a shift and a scale.
    BoxMap map;
    for (const PlacementLine& l : readPlacementsFile(tmp.file("p.txt"))) {
        if (map.components.size() == 2) break;
        if (!map.components.empty() && map.components[0].component == l.component) continue;
        map.components.push_back(identityMap(l));
        map.components.back().rows[0][0] = 0.05 * (l.component + 1);
        map.components.back().rows[3][2] = 0.9;
    }
    addIdentityMaps(map, readPlacementsFile(tmp.file("p.txt")));
    writeBoxMap(tmp.file("m.txt"), map);
    const partdet::OverlapRule rule = std::string(c.rule) == "iou" ? partdet::OverlapRule::Union : partdet::OverlapRule::OwnArea;
    RunResult r = runTool("partdet-refine", {"apply", "m.txt", "p.txt", "out.txt", "--nms", c.rule, "--overlap",
                                             std::to_string(c.overlap)},
                          tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(tmp / "out.txt"), appliedInMemory(map, tmp.file("p.txt"), rule, c.overlap));
    EXPECT_NE(r.out.find("predicted " + std::to_string(c.pictures * c.perPicture) + " boxes"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplyStreams,
                         ::testing::Values(StreamCase{"OnePicture", 1, 1, 40, "own", 0.5},
                                           StreamCase{"ManyPicturesOwn", 2, 30, 25, "own", 0.5},
                                           StreamCase{"ManyPicturesIou", 3, 30, 25, "iou", 0.3},
                                           StreamCase{"OneLineEach", 4, 50, 1, "iou", 0.5},
                                           StreamCase{"TightLimit", 5, 10, 60, "own", 0.0}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// A placements file larger than the memory the process may have: apply
// reads it a picture at a time and still gives the right results.
// AddressSanitizer reserves terabytes of address space at start-up, which no
// `ulimit -v` leaves room for: the limit test runs in plain builds only.
#if defined(__SANITIZE_ADDRESS__)
#define PARTDET_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PARTDET_ADDRESS_SANITIZER 1
#endif
#endif

TEST(RefineApply, FileLargerThanTheMemoryLimit) {
#ifdef PARTDET_ADDRESS_SANITIZER
    GTEST_SKIP() << "an address space limit cannot be combined with AddressSanitizer";
#endif
    TempDir tmp("refinehuge");
    writeFile(tmp / "Config.txt", "Overlap_NMS 0.5\nMinDetectSize 0\n");
    // Nine nodes a line (about 250 bytes); per picture one strong box and
    // weaker ones around it, which the own-area rule at 0.5 drops.
    const int pictures = 400, perPicture = 3500;
    PlacementLine line;
    line.width = 500;
    line.height = 400;
    for (int n = 0; n < 9; ++n) line.nodes.push_back(NodeBox{n, 0, 0, 0, 0});
    BoxMap map;
    map.components.push_back(identityMap(line));
    writeBoxMap(tmp.file("m.txt"), map);
    std::string expected;
    {
        std::ofstream out(tmp.file("p.txt"), std::ios::binary);
        writePlacementsHeader(out);
        for (int p = 0; p < pictures; ++p) {
            line.id = "picture" + std::to_string(p);
            for (int k = 0; k < perPicture; ++k) {
                const int d = k % 7;
                line.score = k == 0 ? 2.0 : 1.0 - 1e-4 * k;
                line.kept = k == 0;
                for (int n = 0; n < 9; ++n)
                    line.nodes[static_cast<size_t>(n)] = NodeBox{n, 100 + d + n, 100 + d, 299 + d + n, 249 + d};
                writePlacementLine(out, line);
            }
            expected += line.id + " 2.000000 100 100 299 249\n";
        }
        ASSERT_TRUE(out.good());
    }
    const long limitKb = 200000;
    ASSERT_GT(static_cast<long>(fs::file_size(tmp / "p.txt")), 1024 * limitKb + 64 * 1024 * 1024);
    const std::string cmd = "cd " + quote(tmp.str()) + " && ulimit -v " + std::to_string(limitKb) + " && " +
                            quote(toolPath("partdet-refine").string()) + " apply m.txt p.txt out.txt >log.txt 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(tmp / "log.txt");
    EXPECT_TRUE(readFile(tmp / "out.txt") == expected);
    fs::remove(tmp / "p.txt");
}

// ---------------------------------------------------------------------------
// partdet-refine as a program.

namespace {

// A noisy colour picture (seeded, so the same every run).
void makeNoisePicture(const fs::path& path, int width, int height, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> v(0, 255);
    partdet::Image image(width, height, 1, 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) image(x, y, 0, c) = (v(rng) + 2 * ((x / 9 + y / 7) % 2) * 100) / 3;
    ASSERT_TRUE(partdet::saveImageFile(path.string(), image)) << path;
}

const char* kConfig =
    "strDataPathName data\nstrClassName car\nstrModelFileName model.txt\nstrTestSetFileName data/list.txt\n"
    "Interval_Test 3\nCellNumber_LowBound 3\nBinSize_HoG 8\nDim_HoG 32\nMinDetectSize 0\nOverlap_NMS 0.5\n"
    "Bias_Node 1\nBias_Neg 1\n";

class RefineRun : public ::testing::Test {
protected:
    void SetUp() override {
        makeNoisePicture(tmp_ / "data" / "Images" / "a.jpg", 96, 72, 1);
        makeNoisePicture(tmp_ / "data" / "Images" / "b.jpg", 120, 80, 2);
        writeFile(tmp_ / "data" / "Annotations" / "b.txt", "b.jpg\n80 120 3\n0\n");
        writeFile(tmp_ / "data" / "list.txt", "2\na\nb\n");
        writeFile(tmp_ / "Config.txt", kConfig);
        writeSmallModel(tmp_ / "model.txt", 0.0, -1.0);
    }

    RunResult refine(const std::vector<std::string>& args) { return runTool("partdet-refine", args, tmp_.path()); }

    TempDir tmp_{"refine"};
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string s; std::getline(in, s);) out.push_back(s);
    return out;
}

}  // namespace

TEST_F(RefineRun, DetectMatchesTheDetectionRunThenTrainAndApply) {
    const std::string cmd = "cd " + quote(tmp_.str()) + " && " + quote(PARTDET_BINARY) + " 1 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string plain = readFile(tmp_ / "comp3_det_test_car.txt");
    ASSERT_FALSE(plain.empty());

    RunResult r = refine({"detect", "all.txt", "--all", "--results", "r.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(tmp_ / "r.txt"), plain);

    // The kept lines are the results lines, with the root box clamped as the
    // results file shows it; the suppressed ones are listed too.
    const std::vector<PlacementLine> placed = readPlacementsFile(tmp_.file("all.txt"));
    const std::vector<ResultLine> results = readResultsFile(tmp_.file("r.txt"));
    std::vector<std::string> keptLines;
    for (const PlacementLine& p : placed) {
        ASSERT_EQ(p.nodes.size(), 2u);
        EXPECT_EQ(p.nodes[1].node, p.component + 2);
        if (!p.kept) continue;
        char score[32];
        std::snprintf(score, sizeof score, "%.6f", p.score);
        std::ostringstream line;
        line << p.id << ' ' << score << ' ' << std::clamp(p.nodes[0].x1, 1, p.width + 1) << ' '
             << std::clamp(p.nodes[0].y1, 1, p.height + 1) << ' ' << std::clamp(p.nodes[0].x2, 0, p.width) << ' '
             << std::clamp(p.nodes[0].y2, 0, p.height);
        keptLines.push_back(line.str());
    }
    std::vector<std::string> resultLines = lines(plain);
    std::sort(keptLines.begin(), keptLines.end());
    std::sort(resultLines.begin(), resultLines.end());
    EXPECT_EQ(keptLines, resultLines);
    const size_t kept = keptLines.size();
    EXPECT_GT(placed.size(), kept);

    // Without --all only the kept ones.
    r = refine({"detect", "kept.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readPlacementsFile(tmp_.file("kept.txt")).size(), kept);

    // The best detection on a, made the annotated car: one example for its
    // component, which then predicts the car's box for it exactly.
    const ResultLine& best = results.front();
    ASSERT_EQ(best.id, "a");
    const int cx1 = static_cast<int>(best.x1) + 2, cy1 = static_cast<int>(best.y1) + 1;
    const int cx2 = static_cast<int>(best.x2) - 2, cy2 = static_cast<int>(best.y2) - 1;
    writeFile(tmp_ / "data" / "Annotations" / "a.txt", "a.jpg\n72 96 3\n1\n# object 1\ncar\n\n0 0\n2\n" +
                                                           std::to_string(cx1) + " " + std::to_string(cy1) + " " +
                                                           std::to_string(cx2) + " " + std::to_string(cy2) + "\n");
    r = refine({"train", "data", "data/list.txt", "car", "all.txt", "map.txt", "--min-examples", "1", "--min-iou", "0.6"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("found by a detection with IoU >= 0.6: 1"), std::string::npos) << r.out;
    const BoxMap map = readBoxMap(tmp_.file("map.txt"));
    // Pooled over the view's two components (the model's mirror pair): the
    // one example serves both, and still gives the car's box.
    r = refine({"train", "data", "data/list.txt", "car", "all.txt", "pooled.txt", "--min-examples", "1", "--min-iou",
                "0.6", "--pool-mirrors", "model.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("component 0: 1 examples\ncomponent 1: 1 examples"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("predicted box 1.0000"), std::string::npos) << r.out;

    // Filters of what is listed: near the car (and only on its picture), or
    // above a score.
    r = refine({"detect", "near.txt", "--all", "--near-objects", "0.6", "--with-objects"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<PlacementLine> near = readPlacementsFile(tmp_.file("near.txt"));
    ASSERT_FALSE(near.empty());
    EXPECT_LT(near.size(), placed.size());
    for (const PlacementLine& p : near) {
        EXPECT_EQ(p.id, "a");
        const int w = std::min(p.nodes[0].x2, cx2) - std::max(p.nodes[0].x1, cx1) + 1;
        const int h = std::min(p.nodes[0].y2, cy2) - std::max(p.nodes[0].y1, cy1) + 1;
        EXPECT_GE(w * h, 0.6 * (cx2 - cx1 + 1) * (cy2 - cy1 + 1)) << "too little overlap with the car";
    }
    r = refine({"detect", "high.txt", "--all", "--min-score", "0.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<PlacementLine> high = readPlacementsFile(tmp_.file("high.txt"));
    EXPECT_LT(high.size(), placed.size());
    for (const PlacementLine& p : high) EXPECT_GE(p.score, 0.1);
    // Components that keep their root box under the own-area rule at the
    // detection run's limit give the results file again.
    r = refine({"train", "data", "data/list.txt", "car", "all.txt", "identity.txt", "--min-examples", "1000000"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = refine({"apply", "identity.txt", "all.txt", "same.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(tmp_ / "same.txt"), plain);

    // --candidates X lists the kept detections and those that suppression by
    // IoU at X keeps: enough for `apply --nms iou --overlap X` over the root
    // boxes to give what it gives over every detection. (Not at lower
    // limits: a box dropped at X may survive there when the box that dropped
    // it is dropped in turn.)
    r = refine({"detect", "cand.txt", "--candidates", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<PlacementLine> cand = readPlacementsFile(tmp_.file("cand.txt"));
    EXPECT_LT(cand.size(), placed.size());
    EXPECT_EQ(static_cast<size_t>(std::count_if(cand.begin(), cand.end(), [](const PlacementLine& p) { return p.kept; })),
              kept);
    r = refine({"apply", "identity.txt", "all.txt", "iou-all.txt", "--nms", "iou", "--overlap", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = refine({"apply", "identity.txt", "cand.txt", "iou-cand.txt", "--nms", "iou", "--overlap", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(tmp_ / "iou-cand.txt") == readFile(tmp_ / "iou-all.txt"));

    ASSERT_EQ(map.components.size(), 2u);  // the other component keeps its root box
    EXPECT_EQ(map.components[0].examples + map.components[1].examples, 1);

    r = refine({"apply", "map.txt", "all.txt", "refined.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<ResultLine> refined = readResultsFile(tmp_.file("refined.txt"));
    ASSERT_FALSE(refined.empty());
    EXPECT_EQ(refined.front().score, best.score);
    EXPECT_EQ(std::vector<double>({refined.front().x1, refined.front().y1, refined.front().x2, refined.front().y2}),
              std::vector<double>({double(cx1), double(cy1), double(cx2), double(cy2)}));

    // Intersection over union keeps more than the own-area rule at the same limit.
    r = refine({"apply", "map.txt", "all.txt", "iou.txt", "--nms", "iou"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(readResultsFile(tmp_.file("iou.txt")).size(), refined.size());

    RunResult e = runTool("partdet-eval", {"data", "data/list.txt", "car", "r.txt", "refined.txt"}, tmp_.path());
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_NE(e.out.find("file 2: refined.txt"), std::string::npos) << e.out;

    // The show tool draws the parts of the kept detections (all of them:
    // without --min-score it would keep about one box a picture).
    RunResult s = runTool("partdet-show", {"detections", "data", "data/list.txt", "r.txt", "pictures", "--placements",
                                           "all.txt", "--min-score", "-inf"},
                          tmp_.path());
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("drew " + std::to_string(kept) + " part boxes"), std::string::npos) << s.out;
}

// select on two pictures, a car on each: one per half. The table lists
// every setting of the grid, the chosen map is the one `train` fits with the
// chosen setting, and the settings file names the commands to run.
TEST_F(RefineRun, SelectChoosesOnTheHalvesAndFitsTheWholeList) {
    RefineRun::refine({"detect", "kept.txt", "--results", "r.txt"});
    std::map<std::string, ResultLine> bestOf;
    for (const ResultLine& l : readResultsFile(tmp_.file("r.txt")))
        if (bestOf.count(l.id) == 0 || l.score > bestOf[l.id].score) bestOf[l.id] = l;
    ASSERT_EQ(bestOf.size(), 2u);
    for (const auto& entry : bestOf) {
        const ResultLine& b = entry.second;
        const int x1 = static_cast<int>(b.x1) + 2, y1 = static_cast<int>(b.y1) + 1;
        const int x2 = static_cast<int>(b.x2) - 2, y2 = static_cast<int>(b.y2) - 1;
        writeFile(tmp_ / "data" / "Annotations" / (entry.first + ".txt"),
                  entry.first + ".jpg\n80 120 3\n1\n# object 1\ncar\n\n0 0\n2\n" + std::to_string(x1 - 1) + " " +
                      std::to_string(y1 - 1) + " " + std::to_string(x2 - 1) + " " + std::to_string(y2 - 1) + "\n");
    }
    RunResult r = refine({"select", "sel.txt", "--list", "data/list.txt", "--min-ious", "0.6", "--ridges", "1,3",
                          "--pooling", "both", "--inputs", "kept,candidates", "--candidates", "0.5", "--suppressions",
                          "own:0.5,iou:0.4", "--min-examples", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("scanned 2 / 2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("scored 2 / 2"), std::string::npos) << r.err;
    SelectionGrid grid;
    grid.minIous = {0.6};
    grid.ridges = {1, 3};
    grid.suppressions = {{partdet::OverlapRule::OwnArea, 0.5}, {partdet::OverlapRule::Union, 0.4}};
    ASSERT_EQ(grid.size(), 16u);
    for (std::size_t k = 0; k < grid.size(); ++k)
        EXPECT_NE(r.out.find("\n" + settingLabel(settingAt(grid, k)) + " "), std::string::npos) << k << "\n" << r.out;
    const std::size_t arrow = r.out.find("<- chosen");
    ASSERT_NE(arrow, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("<- chosen", arrow + 1), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(tmp_ / "sel.txt.select-placements.tmp"));

    // The settings file: the setting in comments, then the commands for the
    // test pictures, which run as a shell script.
    std::map<std::string, std::string> settings;
    std::vector<std::string> commands;
    for (const std::string& line : lines(readFile(tmp_ / "sel.txt.settings"))) {
        if (line.rfind("# ", 0) == 0) settings[line.substr(2, line.find(' ', 2) - 2)] = line.substr(line.find(' ', 2) + 1);
        else if (!line.empty()) commands.push_back(line);
    }
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1], shellWord(toolPath("partdet-refine").string()) + " apply sel.txt test-placements.txt refined.txt --nms " + settings["nms"] + " --overlap " +
                               settings["overlap"]);
    EXPECT_EQ(settings["min-iou"], "0.6");
    const std::string script = "cd " + quote(tmp_.str()) + " && sh sel.txt.settings >script.log 2>&1";
    ASSERT_EQ(std::system(script.c_str()), 0) << readFile(tmp_ / "script.log");
    EXPECT_FALSE(readFile(tmp_ / "refined.txt").empty());
    EXPECT_TRUE(fs::exists(tmp_ / "comp3_det_test_car.txt"));

    // The same setting through detect and train gives the same map.
    r = refine({"detect", "all.txt", "--all", "--list", "data/list.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> train = {"train", "data", "data/list.txt", "car", "all.txt", "trained.txt",
                                      "--min-iou", settings["min-iou"], "--ridge", settings["ridge"],
                                      "--min-examples", "1"};
    if (settings["pooling"] == "pooled") {
        train.push_back("--pool-mirrors");
        train.push_back("model.txt");
    }
    r = refine(train);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(tmp_ / "sel.txt"), readFile(tmp_ / "trained.txt"));
}

struct BadRefine {
    const char* name;
    std::vector<std::string> args;  // "%" refine fixture folder
    const char* message;
};

inline void PrintTo(const BadRefine& c, std::ostream* os) { *os << c.name; }

class RefineErrors : public ::testing::TestWithParam<BadRefine> {};

TEST_P(RefineErrors, FailWithAMessageAndWriteNothing) {
    TempDir tmp("refinebad");
    writeFile(tmp / "Config.txt", kConfig);
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        if (!a.empty() && a[0] == '%') a = refineFixture(a.substr(1)).string();
        args.push_back(a);
    }
    RunResult r = runTool("partdet-refine", args, tmp.path());
    ASSERT_TRUE(r.exited) << "ended by a signal";
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tmp / "out.txt"));
    EXPECT_FALSE(fs::exists(tmp / "out.txt.part"));
}

// Node boxes anywhere in int's range are valid input: the prediction clamps
// the root box to the picture without overflowing.
TEST(RefineApply, RootAtTheEndsOfIntIsClampedToThePicture) {
    TempDir tmp("refinelimits");
    writeFile(tmp / "Config.txt", kConfig);
    RunResult r = runTool("partdet-refine",
                          {"apply", refineFixture("boxmap-root-only.txt").string(),
                           refineFixture("placements-int-limits.txt").string(), "out.txt"},
                          tmp.path());
    ASSERT_TRUE(r.exited) << "ended by a signal";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(tmp / "out.txt"), "far 2.500000 1 1 60 40\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefineErrors,
    ::testing::Values(
        BadRefine{"NoSubCommand", {}, "missing sub-command"},
        BadRefine{"UnknownSubCommand", {"boxes"}, "unknown sub-command"},
        BadRefine{"DetectWithoutModel", {"detect", "out.txt"}, "model.txt"},
        BadRefine{"DetectCandidatesRange", {"detect", "out.txt", "--candidates", "1.5"}, "--candidates must lie in 0 ... 1"},
        BadRefine{"DetectWithoutConfig", {"detect", "out.txt", "--config", "none.txt"}, "'none.txt' not found"},
        BadRefine{"TrainRidgeZero", {"train", "d", "l", "car", "p", "out.txt", "--ridge", "0"}, "--ridge"},
        BadRefine{"TrainMissingPoolModel", {"train", "d", "l", "car", "p", "out.txt", "--pool-mirrors", "none.txt"},
                  "model file 'none.txt' not found"},
        BadRefine{"TrainMissingDataset", {"train", "d", "l", "car", "p", "out.txt"}, "dataset folder 'd' not found"},
        BadRefine{"ApplyBadRule", {"apply", "%boxmap-root-only.txt", "%placements-ok.txt", "out.txt", "--nms", "union"},
                  "--nms"},
        BadRefine{"ApplyMissingMap", {"apply", "none.txt", "%placements-ok.txt", "out.txt"}, "box map 'none.txt' not found"},
        BadRefine{"ApplyOtherNodes", {"apply", "%boxmap-root-only.txt", "%placements-ok.txt", "out.txt"},
                  "placements-ok.txt: line 2: component 0 lists nodes 0 2, the box map expects 0"},
        BadRefine{"MapVersion", {"apply", "%boxmap-version.txt", "%placements-ok.txt", "out.txt"}, "unknown version"},
        BadRefine{"MapShortRow", {"apply", "%boxmap-short-row.txt", "%placements-ok.txt", "out.txt"},
                  "y1: expected a finite number, found 'x2'"},
        BadRefine{"MapDuplicate", {"apply", "%boxmap-duplicate.txt", "%placements-ok.txt", "out.txt"}, "appears twice"},
        BadRefine{"MapTrailing", {"apply", "%boxmap-trailing.txt", "%placements-ok.txt", "out.txt"}, "unexpected 'extra'"},
        BadRefine{"MapNotFinite", {"apply", "%boxmap-nan.txt", "%placements-ok.txt", "out.txt"}, "finite number"},
        BadRefine{"PlacementsNodeCount", {"apply", "%boxmap-root-only.txt", "%placements-node-count.txt", "out.txt"},
                  "placements-node-count.txt:1: node count 2 needs 18 fields, found 13"},
        BadRefine{"PlacementsHugeNodeCount",
                  {"apply", "%boxmap-root-only.txt", "%placements-node-count-huge.txt", "out.txt"},
                  "placements-node-count-huge.txt:2: node count 1000000000 needs 5000000008 fields, found 13"},
        BadRefine{"PlacementsPictureTooBig",
                  {"apply", "%boxmap-root-only.txt", "%placements-picture-too-big.txt", "out.txt"},
                  "placements-picture-too-big.txt:2: picture size 2147483647 x 2147483647 is more than the 16777216 pixels"},
        BadRefine{"PlacementsKeptFlag", {"apply", "%boxmap-root-only.txt", "%placements-kept-flag.txt", "out.txt"},
                  "kept must be 0 or 1"},
        BadRefine{"PlacementsReversedBox", {"apply", "%boxmap-root-only.txt", "%placements-reversed-box.txt", "out.txt"},
                  "ends before it starts"},
        BadRefine{"PlacementsNotInteger", {"apply", "%boxmap-root-only.txt", "%placements-not-integer.txt", "out.txt"},
                  "'1O' is not an integer"},
        BadRefine{"PlacementsNanScore", {"apply", "%boxmap-root-only.txt", "%placements-nan-score.txt", "out.txt"},
                  "placements-nan-score.txt:2: score 'nan' is not a finite number"},
        BadRefine{"PlacementsInfScore", {"apply", "%boxmap-root-only.txt", "%placements-inf-score.txt", "out.txt"},
                  "placements-inf-score.txt:3: score 'inf' is not a finite number"},
        BadRefine{"TrainOnNanScore", {"train", "%../evalset", "%../evalset/cars.txt", "car", "%placements-nan-score.txt", "out.txt"},
                  "placements-nan-score.txt:2: score 'nan' is not a finite number"},
        BadRefine{"PlacementsPictureSplit",
                  {"apply", "%boxmap-root-only.txt", "%placements-split-picture.txt", "out.txt", "--overlap", "0.5"},
                  "placements-split-picture.txt:4: picture a appears again after the lines of other pictures (its "
                  "lines ended at line 2)"},
        BadRefine{"SelectBadPooling", {"select", "out.txt", "--pooling", "mirror"}, "--pooling must be"},
        BadRefine{"SelectBadMinIou", {"select", "out.txt", "--min-ious", "0.5,2"}, "--min-ious: 2 does not lie in (0, 1]"},
        BadRefine{"SelectBadSuppression", {"select", "out.txt", "--suppressions", "own"}, "neither own:X nor iou:X"},
        BadRefine{"SelectWithoutMap", {"select"}, "select needs MAP_FILE"},
        BadRefine{"SelectWithoutModel", {"select", "out.txt"}, "model.txt"},
        BadRefine{"PlacementsShort", {"apply", "%boxmap-root-only.txt", "%placements-short.txt", "out.txt"}, "found 4 fields"},
        BadRefine{"PlacementsNoPictureSize", {"apply", "%boxmap-root-only.txt", "%placements-no-size.txt", "out.txt"},
                  "picture size 0 x 40"}),
    [](const ::testing::TestParamInfo<BadRefine>& info) { return std::string(info.param.name); });
