// The arrival histogram of one register at one listening position, and its spectrum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "prediction/eq/arrival_spectrum.h"
#include "prediction/map/spl_request.h"
#include "support/fixtures.h"

namespace zelk {
namespace {

using testing::kFeetSpeed;
using testing::MessageLog;

// A register's points, all inactive at the origin, a histogram and a spectrum to fill.
struct Scene {
  SourcePoint points[kPointSlots] = {};
  ModelState model{kFeetSpeed, 1.0, 0.0125};
  float hist[kArrivalSamples];
  Complex32 spectrum[kArrivalBins] = {};

  void Add(int slot, double x, double y, double weight, double delay) {
    points[slot] = SourcePoint{x, y, weight, delay, 1, 1};
  }
  bool Run(double x, double y) { return ArrivalSpectrum(x, y, points, model, hist, spectrum); }
  int NonZeroCells() const {
    int n = 0;
    for (float c : hist) n += c != 0.0f;
    return n;
  }
};

double Magnitude(const Complex32& z) { return std::hypot(static_cast<double>(z.re), static_cast<double>(z.im)); }

// The single-precision transform of 4096 samples drifts by up to about 2.5e-6 of the largest bin
// (the twiddle recurrence alone by about 4e-7): bins of an ideal flat spectrum agree to this.
constexpr double kFftRelativeError = 3e-6;

TEST(ArrivalSpectrum, WorkedExampleOfOneDelayedPoint) {
  auto s = std::make_unique<Scene>();
  s->Add(0, 0.0, 0.0, 1.0, 0.001);
  MessageLog log;
  ASSERT_TRUE(s->Run(10.0, 0.0));
  EXPECT_TRUE(log.messages().empty());
  // minDist 10, t 0: the arrival is 0.001 s * 60000 = sample 60.
  EXPECT_EQ(s->hist[59], 0.1f);
  EXPECT_EQ(s->NonZeroCells(), 1);
  for (const Complex32& bin : s->spectrum) EXPECT_NEAR(Magnitude(bin), 0.1 / 4096, 0.1 / 4096 * kFftRelativeError);
  EXPECT_NEAR(s->spectrum[67].re, 2.38290e-05, 1e-10);
  EXPECT_NEAR(s->spectrum[67].im, -5.31260e-06, 1e-10);
  EXPECT_EQ(std::memcmp(&s->spectrum[0], &s->spectrum[1], sizeof(Complex32)), 0);
}

TEST(ArrivalSpectrum, NoActivePointGivesAZeroSpectrum) {
  auto s = std::make_unique<Scene>();
  for (Complex32& bin : s->spectrum) bin = {5.0f, 5.0f};
  ASSERT_TRUE(s->Run(3.0, 4.0));
  EXPECT_EQ(s->NonZeroCells(), 0);
  for (const Complex32& bin : s->spectrum) {
    EXPECT_EQ(bin.re, 0.0f);
    EXPECT_EQ(bin.im, 0.0f);
  }
}

TEST(ArrivalSpectrum, PointsArrivingTogetherShareOneCell) {
  auto s = std::make_unique<Scene>();
  s->Add(0, 0.0, 5.0, 1.0, 0.0);
  s->Add(1, 0.0, -5.0, 0.5, 0.0);
  ASSERT_TRUE(s->Run(12.0, 0.0));
  EXPECT_EQ(s->NonZeroCells(), 1);
  const double d = static_cast<float>(13.0);
  EXPECT_NEAR(s->hist[0], 1.5 / d, 1e-7);  // both at the reference distance: the first sample
  for (const Complex32& bin : s->spectrum) EXPECT_NEAR(Magnitude(bin), 1.5 / d / 4096, 1.5 / d / 4096 * kFftRelativeError);
}

TEST(ArrivalSpectrum, InactiveSlotsNearerThanTheArrayChangeNothing) {
  auto clean = std::make_unique<Scene>();
  clean->Add(0, 20.0, 0.0, 1.0, 0.0);
  clean->Add(1, 20.0, -3.0, 1.0, 0.0005);
  auto stale = std::make_unique<Scene>();
  std::memcpy(stale->points, clean->points, sizeof clean->points);
  // Leftovers of a longer list, right at the listening position and far away.
  stale->points[2] = SourcePoint{1.0, 1.0, 1.0, 0.0, 1, 0};
  stale->points[3] = SourcePoint{-500.0, 0.0, 1.0, 0.0, 1, 0};
  MessageLog log;
  ASSERT_TRUE(clean->Run(1.0, 1.0));
  ASSERT_TRUE(stale->Run(1.0, 1.0));
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(std::memcmp(clean->hist, stale->hist, sizeof clean->hist), 0);
  EXPECT_EQ(std::memcmp(clean->spectrum, stale->spectrum, sizeof clean->spectrum), 0);
}

TEST(ArrivalSpectrum, LateArrivalsAreReportedOnceAndLeftOut) {
  auto withLate = std::make_unique<Scene>();
  withLate->Add(0, 0.0, 0.0, 1.0, 0.0);
  withLate->Add(1, 0.0, 0.0, 1.0, 0.5);       // 30000 samples late
  withLate->Add(2, 0.0, 0.0, 1.0, INFINITY);  // no sample at all
  withLate->Add(3, 0.0, 0.0, 1.0, 1e300);     // beyond the int32 range
  withLate->Add(4, 0.0, 0.0, 2.0, 0.002);
  auto without = std::make_unique<Scene>();
  without->Add(0, 0.0, 0.0, 1.0, 0.0);
  without->Add(4, 0.0, 0.0, 2.0, 0.002);
  MessageLog log;
  ASSERT_TRUE(withLate->Run(10.0, 0.0));
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].first, " EQ: Delay spec exceeds sample length");
  EXPECT_EQ(log.messages()[0].second, "Z E L K");
  ASSERT_TRUE(without->Run(10.0, 0.0));
  EXPECT_EQ(std::memcmp(withLate->spectrum, without->spectrum, sizeof without->spectrum), 0);
}

TEST(ArrivalSpectrum, TheLastSampleEndsAtSample4097) {
  struct Case {
    double samples;  // arrival time in samples
    int cell;        // 1-based cell, 0 for a late arrival
  };
  for (const Case c : {Case{4095.5, 4095}, Case{4096.25, 4096}, Case{4096.9, 4096}, Case{4097.25, 0},
                       Case{4097.5, 0}}) {
    auto s = std::make_unique<Scene>();
    s->Add(0, 0.0, 0.0, 1.0, c.samples / 60000.0);
    MessageLog log;
    ASSERT_TRUE(s->Run(1.0, 0.0));
    if (c.cell == 0) {
      EXPECT_EQ(log.messages().size(), 1u) << c.samples;
      EXPECT_EQ(s->NonZeroCells(), 0) << c.samples;
    } else {
      EXPECT_TRUE(log.messages().empty()) << c.samples;
      EXPECT_EQ(s->hist[c.cell - 1], 1.0f) << c.samples;
    }
  }
}

TEST(ArrivalSpectrum, EarlyArrivalsCountInTheFirstSampleAndNaNIsLeftOut) {
  auto s = std::make_unique<Scene>();
  s->Add(0, 0.0, 0.0, 1.0, 0.0);         // at the reference: sample 0
  s->Add(1, 0.0, 0.0, 2.0, 1.0 / 70000);  // within the first sample
  s->Add(2, 0.0, 0.0, 4.0, -0.01);        // before the reference
  s->Add(3, 0.0, 0.0, 8.0, -INFINITY);
  s->Add(4, 0.0, 0.0, 16.0, NAN);
  MessageLog log;
  ASSERT_TRUE(s->Run(1.0, 0.0));
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(s->hist[0], 15.0f);
  EXPECT_EQ(s->NonZeroCells(), 1);
}

TEST(ArrivalSpectrum, ListeningOnAPointStaysFinite) {
  auto s = std::make_unique<Scene>();
  s->Add(0, 2.0, 3.0, 1.0, 0.0);
  s->Add(1, 2.0, 13.0, 1.0, 0.0);
  ASSERT_TRUE(s->Run(2.0, 3.0));
  EXPECT_EQ(s->hist[0], static_cast<float>(1.0 / static_cast<float>(kMinDistance)));
  for (const Complex32& bin : s->spectrum) {
    ASSERT_TRUE(std::isfinite(bin.re));
    ASSERT_TRUE(std::isfinite(bin.im));
  }
}

TEST(ArrivalSpectrum, MetresGiveTheContributionsOfFeet) {
  auto feet = std::make_unique<Scene>();
  feet->Add(0, 0.0, 0.0, 1.0, 0.0);
  feet->Add(1, 0.0, -8.0, 1.0, 0.0);
  auto metres = std::make_unique<Scene>();
  metres->model = ModelState{kFeetSpeed * 0.3048, 0.3048, 0.0125 * 0.3048};
  metres->Add(0, 0.0, 0.0, 1.0, 0.0);
  metres->Add(1, 0.0, -8.0 * 0.3048, 1.0, 0.0);
  ASSERT_TRUE(feet->Run(20.0, 0.0));
  ASSERT_TRUE(metres->Run(20.0 * 0.3048, 0.0));
  for (int b = 0; b < kArrivalSamples; ++b) EXPECT_NEAR(feet->hist[b], metres->hist[b], 1e-7) << b;
}

}  // namespace
}  // namespace zelk
