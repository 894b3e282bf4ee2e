// The portable kernel: the same template as the AVX2 one over four-lane arrays of doubles, for
// CPUs without AVX2 and FMA. Without a fused multiply-add its polynomials round twice per step.
#include <cstring>

#include "prediction/spl_kernel.h"

namespace zelk {
namespace {

struct PortableOps {
  static constexpr int kLanes = 4;
  struct Vec {
    double v[kLanes];
  };

  static uint64_t Bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
  }
  static double FromBits(uint64_t u) {
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
  }
  static constexpr uint64_t kSignBit = uint64_t{1} << 63;
  static double Mask(bool on) { return FromBits(on ? ~uint64_t{0} : 0); }

  static Vec Set1(double d) { return Vec{{d, d, d, d}}; }
  static Vec Load(const double* p) { return Vec{{p[0], p[1], p[2], p[3]}}; }
  static void Store(double* p, Vec a) {
    for (int l = 0; l < kLanes; ++l) p[l] = a.v[l];
  }
  template <class F>
  static Vec Map(Vec a, Vec b, F f) {
    Vec r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = f(a.v[l], b.v[l]);
    return r;
  }
  static Vec Add(Vec a, Vec b) { return Map(a, b, [](double x, double y) { return x + y; }); }
  static Vec Sub(Vec a, Vec b) { return Map(a, b, [](double x, double y) { return x - y; }); }
  static Vec Mul(Vec a, Vec b) { return Map(a, b, [](double x, double y) { return x * y; }); }
  static Vec Div(Vec a, Vec b) { return Map(a, b, [](double x, double y) { return x / y; }); }
  static Vec Sqrt(Vec a) { return Map(a, a, [](double x, double) { return std::sqrt(x); }); }
  // Two roundings (-ffp-contract=off keeps them apart).
  static Vec MulAdd(Vec a, Vec b, Vec c) { return Add(Mul(a, b), c); }
  static Vec Abs(Vec a) { return Map(a, a, [](double x, double) { return std::fabs(x); }); }
  static Vec Neg(Vec a) { return Map(a, a, [](double x, double) { return -x; }); }
  static Vec Xor(Vec a, Vec b) {
    return Map(a, b, [](double x, double y) { return FromBits(Bits(x) ^ Bits(y)); });
  }
  static Vec RoundNearest(Vec a) { return Map(a, a, [](double x, double) { return std::nearbyint(x); }); }
  static Vec Less(Vec a, Vec b) { return Map(a, b, [](double x, double y) { return Mask(x < y); }); }
  static Vec LessEqual(Vec a, Vec b) { return Map(a, b, [](double x, double y) { return Mask(x <= y); }); }
  static bool AllLanes(Vec mask) {
    for (int l = 0; l < kLanes; ++l) {
      if ((Bits(mask.v[l]) & kSignBit) == 0) return false;
    }
    return true;
  }
  static Vec Select(Vec mask, Vec a, Vec b) {
    Vec r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = (Bits(mask.v[l]) & kSignBit) != 0 ? a.v[l] : b.v[l];
    return r;
  }
  template <int Bit>
  static Vec SignOfBit(Vec n) {
    Vec r;
    for (int l = 0; l < kLanes; ++l) {
      // Lanes beyond 2^52 are outside the fast range and get replaced; keep the cast defined.
      const bool integral = std::fabs(n.v[l]) < 0x1p52;
      const uint64_t value = integral ? static_cast<uint64_t>(static_cast<int64_t>(n.v[l])) : 0;
      r.v[l] = ((value >> Bit) & 1) != 0 ? -0.0 : 0.0;
    }
    return r;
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
