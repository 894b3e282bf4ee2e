// The real-sequence transform: its bins, what it leaves alone, and its scratch buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "transforms/real_fft.h"

namespace {

// The scratch storage comes from the nothrow array form of operator new. This executable replaces
// that form so that a test can make it fail, or make it enter RealFft a second time; otherwise it
// hands the request to the ordinary array new, so that the matching delete[] releases it.
bool failNextScratch = false;
bool reenterOnNextScratch = false;

}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (failNextScratch) {
    failNextScratch = false;
    return nullptr;
  }
  if (reenterOnNextScratch) {
    reenterOnNextScratch = false;
    const float x[2] = {1.0f, 2.0f};
    zelk::Complex32 c[2];
    const int32_t n = 2;
    zelk::RealFft(x, c, n);
  }
  try {
    return ::operator new[](size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace zelk {
namespace {

const double kUnitRoundoff = std::ldexp(1.0, -24);

// The same bound as for the transform itself (RealFft only copies around it), relative to the
// largest exact bin: log2(n) * (2 + log2(n)/2) * u, each of the log2(n) stages rounding about 2u
// plus the drift of the twiddle recurrence, which grows with the pass length. 5.7e-6 at 4096.
double TransformBound(int32_t n) {
  const double log2n = std::log2(static_cast<double>(n));
  return log2n * (2.0 + log2n / 2.0) * kUnitRoundoff;
}

// A float pattern no transform produces, to see which bins were written.
float Untouched() {
  const uint32_t bits = 0x7fc0beefu;  // a quiet NaN with a payload
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

bool SameBits(const void* a, const void* b, std::size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

// Runs RealFft on x into an array of n/2 + 1 + spare bins prefilled with Untouched().
struct FftRun {
  bool ok;
  std::vector<Complex32> bins;
};
FftRun Transform(const std::vector<float>& x, int32_t spare = 0) {
  const int32_t n = static_cast<int32_t>(x.size());
  FftRun run{false, std::vector<Complex32>(n / 2 + 1 + spare, Complex32{Untouched(), Untouched()})};
  run.ok = RealFft(x.data(), run.bins.data(), n);
  return run;
}

TEST(RealFft, WorkedExamplesAreExact) {
  struct Case {
    const char* what;
    std::vector<float> x;
    std::vector<std::pair<float, float>> c;
  };
  const Case cases[] = {
      {"two samples", {3.0f, -5.0f}, {{-2.0f, 0.0f}, {8.0f, 0.0f}}},
      {"(1, 2, 3, 4)", {1, 2, 3, 4}, {{10, 0}, {-2, -2}, {-2, 0}}},
      // The positive exponent shows in bin 1: (0, 1), where the negative one would give (0, -1).
      {"impulse at sample 1", {0, 1, 0, 0}, {{1, 0}, {0, 1}, {-1, 0}}},
      {"impulse at sample 0 of 8", {1, 0, 0, 0, 0, 0, 0, 0}, {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}},
  };
  for (const Case& c : cases) {
    const FftRun run = Transform(c.x);
    ASSERT_TRUE(run.ok) << c.what;
    ASSERT_EQ(run.bins.size(), c.c.size());
    for (std::size_t k = 0; k < c.c.size(); ++k) {
      EXPECT_EQ(run.bins[k].re, c.c[k].first) << c.what << ", bin " << k;
      EXPECT_EQ(run.bins[k].im, c.c[k].second) << c.what << ", bin " << k;
    }
  }
}

TEST(RealFft, ConstantInputHasOnlyBinZero) {
  // Every stage adds equal values (exact doublings) for bin 0 and zeros for the others, and the
  // twiddles multiply only zeros, so the result is exact even in single precision.
  for (const float a : {1.0f, 0.7f, -3.25e-3f}) {
    const FftRun run = Transform(std::vector<float>(4096, a));
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.bins[0].re, 4096.0f * a) << a;
    EXPECT_EQ(run.bins[0].im, 0.0f) << a;
    for (int k = 1; k <= 2048; ++k) {
      ASSERT_EQ(run.bins[k].re, 0.0f) << a << ", bin " << k;
      ASSERT_EQ(run.bins[k].im, 0.0f) << a << ", bin " << k;
    }
  }
}

TEST(RealFft, AgreesWithTheLongDoubleTransform) {
  const long double pi = 3.141592653589793238462643383279502884L;
  uint64_t state = 2024;
  for (const int32_t n : {2, 8, 64, 512, 4096}) {
    std::vector<float> x(n);
    for (float& v : x) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      v = static_cast<float>(static_cast<double>(state >> 40) * std::ldexp(1.0, -23) - 1.0);
    }
    const FftRun run = Transform(x);
    ASSERT_TRUE(run.ok);
    std::vector<std::complex<long double>> turn(n);  // exp(+2 pi i r / n)
    for (int32_t r = 0; r < n; ++r) turn[r] = std::polar(1.0L, 2.0L * pi * r / n);
    long double largest = 0.0L;
    long double worst = 0.0L;
    for (int32_t k = 0; k <= n / 2; ++k) {
      std::complex<long double> sum = 0.0L;
      for (int32_t j = 0; j < n; ++j) sum += static_cast<long double>(x[j]) * turn[(static_cast<int64_t>(j) * k) % n];
      largest = std::max(largest, std::abs(sum));
      worst = std::max(worst, std::abs(std::complex<long double>(run.bins[k].re, run.bins[k].im) - sum));
    }
    EXPECT_LE(static_cast<double>(worst / largest), TransformBound(n)) << n;
    EXPECT_EQ(run.bins[0].im, 0.0f) << n;
    EXPECT_EQ(run.bins[n / 2].im, 0.0f) << n;
  }
}

TEST(RealFft, LeavesTheSamplesAndTheBinsBeyondAlone) {
  std::vector<float> x(4096);
  for (std::size_t j = 0; j < x.size(); ++j) x[j] = std::sin(0.01f * static_cast<float>(j * j));
  const std::vector<float> before = x;
  const int32_t spare = 5;
  const FftRun run = Transform(x, spare);
  ASSERT_TRUE(run.ok);
  EXPECT_TRUE(SameBits(x.data(), before.data(), x.size() * sizeof(float)));
  const Complex32 sentinel{Untouched(), Untouched()};
  for (int32_t k = 0; k <= 2048; ++k) ASSERT_FALSE(SameBits(&run.bins[k], &sentinel, sizeof sentinel)) << k;
  for (int32_t k = 2049; k < 2049 + spare; ++k) EXPECT_TRUE(SameBits(&run.bins[k], &sentinel, sizeof sentinel)) << k;
}

TEST(RealFft, RepeatedCallsAgreeAndReleaseTheScratch) {
  std::vector<float> x(4096);
  for (std::size_t j = 0; j < x.size(); ++j) x[j] = static_cast<float>((j * 37) % 101) - 50.0f;
  const FftRun first = Transform(x);
  EXPECT_FALSE(RealFftScratch().held);
  EXPECT_EQ(RealFftScratch().storage, nullptr);
  EXPECT_EQ(RealFftScratch().lowerBound, 1);
  EXPECT_EQ(RealFftScratch().count, 2049);
  // A different length in between must leave nothing behind either.
  ASSERT_TRUE(Transform({1, 2, 3, 4, 5, 6, 7, 8}).ok);
  EXPECT_EQ(RealFftScratch().count, 5);
  const FftRun second = Transform(x);
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_TRUE(SameBits(first.bins.data(), second.bins.data(), first.bins.size() * sizeof(Complex32)));
  EXPECT_FALSE(RealFftScratch().held);
}

TEST(RealFft, WithoutScratchStorageItWritesNothing) {
  const std::vector<float> x = {1, 2, 3, 4};
  failNextScratch = true;
  const FftRun run = Transform(x);
  EXPECT_FALSE(failNextScratch) << "the scratch did not come from new (std::nothrow)[]";
  EXPECT_FALSE(run.ok);
  const Complex32 sentinel{Untouched(), Untouched()};
  for (const Complex32& bin : run.bins) EXPECT_TRUE(SameBits(&bin, &sentinel, sizeof sentinel));
  EXPECT_FALSE(RealFftScratch().held);
  EXPECT_EQ(RealFftScratch().storage, nullptr);
  // The next call finds the buffer free and works.
  const FftRun again = Transform(x);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.bins[1].re, -2.0f);
  EXPECT_EQ(again.bins[1].im, -2.0f);
}

#if defined(_WIN32)
// The fatal report goes to a message box there, which a test run cannot dismiss.
TEST(RealFftDeathTest, EnteringWhileHeldEndsTheProcess) { GTEST_SKIP() << "fatal reports open a message box"; }
#else
TEST(RealFftDeathTest, EnteringWhileHeldEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        reenterOnNextScratch = true;
        Transform({1, 2, 3, 4});
      },
      "still held");
}
#endif

}  // namespace
}  // namespace zelk
