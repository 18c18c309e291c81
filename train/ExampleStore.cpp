#include "train/ExampleStore.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <sstream>
#include <string>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/Errors.h"
#include "core/WorkerPool.h"

namespace partdet {

void DoubleBlock::allocate(std::size_t count) {
    release();
    if (count == 0) return;
    if (count > static_cast<std::size_t>(-1) / sizeof(double)) throw std::bad_alloc();
    void* p = std::calloc(count, sizeof(double));
    if (!p) throw std::bad_alloc();
    data_.reset(static_cast<double*>(p));
    size_ = count;
}

namespace {

int largestComponentLength(const std::vector<int>& lengths) {
    int m = 0;
    for (int v : lengths) m = std::max(m, v);
    return m;
}

std::string megabytes(double bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f MB", bytes / (1024.0 * 1024.0));
    return buf;
}

}  // namespace

double exampleStoreBytes(const PartModel& model, int exampleCapacity, int viewCapacity, int perInstCnt) {
    const double n = viewCapacity > 0 ? viewCapacity : 0;
    double bytes = 0.0;
    for (int v = 0; v < model.viewCount; ++v) {
        const double h = model.viewHogLength[static_cast<size_t>(v)];
        const double s = model.viewShapeLength[static_cast<size_t>(v)];
        bytes += 8.0 * (n * n + n * (h + s) + 2.0 * n + 2.0 * (h + s));
        bytes += n * (sizeof(PlacementRecord) + 4.0 + 8.0 * model.nodeCount);
    }
    bytes += exampleCapacity * (sizeof(TrainingExample) + 16.0);
    const double rec = 2.0 * (perInstCnt > 0 ? perInstCnt : 0);
    bytes += rec * (sizeof(PlacementRecord) + 8.0 * model.nodeCount +
                    8.0 * (largestComponentLength(model.componentHogLength) +
                           largestComponentLength(model.componentShapeLength)));
    return bytes;
}

void allocateExampleStore(ExampleStore& store, const PartModel& model, int exampleCapacity, int viewCapacity,
                          int perInstCnt) {
    if (viewCapacity < 1) viewCapacity = 1;
    if (perInstCnt < 0) perInstCnt = 0;
    if (exampleCapacity < 0) exampleCapacity = 0;
    try {
        const int hogMax = largestComponentLength(model.componentHogLength);
        const int shapeMax = largestComponentLength(model.componentShapeLength);
        const size_t records = 2u * static_cast<size_t>(perInstCnt);
        store.candidateHogStride = hogMax;
        store.candidateShapeStride = shapeMax;
        store.candidateHog.assign(records * static_cast<size_t>(hogMax) + 1, 0.0);
        store.candidateShape.assign(records * static_cast<size_t>(shapeMax) + 1, 0.0);
        store.candidateBuffer.assign(records, PlacementRecord());
        for (size_t i = 0; i < records; ++i) {
            store.candidateBuffer[i].appearanceFeatures = store.candidateHog.data() + i * hogMax;
            store.candidateBuffer[i].shapeFeatures = store.candidateShape.data() + i * shapeMax;
        }

        store.views.clear();
        store.views.resize(static_cast<size_t>(model.viewCount));
        const size_t n = static_cast<size_t>(viewCapacity);
        for (int v = 0; v < model.viewCount; ++v) {
            InstanceStore& view = store.views[static_cast<size_t>(v)];
            view.capacity = viewCapacity;
            view.hogLength = model.viewHogLength[static_cast<size_t>(v)];
            view.shapeLength = model.viewShapeLength[static_cast<size_t>(v)];
            view.kernel.allocate(n * n);
            view.hogRows.allocate(n * static_cast<size_t>(view.hogLength));
            view.shapeRows.allocate(n * static_cast<size_t>(view.shapeLength));
            view.slots.assign(n, PlacementRecord());
            view.scores.assign(n, 0.0);
            view.alphas.assign(n, 0.0);
            view.inUse.assign(n, 0);
            view.freeSlots.clear();
            view.usedCount = 0;
            view.viewBias = 0.0;
            view.viewHogWeights.assign(static_cast<size_t>(view.hogLength), 0.0);
            view.mirrorHogWeights.assign(static_cast<size_t>(view.hogLength), 0.0);
            view.viewShapeWeights.assign(static_cast<size_t>(view.shapeLength), 0.0);
            view.mirrorShapeWeights.assign(static_cast<size_t>(view.shapeLength), 0.0);
        }

        store.examples.assign(static_cast<size_t>(exampleCapacity), TrainingExample());
        store.backgroundAlpha.assign(static_cast<size_t>(exampleCapacity), 0.0);
        store.backgroundLoss.assign(static_cast<size_t>(exampleCapacity), 0.0);
        store.exampleCount = 0;
        store.skippedPositives = 0;
        store.skippedNegativePlacements = 0;
    } catch (const std::exception&) {  // bad_alloc, or length_error for absurd sizes
        releaseExampleStore(store);
        std::ostringstream msg;
        msg << "cannot allocate the training example store ("
            << megabytes(exampleStoreBytes(model, exampleCapacity, viewCapacity, perInstCnt)) << " for "
            << model.viewCount << " view(s) of " << viewCapacity
            << " slots); lower MaxViewInstCnt or MaxPerInstCnt";
        throw Error(msg.str(), 1);
    }
}

void releaseExampleStore(ExampleStore& store) {
    store.candidateBuffer.clear();
    store.candidateHog.clear();
    store.candidateHog.shrink_to_fit();
    store.candidateShape.clear();
    store.candidateShape.shrink_to_fit();
    for (InstanceStore& view : store.views) {
        view.hogRows.release();
        view.shapeRows.release();
        view.kernel.release();
        view.viewHogWeights.clear();
        view.viewShapeWeights.clear();
        view.mirrorHogWeights.clear();
        view.mirrorShapeWeights.clear();
    }
}

int takeSlot(InstanceStore& view) {
    if (!view.freeSlots.empty()) {
        int s = view.freeSlots.front();
        view.freeSlots.pop_front();
        return s;
    }
    if (view.usedCount >= view.capacity) return -1;
    return view.usedCount++;
}

void storePlacement(ExampleStore& store, const PartModel& model, int s, const PlacementRecord& o, double alpha) {
    InstanceStore& view = store.views[static_cast<size_t>(o.view)];
    PlacementRecord& rec = view.slots[static_cast<size_t>(s)];
    rec = o;
    rec.slot = s;
    rec.alpha = alpha;
    rec.appearanceFeatures = nullptr;
    rec.shapeFeatures = nullptr;
    view.scores[static_cast<size_t>(s)] = o.totalScore;
    view.alphas[static_cast<size_t>(s)] = alpha;
    view.inUse[static_cast<size_t>(s)] = 1;

    const int c = o.component;
    double* hog = view.hogRow(s);
    double* shape = view.shapeRow(s);
    const int h = view.hogLength;
    const int sl = view.shapeLength;
    if (c == model.viewFirstComponent[static_cast<size_t>(o.view)]) {
        std::copy(o.appearanceFeatures, o.appearanceFeatures + h, hog);
        std::copy(o.shapeFeatures, o.shapeFeatures + sl, shape);
    } else {
        const std::vector<int>& hm = model.componentHogMirror[static_cast<size_t>(c)];
        const std::vector<double>& hs = model.componentHogSign[static_cast<size_t>(c)];
        const int hc = std::min(h, static_cast<int>(hm.size()));
        for (int k = 0; k < hc; ++k) hog[hm[static_cast<size_t>(k)]] = o.appearanceFeatures[k] * hs[static_cast<size_t>(k)];
        const std::vector<int>& sm = model.componentShapeMirror[static_cast<size_t>(c)];
        const std::vector<double>& ss = model.componentShapeSign[static_cast<size_t>(c)];
        const int sc = std::min(sl, static_cast<int>(sm.size()));
        for (int k = 0; k < sc; ++k) shape[sm[static_cast<size_t>(k)]] = o.shapeFeatures[k] * ss[static_cast<size_t>(k)];
    }
}

int addOutput(ExampleStore& store, const PartModel& model, int e, const PlacementRecord& o, bool computeKernel) {
    if (o.kind != 1) {
        store.backgroundAlpha[static_cast<size_t>(e)] = o.alpha;
        store.backgroundLoss[static_cast<size_t>(e)] = o.loss;
        return 1;
    }
    InstanceStore& view = store.views[static_cast<size_t>(o.view)];
    const int s = takeSlot(view);
    if (s < 0) return 0;
    storePlacement(store, model, s, o, o.alpha);
    store.examples[static_cast<size_t>(e)].candidates.push_back(s);
    if (computeKernel) computeKernelRow(store, o.view, s);
    return 1;
}

namespace {

inline double dotReference(const double* a, const double* b, int n) {
    double lane[4] = {0.0, 0.0, 0.0, 0.0};
    const int body = n - n % 4;
    for (int i = 0; i < body; ++i) lane[i % 4] += a[i] * b[i];
    double sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    for (int i = body; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

inline double dotFast(const double* __restrict a, const double* __restrict b, int n) {
    double l0 = 0.0, l1 = 0.0, l2 = 0.0, l3 = 0.0;
    const int body = n - n % 4;
    for (int i = 0; i < body; i += 4) {
        l0 += a[i] * b[i];
        l1 += a[i + 1] * b[i + 1];
        l2 += a[i + 2] * b[i + 2];
        l3 += a[i + 3] * b[i + 3];
    }
    double sum = (l0 + l1) + (l2 + l3);
    for (int i = body; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

double biasSquareTerm(const ExampleStore& store) {
    const float b = store.nodeBias * store.nodeBias;
    return static_cast<double>(b);
}

}  // namespace

double kernelEntry(const InstanceStore& view, int s, int t, double biasSquare) {
    double k = dotFast(view.hogRow(s), view.hogRow(t), view.hogLength);
    k += biasSquare;
    k += dotFast(view.shapeRow(s), view.shapeRow(t), view.shapeLength);
    return k;
}

double kernelEntryReference(const InstanceStore& view, int s, int t, double biasSquare) {
    double k = dotReference(view.hogRow(s), view.hogRow(t), view.hogLength);
    k = k + biasSquare;
    k = k + dotReference(view.shapeRow(s), view.shapeRow(t), view.shapeLength);
    return k;
}

namespace {

// Kernel entries of a set of slots (rows) against the slots below usedCount
// (columns), in tiles of TileA rows x TileI columns. Within a tile the
// feature dimension is walked in chunks, so that the chunks of both sides
// stay in L2 while every row chunk meets every column chunk. Every entry
// keeps its own four lane sums across the chunks (element k goes to lane
// k mod 4), so it is summed in exactly the order of kernelEntryReference
// whatever the tile, the register block or the thread that computes it.
constexpr int TileA = 64;
constexpr int TileI = 64;
constexpr int ChunkLength = 128;  // multiple of 4

struct RowJob {
    const InstanceStore* view;
    const std::vector<int>* slots;  // the rows being recomputed
    const std::vector<int>* rank;   // position of a slot in `slots`, -1 when not listed
    double biasSquare;
    bool wide;  // 4-wide register blocks (one vector per entry) instead of 2-wide
    double* kernel;  // the view's kernel, for the columns of the listed rows
    size_t stride;   // its row length (the view's capacity)
};

// Whether entry (a, i) is computed in row a: free slots are 0, and a pair of
// two listed slots is computed once, in the row of the earlier-listed one.
inline bool computedHere(const RowJob& job, int rankA, int i) {
    const int r = (*job.rank)[static_cast<size_t>(i)];
    return !(r >= 0 && r < rankA);
}

// One entry over elements [k0, k1): lane l takes the products of elements
// k with k mod 4 = l.
inline void accumulate1x1(const double* __restrict a, const double* __restrict q, int k0, int k1,
                          double* __restrict lane) {
    double l0 = lane[0], l1 = lane[1], l2 = lane[2], l3 = lane[3];
    for (int k = k0; k < k1; k += 4) {
        l0 += q[k] * a[k];
        l1 += q[k + 1] * a[k + 1];
        l2 += q[k + 2] * a[k + 2];
        l3 += q[k + 3] * a[k + 3];
    }
    lane[0] = l0;
    lane[1] = l1;
    lane[2] = l2;
    lane[3] = l3;
}

// Two rows x two columns; `lanes` points at entry (0, 0), entry (x, y) is
// at lanes + (x * TileI + y) * 4.
inline void accumulate2x2(const double* __restrict a0, const double* __restrict a1, const double* __restrict q0,
                          const double* __restrict q1, int k0, int k1, double* __restrict lanes) {
    double* s00 = lanes;
    double* s01 = lanes + 4;
    double* s10 = lanes + TileI * 4;
    double* s11 = lanes + TileI * 4 + 4;
#if defined(__SSE2__)
    // Lanes 0-1 and 2-3 of each entry in one register each: the same
    // multiply and add per lane.
    __m128d u00 = _mm_loadu_pd(s00), w00 = _mm_loadu_pd(s00 + 2);
    __m128d u01 = _mm_loadu_pd(s01), w01 = _mm_loadu_pd(s01 + 2);
    __m128d u10 = _mm_loadu_pd(s10), w10 = _mm_loadu_pd(s10 + 2);
    __m128d u11 = _mm_loadu_pd(s11), w11 = _mm_loadu_pd(s11 + 2);
    for (int k = k0; k < k1; k += 4) {
        const __m128d a0l = _mm_loadu_pd(a0 + k), a0h = _mm_loadu_pd(a0 + k + 2);
        const __m128d a1l = _mm_loadu_pd(a1 + k), a1h = _mm_loadu_pd(a1 + k + 2);
        const __m128d q0l = _mm_loadu_pd(q0 + k), q0h = _mm_loadu_pd(q0 + k + 2);
        const __m128d q1l = _mm_loadu_pd(q1 + k), q1h = _mm_loadu_pd(q1 + k + 2);
        u00 = _mm_add_pd(u00, _mm_mul_pd(q0l, a0l));
        w00 = _mm_add_pd(w00, _mm_mul_pd(q0h, a0h));
        u01 = _mm_add_pd(u01, _mm_mul_pd(q1l, a0l));
        w01 = _mm_add_pd(w01, _mm_mul_pd(q1h, a0h));
        u10 = _mm_add_pd(u10, _mm_mul_pd(q0l, a1l));
        w10 = _mm_add_pd(w10, _mm_mul_pd(q0h, a1h));
        u11 = _mm_add_pd(u11, _mm_mul_pd(q1l, a1l));
        w11 = _mm_add_pd(w11, _mm_mul_pd(q1h, a1h));
    }
    _mm_storeu_pd(s00, u00);
    _mm_storeu_pd(s00 + 2, w00);
    _mm_storeu_pd(s01, u01);
    _mm_storeu_pd(s01 + 2, w01);
    _mm_storeu_pd(s10, u10);
    _mm_storeu_pd(s10 + 2, w10);
    _mm_storeu_pd(s11, u11);
    _mm_storeu_pd(s11 + 2, w11);
#else
    accumulate1x1(a0, q0, k0, k1, s00);
    accumulate1x1(a0, q1, k0, k1, s01);
    accumulate1x1(a1, q0, k0, k1, s10);
    accumulate1x1(a1, q1, k0, k1, s11);
#endif
}

#if defined(__x86_64__) && defined(__GNUC__)
#define PARTDET_KERNEL_AVX 1
// Two rows x four columns with the four lanes of an entry in one 256-bit
// register: separate multiply and add per lane (no fused multiply-add), so
// every lane gets the same roundings as in the plain loop.
__attribute__((target("avx"))) void accumulate2x4(const double* __restrict a0, const double* __restrict a1,
                                                  const double* const* q, int k0, int k1,
                                                  double* __restrict lanes) {
    const double* __restrict q0 = q[0];
    const double* __restrict q1 = q[1];
    const double* __restrict q2 = q[2];
    const double* __restrict q3 = q[3];
    double* r0 = lanes;
    double* r1 = lanes + TileI * 4;
    __m256d s00 = _mm256_loadu_pd(r0), s01 = _mm256_loadu_pd(r0 + 4);
    __m256d s02 = _mm256_loadu_pd(r0 + 8), s03 = _mm256_loadu_pd(r0 + 12);
    __m256d s10 = _mm256_loadu_pd(r1), s11 = _mm256_loadu_pd(r1 + 4);
    __m256d s12 = _mm256_loadu_pd(r1 + 8), s13 = _mm256_loadu_pd(r1 + 12);
    for (int k = k0; k < k1; k += 4) {
        const __m256d va0 = _mm256_loadu_pd(a0 + k), va1 = _mm256_loadu_pd(a1 + k);
        __m256d vq = _mm256_loadu_pd(q0 + k);
        s00 = _mm256_add_pd(s00, _mm256_mul_pd(vq, va0));
        s10 = _mm256_add_pd(s10, _mm256_mul_pd(vq, va1));
        vq = _mm256_loadu_pd(q1 + k);
        s01 = _mm256_add_pd(s01, _mm256_mul_pd(vq, va0));
        s11 = _mm256_add_pd(s11, _mm256_mul_pd(vq, va1));
        vq = _mm256_loadu_pd(q2 + k);
        s02 = _mm256_add_pd(s02, _mm256_mul_pd(vq, va0));
        s12 = _mm256_add_pd(s12, _mm256_mul_pd(vq, va1));
        vq = _mm256_loadu_pd(q3 + k);
        s03 = _mm256_add_pd(s03, _mm256_mul_pd(vq, va0));
        s13 = _mm256_add_pd(s13, _mm256_mul_pd(vq, va1));
    }
    _mm256_storeu_pd(r0, s00);
    _mm256_storeu_pd(r0 + 4, s01);
    _mm256_storeu_pd(r0 + 8, s02);
    _mm256_storeu_pd(r0 + 12, s03);
    _mm256_storeu_pd(r1, s10);
    _mm256_storeu_pd(r1 + 4, s11);
    _mm256_storeu_pd(r1 + 8, s12);
    _mm256_storeu_pd(r1 + 12, s13);
}

bool wideVectorsAvailable() {
    static const bool available = __builtin_cpu_supports("avx") != 0;
    return available;
}
#else
bool wideVectorsAvailable() { return false; }
#endif

// Scratch of one thread: the lane sums and the wanted flags of one tile.
struct TileScratch {
    std::vector<double> lanes = std::vector<double>(static_cast<size_t>(TileA) * TileI * 4);
    std::vector<unsigned char> want = std::vector<unsigned char>(static_cast<size_t>(TileA) * TileI);
};

// Entries of the listed rows x0 .. x0+nx-1 against columns i0 .. i0+ni-1.
void kernelTile(const RowJob& job, int x0, int nx, int i0, int ni, TileScratch& scratch, double* const* rowsOut) {
    const InstanceStore& v = *job.view;
    const std::vector<int>& slots = *job.slots;
    const int h = v.hogLength;
    const int body = h - h % 4;
    double* const lanes = scratch.lanes.data();
    unsigned char* const want = scratch.want.data();
    auto laneOf = [&](int x, int y) { return lanes + (static_cast<size_t>(x) * TileI + y) * 4; };
    auto wanted = [&](int x, int y) { return want[x * TileI + y] != 0; };

    bool any = false;
    for (int x = 0; x < nx; ++x)
        for (int y = 0; y < ni; ++y) {
            const int i = i0 + y;
            const bool w = v.inUse[static_cast<size_t>(i)] == 1 && computedHere(job, x0 + x, i);
            want[x * TileI + y] = w ? 1 : 0;
            any = any || w;
            double* l = laneOf(x, y);
            l[0] = l[1] = l[2] = l[3] = 0.0;
        }
    // Entry (a, i) goes into row a and, when i is not listed, into column a
    // of row i as well; pairs of listed rows are copied once all tiles are done.
    auto put = [&](int x, int i, double value) {
        rowsOut[x0 + x][i] = value;
        if ((*job.rank)[static_cast<size_t>(i)] < 0)
            job.kernel[static_cast<size_t>(i) * job.stride + static_cast<size_t>(slots[static_cast<size_t>(x0 + x)])] =
                value;
    };
    if (!any) {
        for (int x = 0; x < nx; ++x)
            for (int y = 0; y < ni; ++y)
                if (computedHere(job, x0 + x, i0 + y)) put(x, i0 + y, 0.0);
        return;
    }
    const int block = job.wide ? 4 : 2;  // columns per register block
    const int nx2 = nx - nx % 2, niB = ni - ni % block;
    for (int k0 = 0; k0 < body; k0 += ChunkLength) {
        const int k1 = std::min(body, k0 + ChunkLength);
        for (int x = 0; x < nx2; x += 2) {
            const double* a0 = v.hogRow(slots[static_cast<size_t>(x0 + x)]);
            const double* a1 = v.hogRow(slots[static_cast<size_t>(x0 + x + 1)]);
            for (int y = 0; y < niB; y += block) {
                bool need = false;
                for (int d = 0; d < block; ++d) need = need || wanted(x, y + d) || wanted(x + 1, y + d);
                if (!need) continue;
#if defined(PARTDET_KERNEL_AVX)
                if (job.wide) {
                    const double* q[4] = {v.hogRow(i0 + y), v.hogRow(i0 + y + 1), v.hogRow(i0 + y + 2),
                                          v.hogRow(i0 + y + 3)};
                    accumulate2x4(a0, a1, q, k0, k1, laneOf(x, y));
                    continue;
                }
#endif
                accumulate2x2(a0, a1, v.hogRow(i0 + y), v.hogRow(i0 + y + 1), k0, k1, laneOf(x, y));
            }
        }
        // The odd row and the columns left over by the register blocks, one
        // entry at a time.
        for (int x = 0; x < nx; ++x) {
            const double* a = v.hogRow(slots[static_cast<size_t>(x0 + x)]);
            for (int y = (x < nx2 ? niB : 0); y < ni; ++y)
                if (wanted(x, y)) accumulate1x1(a, v.hogRow(i0 + y), k0, k1, laneOf(x, y));
        }
    }
    for (int x = 0; x < nx; ++x) {
        const int a = slots[static_cast<size_t>(x0 + x)];
        const double* pa = v.hogRow(a);
        const double* sa = v.shapeRow(a);
        for (int y = 0; y < ni; ++y) {
            const int i = i0 + y;
            if (!computedHere(job, x0 + x, i)) continue;
            if (!wanted(x, y)) {
                put(x, i, 0.0);
                continue;
            }
            const double* pi = v.hogRow(i);
            const double* l = laneOf(x, y);
            double sum = (l[0] + l[1]) + (l[2] + l[3]);
            for (int k = body; k < h; ++k) sum += pi[k] * pa[k];
            double kv = sum;
            kv += job.biasSquare;
            kv += dotFast(v.shapeRow(i), sa, v.shapeLength);
            put(x, i, kv);
        }
    }
}

// The tiles (a block of rows x a block of columns) go to the threads of the
// shared worker pool one at a time, so uneven tiles (the triangle of pairs of
// listed rows, free columns) do not leave threads idle. Each tile writes its
// own entries only; each pool slot has its own scratch.
void kernelTiles(const RowJob& job, int n, double* const* rowsOut, int threads) {
    const int rowCount = static_cast<int>(job.slots->size());
    const int rowTiles = (rowCount + TileA - 1) / TileA;
    const int columnTiles = (n + TileI - 1) / TileI;
    const int tiles = rowTiles * columnTiles;
    threads = std::max(1, std::min(threads, tiles));
    std::vector<TileScratch> scratch(static_cast<size_t>(threads));
    sharedWorkerPool().run(tiles, threads, [&](int t, int slot) {
        const int x0 = (t / columnTiles) * TileA;
        const int i0 = (t % columnTiles) * TileI;
        kernelTile(job, x0, std::min(TileA, rowCount - x0), i0, std::min(TileI, n - i0),
                   scratch[static_cast<size_t>(slot)], rowsOut);
    });
}

}  // namespace

void computeKernelRows(ExampleStore& store, int v, const std::vector<int>& slotList) {
    computeKernelRows(store, v, slotList, true);
}

void computeKernelRows(ExampleStore& store, int v, const std::vector<int>& slotList, bool allowWideVectors) {
    InstanceStore& view = store.views[static_cast<size_t>(v)];
    const int n = view.usedCount;
    std::vector<int> slots;
    std::vector<int> rank(static_cast<size_t>(std::max(n, 1)), -1);
    for (int a : slotList) {
        if (a < 0 || a >= n || rank[static_cast<size_t>(a)] >= 0) continue;
        rank[static_cast<size_t>(a)] = static_cast<int>(slots.size());
        slots.push_back(a);
    }
    if (slots.empty()) return;
    std::vector<double*> rowsOut(slots.size());
    for (size_t x = 0; x < slots.size(); ++x) rowsOut[x] = view.kernelRow(slots[x]);
    const size_t stride = static_cast<size_t>(view.capacity);
    RowJob job{&view, &slots, &rank, biasSquareTerm(store), allowWideVectors && wideVectorsAvailable(), view.kernel.data(),
               stride};

    // Every entry is computed by the same code whatever the thread count.
    const double work = static_cast<double>(n) * static_cast<double>(slots.size()) * (view.hogLength + view.shapeLength);
    int threads = 1;
    if (work > 4.0e6) threads = static_cast<int>(std::min<double>(store.threads, work / 2.0e6));
    kernelTiles(job, n, rowsOut.data(), threads);

    // Pairs of listed slots were computed in the earlier-listed row; copy
    // them into the later one (the columns of unlisted slots were written
    // with the tiles).
    for (size_t x = 0; x < slots.size(); ++x) {
        double* row = rowsOut[x];
        for (size_t y = 0; y < x; ++y) row[slots[y]] = rowsOut[y][slots[x]];
    }
}

void computeKernelRow(ExampleStore& store, int v, int a) { computeKernelRows(store, v, std::vector<int>{a}); }

void rebuildSlotUsage(ExampleStore& store) {
    for (InstanceStore& view : store.views) {
        view.usedCount = 0;
        std::fill(view.inUse.begin(), view.inUse.end(), 0);
    }
    for (int i = 0; i < store.exampleCount; ++i) {
        const TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        if (ex.state == -1 || ex.view < 0) continue;
        InstanceStore& view = store.views[static_cast<size_t>(ex.view)];
        for (int s : ex.candidates) {
            view.inUse[static_cast<size_t>(s)] = 1;
            if (view.usedCount < s + 1) view.usedCount = s + 1;
        }
    }
    for (InstanceStore& view : store.views) {
        std::deque<int> kept;
        for (int s : view.freeSlots)
            if (s < view.usedCount) kept.push_back(s);
        view.freeSlots.swap(kept);
    }
}

}  // namespace partdet
