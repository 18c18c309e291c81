// Training hot paths: kernel rows of the example store and SMO runs.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <vector>

#include "model/PartModel.h"
#include "train/ChainSum.h"
#include "train/ExampleStore.h"
#include "train/Smo.h"

namespace {

using namespace partdet;

// One view whose feature rows are `hog` long (a 12 x 5 root with nine parts
// is about 10000), without any node tree: only the store is exercised.
PartModel flatModel(int hog) {
    PartModel m;
    m.componentCount = 2;
    m.componentView = {0, 0};
    m.viewCount = 1;
    m.viewFirstComponent = {0};
    m.viewHogLength = {hog};
    m.viewShapeLength = {36};
    m.componentHogLength = {hog, hog};
    m.componentShapeLength = {36, 36};
    std::vector<int> hm(static_cast<size_t>(hog)), sm(36);
    for (int k = 0; k < hog; ++k) hm[static_cast<size_t>(k)] = k;
    for (int k = 0; k < 36; ++k) sm[static_cast<size_t>(k)] = k;
    m.componentHogMirror = {hm, hm};
    m.componentShapeMirror = {sm, sm};
    m.componentHogSign.assign(2, std::vector<double>(static_cast<size_t>(hog), 1.0));
    m.componentShapeSign.assign(2, std::vector<double>(36, 1.0));
    return m;
}

// allocateExampleStore with the bias values of the VOC settings (10, 10).
void allocateStore(ExampleStore& store, const PartModel& model, int exampleCapacity, int viewCapacity,
                   int perInstCnt) {
    allocateExampleStore(store, model, exampleCapacity, viewCapacity, perInstCnt);
    store.nodeBias = 10.0f;
    store.negativeBias = 10.0f;
}

// The solver options of the VOC settings.
SolverOptions vocSolver() {
    SolverOptions o;
    o.c = 0.01f;
    o.epsilon = 0.01;
    o.maxKktIterations = 1000;
    return o;
}

void fillRows(ExampleStore& store, int slots) {
    InstanceStore& v = store.views[0];
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> d(0.0, 0.3);
    v.usedCount = slots;
    for (int s = 0; s < slots; ++s) {
        v.inUse[static_cast<size_t>(s)] = 1;
        for (int k = 0; k < v.hogLength; ++k) v.hogRow(s)[k] = d(gen);
        for (int k = 0; k < v.shapeLength; ++k) v.shapeRow(s)[k] = d(gen);
    }
}

// All rows of `slots` placements at once, as after relabelling the positives.
void BM_KernelRowsAllPositives(benchmark::State& state) {
    const int slots = static_cast<int>(state.range(0));
    const int hog = static_cast<int>(state.range(1));
    PartModel m = flatModel(hog);
    ExampleStore store;
    allocateStore(store, m, 16, slots, 1);
    fillRows(store, slots);
    std::vector<int> all(static_cast<size_t>(slots));
    for (int s = 0; s < slots; ++s) all[static_cast<size_t>(s)] = s;
    for (auto _ : state) {
        computeKernelRows(store, 0, all);
        benchmark::DoNotOptimize(store.views[0].kernel.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(slots) * (slots + 1) / 2);
}
BENCHMARK(BM_KernelRowsAllPositives)->Args({1100, 10000})->Args({3000, 10000})->Unit(benchmark::kMillisecond);

// A batch of mined placements (the last `batch` slots) against a filled
// store, with 4-wide register blocks where available (third argument 1) or
// 2-wide ones (0).
void BM_KernelRowsMinedBatch(benchmark::State& state) {
    const int slots = static_cast<int>(state.range(0));
    const int batch = static_cast<int>(state.range(1));
    const bool wide = state.range(2) != 0;
    PartModel m = flatModel(15360);
    ExampleStore store;
    allocateStore(store, m, 16, slots, 1);
    fillRows(store, slots);
    std::vector<int> rows;
    for (int s = slots - batch; s < slots; ++s) rows.push_back(s);
    for (auto _ : state) {
        computeKernelRows(store, 0, rows, wide);
        benchmark::DoNotOptimize(store.views[0].kernel.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(batch) * slots);
}
BENCHMARK(BM_KernelRowsMinedBatch)->Args({4000, 1000, 1})->Args({4000, 1000, 0})->Unit(benchmark::kMillisecond);

// One row against a filled store, as for a single mined placement.
void BM_KernelRowSingle(benchmark::State& state) {
    const int slots = static_cast<int>(state.range(0));
    PartModel m = flatModel(10000);
    ExampleStore store;
    allocateStore(store, m, 16, slots, 1);
    fillRows(store, slots);
    int a = 0;
    for (auto _ : state) {
        computeKernelRow(store, 0, a);
        a = (a + 7) % slots;
    }
    state.SetItemsProcessed(state.iterations() * slots);
}
BENCHMARK(BM_KernelRowSingle)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// A solver run over positives and negatives with random features; the
// third argument is the feature length (the solver itself never reads the
// features, only the kernel built from them). The second case fills a view
// to the 6000 slots of the VOC settings (MaxViewInstCnt 6000).
void BM_SolveDual(benchmark::State& state) {
    const int positives = static_cast<int>(state.range(0));
    const int negatives = static_cast<int>(state.range(1));
    PartModel m = flatModel(static_cast<int>(state.range(2)));
    ExampleStore store;
    allocateStore(store, m, positives + negatives, positives + negatives, 1);
    fillRows(store, positives + negatives);
    std::vector<int> all;
    for (int s = 0; s < positives + negatives; ++s) all.push_back(s);
    computeKernelRows(store, 0, all);
    InstanceStore& v = store.views[0];
    for (int e = 0; e < positives + negatives; ++e) {
        TrainingExample& ex = store.examples[static_cast<size_t>(e)];
        const bool pos = e < positives;
        ex.candidates = {e};
        ex.label = pos ? 1 : -1;
        ex.correctIndex = pos ? 0 : -1;
        ex.state = 1;
        ex.view = 0;
        v.slots[static_cast<size_t>(e)].loss = pos ? 0.0 : 1.0;
        store.backgroundLoss[static_cast<size_t>(e)] = pos ? 1.0 : 0.0;
    }
    store.exampleCount = positives + negatives;
    std::ofstream noLog;  // never opened: the check lines are dropped, as with no training log
    for (auto _ : state) {
        state.PauseTiming();
        for (int e = 0; e < store.exampleCount; ++e) {
            const bool pos = e < positives;
            v.slots[static_cast<size_t>(e)].alpha = v.alphas[static_cast<size_t>(e)] = pos ? 1.0 : 0.0;
            store.backgroundAlpha[static_cast<size_t>(e)] = pos ? 0.0 : 1.0;
        }
        recomputeScores(store, m, vocSolver(), nullptr);
        state.ResumeTiming();
        solveDual(store, m, vocSolver(), noLog);
    }
}
BENCHMARK(BM_SolveDual)->Args({1100, 2000, 2000})->Args({1100, 4900, 256})->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The dual objective over n outputs with non-zero dual variables.
// Argument 1: 0 the solver's objective, 1 its plain reference loop.
void BM_DualObjective(benchmark::State& state) {
    const int examples = static_cast<int>(state.range(0));
    PartModel m = flatModel(64);
    ExampleStore store;
    allocateStore(store, m, examples, examples, 1);
    fillRows(store, examples);
    std::vector<int> all;
    for (int s = 0; s < examples; ++s) all.push_back(s);
    computeKernelRows(store, 0, all);
    InstanceStore& v = store.views[0];
    for (int e = 0; e < examples; ++e) {
        TrainingExample& ex = store.examples[static_cast<size_t>(e)];
        const bool pos = e % 3 == 0;
        ex.candidates = {e};
        ex.label = pos ? 1 : -1;
        ex.correctIndex = pos ? 0 : -1;
        ex.state = 1;
        ex.view = 0;
        v.alphas[static_cast<size_t>(e)] = 0.5;
        store.backgroundAlpha[static_cast<size_t>(e)] = 0.5;
        store.backgroundLoss[static_cast<size_t>(e)] = pos ? 1.0 : 0.0;
    }
    store.exampleCount = examples;
    const bool plain = state.range(1) != 0;
    for (auto _ : state) benchmark::DoNotOptimize(plain ? dualObjectiveReference(store, vocSolver()) : dualObjective(store, vocSolver()));
    state.SetItemsProcessed(state.iterations() * 4ll * examples * examples);
}
BENCHMARK(BM_DualObjective)->Args({500, 0})->Args({500, 1})->Args({1000, 0})->Args({1000, 1})->Args({3000, 0})->Args({3000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The running sum of 65536 terms the size of the dual objective's, from a
// sum of 500. Argument: 0 the blocked sum, 1 the plain loop.
void BM_ChainSum(benchmark::State& state) {
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> t(65536);
    for (double& v : t) v = 1e-3 * unit(gen);
    const bool plain = state.range(0) != 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(plain ? chainSumReference(500.0, t.data(), t.size()) : chainSum(500.0, t.data(), t.size()));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_ChainSum)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

