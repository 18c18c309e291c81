// Exact skipping: bounds of every root position, responses and transforms
// only where a position asked for needs them.

#include "detect/ExactScan.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <limits>
#include <vector>

#include "core/WorkerPool.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace partdet {

namespace {

// Resolution step between a node's tree level and its children's.
int childStep(const PartModel& model, int level) {
    if (level < 0 || level + 1 >= static_cast<int>(model.levelOctave.size())) return 1;
    return 1 << (model.levelOctave[static_cast<size_t>(level + 1)] - model.levelOctave[static_cast<size_t>(level)]);
}

// The transform's candidates for output a (= X + anchor) over a range of R
// positions with half-window h: lo ... hi, or the single candidate of an
// empty window (hi, 0 when hi < 0), as distanceTransform takes them.
struct Window {
    int lo, hi;
};
Window transformWindow(int a, int h, int R) {
    int lo = std::max(a - h, 0), hi = std::min(a + h, R - 1);
    if (lo > hi) lo = hi = hi < 0 ? 0 : hi;
    return {lo, hi};
}

// Grids of the current scan's map side (side x side).
template <typename T>
void ensureGrid(Grid<T>& g, int side) {
    if (g.rows() != side || g.cols() != side) g.assign(side, side);
}

bool finite(const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

bool finiteNode(const ModelNode& n) { return finite(n.hogWeights) && finite(n.shapeWeights) && std::isfinite(n.bias); }

// Feature planes both the map and the weights provide (as the responses use).
int planesOf(const ModelNode& node, const FeatureMap& map) {
    const size_t cells = static_cast<size_t>(node.width) * static_cast<size_t>(node.height);
    if (cells == 0) return 0;
    return static_cast<int>(std::min(static_cast<size_t>(map.spectrum()), node.hogWeights.size() / cells));
}

// Advances a stamp; when it wraps, the grids it marks are cleared.
template <typename Clear>
void nextStamp(unsigned& stamp, Clear clear) {
    if (++stamp == 0) {
        clear();
        stamp = 1;
    }
}

// Cell norms of level e's map over the part the children read: their
// maximum, whether every entry read is >= 0, and the map in single
// precision for the bound's responses.
void levelNorms(ExactScanState& st, const FeatureMap& M, int xEnd, int yEnd) {
    const int W = std::min(M.width(), xEnd), H = std::min(M.height(), yEnd);
    st.norms.assign(std::max(H, 0), std::max(W, 0));
    st.normsNonNegative = true;
    st.normsMax = 0.0;
    st.floatStride = std::max(W, 0) + 64;
    st.floatRows = std::max(H, 0);
    st.floatMap.assign(static_cast<size_t>(M.spectrum()) * st.floatStride * st.floatRows, 0.0f);
    if (W <= 0 || H <= 0) return;
    for (int p = 0; p < M.spectrum(); ++p) {
        const double* plane = M.plane(p);
        float* out = st.floatMap.data() + static_cast<size_t>(p) * st.floatStride * st.floatRows;
        for (int y = 0; y < H; ++y) {
            const double* src = plane + static_cast<size_t>(y) * M.width();
            double* dst = st.norms.row(y);
            float* f = out + static_cast<size_t>(y) * st.floatStride;
            bool nonNegative = true;
            for (int x = 0; x < W; ++x) {
                dst[x] += src[x] * src[x];
                f[x] = static_cast<float>(src[x]);
                nonNegative = nonNegative && src[x] >= 0.0;
            }
            st.normsNonNegative = st.normsNonNegative && nonNegative;
        }
    }
    for (int y = 0; y < H; ++y) {
        double* row = st.norms.row(y);
        for (int x = 0; x < W; ++x) {
            row[x] = std::sqrt(row[x]);
            st.normsMax = std::max(st.normsMax, row[x]);
        }
    }
}

// One row of bound responses without bias: out[k] = sum over planes p of
// (the single-precision sum over r < height, c < width of
// w[(p * height + r) * width + c] * src(p, r)[k + c]), the plane sums added
// in double precision, for k < count, src(p, r) = base + p * planeStride +
// r * rowStride. Plain loop (the reference of the vector kernel; both are
// within the same rounding bound of the exact sum, not the same bits).
void boundRowPlain(double* out, int count, const float* base, size_t planeStride, size_t rowStride, const float* w,
                   int planes, int height, int width, const PlaneExtent*, int, int) {
    for (int k = 0; k < count; ++k) {
        double total = 0.0;
        for (int p = 0; p < planes; ++p) {
            float a = 0.0f;
            for (int r = 0; r < height; ++r)
                for (int c = 0; c < width; ++c)
                    a += w[(p * height + r) * width + c] * base[p * planeStride + r * rowStride + k + c];
            total += static_cast<double>(a);
        }
        out[k] = total;
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
#define PARTDET_BOUND_AVX2 1
// Strips of 8 V positions in registers, fused multiply-adds within a plane
// (eight independent chains keep both units busy), plane sums added in
// double in memory; terms on zero entries outside a plane's extent left out
// (their products are zeros).
template <int V>
__attribute__((target("avx2,fma"))) void boundStrip(double* out, int n, const float* src, size_t planeStride,
                                                    size_t rowStride, const float* w, int planes, int height,
                                                    int width, const PlaneExtent* ext, int mx, int my) {
    alignas(32) double t[8 * V];
    for (int i = 0; i < 8 * V; ++i) t[i] = 0.0;
    for (int p = 0; p < planes; ++p, src += planeStride, w += height * width) {
        const PlaneExtent& e = ext[p];
        const int rLo = std::max(0, e.y0 - my), rHi = std::min(height - 1, e.y1 - 1 - my);
        const int cLo = std::max(0, e.x0 - mx - 8 * V + 1), cHi = std::min(width, e.x1 - mx);
        if (rLo > rHi || cLo >= cHi) continue;
        __m256 a[V];
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) a[v] = _mm256_setzero_ps();
        for (int r = rLo; r <= rHi; ++r) {
            const float* row = src + r * rowStride;
            const float* wr = w + r * width;
            for (int c = cLo; c < cHi; ++c) {
                const __m256 u = _mm256_broadcast_ss(wr + c);
#pragma GCC unroll 8
                for (int v = 0; v < V; ++v) a[v] = _mm256_fmadd_ps(_mm256_loadu_ps(row + c + 8 * v), u, a[v]);
            }
        }
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            double* d = t + 8 * v;
            _mm256_store_pd(d, _mm256_add_pd(_mm256_load_pd(d), _mm256_cvtps_pd(_mm256_castps256_ps128(a[v]))));
            _mm256_store_pd(d + 4,
                            _mm256_add_pd(_mm256_load_pd(d + 4), _mm256_cvtps_pd(_mm256_extractf128_ps(a[v], 1))));
        }
    }
    for (int i = 0; i < n; ++i) out[i] = t[i];
}

__attribute__((target("avx2,fma"))) void boundRowAvx2(double* out, int count, const float* base, size_t planeStride,
                                                      size_t rowStride, const float* w, int planes, int height,
                                                      int width, const PlaneExtent* ext, int mx, int my) {
    using StripFn = void (*)(double*, int, const float*, size_t, size_t, const float*, int, int, int,
                             const PlaneExtent*, int, int);
    static constexpr StripFn strips[8] = {boundStrip<1>, boundStrip<2>, boundStrip<3>, boundStrip<4>,
                                          boundStrip<5>, boundStrip<6>, boundStrip<7>, boundStrip<8>};
    for (int k = 0; k < count; k += 64) {
        const int n = std::min(64, count - k);
        strips[(n + 7) / 8 - 1](out + k, n, base + k, planeStride, rowStride, w, planes, height, width, ext, mx + k,
                                my);
    }
}
#endif

using BoundRowFn = void (*)(double*, int, const float*, size_t, size_t, const float*, int, int, int,
                            const PlaneExtent*, int, int);
BoundRowFn boundRowKernel() {
#if defined(PARTDET_BOUND_AVX2)
    static const BoundRowFn chosen =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? boundRowAvx2 : boundRowPlain;
#else
    static const BoundRowFn chosen = boundRowPlain;
#endif
    return chosen;
}

// floor(a / b) for b > 0.
int floorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The transform's row pass of the upper and lower brackets mid +- error of
// a child's responses (range Rx) at the root columns X = G k, k < count:
// hi[k] (lo[k]) = the largest (V[x'] - q(d)) - l(d), d = X + ax - x', over
// X's window, V the bracket, with the dense transform's expressions, so
// that the brackets give bounds of the dense row pass (every IEEE
// operation is monotone). The brackets are split by column phase mod G
// first (into `phases`, 2 G ceil(Rx / G) entries), so that every candidate
// offset reads contiguous entries.
void rowPassAtRoots(double* hi, double* lo, const double* mid, double error, int Rx, int G, int count, int ax,
                    int hx, double w0, double w1, std::vector<double>& phases) {
    const size_t n = static_cast<size_t>((Rx + G - 1) / G);
    double* up = phases.data();
    double* down = phases.data() + static_cast<size_t>(G) * n;
    for (int x = 0; x < Rx; ++x) {
        const size_t at = static_cast<size_t>(x % G) * n + static_cast<size_t>(x / G);
        up[at] = mid[x] + error;
        down[at] = mid[x] - error;
    }
    for (int k = 0; k < count; ++k) {
        const int a = k * G + ax;
        const Window win = transformWindow(a, hx, Rx);
        const int d = a - win.lo;
        const size_t at = static_cast<size_t>(win.lo % G) * n + static_cast<size_t>(win.lo / G);
        hi[k] = up[at] - w0 * static_cast<double>(d * d) - w1 * static_cast<double>(d);
        lo[k] = down[at] - w0 * static_cast<double>(d * d) - w1 * static_cast<double>(d);
    }
    for (int delta = -hx + 1; delta <= hx; ++delta) {
        const int d = -delta;
        const double q = w0 * static_cast<double>(d * d);
        const double l = w1 * static_cast<double>(d);
        const int shift = ax + delta;  // x' = G k + shift, taken when 1 <= x' <= Rx - 1
        const int kFrom = std::max(0, -floorDiv(shift - 1, G));
        const int kTo = std::min(count - 1, floorDiv(Rx - 1 - shift, G));
        if (kTo < kFrom) continue;
        const int phase = ((shift % G) + G) % G, step = floorDiv(shift, G);
        const double* U = up + static_cast<size_t>(phase) * n;
        const double* L = down + static_cast<size_t>(phase) * n;
        for (int k = kFrom; k <= kTo; ++k) {
            hi[k] = std::max(hi[k], U[k + step] - q - l);
            lo[k] = std::max(lo[k], L[k + step] - q - l);
        }
    }
}

// Per level set-up of a child: its grids, single-precision weights, bias
// term and response error (lower = mid - error <= dense response <= mid +
// error).
// Returns false when single precision could overflow (then the level is
// scanned without bounds).
bool childSetUp(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid, int child,
                const ScanOptions& options) {
    ExactScanState& st = workspace.exact;
    const ModelNode& node = model.nodes[static_cast<size_t>(child)];
    const NodeWorkspace& cw = workspace.nodes[static_cast<size_t>(child)];
    ExactNodeState& cs = st.nodes[static_cast<size_t>(child)];
    for (Grid<double>* g : {&cs.bound, &cs.windowMax, &cs.windowMin, &cs.rootBound, &cs.rowValue}) ensureGrid(*g, st.side);
    ensureGrid(cs.computed, st.side);
    ensureGrid(cs.rowDone, st.side);
    ensureGrid(cs.rowArg, st.side);
    if (cw.pyramidLevel < 0 || cw.pyramidLevel >= static_cast<int>(pyramid.levels.size())) return true;
    const FeatureMap& M = pyramid.levels[static_cast<size_t>(cw.pyramidLevel)].map;
    // The sum of |w cell|, which with the largest cell norm bounds
    // sum |w x| of every response (Cauchy-Schwarz per cell).
    const int P = planesOf(node, M), w = node.width, h = node.height;
    double weightSize = 0.0;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            double all = 0.0;
            for (int p = 0; p < P; ++p) {
                const double v = node.hogWeights[static_cast<size_t>((p * h + r) * w + c)];
                all += v * v;
            }
            weightSize += std::sqrt(all);
        }
    cs.planes = P;
    cs.floatWeights.resize(static_cast<size_t>(P) * static_cast<size_t>(h * w));
    for (size_t i = 0; i < cs.floatWeights.size(); ++i) cs.floatWeights[i] = static_cast<float>(node.hogWeights[i]);
    cs.biasTerm = static_cast<double>(options.nodeBias) * node.bias;
    // Each plane's sum of k = height x width products in single precision:
    // weights and entries rounded once (relative 2^-24 each), then k fused
    // steps, within (k + 3) 2^-24 of the plane's sum |w x|; the plane sums
    // added in double and the dense double sum each within (n + 2) 2^-53
    // of sum |w x| <= sumSize (n = planes x k terms). The error is taken
    // twice that, plus the roundings of adding the bias.
    const double k = static_cast<double>(h) * w, n = static_cast<double>(P) * k;
    const double sumSize = weightSize * st.normsMax * (1.0 + 1e-6);
    cs.error = 2.0 * ((k + 3.0) * std::ldexp(1.0, -24) + (n + 2.0) * std::ldexp(1.0, -53)) * sumSize +
               1e-12 * (1.0 + std::fabs(cs.biasTerm) + sumSize);
    // Far below the single-precision range, and every weight and entry
    // either representable or below its smallest normal numbers (whose
    // absolute errors the 1e-12 term covers).
    return sumSize < 1e20 && std::fabs(cs.biasTerm) < 1e20;
}

// Single-precision responses (mid values, bias included) of a child's rows
// yFrom ... yTo - 1.
void childResponseRows(DetectorWorkspace& workspace, const PartModel& model, int child, int yFrom, int yTo) {
    ExactScanState& st = workspace.exact;
    const ModelNode& node = model.nodes[static_cast<size_t>(child)];
    const NodeWorkspace& cw = workspace.nodes[static_cast<size_t>(child)];
    ExactNodeState& cs = st.nodes[static_cast<size_t>(child)];
    const int Rx = cw.rangeX;
    const int x0 = cw.offsetX + FeaturePadX, y0 = cw.offsetY + FeaturePadY;
    const size_t rowStride = static_cast<size_t>(st.floatStride);
    const size_t planeStride = rowStride * static_cast<size_t>(st.floatRows);
    const PlaneExtent* ext = static_cast<int>(st.extents.size()) >= cs.planes ? st.extents.data() : nullptr;
    const BoundRowFn kernel = ext != nullptr ? boundRowKernel() : boundRowPlain;
    for (int y = yFrom; y < yTo; ++y) {
        double* mid = cs.bound.row(y);
        kernel(mid, Rx, st.floatMap.data() + static_cast<size_t>(y0 + y) * rowStride + x0, planeStride, rowStride,
               cs.floatWeights.data(), cs.planes, node.height, node.width, ext, x0, y0 + y);
        for (int x = 0; x < Rx; ++x) mid[x] += cs.biasTerm;
    }
}

// The row passes of both bounds at the root columns and the bound of the
// child's transform value at every root position: rootBound(j, k) >= the
// dense value at (G j, G k).
void childPasses(DetectorWorkspace& workspace, const PartModel& model, int root, int child) {
    ExactScanState& st = workspace.exact;
    const ModelNode& node = model.nodes[static_cast<size_t>(child)];
    const NodeWorkspace& cw = workspace.nodes[static_cast<size_t>(child)];
    const NodeWorkspace& rw = workspace.nodes[static_cast<size_t>(root)];
    ExactNodeState& cs = st.nodes[static_cast<size_t>(child)];
    const int Rx = cw.rangeX, Ry = cw.rangeY, rRx = rw.rangeX, rRy = rw.rangeY;
    if (rRx <= 0 || rRy <= 0 || Rx <= 0 || Ry <= 0) return;
    const int G = childStep(model, model.nodes[static_cast<size_t>(root)].level);
    const double w0 = node.shapeWeights[0], w1 = node.shapeWeights[1];
    const double w2 = node.shapeWeights[2], w3 = node.shapeWeights[3];
    std::vector<double> phases(2 * static_cast<size_t>(G) * static_cast<size_t>((Rx + G - 1) / G));
    for (int y = 0; y < Ry; ++y)
        rowPassAtRoots(cs.windowMax.row(y), cs.windowMin.row(y), cs.bound.row(y), cs.error, Rx, G, rRx,
                       node.anchorX, node.width - 1, w0, w1, phases);
    // Column pass of the upper row passes at the root positions.
    const int hy = node.height - 1;
    for (int j = 0; j < rRy; ++j) {
        const int b = j * G + node.anchorY;
        const Window win = transformWindow(b, hy, Ry);
        double* out = cs.rootBound.row(j);
        for (int y = win.lo; y <= win.hi; ++y) {
            const int d = b - y;
            const double q = w2 * static_cast<double>(d * d);
            const double l = w3 * static_cast<double>(d);
            const double* T = cs.windowMax.row(y);
            if (y == win.lo)
                for (int k = 0; k < rRx; ++k) out[k] = T[k] - q - l;
            else
                for (int k = 0; k < rRx; ++k) out[k] = std::max(out[k], T[k] - q - l);
        }
    }
}

// The dense response of a child at (y, x), computed once per level.
inline void ensureResponse(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                           NodeWorkspace& cw, ExactNodeState& cs, int y, int x, const ScanOptions& options) {
    unsigned& done = cs.computed(y, x);
    if (done == workspace.exact.level) return;
    computeFilterResponseBlock(cw, model, pyramid, options.nodeBias, y, y + 1, x, x + 1, workspace.exact.extents);
    done = workspace.exact.level;
}

// The transform value of child `child` at (G j, G k) for each position of
// `mine` (its root's), into values[p * stride + slot], with the dense
// argmaxes. Only candidates whose bounds reach the best lower bound can be
// the maximum (every other one is strictly below it), so only their
// responses are computed, and only for the rows that can hold the maximum.
void resolveChild(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid, int root,
                  int child, const std::vector<RootPosition>& positions, const std::vector<int>& mine,
                  std::vector<double>& values, int stride, int slot, const ScanOptions& options) {
    ExactScanState& st = workspace.exact;
    const ModelNode& node = model.nodes[static_cast<size_t>(child)];
    NodeWorkspace& cw = workspace.nodes[static_cast<size_t>(child)];
    ExactNodeState& cs = st.nodes[static_cast<size_t>(child)];
    const int Rx = cw.rangeX, Ry = cw.rangeY;
    const int G = childStep(model, model.nodes[static_cast<size_t>(root)].level);
    const int hx = node.width - 1, hy = node.height - 1;
    const unsigned level = st.level;
    const double w0 = node.shapeWeights[0], w1 = node.shapeWeights[1];
    const double w2 = node.shapeWeights[2], w3 = node.shapeWeights[3];
    const double error = cs.error;
    // Per position: its windows and the rows of its column window whose
    // upper bound reaches the column pass's best lower bound (only they can
    // hold the maximum: every other row is strictly below it).
    struct Wanted {
        int X, Y, a, b;
        Window wx, wy;
        std::uint64_t rows;  // bit y - wy.lo (windows are at most 2 x 11 + 1 rows)
    };
    // Whether candidate x' of a row can be the row's maximum: its upper bound
    // reaches the row's lower bound.
    const auto candidate = [&](const double* mid, int a, int x, double rowFloor) {
        const int dx = a - x;
        return !((mid[x] + error) - w0 * static_cast<double>(dx * dx) - w1 * static_cast<double>(dx) < rowFloor);
    };
    std::vector<Wanted> wanted;
    wanted.reserve(mine.size());
    std::vector<int> needY, needX;
    for (int p : mine) {
        const RootPosition& q = positions[static_cast<size_t>(p)];
        Wanted w;
        w.X = q.k * G;
        w.Y = q.j * G;
        w.a = w.X + node.anchorX;
        w.b = w.Y + node.anchorY;
        w.wx = transformWindow(w.a, hx, Rx);
        w.wy = transformWindow(w.b, hy, Ry);
        w.rows = 0;
        double floor = -std::numeric_limits<double>::infinity();
        for (int y = w.wy.lo; y <= w.wy.hi; ++y) {
            const int d = w.b - y;
            floor = std::max(floor, cs.windowMin(y, q.k) - w2 * static_cast<double>(d * d) - w3 * static_cast<double>(d));
        }
        for (int y = w.wy.lo; y <= w.wy.hi; ++y) {
            const int d = w.b - y;
            if (cs.windowMax(y, q.k) - w2 * static_cast<double>(d * d) - w3 * static_cast<double>(d) < floor) continue;
            w.rows |= std::uint64_t{1} << (y - w.wy.lo);
            if (cs.rowDone(y, w.X) == level) continue;
            // The responses the row's maximum can need.
            const double rowFloor = cs.windowMin(y, q.k);
            const double* mid = cs.bound.row(y);
            unsigned* done = cs.computed.row(y);
            for (int x = w.wx.lo; x <= w.wx.hi; ++x) {
                if (!candidate(mid, w.a, x, rowFloor) || done[x] == level) continue;
                done[x] = level;
                needY.push_back(y);
                needX.push_back(x);
            }
        }
        wanted.push_back(w);
    }
    // Row by row, needed entries less than RunGap apart go through the row
    // kernel as one run: its lanes run side by side, so a run costs about
    // as much as a single entry up to a few dozen entries.
    constexpr int RunGap = 24;
    std::vector<int> order(needY.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::sort(order.begin(), order.end(), [&](int u, int v) {
        return needY[static_cast<size_t>(u)] != needY[static_cast<size_t>(v)]
                   ? needY[static_cast<size_t>(u)] < needY[static_cast<size_t>(v)]
                   : needX[static_cast<size_t>(u)] < needX[static_cast<size_t>(v)];
    });
    for (size_t i = 0; i < order.size();) {
        const int y = needY[static_cast<size_t>(order[i])];
        const int from = needX[static_cast<size_t>(order[i])];
        int to = from + 1;
        size_t e = i + 1;
        while (e < order.size() && needY[static_cast<size_t>(order[e])] == y &&
               needX[static_cast<size_t>(order[e])] - to < RunGap) {
            to = needX[static_cast<size_t>(order[e])] + 1;
            ++e;
        }
        computeFilterResponseBlock(cw, model, pyramid, options.nodeBias, y, y + 1, from, to, st.extents);
        std::fill(cs.computed.row(y) + from, cs.computed.row(y) + to, level);
        i = e;
    }
    // The transform at each position over its candidate rows (in increasing
    // y') and, in each, the candidate columns (increasing x'): the dense
    // expressions and ties.
    for (size_t i = 0; i < mine.size(); ++i) {
        const int p = mine[i];
        const RootPosition& q = positions[static_cast<size_t>(p)];
        const Wanted& w = wanted[i];
        const int X = w.X, Y = w.Y, a = w.a, b = w.b;
        const Window wx = w.wx;
        double best = 0.0;
        int bestY = -1;
        for (std::uint64_t rows = w.rows; rows != 0; rows &= rows - 1) {
            const int y = w.wy.lo + __builtin_ctzll(rows);
            const int d = b - y;
            const double qy = w2 * static_cast<double>(d * d);
            const double ly = w3 * static_cast<double>(d);
            if (cs.rowDone(y, X) != level) {
                const double rowFloor = cs.windowMin(y, q.k);
                const double* mid = cs.bound.row(y);
                const double* S = cw.score.row(y);
                double t = 0.0;
                int arg = -1;
                for (int x = wx.lo; x <= wx.hi; ++x) {
                    if (!candidate(mid, a, x, rowFloor)) continue;
                    ensureResponse(workspace, model, pyramid, cw, cs, y, x, options);
                    const int dx = a - x;
                    const double v = S[x] - w0 * static_cast<double>(dx * dx) - w1 * static_cast<double>(dx);
                    if (arg < 0 || v > t) {
                        t = v;
                        arg = x;
                    }
                }
                cs.rowValue(y, X) = t;
                cs.rowArg(y, X) = arg;
                cs.rowDone(y, X) = level;
            }
            const double v = cs.rowValue(y, X) - qy - ly;
            if (bestY < 0 || v > best) {
                best = v;
                bestY = y;
            }
        }
        cw.argmaxY(Y, X) = bestY;
        cw.argmaxX(Y, X) = cs.rowArg(bestY, X);
        values[static_cast<size_t>(p) * static_cast<size_t>(stride) + static_cast<size_t>(slot)] = best;
    }
}

// Without bounds: every candidate may be the maximum (upper bounds
// +infinity, lower bounds -infinity), so a resolved position computes its
// whole windows.
void openBounds(DetectorWorkspace& workspace, int root, int child) {
    ExactScanState& st = workspace.exact;
    const NodeWorkspace& cw = workspace.nodes[static_cast<size_t>(child)];
    const NodeWorkspace& rw = workspace.nodes[static_cast<size_t>(root)];
    ExactNodeState& cs = st.nodes[static_cast<size_t>(child)];
    for (Grid<double>* g : {&cs.bound, &cs.windowMax, &cs.windowMin, &cs.rootBound}) ensureGrid(*g, st.side);
    ensureGrid(cs.computed, st.side);
    ensureGrid(cs.rowDone, st.side);
    ensureGrid(cs.rowValue, st.side);
    ensureGrid(cs.rowArg, st.side);
    const double inf = std::numeric_limits<double>::infinity();
    cs.error = inf;
    for (int y = 0; y < cw.rangeY; ++y) {
        std::fill(cs.bound.row(y), cs.bound.row(y) + cw.rangeX, 0.0);
        std::fill(cs.windowMax.row(y), cs.windowMax.row(y) + rw.rangeX, inf);
        std::fill(cs.windowMin.row(y), cs.windowMin.row(y) + rw.rangeX, -inf);
    }
    for (int j = 0; j < rw.rangeY; ++j) std::fill(cs.rootBound.row(j), cs.rootBound.row(j) + rw.rangeX, inf);
}

}  // namespace

bool exactScanApplies(const PartModel& model, const DetectorWorkspace& workspace) {
    const int n = static_cast<int>(model.nodes.size());
    if (static_cast<int>(workspace.nodes.size()) < n) return false;
    std::vector<char> seen(static_cast<size_t>(n), 0);
    for (int r : scannedRoots(model, workspace)) {
        if (r < 0 || r >= n || seen[static_cast<size_t>(r)]) return false;
        seen[static_cast<size_t>(r)] = 1;
        const ModelNode& root = model.nodes[static_cast<size_t>(r)];
        if (root.shapeWeights.size() == 4 || !finiteNode(root)) return false;
        for (int c : root.children) {
            if (c < 0 || c >= n || seen[static_cast<size_t>(c)]) return false;
            seen[static_cast<size_t>(c)] = 1;
            const ModelNode& part = model.nodes[static_cast<size_t>(c)];
            if (part.shapeWeights.size() != 4 || !part.children.empty() || !finiteNode(part)) return false;
            if (part.width < 1 || part.height < 1) return false;
        }
    }
    return true;
}

void beginExactLevel(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                     int rootLevel, const ScanOptions& options, int threads, bool bounds) {
    ExactScanState& st = workspace.exact;
    if (st.nodes.size() != model.nodes.size()) st.nodes.assign(model.nodes.size(), ExactNodeState());
    // The grids follow the side of the score maps this pyramid's scan uses
    // (scoreMapSideFor); ensureGrid resizes them on their next use.
    st.side = scoreMapSideFor(pyramid);
    nextStamp(st.level, [&] {
        for (ExactNodeState& s : st.nodes) {
            if (s.computed.rows() > 0) s.computed.assign(st.side, st.side);
            if (s.rowDone.rows() > 0) s.rowDone.assign(st.side, st.side);
        }
    });
    computeScanRanges(workspace, model, pyramid, rootLevel);
    // The roots' responses, the extents of their level found once, in
    // blocks of rows shared among the threads.
    const std::vector<int>& roots = scannedRoots(model, workspace);
    {
        std::vector<RootPosition> blocks;  // (root, first row, end row)
        int rootLevel = -1;
        for (int r : roots) {
            const NodeWorkspace& rw = workspace.nodes[static_cast<size_t>(r)];
            if (rw.rangeX <= 0 || rw.rangeY <= 0) continue;
            if (rw.pyramidLevel < 0 || rw.pyramidLevel >= static_cast<int>(pyramid.levels.size())) continue;
            rootLevel = rw.pyramidLevel;
            for (int j = 0; j < rw.rangeY; j += 8) blocks.push_back({r, j, std::min(j + 8, rw.rangeY)});
        }
        if (rootLevel >= 0) findLevelExtents(pyramid, rootLevel, st.rootExtents);
        sharedWorkerPool().run(static_cast<int>(blocks.size()), threads, [&](int b, int) {
            const RootPosition& block = blocks[static_cast<size_t>(b)];
            NodeWorkspace& rw = workspace.nodes[static_cast<size_t>(block.root)];
            computeFilterResponseBlock(rw, model, pyramid, options.nodeBias, block.k, block.j, 0, rw.rangeX,
                                       st.rootExtents);
        });
    }

    // The children's level (all children of roots share it) and the part of
    // its map they read.
    std::vector<RootPosition> tasks;  // (root, child) pairs
    int level = -1, xEnd = 0, yEnd = 0;
    for (int r : roots)
        for (int c : model.nodes[static_cast<size_t>(r)].children) {
            const NodeWorkspace& cw = workspace.nodes[static_cast<size_t>(c)];
            tasks.push_back({r, c, 0});
            if (cw.rangeX <= 0 || cw.rangeY <= 0) continue;
            level = cw.pyramidLevel;
            const ModelNode& node = model.nodes[static_cast<size_t>(c)];
            xEnd = std::max(xEnd, cw.offsetX + FeaturePadX + cw.rangeX + node.width - 1);
            yEnd = std::max(yEnd, cw.offsetY + FeaturePadY + cw.rangeY + node.height - 1);
        }
    if (level >= 0 && level < static_cast<int>(pyramid.levels.size())) {
        if (bounds) levelNorms(st, pyramid.levels[static_cast<size_t>(level)].map, xEnd, yEnd);
        findLevelExtents(pyramid, level, st.extents);
    }
    bool bounded = bounds;
    if (bounded)
        for (const RootPosition& task : tasks)
            bounded = childSetUp(workspace, model, pyramid, task.k, options) && bounded;
    if (!bounded) {
        for (const RootPosition& task : tasks) openBounds(workspace, task.root, task.k);
    } else {
        // Bands of rows, all children per band: a band of the map stays in
        // the cache while every child reads it.
        constexpr int Band = 8;
        int rows = 0;
        for (const RootPosition& task : tasks) rows = std::max(rows, workspace.nodes[static_cast<size_t>(task.k)].rangeY);
        const int bandCount = (rows + Band - 1) / Band;
        sharedWorkerPool().run(bandCount, threads, [&](int band, int) {
            for (const RootPosition& task : tasks) {
                const NodeWorkspace& cw = workspace.nodes[static_cast<size_t>(task.k)];
                if (cw.rangeX <= 0 || workspace.nodes[static_cast<size_t>(task.root)].rangeX <= 0) continue;
                childResponseRows(workspace, model, task.k, band * Band, std::min(cw.rangeY, (band + 1) * Band));
            }
        });
        sharedWorkerPool().run(static_cast<int>(tasks.size()), threads, [&](int t, int) {
            childPasses(workspace, model, tasks[static_cast<size_t>(t)].root, tasks[static_cast<size_t>(t)].k);
        });
    }

    for (int r : roots) {
        const NodeWorkspace& rw = workspace.nodes[static_cast<size_t>(r)];
        ExactNodeState& rs = st.nodes[static_cast<size_t>(r)];
        ensureGrid(rs.bound, st.side);
        const std::vector<int>& children = model.nodes[static_cast<size_t>(r)].children;
        // The dense sum's operations on upper bounds of its terms: every
        // IEEE addition is monotone, so the result bounds the dense score.
        for (int j = 0; j < rw.rangeY; ++j)
            for (int k = 0; k < rw.rangeX; ++k) {
                double b = rw.score(j, k);
                for (int c : children) b += st.nodes[static_cast<size_t>(c)].rootBound(j, k);
                rs.bound(j, k) = std::isnan(b) ? std::numeric_limits<double>::infinity() : b;
            }
    }
}

void resolvePositions(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                      const std::vector<RootPosition>& positions, const ScanOptions& options, int threads) {
    if (positions.empty()) return;
    // Positions by root, and one task per (root, child).
    std::vector<std::vector<int>> byRoot(model.nodes.size());
    std::vector<int> rootOrder;
    int stride = 0;
    for (size_t p = 0; p < positions.size(); ++p) {
        const int r = positions[p].root;
        if (byRoot[static_cast<size_t>(r)].empty()) rootOrder.push_back(r);
        byRoot[static_cast<size_t>(r)].push_back(static_cast<int>(p));
        stride = std::max(stride, static_cast<int>(model.nodes[static_cast<size_t>(r)].children.size()));
    }
    struct Task {
        int root, child, slot;
    };
    std::vector<Task> tasks;
    for (int r : rootOrder) {
        const std::vector<int>& children = model.nodes[static_cast<size_t>(r)].children;
        for (size_t i = 0; i < children.size(); ++i) tasks.push_back({r, children[i], static_cast<int>(i)});
    }
    std::vector<double> values(positions.size() * static_cast<size_t>(std::max(stride, 1)), 0.0);
    sharedWorkerPool().run(static_cast<int>(tasks.size()), tasks.size() > 1 ? threads : 1, [&](int t, int) {
        const Task& task = tasks[static_cast<size_t>(t)];
        resolveChild(workspace, model, pyramid, task.root, task.child, positions,
                     byRoot[static_cast<size_t>(task.root)], values, stride, task.slot, options);
    });
    // Root score: its response, then each child's value in children order.
    for (size_t p = 0; p < positions.size(); ++p) {
        const RootPosition& q = positions[p];
        NodeWorkspace& rw = workspace.nodes[static_cast<size_t>(q.root)];
        const size_t n = model.nodes[static_cast<size_t>(q.root)].children.size();
        double s = rw.score(q.j, q.k);
        for (size_t i = 0; i < n; ++i) s += values[p * static_cast<size_t>(stride) + i];
        rw.score(q.j, q.k) = s;
    }
}

void resolvePosition(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid, int root,
                     int k, int j, const ScanOptions& options) {
    resolvePositions(workspace, model, pyramid, {RootPosition{root, k, j}}, options, 1);
}

void resolveAbove(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                  double threshold, const ScanOptions& options, int threads) {
    std::vector<RootPosition> positions;
    for (int r : scannedRoots(model, workspace)) {
        NodeWorkspace& rw = workspace.nodes[static_cast<size_t>(r)];
        const ExactNodeState& rs = workspace.exact.nodes[static_cast<size_t>(r)];
        for (int j = 0; j < rw.rangeY; ++j)
            for (int k = 0; k < rw.rangeX; ++k) {
                if (rs.bound(j, k) <= threshold)
                    rw.score(j, k) = -std::numeric_limits<double>::infinity();
                else
                    positions.push_back({r, k, j});
            }
    }
    resolvePositions(workspace, model, pyramid, positions, options, threads);
}

void notePassShare(DetectorWorkspace& workspace, const PartModel& model, double threshold) {
    long passed = 0, total = 0;
    for (int r : scannedRoots(model, workspace)) {
        const NodeWorkspace& rw = workspace.nodes[static_cast<size_t>(r)];
        for (int j = 0; j < rw.rangeY; ++j) {
            const double* row = rw.score.row(j);
            for (int k = 0; k < rw.rangeX; ++k) passed += row[k] > threshold ? 1 : 0;
        }
        total += static_cast<long>(rw.rangeX) * rw.rangeY;
    }
    if (total > 0) workspace.exact.passShare = static_cast<double>(passed) / static_cast<double>(total);
}

}  // namespace partdet
