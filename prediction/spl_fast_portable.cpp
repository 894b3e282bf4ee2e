// The portable kernel: the same template as the AVX2 one over four-lane vectors of the compiler's
// generic vector extension, which becomes two SSE2 registers on x86 and plain scalar code where
// there is no vector unit. Without a fused multiply-add its polynomials round twice per step.
#include <cstring>

// GCC warns that a 32-byte vector passed by value would change the ABI without AVX; every
// function taking one here has internal linkage, so no call crosses a file or library boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "prediction/spl_kernel.h"

namespace zelk {
namespace {

struct PortableOps {
  static constexpr int kLanes = 4;
  typedef double Vec __attribute__((vector_size(32)));
  typedef long long Int __attribute__((vector_size(32)));  // 64-bit lanes

  static constexpr long long kSignBit = static_cast<long long>(~(~0ull >> 1));
  static constexpr double kShifter = 0x1.8p52;

  static Int AsInt(Vec a) { return reinterpret_cast<Int>(a); }
  static Vec AsVec(Int a) { return reinterpret_cast<Vec>(a); }

  static Vec Set1(double d) { return Vec{d, d, d, d}; }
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
  static Vec Sqrt(Vec a) { return Vec{std::sqrt(a[0]), std::sqrt(a[1]), std::sqrt(a[2]), std::sqrt(a[3])}; }
  // Two roundings (-ffp-contract=off keeps them apart).
  static Vec MulAdd(Vec a, Vec b, Vec c) { return a * b + c; }
  static Vec Abs(Vec a) { return AsVec(AsInt(a) & ~kSignBit); }
  static Vec Neg(Vec a) { return -a; }
  static Vec Xor(Vec a, Vec b) { return AsVec(AsInt(a) ^ AsInt(b)); }
  // Adding and taking away 1.5 * 2^52 rounds to an integer (ties to even) for |a| < 2^51; it needs
  // float64 arithmetic without excess precision, which both targets have (SSE2, WebAssembly).
  static Vec RoundNearest(Vec a) { return (a + kShifter) - kShifter; }
  static Vec Less(Vec a, Vec b) { return AsVec(a < b); }
  static Vec LessEqual(Vec a, Vec b) { return AsVec(a <= b); }
  static bool AllLanes(Vec mask) {
    const Int m = AsInt(mask);
    return m[0] < 0 && m[1] < 0 && m[2] < 0 && m[3] < 0;
  }
  static Vec Select(Vec mask, Vec a, Vec b) {
    const Int m = AsInt(mask) >> 63;  // the sign bit spread over the lane
    return AsVec((AsInt(a) & m) | (AsInt(b) & ~m));
  }
  template <int Bit>
  static Vec SignOfBit(Vec n) {
    // n + 1.5 * 2^52 holds the integer n in its low mantissa bits (two's complement mod 2^51).
    return AsVec((AsInt(n + kShifter) << (63 - Bit)) & kSignBit);
  }
};

}  // namespace

void SplGroupsPortable(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  spl_detail::SplGroups<PortableOps>(job, first, end, acc);
}

void SinCosPortable(const double* x, int32_t n, double* sinOut, double* cosOut) {
  sincos_detail::SinCosArray<PortableOps>(x, n, sinOut, cosOut);
}

}  // namespace zelk
