// HOG feature maps.
//
// For an image I with planes c = 0, 1, 2 and cell size s:
//   bx = (int)(width / s + 0.5), by = (int)(height / s + 0.5)
//   wc = max(bx - 2, 0), hc = max(by - 2, 0)
//   W = 16 * (ceil((wc + 16) / 16.0f) + 1), H likewise with hc.
// Gradient at loop position (x, y), x = 1 ... bx*s-2, y = 1 ... by*s-2, sampled
// at (cx, cy) = (min(x, width-2), min(y, height-2)):
//   dx = I(cx+1, cy) - I(cx-1, cy), dy = I(cx, cy+1) - I(cx, cy-1),
//   m = dx^2 + dy^2, plane with the largest m (ties keep the lower plane).
// Orientation: first o in 0..8 maximising u_o dx + v_o dy (bin o) or its
// negation (bin o + 9), strictly greater only, starting from best = 0, bin 0.
// Weight g = sqrt(m) is split bilinearly over the four histogram cells around
// ((x + 0.5)/s - 0.5, (y + 0.5)/s - 0.5).
// Cell energy E = sum_o (h_o + h_{o+9})^2 over o = 0..8. For histogram cell
// (cx, cy) the normalisers are N_i = 1 / sqrt(sum of E over a 2x2 block + 1e-6)
// with blocks {cx,cx+1}x{cy,cy+1}, {cx,cx+1}x{cy-1,cy}, {cx-1,cx}x{cy,cy+1},
// {cx-1,cx}x{cy-1,cy}; each block is summed row by row, left to right.
// With t_i = min(h * N_i, 0.2):
//   plane o (0..17)       = 0.5 * (t_1 + t_2 + t_3 + t_4) - 0.1
//   plane 18 + o (0..8)   = same with h = h_o + h_{o+9}
//   plane 27 + i - 1      = 0.2357 * (sum over the 18 sensitive t_i) - 0.1
//   plane 31              = 0 inside, 1 on the border cells.
// (Plane groups as named in core/HogLayout.h.)

#include "features/Hog.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/HogLayout.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace partdet {
namespace {

constexpr double FeatureOffset = 0.1;
constexpr double BorderValue = 1.0;
constexpr double NormEpsilon = 1e-6;
constexpr double Truncation = 0.2;
constexpr double HistogramFactor = 0.5;
constexpr double EnergyFactor = 0.2357;

// Orientation bins, four-decimal unit vectors (u horizontal, v vertical).
constexpr double OrientU[HogInsensitiveCount] = {1.0, 0.9397, 0.766, 0.5, 0.1736, -0.1736, -0.5, -0.766, -0.9397};
constexpr double OrientV[HogInsensitiveCount] = {0.0, 0.342, 0.6428, 0.866, 0.9848, 0.9848, 0.866, 0.6428, 0.342};

struct MapGeometry {
    int bx = 0, by = 0;  // histogram cells
    int wc = 0, hc = 0;  // visible cells
    int W = 0, H = 0;    // map size with margin
};

int paddedSize(int cells, int pad) {
    const float blocks = static_cast<float>(cells + 2 * pad) / 16.0f;
    return 16 * (static_cast<int>(std::ceil(blocks)) + 1);
}

// Geometry of the map; `usable` false gives the geometry of no interior cells.
MapGeometry geometry(const Image& image, int s, bool usable) {
    MapGeometry g;
    if (usable) {
        g.bx = static_cast<int>(image.width() / static_cast<double>(s) + 0.5);
        g.by = static_cast<int>(image.height() / static_cast<double>(s) + 0.5);
        g.wc = std::max(g.bx - 2, 0);
        g.hc = std::max(g.by - 2, 0);
    }
    g.W = paddedSize(g.wc, FeaturePadX);
    g.H = paddedSize(g.hc, FeaturePadY);
    return g;
}

bool usableInput(const Image& image, int s) {
    return s > 0 && image.width() >= 3 && image.height() >= 3 && image.spectrum() >= 3;
}

// Three colour planes around one image row: rowUp, rowMid, rowDown are the
// offsets of rows cy - 1, cy, cy + 1.
struct RowPlanes {
    const double* p0;
    const double* p1;
    const double* p2;
    std::size_t rowUp, rowMid, rowDown;
};

// Orientation bin and magnitude sqrt(m) of the gradient sampled at column cx
// of the row (plane of the largest m, ties to the lower plane; orientation
// as in the file comment).
inline void gradientAt(const RowPlanes& r, int cx, int& binOut, double& magOut) {
    const std::size_t at = r.rowMid + cx;
    double dx = r.p0[at + 1] - r.p0[at - 1];
    double dy = r.p0[r.rowDown + cx] - r.p0[r.rowUp + cx];
    double m = dx * dx + dy * dy;
    const double dx1 = r.p1[at + 1] - r.p1[at - 1];
    const double dy1 = r.p1[r.rowDown + cx] - r.p1[r.rowUp + cx];
    const double m1 = dx1 * dx1 + dy1 * dy1;
    if (m1 > m) {
        m = m1;
        dx = dx1;
        dy = dy1;
    }
    const double dx2 = r.p2[at + 1] - r.p2[at - 1];
    const double dy2 = r.p2[r.rowDown + cx] - r.p2[r.rowUp + cx];
    const double m2 = dx2 * dx2 + dy2 * dy2;
    if (m2 > m) {
        m = m2;
        dx = dx2;
        dy = dy2;
    }
    // Same choice as the if / else-if scan of the reference, without
    // branches: once d > best >= 0 holds, -d > best cannot, so testing both
    // in turn changes nothing.
    double best = 0.0;
    int bin = 0;
    for (int o = 0; o < HogInsensitiveCount; ++o) {
        const double d = OrientU[o] * dx + OrientV[o] * dy;
        const bool up = d > best;
        best = up ? d : best;
        bin = up ? o : bin;
        const bool down = -d > best;
        best = down ? -d : best;
        bin = down ? o + HogInsensitiveCount : bin;
    }
    binOut = bin;
    magOut = std::sqrt(m);
}

#if defined(__x86_64__) || defined(__i386__)
// gradientAt for columns x = first ... last (sample column x itself), four
// at a time: the same subtractions, products, sums, strict comparisons and
// square root in each lane, multiplications and additions kept apart (no
// fused multiply-add), so every lane equals gradientAt bit for bit. Returns
// the first column not done (the caller finishes the row).
__attribute__((target("avx2"))) int gradientRowAvx2(const RowPlanes& r, int first, int last, int* binOut,
                                                   double* magOut) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    int x = first;
    for (; x + 3 <= last; x += 4) {
        const std::size_t at = r.rowMid + x;
        const std::size_t up = r.rowUp + x, down = r.rowDown + x;
        __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(r.p0 + at + 1), _mm256_loadu_pd(r.p0 + at - 1));
        __m256d dy = _mm256_sub_pd(_mm256_loadu_pd(r.p0 + down), _mm256_loadu_pd(r.p0 + up));
        __m256d m = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
        const double* planes[2] = {r.p1, r.p2};
        for (const double* p : planes) {
            const __m256d dxc = _mm256_sub_pd(_mm256_loadu_pd(p + at + 1), _mm256_loadu_pd(p + at - 1));
            const __m256d dyc = _mm256_sub_pd(_mm256_loadu_pd(p + down), _mm256_loadu_pd(p + up));
            const __m256d mc = _mm256_add_pd(_mm256_mul_pd(dxc, dxc), _mm256_mul_pd(dyc, dyc));
            const __m256d larger = _mm256_cmp_pd(mc, m, _CMP_GT_OQ);
            m = _mm256_blendv_pd(m, mc, larger);
            dx = _mm256_blendv_pd(dx, dxc, larger);
            dy = _mm256_blendv_pd(dy, dyc, larger);
        }
        __m256d best = _mm256_setzero_pd();
        __m256d bin = _mm256_setzero_pd();  // bin numbers held as doubles
        for (int o = 0; o < HogInsensitiveCount; ++o) {
            const __m256d d = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(OrientU[o]), dx),
                                            _mm256_mul_pd(_mm256_set1_pd(OrientV[o]), dy));
            const __m256d upMask = _mm256_cmp_pd(d, best, _CMP_GT_OQ);
            best = _mm256_blendv_pd(best, d, upMask);
            bin = _mm256_blendv_pd(bin, _mm256_set1_pd(o), upMask);
            const __m256d negated = _mm256_xor_pd(d, sign);
            const __m256d downMask = _mm256_cmp_pd(negated, best, _CMP_GT_OQ);
            best = _mm256_blendv_pd(best, negated, downMask);
            bin = _mm256_blendv_pd(bin, _mm256_set1_pd(o + HogInsensitiveCount), downMask);
        }
        _mm256_storeu_pd(magOut + x, _mm256_sqrt_pd(m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(binOut + x), _mm256_cvtpd_epi32(bin));
    }
    return x;
}

bool avx2Available() {
    static const bool available = __builtin_cpu_supports("avx2") != 0;
    return available;
}
#else
int gradientRowAvx2(const RowPlanes&, int first, int, int*, double*) { return first; }
bool avx2Available() { return false; }
#endif

void markBorder(FeatureMap& map, const MapGeometry& g) {
    double* border = map.plane(HogBorderPlane);
    for (int y = 0; y < g.H; ++y)
        for (int x = 0; x < g.W; ++x)
            if (x <= FeaturePadX || y <= FeaturePadY || x > g.wc + FeaturePadX || y > g.hc + FeaturePadY)
                border[static_cast<std::size_t>(y) * g.W + x] = BorderValue;
}

// Zeroes what the interior pass leaves unwritten: planes 0 ... 30 outside
// the interior cells (x in FeaturePadX + 1 ... FeaturePadX + wc, y likewise)
// and the whole last plane, whose border markBorder then sets.
void zeroOutsideInterior(FeatureMap& map, const MapGeometry& g) {
    const std::size_t W = static_cast<std::size_t>(g.W);
    const std::size_t planeSize = W * static_cast<std::size_t>(g.H);
    const int firstRow = FeaturePadY + 1, endRow = FeaturePadY + 1 + g.hc;
    const std::size_t left = FeaturePadX + 1, right = FeaturePadX + 1 + static_cast<std::size_t>(g.wc);
    for (int p = 0; p < HogBorderPlane; ++p) {
        double* plane = map.data() + static_cast<std::size_t>(p) * planeSize;
        std::fill(plane, plane + static_cast<std::size_t>(firstRow) * W, 0.0);
        for (int y = firstRow; y < endRow; ++y) {
            double* row = plane + static_cast<std::size_t>(y) * W;
            std::fill(row, row + left, 0.0);
            std::fill(row + right, row + W, 0.0);
        }
        std::fill(plane + static_cast<std::size_t>(endRow) * W, plane + planeSize, 0.0);
    }
    double* last = map.data() + static_cast<std::size_t>(HogBorderPlane) * planeSize;
    std::fill(last, last + planeSize, 0.0);
}

}  // namespace

void computeFeatureMap(const Image& image, int cellSize, FeatureMap& map, int& outWidth, int& outHeight) {
    HogScratch scratch;
    computeFeatureMap(image, cellSize, map, outWidth, outHeight, scratch);
}

void computeFeatureMap(const Image& image, int cellSize, FeatureMap& map, int& outWidth, int& outHeight,
                       HogScratch& scratch) {
    const int s = cellSize;
    const bool usable = usableInput(image, s);
    const MapGeometry g = geometry(image, s, usable);
    outWidth = g.W;
    outHeight = g.H;
    const int bx = g.bx, by = g.by;
    if (!(usable && bx > 0 && by > 0)) {
        map.assign(g.W, g.H, 1, HogPlaneCount, 0.0);
    } else {
        // The interior cells are all written below; only the rest is zeroed.
        map.reshape(g.W, g.H, 1, HogPlaneCount);
        zeroOutsideInterior(map, g);
        const int width = image.width(), height = image.height();
        // Histogram: 18 bins per cell, cells row by row. Energy: one per cell.
        std::vector<double>& hist = scratch.hist;
        std::vector<double>& energy = scratch.energy;
        hist.assign(static_cast<std::size_t>(bx) * by * HogSensitiveCount, 0.0);
        energy.assign(static_cast<std::size_t>(bx) * by, 0.0);

        // Per-column interpolation terms depend only on x; computed once.
        const int xEnd = bx * s - 2, yEnd = by * s - 2;
        const std::size_t columns = static_cast<std::size_t>(std::max(xEnd + 1, 0));
        std::vector<int>& colIx = scratch.colIx;
        std::vector<double>& colFx = scratch.colFx;
        std::vector<int>& colSample = scratch.colSample;
        colIx.assign(columns, 0);
        colFx.assign(columns, 0.0);
        colSample.assign(columns, 0);
        scratch.rowBin.assign(columns, 0);
        scratch.rowMag.assign(columns, 0.0);
        const bool useAvx2 = avx2Available();
        for (int x = 1; x <= xEnd; ++x) {
            const double xp = (x + 0.5) / s - 0.5;
            colIx[x] = static_cast<int>(std::floor(xp));
            colFx[x] = xp - colIx[x];
            colSample[x] = std::min(x, width - 2);
        }
        const double* p0 = image.plane(0);
        const double* p1 = image.plane(1);
        const double* p2 = image.plane(2);

        for (int y = 1; y <= yEnd; ++y) {
            const int cy = std::min(y, height - 2);
            const double yp = (y + 0.5) / s - 0.5;
            const int iy = static_cast<int>(std::floor(yp));
            const double fy = yp - iy;
            const std::size_t rowMid = static_cast<std::size_t>(cy) * width;
            const std::size_t rowUp = rowMid - width;
            const std::size_t rowDown = rowMid + width;
            const bool top = iy >= 0, bottom = iy + 1 < by;
            double* histTop = top ? hist.data() + static_cast<std::size_t>(iy) * bx * HogSensitiveCount : nullptr;
            double* histBottom =
                bottom ? hist.data() + static_cast<std::size_t>(iy + 1) * bx * HogSensitiveCount : nullptr;
            // Orientation bin and magnitude of the whole row first (four
            // pixels at a time where the CPU has AVX2), then the votes.
            int* rowBin = scratch.rowBin.data();
            double* rowMag = scratch.rowMag.data();
            const RowPlanes row{p0, p1, p2, rowUp, rowMid, rowDown};
            int next = 1;
            if (useAvx2) next = gradientRowAvx2(row, next, std::min(xEnd, width - 2), rowBin, rowMag);
            for (int x = next; x <= xEnd; ++x) gradientAt(row, colSample[x], rowBin[x], rowMag[x]);
            for (int x = 1; x <= xEnd; ++x) {
                const int bin = rowBin[x];
                const double mag = rowMag[x];
                const int ix = colIx[x];
                const double fx = colFx[x];
                const bool left = ix >= 0, right = ix + 1 < bx;
                if (top) {
                    if (left) histTop[ix * HogSensitiveCount + bin] += (1.0 - fx) * (1.0 - fy) * mag;
                    if (right) histTop[(ix + 1) * HogSensitiveCount + bin] += fx * (1.0 - fy) * mag;
                }
                if (bottom) {
                    if (left) histBottom[ix * HogSensitiveCount + bin] += (1.0 - fx) * fy * mag;
                    if (right) histBottom[(ix + 1) * HogSensitiveCount + bin] += fx * fy * mag;
                }
            }
        }

        for (std::size_t cell = 0; cell < energy.size(); ++cell) {
            const double* h = hist.data() + cell * HogSensitiveCount;
            double e = 0.0;
            for (int o = 0; o < HogInsensitiveCount; ++o) {
                const double sum = h[o] + h[o + HogInsensitiveCount];
                e += sum * sum;
            }
            energy[cell] = e;
        }

        const std::size_t planeSize = static_cast<std::size_t>(g.W) * g.H;
        double* out = map.data();
        for (int j = 0; j < g.hc; ++j) {
            const int cy = j + 1;
            const double* eUp = energy.data() + static_cast<std::size_t>(cy - 1) * bx;
            const double* eMid = eUp + bx;
            const double* eDown = eMid + bx;
            for (int k = 0; k < g.wc; ++k) {
                const int cx = k + 1;
                const double n1 = 1.0 / std::sqrt(eMid[cx] + eMid[cx + 1] + eDown[cx] + eDown[cx + 1] + NormEpsilon);
                const double n2 = 1.0 / std::sqrt(eUp[cx] + eUp[cx + 1] + eMid[cx] + eMid[cx + 1] + NormEpsilon);
                const double n3 = 1.0 / std::sqrt(eMid[cx - 1] + eMid[cx] + eDown[cx - 1] + eDown[cx] + NormEpsilon);
                const double n4 = 1.0 / std::sqrt(eUp[cx - 1] + eUp[cx] + eMid[cx - 1] + eMid[cx] + NormEpsilon);
                const double* h = hist.data() + (static_cast<std::size_t>(cy) * bx + cx) * HogSensitiveCount;
                double* cell = out + static_cast<std::size_t>(cy + FeaturePadY) * g.W + (cx + FeaturePadX);
                double t1s = 0.0, t2s = 0.0, t3s = 0.0, t4s = 0.0;
                for (int o = 0; o < HogSensitiveCount; ++o) {
                    const double v = h[o];
                    const double t1 = std::min(v * n1, Truncation);
                    const double t2 = std::min(v * n2, Truncation);
                    const double t3 = std::min(v * n3, Truncation);
                    const double t4 = std::min(v * n4, Truncation);
                    cell[(HogSensitiveFirst + o) * planeSize] = HistogramFactor * (t1 + t2 + t3 + t4) - FeatureOffset;
                    t1s += t1;
                    t2s += t2;
                    t3s += t3;
                    t4s += t4;
                }
                for (int o = 0; o < HogInsensitiveCount; ++o) {
                    const double v = h[o] + h[o + HogInsensitiveCount];
                    const double t1 = std::min(v * n1, Truncation);
                    const double t2 = std::min(v * n2, Truncation);
                    const double t3 = std::min(v * n3, Truncation);
                    const double t4 = std::min(v * n4, Truncation);
                    cell[(HogInsensitiveFirst + o) * planeSize] = HistogramFactor * (t1 + t2 + t3 + t4) - FeatureOffset;
                }
                cell[HogEnergyFirst * planeSize] = EnergyFactor * t1s - FeatureOffset;
                cell[(HogEnergyFirst + 1) * planeSize] = EnergyFactor * t2s - FeatureOffset;
                cell[(HogEnergyFirst + 2) * planeSize] = EnergyFactor * t3s - FeatureOffset;
                cell[(HogEnergyFirst + 3) * planeSize] = EnergyFactor * t4s - FeatureOffset;
            }
        }
    }
    markBorder(map, g);
}

// Straightforward version: one step after the other on Image containers with
// checked access. Kept to validate computeFeatureMap.
void computeFeatureMapReference(const Image& image, int cellSize, FeatureMap& map, int& outWidth,
                                int& outHeight) {
    const int s = cellSize;
    const bool usable = usableInput(image, s);
    const MapGeometry g = geometry(image, s, usable);
    map.assign(g.W, g.H, 1, HogPlaneCount, 0.0);
    outWidth = g.W;
    outHeight = g.H;
    const int bx = g.bx, by = g.by;
    if (usable && bx > 0 && by > 0) {
        Image hist(bx, by, 1, HogSensitiveCount, 0.0);
        Image energy(bx, by, 1, 1, 0.0);
        for (int y = 1; y <= by * s - 2; ++y) {
            for (int x = 1; x <= bx * s - 2; ++x) {
                const int cx = std::min(x, image.width() - 2);
                const int cy = std::min(y, image.height() - 2);
                double dx = 0.0, dy = 0.0, m = -1.0;
                for (int c = 0; c < 3; ++c) {
                    const double gx = image.at(cx + 1, cy, 0, c) - image.at(cx - 1, cy, 0, c);
                    const double gy = image.at(cx, cy + 1, 0, c) - image.at(cx, cy - 1, 0, c);
                    const double gm = gx * gx + gy * gy;
                    if (c == 0 || gm > m) {
                        dx = gx;
                        dy = gy;
                        m = gm;
                    }
                }
                double best = 0.0;
                int bin = 0;
                for (int o = 0; o < HogInsensitiveCount; ++o) {
                    const double d = OrientU[o] * dx + OrientV[o] * dy;
                    if (d > best) {
                        best = d;
                        bin = o;
                    } else if (-d > best) {
                        best = -d;
                        bin = o + HogInsensitiveCount;
                    }
                }
                const double mag = std::sqrt(m);
                const double xp = (x + 0.5) / s - 0.5;
                const double yp = (y + 0.5) / s - 0.5;
                const int ix = static_cast<int>(std::floor(xp));
                const int iy = static_cast<int>(std::floor(yp));
                const double fx = xp - ix;
                const double fy = yp - iy;
                if (ix >= 0 && iy >= 0) hist.at(ix, iy, 0, bin) += (1.0 - fx) * (1.0 - fy) * mag;
                if (ix >= 0 && iy + 1 < by) hist.at(ix, iy + 1, 0, bin) += (1.0 - fx) * fy * mag;
                if (ix + 1 < bx && iy >= 0) hist.at(ix + 1, iy, 0, bin) += fx * (1.0 - fy) * mag;
                if (ix + 1 < bx && iy + 1 < by) hist.at(ix + 1, iy + 1, 0, bin) += fx * fy * mag;
            }
        }
        for (int y = 0; y < by; ++y)
            for (int x = 0; x < bx; ++x)
                for (int o = 0; o < HogInsensitiveCount; ++o) {
                    const double sum = hist.at(x, y, 0, o) + hist.at(x, y, 0, o + HogInsensitiveCount);
                    energy.at(x, y) += sum * sum;
                }
        auto block = [&](int x0, int y0) {
            return energy.at(x0, y0) + energy.at(x0 + 1, y0) + energy.at(x0, y0 + 1) + energy.at(x0 + 1, y0 + 1);
        };
        for (int j = 0; j < g.hc; ++j) {
            for (int k = 0; k < g.wc; ++k) {
                const int cx = k + 1, cy = j + 1;
                const double n[4] = {1.0 / std::sqrt(block(cx, cy) + NormEpsilon),
                                     1.0 / std::sqrt(block(cx, cy - 1) + NormEpsilon),
                                     1.0 / std::sqrt(block(cx - 1, cy) + NormEpsilon),
                                     1.0 / std::sqrt(block(cx - 1, cy - 1) + NormEpsilon)};
                const int mx = cx + FeaturePadX, my = cy + FeaturePadY;
                double total[4] = {0.0, 0.0, 0.0, 0.0};
                for (int o = 0; o < HogSensitiveCount; ++o) {
                    const double h = hist.at(cx, cy, 0, o);
                    double t[4];
                    for (int i = 0; i < 4; ++i) {
                        t[i] = std::min(h * n[i], Truncation);
                        total[i] += t[i];
                    }
                    map.at(mx, my, 0, HogSensitiveFirst + o) =
                        HistogramFactor * (t[0] + t[1] + t[2] + t[3]) - FeatureOffset;
                }
                for (int o = 0; o < HogInsensitiveCount; ++o) {
                    const double h = hist.at(cx, cy, 0, o) + hist.at(cx, cy, 0, o + HogInsensitiveCount);
                    double t[4];
                    for (int i = 0; i < 4; ++i) t[i] = std::min(h * n[i], Truncation);
                    map.at(mx, my, 0, HogInsensitiveFirst + o) =
                        HistogramFactor * (t[0] + t[1] + t[2] + t[3]) - FeatureOffset;
                }
                for (int i = 0; i < HogEnergyCount; ++i)
                    map.at(mx, my, 0, HogEnergyFirst + i) = EnergyFactor * total[i] - FeatureOffset;
                map.at(mx, my, 0, HogBorderPlane) = 0.0;
            }
        }
    }
    for (int y = 0; y < g.H; ++y)
        for (int x = 0; x < g.W; ++x)
            if (x <= FeaturePadX || y <= FeaturePadY || x > g.wc + FeaturePadX || y > g.hc + FeaturePadY)
                map.at(x, y, 0, HogBorderPlane) = BorderValue;
}

}  // namespace partdet
