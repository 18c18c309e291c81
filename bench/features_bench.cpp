// Feature extraction speed: one feature map of a 500 x 375 colour picture at
// cell size 8, and the whole pyramid (interval 10, extra octave) of it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/WorkerPool.h"
#include "features/Hog.h"
#include "features/Pyramid.h"

namespace {

partdet::Image picture() {
    // Smooth colour structure with noise, like a photograph more than a
    // random field.
    partdet::Image img(500, 375, 1, 3);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> noise(-12.0, 12.0);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 375; ++y)
            for (int x = 0; x < 500; ++x) {
                const double v = 128 + 60 * std::sin(0.03 * x * (c + 1)) * std::cos(0.02 * y) + noise(rng);
                img(x, y, 0, c) = std::min(255.0, std::max(0.0, std::round(v)));
            }
    return img;
}

void BM_FeatureMap500x375(benchmark::State& state) {
    const partdet::Image img = picture();
    partdet::FeatureMap map;
    int w = 0, h = 0;
    for (auto _ : state) {
        partdet::computeFeatureMap(img, 8, map, w, h);
        benchmark::DoNotOptimize(map.data());
    }
}
BENCHMARK(BM_FeatureMap500x375)->Unit(benchmark::kMillisecond);

void BM_FeatureMapReference500x375(benchmark::State& state) {
    const partdet::Image img = picture();
    partdet::FeatureMap map;
    int w = 0, h = 0;
    for (auto _ : state) {
        partdet::computeFeatureMapReference(img, 8, map, w, h);
        benchmark::DoNotOptimize(map.data());
    }
}
BENCHMARK(BM_FeatureMapReference500x375)->Unit(benchmark::kMillisecond);

// Ten levels per octave at cell size 8, bound 3.
partdet::PyramidOptions pyramidOptions() {
    partdet::PyramidOptions o;
    o.interval = 10;
    o.cellSize = 8;
    o.minCells = 3;
    return o;
}

// The 500 x 375 picture.
partdet::FeaturePyramid pyramidPicture() {
    partdet::FeaturePyramid p;
    p.image = picture();
    p.width = 500;
    p.height = 375;
    return p;
}

void BM_Pyramid500x375Interval10ExtraOctave(benchmark::State& state) {
    const int threads = partdet::threadCountFromEnvironment();
    partdet::FeaturePyramid p = pyramidPicture();
    for (auto _ : state) {
        partdet::buildPyramid(p, pyramidOptions(), 1, threads);
        benchmark::DoNotOptimize(p.levels.data());
    }
    state.counters["levels"] = static_cast<double>(p.levels.size());
}
BENCHMARK(BM_Pyramid500x375Interval10ExtraOctave)->Unit(benchmark::kMillisecond);

// The same pyramid picture after picture in kept buffers (as the scans do),
// against fresh memory each time above.
void BM_Pyramid500x375Interval10ExtraOctaveKeptBuffers(benchmark::State& state) {
    const int threads = partdet::threadCountFromEnvironment();
    partdet::FeaturePyramid p = pyramidPicture();
    partdet::PyramidBuffers buffers;
    std::size_t levels = 0;
    for (auto _ : state) {
        partdet::buildPyramid(p, pyramidOptions(), 1, buffers, threads);
        benchmark::DoNotOptimize(p.levels.data());
        levels = p.levels.size();
        p.discardLevels(buffers);
    }
    state.counters["levels"] = static_cast<double>(levels);
}
BENCHMARK(BM_Pyramid500x375Interval10ExtraOctaveKeptBuffers)->Unit(benchmark::kMillisecond);

}  // namespace
