// Detection speed: detectInImage on a 500 x 375 picture with a model of
// 3 views (6 components), 2 levels (roots and 9 parts each), random
// weights, interval 10, with one thread and with the default thread count;
// the scan of all root levels; and the two hot kernels (one thread) against
// their references.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "core/RunState.h"
#include "core/WorkerPool.h"
#include "detect/Detect.h"
#include "detect/Scan.h"
#include "features/ImageIO.h"
#include "features/Pyramid.h"
#include "model/ModelSetup.h"
#include "tests/support/ModelBuilders.h"

namespace fs = std::filesystem;
using namespace partdet;

namespace {

void setParams() {
    runParams.BinSize_HoG = 8;
    runParams.Interval_Test = 10;
    runParams.CellNumber_LowBound = 3;
    runParams.Dim_HoG = 32;
    runParams.Dim_Shape = 4;
    runParams.Bias_Node = 10.0f;
    runParams.Overlap_NMS = 0.5f;
    runParams.MinDetectSize = 0;
}

ModelNode newNode(int id, int level, int component, int width, int height, std::mt19937& rng) {
    std::uniform_real_distribution<double> w(-0.05, 0.05);
    ModelNode n = partdet::testing::makeNode(id, level, component, width, height);
    for (double& v : n.hogWeights) v = w(rng);
    n.bias = w(rng);
    return n;
}

// Roots of the three views: 10 x 6, 8 x 8 and 6 x 10 cells; each root has a
// 3 x 3 grid of 6 x 6 parts at twice its resolution.
PartModel makeModel() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> quad(0.005, 0.05), lin(-0.01, 0.01);
    const int sizes[3][2] = {{10, 6}, {8, 8}, {6, 10}};
    PartModel m;
    m.componentCount = 6;
    for (int c = 0; c < 6; ++c) m.nodes.push_back(newNode(c, 0, c, sizes[c / 2][0], sizes[c / 2][1], rng));
    for (int c = 0; c < 6; ++c) {
        const int rw = 2 * sizes[c / 2][0], rh = 2 * sizes[c / 2][1];
        for (int gy = 0; gy < 3; ++gy)
            for (int gx = 0; gx < 3; ++gx) {
                const int id = static_cast<int>(m.nodes.size());
                ModelNode p = newNode(id, 1, c, 6, 6, rng);
                p.parentId = c;
                p.anchorX = gx * (rw - 6) / 2;
                p.anchorY = gy * (rh - 6) / 2;
                p.shapeCount = 4;
                p.shapeWeights = {quad(rng), lin(rng), quad(rng), lin(rng)};
                m.nodes[static_cast<size_t>(c)].children.push_back(id);
                m.nodes.push_back(std::move(p));
            }
    }
    m.nodeCount = static_cast<int>(m.nodes.size());
    m.groups.assign(1, NodeGroup{});
    for (int c = 0; c < 6; ++c) m.groups[0].nodeIds.push_back(c);
    m.groups[0].scanGroup = 0;
    m.rootGroup = 0;
    m.componentView = {0, 0, 1, 1, 2, 2};
    m.levelCount = 2;
    m.levelOctave = {0, 1};
    m.maxOctave = 1;
    m.globalBias = 0.0;
    m.threshold = 1e30;  // measure the scan, not the bookkeeping of a flood of detections
    computeWeightLayout(m);
    return m;
}

// A 500 x 375 crop of the first texture photograph large enough, else a
// synthetic picture.
Image makePicture(std::string& source) {
    const fs::path folder = fs::path(PARTDET_SHARED_DATA_DIR) / "pedestrians" / "Images";
    for (int i = 0; i < 473 && fs::exists(folder); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "texture-%04d.jpg", i);
        Image full;
        if (!decodeImageFile((folder / name).string(), full)) continue;
        if (full.width() < 500 || full.height() < 375 || full.spectrum() < 3) continue;
        Image crop(500, 375, 1, 3);
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < 375; ++y)
                for (int x = 0; x < 500; ++x) crop(x, y, 0, c) = full(x, y, 0, c);
        source = name;
        return crop;
    }
    source = "synthetic";
    Image img(500, 375, 1, 3);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> noise(-20, 20);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 375; ++y)
            for (int x = 0; x < 500; ++x)
                img(x, y, 0, c) = std::clamp(128 + 60 * std::sin(x * 0.05 + c) * std::cos(y * 0.07) + noise(rng),
                                             0.0, 255.0);
    return img;
}

// Argument: thread count (0: defaultThreadCount(), i.e. PARTDET_THREADS or
// the machine's thread count).
void BM_DetectInImage(benchmark::State& state) {
    const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0)) : defaultThreadCount();
    setParams();
    const PartModel model = makeModel();
    std::string source;
    const Image picture = makePicture(source);
    DetectorWorkspace ws;
    prepareWorkspace(ws, model);
    FeaturePyramid pyr;
    pyr.image = picture;
    pyr.width = picture.width();
    pyr.height = picture.height();
    int levels = 0;
    resetAllWatches();
    for (auto _ : state) {
        detectInImage(ws, model, pyr, runParams.Interval_Test, threads);
        benchmark::DoNotOptimize(ws.detections.data());
    }
    double macs = 0.0;  // multiply-adds of the filter responses per picture
    {
        FeaturePyramid probe = pyr;
        buildPyramid(probe, runParams.Interval_Test, model.maxOctave);
        levels = static_cast<int>(probe.levels.size());
        for (int l = runParams.Interval_Test * model.maxOctave; l < levels; ++l) {
            computeScanRanges(ws, model, probe, l);
            for (const NodeWorkspace& nw : ws.nodes) {
                const ModelNode& n = model.nodes[static_cast<size_t>(nw.nodeId)];
                if (nw.rangeX > 0 && nw.rangeY > 0)
                    macs += static_cast<double>(nw.rangeX) * nw.rangeY * n.width * n.height * 32;
            }
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["levels"] = levels;
    state.counters["filter_GMAC"] = macs * 1e-9;
    state.counters["pyr+dt_s"] = watchSMO.total / n;
    state.counters["filters_s"] = watchKer.total / n;
    state.counters["messages_s"] = watchInfer.total / n;
    state.counters["threads"] = threads;
    state.SetLabel(source);
}
BENCHMARK(BM_DetectInImage)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The scan of every root level of a built pyramid, responses node by node
// (each node's rows shared among the threads, as the training searches call
// it) against all nodes of a level at once.
void BM_ScanLevels(benchmark::State& state) {
    setParams();
    const PartModel model = makeModel();
    std::string source;
    FeaturePyramid pyr;
    pyr.image = makePicture(source);
    pyr.width = pyr.image.width();
    pyr.height = pyr.image.height();
    buildPyramid(pyr, runParams.Interval_Test, model.maxOctave);
    DetectorWorkspace ws;
    prepareWorkspace(ws, model);
    const bool nodeByNode = state.range(0) == 1;
    for (auto _ : state) {
        for (int l = runParams.Interval_Test * model.maxOctave; l < static_cast<int>(pyr.levels.size()); ++l) {
            computeScanRanges(ws, model, pyr, l);
            if (nodeByNode)
                for (NodeWorkspace& nw : ws.nodes) computeFilterResponses(nw, model, pyr);
            else
                computeLevelResponses(ws, model, pyr);
            passMessages(model, pyr, ws);
        }
        benchmark::DoNotOptimize(ws.nodes.data());
    }
    state.SetLabel(nodeByNode ? "node by node" : "whole level");
}
BENCHMARK(BM_ScanLevels)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One filter of the largest size over a full 160-wide range.
struct KernelSetup {
    PartModel model;
    FeaturePyramid pyr;
    DetectorWorkspace ws;
    KernelSetup(int width, int height) {
        setParams();
        std::mt19937 rng(9);
        model.nodes.push_back(newNode(0, 0, 0, width, height, rng));
        model.nodes.push_back(newNode(1, 1, 0, width, height, rng));
        model.nodes[1].shapeCount = 4;
        model.nodes[1].shapeWeights = {0.01, 0.002, 0.02, -0.003};
        model.nodes[1].anchorX = 3;
        model.nodes[1].anchorY = 2;
        model.nodes[0].children = {1};
        model.nodeCount = 2;
        model.componentCount = 1;
        model.groups.assign(1, NodeGroup{{0}, 0});
        model.levelCount = 2;
        model.levelOctave = {0, 1};
        model.maxOctave = 1;
        computeWeightLayout(model);
        pyr.interval = 1;
        pyr.cellSize = 8;
        std::uniform_real_distribution<double> d(0, 0.3);
        for (int i = 0; i < 2; ++i) {
            PyramidLevel l;
            l.map.assign(208, 208, 1, 32);
            for (size_t k = 0; k < l.map.size(); ++k) l.map.data()[k] = d(rng);
            l.mapWidth = l.mapHeight = 208;
            l.imageWidth = l.imageHeight = 4000;
            l.scale = i == 0 ? 2.0 : 1.0;
            pyr.levels.push_back(std::move(l));
        }
        prepareWorkspace(ws, model);
        computeScanRanges(ws, model, pyr, 1);
    }
};

void BM_FilterResponses(benchmark::State& state) {
    KernelSetup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    NodeWorkspace& nw = s.ws.nodes[1];  // range 160 x 160
    for (auto _ : state) {
        if (state.range(2))
            computeFilterResponsesReference(nw, s.model, s.pyr);
        else
            computeFilterResponses(nw, s.model, s.pyr, 1);
        benchmark::DoNotOptimize(nw.score.data());
    }
    state.SetLabel(state.range(2) ? "reference" : "fast, one thread");
}
BENCHMARK(BM_FilterResponses)->Args({6, 6, 0})->Args({6, 6, 1})->Args({16, 12, 0})->Args({16, 12, 1})
    ->Unit(benchmark::kMillisecond);

void BM_DistanceTransform(benchmark::State& state) {
    KernelSetup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    NodeWorkspace& nw = s.ws.nodes[1];
    computeFilterResponses(nw, s.model, s.pyr);
    const Grid<double> response = nw.score;
    for (auto _ : state) {
        // Copying the response back costs far less than the transform.
        nw.score = response;
        if (state.range(2))
            distanceTransformReference(s.model, s.ws, 1);
        else
            distanceTransform(s.model, s.ws, 1);
        benchmark::DoNotOptimize(nw.score.data());
    }
    state.SetLabel(state.range(2) ? "reference" : "fast");
}
BENCHMARK(BM_DistanceTransform)->Args({6, 6, 0})->Args({6, 6, 1})->Args({16, 12, 0})->Args({16, 12, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
