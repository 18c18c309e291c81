#include "train/ChainSum.h"

#include <immintrin.h>

#include <cmath>

namespace partdet {

double chainSumReference(double d, const double* t, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) d = d + t[i];
    return d;
}

namespace {

constexpr double Two52 = 4503599627370496.0;           // 2^52
constexpr double Two53 = 9007199254740992.0;           // 2^53

// The block's totals in units of u: the sum of the rounded quotients r and
// the sum of their magnitudes. False when a term is a tie. A quotient that is
// NaN, infinite or beyond 2^52 makes the totals fail the caller's binade test
// (NaN compares false, and the magnitudes are summed), so it needs no test of
// its own; and while the totals pass that test every partial sum of them
// stays below 2^53 and is exact.
struct BlockSums {
    double all, magnitude;
};

bool blockSumsScalar(const double* t, std::size_t n, double scale, BlockSums& out) {
    double all = 0.0, magnitude = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double tau = t[i] * scale;
        const double r = std::nearbyint(tau);
        if (std::fabs(tau - r) == 0.5) return false;
        all += r;
        magnitude += std::fabs(r);
    }
    out = BlockSums{all, magnitude};
    return true;
}

__attribute__((target("avx2"))) bool blockSumsAvx2(const double* t, std::size_t n, double scale, BlockSums& out) {
    const __m256d vscale = _mm256_set1_pd(scale);
    const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    const __m256d zero = _mm256_setzero_pd();
    __m256d all0 = zero, all1 = zero, mag0 = zero, mag1 = zero, err0 = zero, err1 = zero;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d tau0 = _mm256_mul_pd(_mm256_loadu_pd(t + i), vscale);
        const __m256d tau1 = _mm256_mul_pd(_mm256_loadu_pd(t + i + 4), vscale);
        const __m256d r0 = _mm256_round_pd(tau0, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m256d r1 = _mm256_round_pd(tau1, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        // The largest |tau - r|: 0.5 exactly only for a tie (NaN is not
        // kept by max, but fails the binade test through the sums).
        err0 = _mm256_max_pd(err0, _mm256_and_pd(_mm256_sub_pd(tau0, r0), absMask));
        err1 = _mm256_max_pd(err1, _mm256_and_pd(_mm256_sub_pd(tau1, r1), absMask));
        all0 = _mm256_add_pd(all0, r0);
        all1 = _mm256_add_pd(all1, r1);
        mag0 = _mm256_add_pd(mag0, _mm256_and_pd(r0, absMask));
        mag1 = _mm256_add_pd(mag1, _mm256_and_pd(r1, absMask));
    }
    alignas(32) double a[4], m[4], e[4];
    _mm256_store_pd(a, _mm256_add_pd(all0, all1));
    _mm256_store_pd(m, _mm256_add_pd(mag0, mag1));
    _mm256_store_pd(e, _mm256_max_pd(err0, err1));
    if (e[0] == 0.5 || e[1] == 0.5 || e[2] == 0.5 || e[3] == 0.5) return false;
    BlockSums tail{0.0, 0.0};
    if (i < n && !blockSumsScalar(t + i, n - i, scale, tail)) return false;
    out.all = a[0] + a[1] + a[2] + a[3] + tail.all;
    out.magnitude = m[0] + m[1] + m[2] + m[3] + tail.magnitude;
    return true;
}

bool haveAvx2() {
    static const bool available = __builtin_cpu_supports("avx2") != 0;
    return available;
}

double chainSumBlocked(double d, const double* t, std::size_t n, bool avx2) {
    std::size_t i = 0;
    while (i < n) {
        const std::size_t m = n - i < ChainBlock ? n - i : ChainBlock;
        const double magnitude = std::fabs(d);
        if (!(magnitude >= 0x1p-900) || !(magnitude <= 0x1p+1000)) {
            d = chainSumReference(d, t + i, m);
            i += m;
            continue;
        }
        int e = 0;
        std::frexp(magnitude, &e);  // magnitude in [2^(e-1), 2^e)
        const double u = std::ldexp(1.0, e - 53);
        const double scale = std::ldexp(1.0, 53 - e);
        const double D = d * scale;  // a whole number, 2^52 <= |D| < 2^53
        BlockSums s{0.0, 0.0};
        const bool sums = avx2 ? blockSumsAvx2(t + i, m, scale, s) : blockSumsScalar(t + i, m, scale, s);
        // Every running sum lies between D - magnitude and D + magnitude;
        // with one whole number of room on each side, its rounding
        // neighbours are in the binade too.
        const bool inside = D > 0 ? (D - s.magnitude >= Two52 + 1 && D + s.magnitude <= Two53 - 2)
                                  : (D - s.magnitude >= -(Two53 - 2) && D + s.magnitude <= -(Two52 + 1));
        if (sums && inside)
            d = (D + s.all) * u;
        else
            d = chainSumReference(d, t + i, m);
        i += m;
    }
    return d;
}

}  // namespace

double chainSum(double d, const double* t, std::size_t n) { return chainSumBlocked(d, t, n, haveAvx2()); }

double chainSumScalar(double d, const double* t, std::size_t n) { return chainSumBlocked(d, t, n, false); }

}  // namespace partdet
