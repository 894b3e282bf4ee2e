// The SPL map: levels of known scenes, the layout of its arrays, and the cases it treats apart.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "boundary/library_state.h"
#include "prediction/map/spl_map.h"
#include "support/fixtures.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

using testing::BoxPlan;
using testing::kFeetSpeed;
using testing::kMetreSpeed;
using testing::ResetLibrary;
using testing::SplMap;
using testing::StoreArray;

// A box of zero length is a single point at the walk's start.
BoxPlan Point(double weight = 1.0, double delay = 0.0) {
  return BoxPlan{.faceLength = 0.0, .boxDelay = delay, .boxWeight = weight};
}

class SplMapTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetLibrary(); }
};

TEST_F(SplMapTest, OnePointFallsWithTheInverseDistance) {
  struct Case {
    double weight;
    float x, y;  // receiver
    double distance;
  };
  for (const Case c : {Case{1.0, 10.0f, 0.0f, 10.0}, Case{0.5, 0.0f, -4.0f, 4.0}, Case{3.0, 3.0f, 4.0f, 5.0},
                       Case{1.0, 1000.0f, 0.0f, 1000.0}}) {
    ResetLibrary();
    StoreArray(1, {Point(c.weight, 0.003)});
    // Two bands of two non-zero frequencies each.
    const std::vector<double> freqs = {100.0, 2000.0, 125.0, 8000.0};
    const std::vector<double> spl = SplMap({c.x, c.y}, freqs, 2, 2);
    const double expected = 20.0 * std::log10(c.weight * 1.0 / c.distance);
    EXPECT_NEAR(spl[0], expected, 1e-12) << c.distance;
    EXPECT_NEAR(spl[1], expected, 1e-12) << c.distance;
  }
}

TEST_F(SplMapTest, TwoCoincidentPointsAddSixDecibels) {
  StoreArray(1, {Point()});
  const double one = SplMap({10.0f, 0.0f}, {1000.0}, 1, 1)[0];
  StoreArray(1, {Point(), Point()});
  const double two = SplMap({10.0f, 0.0f}, {1000.0}, 1, 1)[0];
  EXPECT_NEAR(two - one, 20.0 * std::log10(2.0), 1e-12);
  // The same point in two registers adds the same way.
  StoreArray(1, {Point()});
  StoreArray(3, {Point()});
  EXPECT_NEAR(SplMap({10.0f, 0.0f}, {1000.0}, 1, 1)[0] - one, 20.0 * std::log10(2.0), 1e-12);
}

TEST_F(SplMapTest, ZeroFrequencyAddsNothingButCountsInTheMean) {
  StoreArray(1, {Point()});
  const double alone = SplMap({10.0f, 0.0f}, {1000.0}, 1, 1)[0];
  const double withZero = SplMap({10.0f, 0.0f}, {0.0, 1000.0}, 1, 2)[0];
  EXPECT_NEAR(alone - withZero, 20.0 * std::log10(2.0), 1e-12);
  EXPECT_EQ(SplMap({10.0f, 0.0f}, {0.0, 0.0}, 1, 2)[0], -600.0);
}

TEST_F(SplMapTest, TwoPointsSumCoherentlyInEveryBandAndFrequency) {
  // Points at (0, 0) and (0, -2) ft; the receiver sees them at different distances, so every
  // frequency gives a different level. The reference is an independent long-double sum.
  StoreArray(1, {Point(1.0), BoxPlan{.faceLength = 2.0, .boxActive = 0}, Point(0.7, 0.0004)});
  ASSERT_EQ(Library().registers[0].points[162].weight, 0.7);  // the third box's single point
  const int32_t nBands = 2, nFreqs = 3;
  const std::vector<double> freqs = {100.0, 700.0, 250.0, 1100.0, 333.0, 1900.0};  // (band, freq)
  const std::vector<float> recv = {12.0f, 3.0f, 5.0f, -1.0f};
  const std::vector<double> spl = SplMap(recv, freqs, nBands, nFreqs);
  const long double c = kFeetSpeed;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < nBands; ++j) {
      long double sum = 0;
      for (int k = 0; k < nFreqs; ++k) {
        const long double f = freqs[j + k * nBands];
        std::complex<long double> p = 0;
        const long double ys[2] = {0.0L, static_cast<long double>(static_cast<float>(Library().registers[0].points[162].yPos))};
        const long double ws[2] = {1.0L, 0.7L};
        const long double ds[2] = {0.0L, static_cast<long double>(static_cast<float>(0.0004))};
        for (int q = 0; q < 2; ++q) {
          const long double dist = std::hypot(static_cast<long double>(recv[2 * i]),
                                              static_cast<long double>(recv[2 * i + 1]) - ys[q]);
          const long double w = static_cast<long double>(static_cast<float>(ws[q]));
          // The library turns frequency into wave number with 2 pi rounded to float32.
          const long double phase = -static_cast<long double>(kTwoPiSingle) * f * (dist / c + ds[q]);
          p += std::polar(w / dist, phase);
        }
        sum += std::abs(p);
      }
      EXPECT_NEAR(spl[i + j * 2], 20.0L * std::log10(sum / nFreqs), 1e-9) << i << " " << j;
    }
  }
}

TEST_F(SplMapTest, BlankReceiversKeepTheirCellsBitForBit) {
  StoreArray(1, {Point()});
  const float nanf = std::nanf("");
  // x below -1e6, x NaN (y NaN too: it is never looked at), and x exactly -1e6, which is computed.
  const std::vector<float> recv = {-1000001.0f, 0.0f, nanf, nanf, -1e30f, 5.0f, -1000000.0f, 0.0f};
  const double sentinel = std::nan("0x5a5a");
  const std::vector<double> spl = SplMap(recv, {500.0, 1000.0}, 2, 1, sentinel);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 2; ++j) {
      const double cell = spl[i + j * 4];
      EXPECT_EQ(std::memcmp(&cell, &sentinel, sizeof cell), 0) << i;
    }
  }
  EXPECT_NEAR(spl[3], 20.0 * std::log10(1.0 / 1000000.0), 1e-9);
}

TEST_F(SplMapTest, NoRegisterInUseGivesTheFloor) {
  StoreArray(2, {Point()});
  X_SPARRAYINIT();
  const std::vector<double> spl = SplMap({1.0f, 1.0f, 2.0f, 2.0f}, {1000.0}, 1, 1);
  EXPECT_EQ(spl[0], -600.0);
  EXPECT_EQ(spl[1], -600.0);
  // A register in use whose points are all off adds nothing either.
  StoreArray(2, {BoxPlan{.boxActive = 0}});
  EXPECT_EQ(SplMap({1.0f, 1.0f}, {1000.0}, 1, 1)[0], -600.0);
}

TEST_F(SplMapTest, ReceiverOnAPointIsFiniteAndHigh) {
  StoreArray(1, {Point(2.0)}, kFeetSpeed, 3.0, 4.0);
  const double spl = SplMap({3.0f, 4.0f}, {1000.0}, 1, 1)[0];
  // Taken at the floor distance of 1e-6 units.
  EXPECT_NEAR(spl, 20.0 * std::log10(2.0 / kMinDistance), 1e-9);
}

TEST_F(SplMapTest, CountsOfZeroOrLess) {
  StoreArray(1, {Point()});
  const float recv[4] = {10.0f, 0.0f, -2e6f, 0.0f};
  const double freqs[2] = {1000.0, 2000.0};
  double out[4] = {1.0, 2.0, 3.0, 4.0};
  for (const int32_t bad : {0, -3}) {
    const int32_t two = 2, one = 1;
    X_CONTOUR_SPL(&bad, &two, &one, recv, freqs, out);  // no receiver
    X_CONTOUR_SPL(&two, &bad, &one, recv, freqs, out);  // no band
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[3], 4.0);
    X_CONTOUR_SPL(&two, &two, &bad, recv, freqs, out);  // bands without frequencies
    EXPECT_EQ(out[0], -600.0);
    EXPECT_EQ(out[2], -600.0);
    EXPECT_EQ(out[1], 2.0);  // the blank receiver is still left alone
    EXPECT_EQ(out[3], 4.0);
    out[0] = 1.0;
    out[2] = 3.0;
  }
}

TEST_F(SplMapTest, FeetAndMetresGiveTheSameLevels) {
  // The same curved array and receivers, once in feet and once in metres.
  const double m = 0.3048;
  StoreArray(1, {BoxPlan{.faceLength = 1.5, .arcAngle = 8.0, .angleTerm1 = 5.0},
                 BoxPlan{.faceLength = 1.5, .arcAngle = 8.0, .angleTerm1 = 12.0}},
             kFeetSpeed, 0.0, 20.0);
  const std::vector<float> feet = {30.0f, 5.0f, 60.0f, 0.0f, 90.0f, 10.0f};
  const std::vector<double> inFeet = SplMap(feet, {125.0, 500.0}, 2, 1);
  StoreArray(1, {BoxPlan{.faceLength = 1.5 * m, .arcAngle = 8.0, .angleTerm1 = 5.0},
                 BoxPlan{.faceLength = 1.5 * m, .arcAngle = 8.0, .angleTerm1 = 12.0}},
             kMetreSpeed, 0.0, 20.0 * m);
  std::vector<float> metres;
  for (float v : feet) metres.push_back(static_cast<float>(v * m));
  const std::vector<double> inMetres = SplMap(metres, {125.0, 500.0}, 2, 1);
  for (std::size_t c = 0; c < inFeet.size(); ++c) {
    // Float32 coordinates round differently in the two units: a few millionths of a foot.
    EXPECT_NEAR(inFeet[c], inMetres[c], 1e-3) << c;
  }
}

TEST(AmpDb, FloorAndContinuity) {
  EXPECT_EQ(AmpDb(1e-30), -600.0);
  EXPECT_EQ(AmpDb(0.0), -600.0);
  EXPECT_EQ(AmpDb(-1.0), -600.0);
  EXPECT_EQ(AmpDb(std::nan("")), -600.0);
  EXPECT_NEAR(AmpDb(std::nextafter(1e-30, 1.0)), -600.0, 1e-12);
  EXPECT_EQ(AmpDb(1.0), 0.0);
  EXPECT_EQ(AmpDb(10.0), 20.0);
  EXPECT_EQ(AmpDb(INFINITY), INFINITY);
}

TEST(ComplexModulus, ScaledFormAvoidsOverflowAndUnderflow) {
  EXPECT_EQ(ComplexModulus(3.0, 4.0), 5.0);
  EXPECT_EQ(ComplexModulus(-4.0, 3.0), 5.0);
  EXPECT_EQ(ComplexModulus(0.0, 0.0), 0.0);
  EXPECT_NEAR(ComplexModulus(3e300, 4e300) / 5e300, 1.0, 1e-15);
  EXPECT_NEAR(ComplexModulus(3e-310, 4e-310) / 5e-310, 1.0, 1e-9);
}

}  // namespace
}  // namespace zelk
