// Filter responses through the Fourier transform against the dense kernel,
// one thread (built only where FFTW 3 is found, on x86-64; the products use
// AVX2 and fused multiply-adds, and every benchmark says so and stops on a
// CPU without them).
//
// Response of node n at position (k, j) of its ranges, as the dense kernel:
//   score(j, k) = sum over planes p, rows r, columns c of
//                 M_p(x0 + k + c, y0 + j + r) * w_p(r, c) + Bias_Node * bias,
// (x0, y0) = (offsetX + FeaturePadX, offsetY + FeaturePadY). Through the
// transform it is a circular correlation, C = inverse(sum over p of
// F(M_p) * conj(F(w_p))), equal to the plain sum wherever the filter does
// not wrap around. Two routes:
// - whole level: each level's 32 planes (columns 0 ... nx - 1, rows
//   0 ... ny - 1, zero beyond the map; nx, ny the smallest 2^a 3^b 5^c at or
//   above every node's read end, levelPaddedSize) transformed once, serving
//   the roots of root level e and the parts of root level e + interval;
//   every filter's spectra per padded size made before the scan
//   (FilterSpectra, FftCache);
// - tiles (overlap-save): tiles of T x T cells, step T - largest filter
//   size + 1, each transformed once per level, and the filters' spectra at
//   the one size T x T (TilePlans, LevelTiles, tiledGroupResponses).
// The sums are in another order than the dense kernel's, so the scores
// differ from it in the last bits; the benchmarks report by how much.
//
// Benchmarks:
// - BM_Dense, BM_FftForward, BM_FftFilter, BM_TileForward, BM_TileFilter:
//   one filter of width x height over one octave-1 node's full range of a
//   square level of `cells` cells (a zero frame of 9 cells around random
//   features, as a HOG map): the dense kernel (BM_DenseLevel: per filter of
//   nine in one call, as a scan runs them); the forward transform of the
//   level (once per level, shared by every filter of it); one filter's
//   products, summed over planes, and its inverse. A level with F filters
//   costs forward + F x filter on an FFT route against F x dense.
// - BM_PictureLevels: the pictures of PARTDET_BENCH_IMAGES (a folder of
//   <id>.jpg) listed in PARTDET_BENCH_LIST (a test list: count, then one id a
//   line), at most PARTDET_BENCH_COUNT of them (default 20), scanned with the
//   model PARTDET_BENCH_MODEL at interval PARTDET_BENCH_INTERVAL (default
//   10): every root level's responses by the dense kernel (all nodes in one
//   computeLevelResponses call, as detection runs it, and node by node for
//   the split between roots and parts), by the whole
//   level and by tiles of PARTDET_BENCH_TILE cells (default 32), timed
//   apart, with the largest absolute and relative difference of their scores
//   to the dense ones. A table by root level goes to standard error. Also
//   the share of part positions that a scan which skips what cannot reach
//   the model's threshold would still evaluate: those in the windows of the
//   root positions a per-window bound keeps (windowBoundKeep) and of the
//   detections themselves (detectionKeep). Without those variables it is
//   skipped.

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/HogLayout.h"
#include "detect/Detect.h"
#include "detect/Scan.h"
#include "features/ImageIO.h"
#include "features/Pyramid.h"
#include "model/ModelFile.h"
#include "model/ModelSetup.h"
#include "tests/support/ModelBuilders.h"

using namespace partdet;

namespace {

// Whether the CPU runs the products' AVX2 and fused multiply-adds; a
// benchmark stops with a message where it does not.
bool cpuReady(benchmark::State& state) {
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return true;
    state.SkipWithError("no AVX2 and FMA on this CPU");
    return false;
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// An array of fftw_malloc (aligned as every plan expects).
template <typename T>
struct FftwArray {
    T* p = nullptr;
    std::size_t n = 0;
    FftwArray() = default;
    explicit FftwArray(std::size_t count) : p(static_cast<T*>(fftw_malloc(count * sizeof(T)))), n(count) {
        std::memset(p, 0, count * sizeof(T));
    }
    FftwArray(const FftwArray&) = delete;
    FftwArray& operator=(const FftwArray&) = delete;
    FftwArray(FftwArray&& o) noexcept : p(o.p), n(o.n) { o.p = nullptr, o.n = 0; }
    FftwArray& operator=(FftwArray&& o) noexcept {
        std::swap(p, o.p);
        std::swap(n, o.n);
        return *this;
    }
    ~FftwArray() { fftw_free(p); }
};

// Smallest m >= n whose prime factors are 2, 3 and 5.
int paddedSize(int n) {
    for (int m = std::max(n, 1);; ++m) {
        int r = m;
        for (int f : {2, 3, 5})
            while (r % f == 0) r /= f;
        if (r == 1) return m;
    }
}

// Plans and scratch of one padded size nx (columns) x ny (rows).
struct FftSize {
    int nx = 0, ny = 0;
    std::size_t spectrum = 0;  // complex entries of one plane's spectrum: ny * (nx / 2 + 1)
    std::size_t stride = 0;    // from one plane's spectrum to the next: spectrum rounded up to even (32-byte
                               // aligned, as the plans' arrays)
    fftw_plan forward = nullptr, inverse = nullptr;
    FftwArray<double> real;
    FftwArray<fftw_complex> sum;
    FftSize(int x, int y)
        : nx(x), ny(y), spectrum(static_cast<std::size_t>(y) * (x / 2 + 1)), stride((spectrum + 1) / 2 * 2) {
        real = FftwArray<double>(static_cast<std::size_t>(nx) * ny);
        sum = FftwArray<fftw_complex>(spectrum);
        forward = fftw_plan_dft_r2c_2d(ny, nx, real.p, sum.p, FFTW_MEASURE);
        inverse = fftw_plan_dft_c2r_2d(ny, nx, sum.p, real.p, FFTW_MEASURE);
        std::memset(real.p, 0, real.n * sizeof(double));
    }
    FftSize(const FftSize&) = delete;
    FftSize& operator=(const FftSize&) = delete;
    ~FftSize() {
        fftw_destroy_plan(forward);
        fftw_destroy_plan(inverse);
    }
};

// The spectra of every node's planes at one padded size, scaled by 1/(nx ny).
struct FilterSpectra {
    std::vector<FftwArray<fftw_complex>> nodes;  // P planes of `spectrum` entries each, by node id
    std::size_t bytes = 0;
};

// Padded sizes, their plans and the filters' spectra, made on first use
// (outside the timed parts); spectra are dropped when they pass a budget.
class FftCache {
public:
    explicit FftCache(std::size_t budget) : budget_(budget) {}
    FftSize& size(int nx, int ny) {
        auto& s = sizes_[{nx, ny}];
        if (!s) s = std::make_unique<FftSize>(nx, ny);
        return *s;
    }
    const FilterSpectra& spectra(const PartModel& model, FftSize& fs) {
        auto at = spectra_.find({fs.nx, fs.ny});
        if (at != spectra_.end()) return at->second;
        FilterSpectra f;
        const double scale = 1.0 / (static_cast<double>(fs.nx) * fs.ny);
        for (const ModelNode& n : model.nodes) {
            const int P = n.width * n.height > 0 ? static_cast<int>(n.hogWeights.size()) / (n.width * n.height) : 0;
            FftwArray<fftw_complex> a(static_cast<std::size_t>(P) * fs.stride);
            for (int p = 0; p < P; ++p) {
                std::memset(fs.real.p, 0, fs.real.n * sizeof(double));
                for (int r = 0; r < n.height && r < fs.ny; ++r)
                    for (int c = 0; c < n.width && c < fs.nx; ++c)
                        fs.real.p[static_cast<std::size_t>(r) * fs.nx + c] =
                            n.hogWeights[static_cast<std::size_t>((p * n.height + r) * n.width + c)] * scale;
                fftw_execute_dft_r2c(fs.forward, fs.real.p, a.p + static_cast<std::size_t>(p) * fs.stride);
            }
            f.bytes += a.n * sizeof(fftw_complex);
            f.nodes.push_back(std::move(a));
        }
        held_ += f.bytes;
        if (held_ > budget_) {  // keep only the newest
            spectra_.clear();
            held_ = f.bytes;
        }
        return spectra_.emplace(std::make_pair(fs.nx, fs.ny), std::move(f)).first->second;
    }

private:
    std::size_t budget_, held_ = 0;
    std::map<std::pair<int, int>, std::unique_ptr<FftSize>> sizes_;
    std::map<std::pair<int, int>, FilterSpectra> spectra_;
};

// The transformed planes of one level's map.
struct LevelSpectrum {
    FftSize* size = nullptr;
    int planes = 0;
    FftwArray<fftw_complex> data;  // planes x stride
};

// Forward transform of the first `planes` planes of M over columns
// 0 ... nx - 1 and rows 0 ... ny - 1 (zero beyond the map).
void transformLevel(const FeatureMap& M, FftSize& fs, LevelSpectrum& out) {
    const int planes = M.spectrum();
    out.size = &fs;
    out.planes = planes;
    if (out.data.n < static_cast<std::size_t>(planes) * fs.stride)
        out.data = FftwArray<fftw_complex>(static_cast<std::size_t>(planes) * fs.stride);
    const int W = M.width(), H = M.height();
    const int cols = std::min(W, fs.nx), rows = std::min(H, fs.ny);
    for (int p = 0; p < planes; ++p) {
        const double* plane = M.data() + static_cast<std::size_t>(p) * W * H;
        for (int y = 0; y < fs.ny; ++y) {
            double* dst = fs.real.p + static_cast<std::size_t>(y) * fs.nx;
            if (y < rows) {
                std::memcpy(dst, plane + static_cast<std::size_t>(y) * W, static_cast<std::size_t>(cols) * sizeof(double));
                std::memset(dst + cols, 0, static_cast<std::size_t>(fs.nx - cols) * sizeof(double));
            } else {
                std::memset(dst, 0, static_cast<std::size_t>(fs.nx) * sizeof(double));
            }
        }
        fftw_execute_dft_r2c(fs.forward, fs.real.p, out.data.p + static_cast<std::size_t>(p) * fs.stride);
    }
}

// sum[i] += a[i] * conj(b[i]) for i < n, over four planes at a time.
__attribute__((target("avx2,fma"))) void addProducts(double* sum, const double* const* a, const double* const* b,
                                                     int planes, std::size_t n) {
    int p = 0;
    for (; p + 4 <= planes; p += 4) {
        const double *a0 = a[p], *a1 = a[p + 1], *a2 = a[p + 2], *a3 = a[p + 3];
        const double *b0 = b[p], *b1 = b[p + 1], *b2 = b[p + 2], *b3 = b[p + 3];
        for (std::size_t i = 0; i < 2 * n; i += 2) {
            double re = sum[i], im = sum[i + 1];
            re += a0[i] * b0[i] + a0[i + 1] * b0[i + 1];
            im += a0[i + 1] * b0[i] - a0[i] * b0[i + 1];
            re += a1[i] * b1[i] + a1[i + 1] * b1[i + 1];
            im += a1[i + 1] * b1[i] - a1[i] * b1[i + 1];
            re += a2[i] * b2[i] + a2[i + 1] * b2[i + 1];
            im += a2[i + 1] * b2[i] - a2[i] * b2[i + 1];
            re += a3[i] * b3[i] + a3[i + 1] * b3[i + 1];
            im += a3[i + 1] * b3[i] - a3[i] * b3[i + 1];
            sum[i] = re;
            sum[i + 1] = im;
        }
    }
    for (; p < planes; ++p)
        for (std::size_t i = 0; i < 2 * n; i += 2) {
            sum[i] += a[p][i] * b[p][i] + a[p][i + 1] * b[p][i + 1];
            sum[i + 1] += a[p][i + 1] * b[p][i] - a[p][i] * b[p][i + 1];
        }
}

// The node's score map over its ranges by the FFT route from its level's
// spectrum and its own spectra at that padded size.
void fftResponses(NodeWorkspace& nw, const PartModel& model, const LevelSpectrum& level,
                  const FilterSpectra& spectra, float nodeBias) {
    const ModelNode& node = model.nodes[static_cast<size_t>(nw.nodeId)];
    FftSize& fs = *level.size;
    const FftwArray<fftw_complex>& w = spectra.nodes[static_cast<size_t>(nw.nodeId)];
    const int P = std::min(level.planes, static_cast<int>(w.n / fs.stride));
    std::vector<const double*> a(static_cast<size_t>(P)), b(static_cast<size_t>(P));
    for (int p = 0; p < P; ++p) {
        a[static_cast<size_t>(p)] = reinterpret_cast<const double*>(level.data.p + static_cast<std::size_t>(p) * fs.stride);
        b[static_cast<size_t>(p)] = reinterpret_cast<const double*>(w.p + static_cast<std::size_t>(p) * fs.stride);
    }
    std::memset(fs.sum.p, 0, fs.spectrum * sizeof(fftw_complex));
    addProducts(reinterpret_cast<double*>(fs.sum.p), a.data(), b.data(), P, fs.spectrum);
    fftw_execute_dft_c2r(fs.inverse, fs.sum.p, fs.real.p);
    const double bias = static_cast<double>(nodeBias) * node.bias;
    const int x0 = nw.offsetX + FeaturePadX, y0 = nw.offsetY + FeaturePadY;
    for (int j = 0; j < nw.rangeY; ++j) {
        const double* src = fs.real.p + static_cast<std::size_t>(y0 + j) * fs.nx + x0;
        double* dst = nw.score.row(j);
        for (int k = 0; k < nw.rangeX; ++k) dst[k] = src[k] + bias;
    }
}

// ---------------------------------------------------------------------------
// Tiled route (overlap-save): the level is cut into tiles of T x T map cells
// whose origins are `step` cells apart (step = T - largest filter size + 1
// of the nodes served, per axis); each tile's 32 planes are transformed once,
// and a filter's responses of a tile are
//   C_t = inverse( sum over planes p of F(tile_p) * conj(F(w_p)) ),
// valid (no wrap-around) for the first step outputs of each axis. The
// filters' spectra are those of one size T x T for every level.
// Spectra are kept in blocks of four frequencies: block q of a tile or
// filter holds, for every plane p in turn, the four real parts and then the
// four imaginary parts (doubles ((q * P + p) * 8 ...)), so that the sum
// over planes reads one contiguous stream per operand, four lanes wide.

struct TilePlans {
    int T = 0;
    std::size_t S = 0;  // complex entries of one plane's spectrum: T * (T / 2 + 1), rounded up to a multiple of 4
    fftw_plan forward = nullptr, inverse = nullptr;
    FftwArray<double> real;
    FftwArray<fftw_complex> complex;
    explicit TilePlans(int t) : T(t), S((static_cast<std::size_t>(t) * (t / 2 + 1) + 3) / 4 * 4) {
        real = FftwArray<double>(static_cast<std::size_t>(T) * T);
        complex = FftwArray<fftw_complex>(S);
        forward = fftw_plan_dft_r2c_2d(T, T, real.p, complex.p, FFTW_MEASURE);
        inverse = fftw_plan_dft_c2r_2d(T, T, complex.p, real.p, FFTW_MEASURE);
    }
    TilePlans(const TilePlans&) = delete;
    TilePlans& operator=(const TilePlans&) = delete;
    ~TilePlans() {
        fftw_destroy_plan(forward);
        fftw_destroy_plan(inverse);
    }
    // real -> plane p of P of the blocked spectrum at out (2 S P doubles).
    void forwardBlocked(double* out, int p, int P) {
        fftw_execute(forward);
        const std::size_t used = static_cast<std::size_t>(T) * (T / 2 + 1);
        for (std::size_t i = used; i < S; ++i) complex.p[i][0] = complex.p[i][1] = 0.0;
        for (std::size_t q = 0; q < S / 4; ++q) {
            double* d = out + (q * static_cast<std::size_t>(P) + static_cast<std::size_t>(p)) * 8;
            for (int l = 0; l < 4; ++l) {
                d[l] = complex.p[4 * q + l][0];
                d[4 + l] = complex.p[4 * q + l][1];
            }
        }
    }
};

// Every node's blocked spectra at tile size T, scaled by 1 / T^2 (empty for a
// node larger than T - 1 cells in either axis).
std::vector<std::vector<double>> tileFilterSpectra(const PartModel& model, TilePlans& tp) {
    std::vector<std::vector<double>> out;
    const double scale = 1.0 / (static_cast<double>(tp.T) * tp.T);
    for (const ModelNode& n : model.nodes) {
        std::vector<double> a;
        const int P = n.width * n.height > 0 ? static_cast<int>(n.hogWeights.size()) / (n.width * n.height) : 0;
        if (n.width < tp.T && n.height < tp.T) {
            a.assign(static_cast<std::size_t>(P) * 2 * tp.S, 0.0);
            for (int p = 0; p < P; ++p) {
                std::memset(tp.real.p, 0, tp.real.n * sizeof(double));
                for (int r = 0; r < n.height; ++r)
                    for (int c = 0; c < n.width; ++c)
                        tp.real.p[static_cast<std::size_t>(r) * tp.T + c] =
                            n.hogWeights[static_cast<std::size_t>((p * n.height + r) * n.width + c)] * scale;
                tp.forwardBlocked(a.data(), p, P);
            }
        }
        out.push_back(std::move(a));
    }
    return out;
}

// The tiles of one level for a set of nodes sharing their map origin
// (x0, y0): tile (tx, ty) covers output positions tx * sx ... and reads the
// map from column x0 + tx * sx, row y0 + ty * sy.
struct LevelTiles {
    int x0 = 0, y0 = 0, sx = 1, sy = 1, nx = 0, ny = 0, planes = 0;
    std::vector<double> spectra;  // (ty * nx + tx) * planes + p, 2 S doubles each
};

void transformTiles(const FeatureMap& M, TilePlans& tp, int x0, int y0, int sx, int sy, int rx, int ry,
                    LevelTiles& out) {
    const int T = tp.T, W = M.width(), H = M.height(), P = M.spectrum();
    out.x0 = x0, out.y0 = y0, out.sx = sx, out.sy = sy, out.planes = P;
    out.nx = (rx + sx - 1) / sx;
    out.ny = (ry + sy - 1) / sy;
    out.spectra.resize(static_cast<std::size_t>(out.nx) * out.ny * P * 2 * tp.S);
    double* dst = out.spectra.data();
    for (int ty = 0; ty < out.ny; ++ty)
        for (int tx = 0; tx < out.nx; ++tx) {
            const int mx = x0 + tx * sx, my = y0 + ty * sy;
            const int cols = std::max(0, std::min(T, W - mx)), rows = std::max(0, std::min(T, H - my));
            for (int p = 0; p < P; ++p) {
                const double* plane = M.data() + static_cast<std::size_t>(p) * W * H;
                for (int y = 0; y < T; ++y) {
                    double* r = tp.real.p + static_cast<std::size_t>(y) * T;
                    if (y < rows) {
                        std::memcpy(r, plane + static_cast<std::size_t>(my + y) * W + mx,
                                    static_cast<std::size_t>(cols) * sizeof(double));
                        std::memset(r + cols, 0, static_cast<std::size_t>(T - cols) * sizeof(double));
                    } else {
                        std::memset(r, 0, static_cast<std::size_t>(T) * sizeof(double));
                    }
                }
                tp.forwardBlocked(dst, p, P);
            }
            dst += static_cast<std::size_t>(P) * 2 * tp.S;
        }
}

// For each of F filters f and frequency i < S: (re_f, im_f)[i] = sum over
// p < planes of a_p[i] * conj(b_f,p[i]), blocked layout with P planes per
// block; re_f at out + f * 2 S, im_f = re_f + S. One load of the tile's
// spectrum serves the F filters.
template <int F>
__attribute__((target("avx2,fma"))) void groupProducts(double* out, const double* a, const double* const* b,
                                                       int planes, int P, std::size_t S) {
    for (std::size_t q = 0; q < S / 4; ++q) {
        __m256d re[F], im[F];
#pragma GCC unroll 4
        for (int f = 0; f < F; ++f) re[f] = im[f] = _mm256_setzero_pd();
        const std::size_t base = q * static_cast<std::size_t>(P) * 8;
        const double* ap = a + base;
        for (int p = 0; p < planes; ++p, ap += 8) {
            const __m256d ar = _mm256_loadu_pd(ap), ai = _mm256_loadu_pd(ap + 4);
#pragma GCC unroll 4
            for (int f = 0; f < F; ++f) {
                const double* bp = b[f] + base + static_cast<std::size_t>(p) * 8;
                const __m256d br = _mm256_loadu_pd(bp), bi = _mm256_loadu_pd(bp + 4);
                re[f] = _mm256_fmadd_pd(ar, br, re[f]);
                re[f] = _mm256_fmadd_pd(ai, bi, re[f]);
                im[f] = _mm256_fmadd_pd(ai, br, im[f]);
                im[f] = _mm256_fnmadd_pd(ar, bi, im[f]);
            }
        }
#pragma GCC unroll 4
        for (int f = 0; f < F; ++f) {
            _mm256_storeu_pd(out + f * 2 * S + 4 * q, re[f]);
            _mm256_storeu_pd(out + f * 2 * S + S + 4 * q, im[f]);
        }
    }
}

// The score maps of several nodes served by the same tiles, up to four
// filters at a time per tile.
void tiledGroupResponses(const std::vector<NodeWorkspace*>& nodes, const PartModel& model, const LevelTiles& tiles,
                         TilePlans& tp, const std::vector<std::vector<double>>& spectra, float nodeBias,
                         std::vector<double>& scratch) {
    const std::size_t S = tp.S;
    constexpr int F = 4;
    scratch.resize(F * 2 * S);
    for (std::size_t g = 0; g < nodes.size(); g += F) {
        const int n = static_cast<int>(std::min<std::size_t>(F, nodes.size() - g));
        const double* b[F];
        int rx = 0, ry = 0;
        const int planes = tiles.planes;
        for (int f = 0; f < n; ++f) {
            const NodeWorkspace& nw = *nodes[g + static_cast<size_t>(f)];
            const std::vector<double>& w = spectra[static_cast<size_t>(nw.nodeId)];
            b[f] = w.data();
            if (w.size() != static_cast<std::size_t>(tiles.planes) * 2 * S) return;  // not transformed at this size

            rx = std::max(rx, nw.rangeX);
            ry = std::max(ry, nw.rangeY);
        }
        for (int f = n; f < F; ++f) b[f] = b[0];
        for (int ty = 0; ty < tiles.ny; ++ty) {
            const int j0 = ty * tiles.sy;
            if (j0 >= ry) break;
            for (int tx = 0; tx < tiles.nx; ++tx) {
                const int k0 = tx * tiles.sx;
                if (k0 >= rx) break;
                const double* a =
                    tiles.spectra.data() + static_cast<std::size_t>((ty * tiles.nx + tx) * tiles.planes) * 2 * S;
                switch (n) {
                    case 1: groupProducts<1>(scratch.data(), a, b, planes, tiles.planes, S); break;
                    case 2: groupProducts<2>(scratch.data(), a, b, planes, tiles.planes, S); break;
                    case 3: groupProducts<3>(scratch.data(), a, b, planes, tiles.planes, S); break;
                    default: groupProducts<4>(scratch.data(), a, b, planes, tiles.planes, S); break;
                }
                for (int f = 0; f < n; ++f) {
                    NodeWorkspace& nw = *nodes[g + static_cast<size_t>(f)];
                    const double bias = static_cast<double>(nodeBias) * model.nodes[static_cast<size_t>(nw.nodeId)].bias;
                    const double* sr = scratch.data() + f * 2 * S;
                    for (std::size_t i = 0; i < S; ++i) {
                        tp.complex.p[i][0] = sr[i];
                        tp.complex.p[i][1] = sr[S + i];
                    }
                    fftw_execute(tp.inverse);
                    const int rows = std::min(tiles.sy, nw.rangeY - j0), cols = std::min(tiles.sx, nw.rangeX - k0);
                    for (int v = 0; v < rows; ++v) {
                        const double* src = tp.real.p + static_cast<std::size_t>(v) * tp.T;
                        double* dst = nw.score.row(j0 + v) + k0;
                        for (int u = 0; u < cols; ++u) dst[u] = src[u] + bias;
                    }
                }
            }
        }
    }
}

// One past the last map column (row) any node evaluated at a level of this
// map can read, whatever the root level: the range laws cap x0 + rangeX at
// min(W - 16, 160) and at x0 + 2 |offsetX| + imageWidth / s.
int readEnd(int mapSize, int imageCells, int offset, int filterSize) {
    const int x0 = offset + FeaturePadX;
    return std::min(std::min(mapSize - 16, ScoreMapSize), x0 + 2 * std::abs(offset) + imageCells) + filterSize - 1;
}

// Padded size of a level: every node of the model at the octave that may be
// evaluated on it.
std::pair<int, int> levelPaddedSize(const PartModel& model, const PyramidLevel& level, int cellSize) {
    int ex = 1, ey = 1;
    for (const ModelNode& n : model.nodes) {
        const int octave = model.levelOctave[static_cast<size_t>(n.level)];
        const int offX = -(FeaturePadX / 2) * (1 << octave), offY = -(FeaturePadY / 2) * (1 << octave);
        ex = std::max(ex, readEnd(level.mapWidth, level.imageWidth / cellSize, offX, n.width));
        ey = std::max(ey, readEnd(level.mapHeight, level.imageHeight / cellSize, offY, n.height));
    }
    return {paddedSize(ex), paddedSize(ey)};
}

// Largest absolute and relative difference of the node's map to `dense`
// over its ranges (relative: to |dense|, where dense is not zero).
void compareScores(const NodeWorkspace& nw, const Grid<double>& dense, double& maxAbs, double& maxRel,
                   double& maxScore) {
    for (int j = 0; j < nw.rangeY; ++j)
        for (int k = 0; k < nw.rangeX; ++k) {
            const double diff = std::fabs(nw.score(j, k) - dense(j, k));
            maxAbs = std::max(maxAbs, diff);
            maxScore = std::max(maxScore, std::fabs(dense(j, k)));
            if (dense(j, k) != 0.0) maxRel = std::max(maxRel, diff / std::fabs(dense(j, k)));
        }
}

ModelNode randomNode(int id, int level, int width, int height, std::mt19937& rng) {
    std::uniform_real_distribution<double> w(-0.05, 0.05);
    ModelNode n = partdet::testing::makeNode(id, level, 0, width, height);
    for (double& v : n.hogWeights) v = w(rng);
    n.bias = w(rng);
    return n;
}

// One level of `cells` x `cells` map cells: random features in [0, 0.3)
// inside a frame of 9 cells of zeros (the border plane the other way
// round), and a model of one root and `parts` octave-1 parts of the given
// size, whose ranges are the whole levels (root level 1: the root on level
// 1, the parts on level 0).
struct LevelSetup {
    PartModel model;
    FeaturePyramid pyr;
    DetectorWorkspace ws;
    ScanOptions scan;
    LevelSetup(int cells, int width, int height, int parts = 1) {
        std::mt19937 rng(9);
        ModelNode root = randomNode(0, 0, width, height, rng);
        ModelNode part = randomNode(1, 1, width, height, rng);
        model = partdet::testing::makeRootAndPart(std::move(root), std::move(part));
        pyr.interval = 1;
        pyr.cellSize = 8;
        std::uniform_real_distribution<double> d(0, 0.3);
        constexpr int Frame = 9;
        for (int i = 0; i < 2; ++i) {
            PyramidLevel l;
            l.map.assign(cells, cells, 1, HogPlaneCount);
            for (int p = 0; p < HogPlaneCount; ++p)
                for (int y = 0; y < cells; ++y)
                    for (int x = 0; x < cells; ++x) {
                        const bool inside = x >= Frame && x < cells - Frame && y >= Frame && y < cells - Frame;
                        l.map(x, y, 0, p) = inside == (p == HogBorderPlane) ? 0.0 : d(rng);
                    }
            l.mapWidth = l.mapHeight = cells;
            l.imageWidth = l.imageHeight = 8 * (cells - 2 * Frame);
            l.scale = i == 0 ? 2.0 : 1.0;
            pyr.levels.push_back(std::move(l));
        }
        for (int i = 2; i <= parts; ++i) {
            ModelNode extra = randomNode(i, 1, width, height, rng);
            extra.parentId = 0;
            extra.shapeCount = 4;
            extra.shapeWeights = model.nodes[1].shapeWeights;
            model.nodes[0].children.push_back(i);
            model.nodes.push_back(std::move(extra));
        }
        model.nodeCount = static_cast<int>(model.nodes.size());
        computeWeightLayout(model);
        prepareWorkspace(ws, model);
        computeScanRanges(ws, model, pyr, 1);
    }
    NodeWorkspace& part() { return ws.nodes[1]; }
};

// Arguments of the three kernel benchmarks: level cells, filter width, height.
void kernelArgs(benchmark::internal::Benchmark* b) {
    for (int cells : {48, 80, 112, 144, 176, 208})
        for (auto wh : {std::pair<int, int>{6, 6}, {11, 4}, {16, 12}})
            if (cells > wh.first + 32) b->Args({cells, wh.first, wh.second});
}

void BM_Dense(benchmark::State& state) {
    if (!cpuReady(state)) return;
    LevelSetup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    NodeWorkspace& nw = s.part();
    for (auto _ : state) {
        computeFilterResponses(nw, s.model, s.pyr, s.scan, 1);
        benchmark::DoNotOptimize(nw.score.data());
    }
    state.counters["positions"] = static_cast<double>(nw.rangeX) * nw.rangeY;
}
BENCHMARK(BM_Dense)->Apply(kernelArgs)->Unit(benchmark::kMicrosecond);

// Nine filters of the size (the root and eight parts) in one
// computeLevelResponses call, as a scan runs them: the plane extents are
// found once per level instead of once per filter. per_filter: the time
// divided by nine.
void BM_DenseLevel(benchmark::State& state) {
    if (!cpuReady(state)) return;
    LevelSetup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)),
                 8);
    for (auto _ : state) {
        computeLevelResponses(s.ws, s.model, s.pyr, s.scan, 1);
        benchmark::DoNotOptimize(s.ws.nodes.data());
    }
    state.counters["per_filter"] =
        benchmark::Counter(9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DenseLevel)->Apply(kernelArgs)->Unit(benchmark::kMicrosecond);

void BM_FftForward(benchmark::State& state) {
    if (!cpuReady(state)) return;
    LevelSetup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    FftCache cache(std::size_t(1) << 30);
    const auto [nx, ny] = levelPaddedSize(s.model, s.pyr.levels[0], s.pyr.cellSize);
    FftSize& fs = cache.size(nx, ny);
    LevelSpectrum level;
    for (auto _ : state) {
        transformLevel(s.pyr.levels[0].map, fs, level);
        benchmark::DoNotOptimize(level.data.p);
    }
    state.counters["nx"] = nx;
    state.counters["ny"] = ny;
}
BENCHMARK(BM_FftForward)->Apply(kernelArgs)->Unit(benchmark::kMicrosecond);

// The filter's products and inverse; the largest absolute and relative
// difference to the dense scores as counters.
void BM_FftFilter(benchmark::State& state) {
    if (!cpuReady(state)) return;
    LevelSetup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    NodeWorkspace& nw = s.part();
    computeFilterResponses(nw, s.model, s.pyr, s.scan, 1);
    const Grid<double> dense = nw.score;
    FftCache cache(std::size_t(1) << 30);
    const auto [nx, ny] = levelPaddedSize(s.model, s.pyr.levels[0], s.pyr.cellSize);
    FftSize& fs = cache.size(nx, ny);
    const FilterSpectra& spectra = cache.spectra(s.model, fs);
    LevelSpectrum level;
    transformLevel(s.pyr.levels[0].map, fs, level);
    for (auto _ : state) {
        fftResponses(nw, s.model, level, spectra, s.scan.nodeBias);
        benchmark::DoNotOptimize(nw.score.data());
    }
    double absDiff = 0.0, relDiff = 0.0, maxScore = 0.0;
    compareScores(nw, dense, absDiff, relDiff, maxScore);
    state.counters["max_abs"] = absDiff;
    state.counters["max_rel"] = relDiff;
    state.counters["spectra_MB"] = static_cast<double>(spectra.nodes[1].n * sizeof(fftw_complex)) / 1e6;
}
BENCHMARK(BM_FftFilter)->Apply(kernelArgs)->Unit(benchmark::kMicrosecond);

// Arguments of the tile benchmarks: level cells, filter width, height, tile size.
void tileArgs(benchmark::internal::Benchmark* b) {
    for (int cells : {48, 112, 176, 208})
        for (auto wh : {std::pair<int, int>{6, 6}, {11, 4}, {16, 12}})
            for (int T : {32, 64})
                if (cells > wh.first + 32) b->Args({cells, wh.first, wh.second, T});
}

// The forward transform of the tiles of the part's level (once per level).
void BM_TileForward(benchmark::State& state) {
    if (!cpuReady(state)) return;
    LevelSetup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    TilePlans tp(static_cast<int>(state.range(3)));
    NodeWorkspace& nw = s.part();
    const ModelNode& n = s.model.nodes[1];
    LevelTiles tiles;
    for (auto _ : state) {
        transformTiles(s.pyr.levels[0].map, tp, nw.offsetX + FeaturePadX, nw.offsetY + FeaturePadY,
                       tp.T - n.width + 1, tp.T - n.height + 1, nw.rangeX, nw.rangeY, tiles);
        benchmark::DoNotOptimize(tiles.spectra.data());
    }
    state.counters["tiles"] = tiles.nx * tiles.ny;
}
BENCHMARK(BM_TileForward)->Apply(tileArgs)->Unit(benchmark::kMicrosecond);

// One filter's products and inverses over the tiles (a scan takes the
// filters of a level four at a time, which costs less per filter); the largest absolute
// and relative difference to the dense scores as counters.
void BM_TileFilter(benchmark::State& state) {
    if (!cpuReady(state)) return;
    LevelSetup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    TilePlans tp(static_cast<int>(state.range(3)));
    NodeWorkspace& nw = s.part();
    computeFilterResponses(nw, s.model, s.pyr, s.scan, 1);
    const Grid<double> dense = nw.score;
    const ModelNode& n = s.model.nodes[1];
    const std::vector<std::vector<double>> spectra = tileFilterSpectra(s.model, tp);
    LevelTiles tiles;
    transformTiles(s.pyr.levels[0].map, tp, nw.offsetX + FeaturePadX, nw.offsetY + FeaturePadY, tp.T - n.width + 1,
                   tp.T - n.height + 1, nw.rangeX, nw.rangeY, tiles);
    std::vector<double> scratch;
    for (auto _ : state) {
        tiledGroupResponses({&nw}, s.model, tiles, tp, spectra, s.scan.nodeBias, scratch);
        benchmark::DoNotOptimize(nw.score.data());
    }
    double maxAbs = 0.0, maxRel = 0.0, maxScore = 0.0;
    compareScores(nw, dense, maxAbs, maxRel, maxScore);
    state.counters["max_abs"] = maxAbs;
    state.counters["max_rel"] = maxRel;
}
BENCHMARK(BM_TileFilter)->Apply(tileArgs)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Real pictures with a trained model.

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// The ids of a test list: a count line, then one id a line.
std::vector<std::string> readList(const std::string& file, std::size_t limit) {
    std::ifstream in(file);
    std::vector<std::string> ids;
    std::string line;
    bool first = true;
    while (ids.size() < limit && std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        if (first) {
            first = false;
            continue;
        }
        ids.push_back(line);
    }
    return ids;
}

// Figures of one root level index, summed over the pictures (times in
// seconds; cells are map width x height).
struct LevelRow {
    int pictures = 0;
    double rootCells = 0, partCells = 0;
    double denseRoots = 0, denseParts = 0;
    double denseLevel = 0;  // the dense responses of the root level in one computeLevelResponses call
    double wholeForward = 0, wholeRoots = 0, wholeParts = 0;  // FFT of the whole level
    double tileForward = 0, tileRoots = 0, tileParts = 0;     // FFT by tiles
    double rootPositions = 0, partPositions = 0;
    double boundRoots = 0, boundParts = 0;  // kept by the window bound, and the part positions they need
    double detRoots = 0, detParts = 0;      // detections, likewise
    double wholeAbs = 0, wholeRel = 0, tileAbs = 0, tileRel = 0, maxScore = 0;
};

// Largest value of -(w0 q^2 + w1 q) over |q| <= half, the best deformation
// term of a window.
double bestDeformation(double w0, double w1, int half) {
    double best = -INFINITY;
    for (int q = -half; q <= half; ++q) best = std::max(best, -(w0 * q * q + w1 * q));
    return best;
}

// Window of a child position a = G k + anchor for ranges 0 ... range - 1 and
// half-width `half`, as the distance transform takes it (an empty window has
// the single candidate hi, 0 when hi < 0).
std::pair<int, int> childWindow(int a, int half, int range) {
    int lo = std::max(a - half, 0), hi = std::min(a + half, range - 1);
    if (lo > hi) lo = hi = std::max(hi, 0);
    return {lo, hi};
}

// Root positions of root r kept by `keep` (rangeY x rangeX, row-major) and
// the part positions within the windows of those positions, each counted
// once: the part positions a scan must evaluate for them.
void countNeeded(const PartModel& model, const DetectorWorkspace& ws, int r, const std::vector<char>& keep,
                 double& keptRoots, double& neededParts) {
    const ModelNode& root = model.nodes[static_cast<size_t>(r)];
    const NodeWorkspace& rw = ws.nodes[static_cast<size_t>(r)];
    const int G = 1 << (model.levelOctave.size() > 1 ? model.levelOctave[1] - model.levelOctave[0] : 0);
    for (int c : root.children) {
        const ModelNode& cn = model.nodes[static_cast<size_t>(c)];
        const NodeWorkspace& cw = ws.nodes[static_cast<size_t>(c)];
        std::vector<char> need(static_cast<size_t>(std::max(cw.rangeX, 0) * std::max(cw.rangeY, 0)), 0);
        for (int j = 0; j < rw.rangeY; ++j)
            for (int k = 0; k < rw.rangeX; ++k) {
                if (!keep[static_cast<size_t>(j) * rw.rangeX + k]) continue;
                const auto [x0, x1] = childWindow(k * G + cn.anchorX, cn.width - 1, cw.rangeX);
                const auto [y0, y1] = childWindow(j * G + cn.anchorY, cn.height - 1, cw.rangeY);
                for (int y = y0; y <= y1; ++y)
                    for (int x = x0; x <= x1; ++x) need[static_cast<size_t>(y) * cw.rangeX + x] = 1;
            }
        neededParts += static_cast<double>(std::count(need.begin(), need.end(), 1));
    }
    keptRoots += static_cast<double>(std::count(keep.begin(), keep.end(), 1));
}

// Root positions whose bound, the root's response plus, per part, the
// largest response in its window plus the best deformation term, exceeds
// the threshold (a bound that knows every part response: what exact
// skipping can at best keep with per-window bounds); `dense` holds the
// responses before the messages.
std::vector<char> windowBoundKeep(const PartModel& model, const DetectorWorkspace& ws,
                                  const std::vector<Grid<double>>& dense, int r) {
    const ModelNode& root = model.nodes[static_cast<size_t>(r)];
    const NodeWorkspace& rw = ws.nodes[static_cast<size_t>(r)];
    const int G = 1 << (model.levelOctave.size() > 1 ? model.levelOctave[1] - model.levelOctave[0] : 0);
    std::vector<double> bound(static_cast<size_t>(rw.rangeX * rw.rangeY));
    for (int j = 0; j < rw.rangeY; ++j)
        for (int k = 0; k < rw.rangeX; ++k) bound[static_cast<size_t>(j) * rw.rangeX + k] = dense[static_cast<size_t>(r)](j, k);
    for (int c : root.children) {
        const ModelNode& cn = model.nodes[static_cast<size_t>(c)];
        const NodeWorkspace& cw = ws.nodes[static_cast<size_t>(c)];
        const Grid<double>& R = dense[static_cast<size_t>(c)];
        const double def = cn.shapeWeights.size() == 4 ? bestDeformation(cn.shapeWeights[0], cn.shapeWeights[1], cn.width - 1) +
                                                             bestDeformation(cn.shapeWeights[2], cn.shapeWeights[3], cn.height - 1)
                                                       : 0.0;
        // Row maxima over each root column's window, then column maxima.
        std::vector<double> rowMax(static_cast<size_t>(cw.rangeY) * rw.rangeX, -INFINITY);
        for (int y = 0; y < cw.rangeY; ++y)
            for (int k = 0; k < rw.rangeX; ++k) {
                const auto [x0, x1] = childWindow(k * G + cn.anchorX, cn.width - 1, cw.rangeX);
                double m = -INFINITY;
                for (int x = x0; x <= x1; ++x) m = std::max(m, R(y, x));
                rowMax[static_cast<size_t>(y) * rw.rangeX + k] = m;
            }
        for (int j = 0; j < rw.rangeY; ++j) {
            const auto [y0, y1] = childWindow(j * G + cn.anchorY, cn.height - 1, cw.rangeY);
            for (int k = 0; k < rw.rangeX; ++k) {
                double m = -INFINITY;
                for (int y = y0; y <= y1; ++y) m = std::max(m, rowMax[static_cast<size_t>(y) * rw.rangeX + k]);
                bound[static_cast<size_t>(j) * rw.rangeX + k] += m + def;
            }
        }
    }
    std::vector<char> keep(bound.size());
    for (size_t i = 0; i < bound.size(); ++i) keep[i] = bound[i] > model.threshold;
    return keep;
}

// Root positions whose total score (after the messages) exceeds the
// threshold: the detections themselves, which any scan must finish.
std::vector<char> detectionKeep(const PartModel& model, const DetectorWorkspace& ws, int r) {
    const NodeWorkspace& rw = ws.nodes[static_cast<size_t>(r)];
    std::vector<char> keep(static_cast<size_t>(rw.rangeX * rw.rangeY));
    for (int j = 0; j < rw.rangeY; ++j)
        for (int k = 0; k < rw.rangeX; ++k) keep[static_cast<size_t>(j) * rw.rangeX + k] = rw.score(j, k) > model.threshold;
    return keep;
}

void BM_PictureLevels(benchmark::State& state) {
    if (!cpuReady(state)) return;
    const std::string modelFile = env("PARTDET_BENCH_MODEL"), images = env("PARTDET_BENCH_IMAGES"),
                      list = env("PARTDET_BENCH_LIST");
    if (modelFile.empty() || images.empty() || list.empty()) {
        state.SkipWithError("set PARTDET_BENCH_MODEL, PARTDET_BENCH_IMAGES and PARTDET_BENCH_LIST");
        return;
    }
    const std::string countText = env("PARTDET_BENCH_COUNT"), intervalText = env("PARTDET_BENCH_INTERVAL"),
                      tileText = env("PARTDET_BENCH_TILE");
    const std::size_t count = countText.empty() ? 20 : static_cast<std::size_t>(std::atoi(countText.c_str()));
    ScanOptions scan;
    scan.pyramid.interval = intervalText.empty() ? 10 : std::atoi(intervalText.c_str());
    scan.pyramid.cellSize = 8;
    scan.pyramid.minCells = 5;
    scan.nodeBias = 10.0f;
    scan.threads = 1;
    PartModel model;
    readModelFile(model, modelFile, 10.0f);
    computeWeightLayout(model);
    computeMirrorTables(model);
    const std::vector<std::string> ids = readList(list, count);
    DetectorWorkspace ws;
    prepareWorkspace(ws, model);
    FftCache cache(std::size_t(3) << 30);
    TilePlans tp(tileText.empty() ? 32 : std::atoi(tileText.c_str()));
    const std::vector<std::vector<double>> tileSpectra = tileFilterSpectra(model, tp);
    std::vector<double> scratch;
    std::vector<LevelSpectrum> spare;  // buffers of whole-level spectra, kept for reuse
    LevelTiles tileSets[2];            // the parts' and the roots' tiles, buffers kept for reuse
    std::vector<LevelRow> rows;
    std::size_t wholeSpectraBytes = 0;
    std::map<std::pair<int, int>, int> sizesSeen;
    int pictures = 0;
    double candidates = 0;  // detections before suppression, as collectDetections finds them
    for (auto _ : state) {
        for (const std::string& id : ids) {
            FeaturePyramid pyr;
            if (!decodeImageFile(images + "/" + id + ".jpg", pyr.image)) continue;
            ++pictures;
            pyr.width = pyr.image.width();
            pyr.height = pyr.image.height();
            buildPyramid(pyr, scan.pyramid, model.maxOctave);
            const int L = static_cast<int>(pyr.levels.size());
            const int first = scan.pyramid.interval * model.maxOctave;
            std::map<int, LevelSpectrum> spectra;  // whole levels, by pyramid level (buffers from `spare`)
            std::vector<Grid<double>> dense(model.nodes.size());
            for (int l = first; l < L; ++l) {
                if (static_cast<int>(rows.size()) <= l) rows.resize(static_cast<size_t>(l + 1));
                LevelRow& row = rows[static_cast<size_t>(l)];
                row.pictures += 1;
                computeScanRanges(ws, model, pyr, l);
                auto active = [&](const NodeWorkspace& nw) { return nw.rangeX > 0 && nw.rangeY > 0; };
                // All nodes of the level in one call, as detection runs it (plane
                // extents found once per level instead of once per node); first, so
                // that the node-by-node timing below has the warmer caches.
                {
                    const auto t0 = Clock::now();
                    computeLevelResponses(ws, model, pyr, scan, 1);
                    row.denseLevel += seconds(t0, Clock::now());
                }
                // Dense, node by node.
                for (NodeWorkspace& nw : ws.nodes) {
                    if (!active(nw)) continue;
                    const bool isRoot = nw.pyramidLevel == l;
                    const auto t0 = Clock::now();
                    computeFilterResponses(nw, model, pyr, scan, 1);
                    (isRoot ? row.denseRoots : row.denseParts) += seconds(t0, Clock::now());
                    (isRoot ? row.rootPositions : row.partPositions) += static_cast<double>(nw.rangeX) * nw.rangeY;
                    dense[static_cast<size_t>(nw.nodeId)] = nw.score;
                }
                // What a scan that skips must still evaluate.
                for (int r : scannedRoots(model, ws))
                    if (active(ws.nodes[static_cast<size_t>(r)]))
                        countNeeded(model, ws, r, windowBoundKeep(model, ws, dense, r), row.boundRoots, row.boundParts);
                passMessages(model, pyr, ws, 1);
                for (int r : scannedRoots(model, ws))
                    if (active(ws.nodes[static_cast<size_t>(r)]))
                        countNeeded(model, ws, r, detectionKeep(model, ws, r), row.detRoots, row.detParts);
                ws.detections.clear();
                collectDetections(ws, model, pyr, model.threshold);
                candidates += static_cast<double>(ws.detections.size());
                // FFT of the whole level: each level's map transformed once.
                for (NodeWorkspace& nw : ws.nodes) {
                    if (!active(nw)) continue;
                    const int e = nw.pyramidLevel;
                    const PyramidLevel& level = pyr.levels[static_cast<size_t>(e)];
                    const auto [nx, ny] = levelPaddedSize(model, level, pyr.cellSize);
                    FftSize& fs = cache.size(nx, ny);
                    const FilterSpectra& fsp = cache.spectra(model, fs);
                    if (sizesSeen.emplace(std::make_pair(nx, ny), 1).second)
                        wholeSpectraBytes = std::max(wholeSpectraBytes, fsp.bytes);
                    auto at = spectra.find(e);
                    if (at == spectra.end()) {
                        LevelSpectrum& target = spectra[e];
                        if (!spare.empty()) {
                            target = std::move(spare.back());
                            spare.pop_back();
                        }
                        const auto t0 = Clock::now();
                        transformLevel(level.map, fs, target);
                        row.wholeForward += seconds(t0, Clock::now());
                        at = spectra.find(e);
                    }
                    const auto t0 = Clock::now();
                    fftResponses(nw, model, at->second, fsp, scan.nodeBias);
                    (e == l ? row.wholeRoots : row.wholeParts) += seconds(t0, Clock::now());
                    compareScores(nw, dense[static_cast<size_t>(nw.nodeId)], row.wholeAbs, row.wholeRel, row.maxScore);
                }
                // A whole level is needed again only by the parts of root level e + interval.
                for (auto it = spectra.begin(); it != spectra.end();) {
                    if (it->first + scan.pyramid.interval > l) {
                        ++it;
                        continue;
                    }
                    spare.push_back(std::move(it->second));
                    it = spectra.erase(it);
                }
                // FFT by tiles: the roots' tiles of level l, the parts' of level l - interval.
                for (int isRoot = 1; isRoot >= 0; --isRoot) {
                    int wmax = 1, hmax = 1, rx = 0, ry = 0, x0 = 0, y0 = 0, e = -1;
                    for (const NodeWorkspace& nw : ws.nodes) {
                        if (!active(nw) || (nw.pyramidLevel == l) != (isRoot == 1)) continue;
                        const ModelNode& n = model.nodes[static_cast<size_t>(nw.nodeId)];
                        wmax = std::max(wmax, n.width);
                        hmax = std::max(hmax, n.height);
                        rx = std::max(rx, nw.rangeX);
                        ry = std::max(ry, nw.rangeY);
                        x0 = nw.offsetX + FeaturePadX;
                        y0 = nw.offsetY + FeaturePadY;
                        e = nw.pyramidLevel;
                    }
                    if (e < 0) continue;
                    LevelTiles& tiles = tileSets[isRoot];
                    const auto t0 = Clock::now();
                    transformTiles(pyr.levels[static_cast<size_t>(e)].map, tp, x0, y0, tp.T - wmax + 1,
                                   tp.T - hmax + 1, rx, ry, tiles);
                    row.tileForward += seconds(t0, Clock::now());
                    std::vector<NodeWorkspace*> group;
                    for (NodeWorkspace& nw : ws.nodes)
                        if (active(nw) && (nw.pyramidLevel == l) == (isRoot == 1)) group.push_back(&nw);
                    const auto t1 = Clock::now();
                    tiledGroupResponses(group, model, tiles, tp, tileSpectra, scan.nodeBias, scratch);
                    (isRoot ? row.tileRoots : row.tileParts) += seconds(t1, Clock::now());
                    for (NodeWorkspace* nw : group)
                        compareScores(*nw, dense[static_cast<size_t>(nw->nodeId)], row.tileAbs, row.tileRel,
                                      row.maxScore);
                }
                const PyramidLevel& rl = pyr.levels[static_cast<size_t>(l)];
                const PyramidLevel& pl = pyr.levels[static_cast<size_t>(l - first)];
                row.rootCells += static_cast<double>(rl.mapWidth) * rl.mapHeight;
                row.partCells += static_cast<double>(pl.mapWidth) * pl.mapHeight;
            }
        }
    }
    std::fprintf(stderr,
                 "| root level | pictures | root map cells | part map cells | dense ms, one call | dense node by node: "
                 "roots, parts ms | whole: forward, roots, parts ms | tiles: forward, roots, parts ms | dense / whole | "
                 "dense / tiles | bound: roots %%, parts %% | detections: roots %%, parts %% | max abs diff whole, tiles | "
                 "max rel diff whole, tiles | max abs score |\n");
    LevelRow all;
    for (size_t l = 0; l < rows.size(); ++l) {
        const LevelRow& r = rows[l];
        if (r.pictures == 0) continue;
        const double n = r.pictures;
        const double d = r.denseLevel, w = r.wholeForward + r.wholeRoots + r.wholeParts,
                     t = r.tileForward + r.tileRoots + r.tileParts;
        std::fprintf(stderr,
                     "| %zu | %d | %.0f | %.0f | %.2f | %.2f, %.2f | %.2f, %.2f, %.2f | %.2f, %.2f, %.2f | %.2f | %.2f | "
                     "%.1f, %.1f | %.3f, %.2f | %.1e, %.1e | %.1e, %.1e | %.2f |\n",
                     l, r.pictures, r.rootCells / n, r.partCells / n, 1e3 * d / n, 1e3 * r.denseRoots / n,
                     1e3 * r.denseParts / n, 1e3 * r.wholeForward / n, 1e3 * r.wholeRoots / n, 1e3 * r.wholeParts / n,
                     1e3 * r.tileForward / n, 1e3 * r.tileRoots / n, 1e3 * r.tileParts / n, d / std::max(w, 1e-12),
                     d / std::max(t, 1e-12), 100.0 * r.boundRoots / std::max(r.rootPositions, 1.0),
                     100.0 * r.boundParts / std::max(r.partPositions, 1.0),
                     100.0 * r.detRoots / std::max(r.rootPositions, 1.0),
                     100.0 * r.detParts / std::max(r.partPositions, 1.0), r.wholeAbs, r.tileAbs, r.wholeRel, r.tileRel,
                     r.maxScore);
        all.denseRoots += r.denseRoots, all.denseParts += r.denseParts, all.denseLevel += r.denseLevel;
        all.wholeForward += r.wholeForward, all.wholeRoots += r.wholeRoots, all.wholeParts += r.wholeParts;
        all.tileForward += r.tileForward, all.tileRoots += r.tileRoots, all.tileParts += r.tileParts;
        all.rootPositions += r.rootPositions, all.partPositions += r.partPositions;
        all.boundRoots += r.boundRoots, all.boundParts += r.boundParts, all.detRoots += r.detRoots,
            all.detParts += r.detParts;
        all.wholeAbs = std::max(all.wholeAbs, r.wholeAbs), all.tileAbs = std::max(all.tileAbs, r.tileAbs);
        all.wholeRel = std::max(all.wholeRel, r.wholeRel), all.tileRel = std::max(all.tileRel, r.tileRel);
    }
    const double dense = all.denseLevel;
    const double whole = all.wholeForward + all.wholeRoots + all.wholeParts;
    const double tiled = all.tileForward + all.tileRoots + all.tileParts;
    state.counters["pictures"] = pictures;
    state.counters["dense_s"] = dense;
    state.counters["dense_nodes_s"] = all.denseRoots + all.denseParts;
    state.counters["dense_parts_s"] = all.denseParts;
    state.counters["whole_s"] = whole;
    state.counters["whole_parts_s"] = all.wholeParts;
    state.counters["tiles_s"] = tiled;
    state.counters["tiles_parts_s"] = all.tileParts;
    state.counters["tiles_forward_s"] = all.tileForward;
    state.counters["whole_abs"] = all.wholeAbs;
    state.counters["whole_rel"] = all.wholeRel;
    state.counters["tiles_abs"] = all.tileAbs;
    state.counters["tiles_rel"] = all.tileRel;
    state.counters["bound_roots_%"] = 100.0 * all.boundRoots / std::max(all.rootPositions, 1.0);
    state.counters["bound_parts_%"] = 100.0 * all.boundParts / std::max(all.partPositions, 1.0);
    state.counters["det_roots_%"] = 100.0 * all.detRoots / std::max(all.rootPositions, 1.0);
    state.counters["candidates"] = candidates;
    state.counters["det_roots"] = all.detRoots;
    state.counters["threshold"] = model.threshold;
    state.counters["det_parts_%"] = 100.0 * all.detParts / std::max(all.partPositions, 1.0);
    state.counters["padded_sizes"] = static_cast<double>(sizesSeen.size());
    state.counters["whole_spectra_MB"] = static_cast<double>(wholeSpectraBytes) / 1e6;
    state.counters["tile_spectra_MB"] = [&] {
        double b = 0;
        for (const auto& v : tileSpectra) b += static_cast<double>(v.size() * sizeof(double));
        return b / 1e6;
    }();
    std::string sizes;
    std::map<std::pair<int, int>, int> filterSizes;
    for (const ModelNode& n : model.nodes) filterSizes[{n.width, n.height}] += 1;
    for (const auto& [wh, c] : filterSizes)
        sizes += " " + std::to_string(c) + "x" + std::to_string(wh.first) + "x" + std::to_string(wh.second);
    state.SetLabel(modelFile + ", interval " + std::to_string(scan.pyramid.interval) + ", tile " +
                   std::to_string(tp.T) + ", filters (count x width x height):" + sizes);
}
BENCHMARK(BM_PictureLevels)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
