// Scan of one root level: ranges, filter responses, distance transforms,
// tree messages and placement recovery.

#include "detect/Scan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/OptionCheck.h"
#include "core/StopWatch.h"
#include "core/WorkerPool.h"

namespace partdet {

namespace {

int octaveOf(const PartModel& model, int level) {
    if (level < 0 || level >= static_cast<int>(model.levelOctave.size())) return 0;
    return model.levelOctave[static_cast<size_t>(level)];
}

// Resolution step between tree level `level` and the next one:
// 2^(levelOctave[level + 1] - levelOctave[level]); 1 for the deepest level.
int levelStep(const PartModel& model, int level) {
    if (level + 1 >= static_cast<int>(model.levelOctave.size())) return 1;
    return 1 << (octaveOf(model, level + 1) - octaveOf(model, level));
}

bool hasFourShapeWeights(const ModelNode& node) { return node.shapeWeights.size() == 4; }

// Single candidate of an empty window (lo > hi): hi, kept inside the range.
int emptyWindowCandidate(int hi) { return hi < 0 ? 0 : hi; }

// Grows the scratch to at least side x side (a larger one serves as well:
// every pass reads and writes by rows within the node's ranges).
void ensureScratch(TransformScratch& scratch, int side) {
    if (scratch.values.rows() < side || scratch.values.cols() < side) {
        scratch.values.assign(side, side);
        scratch.columns.assign(side, side);
        scratch.rows.assign(side, side);
    }
}

// Grows every node's maps and the scratch to `side` (zero-filled) when they
// are smaller.
void growMaps(DetectorWorkspace& workspace, int side) {
    for (NodeWorkspace& nw : workspace.nodes) {
        if (nw.score.rows() >= side) continue;
        nw.score.assign(side, side);
        nw.argmaxX.assign(side, side);
        nw.argmaxY.assign(side, side);
    }
    ensureScratch(workspace.scratch, side);
}

#if defined(__GNUC__) && defined(__x86_64__)
// Four lanes at a time (AVX2 machines); the ordered compare is false for NaN
// exactly as the scalar one. Returns the number of entries done.
__attribute__((target("avx2"))) int takeBetter4(double* best, double* index, const double* src, double q, double l,
                                                double firstIndex, double step, int n) {
    const __m256d vq = _mm256_set1_pd(q), vl = _mm256_set1_pd(l);
    __m256d idx = _mm256_set_pd(firstIndex + 3 * step, firstIndex + 2 * step, firstIndex + step, firstIndex);
    const __m256d idxStep = _mm256_set1_pd(4.0 * step);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_sub_pd(_mm256_sub_pd(_mm256_loadu_pd(src + i), vq), vl);
        const __m256d b = _mm256_loadu_pd(best + i);
        const __m256d m = _mm256_cmp_pd(v, b, _CMP_GT_OQ);
        _mm256_storeu_pd(best + i, _mm256_blendv_pd(b, v, m));
        _mm256_storeu_pd(index + i, _mm256_blendv_pd(_mm256_loadu_pd(index + i), idx, m));
        idx = _mm256_add_pd(idx, idxStep);
    }
    return i;
}

bool wideTransformAvailable() {
    static const bool available = __builtin_cpu_supports("avx2") != 0;
    return available;
}
#endif

// For i < n: v = src[i] - q - l; if v > best[i] (strictly), best[i] = v and
// index[i] = firstIndex + i * step. Four lanes at a time where the CPU has
// AVX2, else two where SSE2 is there; the ordered compare is false for NaN
// exactly as the scalar one.
void takeBetter(double* best, double* index, const double* src, double q, double l, double firstIndex,
                double step, int n) {
    int i = 0;
#if defined(__GNUC__) && defined(__x86_64__)
    if (n >= 4 && wideTransformAvailable()) {
        i = takeBetter4(best, index, src, q, l, firstIndex, step, n);
        best += i;
        index += i;
        src += i;
        firstIndex += i * step;
        n -= i;
        i = 0;
    }
#endif
#if defined(__SSE2__)
    const __m128d vq = _mm_set1_pd(q), vl = _mm_set1_pd(l);
    __m128d idx = _mm_set_pd(firstIndex + step, firstIndex);
    const __m128d idxStep = _mm_set1_pd(2.0 * step);
    for (; i + 2 <= n; i += 2) {
        const __m128d v = _mm_sub_pd(_mm_sub_pd(_mm_loadu_pd(src + i), vq), vl);
        const __m128d b = _mm_loadu_pd(best + i);
        const __m128d m = _mm_cmpgt_pd(v, b);
        _mm_storeu_pd(best + i, _mm_or_pd(_mm_and_pd(m, v), _mm_andnot_pd(m, b)));
        const __m128d c = _mm_loadu_pd(index + i);
        _mm_storeu_pd(index + i, _mm_or_pd(_mm_and_pd(m, idx), _mm_andnot_pd(m, c)));
        idx = _mm_add_pd(idx, idxStep);
    }
#endif
    for (; i < n; ++i) {
        const double v = src[i] - q - l;
        if (v > best[i]) {
            best[i] = v;
            index[i] = firstIndex + i * step;
        }
    }
}

const std::vector<int> noRoots;

}  // namespace

std::vector<std::string> ScanOptions::check() const {
    OptionCheck c("ScanOptions");
    c.include(pyramid.check());
    c.require(threads >= 1, "threads", threads, "threads >= 1");
    return c.messages();
}

namespace {

// A ScoreMapSize x ScoreMapSize grid, zero-filled, unless `keep` is set and
// it is at least that large (maps grown for a pyramid with the enlarged
// octave stay grown, so that binding the next model does not shrink them
// only for growMaps to grow them again).
template <typename T>
void sizeMap(Grid<T>& grid, bool keep) {
    if (keep && grid.rows() >= ScoreMapSize && grid.cols() >= ScoreMapSize) return;
    grid.assign(ScoreMapSize, ScoreMapSize);
}

// prepareWorkspace (keep false) and rebindWorkspace (keep true).
void bindWorkspace(DetectorWorkspace& workspace, const PartModel& model, bool keep) {
    const std::size_t n = model.nodes.size();
    if (keep) {
        while (workspace.nodes.size() > n) {
            workspace.spareNodes.push_back(std::move(workspace.nodes.back()));
            workspace.nodes.pop_back();
        }
        while (workspace.nodes.size() < n && !workspace.spareNodes.empty()) {
            workspace.nodes.push_back(std::move(workspace.spareNodes.back()));
            workspace.spareNodes.pop_back();
        }
    }
    workspace.nodes.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        NodeWorkspace& nw = workspace.nodes[i];
        const int scale = 1 << octaveOf(model, model.nodes[i].level);
        nw.nodeId = static_cast<int>(i);
        nw.pyramidLevel = 0;
        nw.offsetX = -(FeaturePadX / 2) * scale;
        nw.offsetY = -(FeaturePadY / 2) * scale;
        nw.rangeX = 0;
        nw.rangeY = 0;
        sizeMap(nw.score, keep);
        sizeMap(nw.argmaxX, keep);
        sizeMap(nw.argmaxY, keep);
    }
    workspace.scanGroupIds.clear();
    for (const NodeGroup& g : model.groups) workspace.scanGroupIds.push_back(g.scanGroup);
    workspace.detections.clear();
    workspace.detections.reserve(1000);
    workspace.kept.clear();
    sizeMap(workspace.scratch.values, keep);
    sizeMap(workspace.scratch.columns, keep);
    sizeMap(workspace.scratch.rows, keep);
}

}  // namespace

void prepareWorkspace(DetectorWorkspace& workspace, const PartModel& model) { bindWorkspace(workspace, model, false); }

void rebindWorkspace(DetectorWorkspace& workspace, const PartModel& model) { bindWorkspace(workspace, model, true); }

void computeScanRanges(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                       int rootLevel) {
    const int s = pyramid.cellSize;
    const int levelCount = static_cast<int>(model.levelOctave.size());
    const int nodeCount = static_cast<int>(std::min(model.nodes.size(), workspace.nodes.size()));
    const int side = scoreMapSideFor(pyramid);
    growMaps(workspace, side);
    for (int L = levelCount - 1; L >= 0; --L) {
        for (int id = 0; id < nodeCount; ++id) {
            const ModelNode& node = model.nodes[static_cast<size_t>(id)];
            if (node.level != L) continue;
            NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(id)];
            const int e = rootLevel - octaveOf(model, L) * pyramid.interval;
            nw.pyramidLevel = e;
            if (e < 0 || e >= static_cast<int>(pyramid.levels.size())) {
                nw.rangeX = 0;
                nw.rangeY = 0;
                continue;
            }
            const PyramidLevel& level = pyramid.levels[static_cast<size_t>(e)];
            int rx = std::min(level.mapWidth - 16, side) - nw.offsetX - FeaturePadX;
            int ry = std::min(level.mapHeight - 16, side) - nw.offsetY - FeaturePadY;
            rx = std::min(rx, 2 * std::abs(nw.offsetX) + level.imageWidth / s);
            ry = std::min(ry, 2 * std::abs(nw.offsetY) + level.imageHeight / s);
            if (L < levelCount - 1) {
                const int G = levelStep(model, L);
                for (int c : node.children) {
                    const NodeWorkspace& cw = workspace.nodes[static_cast<size_t>(c)];
                    rx = std::min(rx, cw.rangeX / G);
                    ry = std::min(ry, cw.rangeY / G);
                }
            }
            nw.rangeX = rx;
            nw.rangeY = ry;
        }
    }
}

namespace {

// Index of the first entry of row[0 ... n - 1] that is not zero (n when all
// are): blocks of 16 entries whose magnitude bits are or-ed together, then
// entry by entry within the first block that holds a nonzero one.
int firstNonzero(const double* row, int n) {
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        std::uint64_t bits = 0;
        for (int i = 0; i < 16; ++i) {
            std::uint64_t b;
            std::memcpy(&b, row + x + i, sizeof b);
            bits |= b << 1;  // drops the sign: -0 is a zero
        }
        if (bits != 0) break;
    }
    while (x < n && row[x] == 0.0) ++x;
    return x;
}

// Extents of the first `planes` planes of M within its columns 0 ... xEnd - 1
// and rows 0 ... yEnd - 1 (the part a scan reads): entries of that part
// outside a plane's extent are zero. Reads each plane from the part's
// borders inwards and stops at the first nonzero entry, so a map whose
// content sits inside a zero frame costs about the frame.
PlaneExtent planeExtent(const FeatureMap& M, int p, int xEnd, int yEnd) {
    const int W = M.width(), H = M.height();
    const int X = std::min(std::max(xEnd, 0), W), Y = std::min(std::max(yEnd, 0), H);
    const std::size_t planeSize = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
    const double* plane = M.data() + static_cast<std::size_t>(p) * planeSize;
    auto rowEmpty = [&](int y) { return firstNonzero(plane + static_cast<std::size_t>(y) * W, X) == X; };
    int y0 = 0, y1 = Y;
    while (y0 < Y && rowEmpty(y0)) ++y0;
    if (y0 == Y) return PlaneExtent{};
    while (rowEmpty(y1 - 1)) --y1;
    int x0 = X, x1 = 0;
    for (int y = y0; y < y1; ++y) {
        const double* row = plane + static_cast<std::size_t>(y) * W;
        int x = 0;
        while (x < x0 && row[x] == 0.0) ++x;
        x0 = std::min(x0, x);
        x = X;
        while (x > x1 && row[x - 1] == 0.0) --x;
        x1 = std::max(x1, x);
    }
    return PlaneExtent{x0, x1, y0, y1};
}

void findPlaneExtents(const FeatureMap& M, int planes, int xEnd, int yEnd, std::vector<PlaneExtent>& out) {
    out.assign(static_cast<std::size_t>(std::max(planes, 0)), PlaneExtent{});
    for (int p = 0; p < planes; ++p) out[static_cast<std::size_t>(p)] = planeExtent(M, p, xEnd, yEnd);
}

// Whether every weight is finite: only then is a product with a zero entry
// a zero that may be left out of a sum.
bool allFinite(const std::vector<double>& w) {
    for (double v : w)
        if (!std::isfinite(v)) return false;
    return true;
}

// Number of feature planes both the map and the weights provide.
int usablePlanes(const ModelNode& node, const FeatureMap& map) {
    const size_t cells = static_cast<size_t>(node.width) * static_cast<size_t>(node.height);
    if (cells == 0) return 0;
    return static_cast<int>(std::min(static_cast<size_t>(map.spectrum()), node.hogWeights.size() / cells));
}

// One row of responses: out[k] = (sum over p < planes, r < height,
// c < width, in that order, of src(p, r)[k + c] * w[(p * height + r) * width + c])
// + bias, for k < count, where src(p, r) = base + p * planeStride + r * rowStride.
// Blocks of B positions keep their sums in registers over the whole filter
// (independent chains keep the adder busy); every position adds its terms in
// the reference order, so the result is the same on every instruction set
// (no fused multiply-add).
template <int B>
inline int responseBlocks(double* out, const double* base, std::size_t planeStride, std::size_t rowStride,
                          const double* w, int planes, int height, int width, double bias, int k, int count) {
    for (; k + B <= count; k += B) {
        double a[B];
        for (int i = 0; i < B; ++i) a[i] = 0.0;
        for (int p = 0; p < planes; ++p)
            for (int r = 0; r < height; ++r) {
                const double* src = base + p * planeStride + r * rowStride + k;
                const double* wr = w + (p * height + r) * width;
                for (int c = 0; c < width; ++c) {
                    const double wc = wr[c];
                    const double* s = src + c;
                    for (int i = 0; i < B; ++i) a[i] += s[i] * wc;
                }
            }
        for (int i = 0; i < B; ++i) out[k + i] = a[i] + bias;
    }
    return k;
}

void responseRowPlain(double* out, const double* base, std::size_t planeStride, std::size_t rowStride,
                      const double* w, int planes, int height, int width, double bias, int count, const double*) {
    int k = responseBlocks<32>(out, base, planeStride, rowStride, w, planes, height, width, bias, 0, count);
    k = responseBlocks<8>(out, base, planeStride, rowStride, w, planes, height, width, bias, k, count);
    responseBlocks<1>(out, base, planeStride, rowStride, w, planes, height, width, bias, k, count);
}

// `rows` rows of responses: row j of out (rows outStride apart) for the
// filter at base + j * rowStride.
void responseRowsPlain(double* out, std::size_t outStride, int rows, const double* base, std::size_t planeStride,
                       std::size_t rowStride, const double* w, int planes, int height, int width, double bias,
                       int count, const double* end, const PlaneExtent*, int, int) {
    for (int j = 0; j < rows; ++j)
        responseRowPlain(out + j * outStride, base + j * rowStride, planeStride, rowStride, w, planes, height, width,
                         bias, count, end);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define PARTDET_RESPONSE_AVX2 1
// The AVX2 path works on strips of StripWidth positions of one or two
// neighbouring rows, whose sums stay in registers over the whole filter
// (every plane): one lane per position. Each lane takes, like the plain
// loop, one product (multiply, then add: no fused multiply-add) per plane p,
// filter row r and filter column c in that order, so every lane rounds
// exactly as the plain loop does.
//
// Terms whose map entry lies outside its plane's extent are left out. Such
// an entry is zero, so with finite weights the product is +0 or -0, and
// adding it changes nothing: a sum that starts at +0 never becomes -0 under
// round-to-nearest (x + y is -0 only when both are -0), and x + (+-0) = x for
// every other x. So the sums are the same bits as the plain loop's. A call
// with a weight that is not finite passes no extents and adds every term.
//
// Two rows share their loads: map row y of a strip is filter row y of the
// upper sums and filter row y - 1 of the lower ones.

constexpr int StripVectors = 6;
constexpr int StripWidth = 4 * StripVectors;

// Map rows (counted from the strip's top map row my, at most lastRow) and
// filter columns whose terms may be nonzero for a strip of stripWidth
// positions at map column mx: rows yLo ... yHi (inclusive), columns
// cLo ... cHi - 1. Empty when yLo > yHi or cLo >= cHi.
struct StripWindow {
    int yLo, yHi, cLo, cHi;
};

inline StripWindow stripWindow(const PlaneExtent& e, int mx, int my, int lastRow, int width, int stripWidth) {
    return {std::max(0, e.y0 - my), std::min(lastRow, e.y1 - 1 - my), std::max(0, e.x0 - mx - stripWidth + 1),
            std::min(width, e.x1 - mx)};
}

// s[v] += x[c + 4 v] * wr[c] for c = cLo ... cHi - 1, in order.
template <int V>
__attribute__((target("avx2"), always_inline)) inline void stripRowTerms(__m256d (&s)[V], const double* x,
                                                                         const double* wr, int cLo, int cHi) {
    for (int c = cLo; c < cHi; ++c) {
        const __m256d u = _mm256_broadcast_sd(wr + c);
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) s[v] = _mm256_add_pd(s[v], _mm256_mul_pd(_mm256_loadu_pd(x + c + 4 * v), u));
    }
}

// Stores n <= 4 V sums plus the bias.
template <int V>
__attribute__((target("avx2"), always_inline)) inline void storeStrip(double* out, const __m256d (&s)[V], double bias,
                                                                      int n) {
    const __m256d vb = _mm256_set1_pd(bias);
    if (n == 4 * V) {
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) _mm256_storeu_pd(out + 4 * v, _mm256_add_pd(s[v], vb));
        return;
    }
    alignas(32) double t[4 * V];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) _mm256_store_pd(t + 4 * v, _mm256_add_pd(s[v], vb));
    for (int i = 0; i < n; ++i) out[i] = t[i];
}

// Two rows of a strip of 4 V positions: out0 for the filter at src, out1 for
// it one map row lower; n positions are stored, all 4 V are computed.
template <int V>
__attribute__((target("avx2"))) void pairStrip(double* out0, double* out1, int n, const double* src,
                                               std::size_t planeStride, std::size_t rowStride, const double* w,
                                               int planes, int height, int width, double bias,
                                               const PlaneExtent* ext, int mx, int my) {
    __m256d a[V], b[V];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) a[v] = b[v] = _mm256_setzero_pd();
    for (int p = 0; p < planes; ++p, src += planeStride, w += height * width) {
        const StripWindow sw = stripWindow(ext[p], mx, my, height, width, 4 * V);
        if (sw.yLo > sw.yHi || sw.cLo >= sw.cHi) continue;
        // The rows of the next strip, which starts 4 V entries further on.
        for (int y = 0; y <= height; ++y) {
            const double* next = src + y * rowStride + 4 * V + width - 1;
            _mm_prefetch(reinterpret_cast<const char*>(next), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(next + 8), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(next + 16), _MM_HINT_T0);
        }
        // Map rows yLo ... yHi of the strip: row 0 feeds only the upper sums,
        // row `height` only the lower ones, the rows between both.
        if (sw.yLo == 0) stripRowTerms<V>(a, src, w, sw.cLo, sw.cHi);
        const int yEnd = std::min(sw.yHi, height - 1);
        for (int y = std::max(sw.yLo, 1); y <= yEnd; ++y) {
            const double* row = src + y * rowStride;
            const double* w0 = w + y * width;
            const double* w1 = w0 - width;
            for (int c = sw.cLo; c < sw.cHi; ++c) {
                const __m256d u = _mm256_broadcast_sd(w0 + c);
                const __m256d t = _mm256_broadcast_sd(w1 + c);
#pragma GCC unroll 8
                for (int v = 0; v < V; ++v) {
                    const __m256d x = _mm256_loadu_pd(row + c + 4 * v);
                    a[v] = _mm256_add_pd(a[v], _mm256_mul_pd(x, u));
                    b[v] = _mm256_add_pd(b[v], _mm256_mul_pd(x, t));
                }
            }
        }
        if (sw.yHi == height) stripRowTerms<V>(b, src + height * rowStride, w + (height - 1) * width, sw.cLo, sw.cHi);
    }
    storeStrip<V>(out0, a, bias, n);
    storeStrip<V>(out1, b, bias, n);
}

// One row of a strip of 4 V positions.
template <int V>
__attribute__((target("avx2"))) void rowStrip(double* out, int n, const double* src, std::size_t planeStride,
                                              std::size_t rowStride, const double* w, int planes, int height,
                                              int width, double bias, const PlaneExtent* ext, int mx, int my) {
    __m256d a[V];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) a[v] = _mm256_setzero_pd();
    for (int p = 0; p < planes; ++p, src += planeStride, w += height * width) {
        const StripWindow sw = stripWindow(ext[p], mx, my, height - 1, width, 4 * V);
        if (sw.cLo >= sw.cHi) continue;
        for (int r = sw.yLo; r <= sw.yHi; ++r) stripRowTerms<V>(a, src + r * rowStride, w + r * width, sw.cLo, sw.cHi);
    }
    storeStrip<V>(out, a, bias, n);
}

// Rows of responses, two at a time, in strips of StripWidth positions; the
// last strip of a row has only the vectors its positions need. A strip that
// runs past the row's end computes up to 3 extra lanes and drops them; they
// read up to 3 entries past the ones the plain loop reads, which the scan
// ranges keep inside the map (a strip that would read past `end`, one past
// the map's last entry, goes through the plain path instead). The strip at
// position k of row j has its top-left map entry at column mx + k, row
// my + j.
__attribute__((target("avx2"))) void responseRowsAvx2(double* out, std::size_t outStride, int rows,
                                                      const double* base, std::size_t planeStride,
                                                      std::size_t rowStride, const double* w, int planes,
                                                      int height, int width, double bias, int count,
                                                      const double* end, const PlaneExtent* ext, int mx, int my) {
    if (planes <= 0 || height <= 0 || width <= 0 || ext == nullptr) {
        responseRowsPlain(out, outStride, rows, base, planeStride, rowStride, w, planes, height, width, bias, count,
                          end, ext, mx, my);
        return;
    }
    for (int j = 0; j < rows; j += 2) {
        const int pair = j + 1 < rows ? 1 : 0;
        for (int k = 0; k < count; k += StripWidth) {
            const int n = std::min(StripWidth, count - k);
            const int vectors = (n + 3) / 4;
            const double* src = base + j * rowStride + k;
            const double* last =
                src + (planes - 1) * planeStride + (height - 1 + pair) * rowStride + 4 * vectors + width - 2;
            if (last >= end) {
                for (int i = 0; i <= pair; ++i)
                    responseBlocks<1>(out + (j + i) * outStride, base + (j + i) * rowStride, planeStride, rowStride,
                                      w, planes, height, width, bias, k, count);
                continue;
            }
            using PairFn = void (*)(double*, double*, int, const double*, std::size_t, std::size_t, const double*,
                                    int, int, int, double, const PlaneExtent*, int, int);
            using RowFn = void (*)(double*, int, const double*, std::size_t, std::size_t, const double*, int, int,
                                   int, double, const PlaneExtent*, int, int);
            static constexpr PairFn pairs[StripVectors] = {pairStrip<1>, pairStrip<2>, pairStrip<3>,
                                                           pairStrip<4>, pairStrip<5>, pairStrip<6>};
            static constexpr RowFn singles[StripVectors] = {rowStrip<1>, rowStrip<2>, rowStrip<3>,
                                                            rowStrip<4>, rowStrip<5>, rowStrip<6>};
            if (pair)
                pairs[vectors - 1](out + j * outStride + k, out + (j + 1) * outStride + k, n, src, planeStride,
                                   rowStride, w, planes, height, width, bias, ext, mx + k, my + j);
            else
                singles[vectors - 1](out + j * outStride + k, n, src, planeStride, rowStride, w, planes, height,
                                     width, bias, ext, mx + k, my + j);
        }
    }
}

bool avx2Available() {
    static const bool available = __builtin_cpu_supports("avx2") != 0;
    return available;
}
#else
bool avx2Available() { return false; }
#endif

using ResponseRowsFn = void (*)(double*, std::size_t, int, const double*, std::size_t, std::size_t, const double*,
                                int, int, int, double, int, const double*, const PlaneExtent*, int, int);

// The rows kernel of this CPU, chosen once.
ResponseRowsFn responseRowsKernel() {
#if defined(PARTDET_RESPONSE_AVX2)
    static const ResponseRowsFn chosen = avx2Available() ? responseRowsAvx2 : responseRowsPlain;
#else
    static const ResponseRowsFn chosen = responseRowsPlain;
#endif
    return chosen;
}

}  // namespace

void computeFilterResponsesReference(NodeWorkspace& nw, const PartModel& model, const FeaturePyramid& pyramid,
                                     const ScanOptions& options) {
    if (nw.pyramidLevel < 0 || nw.pyramidLevel >= static_cast<int>(pyramid.levels.size())) return;
    const ModelNode& node = model.nodes[static_cast<size_t>(nw.nodeId)];
    const FeatureMap& M = pyramid.levels[static_cast<size_t>(nw.pyramidLevel)].map;
    const int P = usablePlanes(node, M);
    const double bias = static_cast<double>(options.nodeBias) * node.bias;
    for (int j = 0; j < nw.rangeY; ++j) {
        for (int k = 0; k < nw.rangeX; ++k) {
            double sum = 0.0;
            for (int p = 0; p < P; ++p)
                for (int r = 0; r < node.height; ++r)
                    for (int c = 0; c < node.width; ++c)
                        sum += M(k + nw.offsetX + FeaturePadX + c, j + nw.offsetY + FeaturePadY + r, 0, p) *
                               node.hogWeights[static_cast<size_t>((p * node.height + r) * node.width + c)];
            nw.score(j, k) = sum + bias;
        }
    }
}

namespace {

// The extents a node's responses may skip by: those of its level map, or
// nullptr (every term added) when the node has a weight that is not finite or
// more planes than extents. Decided once per node and call.
const PlaneExtent* skipExtents(const NodeWorkspace& nw, const PartModel& model, const FeaturePyramid& pyramid,
                               const std::vector<PlaneExtent>& extents) {
    const ModelNode& node = model.nodes[static_cast<size_t>(nw.nodeId)];
    const FeatureMap& M = pyramid.levels[static_cast<size_t>(nw.pyramidLevel)].map;
    return static_cast<int>(extents.size()) >= usablePlanes(node, M) && allFinite(node.hogWeights) ? extents.data()
                                                                                                   : nullptr;
}

// Rows jFrom ... jTo - 1 of the node's responses, leaving out the terms
// outside the extents `ext` (nullptr: every term is added).
void responseRows(NodeWorkspace& nw, const PartModel& model, const FeaturePyramid& pyramid, float nodeBias, int jFrom,
                  int jTo, const PlaneExtent* ext) {
    const ModelNode& node = model.nodes[static_cast<size_t>(nw.nodeId)];
    const FeatureMap& M = pyramid.levels[static_cast<size_t>(nw.pyramidLevel)].map;
    const int P = usablePlanes(node, M);
    const int W = M.width();
    const int H = M.height();
    const int rx = nw.rangeX;
    const double bias = static_cast<double>(nodeBias) * node.bias;
    const double* weights = node.hogWeights.data();
    const int x0 = nw.offsetX + FeaturePadX;
    const int y0 = nw.offsetY + FeaturePadY;
    const std::size_t planeStride = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
    const double* end = M.data() + M.size();
    if (jTo <= jFrom) return;
    responseRowsKernel()(nw.score.row(jFrom), static_cast<std::size_t>(nw.score.cols()), jTo - jFrom,
                         M.data() + static_cast<std::size_t>(jFrom + y0) * W + x0, planeStride,
                         static_cast<std::size_t>(W), weights, P, node.height, node.width, bias, rx, end, ext, x0,
                         jFrom + y0);
}

bool hasResponses(const NodeWorkspace& nw, const FeaturePyramid& pyramid) {
    return nw.pyramidLevel >= 0 && nw.pyramidLevel < static_cast<int>(pyramid.levels.size()) && nw.rangeY > 0 &&
           nw.rangeX > 0;
}

// Multiply-adds of one response row of the node.
double rowWork(const NodeWorkspace& nw, const PartModel& model, const FeaturePyramid& pyramid) {
    const ModelNode& node = model.nodes[static_cast<size_t>(nw.nodeId)];
    const FeatureMap& M = pyramid.levels[static_cast<size_t>(nw.pyramidLevel)].map;
    return static_cast<double>(nw.rangeX) * node.width * node.height * usablePlanes(node, M);
}

// Rows of responses handed to one thread at a time: about this many
// multiply-adds per block (a few tens of microseconds), and below this much
// work in a whole call the calling thread does it alone.
constexpr double BlockWork = 1 << 17;
constexpr double ParallelWork = 1 << 19;

struct RowBlock {
    int node;
    int jFrom, jTo;
};

// Appends the row blocks of one node.
double addRowBlocks(std::vector<RowBlock>& blocks, int index, const NodeWorkspace& nw, const PartModel& model,
                    const FeaturePyramid& pyramid) {
    const double work = rowWork(nw, model, pyramid);
    // An even number of rows, so that rows go through the kernel in pairs.
    int rows = std::max(2, static_cast<int>(BlockWork / std::max(work, 1.0)));
    rows += rows % 2;
    for (int j = 0; j < nw.rangeY; j += rows) blocks.push_back({index, j, std::min(j + rows, nw.rangeY)});
    return work * nw.rangeY;
}

// One past the last map column and row that the kept positions of a node
// read: x0 + rangeX + width - 1, y0 + rangeY + height - 1.
int readEndX(const NodeWorkspace& nw, const PartModel& model) {
    return nw.offsetX + FeaturePadX + nw.rangeX + model.nodes[static_cast<size_t>(nw.nodeId)].width - 1;
}
int readEndY(const NodeWorkspace& nw, const PartModel& model) {
    return nw.offsetY + FeaturePadY + nw.rangeY + model.nodes[static_cast<size_t>(nw.nodeId)].height - 1;
}

// Extents of every plane of a level's map within the part read by the
// nodes, found once per call.
void levelExtents(const FeaturePyramid& pyramid, int level, int xEnd, int yEnd, std::vector<PlaneExtent>& out) {
    const FeatureMap& M = pyramid.levels[static_cast<size_t>(level)].map;
    findPlaneExtents(M, M.spectrum(), xEnd, yEnd, out);
}

}  // namespace

// Same sums as the reference, position by position in the same order; runs
// of positions along a row are summed together over contiguous map rows,
// leaving out terms on entries outside their plane's extent (zeros).
void computeFilterResponses(NodeWorkspace& nw, const PartModel& model, const FeaturePyramid& pyramid,
                            const ScanOptions& options) {
    computeFilterResponses(nw, model, pyramid, options, options.threads);
}

// Rows are independent: each is computed whole by one thread, exactly as in
// the sequential loop.
void computeFilterResponses(NodeWorkspace& nw, const PartModel& model, const FeaturePyramid& pyramid,
                            const ScanOptions& options, int threads) {
    if (nw.pyramidLevel < 0 || nw.pyramidLevel >= static_cast<int>(pyramid.levels.size())) return;
    if (!hasResponses(nw, pyramid)) return;
    std::vector<PlaneExtent> extents;
    levelExtents(pyramid, nw.pyramidLevel, readEndX(nw, model), readEndY(nw, model), extents);
    const PlaneExtent* ext = skipExtents(nw, model, pyramid, extents);
    if (threads <= 1 || rowWork(nw, model, pyramid) * nw.rangeY < ParallelWork) {
        responseRows(nw, model, pyramid, options.nodeBias, 0, nw.rangeY, ext);
        return;
    }
    std::vector<RowBlock> blocks;
    addRowBlocks(blocks, 0, nw, model, pyramid);
    sharedWorkerPool().run(static_cast<int>(blocks.size()), threads, [&](int i, int) {
        const RowBlock& b = blocks[static_cast<size_t>(i)];
        responseRows(nw, model, pyramid, options.nodeBias, b.jFrom, b.jTo, ext);
    });
}

void computeLevelResponses(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                           const ScanOptions& options) {
    computeLevelResponses(workspace, model, pyramid, options, options.threads);
}

// Every node writes only its own score map, and each of its rows is computed
// whole by one thread: the blocks of all nodes go to the threads together.
// The extents of each level the nodes use are found once.
void computeLevelResponses(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                           const ScanOptions& options, int threads) {
    std::vector<int> levels, xEnd, yEnd;
    std::vector<int> nodeExtents(workspace.nodes.size(), -1);
    for (size_t n = 0; n < workspace.nodes.size(); ++n) {
        const NodeWorkspace& nw = workspace.nodes[n];
        if (!hasResponses(nw, pyramid)) continue;
        auto at = std::find(levels.begin(), levels.end(), nw.pyramidLevel);
        if (at == levels.end()) {
            levels.push_back(nw.pyramidLevel);
            xEnd.push_back(0);
            yEnd.push_back(0);
            at = levels.end() - 1;
        }
        const size_t e = static_cast<size_t>(at - levels.begin());
        nodeExtents[n] = static_cast<int>(e);
        xEnd[e] = std::max(xEnd[e], readEndX(nw, model));
        yEnd[e] = std::max(yEnd[e], readEndY(nw, model));
    }
    std::vector<RowBlock> blocks;
    double work = 0.0;
    if (threads > 1) {
        for (size_t n = 0; n < workspace.nodes.size(); ++n)
            if (nodeExtents[n] >= 0)
                work += addRowBlocks(blocks, static_cast<int>(n), workspace.nodes[n], model, pyramid);
    }
    // A call too small to share is done on the calling thread, extents too.
    const bool shared = threads > 1 && work >= ParallelWork;
    std::vector<std::vector<PlaneExtent>> extents(levels.size());
    int planes = 0;
    for (size_t e = 0; e < levels.size(); ++e) {
        const int P = pyramid.levels[static_cast<size_t>(levels[e])].map.spectrum();
        extents[e].assign(static_cast<size_t>(P), PlaneExtent{});
        planes = std::max(planes, P);
    }
    // One task per level and plane (each writes its own entry).
    const int tasks = static_cast<int>(levels.size()) * planes;
    sharedWorkerPool().run(tasks, shared ? threads : 1, [&](int t, int) {
        const size_t e = static_cast<size_t>(t / planes);
        const int p = t % planes;
        if (p >= static_cast<int>(extents[e].size())) return;
        extents[e][static_cast<size_t>(p)] =
            planeExtent(pyramid.levels[static_cast<size_t>(levels[e])].map, p, xEnd[e], yEnd[e]);
    });
    std::vector<const PlaneExtent*> nodeSkip(workspace.nodes.size(), nullptr);
    for (size_t n = 0; n < workspace.nodes.size(); ++n)
        if (nodeExtents[n] >= 0)
            nodeSkip[n] = skipExtents(workspace.nodes[n], model, pyramid, extents[static_cast<size_t>(nodeExtents[n])]);
    if (!shared) {
        for (size_t n = 0; n < workspace.nodes.size(); ++n)
            if (nodeExtents[n] >= 0)
                responseRows(workspace.nodes[n], model, pyramid, options.nodeBias, 0, workspace.nodes[n].rangeY,
                             nodeSkip[n]);
        return;
    }
    sharedWorkerPool().run(static_cast<int>(blocks.size()), threads, [&](int i, int) {
        const RowBlock& b = blocks[static_cast<size_t>(i)];
        responseRows(workspace.nodes[static_cast<size_t>(b.node)], model, pyramid, options.nodeBias, b.jFrom, b.jTo,
                     nodeSkip[static_cast<size_t>(b.node)]);
    });
}

BoxI placementBox(const NodeWorkspace& nw, const PartModel& model, const FeaturePyramid& pyramid, int k, int j) {
    const ModelNode& node = model.nodes[static_cast<size_t>(nw.nodeId)];
    const double sigma = pyramid.levels[static_cast<size_t>(nw.pyramidLevel)].scale;
    const int s = pyramid.cellSize;
    const double fx = static_cast<double>(s * (k + nw.offsetX)) / sigma;
    const double fy = static_cast<double>(s * (j + nw.offsetY)) / sigma;
    BoxI box;
    box.x1 = static_cast<int>(fx + 0.5);
    box.y1 = static_cast<int>(fy + 0.5);
    box.x2 = static_cast<int>(static_cast<double>(s * node.width) / sigma + fx + 0.5 + 1);
    box.y2 = static_cast<int>(static_cast<double>(s * node.height) / sigma + fy + 0.5 + 1);
    return box;
}

const std::vector<int>& scannedRoots(const PartModel& model, const DetectorWorkspace& workspace) {
    if (model.rootGroup < 0 || model.rootGroup >= static_cast<int>(workspace.scanGroupIds.size())) return noRoots;
    const int g = workspace.scanGroupIds[static_cast<size_t>(model.rootGroup)];
    if (g < 0 || g >= static_cast<int>(model.groups.size())) return noRoots;
    return model.groups[static_cast<size_t>(g)].nodeIds;
}

namespace {

// score(j, k) += c.score(j * G, k * G) over the node's ranges, for every
// child c in children order.
void addChildren(const PartModel& model, DetectorWorkspace& workspace, int nodeId) {
    const ModelNode& node = model.nodes[static_cast<size_t>(nodeId)];
    NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(nodeId)];
    const int G = levelStep(model, node.level);
    for (int c : node.children) {
        const NodeWorkspace& cw = workspace.nodes[static_cast<size_t>(c)];
        for (int j = 0; j < nw.rangeY; ++j) {
            double* dst = nw.score.row(j);
            const double* src = cw.score.row(j * G);
            for (int k = 0; k < nw.rangeX; ++k) dst[k] += src[k * G];
        }
    }
}

bool transforms(const PartModel& model, const DetectorWorkspace& workspace, int nodeId) {
    const NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(nodeId)];
    return hasFourShapeWeights(model.nodes[static_cast<size_t>(nodeId)]) && nw.rangeX > 0 && nw.rangeY > 0;
}

// The nodes reached from the scanned roots, grouped by depth below their root
// (roots at depth 0). False when a node id is out of range or a node is
// reached twice (then the walk is not a set of separate trees).
bool collectDepth(const PartModel& model, int id, size_t depth, std::vector<char>& seen,
                  std::vector<std::vector<int>>& byDepth) {
    if (id < 0 || id >= static_cast<int>(model.nodes.size()) || seen[static_cast<size_t>(id)]) return false;
    seen[static_cast<size_t>(id)] = 1;
    if (byDepth.size() <= depth) byDepth.resize(depth + 1);
    byDepth[depth].push_back(id);
    for (int c : model.nodes[static_cast<size_t>(id)].children)
        if (!collectDepth(model, c, depth + 1, seen, byDepth)) return false;
    return true;
}

bool treeDepths(const PartModel& model, const DetectorWorkspace& workspace, std::vector<std::vector<int>>& byDepth) {
    if (workspace.nodes.size() < model.nodes.size()) return false;
    std::vector<char> seen(model.nodes.size(), 0);
    for (int root : scannedRoots(model, workspace))
        if (!collectDepth(model, root, 0, seen, byDepth)) return false;
    return true;
}

TransformScratch& slotScratch(DetectorWorkspace& workspace, int slot) {
    return slot == 0 ? workspace.scratch : workspace.slotScratch[static_cast<size_t>(slot - 1)];
}

void transformNode(const ModelNode& node, NodeWorkspace& nw, TransformScratch& sc);

}  // namespace

// A node's final map depends only on its own responses and the final maps of
// its children, so the nodes of one depth are independent once the deeper
// depths are done. Each node is added into and transformed by one thread with
// the sequential operations, in the sequential order of its children.
void passMessages(const PartModel& model, const FeaturePyramid& /*pyramid*/, DetectorWorkspace& workspace,
                  int threads) {
    std::vector<std::vector<int>> byDepth;
    if (threads <= 1 || !treeDepths(model, workspace, byDepth)) {
        for (int root : scannedRoots(model, workspace)) processNode(model, workspace, root);
        return;
    }
    WorkerPool& pool = sharedWorkerPool();
    std::vector<int> transformed;
    for (size_t d = byDepth.size(); d-- > 0;) {
        const std::vector<int>& ids = byDepth[d];
        const bool anyChildren = std::any_of(ids.begin(), ids.end(), [&](int id) {
            return !model.nodes[static_cast<size_t>(id)].children.empty();
        });
        if (anyChildren)
            pool.run(static_cast<int>(ids.size()), threads,
                     [&](int i, int) { addChildren(model, workspace, ids[static_cast<size_t>(i)]); });
        transformed.clear();
        for (int id : ids)
            if (transforms(model, workspace, id)) transformed.push_back(id);
        if (transformed.empty()) continue;
        const int slots = std::min(threads, static_cast<int>(transformed.size()));
        if (static_cast<int>(workspace.slotScratch.size()) < slots - 1)
            workspace.slotScratch.resize(static_cast<size_t>(slots - 1));
        watches.solverAndTransforms.start();
        pool.run(static_cast<int>(transformed.size()), slots, [&](int i, int slot) {
            const int id = transformed[static_cast<size_t>(i)];
            transformNode(model.nodes[static_cast<size_t>(id)], workspace.nodes[static_cast<size_t>(id)],
                          slotScratch(workspace, slot));
        });
        watches.solverAndTransforms.stop();
    }
}

void processNode(const PartModel& model, DetectorWorkspace& workspace, int nodeId) {
    const ModelNode& node = model.nodes[static_cast<size_t>(nodeId)];
    NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(nodeId)];
    const int G = levelStep(model, node.level);
    for (int c : node.children) {
        processNode(model, workspace, c);
        const NodeWorkspace& cw = workspace.nodes[static_cast<size_t>(c)];
        for (int j = 0; j < nw.rangeY; ++j) {
            double* dst = nw.score.row(j);
            const double* src = cw.score.row(j * G);
            for (int k = 0; k < nw.rangeX; ++k) dst[k] += src[k * G];
        }
    }
    distanceTransform(model, workspace, nodeId);
}

void distanceTransformReference(const PartModel& model, DetectorWorkspace& workspace, int nodeId) {
    const ModelNode& node = model.nodes[static_cast<size_t>(nodeId)];
    if (!hasFourShapeWeights(node)) return;
    NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(nodeId)];
    const double w0 = node.shapeWeights[0], w1 = node.shapeWeights[1];
    const double w2 = node.shapeWeights[2], w3 = node.shapeWeights[3];
    const int hx = node.width - 1, hy = node.height - 1;
    const int Rx = std::max(nw.rangeX, 0), Ry = std::max(nw.rangeY, 0);

    Grid<double> S = nw.score;
    watches.solverAndTransforms.start();
    Grid<double> T(Ry, Rx);
    Grid<int> I(Ry, Rx), J(Ry, Rx);
    for (int y = 0; y < Ry; ++y) {
        for (int X = 0; X < Rx; ++X) {
            const int a = X + node.anchorX;
            int lo = std::max(a - hx, 0);
            int hi = std::min(a + hx, Rx - 1);
            if (lo > hi) lo = hi = emptyWindowCandidate(hi);
            double best = 0.0;
            int bestX = lo;
            for (int xp = lo; xp <= hi; ++xp) {
                const int d = a - xp;
                const double v = S(y, xp) - w0 * static_cast<double>(d * d) - w1 * static_cast<double>(d);
                if (xp == lo || v > best) {
                    best = v;
                    bestX = xp;
                }
            }
            T(y, X) = best;
            I(y, X) = bestX;
        }
    }
    for (int X = 0; X < Rx; ++X) {
        for (int Y = 0; Y < Ry; ++Y) {
            const int b = Y + node.anchorY;
            int lo = std::max(b - hy, 0);
            int hi = std::min(b + hy, Ry - 1);
            if (lo > hi) lo = hi = emptyWindowCandidate(hi);
            double best = 0.0;
            int bestY = lo;
            for (int yp = lo; yp <= hi; ++yp) {
                const int d = b - yp;
                const double v = T(yp, X) - w2 * static_cast<double>(d * d) - w3 * static_cast<double>(d);
                if (yp == lo || v > best) {
                    best = v;
                    bestY = yp;
                }
            }
            nw.score(Y, X) = best;
            J(Y, X) = bestY;
        }
    }
    for (int Y = 0; Y < Ry; ++Y)
        for (int X = 0; X < Rx; ++X) {
            nw.argmaxY(Y, X) = J(Y, X);
            nw.argmaxX(Y, X) = I(J(Y, X), X);
        }
    watches.solverAndTransforms.stop();
}

void distanceTransform(const PartModel& model, DetectorWorkspace& workspace, int nodeId) {
    if (!transforms(model, workspace, nodeId)) return;
    watches.solverAndTransforms.start();
    transformNode(model.nodes[static_cast<size_t>(nodeId)], workspace.nodes[static_cast<size_t>(nodeId)],
                  workspace.scratch);
    watches.solverAndTransforms.stop();
}

namespace {

// Same candidates, values and tie rule as the reference. The row pass takes
// the candidate x' = X + anchorX + delta for a fixed displacement delta over
// a whole run of X at once; the column pass takes candidate row y' for a whole
// row of X at once. Candidates still arrive in increasing x' (y') for every
// output, so "strictly larger replaces" keeps the smallest x' (y').
//
// The transform of a node with four shape weights and non-empty ranges, with
// the given scratch storage (its earlier contents do not matter: every entry
// read is written first).
void transformNode(const ModelNode& node, NodeWorkspace& nw, TransformScratch& sc) {
    const double w0 = node.shapeWeights[0], w1 = node.shapeWeights[1];
    const double w2 = node.shapeWeights[2], w3 = node.shapeWeights[3];
    const int ax = node.anchorX, ay = node.anchorY;
    const int hx = node.width - 1, hy = node.height - 1;
    const int Rx = nw.rangeX, Ry = nw.rangeY;
    ensureScratch(sc, nw.score.rows());

    // Row pass: score -> values / columns.
    for (int y = 0; y < Ry; ++y) {
        const double* S = nw.score.row(y);
        double* T = sc.values.row(y);
        double* I = sc.columns.row(y);  // column indices, held as doubles so that
                                        // value and index selects vectorise together
        for (int X = 0; X < Rx; ++X) {
            const int a = X + ax;
            int lo = std::max(a - hx, 0);
            const int hi = std::min(a + hx, Rx - 1);
            if (lo > hi) lo = emptyWindowCandidate(hi);
            const int d = a - lo;
            T[X] = S[lo] - w0 * static_cast<double>(d * d) - w1 * static_cast<double>(d);
            I[X] = lo;
        }
        // Remaining candidates: x' > lo(X) and x' <= hi(X), i.e. 1 <= x' <= Rx - 1
        // and -hx < delta <= hx. Empty windows fall outside these bounds.
        for (int delta = -hx + 1; delta <= hx; ++delta) {
            const int d = -delta;
            const double q = w0 * static_cast<double>(d * d);
            const double l = w1 * static_cast<double>(d);
            const int shift = ax + delta;
            const int xFrom = std::max(0, 1 - shift);
            const int xTo = std::min(Rx - 1, Rx - 1 - shift);
            if (xTo >= xFrom)
                takeBetter(T + xFrom, I + xFrom, S + shift + xFrom, q, l, static_cast<double>(xFrom + shift), 1.0,
                           xTo - xFrom + 1);
        }
    }

    // Column pass: values -> score / rows.
    for (int Y = 0; Y < Ry; ++Y) {
        const int b = Y + ay;
        int lo = std::max(b - hy, 0);
        int hi = std::min(b + hy, Ry - 1);
        if (lo > hi) lo = hi = emptyWindowCandidate(hi);
        double* out = nw.score.row(Y);
        double* Jrow = sc.rows.row(Y);
        {
            const int d = b - lo;
            const double q = w2 * static_cast<double>(d * d);
            const double l = w3 * static_cast<double>(d);
            const double* T = sc.values.row(lo);
            for (int X = 0; X < Rx; ++X) {
                out[X] = T[X] - q - l;
                Jrow[X] = lo;
            }
        }
        for (int yp = lo + 1; yp <= hi; ++yp) {
            const int d = b - yp;
            const double q = w2 * static_cast<double>(d * d);
            const double l = w3 * static_cast<double>(d);
            const double* T = sc.values.row(yp);
            takeBetter(out, Jrow, T, q, l, static_cast<double>(yp), 0.0, Rx);
        }
        int* ay_ = nw.argmaxY.row(Y);
        int* ax_ = nw.argmaxX.row(Y);
        for (int X = 0; X < Rx; ++X) {
            const int yp = static_cast<int>(Jrow[X]);
            ay_[X] = yp;
            ax_[X] = static_cast<int>(sc.columns(yp, X));
        }
    }
}

}  // namespace

void recoverPlacements(PlacementRecord& target, const PartModel& model, const DetectorWorkspace& workspace,
                       int rootId, int k, int j) {
    const int n = static_cast<int>(model.nodes.size());
    std::vector<int>& pos = target.partPositions;
    pos.assign(static_cast<size_t>(2 * n), -1);
    pos[static_cast<size_t>(2 * rootId)] = k;
    pos[static_cast<size_t>(2 * rootId + 1)] = j;

    const int comp = target.component;
    if (target.shapeFeatures != nullptr && comp >= 0 &&
        comp < static_cast<int>(model.componentShapeLength.size())) {
        std::fill(target.shapeFeatures, target.shapeFeatures + model.componentShapeLength[static_cast<size_t>(comp)],
                  0.0);
    }

    for (int id = 0; id < n; ++id) {
        const int col = pos[static_cast<size_t>(2 * id)];
        const int row = pos[static_cast<size_t>(2 * id + 1)];
        if (col < 0 || row < 0) continue;
        const ModelNode& node = model.nodes[static_cast<size_t>(id)];
        const int G = model.levelScale[static_cast<size_t>(node.level)];
        const int X = G * col;
        const int Y = G * row;
        for (int c : node.children) {
            const ModelNode& child = model.nodes[static_cast<size_t>(c)];
            const NodeWorkspace& cw = workspace.nodes[static_cast<size_t>(c)];
            const int cx = cw.argmaxX(Y, X);
            const int cy = cw.argmaxY(Y, X);
            pos[static_cast<size_t>(2 * c)] = cx;
            pos[static_cast<size_t>(2 * c + 1)] = cy;
            if (target.shapeFeatures != nullptr && hasFourShapeWeights(child)) {
                const float qx = static_cast<float>(child.anchorX + X - cx);
                const float qy = static_cast<float>(child.anchorY + Y - cy);
                double* f = target.shapeFeatures + child.shapeOffset;
                f[0] = -(qx * qx);
                f[1] = -qx;
                f[2] = -(qy * qy);
                f[3] = -qy;
            }
        }
    }

    for (int id = 0; id < n; ++id) {
        int& col = pos[static_cast<size_t>(2 * id)];
        int& row = pos[static_cast<size_t>(2 * id + 1)];
        if (col < 0 || row < 0) continue;
        const NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(id)];
        col += nw.offsetX + FeaturePadX;
        row += nw.offsetY + FeaturePadY;
    }
}

void findLevelExtents(const FeaturePyramid& pyramid, int level, std::vector<PlaneExtent>& out) {
    const FeatureMap& M = pyramid.levels[static_cast<size_t>(level)].map;
    findPlaneExtents(M, M.spectrum(), M.width(), M.height(), out);
}

void computeFilterResponseBlock(NodeWorkspace& nw, const PartModel& model, const FeaturePyramid& pyramid,
                                float nodeBias, int jFrom, int jTo, int kFrom, int kTo,
                                const std::vector<PlaneExtent>& extents) {
    if (!hasResponses(nw, pyramid) || kTo <= kFrom || jTo <= jFrom) return;
    const int j = jFrom;
    const ModelNode& node = model.nodes[static_cast<size_t>(nw.nodeId)];
    const FeatureMap& M = pyramid.levels[static_cast<size_t>(nw.pyramidLevel)].map;
    const int P = usablePlanes(node, M);
    const int W = M.width();
    const int H = M.height();
    const double bias = static_cast<double>(nodeBias) * node.bias;
    const int x0 = nw.offsetX + FeaturePadX + kFrom;
    const int y0 = nw.offsetY + FeaturePadY + j;
    const std::size_t planeStride = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
    const PlaneExtent* ext = static_cast<int>(extents.size()) >= P ? extents.data() : nullptr;
    responseRowsKernel()(nw.score.row(j) + kFrom, static_cast<std::size_t>(nw.score.cols()), jTo - jFrom,
                         M.data() + static_cast<std::size_t>(y0) * W + x0, planeStride, static_cast<std::size_t>(W),
                         node.hogWeights.data(), P, node.height, node.width, bias, kTo - kFrom, M.data() + M.size(),
                         ext, x0, y0);
}

}  // namespace partdet
