#pragma once
// The process-wide pseudo-random generator that orders mined placements.
// The classic linear congruential rule, seeded once with 1, yields the same
// 15-bit values on every platform, so training runs repeat exactly:
//   state = state * 1103515245 + 12345 (mod 2^32); value = (state / 65536) % 32768.

#include <cstdint>

namespace partdet {

inline std::uint32_t randState = 1;

inline int rand15() {
    randState = randState * 1103515245u + 12345u;
    return static_cast<int>((randState / 65536u) % 32768u);
}

}  // namespace partdet
