// The equalisation curve: levels, interpolation, smoothing and the operation's cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "boundary/library_state.h"
#include "prediction/eq/stack_eq.h"
#include "support/fixtures.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

using testing::BoxPlan;
using testing::kFeetSpeed;
using testing::MessageLog;
using testing::ResetLibrary;
using testing::StoreArray;

TEST(MagDb, Values) {
  const float one = 1.0f, two = 2.0f;
  EXPECT_EQ(MagDb({3.0f, 4.0f}, one), 13.979399681091309f);
  EXPECT_EQ(MagDb({0.0f, 0.0f}, one), -160.0f);
  EXPECT_EQ(MagDb({1e-8f, 0.0f}, one), -160.0f);  // exactly the threshold takes the floor
  EXPECT_EQ(MagDb({0.0f, -1e-8f}, one), -160.0f);
  EXPECT_EQ(MagDb({2e-8f, 0.0f}, one), -153.97940063476562f);
  EXPECT_EQ(MagDb({3.0f, 4.0f}, two), 7.958800315856934f);
  EXPECT_EQ(MagDb({0.0f, 0.0f}, two), -80.0f);
}

std::vector<double> Smooth(const std::vector<float>& work, int32_t width) {
  std::vector<double> out(work.size(), -1.0);
  MovingAverage(work.data(), static_cast<int32_t>(work.size()), width, out.data());
  return out;
}

TEST(MovingAverage, CentredClampedWindows) {
  EXPECT_EQ(Smooth({0, 0, 10, 0, 0}, 3), (std::vector<double>{0, 10.0 / 3, 10.0 / 3, 10.0 / 3, 0}));
  EXPECT_EQ(Smooth({0, 0, 10, 0, 0}, 3)[1], 3.3333333333333335);
  EXPECT_EQ(Smooth({6, 0, 0}, 2), (std::vector<double>{4, 2, 0}));  // the first entry counts twice
  for (int32_t none : {1, 0, -1, -7, INT32_MIN}) EXPECT_EQ(Smooth({6, 0, 0}, none), (std::vector<double>{6, 0, 0}));
  EXPECT_EQ(Smooth({1, 2, 3, 4, 5, 6, 7}, 5), (std::vector<double>{1.6, 2.2, 3, 4, 5, 5.8, 6.4}));
  EXPECT_EQ(Smooth({1, 2, 3, 4, 5, 6, 7}, 4), Smooth({1, 2, 3, 4, 5, 6, 7}, 5));
  // The sum is kept in float32: 0.1 added in float64 and rounded each step.
  const std::vector<double> tenths = Smooth({0.1f, 0.1f, 0.1f}, 3);
  EXPECT_EQ(tenths[1], static_cast<double>(static_cast<float>(static_cast<double>(0.1f) * 3)) / 3.0);
}

// The loop as it stands, one step at a time.
float PairSumByLoop(float s, float a, float b, int64_t count) {
  for (int64_t j = 0; j < count; ++j) s = static_cast<float>(static_cast<double>(s) + a + b);
  return s;
}

TEST(MovingAverage, RepeatedEndPairsMatchTheLoopExactly) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> value(-40.0f, 40.0f);
  std::uniform_int_distribution<int64_t> steps(0, 200000);
  for (int trial = 0; trial < 300; ++trial) {
    const float s = value(rng), a = value(rng) * (trial % 3 == 0 ? 1e-6f : 1.0f), b = value(rng);
    const int64_t n = steps(rng);
    const float fast = RepeatPairSum(s, a, b, n);
    const float slow = PairSumByLoop(s, a, b, n);
    ASSERT_EQ(std::memcmp(&fast, &slow, sizeof fast), 0) << s << " " << a << " " << b << " " << n;
  }
  // Pairs of an odd number of half ulps: every step is a tie, rounded to even, so the first step
  // from an odd multiple of the ulp adds one ulp more or less than all later ones.
  const float ulp = 0x1p-23f;  // of values in [1, 2)
  for (const float start : {1.0f, 1.0f + ulp, 1.0f + 3 * ulp}) {
    for (int halves : {1, 3, 5, 7, -3, -5}) {
      const float a = halves * 0.5f * ulp;
      for (int64_t n : {1, 2, 3, 4, 10, 1000, 100000}) {
        const float fast = RepeatPairSum(start, a, 0.0f, n);
        const float slow = PairSumByLoop(start, a, 0.0f, n);
        ASSERT_EQ(fast, slow) << start << " " << halves << " " << n;
      }
    }
  }
  for (const float pair : {0.0f, 1e-30f, -1e-30f, 0.5f, -0.25f, 3e38f, INFINITY, NAN}) {
    const float fast = RepeatPairSum(1.0f, pair, -pair / 3, 100000);
    const float slow = PairSumByLoop(1.0f, pair, -pair / 3, 100000);
    EXPECT_TRUE(fast == slow || (std::isnan(fast) && std::isnan(slow))) << pair;
  }
}

TEST(MovingAverage, HugeWidthEqualsTheLoopAndEnds) {
  const std::vector<float> work = {-3.5f, 1.25f, 7.0f, 0.1f, 2.2f};
  // A million steps: the loop itself is still affordable here.
  const std::vector<double> fast = Smooth(work, 2000001);
  for (int32_t i = 1; i <= 5; ++i) {
    float s = work[i - 1];
    for (int32_t j = 1; j <= 1000000; ++j) {
      s = static_cast<float>(static_cast<double>(s) + work[std::min(i + j, 5) - 1] + work[std::max(i - j, 1) - 1]);
    }
    EXPECT_EQ(fast[i - 1], static_cast<double>(s) / 2000001.0) << i;
  }
  const std::vector<double> widest = Smooth(work, INT32_MAX);  // must not take 2^30 steps per entry
  for (double v : widest) EXPECT_TRUE(std::isfinite(v));
}

class StackEq : public ::testing::Test {
 protected:
  void SetUp() override { ResetLibrary(); }

  // Two points 3 ft apart: a comb filter at a listener off their axis.
  static void StoreComb(int32_t reg = 1) {
    StoreArray(reg, {BoxPlan{.faceLength = 0.0}, BoxPlan{.faceLength = 3.0, .boxActive = 0},
                     BoxPlan{.faceLength = 0.0, .boxWeight = 0.8}});
  }
  static std::vector<double> Curve(int32_t reg, const std::vector<double>& freqs, int32_t smooth = 0,
                                   double x = 20.0, double y = 5.0, double speed = kFeetSpeed) {
    std::vector<double> out(freqs.size() + 1, 12345.0);  // one cell more: must stay untouched
    const int32_t n = static_cast<int32_t>(freqs.size());
    const double listen[3] = {x, std::nan(""), y};  // element 2 is never read
    X_STACKEQ(&reg, &n, &smooth, &speed, listen, freqs.data(), out.data());
    EXPECT_EQ(out.back(), 12345.0);
    out.pop_back();
    return out;
  }
};

TEST_F(StackEq, EmptyRegisterGivesZerosAndSetsTheSpeed) {
  StoreComb(1);
  MessageLog log;
  EXPECT_EQ(Curve(2, {100.0, 1000.0}, 3, 20.0, 5.0, 1234.0), (std::vector<double>{0.0, 0.0}));
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(Library().model.soundSpeed, 1234.0);
  EXPECT_EQ(Library().model.unitScale, 1.0);  // only the speed follows
}

TEST_F(StackEq, BadRegisterIsReportedAndGivesZeros) {
  StoreComb(1);
  for (int32_t bad : {0, 5, -1, INT32_MIN}) {
    MessageLog log;
    EXPECT_EQ(Curve(bad, {100.0, 1000.0}, 0, 20.0, 5.0, 999.0), (std::vector<double>{0.0, 0.0}));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].first, "Bad register index");
    EXPECT_EQ(log.messages()[0].second, "stackEq");
    EXPECT_EQ(Library().model.soundSpeed, 999.0);
  }
}

TEST_F(StackEq, RegisterWithoutActivePointIsFlat) {
  StoreArray(3, {BoxPlan{.boxActive = 0}});
  for (double v : Curve(3, {20.0, 500.0, 996.09375, 15000.0}, 5)) EXPECT_EQ(v, 0.0);
}

TEST_F(StackEq, SinglePointIsFlat) {
  StoreArray(1, {BoxPlan{.faceLength = 0.0}});
  // Every bin has the same magnitude; only single-precision rounding of the bins remains.
  for (double v : Curve(1, {20.0, 100.0, 996.09375, 5000.0, 19999.0}, 3)) EXPECT_NEAR(v, 0.0, 1e-3);
}

TEST_F(StackEq, ReferenceFrequencyIsExactlyZeroAndBinsAreReadOneLow) {
  StoreComb();
  const std::vector<double> freqs = {996.09375, 14.6484375, 20.0, 29.29, 29.296875, 300.0 * 14.6484375};
  const std::vector<double> c = Curve(1, freqs);
  EXPECT_EQ(c[0], 0.0);
  // From 14.65 Hz to just below 29.30 Hz: element 1 equals element 2, so the curve is constant.
  EXPECT_EQ(c[1], c[2]);
  EXPECT_EQ(c[1], c[3]);
  const float one = 1.0f;
  const float ref = MagDb(Library().spectrum[67], one);
  // An exact multiple k of the bin width gives the reference minus the level of element k.
  EXPECT_EQ(c[4], static_cast<double>(static_cast<float>(ref - MagDb(Library().spectrum[1], one))));
  EXPECT_EQ(c[5], static_cast<double>(static_cast<float>(ref - MagDb(Library().spectrum[299], one))));
}

TEST_F(StackEq, FrequenciesOutsideTheRangeTakeTheEndLevels) {
  StoreComb();
  const std::vector<double> c =
      Curve(1, {14.6484375, 10.0, 0.0, -500.0, -INFINITY, 30014.6484375, 40000.0, 1e12, INFINITY, NAN});
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(c[i], c[0]) << i;
  for (int i = 6; i <= 8; ++i) EXPECT_EQ(c[i], c[5]) << i;
  EXPECT_EQ(c[9], 0.0);
  for (double v : c) EXPECT_TRUE(std::isfinite(v));
}

TEST_F(StackEq, CurveFollowsTheCombAndIsSmoothed) {
  StoreComb();
  std::vector<double> freqs;
  for (int i = 0; i < 400; ++i) freqs.push_back(20.0 * std::pow(1000.0, i / 399.0));
  const std::vector<double> raw = Curve(1, freqs, 0);
  const std::vector<double> smooth = Curve(1, freqs, 9);
  double rawRange = 0, smoothRange = 0;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    rawRange = std::max(rawRange, std::fabs(raw[i] - raw[i - 1]));
    smoothRange = std::max(smoothRange, std::fabs(smooth[i] - smooth[i - 1]));
  }
  EXPECT_GT(rawRange, 1.0);  // the comb's notches show
  EXPECT_LT(smoothRange, rawRange);
  EXPECT_EQ(Curve(1, freqs, 9), smooth);  // nothing carries from one call to the next
}

TEST_F(StackEq, LateArrivalIsLeftOutAndTheCurveIsThisCalls) {
  // The comb, plus a point delayed by a second that cannot be placed in the histogram.
  StoreArray(1, {BoxPlan{.faceLength = 0.0}, BoxPlan{.faceLength = 3.0, .boxActive = 0},
                 BoxPlan{.faceLength = 0.0, .boxWeight = 0.8}, BoxPlan{.faceLength = 0.0, .boxDelay = 1.0}});
  StoreComb(2);
  const std::vector<double> freqs = {50.0, 500.0, 5000.0};
  MessageLog log;
  const std::vector<double> withLate = Curve(1, freqs);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].first, " EQ: Delay spec exceeds sample length");
  EXPECT_EQ(withLate, Curve(2, freqs));
  // With no frequency the histogram is still built, and its message still shown.
  log.clear();
  EXPECT_TRUE(Curve(1, {}).empty());
  EXPECT_EQ(log.messages().size(), 1u);
}

TEST_F(StackEq, StaleSlotsNearTheListenerChangeNothing) {
  StoreComb(1);
  const std::vector<double> freqs = {100.0, 900.0, 7000.0};
  const std::vector<double> clean = Curve(1, freqs, 3, 1.0, -40.0);
  // A long list at the listener, then the comb over it in the same register: the stale slots
  // after the comb's points lie right at the listening position.
  StoreArray(2, {BoxPlan{.faceLength = 20.0}}, kFeetSpeed, 1.0, -30.0);
  StoreComb(2);
  MessageLog log;
  EXPECT_EQ(Curve(2, freqs, 3, 1.0, -40.0), clean);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(StackEq, ListeningOnAPointIsFinite) {
  StoreComb();
  for (double v : Curve(1, {100.0, 1000.0, 10000.0}, 3, 0.0, 0.0)) EXPECT_TRUE(std::isfinite(v));
}

TEST_F(StackEq, MoreThan2049FrequenciesAreAllComputed) {
  StoreComb();
  std::vector<double> freqs;
  for (int i = 0; i < 3000; ++i) freqs.push_back(20.0 + i * 6.0);
  const std::vector<double> all = Curve(1, freqs);
  for (int i : {0, 2048, 2049, 2999}) EXPECT_EQ(all[i], Curve(1, {freqs[i]})[0]) << i;
}

}  // namespace
}  // namespace zelk
