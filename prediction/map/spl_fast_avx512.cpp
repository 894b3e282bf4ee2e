// The AVX-512 kernel: eight receivers in the eight float64 lanes of one 512-bit register.
// This file alone is built with -mavx512f -mavx512dq (cmake/simd.cmake); it is called only after
// the CPU and the operating system have been found to support both (SplKernelSupported). As in the
// AVX2 kernel, everything here has internal linkage and uses no inline library template, so no
// AVX-512 instruction can reach a function that other files share.
//
// The lane operations are the AVX2 kernel's, one for one and in the same order: the same IEEE
// operations on the same values, with the fused multiply-add in the same places (the sine and
// cosine only). Its maps are therefore bit for bit the AVX2 kernel's; only the register width
// differs. Masks are kept as vectors of all-ones or all-zeros lanes, as in the AVX2 kernel, so
// that the shared code is unchanged; a select takes each lane's sign bit, as blendv does.
#include "prediction/map/spl_kernel.h"
#include "prediction/map/spl_map3d_kernel.h"
#include "prediction/map/spl_model_kernel.h"

#if defined(ZELK_HAVE_AVX512_KERNEL)
#if !defined(__AVX512F__) || !defined(__AVX512DQ__)
#error "spl_fast_avx512.cpp must be built with -mavx512f -mavx512dq"
#endif

#include <immintrin.h>

namespace zelk {
namespace {

struct Avx512Ops {
  static constexpr int kLanes = 8;
  using Vec = __m512d;
  static Vec Set1(double d) { return _mm512_set1_pd(d); }
  static Vec Load(const double* p) { return _mm512_loadu_pd(p); }
  static void Store(double* p, Vec v) { _mm512_storeu_pd(p, v); }
  static Vec Add(Vec a, Vec b) { return _mm512_add_pd(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm512_sub_pd(a, b); }
  static Vec Mul(Vec a, Vec b) { return _mm512_mul_pd(a, b); }
  static Vec Div(Vec a, Vec b) { return _mm512_div_pd(a, b); }
  static Vec Sqrt(Vec a) { return _mm512_sqrt_pd(a); }
  // Fused: one rounding. Used only inside the sine and cosine, never in the distance or phase.
  static Vec MulAdd(Vec a, Vec b, Vec c) { return _mm512_fmadd_pd(a, b, c); }
  static Vec Abs(Vec a) { return _mm512_andnot_pd(_mm512_set1_pd(-0.0), a); }
  static Vec Xor(Vec a, Vec b) { return _mm512_xor_pd(a, b); }
  static Vec MaskVec(__mmask8 m) { return _mm512_castsi512_pd(_mm512_movm_epi64(m)); }
  static Vec Less(Vec a, Vec b) { return MaskVec(_mm512_cmp_pd_mask(a, b, _CMP_LT_OQ)); }
  static Vec LessEqual(Vec a, Vec b) { return MaskVec(_mm512_cmp_pd_mask(a, b, _CMP_LE_OQ)); }
  static bool AllLanes(Vec mask) { return _mm512_movepi64_mask(_mm512_castpd_si512(mask)) == 0xFF; }
  static Vec Select(Vec mask, Vec a, Vec b) {
    return _mm512_mask_blend_pd(_mm512_movepi64_mask(_mm512_castpd_si512(mask)), b, a);
  }
  // 2^n from the integer n in the low mantissa bits: n + 1023 moved into the exponent field.
  static Vec Pow2OfShifted(Vec shifted) {
    const __m512i biased = _mm512_add_epi64(_mm512_castpd_si512(shifted), _mm512_set1_epi64(1023));
    return _mm512_castsi512_pd(_mm512_slli_epi64(biased, 52));
  }
  // Table indices of the lanes, from whole numbers held as doubles; base[index] in each lane.
  using Index = __m256i;
  static Index ToIndex(Vec index) { return _mm512_cvttpd_epi32(index); }
  static Vec Gather(const double* base, Index index) { return _mm512_i32gather_pd(index, base, 8); }
  template <int Bit>
  static Vec BitToSign(Vec shifted) {
    const __m512i bits = _mm512_slli_epi64(_mm512_castpd_si512(shifted), 63 - Bit);
    return _mm512_and_pd(_mm512_castsi512_pd(bits), _mm512_set1_pd(-0.0));
  }
};

}  // namespace

void SplGroupsAvx512(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  spl_detail::SplGroups<Avx512Ops>(job, first, end, acc);
}

void SplModelGroupsAvx512(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  spl_detail::ModelGroups<Avx512Ops>(job, first, end, acc);
}

void SplMap3dGroupsAvx512(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  spl_detail::Map3dGroups<Avx512Ops>(job, first, end, acc);
}

void SinCosAvx512(const double* x, int32_t n, double* sinOut, double* cosOut) {
  sincos_detail::SinCosArray<Avx512Ops>(x, n, sinOut, cosOut);
}

}  // namespace zelk

#endif  // ZELK_HAVE_AVX512_KERNEL
