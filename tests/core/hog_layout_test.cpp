// The HOG plane layout and the laws of its left-right flip table.

#include <gtest/gtest.h>

#include <set>

#include "core/HogLayout.h"

using namespace partdet;

namespace {

struct Group {
    const char* name;
    int first, count;
};

// The groups as model files and feature maps hold them.
const Group kGroups[] = {{"sensitive", 0, 18}, {"insensitive", 18, 9}, {"energy", 27, 4}, {"border", 31, 1}};

int groupOf(int p) {
    for (int g = 0; g < 4; ++g)
        if (p >= kGroups[g].first && p < kGroups[g].first + kGroups[g].count) return g;
    return -1;
}

}  // namespace

TEST(HogLayout, GroupsTileThePlanesInOrder) {
    EXPECT_EQ(HogPlaneCount, 32);
    const Group named[] = {{"sensitive", HogSensitiveFirst, HogSensitiveCount},
                           {"insensitive", HogInsensitiveFirst, HogInsensitiveCount},
                           {"energy", HogEnergyFirst, HogEnergyCount},
                           {"border", HogBorderPlane, 1}};
    int next = 0;
    for (int g = 0; g < 4; ++g) {
        SCOPED_TRACE(kGroups[g].name);
        EXPECT_EQ(named[g].first, kGroups[g].first);
        EXPECT_EQ(named[g].count, kGroups[g].count);
        EXPECT_EQ(named[g].first, next);
        next = named[g].first + named[g].count;
    }
    EXPECT_EQ(next, HogPlaneCount);
}

// An involution that keeps every group to itself, fixing only the
// horizontal insensitive bin and the border plane.
TEST(HogFlipPlane, IsAnInvolutionWithinEachGroup) {
    std::set<int> fixed;
    for (int p = 0; p < HogPlaneCount; ++p) {
        SCOPED_TRACE(p);
        const int f = HogFlipPlane[p];
        ASSERT_GE(f, 0);
        ASSERT_LT(f, HogPlaneCount);
        EXPECT_EQ(HogFlipPlane[f], p);
        EXPECT_EQ(groupOf(f), groupOf(p));
        if (f == p) fixed.insert(p);
    }
    EXPECT_EQ(fixed, (std::set<int>{18, 31}));
    const int spot[][2] = {{0, 9}, {9, 0}, {10, 17}, {16, 11}, {19, 26}, {26, 19}, {27, 29}, {28, 30}};
    for (const auto& s : spot) EXPECT_EQ(HogFlipPlane[s[0]], s[1]) << s[0];
}

// The flip follows from the geometry: a direction of a degrees becomes
// 180 - a, and a block to the right of the cell becomes one to its left.
TEST(HogFlipPlane, ReflectsDirectionsAndSwapsLeftAndRightBlocks) {
    // Bin o is 20 o degrees; 180 - 20 o degrees is bin 9 - o, modulo 18.
    for (int o = 0; o < HogSensitiveCount; ++o) {
        const int reflected = (HogSensitiveCount + 9 - o) % HogSensitiveCount;
        EXPECT_EQ(HogFlipPlane[HogSensitiveFirst + o], HogSensitiveFirst + reflected) << "sensitive " << o;
    }
    // Insensitive bin o adds sensitive bins o and o + 9: flipping the sum is
    // summing the flipped bins.
    for (int o = 0; o < HogInsensitiveCount; ++o)
        for (int s : {o, o + HogInsensitiveCount}) {
            const int flippedSensitive = HogFlipPlane[HogSensitiveFirst + s] - HogSensitiveFirst;
            EXPECT_EQ(HogFlipPlane[HogInsensitiveFirst + o],
                      HogInsensitiveFirst + flippedSensitive % HogInsensitiveCount)
                << "insensitive " << o << " via sensitive " << s;
        }
    // Normaliser blocks N1 ... N4 as the lowest column and row offsets of
    // their 2 x 2 block relative to the cell.
    const int blocks[HogEnergyCount][2] = {{0, 0}, {0, -1}, {-1, 0}, {-1, -1}};
    for (int i = 0; i < HogEnergyCount; ++i) {
        // Columns c, c + 1 mirror to -c - 1, -c.
        const int column = -blocks[i][0] - 1, row = blocks[i][1];
        int j = 0;
        while (j < HogEnergyCount && !(blocks[j][0] == column && blocks[j][1] == row)) ++j;
        ASSERT_LT(j, HogEnergyCount);
        EXPECT_EQ(HogFlipPlane[HogEnergyFirst + i], HogEnergyFirst + j) << "energy N" << i + 1;
    }
}
