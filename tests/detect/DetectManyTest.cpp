// Several models over one picture: which models share a pyramid build, and
// that every model finds with detectInImageMany, in one workspace taken in
// turn, exactly what detectInImage finds with that model alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DetectFixtures.h"
#include "detect/Detect.h"
#include "detect/Scan.h"

namespace partdet {
namespace {

using testing::finishModel;
using testing::gridModel;
using testing::makeNode;
using testing::noisyPicture;
using testing::randomWeights;
using testing::scanOptions;
using testing::threeLevelModel;

// Two roots without parts: nothing at twice the resolution (maxOctave 0).
PartModel rootsOnly() {
    PartModel m;
    m.nodes.push_back(makeNode(0, 0, 0, 5, 4));
    m.nodes.push_back(makeNode(1, 0, 1, 4, 5));
    finishModel(m, 2, {0});
    return m;
}

// A model among several with its scan settings.
struct Entry {
    std::string name;
    PartModel (*make)();
    unsigned seed;  // its weights
    int interval, cellSize, minCells;
    float nodeBias;
    int group;  // the pyramid group it must land in
};

PartModel grid() { return gridModel(2, 2, 2); }
PartModel threeLevels() { return threeLevelModel(); }

// Models 0, 2 and 4 share a pyramid (the node bias and weights are no
// pyramid setting); every other one differs from them in one setting: the
// interval, the cell size, CellNumber_LowBound, the extra octave (maxOctave 0
// against 1); model 6 shares the interval-3 build of model 1.
const Entry Models[] = {
    {"grid", &grid, 1, 2, 8, 3, 1.0f, 0},
    {"gridInterval3", &grid, 2, 3, 8, 3, 1.0f, 1},
    {"threeLevels", &threeLevels, 3, 2, 8, 3, 1.0f, 0},
    {"gridCells4", &grid, 4, 2, 4, 3, 1.0f, 2},
    {"gridBias10", &grid, 5, 2, 8, 3, 10.0f, 0},
    {"gridMinCells5", &grid, 6, 2, 8, 5, 1.0f, 3},
    {"threeLevelsInterval3", &threeLevels, 7, 3, 8, 3, 1.0f, 1},
    {"rootsOnly", &rootsOnly, 8, 2, 8, 3, 1.0f, 4},
};

struct Loaded {
    std::vector<PartModel> models;
    std::vector<ModelScan> scans;
};

Loaded loadAll() {
    Loaded l;
    l.models.reserve(std::size(Models));
    for (const Entry& e : Models) {
        l.models.push_back(e.make());
        randomWeights(l.models.back(), e.seed);
        l.models.back().threshold = -0.5;
    }
    for (std::size_t m = 0; m < l.models.size(); ++m) {
        ModelScan s;
        s.model = &l.models[m];
        s.detect.scan = scanOptions(Models[m].cellSize, Models[m].nodeBias, Models[m].minCells, Models[m].interval);
        l.scans.push_back(s);
    }
    return l;
}

TEST(PyramidGroups, ModelsShareABuildExactlyWhenEveryPyramidSettingAgrees) {
    const Loaded l = loadAll();
    const std::vector<std::vector<std::size_t>> groups = pyramidGroups(l.scans);
    // Groups in the order of their first model, models in order within.
    const std::vector<std::vector<std::size_t>> expected = {{0, 2, 4}, {1, 6}, {3}, {5}, {7}};
    EXPECT_EQ(groups, expected);
    for (std::size_t a = 0; a < l.scans.size(); ++a)
        for (std::size_t b = 0; b < l.scans.size(); ++b)
            EXPECT_EQ(sharePyramid(l.scans[a], l.scans[b]), Models[a].group == Models[b].group)
                << Models[a].name << " and " << Models[b].name;
}

bool sameDetections(const std::vector<Detection>& a, const std::vector<Detection>& b, std::string& why) {
    if (a.size() != b.size()) {
        why = std::to_string(a.size()) + " against " + std::to_string(b.size()) + " detections";
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Detection &p = a[i], &q = b[i];
        if (std::memcmp(&p.score, &q.score, sizeof(double)) != 0 || p.x1 != q.x1 || p.y1 != q.y1 || p.x2 != q.x2 ||
            p.y2 != q.y2 || p.level != q.level || p.x != q.x || p.y != q.y || p.component != q.component) {
            why = "detection " + std::to_string(i) + " differs";
            return false;
        }
    }
    return true;
}

TEST(DetectInImageMany, EveryModelFindsWhatItFindsAloneWhateverTheThreads) {
    const Loaded l = loadAll();
    const std::vector<std::vector<std::size_t>> groups = pyramidGroups(l.scans);
    const Image picture = noisyPicture(230, 170, 4);

    // Each model alone, in a workspace of its own.
    std::vector<std::vector<Detection>> alone;
    for (const ModelScan& s : l.scans) {
        DetectorWorkspace ws;
        prepareWorkspace(ws, *s.model);
        FeaturePyramid pyr;
        pyr.image = picture;
        pyr.width = picture.width();
        pyr.height = picture.height();
        detectInImage(ws, *s.model, pyr, s.detect);
        alone.push_back(ws.detections);
    }

    // All of them in one workspace, twice over (the second picture finds
    // the workspace as the last model of the first left it).
    for (int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        DetectorWorkspace ws;
        prepareWorkspace(ws, *l.scans.front().model);
        for (int round = 0; round < 2; ++round) {
            FeaturePyramid pyr;
            pyr.image = picture;
            pyr.width = picture.width();
            pyr.height = picture.height();
            std::vector<std::size_t> order;
            detectInImageMany(ws, l.scans, groups, pyr, threads, [&](std::size_t m, DetectorWorkspace& found) {
                order.push_back(m);
                EXPECT_EQ(found.nodes.size(), l.models[m].nodes.size()) << Models[m].name;
                std::string why;
                EXPECT_TRUE(sameDetections(found.detections, alone[m], why)) << Models[m].name << ": " << why;
            });
            EXPECT_EQ(order, (std::vector<std::size_t>{0, 2, 4, 1, 6, 3, 5, 7}));
            EXPECT_TRUE(pyr.levels.empty()) << "the last build is discarded";
        }
    }
    std::size_t found = 0;
    for (const std::vector<Detection>& d : alone) found += d.empty() ? 0 : 1;
    EXPECT_EQ(found, alone.size()) << "every model finds something, so the comparison means something";
}

TEST(DetectInImageMany, APictureThatCouldNotBeReadGivesEveryModelNoDetection) {
    const Loaded l = loadAll();
    DetectorWorkspace ws;
    prepareWorkspace(ws, *l.scans.front().model);
    ws.detections.resize(3);  // left from an earlier picture
    FeaturePyramid empty;
    std::vector<std::size_t> seen;
    detectInImageMany(ws, l.scans, pyramidGroups(l.scans), empty, 2, [&](std::size_t m, DetectorWorkspace& found) {
        seen.push_back(m);
        EXPECT_TRUE(found.detections.empty()) << Models[m].name;
    });
    EXPECT_EQ(seen.size(), l.scans.size());
}

TEST(RebindWorkspace, KeepsTheMapsOfEveryNodeItHasHeldAndSetsUpTheRestAsPrepareDoes) {
    const Loaded l = loadAll();
    const PartModel& grid = l.models[0];         // 10 nodes
    const PartModel& roots = l.models[7];        // 2 nodes
    const PartModel& threeLevels = l.models[2];  // 7 nodes
    DetectorWorkspace ws;
    prepareWorkspace(ws, grid);
    std::vector<const double*> maps;
    for (NodeWorkspace& nw : ws.nodes) maps.push_back(nw.score.data());
    ws.nodes[1].score(3, 4) = 7.0;  // what a scan left
    ws.nodes[1].rangeX = 12;

    rebindWorkspace(ws, roots);
    ASSERT_EQ(ws.nodes.size(), 2u);
    EXPECT_EQ(ws.spareNodes.size(), 8u);
    EXPECT_EQ(ws.nodes[1].score.data(), maps[1]) << "a kept node keeps its memory";
    EXPECT_EQ(ws.nodes[1].score(3, 4), 7.0) << "and its contents";
    EXPECT_EQ(ws.nodes[1].rangeX, 0);

    rebindWorkspace(ws, threeLevels);
    ASSERT_EQ(ws.nodes.size(), 7u);
    EXPECT_EQ(ws.spareNodes.size(), 3u);
    std::size_t reused = 0;
    for (NodeWorkspace& nw : ws.nodes)
        reused += std::find(maps.begin(), maps.end(), nw.score.data()) != maps.end() ? 1 : 0;
    EXPECT_EQ(reused, 7u) << "the nodes set aside are taken back, none allocated afresh";

    // Everything but the maps' contents as prepareWorkspace leaves it.
    DetectorWorkspace fresh;
    prepareWorkspace(fresh, threeLevels);
    for (std::size_t i = 0; i < fresh.nodes.size(); ++i) {
        const NodeWorkspace &a = ws.nodes[i], &b = fresh.nodes[i];
        EXPECT_TRUE(a.nodeId == b.nodeId && a.offsetX == b.offsetX && a.offsetY == b.offsetY && a.rangeX == 0 &&
                    a.rangeY == 0 && a.pyramidLevel == 0 && a.score.rows() == ScoreMapSize &&
                    a.argmaxY.cols() == ScoreMapSize)
            << "node " << i;
    }
    EXPECT_EQ(ws.scanGroupIds, fresh.scanGroupIds);
    EXPECT_TRUE(ws.detections.empty() && ws.kept.empty());
}

}  // namespace
}  // namespace partdet
