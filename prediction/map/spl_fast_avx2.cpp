// The AVX2 and FMA kernel: eight receivers in the float64 lanes of two 256-bit registers.
// This file alone is built with -mavx2 -mfma (cmake/simd.cmake); it is called only after the
// CPU has been found to support both. Everything here has internal linkage and uses no inline
// library template, so no AVX2 instruction can reach a function that other files share.
#include "prediction/map/spl_kernel.h"
#include "prediction/map/spl_map3d_kernel.h"
#include "prediction/map/spl_model_kernel.h"

#if defined(ZELK_HAVE_AVX2_KERNEL)
#if !defined(__AVX2__) || !defined(__FMA__)
#error "spl_fast_avx2.cpp must be built with -mavx2 -mfma"
#endif

#include <immintrin.h>

namespace zelk {
namespace {

// Eight lanes as two 256-bit registers: every operation is two independent instructions, which
// gives the out-of-order core two sine and cosine chains to interleave.
struct Avx2Ops {
  static constexpr int kLanes = 8;
  struct Vec {
    __m256d lo;
    __m256d hi;
  };
  static Vec Set1(double d) { return {_mm256_set1_pd(d), _mm256_set1_pd(d)}; }
  static Vec Load(const double* p) { return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)}; }
  static void Store(double* p, Vec v) {
    _mm256_storeu_pd(p, v.lo);
    _mm256_storeu_pd(p + 4, v.hi);
  }
  static Vec Add(Vec a, Vec b) { return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)}; }
  static Vec Sub(Vec a, Vec b) { return {_mm256_sub_pd(a.lo, b.lo), _mm256_sub_pd(a.hi, b.hi)}; }
  static Vec Mul(Vec a, Vec b) { return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)}; }
  static Vec Div(Vec a, Vec b) { return {_mm256_div_pd(a.lo, b.lo), _mm256_div_pd(a.hi, b.hi)}; }
  static Vec Sqrt(Vec a) { return {_mm256_sqrt_pd(a.lo), _mm256_sqrt_pd(a.hi)}; }
  // Fused: one rounding. Used only inside the sine and cosine, never in the distance or phase.
  static Vec MulAdd(Vec a, Vec b, Vec c) {
    return {_mm256_fmadd_pd(a.lo, b.lo, c.lo), _mm256_fmadd_pd(a.hi, b.hi, c.hi)};
  }
  static Vec Abs(Vec a) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    return {_mm256_andnot_pd(sign, a.lo), _mm256_andnot_pd(sign, a.hi)};
  }
  static Vec Xor(Vec a, Vec b) { return {_mm256_xor_pd(a.lo, b.lo), _mm256_xor_pd(a.hi, b.hi)}; }
  static Vec Less(Vec a, Vec b) { return {_mm256_cmp_pd(a.lo, b.lo, _CMP_LT_OQ), _mm256_cmp_pd(a.hi, b.hi, _CMP_LT_OQ)}; }
  static Vec LessEqual(Vec a, Vec b) {
    return {_mm256_cmp_pd(a.lo, b.lo, _CMP_LE_OQ), _mm256_cmp_pd(a.hi, b.hi, _CMP_LE_OQ)};
  }
  static bool AllLanes(Vec mask) { return (_mm256_movemask_pd(mask.lo) & _mm256_movemask_pd(mask.hi)) == 0xF; }
  static Vec Select(Vec mask, Vec a, Vec b) {
    return {_mm256_blendv_pd(b.lo, a.lo, mask.lo), _mm256_blendv_pd(b.hi, a.hi, mask.hi)};
  }
  // 2^n from the integer n in the low mantissa bits: n + 1023 moved into the exponent field.
  static __m256d Pow2OfShifted(__m256d shifted) {
    const __m256i biased = _mm256_add_epi64(_mm256_castpd_si256(shifted), _mm256_set1_epi64x(1023));
    return _mm256_castsi256_pd(_mm256_slli_epi64(biased, 52));
  }
  static Vec Pow2OfShifted(Vec shifted) { return {Pow2OfShifted(shifted.lo), Pow2OfShifted(shifted.hi)}; }
  // Table indices of the lanes, from whole numbers held as doubles; base[index] in each lane.
  struct Index {
    __m128i lo;
    __m128i hi;
  };
  static Index ToIndex(Vec index) { return {_mm256_cvttpd_epi32(index.lo), _mm256_cvttpd_epi32(index.hi)}; }
  static Vec Gather(const double* base, Index index) {
    return {_mm256_i32gather_pd(base, index.lo, 8), _mm256_i32gather_pd(base, index.hi, 8)};
  }
  template <int Bit>
  static __m256d BitToSign(__m256d shifted) {
    const __m256i bits = _mm256_slli_epi64(_mm256_castpd_si256(shifted), 63 - Bit);
    return _mm256_and_pd(_mm256_castsi256_pd(bits), _mm256_set1_pd(-0.0));
  }
  template <int Bit>
  static Vec BitToSign(Vec shifted) {
    return {BitToSign<Bit>(shifted.lo), BitToSign<Bit>(shifted.hi)};
  }
};

}  // namespace

void SplGroupsAvx2Fma(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  spl_detail::SplGroups<Avx2Ops>(job, first, end, acc);
}

void SplModelGroupsAvx2Fma(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  spl_detail::ModelGroups<Avx2Ops>(job, first, end, acc);
}

void SplMap3dGroupsAvx2Fma(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  spl_detail::Map3dGroups<Avx2Ops>(job, first, end, acc);
}

void SinCosAvx2Fma(const double* x, int32_t n, double* sinOut, double* cosOut) {
  sincos_detail::SinCosArray<Avx2Ops>(x, n, sinOut, cosOut);
}

}  // namespace zelk

#endif  // ZELK_HAVE_AVX2_KERNEL
