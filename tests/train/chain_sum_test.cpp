// The blocked running sum against the plain loop, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "train/ChainSum.h"

namespace partdet {
namespace {

// Runs chainSum and chainSumScalar on the same sequences as chainSumReference and requires
// identical bit patterns at several prefix lengths. Sequences come from a table of named cases,
// each aimed at one rounding or special-value situation, and then from 200 random mixtures scaled
// to their starting sum. Results are compared as 64-bit integers because == would accept -0.0 for
// 0.0 and reject a NaN against itself. One generator feeds the table and the mixtures in turn, so
// adding or moving a case that draws from it changes the random values of everything after it.
std::uint64_t bitsOf(double v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The sum of every prefix length from a few sizes around the block size.
void expectSameSums(double start, const std::vector<double>& terms) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, ChainBlock - 1, ChainBlock,
                          ChainBlock + 1, 3 * ChainBlock + 5, terms.size()}) {
        // Skips prefixes longer than the sequence, which would read past its end. The last length,
        // terms.size(), always passes, so the whole sequence is compared too.
        if (n > terms.size()) continue;
        const double want = chainSumReference(start, terms.data(), n);
        const double got = chainSum(start, terms.data(), n);
        const double scalar = chainSumScalar(start, terms.data(), n);
        EXPECT_EQ(bitsOf(got), bitsOf(want)) << n << " terms: " << got << " against " << want;
        EXPECT_EQ(bitsOf(scalar), bitsOf(want)) << n << " terms, scalar blocks: " << scalar << " against " << want;
    }
}

TEST(ChainSum, EqualsThePlainLoopBitForBit) {
    const double u = std::ldexp(1.0, -52);  // spacing of the doubles in [1, 2)
    const double inf = std::numeric_limits<double>::infinity();
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    auto terms = [&](std::size_t n, auto make) {
        std::vector<double> t(n);
        for (std::size_t i = 0; i < n; ++i) t[i] = make(i);
        return t;
    };
    // Pads the steps to 300 terms so that longer prefixes also start with the crossing. 1e-30 is
    // far below half the spacing near 1 or 2 (about 1e-16), so the padding leaves the sum as the
    // steps left it.
    auto edge = [&](std::vector<double> steps) {
        steps.resize(300, 1e-30);
        return steps;
    };
    struct Case {
        std::string name;
        double start;
        std::vector<double> terms;
    };
    // Example of an edge case: 1 + u plus -u gives 1. Adding -0.3u then rounds to 1 - u/2, because
    // doubles below 1 are u/2 apart; rounding with the old spacing u would stay at 1. Example of a
    // tie: 1.5 + u/2 lies halfway between two doubles and goes to the even one, 1.5.
    const std::vector<Case> cases = {
        {"small terms inside one binade", 500.0, terms(2000, [&](std::size_t) { return 1e-3 * unit(gen); })},
        {"from zero, magnitudes from 1e-10 to 1e3", 0.0,
         terms(3000, [&](std::size_t) { return unit(gen) * std::pow(10.0, 13.0 * std::fabs(unit(gen)) - 10.0); })},
        {"drifting through zero and many binades", 1.0, terms(3000, [&](std::size_t) { return -0.01 + 1e-4 * unit(gen); })},
        {"ties: odd multiples of half the spacing", 1.5,
         terms(1000, [&](std::size_t i) { return (i % 3 == 0 ? 1.0 : -1.0) * (2.0 * static_cast<double>(i % 5) + 1.0) * u / 2; })},
        {"ties among ordinary terms", 1.25,
         terms(1000, [&](std::size_t i) { return i % 97 == 0 ? u / 2 : 1e-12 * unit(gen); })},
        {"exact whole multiples of the spacing", 1.0, terms(1000, [&](std::size_t i) { return static_cast<double>(i % 7) * u; })},
        {"just below the top of the binade", 2.0 - 64 * u, terms(1000, [&](std::size_t) { return u * (unit(gen) + 0.5); })},
        {"just above the bottom of the binade", 1.0 + 64 * u, terms(1000, [&](std::size_t) { return -u * (unit(gen) + 0.5); })},
        // Leaving the binade: below 1 the spacing halves, above 2 it doubles,
        // and the whole-number rounding no longer holds there. A few steps
        // across the edge, then terms too small to count.
        {"one step below the bottom", 1.0 + u, edge({-u, -0.3 * u})},
        {"one step above the top", 2.0 - 2 * u, edge({u, 0.6 * u, 0.6 * u, -0.6 * u})},
        {"one step below the bottom, negative", -(1.0 + u), edge({u, 0.3 * u})},
        {"one step above the top, negative", -(2.0 - 2 * u), edge({-u, -0.6 * u, -0.6 * u, 0.6 * u})},
        {"negative sums", -700.0, terms(2000, [&](std::size_t) { return 0.01 * unit(gen); })},
        {"terms far beyond the spacing", 3.0, terms(1000, [&](std::size_t) { return std::ldexp(unit(gen), -6); })},
        {"huge terms", 1.0, terms(500, [&](std::size_t i) { return i % 50 == 0 ? 1e17 * unit(gen) : 1e-17; })},
        {"signed zeros", -0.0, terms(300, [&](std::size_t i) { return i % 2 ? -0.0 : 0.0; })},
        {"zeros after a value", 3.5, terms(300, [&](std::size_t i) { return i % 2 ? -0.0 : 0.0; })},
        {"an infinity", 10.0, terms(400, [&](std::size_t i) { return i == 200 ? inf : 1e-9 * unit(gen); })},
        {"opposite infinities", 10.0, terms(400, [&](std::size_t i) { return i == 150 ? inf : i == 250 ? -inf : 0.1; })},
        {"a NaN", 10.0, terms(400, [&](std::size_t i) { return i == 130 ? std::nan("") : 1e-9; })},
        {"subnormal sums", 1e-310, terms(500, [&](std::size_t) { return 1e-312 * unit(gen); })},
        {"near the largest doubles", 1e307, terms(500, [&](std::size_t) { return 1e306 * unit(gen); })},
        {"overflow to infinity", 1.7e308, terms(300, [&](std::size_t) { return 1e306; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameSums(c.start, c.terms);
    }
    // Random mixtures: runs of tiny, small and large terms, ties and sign
    // changes, from random starting sums.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("random mixture " + std::to_string(round));
        const double start = round % 4 == 0 ? 0.0 : std::ldexp(unit(gen), static_cast<int>(gen() % 40) - 20);
        int e = 0;
        // A zero start has no useful exponent, so 1.0 stands in for it and gives e = 1.
        std::frexp(start == 0.0 ? 1.0 : start, &e);
        // frexp returns a fraction in [0.5, 1), so doubles of the start's size are 2^(e-53) apart:
        // 1.5 is 0.75 * 2^1, giving 2^-52.
        const double spacing = std::ldexp(1.0, e - 53);
        std::vector<double> t(700);
        for (std::size_t i = 0; i < t.size(); ++i) {
            // Sizes are relative to the start, not to the running sum. Case 3 reaches 2^(e+1),
            // beyond the start itself, so the sum can change sign or binade in mid-sequence.
            switch (gen() % 5) {
                case 0: t[i] = spacing * unit(gen); break;
                // floor gives a whole k from -8 to 7: an odd k such as 3 makes 1.5 spacings, a tie
                // while the sum keeps the start's binade, and an even k makes whole spacings.
                case 1: t[i] = spacing * std::floor(8 * unit(gen)) / 2; break;  // ties and whole multiples
                case 2: t[i] = std::ldexp(unit(gen), e - 10); break;
                case 3: t[i] = std::ldexp(unit(gen), e + 1); break;
                default: t[i] = std::ldexp(unit(gen), e - 30); break;
            }
        }
        expectSameSums(start, t);
    }
}

}  // namespace
}  // namespace partdet
