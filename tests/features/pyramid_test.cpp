// Feature pyramid: level count and scales, the extra octave, the enlarged
// octave, octaves made from the previous octave's image, unreached levels,
// and the resamplers.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "features/Hog.h"
#include "features/Pyramid.h"

namespace partdet {
namespace {

class PyramidTest : public ::testing::Test {
protected:
    // Cell size 8, three cells at the coarsest level, `interval` levels per
    // octave.
    static PyramidOptions options(int interval) {
        PyramidOptions o;
        o.interval = interval;
        o.cellSize = 8;
        o.minCells = 3;
        return o;
    }

    static FeaturePyramid pyramidOf(int w, int h, unsigned seed = 3) {
        FeaturePyramid p;
        p.image.assign(w, h, 1, 3);
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> v(0, 255);
        for (std::size_t i = 0; i < p.image.size(); ++i) p.image.data()[i] = v(rng);
        p.width = w;
        p.height = h;
        return p;
    }
};

bool levelEmpty(const PyramidLevel& l) {
    return l.map.empty() && l.scale == 0.0 && l.imageHeight == 0 && l.imageWidth == 0 && l.mapHeight == 0 &&
           l.mapWidth == 0;
}

Image resizeTwoPasses(const Image& src, int w, int h) {
    Image across(src.height(), w, 1, src.spectrum(), 0.0);
    resampleWidthTransposed(src, across);
    Image out(w, h, 1, src.spectrum(), 0.0);
    resampleWidthTransposed(across, out);
    return out;
}

// 500 x 375, interval 10, extra octave, s = 8, bound 3: q = 15.625,
// log(q) / log(2^0.1) = 39.65, so 10 + 39 + 1 = 50 levels, all reached.
TEST_F(PyramidTest, FiftyLevelsForTheReferencePicture) {
    FeaturePyramid p = pyramidOf(500, 375);
    ASSERT_EQ(buildPyramid(p, options(10), 1), 1);
    EXPECT_EQ(p.interval, 10);
    EXPECT_EQ(p.cellSize, 8);
    ASSERT_EQ(p.levels.size(), 50u);
    for (int l = 0; l < 50; ++l) {
        SCOPED_TRACE("level " + std::to_string(l));
        const PyramidLevel& level = p.levels[l];
        ASSERT_FALSE(level.map.empty());
        EXPECT_NEAR(level.scale, std::pow(2.0, 1.0 - l / 10.0), 1e-12);
        EXPECT_EQ(level.mapWidth, level.map.width());
        EXPECT_EQ(level.mapHeight, level.map.height());
        EXPECT_EQ(level.map.spectrum(), 32);
    }
    EXPECT_EQ(p.levels[0].scale, 2.0);
    EXPECT_EQ(p.levels[10].scale, 1.0);
    EXPECT_EQ(p.levels[20].scale, 0.5);
    // Image sizes: extra octave twice the resampled picture, octaves halved
    // with rounding.
    struct Size {
        int level, height, width;
    };
    for (const Size& s : {Size{0, 750, 1000}, Size{10, 375, 500}, Size{20, 188, 250}, Size{30, 94, 125},
                          Size{40, 47, 63}, Size{1, 700, 934}, Size{11, 350, 467}}) {
        EXPECT_EQ(p.levels[s.level].imageHeight, s.height) << "level " << s.level;
        EXPECT_EQ(p.levels[s.level].imageWidth, s.width) << "level " << s.level;
    }
    // Levels 0 and 10 come from the same picture, at cell sizes 4 and 8.
    FeatureMap m;
    int w = 0, h = 0;
    computeFeatureMap(p.image, 4, m, w, h);
    EXPECT_TRUE(m == p.levels[0].map);
    computeFeatureMap(p.image, 8, m, w, h);
    EXPECT_TRUE(m == p.levels[10].map);
}

// Each octave is made by halving the previous octave's picture, not the
// full-resolution one: 375 / 2^0.3 rounds to 305, halved to 153, while the
// direct size would be 152.
TEST_F(PyramidTest, OctavesHalveThePreviousOctave) {
    FeaturePyramid p = pyramidOf(500, 375, 5);
    ASSERT_EQ(buildPyramid(p, options(10), 0), 1);
    ASSERT_EQ(p.levels.size(), 40u);
    EXPECT_EQ(p.levels[3].imageHeight, 305);
    EXPECT_EQ(p.levels[13].imageHeight, 153);
    EXPECT_EQ(p.levels[13].scale, 0.5 * p.levels[3].scale);

    const double f = 1.0 / (std::pow(2.0, 0.1) * std::pow(2.0, 0.1) * std::pow(2.0, 0.1));
    const Image level3 = resizeTwoPasses(p.image, static_cast<int>(500 * f + 0.5), static_cast<int>(375 * f + 0.5));
    const Image level13 = resizeTwoPasses(level3, static_cast<int>(level3.width() * 0.5 + 0.5),
                                          static_cast<int>(level3.height() * 0.5 + 0.5));
    FeatureMap expected;
    int w = 0, h = 0;
    computeFeatureMap(level13, 8, expected, w, h);
    EXPECT_TRUE(expected == p.levels[13].map);
}

TEST_F(PyramidTest, SmallPicturesAndUnreachedLevels) {
    struct Case {
        int w, h, flag;
        std::size_t levels;
        std::vector<int> filled;  // all other levels stay empty
    };
    // Bound 3 x 8 = 24 pixels; 2^-0.1 * 24 = 22.39.
    const Case cases[] = {
        {40, 23, 1, 11, {0, 10}},  // log ratio in (-1, 0) truncates to 0
        {40, 23, 0, 1, {0}},
        {40, 22, 1, 10, {}},       // ratio -1.25: L = a*b, nothing reached
        {40, 22, 0, 0, {}},
        {24, 24, 0, 1, {0}},
        {27, 30, 1, 12, {0, 1, 10, 11}},  // L - a*b = 2 first-octave pictures
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " flag " + std::to_string(c.flag));
        FeaturePyramid p = pyramidOf(c.w, c.h);
        ASSERT_EQ(buildPyramid(p, options(10), c.flag), 1);
        ASSERT_EQ(p.levels.size(), c.levels);
        for (std::size_t l = 0; l < p.levels.size(); ++l) {
            const bool filled = std::find(c.filled.begin(), c.filled.end(), static_cast<int>(l)) != c.filled.end();
            EXPECT_EQ(!levelEmpty(p.levels[l]), filled) << "level " << l;
        }
    }
}

TEST_F(PyramidTest, EmptyPictureAndBadFlag) {
    FeaturePyramid empty;
    EXPECT_EQ(buildPyramid(empty, options(10), 1), 1);
    EXPECT_TRUE(empty.levels.empty());
    // The picture itself decides: a record claiming a size without pixels
    // (a failed load) gets no levels.
    empty.width = 500;
    empty.height = 375;
    EXPECT_EQ(buildPyramid(empty, options(10), 1), 1);
    EXPECT_TRUE(empty.levels.empty());

    FeaturePyramid p = pyramidOf(64, 48);
    ASSERT_EQ(buildPyramid(p, options(5), 0), 1);
    const std::size_t before = p.levels.size();
    ASSERT_GT(before, 0u);
    for (int flag : {2, -1}) {
        EXPECT_EQ(buildPyramid(p, options(10), flag), 0);
        EXPECT_EQ(p.levels.size(), before);
        EXPECT_EQ(p.interval, 5);
    }
    // A rebuild discards the earlier levels.
    ASSERT_EQ(buildPyramid(p, options(2), 1), 1);
    EXPECT_EQ(p.interval, 2);
    EXPECT_FALSE(p.levels.empty());
    EXPECT_EQ(p.levels[0].scale, 2.0);
}

// One set of buffers carried through pictures of growing, shrinking and
// repeated sizes (with unreached levels and an empty picture between) gives
// every level exactly as a build in fresh memory, and a repeated size builds
// in the memory the previous picture handed back.
TEST_F(PyramidTest, KeptBuffersGiveTheSameLevels) {
    struct Case {
        int w, h, flag, interval;
    };
    const Case cases[] = {
        {120, 90, 1, 5}, {40, 23, 1, 10}, {200, 150, 1, 4}, {200, 150, 1, 4},
        {0, 0, 1, 4},    {61, 97, 0, 3},  {27, 30, 1, 10},  {150, 200, 1, 4},
    };
    PyramidBuffers buffers;
    const double* previousLevel0 = nullptr;
    for (std::size_t n = 0; n < sizeof(cases) / sizeof(cases[0]); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " flag " + std::to_string(c.flag));
        FeaturePyramid fresh = c.w > 0 ? pyramidOf(c.w, c.h, static_cast<unsigned>(n)) : FeaturePyramid();
        FeaturePyramid kept = fresh;
        ASSERT_EQ(buildPyramid(fresh, options(c.interval), c.flag), 1);
        ASSERT_EQ(buildPyramid(kept, options(c.interval), c.flag, buffers), 1);
        ASSERT_EQ(kept.levels.size(), fresh.levels.size());
        for (std::size_t l = 0; l < fresh.levels.size(); ++l) {
            const PyramidLevel& a = fresh.levels[l];
            const PyramidLevel& b = kept.levels[l];
            EXPECT_TRUE(a.map == b.map) << "level " << l;
            EXPECT_EQ(a.scale, b.scale) << "level " << l;
            EXPECT_EQ(a.imageWidth, b.imageWidth) << "level " << l;
            EXPECT_EQ(a.imageHeight, b.imageHeight) << "level " << l;
            EXPECT_EQ(a.mapWidth, b.mapWidth) << "level " << l;
            EXPECT_EQ(a.mapHeight, b.mapHeight) << "level " << l;
        }
        if (n == 3) {
            EXPECT_EQ(kept.levels[0].map.data(), previousLevel0);
        }
        previousLevel0 = kept.levels.empty() ? nullptr : kept.levels[0].map.data();
        kept.discardLevels(buffers);
        EXPECT_TRUE(kept.levels.empty());
    }
}

TEST_F(PyramidTest, ZeroCellBoundMakesNoLevels) {
    PyramidOptions zeroBound = options(10);
    zeroBound.minCells = 0;
    FeaturePyramid p = pyramidOf(64, 48);
    EXPECT_EQ(buildPyramid(p, zeroBound, 1), 1);
    EXPECT_TRUE(p.levels.empty());
}

// Weight of source column u in target row t, read off by resampling unit
// impulses.
std::vector<std::vector<double>> weights(int from, int to) {
    std::vector<std::vector<double>> out(to, std::vector<double>(from, 0.0));
    for (int u = 0; u < from; ++u) {
        Image src(from, 1, 1, 1, 0.0);
        src(u, 0) = 1.0;
        Image dst(1, to, 1, 1, 0.0);
        resampleWidthTransposed(src, dst);
        for (int t = 0; t < to; ++t) out[t][u] = dst(0, t);
    }
    return out;
}

// With the enlarged octave every level of the picture's own resolution and
// below moves down by one octave, bit for bit, and the octave above it holds
// the maps of the first-octave pictures enlarged 2x (with the extra octave
// also their half-cell maps, at four times the picture's resolution).
TEST_F(PyramidTest, EnlargedOctaveAddsLevelsAboveThePicturesOwn) {
    struct Case {
        int flag;
        std::size_t plainLevels;
    };
    for (const Case& c : {Case{0, 40}, Case{1, 50}}) {
        SCOPED_TRACE("extra octave " + std::to_string(c.flag));
        FeaturePyramid plain = pyramidOf(500, 375), up = pyramidOf(500, 375);
        PyramidOptions o = options(10);
        ASSERT_EQ(buildPyramid(plain, o, c.flag), 1);
        o.upsampleOctaves = 1;
        ASSERT_EQ(buildPyramid(up, o, c.flag, 3), 1);
        EXPECT_EQ(plain.upsampleOctaves, 0);
        EXPECT_EQ(up.upsampleOctaves, 1);
        ASSERT_EQ(plain.levels.size(), c.plainLevels);
        ASSERT_EQ(up.levels.size(), c.plainLevels + 10);
        for (std::size_t l = 0; l < up.levels.size(); ++l) {
            SCOPED_TRACE("level " + std::to_string(l));
            ASSERT_FALSE(up.levels[l].map.empty());
            EXPECT_NEAR(up.levels[l].scale, std::pow(2.0, c.flag + 1 - l / 10.0), 1e-12);
        }
        EXPECT_EQ(up.levels[0].scale, c.flag == 1 ? 4.0 : 2.0);
        // The picture's own resolution and below: the plain levels.
        const std::size_t own = 10 * (c.flag + 1);
        for (std::size_t l = own; l < up.levels.size(); ++l) {
            const PyramidLevel& a = up.levels[l];
            const PyramidLevel& b = plain.levels[l - 10];
            EXPECT_TRUE(a.map == b.map) << "level " << l;
            EXPECT_EQ(a.scale, b.scale);
            EXPECT_EQ(a.imageHeight, b.imageHeight);
            EXPECT_EQ(a.imageWidth, b.imageWidth);
        }
        // Scale 2: the picture enlarged 2x at cell size 8; with the extra
        // octave, scale 4: the same enlarged picture at cell size 4.
        Image enlarged;
        enlargeTwice(up.image, enlarged);
        FeatureMap m;
        int w = 0, h = 0;
        const std::size_t twice = 10 * c.flag;
        computeFeatureMap(enlarged, 8, m, w, h);
        EXPECT_TRUE(m == up.levels[twice].map);
        EXPECT_EQ(up.levels[twice].imageWidth, 1000);
        EXPECT_EQ(up.levels[twice].imageHeight, 750);
        EXPECT_EQ(up.levels[own].imageWidth, 500);
        if (c.flag == 1) {
            computeFeatureMap(enlarged, 4, m, w, h);
            EXPECT_TRUE(m == up.levels[0].map);
            EXPECT_EQ(up.levels[0].imageWidth, 2000);
            EXPECT_EQ(up.levels[0].imageHeight, 1500);
        }
        // 375 / 2^0.3 = 305 rows, enlarged to 610.
        EXPECT_EQ(up.levels[twice + 3].imageHeight, 610);
    }
    // Too small for a level without the option: none with it either.
    FeaturePyramid tiny = pyramidOf(20, 20);
    PyramidOptions o = options(10);
    o.upsampleOctaves = 1;
    ASSERT_EQ(buildPyramid(tiny, o, 1), 1);
    for (const PyramidLevel& level : tiny.levels) EXPECT_TRUE(levelEmpty(level));
    o.upsampleOctaves = 2;
    ASSERT_EQ(o.check().size(), 1u);
    EXPECT_NE(o.check()[0].find("upsampleOctaves"), std::string::npos);
}

// Enlarged sizes and values against the plain 2-D reference, over pictures
// of one row or column, odd sizes, depth slices and planes; hand values of a
// two-pixel row; and the laws: 4 times the sum, constants stay constant.
TEST(EnlargeTwice, SizesAndValuesFollowThePlainReference) {
    struct Case {
        int w, h, depth, planes;
    };
    const Case cases[] = {{1, 1, 1, 1}, {1, 4, 1, 3}, {5, 1, 1, 1}, {2, 3, 1, 3},
                          {7, 5, 2, 1}, {16, 9, 1, 3}, {33, 17, 1, 2}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> v(0.0, 255.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.depth) + "x" +
                     std::to_string(c.planes));
        Image src(c.w, c.h, c.depth, c.planes, 0.0);
        for (std::size_t i = 0; i < src.size(); ++i) src.data()[i] = v(rng);
        Image fast(3, 3, 1, 1, -1.0), ref;
        enlargeTwice(src, fast);
        enlargeTwiceReference(src, ref);
        ASSERT_EQ(fast.width(), 2 * c.w);
        ASSERT_EQ(fast.height(), 2 * c.h);
        ASSERT_EQ(fast.depth(), c.depth);
        ASSERT_EQ(fast.spectrum(), c.planes);
        ASSERT_EQ(ref.width(), fast.width());
        ASSERT_EQ(ref.height(), fast.height());
        double sumSource = 0.0, sumTarget = 0.0;
        for (std::size_t i = 0; i < src.size(); ++i) sumSource += src.data()[i];
        for (std::size_t i = 0; i < fast.size(); ++i) {
            EXPECT_NEAR(fast.data()[i], ref.data()[i], 1e-9) << i;
            sumTarget += fast.data()[i];
        }
        EXPECT_NEAR(sumTarget, 4.0 * sumSource, 1e-6 * sumSource);
    }
    Image row(2, 1, 1, 1, 0.0), out;
    row(1, 0) = 4.0;
    enlargeTwice(row, out);
    for (int y = 0; y < 2; ++y) {
        const double expected[] = {0.0, 1.0, 3.0, 4.0};
        for (int x = 0; x < 4; ++x) EXPECT_DOUBLE_EQ(out(x, y), expected[x]) << x << ", " << y;
    }
    Image flat(5, 3, 1, 3, 77.0);
    enlargeTwice(flat, out);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_DOUBLE_EQ(out.data()[i], 77.0);
    Image empty;
    enlargeTwice(empty, out);
    EXPECT_TRUE(out.empty());
}

TEST(Resample, TenToFourWeights) {
    const double s = static_cast<double>(4.0f / 10.0f);  // single-precision scale
    const std::vector<std::vector<double>> expected = {
        {s, s, 0.5 * s, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0.5 * s, s, s, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, s, s, 0.5 * s, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0.5 * s, s, s},
    };
    const auto got = weights(10, 4);
    for (int t = 0; t < 4; ++t)
        for (int u = 0; u < 10; ++u) EXPECT_DOUBLE_EQ(got[t][u], expected[t][u]) << "t " << t << " u " << u;
    // Full-weight columns carry exactly the widened single-precision scale.
    EXPECT_EQ(got[0][0], s);
    EXPECT_NE(got[0][0], 0.4);
}

TEST(Resample, ReductionsAverageAreas) {
    for (auto [from, to] : {std::pair{10, 4}, {7, 3}, {375, 305}, {9, 9}, {100, 1}, {5, 2}}) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
        const auto w = weights(from, to);
        // Every target is a mean: its weights sum to 1 (up to the 0.001
        // cut-off of slivers and single precision).
        for (int t = 0; t < to; ++t) {
            double sum = 0;
            for (double v : w[t]) sum += v;
            EXPECT_NEAR(sum, 1.0, 0.01) << "t " << t;
        }
    }
}

TEST(Resample, TransposesAndKeepsAnUnchangedSizeExact) {
    Image src(5, 3, 1, 2);
    for (std::size_t i = 0; i < src.size(); ++i) src.data()[i] = 0.37 * i + 1.0;
    Image dst(3, 5, 1, 2, 0.0);
    resampleWidthTransposed(src, dst);
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) EXPECT_EQ(dst(y, x, 0, c), src(x, y, 0, c));
    EXPECT_TRUE(resizeTwoPasses(src, 5, 3) == src);
}

TEST(Resample, FastPassEqualsReferenceBitForBit) {
    struct Case {
        int w, r, to, planes, depth;
    };
    const Case cases[] = {{10, 1, 4, 1, 1},  {500, 375, 467, 3, 1}, {375, 17, 305, 3, 1}, {9, 9, 9, 2, 1},
                          {33, 7, 1, 3, 1},   {64, 13, 32, 1, 2},   {7, 20, 3, 3, 1}};
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> v(0.0, 255.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.r) + " -> " + std::to_string(c.to));
        Image src(c.w, c.r, c.depth, c.planes);
        for (std::size_t i = 0; i < src.size(); ++i) src.data()[i] = v(rng);
        // Targets holding other values: every value is overwritten.
        Image fast(c.r, c.to, c.depth, c.planes, -7.0), ref(c.r, c.to, c.depth, c.planes, 3.0);
        resampleWidthTransposed(src, fast);
        resampleWidthTransposedReference(src, ref);
        EXPECT_TRUE(fast == ref);
    }
}

TEST(Resample, OverwritesTheTarget) {
    Image src(4, 1, 1, 1, 2.0);
    for (const double before : {10.0, std::nan("")}) {
        Image dst(1, 2, 1, 1, before), ref(1, 2, 1, 1, before);
        resampleWidthTransposed(src, dst);
        resampleWidthTransposedReference(src, ref);
        EXPECT_DOUBLE_EQ(dst(0, 0), 2.0);
        EXPECT_DOUBLE_EQ(dst(0, 1), 2.0);
        EXPECT_TRUE(dst == ref);
    }
}

TEST(Resample, MisfitTargetIsRefused) {
    Image src(6, 4, 1, 3, 1.0);
    Image wrongWidth(5, 3, 1, 3, 0.0);
    EXPECT_THROW(resampleWidthTransposed(src, wrongWidth), ImageRangeError);
    Image wrongPlanes(4, 3, 1, 1, 0.0);
    EXPECT_THROW(resampleWidthTransposed(src, wrongPlanes), ImageRangeError);
}

}  // namespace
}  // namespace partdet
