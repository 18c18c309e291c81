#pragma once
// Layout of the feature planes of one HOG cell, and where each plane goes
// under a left-right flip. The feature maps (features/Hog.h), the filters of
// a model (hogCount = width * height * HogPlaneCount, plane-major) and the
// mirror tables (model/ModelSetup.h) all follow this one layout.
//
// Conventions
// - Planes are numbered 0 ... HogPlaneCount - 1; a group is the half-open
//   range [First, First + Count).
// - Orientation bins: contrast-sensitive bin o (0 ... 17) is the gradient
//   direction 20 * o degrees over 360, x column to the right, y row downward;
//   bin o + HogInsensitiveCount (o < 9) is the direction opposite bin o.
//   Contrast-insensitive bin o (0 ... 8) adds sensitive bins o and o + 9.
// - Energy plane HogEnergyFirst + i (i = 0 ... 3) sums the truncated
//   sensitive values under normaliser N(i+1), whose 2 x 2 block holds the
//   cell and its neighbours: N1 right and lower, N2 right and upper, N3 left
//   and lower, N4 left and upper.
// - HogBorderPlane is 1 in the border cells of a map and 0 inside; the
//   truncation of the map to the image shows only there.
//
// Laws of HogFlipPlane (the plane a value of plane p moves to when the cell
// grid is mirrored left to right, x -> -x)
// - It is an involution: HogFlipPlane[HogFlipPlane[p]] == p.
// - It maps every group into itself.
// - Sensitive bin o goes to (9 - o) mod 18 (direction a -> 180 - a);
//   insensitive bin o to (9 - o) mod 9; so the flip commutes with adding
//   sensitive bins o and o + 9 into insensitive bin o.
// - Energies swap left and right blocks: N1 <-> N3, N2 <-> N4.
// - Its only fixed points are plane 18 (insensitive bin 0, the horizontal
//   axis) and the border plane 31.

namespace partdet {

constexpr int HogPlaneCount = 32;

// 18 contrast-sensitive orientations.
constexpr int HogSensitiveFirst = 0;
constexpr int HogSensitiveCount = 18;
// 9 contrast-insensitive orientations; also the number of orientation
// vectors the gradient is tested against.
constexpr int HogInsensitiveFirst = 18;
constexpr int HogInsensitiveCount = 9;
// 4 gradient energies, under N1 ... N4.
constexpr int HogEnergyFirst = 27;
constexpr int HogEnergyCount = 4;
// Border indicator.
constexpr int HogBorderPlane = 31;

static_assert(HogSensitiveFirst + HogSensitiveCount == HogInsensitiveFirst, "groups are contiguous");
static_assert(HogInsensitiveFirst + HogInsensitiveCount == HogEnergyFirst, "groups are contiguous");
static_assert(HogEnergyFirst + HogEnergyCount == HogBorderPlane, "groups are contiguous");
static_assert(HogBorderPlane + 1 == HogPlaneCount, "the border plane is the last");
static_assert(HogSensitiveCount == 2 * HogInsensitiveCount, "opposite directions pair up");

// Flipped plane of each plane: 0-9 reverse, 10-17 reverse, 18 stays, 19-26
// reverse, 27 <-> 29, 28 <-> 30, 31 stays.
inline constexpr int HogFlipPlane[HogPlaneCount] = {
    9,  8,  7,  6,  5,  4,  3,  2,  1,  0,  17, 16, 15, 14, 13, 12,   // planes 0 ... 15
    11, 10, 18, 26, 25, 24, 23, 22, 21, 20, 19, 29, 30, 27, 28, 31};  // planes 16 ... 31

}  // namespace partdet
