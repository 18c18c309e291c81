// Feature maps: sizes, margin, orientation bins, normalisation and the
// agreement of the fast path with the plain reference.

#include <gtest/gtest.h>

#include <cmath>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "features/Hog.h"

namespace partdet {
namespace {

Image colourNoise(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(0, 255);
    Image img(w, h, 1, 3);
    for (std::size_t i = 0; i < img.size(); ++i) img.data()[i] = value(rng);
    return img;
}

// Image whose three planes all hold f(x, y).
template <typename F>
Image greyImage(int w, int h, F f) {
    Image img(w, h, 1, 3);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) img(x, y, 0, c) = f(x, y);
    return img;
}

bool isBorderCell(int x, int y, int wc, int hc) {
    return x <= FeaturePadX || y <= FeaturePadY || x > wc + FeaturePadX || y > hc + FeaturePadY;
}

// Every border cell holds 0 in planes 0-30 and 1 in plane 31.
void expectBorderLaw(const FeatureMap& map, int wc, int hc) {
    for (int y = 0; y < map.height(); ++y)
        for (int x = 0; x < map.width(); ++x) {
            if (!isBorderCell(x, y, wc, hc)) {
                ASSERT_EQ(map(x, y, 0, 31), 0.0) << x << "," << y;
                continue;
            }
            for (int c = 0; c < 31; ++c) ASSERT_EQ(map(x, y, 0, c), 0.0) << x << "," << y << " plane " << c;
            ASSERT_EQ(map(x, y, 0, 31), 1.0) << x << "," << y;
        }
}

TEST(FeatureMapSize, FollowsCellGridAndMargin) {
    struct Case {
        int w, h, s;
        int W, H;  // expected map size
        int wc, hc;
    };
    const Case cases[] = {
        {96, 96, 8, 48, 48, 10, 10},     // 12 cells, 10 visible
        {500, 375, 8, 96, 80, 61, 45},   // bx = 63, by = (int)47.375 = 47
        {500, 375, 4, 160, 128, 123, 92},
        {20, 5, 1, 64, 48, 18, 3},
        {144, 144, 8, 48, 48, 16, 16},   // wc + 16 = 32: exact multiple of 16
        {152, 8, 8, 64, 32, 17, 0},      // one more visible cell: next multiple
        {12, 12, 8, 32, 32, 0, 0},       // 1.5 cells round to 2: no interior
        {3, 3, 8, 32, 32, 0, 0},         // under half a cell: bx = by = 0
        {3, 3, 1, 48, 48, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " s=" + std::to_string(c.s));
        FeatureMap map;
        int W = -1, H = -1;
        computeFeatureMap(colourNoise(c.w, c.h, 1), c.s, map, W, H);
        EXPECT_EQ(W, c.W);
        EXPECT_EQ(H, c.H);
        EXPECT_EQ(map.width(), c.W);
        EXPECT_EQ(map.height(), c.H);
        EXPECT_EQ(map.depth(), 1);
        EXPECT_EQ(map.spectrum(), 32);
        expectBorderLaw(map, c.wc, c.hc);
    }
}

TEST(FeatureMapSize, UnusableInputGivesBorderOnlyMap) {
    struct Case {
        const char* name;
        Image image;
        int s;
    };
    const Case cases[] = {
        {"2x2", colourNoise(2, 2, 2), 1},
        {"2 wide", colourNoise(2, 100, 3), 1},
        {"2 high", colourNoise(100, 2, 4), 1},
        {"one plane", Image(40, 40, 1, 1, 7.0), 4},
        {"two planes", Image(40, 40, 1, 2, 7.0), 4},
        {"empty", Image(), 8},
        {"cell size 0", colourNoise(40, 40, 5), 0},
        {"negative cell size", colourNoise(40, 40, 6), -8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto compute : {computeFeatureMap, computeFeatureMapReference}) {
            FeatureMap map(5, 5, 1, 1, 3.0);  // old content must go
            int W = 0, H = 0;
            compute(c.image, c.s, map, W, H);
            EXPECT_EQ(W, 32);
            EXPECT_EQ(H, 32);
            ASSERT_EQ(map.width(), 32);
            ASSERT_EQ(map.height(), 32);
            ASSERT_EQ(map.spectrum(), 32);
            expectBorderLaw(map, 0, 0);
        }
    }
}

TEST(FeatureMapValues, UniformImageHoldsOnlyTheOffset) {
    const Image img = greyImage(80, 64, [](int, int) { return 117.0; });
    FeatureMap map;
    int W = 0, H = 0;
    computeFeatureMap(img, 8, map, W, H);
    const int wc = 8, hc = 6;
    expectBorderLaw(map, wc, hc);
    for (int y = FeaturePadY + 1; y <= FeaturePadY + hc; ++y)
        for (int x = FeaturePadX + 1; x <= FeaturePadX + wc; ++x)
            for (int c = 0; c < 31; ++c) ASSERT_EQ(map(x, y, 0, c), -0.1) << x << "," << y << " plane " << c;
}

// A ramp puts all gradient weight into one sensitive bin (and its insensitive
// fold); every other orientation plane of an interior cell stays at -0.1.
TEST(FeatureMapValues, RampsFillTheirBin) {
    struct Case {
        const char* name;
        double (*f)(int, int);
        int bin;
    };
    const Case cases[] = {
        {"brighter to the right", [](int x, int) { return 2.0 * x; }, 0},
        {"brighter to the left", [](int x, int) { return 200.0 - 2.0 * x; }, 9},
        {"brighter downward", [](int, int y) { return 3.0 * y; }, 4},  // bins 4 and 5 tie: 4 wins
        {"brighter upward", [](int, int y) { return 200.0 - 3.0 * y; }, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Image img = greyImage(60, 60, c.f);
        FeatureMap map;
        int W = 0, H = 0;
        computeFeatureMap(img, 6, map, W, H);
        const int visible = 8;
        for (int y = FeaturePadY + 1; y <= FeaturePadY + visible; ++y)
            for (int x = FeaturePadX + 1; x <= FeaturePadX + visible; ++x) {
                for (int o = 0; o < 18; ++o) {
                    if (o == c.bin)
                        ASSERT_GT(map(x, y, 0, o), -0.1) << x << "," << y;
                    else
                        ASSERT_EQ(map(x, y, 0, o), -0.1) << x << "," << y << " bin " << o;
                }
                for (int o = 0; o < 9; ++o) {
                    if (o == c.bin % 9)
                        ASSERT_EQ(map(x, y, 0, 18 + o), map(x, y, 0, c.bin)) << x << "," << y;
                    else
                        ASSERT_EQ(map(x, y, 0, 18 + o), -0.1) << x << "," << y;
                }
                // A ramp's histogram value saturates every normaliser:
                // 0.5 * 4 * 0.2 - 0.1.
                ASSERT_NEAR(map(x, y, 0, c.bin), 0.3, 1e-12);
                for (int i = 27; i < 31; ++i) ASSERT_NEAR(map(x, y, 0, i), 0.2357 * 0.2 - 0.1, 1e-12);
            }
    }
}

// The strongest colour plane decides the gradient; equal planes keep plane 0.
TEST(FeatureMapValues, StrongestPlaneChoosesOrientation) {
    Image img(48, 48, 1, 3);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 48; ++x) {
            img(x, y, 0, 0) = 1.0 * x;        // weak, bin 0
            img(x, y, 0, 1) = 100.0 - 1.0 * x;  // equally weak, bin 9: ties keep plane 0
            img(x, y, 0, 2) = 2.0 * y;        // strongest, bin 4
        }
    FeatureMap map;
    int W = 0, H = 0;
    computeFeatureMap(img, 8, map, W, H);
    EXPECT_GT(map(FeaturePadX + 2, FeaturePadY + 2, 0, 4), -0.1);
    EXPECT_EQ(map(FeaturePadX + 2, FeaturePadY + 2, 0, 0), -0.1);

    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 48; ++x) img(x, y, 0, 2) = 0.0;
    computeFeatureMap(img, 8, map, W, H);
    EXPECT_GT(map(FeaturePadX + 2, FeaturePadY + 2, 0, 0), -0.1);
    EXPECT_EQ(map(FeaturePadX + 2, FeaturePadY + 2, 0, 9), -0.1);
}

// Map cell x = FeaturePadX + k describes histogram cell k, the pixels from
// k * s on: a step edge between pixel columns 43 and 44 (s = 8) gives
// gradients at columns 43 and 44, which land mostly in cell 5 and spill
// 1/16 into cells 4 and 6. Rows likewise.
TEST(FeatureMapConventions, CellsMapToPixelsColumnFirst) {
    const int s = 8;
    const Image vertical = greyImage(96, 96, [](int x, int) { return x >= 44 ? 200.0 : 0.0; });
    const Image horizontal = greyImage(96, 96, [](int, int y) { return y >= 44 ? 200.0 : 0.0; });
    struct Case {
        const Image* image;
        int plane;
        bool alongX;
    };
    for (const Case& c : {Case{&vertical, 0, true}, Case{&horizontal, 4, false}}) {
        FeatureMap map;
        int W = 0, H = 0;
        computeFeatureMap(*c.image, s, map, W, H);
        for (int y = FeaturePadY + 1; y <= FeaturePadY + 10; ++y)
            for (int x = FeaturePadX + 1; x <= FeaturePadX + 10; ++x) {
                const int cell = (c.alongX ? x - FeaturePadX : y - FeaturePadY);
                const bool expectEdge = cell >= 4 && cell <= 6;
                if (expectEdge)
                    EXPECT_GT(map(x, y, 0, c.plane), -0.1) << x << "," << y;
                else
                    EXPECT_EQ(map(x, y, 0, c.plane), -0.1) << x << "," << y;
            }
    }
}

// Truncation at 0.2 bounds every interior value: orientation planes lie in
// [-0.1, 0.5 * 4 * 0.2 - 0.1], energy planes in [-0.1, 0.2357 * 18 * 0.2 - 0.1].
TEST(FeatureMapValues, TruncationBoundsEveryPlane) {
    const Image img = colourNoise(64, 64, 9);
    FeatureMap map;
    int W = 0, H = 0;
    computeFeatureMap(img, 8, map, W, H);
    for (int y = FeaturePadY + 1; y <= FeaturePadY + 6; ++y)
        for (int x = FeaturePadX + 1; x <= FeaturePadX + 6; ++x) {
            for (int c = 0; c < 27; ++c) {
                ASSERT_GE(map(x, y, 0, c), -0.1);
                ASSERT_LE(map(x, y, 0, c), 0.5 * 4 * 0.2 - 0.1 + 1e-12);
            }
            for (int c = 27; c < 31; ++c) {
                ASSERT_GE(map(x, y, 0, c), -0.1);
                ASSERT_LE(map(x, y, 0, c), 0.2357 * 18 * 0.2 - 0.1 + 1e-12);
            }
        }
}

// Widths cover every remainder of the four-column gradient blocks; two-level
// and grey pictures make ties between planes and between orientations common.
TEST(FeatureMapReference, FastPathEqualsReferenceBitForBit) {
    enum Kind { Noise, TwoLevels, Grey };
    struct Case {
        int w, h, s;
        Kind kind;
    };
    const Case cases[] = {{37, 23, 8, Noise},     {64, 48, 8, Noise},     {50, 50, 4, Noise},
                          {13, 29, 3, Noise},     {100, 75, 5, Noise},    {9, 9, 1, Noise},
                          {3, 3, 1, Noise},       {4, 7, 2, Noise},       {203, 61, 8, Noise},
                          {33, 120, 16, Noise},   {41, 30, 4, TwoLevels}, {66, 19, 3, TwoLevels},
                          {57, 44, 8, Grey},      {18, 18, 2, Grey}};
    unsigned seed = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " s=" + std::to_string(c.s) + " kind " +
                     std::to_string(c.kind));
        Image img = colourNoise(c.w, c.h, seed++);
        if (c.kind == TwoLevels)
            for (std::size_t i = 0; i < img.size(); ++i) img.data()[i] = img.data()[i] < 128 ? 0.0 : 255.0;
        if (c.kind == Grey) img = greyImage(c.w, c.h, [&img](int x, int y) { return img(x, y, 0, 0); });
        FeatureMap fast, ref;
        int fw = 0, fh = 0, rw = 0, rh = 0;
        computeFeatureMap(img, c.s, fast, fw, fh);
        computeFeatureMapReference(img, c.s, ref, rw, rh);
        EXPECT_EQ(fw, rw);
        EXPECT_EQ(fh, rh);
        EXPECT_TRUE(fast == ref);
        // A map whose memory held other values (as a kept pyramid buffer
        // does) comes out the same.
        FeatureMap used(fw + 3, fh, 1, 32, std::nan(""));
        computeFeatureMap(img, c.s, used, fw, fh);
        EXPECT_TRUE(used == ref);
    }
}

// Mirroring the picture left to right mirrors the map's interior cells and
// moves every value to its plane under HogFlipPlane. The widths are whole
// cells, so that the sampled columns mirror onto each other; continuous
// noise keeps orientations and colour planes free of ties, whose first-wins
// rule is the one place the two pictures may part. Only the order of the
// sums differs, hence the small tolerance.
TEST(FeatureMapMirror, MirroredPictureGivesTheFlippedPlanes) {
    struct Case {
        int w, h, s;
    };
    const Case cases[] = {{64, 40, 8}, {44, 31, 4}, {42, 30, 6}, {35, 27, 5}};
    unsigned seed = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " s=" + std::to_string(c.s));
        std::mt19937 rng(seed++);
        std::uniform_real_distribution<double> value(0.0, 255.0);
        Image img(c.w, c.h, 1, 3), mirrored(c.w, c.h, 1, 3);
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) img(x, y, 0, p) = value(rng);
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) mirrored(c.w - 1 - x, y, 0, p) = img(x, y, 0, p);
        FeatureMap a, b;
        int w = 0, h = 0;
        computeFeatureMap(img, c.s, a, w, h);
        computeFeatureMap(mirrored, c.s, b, w, h);
        const int wc = c.w / c.s - 2, hc = static_cast<int>(c.h / static_cast<double>(c.s) + 0.5) - 2;
        ASSERT_GT(wc, 2);
        for (int y = FeaturePadY + 1; y <= FeaturePadY + hc; ++y)
            for (int x = FeaturePadX + 1; x <= FeaturePadX + wc; ++x) {
                const int mx = 2 * FeaturePadX + wc + 1 - x;
                for (int p = 0; p < HogPlaneCount; ++p)
                    ASSERT_NEAR(b(mx, y, 0, HogFlipPlane[p]), a(x, y, 0, p), 1e-9)
                        << "cell " << x << "," << y << " plane " << p;
            }
        expectBorderLaw(b, wc, hc);
    }
}

// Only the first three planes of a deeper image take part.
TEST(FeatureMapValues, ExtraPlanesAreIgnored) {
    const Image rgb = colourNoise(40, 32, 21);
    Image rgba(40, 32, 1, 4, 0.0);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 40; ++x) rgba(x, y, 0, c) = rgb(x, y, 0, c);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 40; ++x) rgba(x, y, 0, 3) = (x * 37 + y * 11) % 256;
    FeatureMap a, b;
    int w = 0, h = 0;
    computeFeatureMap(rgb, 4, a, w, h);
    computeFeatureMap(rgba, 4, b, w, h);
    EXPECT_TRUE(a == b);
}

}  // namespace
}  // namespace partdet
