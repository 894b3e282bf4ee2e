// The in-place transform: worked examples exactly, every power of two in every form and sign
// against a long-double reference, round trips, several dimensions, and what it must not read.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "transforms/four2.h"

namespace zelk {
namespace {

using LongComplex = std::complex<long double>;

constexpr FourierForm kComplex = FourierForm::kComplex;
constexpr FourierForm kRealForward = FourierForm::kRealForward;
constexpr FourierForm kRealInverse = FourierForm::kRealInverse;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Unit roundoff of float: half the spacing of floats at 1.
const double kUnitRoundoff = std::ldexp(1.0, -24);

// Bound on the largest error of a transform of nTot points, relative to its largest exact value.
// Each of the log2(nTot) radix-2 stages (a radix-4 pass counts as two) rounds a sum or a product a
// couple of times, about 2u relative to the largest value. On top comes the error of the twiddles:
// the recurrence drifts as it steps through a pass, measured up to 13u for W and 39u for W^3
// (= W * W^2, which triples it) in the last pass of a 4096-point transform and under 2u for W in
// passes up to 64; averaged over a butterfly's three factors it grows with the pass length, which
// log2(nTot)/2 covers. So the bound is log2(nTot) * (2 + log2(nTot)/2) * u:
// 1.9e-7 at 4, 9.5e-7 at 16, 5.7e-6 at 4096 (where up to about 2.5e-6 is to be expected, so a
// "1e-7 of the largest value" cannot hold there). A length of 1 or 2 rounds nothing at all.
double TransformBound(int64_t nTot) {
  const double log2n = std::log2(static_cast<double>(nTot));
  return log2n * (2.0 + log2n / 2.0) * kUnitRoundoff;
}

// Reproducible inputs in [-1, 1), the same on every platform.
class Samples {
 public:
  explicit Samples(uint64_t seed) : state_(seed) {}
  float Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<float>(static_cast<double>(state_ >> 40) * std::ldexp(1.0, -23) - 1.0);
  }
  std::vector<float> Floats(std::size_t count) {
    std::vector<float> v(count);
    for (float& f : v) f = Next();
    return v;
  }

 private:
  uint64_t state_;
};

// Reference transform in long double, one dimension after another (each a direct sum):
// out(k) = sum_j in(j) exp(sign 2 pi i j k / len) along every dimension, first index fastest.
std::vector<LongComplex> ReferenceDft(std::vector<LongComplex> data, const std::vector<int32_t>& nn, int sign) {
  const long double pi = 3.141592653589793238462643383279502884L;
  int64_t stride = 1;
  for (const int32_t len : nn) {
    std::vector<LongComplex> turn(len);  // exp(sign 2 pi i r / len)
    for (int32_t r = 0; r < len; ++r) turn[r] = std::polar(1.0L, sign * 2.0L * pi * r / len);
    const int64_t outer = static_cast<int64_t>(data.size()) / (stride * len);
    std::vector<LongComplex> line(len);
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t s = 0; s < stride; ++s) {
        const int64_t base = o * stride * len + s;
        for (int32_t k = 0; k < len; ++k) {
          LongComplex sum = 0.0L;
          int32_t r = 0;  // j * k modulo len
          for (int32_t j = 0; j < len; ++j) {
            sum += data[base + j * stride] * turn[r];
            r = (r + k) & (len - 1);
          }
          line[k] = sum;
        }
        for (int32_t k = 0; k < len; ++k) data[base + k * stride] = line[k];
      }
    }
    stride *= len;
  }
  return data;
}

int64_t Product(const std::vector<int32_t>& nn) {
  int64_t p = 1;
  for (const int32_t len : nn) p *= len;
  return p;
}

void RunFour2(std::vector<float>& data, const std::vector<int32_t>& nn, int32_t iSign, FourierForm iForm) {
  const int32_t nDim = static_cast<int32_t>(nn.size());
  Four2(data.data(), nn.data(), nDim, iSign, iForm);
}

std::vector<LongComplex> AsComplex(const std::vector<float>& floats) {
  std::vector<LongComplex> out(floats.size() / 2);
  for (std::size_t p = 0; p < out.size(); ++p) out[p] = {floats[2 * p], floats[2 * p + 1]};
  return out;
}

// The exact half spectrum, shape (nn[0]/2 + 1, nn[1], ...), of real samples of shape nn.
std::vector<LongComplex> ReferenceHalfSpectrum(const std::vector<float>& reals, const std::vector<int32_t>& nn,
                                               int sign) {
  std::vector<LongComplex> full(reals.begin(), reals.end());
  full = ReferenceDft(full, nn, sign);
  const int32_t n = nn[0];
  const int32_t bins = n / 2 + 1;
  const int64_t columns = Product(nn) / n;
  std::vector<LongComplex> half(bins * columns);
  for (int64_t col = 0; col < columns; ++col)
    for (int32_t k = 0; k < bins; ++k) half[col * bins + k] = full[col * n + k];
  return half;
}

// Largest |got - want| over the values, divided by the largest |want|.
double RelativeError(const std::vector<LongComplex>& got, const std::vector<LongComplex>& want) {
  long double largest = 0.0L;
  long double worst = 0.0L;
  for (std::size_t p = 0; p < want.size(); ++p) {
    largest = std::max(largest, std::abs(want[p]));
    worst = std::max(worst, std::abs(got[p] - want[p]));
  }
  return static_cast<double>(worst / largest);
}

std::vector<float> Floats(std::initializer_list<float> values) { return std::vector<float>(values); }

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// ---- Worked examples, exact ----------------------------------------------------------------

TEST(Four2Examples, ShortTransformsAreExact) {
  struct Case {
    const char* what;
    std::vector<int32_t> nn;
    int32_t iSign;
    FourierForm iForm;
    std::vector<float> in;
    std::vector<float> out;  // whole data array afterwards
  };
  const Case cases[] = {
      {"complex length 1, +1", {1}, +1, kComplex, {3.5f, -2.0f}, {3.5f, -2.0f}},
      {"complex length 1, -1", {1}, -1, kComplex, {3.5f, -2.0f}, {3.5f, -2.0f}},
      {"complex length 2, +1", {2}, +1, kComplex, {1, 2, 3, 5}, {4, 7, -2, -3}},
      {"complex length 2, -1", {2}, -1, kComplex, {1, 2, 3, 5}, {4, 7, -2, -3}},
      // No twiddle other than 1 and i at length 4: integers stay exact.
      {"complex length 4, +1", {4}, +1, kComplex, {1, 0, 2, 0, 3, 0, 4, 0}, {10, 0, -2, -2, -2, 0, -2, 2}},
      {"complex length 4, -1", {4}, -1, kComplex, {1, 0, 2, 0, 3, 0, 4, 0}, {10, 0, -2, 2, -2, 0, -2, -2}},
      {"real 2 samples, +1", {2}, +1, kRealForward, {3, -5, 0, 0}, {-2, 0, 8, 0}},
      {"real 2 samples, -1", {2}, -1, kRealForward, {3, -5, 0, 0}, {-2, 0, 8, 0}},
      {"real (1,2,3,4), +1", {4}, +1, kRealForward, {1, 2, 3, 4, 0, 0}, {10, 0, -2, -2, -2, 0}},
      {"real (1,2,3,4), -1", {4}, -1, kRealForward, {1, 2, 3, 4, 0, 0}, {10, 0, -2, 2, -2, 0}},
      // Back from the half spectrum with the opposite sign: 4 times the samples. The imaginary
      // parts of bins 0 and 2 are not read, and the two floats beyond the samples stay.
      {"half spectrum to real, -1", {4}, -1, kRealInverse, {10, kNaN, -2, -2, -2, kNaN}, {4, 8, 12, 16, -2, kNaN}},
      {"half spectrum to real, +1", {4}, +1, kRealInverse, {10, 77, -2, 2, -2, 99}, {4, 8, 12, 16, -2, 99}},
      {"half spectrum of 2 to real", {2}, +1, kRealInverse, {-2, 5, 8, 6}, {6, -10, 8, 6}},
  };
  for (const Case& c : cases) {
    std::vector<float> data = c.in;
    RunFour2(data, c.nn, c.iSign, c.iForm);
    ASSERT_EQ(data.size(), c.out.size());
    for (std::size_t f = 0; f < data.size(); ++f) {
      if (std::isnan(c.out[f])) {
        EXPECT_TRUE(std::isnan(data[f])) << c.what << ", float " << f;
      } else {
        EXPECT_EQ(data[f], c.out[f]) << c.what << ", float " << f;
      }
    }
  }
}

TEST(Four2Examples, ImpulseAtSampleOneGivesTheTurningPhase) {
  // Bin k of an impulse at sample 1 is exp(sign 2 pi i k / 8). Each value comes out of a handful of
  // float operations on the sine of 2 pi / 8 and 2 pi / 16, so a few units of roundoff: 4u.
  const double tolerance = 4.0 * kUnitRoundoff;
  const double h = std::sqrt(0.5);
  for (const int32_t sign : {+1, -1}) {
    std::vector<float> data = {0, 1, 0, 0, 0, 0, 0, 0, kNaN, kNaN};
    RunFour2(data, {8}, sign, kRealForward);
    const double expected[5][2] = {{1, 0}, {h, sign * h}, {0, sign * 1.0}, {-h, sign * h}, {-1, 0}};
    for (int k = 0; k < 5; ++k) {
      EXPECT_NEAR(data[2 * k], expected[k][0], tolerance) << "sign " << sign << ", bin " << k;
      EXPECT_NEAR(data[2 * k + 1], expected[k][1], tolerance) << "sign " << sign << ", bin " << k;
    }
    EXPECT_EQ(data[1], 0.0f);  // bins 0 and n/2 of one dimension are real exactly
    EXPECT_EQ(data[9], 0.0f);
  }
}

TEST(Four2Examples, TwoDimensionalRealArrayAgainstTheDoubleSum) {
  // Shape (8, 4) of small integers; the result has shape (5, 4): bins k1 = 0 ... 4 of each column.
  constexpr int n1 = 8, n2 = 4, bins = n1 / 2 + 1;
  std::vector<float> data((n1 + 2) * n2, kNaN);
  for (int j2 = 0; j2 < n2; ++j2)
    for (int j1 = 0; j1 < n1; ++j1) data[j1 + n1 * j2] = static_cast<float>((3 * j1 + 5 * j2 * j2) % 7 - 3);
  const std::vector<float> samples(data.begin(), data.begin() + n1 * n2);
  RunFour2(data, {n1, n2}, +1, kRealForward);

  const long double pi = 3.141592653589793238462643383279502884L;
  long double largest = 0.0L;
  std::vector<LongComplex> want(bins * n2);
  for (int k2 = 0; k2 < n2; ++k2) {
    for (int k1 = 0; k1 < bins; ++k1) {
      LongComplex sum = 0.0L;
      for (int j2 = 0; j2 < n2; ++j2)
        for (int j1 = 0; j1 < n1; ++j1)
          sum += static_cast<long double>(samples[j1 + n1 * j2]) *
                 std::polar(1.0L, 2.0L * pi * (static_cast<long double>(j1 * k1) / n1 + static_cast<long double>(j2 * k2) / n2));
      want[k1 + bins * k2] = sum;
      largest = std::max(largest, std::abs(sum));
    }
  }
  const double tolerance = TransformBound(n1 * n2) * static_cast<double>(largest);
  for (int k2 = 0; k2 < n2; ++k2) {
    for (int k1 = 0; k1 < bins; ++k1) {
      const int p = k1 + bins * k2;
      EXPECT_NEAR(data[2 * p], static_cast<double>(want[p].real()), tolerance) << k1 << ", " << k2;
      EXPECT_NEAR(data[2 * p + 1], static_cast<double>(want[p].imag()), tolerance) << k1 << ", " << k2;
    }
  }
}

TEST(Four2Examples, NoProductWithTheUnitTwiddle) {
  // An infinite sample stays a clean infinity through a 4-point transform, whose only twiddle is
  // 1: multiplying by (1, 0) anyway would give 0 * inf = NaN in the other part.
  for (const int32_t sign : {+1, -1}) {
    std::vector<float> data = {0, 0, kInf, 0, 0, 0, 0, 0};
    RunFour2(data, {4}, sign, kComplex);
    const std::vector<float> expected = {kInf, 0, 0, sign * kInf, -kInf, 0, 0, -sign * kInf};
    EXPECT_EQ(data, expected) << "sign " << sign;
  }
}

// ---- Bit reversal --------------------------------------------------------------------------

int32_t ReverseBits(int32_t q, int32_t length) {
  int32_t r = 0;
  for (int32_t bit = 1; bit < length; bit *= 2) r = 2 * r + ((q / bit) % 2);
  return r;
}

TEST(BitReverse, PermutesEachInterleavedSequenceAndRepeat) {
  struct Shape {
    int32_t nPrev, nCurr, nRem;
  };
  for (const Shape s : {Shape{1, 1, 1}, Shape{1, 2, 3}, Shape{1, 8, 1}, Shape{3, 8, 2}, Shape{2, 16, 3},
                        Shape{5, 4, 1}, Shape{1, 1024, 1}}) {
    const int32_t count = s.nPrev * s.nCurr * s.nRem;
    std::vector<float> data(2 * count);
    for (int32_t p = 0; p < count; ++p) {
      data[2 * p] = static_cast<float>(p);
      data[2 * p + 1] = static_cast<float>(-p);
    }
    BitReverse(data.data(), s.nPrev, s.nCurr, s.nRem);
    for (int32_t rep = 0; rep < s.nRem; ++rep) {
      for (int32_t q = 0; q < s.nCurr; ++q) {
        for (int32_t seq = 0; seq < s.nPrev; ++seq) {
          const int32_t at = seq + s.nPrev * (q + s.nCurr * rep);
          const int32_t from = seq + s.nPrev * (ReverseBits(q, s.nCurr) + s.nCurr * rep);
          ASSERT_EQ(data[2 * at], static_cast<float>(from)) << s.nPrev << "x" << s.nCurr << "x" << s.nRem << " at " << at;
          ASSERT_EQ(data[2 * at + 1], static_cast<float>(-from)) << at;
        }
      }
    }
  }
}

// ---- Every power of two, every form and sign -----------------------------------------------

struct SweepCase {
  FourierForm iForm;
  int32_t iSign;
  int32_t n;
};

std::string SweepName(const ::testing::TestParamInfo<SweepCase>& info) {
  const char* form = info.param.iForm == kComplex ? "Complex" : info.param.iForm == kRealForward ? "RealForward" : "RealInverse";
  return std::string(form) + (info.param.iSign > 0 ? "Plus" : "Minus") + std::to_string(info.param.n);
}

std::vector<SweepCase> SweepCases() {
  std::vector<SweepCase> cases;
  for (const FourierForm form : {kComplex, kRealForward, kRealInverse})
    for (const int32_t sign : {+1, -1})
      for (int32_t n = form == kComplex ? 1 : 2; n <= 4096; n *= 2) cases.push_back({form, sign, n});
  return cases;
}

class Four2Sweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(Four2Sweep, AgreesWithTheLongDoubleTransform) {
  const SweepCase c = GetParam();
  Samples samples(1000 * c.n + 10 * (static_cast<int32_t>(c.iForm) + 1) + (c.iSign + 1));
  const double bound = TransformBound(c.n);
  const int32_t bins = c.n / 2 + 1;

  if (c.iForm == kComplex) {
    std::vector<float> data = samples.Floats(2 * c.n);
    const std::vector<LongComplex> want = ReferenceDft(AsComplex(data), {c.n}, c.iSign);
    RunFour2(data, {c.n}, c.iSign, c.iForm);
    EXPECT_LE(RelativeError(AsComplex(data), want), bound);
  } else if (c.iForm == kRealForward) {
    std::vector<float> data = samples.Floats(c.n);
    const std::vector<LongComplex> want = ReferenceHalfSpectrum(data, {c.n}, c.iSign);
    data.resize(c.n + 2, kNaN);  // the two extra floats hold anything on entry
    RunFour2(data, {c.n}, c.iSign, c.iForm);
    EXPECT_LE(RelativeError(AsComplex(data), want), bound);
    EXPECT_EQ(data[1], 0.0f);
    EXPECT_EQ(data[c.n + 1], 0.0f);
  } else {
    // Any half spectrum is that of some real sequence, once the imaginary parts of bins 0 and n/2
    // are taken as 0; the reals are the transform of its Hermitian extension to n bins.
    std::vector<float> data = samples.Floats(c.n + 2);
    data[1] = kNaN;  // not read
    data[c.n + 1] = kNaN;
    std::vector<LongComplex> full(c.n);
    for (int32_t k = 0; k < bins; ++k) {
      const bool real = k == 0 || k == c.n / 2;
      full[k] = {data[2 * k], real ? 0.0f : data[2 * k + 1]};
      if (k > 0) full[c.n - k] = std::conj(full[k]);
    }
    const std::vector<LongComplex> transformed = ReferenceDft(full, {c.n}, c.iSign);
    std::vector<LongComplex> want(c.n);
    for (int32_t j = 0; j < c.n; ++j) want[j] = transformed[j].real();
    const std::vector<float> tail(data.end() - 2, data.end());
    RunFour2(data, {c.n}, c.iSign, c.iForm);
    std::vector<LongComplex> got(c.n);
    for (int32_t j = 0; j < c.n; ++j) got[j] = data[j];
    EXPECT_LE(RelativeError(got, want), bound);
    EXPECT_TRUE(SameBits(std::vector<float>(data.end() - 2, data.end()), tail)) << "floats beyond n changed";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPowerOfTwo, Four2Sweep, ::testing::ValuesIn(SweepCases()), SweepName);

// ---- Round trips ---------------------------------------------------------------------------

// Largest |got - scale * want| over the first want.size() floats, relative to the largest |scale * want|.
double ScaledError(const std::vector<float>& got, const std::vector<float>& want, double scale) {
  double largest = 0.0;
  double worst = 0.0;
  for (std::size_t f = 0; f < want.size(); ++f) {
    largest = std::max(largest, std::abs(scale * want[f]));
    worst = std::max(worst, std::abs(got[f] - scale * want[f]));
  }
  return worst / largest;
}

TEST(Four2RoundTrip, ForwardThenBackReturnsNTotTimesTheInput) {
  // Two transforms, each within TransformBound of its largest value. The unscaled transform is
  // sqrt(nTot) times a unitary map, so it carries the first one's relative error over to the
  // second one's output unchanged in the root-mean-square sense: twice the bound of one transform,
  // relative to the largest of nTot * x, holds with the margin of the one-way comparisons.
  struct Shape {
    std::vector<int32_t> nn;
  };
  std::vector<Shape> shapes;
  for (int32_t n = 2; n <= 4096; n *= 2) shapes.push_back({{n}});
  for (const std::vector<int32_t>& nn : {std::vector<int32_t>{8, 4}, {2, 16, 4}, {4, 1, 8}, {32, 2, 2}, {1, 8}})
    shapes.push_back({nn});
  Samples samples(99);
  for (const Shape& shape : shapes) {
    const int64_t nTot = Product(shape.nn);
    const double bound = 2.0 * TransformBound(nTot);
    for (const int32_t sign : {+1, -1}) {
      const std::vector<float> complexIn = samples.Floats(2 * nTot);
      std::vector<float> data = complexIn;
      RunFour2(data, shape.nn, sign, kComplex);
      RunFour2(data, shape.nn, -sign, kComplex);
      EXPECT_LE(ScaledError(data, complexIn, static_cast<double>(nTot)), bound)
          << "complex, " << shape.nn.size() << " dimensions of " << nTot << ", sign " << sign;

      if (shape.nn[0] < 2) continue;  // the real forms need two samples along the first dimension
      const std::vector<float> realIn = samples.Floats(nTot);
      data = realIn;
      data.resize((shape.nn[0] + 2) * nTot / shape.nn[0], kNaN);
      RunFour2(data, shape.nn, sign, kRealForward);
      RunFour2(data, shape.nn, -sign, kRealInverse);
      EXPECT_LE(ScaledError(data, realIn, static_cast<double>(nTot)), bound)
          << "real, " << shape.nn.size() << " dimensions of " << nTot << ", sign " << sign;
    }
  }
}

// ---- Several dimensions --------------------------------------------------------------------

TEST(Four2Dimensions, ComplexAgainstTheReference) {
  // Odd and even powers of two in each position, and a dimension of length 1.
  const std::vector<std::vector<int32_t>> shapes = {{8, 4}, {4, 32}, {2, 8, 4}, {16, 2, 8}, {4, 1, 2}, {2, 2, 2, 2}};
  Samples samples(7);
  for (const std::vector<int32_t>& nn : shapes) {
    for (const int32_t sign : {+1, -1}) {
      const int64_t nTot = Product(nn);
      std::vector<float> data = samples.Floats(2 * nTot);
      const std::vector<LongComplex> want = ReferenceDft(AsComplex(data), nn, sign);
      RunFour2(data, nn, sign, kComplex);
      EXPECT_LE(RelativeError(AsComplex(data), want), TransformBound(nTot))
          << nn.size() << " dimensions of " << nTot << ", sign " << sign;
    }
  }
}

TEST(Four2Dimensions, RealForwardAgainstTheReference) {
  const std::vector<std::vector<int32_t>> shapes = {{8, 4}, {2, 4}, {4, 8, 2}, {32, 2, 4}, {16, 1, 4}};
  Samples samples(8);
  for (const std::vector<int32_t>& nn : shapes) {
    for (const int32_t sign : {+1, -1}) {
      const int64_t nTot = Product(nn);
      std::vector<float> data = samples.Floats(nTot);
      const std::vector<LongComplex> want = ReferenceHalfSpectrum(data, nn, sign);
      data.resize((nn[0] + 2) * nTot / nn[0], kNaN);
      RunFour2(data, nn, sign, kRealForward);
      EXPECT_LE(RelativeError(AsComplex(data), want), TransformBound(nTot))
          << nn.size() << " dimensions of " << nTot << ", sign " << sign;
    }
  }
}

// ---- What the real forward form must not read ----------------------------------------------

TEST(Four2RealForward, FloatsBeyondTheSamplesDoNotMatter) {
  // Whatever the extra 2 * nTot / nn[0] floats hold on entry, they are written before they are read.
  const std::vector<std::vector<int32_t>> shapes = {{16}, {4096}, {8, 4}, {2, 4, 2}};
  Samples samples(3);
  for (const std::vector<int32_t>& nn : shapes) {
    const int64_t nTot = Product(nn);
    const std::vector<float> reals = samples.Floats(nTot);
    const std::size_t size = (nn[0] + 2) * nTot / nn[0];
    std::vector<float> withZeros = reals;
    withZeros.resize(size, 0.0f);
    std::vector<float> withNaNs = reals;
    withNaNs.resize(size, kNaN);
    std::vector<float> withHuge = reals;
    withHuge.resize(size, 3e38f);
    for (std::vector<float>* data : {&withZeros, &withNaNs, &withHuge}) RunFour2(*data, nn, +1, kRealForward);
    EXPECT_TRUE(SameBits(withNaNs, withZeros)) << nn.size() << " dimensions of " << nTot;
    EXPECT_TRUE(SameBits(withHuge, withZeros)) << nn.size() << " dimensions of " << nTot;
  }
}

}  // namespace
}  // namespace zelk
