// The library's vector sine and cosine against a long double reference: within kSinCosMaxUlp over
// the whole fast range (within kSinCosHalfTurnsMaxAbs of it, an absolute bound, for the sine and
// cosine by half turns), the standard library's result beyond it, on every kernel the CPU runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "prediction/map/sincos.h"
#include "prediction/map/spl_fast.h"
#include "runtime/fp_environment.h"

namespace zelk {
namespace {

// pi / 2 in pieces of 24 significant bits (the last one 53): n * piece is exact in the 64-bit
// significand of a long double for |n| < 2^40, so the reduction below is good to |x| < 2^40.
constexpr long double kPiOver2Pieces[8] = {0x1.921fb4p+0L,  0x1.4442d0p-24L,  0x1.846988p-48L,
                                           0x1.8cc516p-72L, 0x1.01b838p-96L,  0x1.a25204p-120L,
                                           0x1.382228p-145L, 0x1.9f31d0082efaap-169L};
constexpr double kReferenceLimit = 0x1p40;

struct SinCosReference {
  long double sinValue;
  long double cosValue;
};

// sin and cos of the double x to about 61 bits: an exact-piecewise reduction by pi / 2, then the
// long double functions on |r| <= pi / 4, where they are accurate on every platform.
SinCosReference Reference(double x) {
  // The x87 unit rounds long doubles to 64 bits only with its precision control set so.
  FpEnvironmentGuard guard;
  const long double xl = x;
  const long double n = std::nearbyint(xl * 0.636619772367581343075535053490057448L);
  long double r = xl;
  for (long double piece : kPiOver2Pieces) r -= n * piece;
  const long double s = std::sin(r);
  const long double c = std::cos(r);
  const long long quadrant = static_cast<long long>(std::fmod(n, 4.0L)) & 3;
  switch (quadrant) {
    case 0:
      return {s, c};
    case 1:
      return {c, -s};
    case 2:
      return {-s, -c};
    default:
      return {-c, s};
  }
}

// |value - reference| in units of the last place of the double nearest the reference.
double UlpError(double value, long double reference) {
  const double nearest = static_cast<double>(reference);
  if (nearest == 0.0) return value == 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
  const int exponent = std::ilogb(nearest);
  const long double ulp = std::ldexp(1.0L, (exponent < -1022 ? -1022 : exponent) - 52);
  return static_cast<double>(std::fabs(static_cast<long double>(value) - reference) / ulp);
}

struct KernelCase {
  const char* name;
  SplKernel kernel;
  bool absoluteBound;  // the bound is kSinCosHalfTurnsMaxAbs, not kSinCosMaxUlp
};

class SinCosKernel : public ::testing::TestWithParam<KernelCase> {
 protected:
  static void Run(const double* x, int32_t n, double* s, double* c) { SinCosWith(GetParam().kernel, x, n, s, c); }

  void SetUp() override {
    if (!SplKernelSupported(GetParam().kernel)) GTEST_SKIP() << "this CPU lacks the instructions";
  }

  // The error of value against the reference in the unit of the kernel's bound, and that bound.
  static double Error(double value, long double reference) {
    if (!GetParam().absoluteBound) return UlpError(value, reference);
    return static_cast<double>(std::fabs(static_cast<long double>(value) - reference));
  }
  static double Bound() { return GetParam().absoluteBound ? kSinCosHalfTurnsMaxAbs : kSinCosMaxUlp; }

  // Largest error of sin and cos over xs (ulp, or absolute), with the worst argument.
  void ExpectWithinBound(const std::vector<double>& xs, const char* what) {
    std::vector<double> s(xs.size()), c(xs.size());
    Run(xs.data(), static_cast<int32_t>(xs.size()), s.data(), c.data());
    double worst = 0.0;
    double worstX = 0.0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const SinCosReference ref = Reference(xs[i]);
      const double e = std::fmax(Error(s[i], ref.sinValue), Error(c[i], ref.cosValue));
      if (!(e <= worst)) {
        worst = e;
        worstX = xs[i];
      }
    }
    std::printf("  %s, %s: %zu arguments, largest error %.4g %s at x = %.17g\n", GetParam().name, what,
                xs.size(), worst, GetParam().absoluteBound ? "(absolute)" : "ulp", worstX);
    EXPECT_LE(worst, Bound()) << what << ", worst at x = " << worstX;
  }
};

TEST_P(SinCosKernel, UniformOverTheFastRange) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> phase(-kSinCosFastLimit, kSinCosFastLimit);
  std::vector<double> xs(400000);
  for (double& x : xs) x = phase(rng);
  ExpectWithinBound(xs, "uniform on |x| <= 2^20");
}

TEST_P(SinCosKernel, EveryMagnitudeUpToTheLimit) {
  // Log-uniform magnitudes from subnormal to 2^20, both signs: small arguments, the polynomial's
  // edges and every binade of the reduction.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> exponent(-1074.0, 20.0);
  std::vector<double> xs;
  for (int i = 0; i < 200000; ++i) {
    const double x = std::exp2(exponent(rng));
    xs.push_back(i % 2 == 0 ? x : -x);
  }
  for (double x : {0.0, 1e-300, 0.5, 0.7853981633974483, 0.78539816339744839, 1.0, 2.0, kSinCosFastLimit,
                   -kSinCosFastLimit}) {
    xs.push_back(x);
  }
  ExpectWithinBound(xs, "log-uniform magnitudes");
}

TEST_P(SinCosKernel, NearMultiplesOfHalfPi) {
  // The doubles closest to n pi / 2 and their neighbours: the remainder almost cancels, and only
  // an accurate reduction keeps the relative accuracy of the sine or cosine that is near 0.
  std::mt19937_64 rng(13);
  const double maxN = std::floor(kSinCosFastLimit / 1.5707963267948966);
  std::uniform_real_distribution<double> multiple(1.0, maxN);
  std::vector<double> xs;
  for (int i = 0; i < 50000; ++i) {
    const double n = i < 1000 ? static_cast<double>(i + 1) : std::floor(multiple(rng));
    const double x = static_cast<double>(n * 1.57079632679489661923132169163975144L);
    double below = x, above = x;
    for (int step = 0; step < 3; ++step) {
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, 2.0 * x);
    }
    for (double v : {x, below, above, -x}) xs.push_back(v);
  }
  ExpectWithinBound(xs, "near multiples of pi/2");
}

TEST_P(SinCosKernel, BeyondTheFastRangeTheStandardLibraryAnswers) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> exponent(20.0, 62.0);
  std::vector<double> xs = {std::nextafter(kSinCosFastLimit, 2e6), -std::nextafter(kSinCosFastLimit, 2e6),
                            1e300, -1e300, std::numeric_limits<double>::max()};
  for (int i = 0; i < 2000; ++i) xs.push_back((i % 2 ? -1.0 : 1.0) * std::exp2(exponent(rng)));
  std::vector<double> s(xs.size()), c(xs.size());
  Run(xs.data(), static_cast<int32_t>(xs.size()), s.data(), c.data());
  std::vector<double> inReferenceRange;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    EXPECT_EQ(s[i], std::sin(xs[i])) << "x = " << xs[i];
    EXPECT_EQ(c[i], std::cos(xs[i])) << "x = " << xs[i];
    if (std::fabs(xs[i]) < kReferenceLimit) inReferenceRange.push_back(xs[i]);
  }
#if defined(__GLIBC__)
  // glibc reduces exactly at any magnitude. The Windows runtime's sine and cosine do not (some
  // 3e9 ulp at 2.8e11 rad): there the beyond-range answers are as good as the plain loop's.
  ExpectWithinBound(inReferenceRange, "2^20 < |x| < 2^40 (standard library)");
#endif
}

TEST_P(SinCosKernel, NanAndInfinitiesGiveNan) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> xs = {std::numeric_limits<double>::quiet_NaN(), inf, -inf, 1.0, -inf};
  std::vector<double> s(xs.size()), c(xs.size());
  Run(xs.data(), static_cast<int32_t>(xs.size()), s.data(), c.data());
  for (std::size_t i : {0u, 1u, 2u, 4u}) {
    EXPECT_TRUE(std::isnan(s[i])) << i;
    EXPECT_TRUE(std::isnan(c[i])) << i;
  }
  // A lane that is a number next to lanes that are not keeps its value.
  EXPECT_LE(Error(s[3], Reference(1.0).sinValue), Bound());
}

TEST_P(SinCosKernel, EveryLengthAndLaneGivesTheSameValue) {
  // Lengths that fill a group partly: each element must not depend on its neighbours or lane.
  const std::vector<double> base = {0.3, -2.5, 1e5, 7.0, 1e7, -0.001, 123.456, -654321.0, 3.0};
  for (std::size_t offset = 0; offset < base.size(); ++offset) {
    for (std::size_t length = 1; offset + length <= base.size(); ++length) {
      std::vector<double> s(length), c(length);
      Run(base.data() + offset, static_cast<int32_t>(length), s.data(), c.data());
      for (std::size_t i = 0; i < length; ++i) {
        double s1, c1;
        Run(base.data() + offset + i, 1, &s1, &c1);
        EXPECT_EQ(s[i], s1) << "offset " << offset << " length " << length << " index " << i;
        EXPECT_EQ(c[i], c1) << "offset " << offset << " length " << length << " index " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, SinCosKernel,
                         ::testing::Values(KernelCase{"portable", SplKernel::kPortable, false},
                                           KernelCase{"avx2_fma", SplKernel::kAvx2Fma, false},
                                           KernelCase{"half_turns", SplKernel::kHalfTurns, true},
                                           KernelCase{"avx512", SplKernel::kAvx512, false}),
                         [](const ::testing::TestParamInfo<KernelCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zelk
