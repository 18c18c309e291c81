// The learned cascade: its lazy part responses against the reference
// kernel, the staged scan against the exact scan, the thresholds chosen from
// positives, and the cascade file's reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/Errors.h"
#include "detect/Cascade.h"
#include "detect/Detect.h"
#include "detect/Scan.h"
#include "features/ImageIO.h"
#include "model/ModelFile.h"
#include "model/ModelSetup.h"
#include "tests/detect/DetectFixtures.h"

namespace partdet {
namespace {

using testing::addPart;
using testing::finishModel;
using testing::makeLevel;
using testing::makeNode;

const std::string pinDir = std::string(PARTDET_TEST_DATA_DIR) + "/detect-pin";
const std::string cascadeDataDir = std::string(PARTDET_TEST_DATA_DIR) + "/cascade";
constexpr double NegInf = -std::numeric_limits<double>::infinity();

FeaturePyramid picture(const std::string& name) {
    FeaturePyramid p;
    p.imagePath = pinDir + "/Images/" + name;
    EXPECT_TRUE(decodeImageFile(p.imagePath, p.image)) << p.imagePath;
    p.width = p.image.width();
    p.height = p.image.height();
    return p;
}

PartModel pinModel() {
    PartModel m;
    readModelFile(m, pinDir + "/model.txt", 10.0f);
    computeWeightLayout(m);
    computeMirrorTables(m);
    return m;
}

DetectOptions pinOptions(int interval = 5) {
    DetectOptions o;
    o.scan = testing::scanOptions(8, 10.0f, 3, interval);
    return o;
}

void expectSameDetections(const std::vector<Detection>& got, const std::vector<Detection>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].score, want[i].score);  // bit for bit
        EXPECT_EQ(got[i].component, want[i].component);
        EXPECT_EQ(got[i].level, want[i].level);
        EXPECT_EQ(got[i].x, want[i].x);
        EXPECT_EQ(got[i].y, want[i].y);
        EXPECT_EQ(got[i].x1, want[i].x1);
        EXPECT_EQ(got[i].y1, want[i].y1);
        EXPECT_EQ(got[i].x2, want[i].x2);
        EXPECT_EQ(got[i].y2, want[i].y2);
    }
}

// Lazy responses: the one-position, the eight-position and the two-row
// kernels give the reference kernel's values bit for bit, for filters of
// several sizes on a map of random reals.
TEST(CascadeResponses, LazyKernelsEqualTheReference) {
    struct Case {
        int width, height;
    };
    for (const Case c : {Case{1, 1}, Case{3, 2}, Case{6, 6}, Case{7, 3}, Case{16, 12}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        PartModel m;
        m.nodes.push_back(makeNode(0, 0, 0, c.width, c.height));
        finishModel(m, 1, {0});
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> d(-1.0, 1.0);
        for (double& w : m.nodes[0].hogWeights) w = d(rng);
        m.nodes[0].bias = 0.3;
        FeaturePyramid pyr;
        pyr.interval = 1;
        pyr.cellSize = 8;
        pyr.levels.push_back(makeLevel(70, 60, 400, 300, 1.0));
        testing::fillReals(pyr.levels[0].map, rng);
        DetectorWorkspace ws;
        prepareWorkspace(ws, m);
        computeScanRanges(ws, m, pyr, 0);
        NodeWorkspace& nw = ws.nodes[0];
        const ScanOptions scan = testing::scanOptions(8, 10.0f);
        computeFilterResponsesReference(nw, m, pyr, scan);
        for (int j = 0; j + 1 < nw.rangeY; j += 5)
            for (int k = 0; k + 8 <= nw.rangeX; k += 3) {
                double eight[8], upper[8], lower[8];
                filterResponsesAt(eight, nw, m, pyr, scan.nodeBias, k, j, 8);
                filterResponsePairAt(upper, lower, nw, m, pyr, scan.nodeBias, k, j);
                for (int i = 0; i < 8; ++i) {
                    ASSERT_EQ(eight[i], nw.score(j, k + i)) << k << "," << j;
                    ASSERT_EQ(upper[i], nw.score(j, k + i)) << k << "," << j;
                    ASSERT_EQ(lower[i], nw.score(j + 1, k + i)) << k << "," << j;
                }
                for (int count = 1; count < 8; count += 3) {
                    double some[8];
                    filterResponsesAt(some, nw, m, pyr, scan.nodeBias, k, j, count);
                    for (int i = 0; i < count; ++i) ASSERT_EQ(some[i], nw.score(j, k + i));
                }
                ASSERT_EQ(filterResponseAt(nw, m, pyr, scan.nodeBias, k, j), nw.score(j, k));
            }
    }
}

// A view of two components, each a root with two parts at twice its
// resolution, random weights; the parts' anchors, shape weights and sizes
// come from the case.
struct SceneCase {
    const char* name;
    int anchorX, anchorY;      // second part's anchor (the first sits at 0, 0)
    int shapeCount;            // second part's shape weights: 4, or 2 (not transformed)
    double thresholdQuantile;  // model threshold at this share of the root positions' dense scores
    int interval;
};

PartModel sceneModel(const SceneCase& c) {
    PartModel m;
    m.nodes.push_back(makeNode(0, 0, 0, 4, 3));
    m.nodes.push_back(makeNode(1, 0, 1, 4, 3));
    for (int r = 0; r < 2; ++r) {
        const int base = static_cast<int>(m.nodes.size());
        addPart(m, r, makeNode(base, 1, r, 3, 3), 0, 0, {0.05, 0.01, 0.04, -0.02});
        std::vector<double> second = {0.02, 0.0, 0.03, 0.01};
        second.resize(static_cast<std::size_t>(c.shapeCount));
        addPart(m, r, makeNode(base + 1, 1, r, 2, 4), c.anchorX, c.anchorY, second);
    }
    finishModel(m, 2, {0, 1});
    m.viewCount = 1;
    m.viewFirstComponent = {0};
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> d(-0.05, 0.05);
    for (ModelNode& n : m.nodes) {
        for (double& w : n.hogWeights) w = d(rng);
        n.bias = d(rng);
    }
    return m;
}

// The threshold below which the given share of the dense scan's root
// scores lies.
double denseQuantile(const PartModel& model, FeaturePyramid pyramid, const DetectOptions& options, double share) {
    PartModel all = model;
    all.threshold = -1e300;
    DetectorWorkspace ws;
    prepareWorkspace(ws, all);
    detectInImage(ws, all, pyramid, options);
    std::vector<double> scores;
    for (const Detection& d : ws.detections) scores.push_back(d.score);
    std::sort(scores.begin(), scores.end());
    if (scores.empty()) return 0.0;
    return scores[static_cast<std::size_t>(share * static_cast<double>(scores.size() - 1))];
}

class CascadeAgainstExactScan : public ::testing::TestWithParam<SceneCase> {};

// With every threshold -inf the staged scan's detections are the exact
// scan's, bit for bit and in the same order.
TEST_P(CascadeAgainstExactScan, OpenCascadeGivesTheSameDetections) {
    const SceneCase& c = GetParam();
    PartModel m = sceneModel(c);
    const DetectOptions options = pinOptions(c.interval);
    m.threshold = denseQuantile(m, picture("a.jpg"), options, c.thresholdQuantile);
    for (const char* name : {"a.jpg", "b.jpg"}) {
        SCOPED_TRACE(name);
        DetectorWorkspace dense, staged;
        prepareWorkspace(dense, m);
        prepareWorkspace(staged, m);
        FeaturePyramid p1 = picture(name), p2 = picture(name);
        detectInImage(dense, m, p1, options);
        ASSERT_FALSE(dense.detections.empty());
        const Cascade open = openCascade(m, 1);
        CascadeCounts counts;
        cascadeDetectInImage(staged, m, p2, open, options, &counts);
        expectSameDetections(staged.detections, dense.detections);
        // Every hypothesis met every part.
        EXPECT_EQ(counts.partEvaluations, 2 * counts.rootPositions);
    }
}

// With a projection the stages score projected cells, and every survivor
// is scored afresh on the full cells: with -inf thresholds the detections
// are again the exact scan's, bit for bit.
TEST_P(CascadeAgainstExactScan, OpenProjectedCascadeGivesTheSameDetections) {
    const SceneCase& c = GetParam();
    PartModel m = sceneModel(c);
    const DetectOptions options = pinOptions(c.interval);
    m.threshold = denseQuantile(m, picture("a.jpg"), options, c.thresholdQuantile);
    FeaturePyramid forMoments = picture("b.jpg");
    PyramidBuffers buffers;
    std::vector<double> moments;
    addPictureMoments(forMoments, options.scan.pyramid, m.maxOctave, buffers, moments);
    Cascade open = openCascade(m, 1);
    open.basis = leadingBasis(moments, 32, 4);
    open.projectionPlanes = 32;
    ASSERT_TRUE(cascadeMismatches(open, m, 1).empty());
    DetectorWorkspace dense, staged;
    prepareWorkspace(dense, m);
    prepareWorkspace(staged, m);
    FeaturePyramid p1 = picture("a.jpg"), p2 = picture("a.jpg");
    detectInImage(dense, m, p1, options);
    ASSERT_FALSE(dense.detections.empty());
    cascadeDetectInImage(staged, m, p2, open, options);
    expectSameDetections(staged.detections, dense.detections);
}

INSTANTIATE_TEST_SUITE_P(Scenes, CascadeAgainstExactScan,
                         ::testing::Values(SceneCase{"InsideAnchors", 2, 1, 4, 0.5, 5},
                                           SceneCase{"AnchorsPastTheRange", 9, 7, 4, 0.5, 5},
                                           SceneCase{"UntransformedPart", 3, 2, 2, 0.5, 5},
                                           SceneCase{"HighThreshold", 2, 1, 4, 0.99, 3},
                                           SceneCase{"EveryPosition", 4, 4, 4, 0.0, 3}),
                         [](const ::testing::TestParamInfo<SceneCase>& info) { return info.param.name; });

// The boxes of the exact scan's kept detections (results-file corners) as
// the objects of a picture.
std::vector<BoxI> keptBoxes(const DetectorWorkspace& ws, std::size_t most) {
    std::vector<BoxI> out;
    for (const Detection& d : ws.kept) {
        if (out.size() == most) break;
        out.push_back({d.x1 + 1, d.y1 + 1, d.x2, d.y2});
    }
    return out;
}

// Thresholds learned with keep 1 from the best placements of a set of
// objects keep every one of them: each positive's placement is among the
// staged scan's detections with its exact score and box, while the cascade
// still drops hypotheses.
TEST(CascadeThresholds, KeepingEveryPositiveFindsEveryPositive) {
    const PartModel m = pinModel();
    const DetectOptions options = pinOptions();
    Cascade cascade = openCascade(m, 1);
    std::vector<StagedScores> positives, background;
    std::vector<std::vector<BoxI>> objects;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
        DetectorWorkspace ws;
        prepareWorkspace(ws, m);
        FeaturePyramid p = picture(name);
        detectInImage(ws, m, p, options);
        suppressOverlaps(ws, SuppressionOptions{});
        objects.push_back(keptBoxes(ws, 3));
        FeaturePyramid q = picture(name);
        const PictureScores scores = scorePicture(ws, m, q, objects.back(), 0.5, 7, options);
        positives.insert(positives.end(), scores.positives.begin(), scores.positives.end());
        background.insert(background.end(), scores.background.begin(), scores.background.end());
    }
    ASSERT_FALSE(background.empty());
    ASSERT_GE(positives.size(), 4u);
    chooseStages(cascade, m, positives, background, 1.0);
    EXPECT_TRUE(cascadeMismatches(cascade, m, 1).empty());
    EXPECT_EQ(cascade.positives, static_cast<int>(positives.size()));
    bool someFinite = false;
    for (const CascadeComponent& c : cascade.components)
        for (double t : c.thresholds) someFinite = someFinite || std::isfinite(t);
    EXPECT_TRUE(someFinite);

    CascadeCounts counts;
    const char* names[] = {"a.jpg", "b.jpg", "c.jpg"};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        DetectorWorkspace ws;
        prepareWorkspace(ws, m);
        FeaturePyramid p = picture(names[i]);
        cascadeDetectInImage(ws, m, p, cascade, options, &counts);
        for (std::size_t o = 0; o < objects[i].size(); ++o, ++at) {
            const StagedScores& pos = positives[at];
            ASSERT_GE(pos.component, 0) << names[i] << " object " << o;
            const bool found = std::any_of(ws.detections.begin(), ws.detections.end(), [&](const Detection& d) {
                return d.component == pos.component && d.score == pos.score;
            });
            EXPECT_TRUE(found) << names[i] << " object " << o << " score " << pos.score;
        }
    }
    const long long stages = static_cast<long long>(cascade.components[0].nodes.size()) - 1;
    EXPECT_LT(counts.partEvaluations, stages * counts.rootPositions);
}

// Per pool of n positives and S stages at most floor((1 - keep) n) are
// dropped in all, each stage dropping at most its share of what is left.
TEST(CascadeThresholds, KeepShareBoundsThePositivesDropped) {
    PartModel m = sceneModel(SceneCase{"", 2, 1, 4, 0.5, 5});
    std::vector<StagedScores> positives;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (int i = 0; i < 40; ++i) {
        StagedScores p;
        p.component = i % 2;
        p.root = d(rng);
        p.score = p.root;
        for (int k = 0; k < 2; ++k) {
            p.messages.push_back(d(rng));
            p.score += p.messages.back();
        }
        positives.push_back(p);
    }
    // Every placed positive scores above the model's threshold.
    m.threshold = -3.0;
    for (const StagedScores& p : positives) m.threshold = std::min(m.threshold, p.score - 0.001);
    StagedScores unplaced;  // left out
    positives.push_back(unplaced);
    // Partial score of stage s of component `c` for the cascade's order.
    const auto partial = [&](const Cascade& cascade, const StagedScores& p, std::size_t s) {
        const CascadeComponent& cc = cascade.components[static_cast<std::size_t>(p.component)];
        const std::vector<int>& children = m.nodes[static_cast<std::size_t>(p.component)].children;
        double v = p.root;
        for (std::size_t t = 1; t <= s; ++t)
            v += p.messages[static_cast<std::size_t>(
                std::find(children.begin(), children.end(), cc.nodes[t]) - children.begin())];
        return v;
    };
    struct Case {
        double keep;
        int mostDropped;
        bool withBackground;
        ThresholdRule rule;
    };
    const ThresholdRule R = ThresholdRule::Remainder, P = ThresholdRule::Partial;
    for (const Case c : {Case{1.0, 0, false, R}, Case{1.0, 0, true, P}, Case{0.95, 2, true, R}, Case{0.95, 2, false, P},
                         Case{0.9, 4, false, R}, Case{0.5, 20, true, P}, Case{0.5, 20, true, R}}) {
        SCOPED_TRACE(std::to_string(c.keep) + (c.rule == R ? " remainder" : " partial") +
                     (c.withBackground ? " with background" : ""));
        std::vector<StagedScores> background;
        if (c.withBackground)
            for (int i = 0; i < 30; ++i) {
                StagedScores b;
                b.component = i % 2;
                b.root = d(rng);
                // The second part tells background apart: it should come first.
                b.messages = {d(rng), -5.0 + d(rng)};
                background.push_back(b);
            }
        Cascade cascade = openCascade(m, 1);
        chooseStages(cascade, m, positives, background, c.keep, c.rule);
        EXPECT_TRUE(cascadeMismatches(cascade, m, 1).empty());
        EXPECT_EQ(cascade.positives, 40);
        EXPECT_EQ(cascade.components[0].thresholds, cascade.components[1].thresholds);  // one pool per view
        // The first part staged: children index 1 with background, else index 0.
        const std::size_t first = c.withBackground ? 1 : 0;
        EXPECT_EQ(cascade.components[0].nodes[1], m.nodes[0].children[first]);
        EXPECT_EQ(cascade.components[1].nodes[1], m.nodes[1].children[first]);
        int kept = 0;
        for (const StagedScores& p : positives) {
            if (p.component < 0) continue;
            bool all = true;
            for (std::size_t s = 0; s < 3; ++s)
                all = all && partial(cascade, p, s) >= cascade.components[static_cast<std::size_t>(p.component)].thresholds[s];
            kept += all ? 1 : 0;
        }
        EXPECT_GE(kept, 40 - c.mostDropped);
        if (c.keep == 1.0) {
            EXPECT_EQ(kept, 40);
        }
        // The lowest partial scores drop exactly their positives; the
        // remainder rule may drop fewer (a high total lifts a positive).
        if (c.keep == 0.5 && c.rule == P) {
            EXPECT_LT(kept, 40);
        }
    }
}

// Written and read back, a cascade keeps every value, -inf included.
TEST(CascadeFile, TextRoundTrips) {
    const PartModel m = sceneModel(SceneCase{"", 2, 1, 4, 0.5, 5});
    Cascade c = openCascade(m, 0x0123456789abcdefull);
    c.components[1].thresholds = {-0.125, 1.0 / 3.0, NegInf};
    c.keep = 0.99;
    c.positives = 12;
    c.projectionPlanes = 32;
    c.basis.assign(2, std::vector<double>(32, 0.125));
    c.basis[1][3] = -1.0 / 7.0;
    const Cascade back = parseCascade(cascadeText(c), "x");
    EXPECT_EQ(cascadeText(back), cascadeText(c));
    EXPECT_EQ(back.modelHash, c.modelHash);
    EXPECT_EQ(back.components[1].thresholds, c.components[1].thresholds);
    EXPECT_EQ(back.basis, c.basis);
    EXPECT_TRUE(cascadeMismatches(back, m, c.modelHash).empty());
}

// Malformed cascade files are refused with the file, the line and what is
// wrong; none crashes.
TEST(CascadeFile, MalformedFilesGiveClearErrors) {
    struct Case {
        const char* file;
        const char* message;  // after "<path>"
    };
    const Case cases[] = {
        {"empty.txt", ": ends before its \"partdet-cascade\" line"},
        {"version.txt", ":1: unknown cascade file version \"2\" (this program reads 1)"},
        {"bad-hash.txt", ":2: model hash \"12345\" is not 16 lower-case hex digits"},
        {"missing-keyword.txt", ":2: \"views\" expected as word 7, found \"view\""},
        {"bad-threshold.txt", ":6: threshold \"nan\" is not a finite number"},
        {"plus-inf.txt", ":7: threshold \"inf\" is not a finite number"},
        {"short-component.txt", ":8: \"stage\" line expected, found \"component\""},
        {"component-order.txt", ":4: component 1 where component 0 comes (components are listed in order)"},
        {"node-range.txt", ":5: node id 12 is not below the node count 8"},
        {"trailing.txt", ":13: unexpected \"stage\" after the last component"},
        {"bad-keep.txt", ":3: keep share 1.5 is not in 0 ... 1"},
        {"word-count.txt", ":5: a \"stage\" line has 3 words, this one 4"},
        {"truncated.txt", ": ends before its \"stage\" line"},
        {"basis-short.txt", ":14: a \"basis\" line has 6 words, this one 5"},
        {"basis-order.txt", ":14: basis 0 where basis 1 comes"},
        {"projection-size.txt", ":12: projection size 5 exceeds the plane count 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = cascadeDataDir + "/" + c.file;
        try {
            readCascadeFile(path);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), path + c.message);
            EXPECT_EQ(e.exitStatus, 2);
        }
    }
    try {
        readCascadeFile(cascadeDataDir + "/no-such-file.txt");
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read cascade file \"" + cascadeDataDir + "/no-such-file.txt\"");
    }
    // The fixtures' well-formed file reads (the table's files differ from it in one place each).
    EXPECT_NO_THROW(readCascadeFile(cascadeDataDir + "/good.txt"));
}

// A cascade made for another model is refused, naming why.
TEST(CascadeFile, RefusedForAnotherModel) {
    const PartModel m = sceneModel(SceneCase{"", 2, 1, 4, 0.5, 5});
    const Cascade good = openCascade(m, 42);
    struct Case {
        const char* name;
        void (*change)(Cascade&);
        const char* message;
    };
    const Case cases[] = {
        {"hash", [](Cascade& c) { c.modelHash = 43; },
         "made for a model file of hash 000000000000002b, this one hashes to 000000000000002a"},
        {"nodes", [](Cascade& c) { c.nodeCount = 9; }, "made for 9 nodes, the model has 6"},
        {"views", [](Cascade& c) { c.viewCount = 2; }, "made for 2 views, the model has 1"},
        {"root", [](Cascade& c) { c.components[1].nodes[0] = 0; }, "component 1: its first stage is not its root 1"},
        {"parts", [](Cascade& c) { c.components[0].nodes[2] = c.components[0].nodes[1]; },
         "component 0: its stages after the root are not its root's parts, each once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cascade changed = good;
        c.change(changed);
        const std::vector<std::string> faults = cascadeMismatches(changed, m, 42);
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0], c.message);
    }
    EXPECT_TRUE(cascadeMismatches(good, m, 42).empty());
}

// The Jacobi eigen-decomposition: unit, mutually orthogonal vectors, values
// in decreasing order, and sum_k values[k] v_k v_k^T gives the matrix back.
TEST(CascadeProjection, EigenDecompositionReconstructsTheMatrix) {
    struct Case {
        const char* name;
        int n;
        unsigned seed;
        bool diagonal;
    };
    for (const Case c : {Case{"one", 1, 1, false}, Case{"diagonal", 5, 2, true}, Case{"random 6", 6, 3, false},
                         Case{"random 32", 32, 4, false}}) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(c.seed);
        std::uniform_real_distribution<double> d(-1.0, 1.0);
        std::vector<double> a(static_cast<std::size_t>(c.n * c.n), 0.0);
        for (int i = 0; i < c.n; ++i)
            for (int j = i; j < c.n; ++j) {
                const double v = (c.diagonal && i != j) ? 0.0 : d(rng);
                a[static_cast<std::size_t>(i * c.n + j)] = a[static_cast<std::size_t>(j * c.n + i)] = v;
            }
        std::vector<double> values, vectors;
        symmetricEigen(a, c.n, values, vectors);
        ASSERT_EQ(values.size(), static_cast<std::size_t>(c.n));
        for (int k = 1; k < c.n; ++k) EXPECT_GE(values[static_cast<std::size_t>(k - 1)], values[static_cast<std::size_t>(k)]);
        for (int k = 0; k < c.n; ++k)
            for (int l = 0; l < c.n; ++l) {
                double dot = 0.0;
                for (int i = 0; i < c.n; ++i)
                    dot += vectors[static_cast<std::size_t>(k * c.n + i)] * vectors[static_cast<std::size_t>(l * c.n + i)];
                EXPECT_NEAR(dot, k == l ? 1.0 : 0.0, 1e-10);
            }
        for (int i = 0; i < c.n; ++i)
            for (int j = 0; j < c.n; ++j) {
                double sum = 0.0;
                for (int k = 0; k < c.n; ++k)
                    sum += values[static_cast<std::size_t>(k)] * vectors[static_cast<std::size_t>(k * c.n + i)] *
                           vectors[static_cast<std::size_t>(k * c.n + j)];
                EXPECT_NEAR(sum, a[static_cast<std::size_t>(i * c.n + j)], 1e-10);
            }
    }
}

// A projection onto the whole space (the 32 unit vectors) leaves every
// response as it is, up to the rounding of the reordered sums; a projection
// onto fewer directions gives the dot products of the projected cells.
TEST(CascadeProjection, ProjectedResponsesAreTheProjectedDotProducts) {
    PartModel m;
    m.nodes.push_back(makeNode(0, 0, 0, 3, 2));
    finishModel(m, 1, {0});
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (double& w : m.nodes[0].hogWeights) w = d(rng);
    FeaturePyramid pyr;
    pyr.interval = 1;
    pyr.cellSize = 8;
    pyr.levels.push_back(makeLevel(40, 30, 200, 120, 1.0));
    testing::fillReals(pyr.levels[0].map, rng);
    for (const int dims : {32, 5}) {
        SCOPED_TRACE(dims);
        std::vector<std::vector<double>> basis;
        for (int k = 0; k < dims; ++k) {
            std::vector<double> b(32, 0.0);
            b[static_cast<std::size_t>((7 * k) % 32)] = 1.0;  // a unit vector per direction
            basis.push_back(b);
        }
        const PartModel pm = projectModel(m, basis);
        FeaturePyramid pp;
        projectPyramid(pyr, basis, pp);
        DetectorWorkspace ws, pws;
        prepareWorkspace(ws, m);
        prepareWorkspace(pws, pm);
        computeScanRanges(ws, m, pyr, 0);
        computeScanRanges(pws, pm, pp, 0);
        const ScanOptions scan = testing::scanOptions(8, 1.0f);
        computeFilterResponsesReference(pws.nodes[0], pm, pp, scan);
        for (int j = 0; j < pws.nodes[0].rangeY; j += 3)
            for (int k = 0; k < pws.nodes[0].rangeX; k += 4) {
                double expected = 0.0;
                for (int kk = 0; kk < dims; ++kk) {
                    const int p = (7 * kk) % 32;
                    for (int r = 0; r < 2; ++r)
                        for (int c = 0; c < 3; ++c)
                            expected += pyr.levels[0].map(k + 4 + c, j + 4 + r, 0, p) *
                                        m.nodes[0].hogWeights[static_cast<std::size_t>((p * 2 + r) * 3 + c)];
                }
                EXPECT_NEAR(pws.nodes[0].score(j, k), expected, 1e-12);
            }
    }
}

TEST(CascadeFile, HashIsFnv1a64) {
    EXPECT_EQ(fnv1a64(""), 14695981039346656037ull);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

}  // namespace
}  // namespace partdet
