// The AVX2 and FMA kernel: four receivers in the four float64 lanes of a 256-bit register.
// This file alone is built with -mavx2 -mfma (cmake/simd.cmake); it is called only after the
// CPU has been found to support both. Everything here has internal linkage and uses no inline
// library template, so no AVX2 instruction can reach a function that other files share.
#include "prediction/spl_kernel.h"

#if defined(ZELK_HAVE_AVX2_KERNEL)
#if !defined(__AVX2__) || !defined(__FMA__)
#error "spl_fast_avx2.cpp must be built with -mavx2 -mfma"
#endif

#include <immintrin.h>

namespace zelk {
namespace {

struct Avx2Ops {
  using Vec = __m256d;
  static constexpr int kLanes = 4;
  static Vec Set1(double d) { return _mm256_set1_pd(d); }
  static Vec Load(const double* p) { return _mm256_loadu_pd(p); }
  static void Store(double* p, Vec v) { _mm256_storeu_pd(p, v); }
  static Vec Add(Vec a, Vec b) { return _mm256_add_pd(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm256_sub_pd(a, b); }
  static Vec Mul(Vec a, Vec b) { return _mm256_mul_pd(a, b); }
  static Vec Div(Vec a, Vec b) { return _mm256_div_pd(a, b); }
  static Vec Sqrt(Vec a) { return _mm256_sqrt_pd(a); }
  // Fused: one rounding. Used only inside the sine and cosine, never in the distance or phase.
  static Vec MulAdd(Vec a, Vec b, Vec c) { return _mm256_fmadd_pd(a, b, c); }
  static Vec Abs(Vec a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
  static Vec Neg(Vec a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
  static Vec Xor(Vec a, Vec b) { return _mm256_xor_pd(a, b); }
  static Vec RoundNearest(Vec a) { return _mm256_round_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static Vec Less(Vec a, Vec b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static Vec LessEqual(Vec a, Vec b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
  static bool AllLanes(Vec mask) { return _mm256_movemask_pd(mask) == 0xF; }
  static Vec Select(Vec mask, Vec a, Vec b) { return _mm256_blendv_pd(b, a, mask); }
  template <int Bit>
  static Vec SignOfBit(Vec n) {
    // n + 1.5 * 2^52 holds the integer n in its low mantissa bits (two's complement mod 2^51).
    const __m256i bits = _mm256_castpd_si256(_mm256_add_pd(n, _mm256_set1_pd(0x1.8p52)));
    const __m256i sign = _mm256_slli_epi64(bits, 63 - Bit);
    return _mm256_and_pd(_mm256_castsi256_pd(sign), _mm256_set1_pd(-0.0));
  }
};

}  // namespace

void SplGroupsAvx2Fma(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  spl_detail::SplGroups<Avx2Ops>(job, first, end, acc);
}

void SinCosAvx2Fma(const double* x, int32_t n, double* sinOut, double* cosOut) {
  sincos_detail::SinCosArray<Avx2Ops>(x, n, sinOut, cosOut);
}

}  // namespace zelk

#endif  // ZELK_HAVE_AVX2_KERNEL
