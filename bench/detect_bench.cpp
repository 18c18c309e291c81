// Detection speed: detectInImage on a 500 x 375 picture with a model of
// 3 views (6 components), 2 levels (roots and 9 parts each), random
// weights, interval 10, with one thread and with the default thread count;
// the scan of all root levels; and the two hot kernels (one thread) against
// their references.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/HogLayout.h"
#include "core/StopWatch.h"
#include "core/WorkerPool.h"
#include "detect/Detect.h"
#include "detect/Scan.h"
#include "features/ImageIO.h"
#include "features/Pyramid.h"
#include "model/ModelFile.h"
#include "model/ModelSetup.h"
#include "tests/support/ModelBuilders.h"

namespace fs = std::filesystem;
using namespace partdet;

namespace {

// Ten levels per octave at cell size 8, three cells at the coarsest level,
// node bias 10.
ScanOptions scanOptions() {
    ScanOptions scan;
    scan.pyramid.interval = 10;
    scan.pyramid.cellSize = 8;
    scan.pyramid.minCells = 3;
    scan.nodeBias = 10.0f;
    return scan;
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

// The model of the detection benchmark: the model file named by the
// environment variable PARTDET_BENCH_MODEL (for example a car model trained
// on the VOC pictures), else the random 3-view model above.
PartModel benchModel(std::string& name) {
    const char* file = std::getenv("PARTDET_BENCH_MODEL");
    if (file == nullptr || *file == '\0') {
        name = "random 3-view model";
        return makeModel();
    }
    PartModel m;
    readModelFile(m, file, 10.0f);
    computeWeightLayout(m);
    computeMirrorTables(m);
    m.threshold = 1e30;
    name = file;
    return m;
}

// Argument: thread count (0: threadCountFromEnvironment(), i.e.
// PARTDET_THREADS or the machine's thread count).
void BM_DetectInImage(benchmark::State& state) {
    const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0)) : threadCountFromEnvironment();
    const ScanOptions scan = scanOptions();
    DetectOptions detect;
    detect.scan = scan;
    detect.scan.threads = threads;
    std::string modelName;
    const PartModel model = benchModel(modelName);
    std::string source;
    const Image picture = makePicture(source);
    DetectorWorkspace ws;
    prepareWorkspace(ws, model);
    FeaturePyramid pyr;
    pyr.image = picture;
    pyr.width = picture.width();
    pyr.height = picture.height();
    int levels = 0;
    watches.reset();
    for (auto _ : state) {
        detectInImage(ws, model, pyr, detect);
        benchmark::DoNotOptimize(ws.detections.data());
    }
    double macs = 0.0;  // multiply-adds of the filter responses per picture
    {
        FeaturePyramid probe = pyr;
        buildPyramid(probe, scan.pyramid, model.maxOctave);
        levels = static_cast<int>(probe.levels.size());
        for (int l = scan.pyramid.interval * model.maxOctave; l < levels; ++l) {
            computeScanRanges(ws, model, probe, l);
            for (const NodeWorkspace& nw : ws.nodes) {
                const ModelNode& n = model.nodes[static_cast<size_t>(nw.nodeId)];
                if (nw.rangeX > 0 && nw.rangeY > 0)
                    macs += static_cast<double>(nw.rangeX) * nw.rangeY * n.width * n.height * HogPlaneCount;
            }
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["levels"] = levels;
    state.counters["filter_GMAC"] = macs * 1e-9;
    state.counters["pyr+dt_s"] = watches.solverAndTransforms.total / n;
    state.counters["filters_s"] = watches.filtersAndKernels.total / n;
    state.counters["messages_s"] = watches.inference.total / n;
    state.counters["threads"] = threads;
    state.SetLabel(source + ", " + modelName);
}
BENCHMARK(BM_DetectInImage)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The scan of every root level of a built pyramid, responses node by node
// (each node's rows shared among the threads, as the training searches call
// it) against all nodes of a level at once.
void BM_ScanLevels(benchmark::State& state) {
    ScanOptions scan = scanOptions();
    scan.threads = threadCountFromEnvironment();
    const PartModel model = makeModel();
    std::string source;
    FeaturePyramid pyr;
    pyr.image = makePicture(source);
    pyr.width = pyr.image.width();
    pyr.height = pyr.image.height();
    buildPyramid(pyr, scan.pyramid, model.maxOctave, scan.threads);
    DetectorWorkspace ws;
    prepareWorkspace(ws, model);
    const bool nodeByNode = state.range(0) == 1;
    for (auto _ : state) {
        for (int l = scan.pyramid.interval * model.maxOctave; l < static_cast<int>(pyr.levels.size()); ++l) {
            computeScanRanges(ws, model, pyr, l);
            if (nodeByNode)
                for (NodeWorkspace& nw : ws.nodes) computeFilterResponses(nw, model, pyr, scan);
            else
                computeLevelResponses(ws, model, pyr, scan);
            passMessages(model, pyr, ws, scan.threads);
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
    ScanOptions scan = scanOptions();
    // framed: every plane but the last is zero outside the cells
    // FramePad ... FramePad + FrameCells - 1 of each axis and the last plane
    // is zero inside them, as in a HOG map around its picture.
    static constexpr int FramePad = 9, FrameCells = 150;
    KernelSetup(int width, int height, bool framed = false) {
        std::mt19937 rng(9);
        ModelNode root = newNode(0, 0, 0, width, height, rng);
        ModelNode part = newNode(1, 1, 0, width, height, rng);
        part.anchorX = 3;
        part.anchorY = 2;
        model = partdet::testing::makeRootAndPart(std::move(root), std::move(part));
        pyr.interval = 1;
        pyr.cellSize = 8;
        std::uniform_real_distribution<double> d(0, 0.3);
        for (int i = 0; i < 2; ++i) {
            PyramidLevel l;
            l.map.assign(208, 208, 1, HogPlaneCount);
            for (size_t k = 0; k < l.map.size(); ++k) l.map.data()[k] = d(rng);
            if (framed)
                for (int p = 0; p < HogPlaneCount; ++p)
                    for (int y = 0; y < 208; ++y)
                        for (int x = 0; x < 208; ++x) {
                            const bool inside = x >= FramePad && x < FramePad + FrameCells && y >= FramePad &&
                                                y < FramePad + FrameCells;
                            if (inside == (p == HogBorderPlane)) l.map(x, y, 0, p) = 0.0;
                        }
            l.mapWidth = l.mapHeight = 208;
            l.imageWidth = l.imageHeight = 4000;
            l.scale = i == 0 ? 2.0 : 1.0;
            pyr.levels.push_back(std::move(l));
        }
        prepareWorkspace(ws, model);
        computeScanRanges(ws, model, pyr, 1);
    }
};

// Arguments: filter width, height, mode: 0 fast path, 1 plain reference,
// 2 and 3 the same on a map with a zero frame (KernelSetup's framed map).
void BM_FilterResponses(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(2));
    KernelSetup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), mode >= 2);
    NodeWorkspace& nw = s.ws.nodes[1];  // range 160 x 160
    for (auto _ : state) {
        if (mode % 2 == 1)
            computeFilterResponsesReference(nw, s.model, s.pyr, s.scan);
        else
            computeFilterResponses(nw, s.model, s.pyr, s.scan, 1);
        benchmark::DoNotOptimize(nw.score.data());
    }
    state.SetLabel(std::string(mode % 2 == 1 ? "reference" : "fast, one thread") + (mode >= 2 ? ", zero frame" : ""));
}
BENCHMARK(BM_FilterResponses)->Args({6, 6, 0})->Args({6, 6, 1})->Args({16, 12, 0})->Args({16, 12, 1})
    ->Args({6, 6, 2})->Args({6, 6, 3})->Unit(benchmark::kMillisecond);

// The double-precision peak of one core, the yardstick of the kernel's share:
// 12 independent chains of fused multiply-adds on 4-wide vectors (2 flops per
// lane and instruction), where the CPU has them. Named registers: an array of
// vectors would be kept in memory.
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2,fma"), noinline)) double fmaChains(long rounds, double seed) {
    const __m256d m = _mm256_set1_pd(0.999999999), c = _mm256_set1_pd(1e-9);
    __m256d a0 = _mm256_set1_pd(seed), a1 = _mm256_add_pd(a0, c), a2 = _mm256_add_pd(a1, c),
            a3 = _mm256_add_pd(a2, c), a4 = _mm256_add_pd(a3, c), a5 = _mm256_add_pd(a4, c),
            a6 = _mm256_add_pd(a5, c), a7 = _mm256_add_pd(a6, c), a8 = _mm256_add_pd(a7, c),
            a9 = _mm256_add_pd(a8, c), a10 = _mm256_add_pd(a9, c), a11 = _mm256_add_pd(a10, c);
    for (long r = 0; r < rounds; ++r) {
        a0 = _mm256_fmadd_pd(a0, m, c);
        a1 = _mm256_fmadd_pd(a1, m, c);
        a2 = _mm256_fmadd_pd(a2, m, c);
        a3 = _mm256_fmadd_pd(a3, m, c);
        a4 = _mm256_fmadd_pd(a4, m, c);
        a5 = _mm256_fmadd_pd(a5, m, c);
        a6 = _mm256_fmadd_pd(a6, m, c);
        a7 = _mm256_fmadd_pd(a7, m, c);
        a8 = _mm256_fmadd_pd(a8, m, c);
        a9 = _mm256_fmadd_pd(a9, m, c);
        a10 = _mm256_fmadd_pd(a10, m, c);
        a11 = _mm256_fmadd_pd(a11, m, c);
    }
    const __m256d s = _mm256_add_pd(
        _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3)),
                      _mm256_add_pd(_mm256_add_pd(a4, a5), _mm256_add_pd(a6, a7))),
        _mm256_add_pd(_mm256_add_pd(a8, a9), _mm256_add_pd(a10, a11)));
    double out[4];
    _mm256_storeu_pd(out, s);
    return out[0] + out[1] + out[2] + out[3];
}

void BM_PeakFma(benchmark::State& state) {
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
        state.SkipWithError("no AVX2 and FMA on this CPU");
        return;
    }
    long rounds = 1 << 22;
    double seed = 1.0;
    benchmark::DoNotOptimize(rounds);
    for (auto _ : state) {
        benchmark::DoNotOptimize(seed);
        benchmark::DoNotOptimize(fmaChains(rounds, seed));
    }
    state.SetLabel("2^22 rounds x 12 chains x 4 lanes x 2 flops per iteration");
}
BENCHMARK(BM_PeakFma)->Unit(benchmark::kMillisecond);
#endif

void BM_DistanceTransform(benchmark::State& state) {
    KernelSetup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    NodeWorkspace& nw = s.ws.nodes[1];
    computeFilterResponses(nw, s.model, s.pyr, s.scan);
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
