// The portable kernel: the same template as the AVX2 one over eight-lane vectors of the compiler's
// generic vector extension, which becomes four SSE2 registers on x86 and plain scalar code where
// there is no vector unit. Without a fused multiply-add its polynomials round twice per step.
// It needs float64 arithmetic without excess precision (the shifter that rounds the quadrant
// number to an integer relies on it), which both targets have: SSE2 and WebAssembly.
// The half-turn kernel is the same loop with the sine and cosine by half turns (sincos_kernel.h),
// fewer operations and shorter chains of them for lanes without a fused multiply-add: the
// WebAssembly module's kernel. It gives the same bits wherever it runs, except in the modules built
// with relaxed SIMD, whose multiply-adds are fused on machines that fuse them (below).
#include <cstring>

#include "prediction/map/spl_kernel.h"
#include "prediction/map/spl_map3d_kernel.h"
#include "prediction/map/spl_model_kernel.h"

namespace zelk {
namespace {

struct PortableOps {
  static constexpr int kLanes = 8;
  typedef double Vec __attribute__((vector_size(64)));
  typedef long long Int __attribute__((vector_size(64)));  // 64-bit lanes

  static constexpr long long kSignBit = static_cast<long long>(~(~0ull >> 1));

  static Int AsInt(Vec a) { return reinterpret_cast<Int>(a); }
  static Vec AsVec(Int a) { return reinterpret_cast<Vec>(a); }

  static Vec Set1(double d) { return Vec{d, d, d, d, d, d, d, d}; }
  static Vec Load(const double* p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void Store(double* p, Vec a) { std::memcpy(p, &a, sizeof a); }
  static Vec Add(Vec a, Vec b) { return a + b; }
  static Vec Sub(Vec a, Vec b) { return a - b; }
  static Vec Mul(Vec a, Vec b) { return a * b; }
  static Vec Div(Vec a, Vec b) { return a / b; }
  static Vec Sqrt(Vec a) {
#if defined(__wasm_simd128__)
    // The compiler takes the generic vector's square root lane by lane; WebAssembly's vector
    // square root does two lanes at once, correctly rounded like std::sqrt.
    typedef double Pair __attribute__((vector_size(16)));
    for (int l = 0; l < kLanes; l += 2) {
      const Pair root = __builtin_wasm_sqrt_f64x2(Pair{a[l], a[l + 1]});
      a[l] = root[0];
      a[l + 1] = root[1];
    }
#else
    for (int l = 0; l < kLanes; ++l) a[l] = std::sqrt(a[l]);
#endif
    return a;
  }
  // Two roundings (-ffp-contract=off keeps them apart).
  static Vec MulAdd(Vec a, Vec b, Vec c) { return a * b + c; }
  static Vec Abs(Vec a) { return AsVec(AsInt(a) & ~kSignBit); }
  static Vec Xor(Vec a, Vec b) { return AsVec(AsInt(a) ^ AsInt(b)); }
  static Vec Less(Vec a, Vec b) { return AsVec(a < b); }
  static Vec LessEqual(Vec a, Vec b) { return AsVec(a <= b); }
  static bool AllLanes(Vec mask) {
    const Int m = AsInt(mask);
    bool all = true;
    for (int l = 0; l < kLanes; ++l) all = all && m[l] < 0;
    return all;
  }
  static Vec Select(Vec mask, Vec a, Vec b) {
    const Int m = AsInt(mask) >> 63;  // the sign bit spread over the lane
    return AsVec((AsInt(a) & m) | (AsInt(b) & ~m));
  }
  // 2^n from the integer n in the low mantissa bits: n + 1023 moved into the exponent field.
  static Vec Pow2OfShifted(Vec shifted) { return AsVec((AsInt(shifted) + 1023) << 52); }
  // Table indices of the lanes, from whole numbers held as doubles; base[index] in each lane.
  struct Index {
    int i[kLanes];
  };
  static Index ToIndex(Vec index) {
    Index out;
    for (int l = 0; l < kLanes; ++l) out.i[l] = static_cast<int>(index[l]);
    return out;
  }
  static Vec Gather(const double* base, const Index& index) {
    Vec v;
    for (int l = 0; l < kLanes; ++l) v[l] = base[index.i[l]];
    return v;
  }
  template <int Bit>
  static Vec BitToSign(Vec shifted) { return AsVec((AsInt(shifted) << (63 - Bit)) & kSignBit); }
};

// The same lanes with the sine and cosine by half turns. Eight lanes are four WebAssembly
// vectors: fewer (two slices of four, or four of two) left the browser's compiler with fewer
// values to keep in registers but less to overlap, and took 10 to 15 % longer.
struct HalfTurnOps : PortableOps {
  static constexpr bool kHalfTurns = true;
#if defined(__wasm_relaxed_simd__)
  // WebAssembly's relaxed multiply-add, a * b + c: fused (one rounding) or not (two, as above)
  // as the machine has it, the same way for every call on one machine; x86 with FMA and ARM
  // fuse. Debian's clang 14 knows it by its draft name and opcode; web/build.sh puts the
  // standard opcode in the linked module (web/engine/relaxed_madd.mjs).
  // The eight lanes as four pairs by shuffles, which the compiler keeps in registers (lane by
  // lane copies went through memory).
  static Vec MulAdd(Vec a, Vec b, Vec c) {
    typedef double Pair __attribute__((vector_size(16)));
    typedef double Quad __attribute__((vector_size(32)));
#define ZELK_PAIR(v, l) __builtin_shufflevector(v, v, l, l + 1)
#define ZELK_MADD(l) __builtin_wasm_fma_f64x2(ZELK_PAIR(a, l), ZELK_PAIR(b, l), ZELK_PAIR(c, l))
    const Pair r0 = ZELK_MADD(0), r1 = ZELK_MADD(2), r2 = ZELK_MADD(4), r3 = ZELK_MADD(6);
#undef ZELK_MADD
#undef ZELK_PAIR
    const Quad lo = __builtin_shufflevector(r0, r1, 0, 1, 2, 3);
    const Quad hi = __builtin_shufflevector(r2, r3, 0, 1, 2, 3);
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
  }
#endif
};

}  // namespace

void SplGroupsHalfTurns(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  spl_detail::SplGroups<HalfTurnOps>(job, first, end, acc);
}

void SplModelGroupsHalfTurns(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  spl_detail::ModelGroups<HalfTurnOps>(job, first, end, acc);
}

void SplMap3dGroupsHalfTurns(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  spl_detail::Map3dGroups<HalfTurnOps>(job, first, end, acc);
}

void SinCosHalfTurns(const double* x, int32_t n, double* sinOut, double* cosOut) {
  sincos_detail::SinCosArray<HalfTurnOps>(x, n, sinOut, cosOut);
}

void SplGroupsPortable(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  spl_detail::SplGroups<PortableOps>(job, first, end, acc);
}

void SplModelGroupsPortable(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  spl_detail::ModelGroups<PortableOps>(job, first, end, acc);
}

void SplMap3dGroupsPortable(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  spl_detail::Map3dGroups<PortableOps>(job, first, end, acc);
}

void SinCosPortable(const double* x, int32_t n, double* sinOut, double* cosOut) {
  sincos_detail::SinCosArray<PortableOps>(x, n, sinOut, cosOut);
}

}  // namespace zelk
