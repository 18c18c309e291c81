#include "train/ChainSum.h"

#include <immintrin.h>

#include <cmath>

namespace partdet {

double chainSumReference(double d, const double* t, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) d = d + t[i];
    return d;
}

namespace {

constexpr double Two44 = 17592186044416.0;             // 2^44
constexpr double Two52 = 4503599627370496.0;           // 2^52
constexpr double Two53 = 9007199254740992.0;           // 2^53

// The block's totals in units of u: the sum of the rounded quotients, of
// their negative and of their positive values. False when a term is a tie
// or |t / u| is not below 2^44 (NaN and infinity included).
struct BlockSums {
    double all, negative, positive;
};

bool blockSumsScalar(const double* t, std::size_t n, double scale, BlockSums& out) {
    double all = 0.0, neg = 0.0, pos = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double tau = t[i] * scale;
        if (!(std::fabs(tau) < Two44)) return false;
        const double r = std::nearbyint(tau);
        if (std::fabs(tau - r) == 0.5) return false;
        all += r;
        if (r < 0) neg += r; else pos += r;
    }
    out = BlockSums{all, neg, pos};
    return true;
}

__attribute__((target("avx2"))) bool blockSumsAvx2(const double* t, std::size_t n, double scale, BlockSums& out) {
    const __m256d vscale = _mm256_set1_pd(scale);
    const __m256d limit = _mm256_set1_pd(Two44);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    __m256d all0 = zero, all1 = zero, neg0 = zero, neg1 = zero, pos0 = zero, pos1 = zero;
    __m256d ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d tau0 = _mm256_mul_pd(_mm256_loadu_pd(t + i), vscale);
        const __m256d tau1 = _mm256_mul_pd(_mm256_loadu_pd(t + i + 4), vscale);
        const __m256d r0 = _mm256_round_pd(tau0, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m256d r1 = _mm256_round_pd(tau1, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        // In range (false for NaN) and not a tie.
        ok = _mm256_and_pd(ok, _mm256_cmp_pd(_mm256_and_pd(tau0, absMask), limit, _CMP_LT_OQ));
        ok = _mm256_and_pd(ok, _mm256_cmp_pd(_mm256_and_pd(tau1, absMask), limit, _CMP_LT_OQ));
        ok = _mm256_and_pd(ok, _mm256_cmp_pd(_mm256_and_pd(_mm256_sub_pd(tau0, r0), absMask), half, _CMP_NEQ_UQ));
        ok = _mm256_and_pd(ok, _mm256_cmp_pd(_mm256_and_pd(_mm256_sub_pd(tau1, r1), absMask), half, _CMP_NEQ_UQ));
        all0 = _mm256_add_pd(all0, r0);
        all1 = _mm256_add_pd(all1, r1);
        neg0 = _mm256_add_pd(neg0, _mm256_min_pd(r0, zero));
        neg1 = _mm256_add_pd(neg1, _mm256_min_pd(r1, zero));
        pos0 = _mm256_add_pd(pos0, _mm256_max_pd(r0, zero));
        pos1 = _mm256_add_pd(pos1, _mm256_max_pd(r1, zero));
    }
    if (_mm256_movemask_pd(ok) != 0xF) return false;
    BlockSums tail{0.0, 0.0, 0.0};
    if (i < n && !blockSumsScalar(t + i, n - i, scale, tail)) return false;
    alignas(32) double a[4], b[4], c[4];
    _mm256_store_pd(a, _mm256_add_pd(all0, all1));
    _mm256_store_pd(b, _mm256_add_pd(neg0, neg1));
    _mm256_store_pd(c, _mm256_add_pd(pos0, pos1));
    // Whole numbers below 2^52 in magnitude: every sum here is exact.
    out.all = a[0] + a[1] + a[2] + a[3] + tail.all;
    out.negative = b[0] + b[1] + b[2] + b[3] + tail.negative;
    out.positive = c[0] + c[1] + c[2] + c[3] + tail.positive;
    return true;
}

bool haveAvx2() {
    static const bool available = __builtin_cpu_supports("avx2") != 0;
    return available;
}

}  // namespace

double chainSum(double d, const double* t, std::size_t n) {
    const bool avx2 = haveAvx2();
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
        BlockSums s{0.0, 0.0, 0.0};
        const bool sums = avx2 ? blockSumsAvx2(t + i, m, scale, s) : blockSumsScalar(t + i, m, scale, s);
        // Every running sum lies between D + negative and D + positive; with
        // one whole number of room on each side, its rounding neighbours are
        // in the binade too.
        const bool inside = D > 0 ? (D + s.negative >= Two52 + 1 && D + s.positive <= Two53 - 2)
                                  : (D + s.negative >= -(Two53 - 2) && D + s.positive <= -(Two52 + 1));
        if (sums && inside)
            d = (D + s.all) * u;
        else
            d = chainSumReference(d, t + i, m);
        i += m;
    }
    return d;
}

}  // namespace partdet
