// Feature pyramid and its area-averaging resampler.
//
// Level count, with s = cellSize, a = interval, b = extra-octave flag:
//   sc = 2^(1/a)
//   q  = (float)min(width, height) / (float)(minCells * s)
//   L  = a*b + (int)(log((double)q) / log(sc)) + 1, at least 0
//   M  = max(min(L - a*b, a), 0) images of the first octave.
// Level i < M: image resized by f = 1 / sc^i (binary powering) to
// (int)(width*f + 0.5) x (int)(height*f + 0.5); its map at cell size s is level
// i + a*b (scale f) and, with b = 1, its map at cell size s/2 is level i
// (scale 2f). Levels i + a*(b+1), i + a*(b+2), ... below L come from halving
// the previous octave's image, scale 0.5 * scale of the level a below.
//
// With u = upsampleOctaves = 1 the chain i also enlarges its first-octave
// image 2x (enlargeTwice): its map at cell size s is level i + a*b (scale
// 2f) and, with b = 1, its map at cell size s/2 is level i (scale 4f); the
// maps of the first-octave image itself and of its halvings move down by a
// (level i + a*(b+1), ...), and L grows by a (when L > 0).
//
// Resampler, source w x r into target r x w' (width and height swapped):
//   scale = (float)w' / (float)w, inv = (float)w / (float)w' (both widened)
//   target row t covers source columns [t*inv, t*inv + inv):
//     column a1 = (int)f1 with weight (a1 + 1 - f1)*scale if that part > 0.001,
//     columns a1+1 ... e-1 with weight scale,
//     column e = (int)f2 with weight (f2 - e)*scale if f2 - e > 0.001;
//   target(k, t) = sum, in that order, of weight * source(column, k).

#include "features/Pyramid.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/OptionCheck.h"
#include "core/WorkerPool.h"
#include "features/Hog.h"

namespace partdet {
namespace {

struct Contribution {
    int column;
    double weight;
};

// Contributions of source columns to each target row, flattened; rows[t] is
// the first contribution of target row t, rows[t + 1] one past its last.
struct ContributionList {
    std::vector<Contribution> items;
    std::vector<std::size_t> rows;
};

ContributionList contributions(int sourceSize, int targetSize) {
    ContributionList list;
    list.rows.reserve(static_cast<std::size_t>(targetSize) + 1);
    const double scale = static_cast<double>(static_cast<float>(targetSize) / static_cast<float>(sourceSize));
    const double inv = static_cast<double>(static_cast<float>(sourceSize) / static_cast<float>(targetSize));
    for (int t = 0; t < targetSize; ++t) {
        list.rows.push_back(list.items.size());
        const double f1 = t * inv;
        const double f2 = f1 + inv;
        const int a1 = static_cast<int>(f1);
        const int e = static_cast<int>(f2);
        // Columns past the source's edge (possible only through rounding of
        // inv) are skipped rather than read.
        if (a1 + 1 - f1 > 0.001 && a1 < sourceSize) list.items.push_back({a1, (a1 + 1 - f1) * scale});
        for (int u = a1 + 1; u <= e - 1 && u < sourceSize; ++u) list.items.push_back({u, scale});
        if (f2 - e > 0.001 && e < sourceSize) list.items.push_back({e, (f2 - e) * scale});
    }
    list.rows.push_back(list.items.size());
    return list;
}

// Resizes `source` to newWidth x newHeight with two resampling passes into
// `result`, the first pass in `across` (both reuse their memory).
void resize(const Image& source, int newWidth, int newHeight, Image& across, Image& result) {
    across.reshape(source.height(), newWidth, source.depth(), source.spectrum());
    resampleWidthTransposed(source, across);
    result.reshape(newWidth, newHeight, source.depth(), source.spectrum());
    resampleWidthTransposed(across, result);
}

// sc^i by repeated squaring over the bits of i.
double power(double base, int exponent) {
    double result = 1.0;
    while (exponent > 0) {
        if (exponent & 1) result *= base;
        base *= base;
        exponent >>= 1;
    }
    return result;
}

// Fills `level`, its map taking over the memory of `spare`.
void fillLevel(PyramidLevel& level, FeatureMap& spare, HogScratch& scratch, const Image& image, int cellSize,
               double scale, int imageHeight, int imageWidth) {
    int w = 0, h = 0;
    std::swap(level.map, spare);
    computeFeatureMap(image, cellSize, level.map, w, h, scratch);
    level.scale = scale;
    level.imageHeight = imageHeight;
    level.imageWidth = imageWidth;
    level.mapHeight = h;
    level.mapWidth = w;
}

}  // namespace

void resampleWidthTransposed(const Image& source, Image& target) {
    const int w = source.width(), r = source.height();
    const int newSize = target.height();
    if (source.empty() || target.empty()) return;
    if (target.width() != r || target.depth() != source.depth() || target.spectrum() != source.spectrum())
        throw ImageRangeError("resampleWidthTransposed: target " + std::to_string(target.width()) + "x" +
                              std::to_string(target.height()) + " does not fit source " + std::to_string(w) +
                              "x" + std::to_string(r));
    const ContributionList list = contributions(w, newSize);
    const Contribution* items = list.items.data();
    for (int c = 0; c < source.spectrum(); ++c) {
        for (int z = 0; z < source.depth(); ++z) {
            const double* src = source.data() + source.offset(0, 0, z, c);
            double* dst = target.data() + target.offset(0, 0, z, c);
            // Source rows go in blocks so that each target row receives a run
            // of neighbouring values; every sum keeps the contribution order.
            constexpr int Block = 8;
            for (int k0 = 0; k0 < r; k0 += Block) {
                const int rows = std::min(Block, r - k0);
                const double* block = src + static_cast<std::size_t>(k0) * w;
                if (rows == Block) {
                    // Whole blocks with a fixed row count, so that the sums
                    // stay in registers.
                    for (int t = 0; t < newSize; ++t) {
                        double* out = dst + static_cast<std::size_t>(t) * r + k0;
                        double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
                        double a4 = 0.0, a5 = 0.0, a6 = 0.0, a7 = 0.0;
                        for (std::size_t n = list.rows[t]; n < list.rows[t + 1]; ++n) {
                            const double weight = items[n].weight;
                            const double* column = block + items[n].column;
                            a0 += weight * column[0];
                            a1 += weight * column[static_cast<std::size_t>(w)];
                            a2 += weight * column[2 * static_cast<std::size_t>(w)];
                            a3 += weight * column[3 * static_cast<std::size_t>(w)];
                            a4 += weight * column[4 * static_cast<std::size_t>(w)];
                            a5 += weight * column[5 * static_cast<std::size_t>(w)];
                            a6 += weight * column[6 * static_cast<std::size_t>(w)];
                            a7 += weight * column[7 * static_cast<std::size_t>(w)];
                        }
                        out[0] = a0, out[1] = a1, out[2] = a2, out[3] = a3;
                        out[4] = a4, out[5] = a5, out[6] = a6, out[7] = a7;
                    }
                    continue;
                }
                for (int t = 0; t < newSize; ++t) {
                    double* out = dst + static_cast<std::size_t>(t) * r + k0;
                    double acc[Block];
                    for (int j = 0; j < rows; ++j) acc[j] = 0.0;
                    for (std::size_t n = list.rows[t]; n < list.rows[t + 1]; ++n) {
                        const double weight = items[n].weight;
                        const double* column = block + items[n].column;
                        for (int j = 0; j < rows; ++j) acc[j] += weight * column[static_cast<std::size_t>(j) * w];
                    }
                    for (int j = 0; j < rows; ++j) out[j] = acc[j];
                }
            }
        }
    }
}

// Straightforward version of the same pass, one target value at a time.
void resampleWidthTransposedReference(const Image& source, Image& target) {
    const int w = source.width(), r = source.height();
    const int newSize = target.height();
    if (source.empty() || target.empty()) return;
    if (target.width() != r || target.depth() != source.depth() || target.spectrum() != source.spectrum())
        throw ImageRangeError("resampleWidthTransposedReference: target does not fit source");
    const ContributionList list = contributions(w, newSize);
    for (int c = 0; c < source.spectrum(); ++c)
        for (int z = 0; z < source.depth(); ++z)
            for (int k = 0; k < r; ++k)
                for (int t = 0; t < newSize; ++t) {
                    double sum = 0.0;
                    for (std::size_t n = list.rows[t]; n < list.rows[t + 1]; ++n)
                        sum += list.items[n].weight * source.at(list.items[n].column, k, z, c);
                    target.at(k, t, z, c) = sum;
                }
}

namespace {

// One dimension of enlargeTwice: index and weight of the two source values
// of target index X (the nearer one second).
struct EnlargeTaps {
    int first, second;
};

EnlargeTaps enlargeTaps(int X, int n) {
    const int m = X / 2;
    if (X % 2 == 0) return {std::max(m - 1, 0), m};
    return {std::min(m + 1, n - 1), m};
}

// Gives the target twice the source's width and height (empty for an empty
// source); false when there is nothing to fill.
bool shapeEnlarged(const Image& source, Image& target) {
    if (source.empty()) {
        target.clear();
        return false;
    }
    target.reshape(2 * source.width(), 2 * source.height(), source.depth(), source.spectrum());
    return true;
}

}  // namespace

void enlargeTwice(const Image& source, Image& target) {
    if (!shapeEnlarged(source, target)) return;
    const int w = source.width(), h = source.height();
    std::vector<double> across(static_cast<std::size_t>(2 * w) * h);
    std::vector<EnlargeTaps> tapsX(static_cast<std::size_t>(2 * w)), tapsY(static_cast<std::size_t>(2 * h));
    for (int X = 0; X < 2 * w; ++X) tapsX[static_cast<std::size_t>(X)] = enlargeTaps(X, w);
    for (int Y = 0; Y < 2 * h; ++Y) tapsY[static_cast<std::size_t>(Y)] = enlargeTaps(Y, h);
    for (int c = 0; c < source.spectrum(); ++c)
        for (int z = 0; z < source.depth(); ++z) {
            const double* src = source.data() + source.offset(0, 0, z, c);
            for (int y = 0; y < h; ++y) {
                const double* row = src + static_cast<std::size_t>(y) * w;
                double* out = across.data() + static_cast<std::size_t>(y) * 2 * w;
                for (int X = 0; X < 2 * w; ++X) {
                    const EnlargeTaps t = tapsX[static_cast<std::size_t>(X)];
                    out[X] = 0.25 * row[t.first] + 0.75 * row[t.second];
                }
            }
            double* dst = target.data() + target.offset(0, 0, z, c);
            for (int Y = 0; Y < 2 * h; ++Y) {
                const EnlargeTaps t = tapsY[static_cast<std::size_t>(Y)];
                const double* far = across.data() + static_cast<std::size_t>(t.first) * 2 * w;
                const double* near = across.data() + static_cast<std::size_t>(t.second) * 2 * w;
                double* out = dst + static_cast<std::size_t>(Y) * 2 * w;
                for (int X = 0; X < 2 * w; ++X) out[X] = 0.25 * far[X] + 0.75 * near[X];
            }
        }
}

void enlargeTwiceReference(const Image& source, Image& target) {
    if (!shapeEnlarged(source, target)) return;
    const int w = source.width(), h = source.height();
    // Source position of a target centre, and the clamped neighbours.
    const auto weights = [](int X, int n, int& lo, int& hi, double& wLo) {
        const double x = (X + 0.5) / 2.0 - 0.5;
        const int base = static_cast<int>(std::floor(x));
        wLo = 1.0 - (x - base);
        lo = std::min(std::max(base, 0), n - 1);
        hi = std::min(std::max(base + 1, 0), n - 1);
    };
    for (int c = 0; c < source.spectrum(); ++c)
        for (int z = 0; z < source.depth(); ++z)
            for (int Y = 0; Y < 2 * h; ++Y)
                for (int X = 0; X < 2 * w; ++X) {
                    int x0, x1, y0, y1;
                    double wx0, wy0;
                    weights(X, w, x0, x1, wx0);
                    weights(Y, h, y0, y1, wy0);
                    target.at(X, Y, z, c) = wy0 * wx0 * source.at(x0, y0, z, c) +
                                            wy0 * (1 - wx0) * source.at(x1, y0, z, c) +
                                            (1 - wy0) * wx0 * source.at(x0, y1, z, c) +
                                            (1 - wy0) * (1 - wx0) * source.at(x1, y1, z, c);
                }
}

void FeaturePyramid::discardLevels(PyramidBuffers& buffers) {
    if (buffers.maps.size() < levels.size()) buffers.maps.resize(levels.size());
    for (std::size_t l = 0; l < levels.size(); ++l)
        if (!levels[l].map.empty()) std::swap(buffers.maps[l], levels[l].map);
    levels.clear();
}

std::vector<std::string> PyramidOptions::check() const {
    OptionCheck c("PyramidOptions");
    c.require(interval >= 1, "interval", interval, "interval >= 1");
    c.require(cellSize >= 1, "cellSize", cellSize, "cellSize >= 1");
    c.require(minCells >= 1, "minCells", minCells, "minCells >= 1");
    c.require(upsampleOctaves == 0 || upsampleOctaves == 1, "upsampleOctaves", upsampleOctaves,
              "upsampleOctaves is 0 or 1");
    return c.messages();
}

int buildPyramid(FeaturePyramid& pyramid, const PyramidOptions& options, int extraOctave, int threads) {
    PyramidBuffers buffers;
    return buildPyramid(pyramid, options, extraOctave, buffers, threads);
}

int buildPyramid(FeaturePyramid& pyramid, const PyramidOptions& options, int extraOctave, PyramidBuffers& buffers,
                 int threads) {
    if (extraOctave != 0 && extraOctave != 1) return 0;
    const int s = options.cellSize;
    const int a = options.interval;
    const int b = extraOctave;
    pyramid.interval = a;
    pyramid.cellSize = s;
    pyramid.upsampleOctaves = options.upsampleOctaves == 1 ? 1 : 0;
    pyramid.levels.clear();

    const Image& image = pyramid.image;
    const int width = image.width(), height = image.height();
    const double sc = std::pow(2.0, 1.0 / a);
    // The product in double: exact, and no overflow for any two ints.
    const float q = static_cast<float>(std::min(width, height)) /
                    static_cast<float>(static_cast<double>(options.minCells) * s);
    // log(0) = -inf, a zero cell bound gives +inf or NaN: none of these makes
    // a level.
    const double steps = std::log(static_cast<double>(q)) / std::log(sc);
    int L = 0;
    if (std::isfinite(steps) && a > 0 && !image.empty()) {
        const double total = static_cast<double>(a) * b + std::trunc(steps) + 1.0;
        L = total > 0 ? static_cast<int>(std::min(total, 1e6)) : 0;
    }
    const int M = std::max(std::min(L - a * b, a), 0);
    const int u = pyramid.upsampleOctaves;
    if (L > 0) L += a * u;
    // The first level of the picture's own resolution (scale f of chain i is
    // level i + own).
    const int own = a * (b + u);
    pyramid.levels.resize(static_cast<std::size_t>(L));
    if (buffers.maps.size() < pyramid.levels.size()) buffers.maps.resize(pyramid.levels.size());
    if (buffers.firsts.size() < static_cast<std::size_t>(M)) buffers.firsts.resize(static_cast<std::size_t>(M));
    if (u == 1 && buffers.enlarged.size() < static_cast<std::size_t>(M))
        buffers.enlarged.resize(static_cast<std::size_t>(M));
    std::vector<FeatureMap>& spare = buffers.maps;

    // The chains i < M are independent: chain i fills only the levels i,
    // i + a, i + 2a, ... and reads only its own images and scales. The
    // chains run side by side on the shared worker pool (up to `threads`
    // threads, see core/WorkerPool.h), each level computed exactly as
    // in a sequential loop over i. First the first-octave images (and their
    // enlargements), then the maps (below).
    std::vector<double> factor(static_cast<std::size_t>(M));
    std::vector<int> widths(static_cast<std::size_t>(M)), heights(static_cast<std::size_t>(M));
    WorkerPool& pool = sharedWorkerPool();
    // Per chain up to four independent tasks, handed out kind by kind, the
    // costliest kind first: the half-cell map (b = 1, four times the cells;
    // of the enlarged image when u = 1), the cell-size map of the enlarged
    // image (u = 1), the cell-size map of the first-octave image, and the
    // halving of that image down the further octaves with their maps.
    enum Kind { HalfCell, Enlarged, Own, Halvings };
    std::vector<Kind> kinds;
    if (b == 1) kinds.push_back(HalfCell);
    if (u == 1) kinds.push_back(Enlarged);
    kinds.push_back(Own);
    kinds.push_back(Halvings);
    const int kindCount = static_cast<int>(kinds.size());
    const std::size_t slots = static_cast<std::size_t>(std::max(1, std::min(threads, M * kindCount)));
    if (buffers.tasks.size() < slots) buffers.tasks.resize(slots);
    pool.run(M, threads, [&](int i, int slot) {
        const double f = 1.0 / power(sc, i);
        const int w = static_cast<int>(width * f + 0.5);
        const int h = static_cast<int>(height * f + 0.5);
        factor[static_cast<std::size_t>(i)] = f;
        widths[static_cast<std::size_t>(i)] = w;
        heights[static_cast<std::size_t>(i)] = h;
        resize(image, w, h, buffers.tasks[static_cast<std::size_t>(slot)].across,
               buffers.firsts[static_cast<std::size_t>(i)]);
        if (u == 1)
            enlargeTwice(buffers.firsts[static_cast<std::size_t>(i)], buffers.enlarged[static_cast<std::size_t>(i)]);
    });
    pool.run(M * kindCount, threads, [&](int task, int slot) {
        const Kind kind = kinds[static_cast<std::size_t>(task / M)];
        const int i = task % M;
        PyramidTaskBuffers& scratch = buffers.tasks[static_cast<std::size_t>(slot)];
        const Image& current = buffers.firsts[static_cast<std::size_t>(i)];
        const double f = factor[static_cast<std::size_t>(i)];
        const int w = widths[static_cast<std::size_t>(i)], h = heights[static_cast<std::size_t>(i)];
        if (kind == HalfCell) {
            if (u == 1)
                fillLevel(pyramid.levels[i], spare[i], scratch.hog, buffers.enlarged[static_cast<std::size_t>(i)],
                          s / 2, 4.0 * f, 4 * h, 4 * w);
            else
                fillLevel(pyramid.levels[i], spare[i], scratch.hog, current, s / 2, 2.0 * f, 2 * h, 2 * w);
            return;
        }
        if (kind == Enlarged) {
            fillLevel(pyramid.levels[i + a * b], spare[i + a * b], scratch.hog,
                      buffers.enlarged[static_cast<std::size_t>(i)], s, 2.0 * f, 2 * h, 2 * w);
            return;
        }
        if (kind == Own) {
            fillLevel(pyramid.levels[i + own], spare[i + own], scratch.hog, current, s, f, h, w);
            return;
        }
        // Level k - a of the first halving is level i + own, whose scale f
        // is set by the task above; the halving chain uses f itself so that
        // it does not wait for it (0.5 * f is what that level's scale gives).
        const Image* source = &current;
        double scale = f;
        int turn = 0;
        for (int k = i + own + a; k < L; k += a) {
            const int hw = static_cast<int>(source->width() * 0.5 + 0.5);
            const int hh = static_cast<int>(source->height() * 0.5 + 0.5);
            Image& halved = scratch.halved[turn];
            turn = 1 - turn;
            resize(*source, hw, hh, scratch.across, halved);
            source = &halved;
            scale *= 0.5;
            fillLevel(pyramid.levels[k], spare[k], scratch.hog, halved, s, scale, hh, hw);
        }
    });
    return 1;
}

}  // namespace partdet
