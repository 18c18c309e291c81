#pragma once
// A running sum of doubles added one after the other, bit for bit as the
// plain loop
//   for (i = 0; i < n; ++i) d = d + t[i];      (round to nearest, ties to even)
// gives it, without waiting for every addition in turn.
//
// Why it works: while the running sum d stays inside one binade
// [2^(E-1), 2^E) (or its negative), the doubles there are the multiples of
// u = 2^(E-53), so d = D u with D a whole number and d + t rounds to
// (D + r) u, r being t / u rounded to the nearest whole number (t / u is
// exact: u is a power of two). Only a tie (t / u exactly halfway between two
// whole numbers) depends on D, through its parity. So over a block of terms
// whose running sum provably stays in the binade, the result is
// (D + sum of the r) u, and the r are found independently of each other.
//
// chainSum takes blocks of ChainBlock terms. A block is taken whole when no
// term is a tie and D minus and D plus the sum of the block's |r| both lie
// strictly inside the binade's whole numbers (so every running sum, whatever
// the order of the signs, stays inside, with room for the rounding
// neighbours, and every partial sum of the r is exact). Otherwise, and while
// d is 0, not finite, or below 2^-900 or above 2^1000 in magnitude, the
// block's terms are added one by one. The result is the plain loop's, bit
// for bit, for every input, NaNs and infinities included (they always fail
// the block test and take the one-by-one path).

#include <cstddef>

namespace partdet {

constexpr std::size_t ChainBlock = 128;

// The plain loop.
double chainSumReference(double d, const double* t, std::size_t n);
// The same result, block by block as above (AVX2 where the processor has it,
// else chainSumScalar).
double chainSum(double d, const double* t, std::size_t n);
// The same blocks with the scalar block test (the path of processors without
// AVX2).
double chainSumScalar(double d, const double* t, std::size_t n);

}  // namespace partdet
