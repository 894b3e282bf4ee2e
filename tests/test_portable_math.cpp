// The engine's own logarithms and powers, and the numbers derived from a design with them.
#include "prediction/numbers/portable_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "arraymodel/box_record.h"
#include "prediction/numbers/design_numbers.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

// |got - exact| in units of the last place of the double nearest the exact value (long double
// references: 64 bits, within an ulp of their own, that is 2^-11 of a double's ulp).
long double UlpsFromExact(double got, long double exact) {
  const double nearest = static_cast<double>(exact);
  const double ulp = std::nextafter(std::fabs(nearest), std::numeric_limits<double>::infinity()) - std::fabs(nearest);
  return std::fabs(static_cast<long double>(got) - exact) / ulp;
}

TEST(PortableMath, CorrectlyRoundedAgainstExtendedPrecision) {
  std::mt19937_64 rng(20270102);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Half an ulp, plus the long double reference's own error (2^-11 ulp) and a margin.
  const long double bound = 0.5L + 0x1p-10L;
  long double worst[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 200000; ++i) {
    const double x = std::ldexp(1.0 + unit(rng), static_cast<int>(unit(rng) * 400.0) - 200);
    const double e = (unit(rng) - 0.5) * 1400.0;
    const double base = unit(rng) * 1e4 + 1e-3;
    const double exponent = (unit(rng) - 0.5) * 60.0;
    const long double got[5][2] = {{PortableLog(x), std::log(static_cast<long double>(x))},
                                   {PortableLog2(x), std::log2(static_cast<long double>(x))},
                                   {PortableLog10(x), std::log10(static_cast<long double>(x))},
                                   {PortableExp(e), std::exp(static_cast<long double>(e))},
                                   {PortablePow(base, exponent),
                                    std::pow(static_cast<long double>(base), static_cast<long double>(exponent))}};
    for (int k = 0; k < 5; ++k) {
      const long double exact = got[k][1];
      if (!std::isfinite(static_cast<double>(exact)) || std::fabs(exact) < 0x1p-1022L || exact == 0) continue;
      const long double u = UlpsFromExact(static_cast<double>(got[k][0]), exact);
      if (u > worst[k]) worst[k] = u;
    }
  }
  const char* names[5] = {"log", "log2", "log10", "exp", "pow"};
  for (int k = 0; k < 5; ++k) EXPECT_LE(worst[k], bound) << names[k];
}

TEST(PortableMath, SpecialValuesAndExactCases) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double got;
    double expected;
  };
  const Case cases[] = {
      {"log 1", PortableLog(1.0), 0.0},
      {"log 0", PortableLog(0.0), -inf},
      {"log inf", PortableLog(inf), inf},
      {"log10 1000", PortableLog10(1000.0), 3.0},
      {"log10 1e-300", PortableLog10(1e-300), -300.0},
      {"log2 1024", PortableLog2(1024.0), 10.0},
      {"log2 of the smallest subnormal", PortableLog2(0x1p-1074), -1074.0},
      {"exp 0", PortableExp(0.0), 1.0},
      {"exp -inf", PortableExp(-inf), 0.0},
      {"exp 710", PortableExp(710.0), inf},
      {"exp -746", PortableExp(-746.0), 0.0},
      {"pow x^0", PortablePow(nan, 0.0), 1.0},
      {"pow 1^y", PortablePow(1.0, nan), 1.0},
      {"pow 2^10", PortablePow(2.0, 10.0), 1024.0},
      {"pow 1000^1", PortablePow(1000.0, 1.0), 1000.0},
      {"pow 0^2", PortablePow(0.0, 2.0), 0.0},
      {"pow 0^-2", PortablePow(0.0, -2.0), inf},
      {"pow (-2)^3", PortablePow(-2.0, 3.0), -8.0},
      {"pow 10^400", PortablePow(10.0, 400.0), inf},
      {"pow 10^-400", PortablePow(10.0, -400.0), 0.0},
      {"pow 10^1e300", PortablePow(10.0, 1e300), inf},
      {"hypot 3 4", PortableHypot(3.0, -4.0), 5.0},
      {"hypot huge", PortableHypot(3e300, 4e300), 5e300},
      {"hypot tiny", PortableHypot(3e-310, 4e-310), 5e-310},
      {"hypot inf nan", PortableHypot(inf, nan), inf},
      // A gain of -6 dB: 10^(-0.3), correctly rounded.
      {"amplitude of -6 dB", AmplitudeOfDb(-6.0), 0x1.009b9cf334252p-1},
      {"amplitude of 0 dB", AmplitudeOfDb(0.0), 1.0},
      {"amplitude of 20 dB", AmplitudeOfDb(20.0), 10.0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  for (double v : {PortableLog(-1.0), PortableLog(nan), PortableExp(nan), PortablePow(-2.0, 0.5), PortableHypot(nan, 1.0)}) {
    EXPECT_TRUE(std::isnan(v));
  }
}

TEST(DesignNumbers, BandAndEqFrequencies) {
  // Octave bands of five frequencies: the midpoints of five slices in log frequency, the centre
  // itself among them (values of 1000 * 2^offset, correctly rounded).
  const double centres[2] = {1000.0, 125.0};
  std::vector<double> freqs(10), centresOut(2);
  BandFrequencies(BandKind::kOctave, 2, 5, centres, freqs.data(), centresOut.data());
  // Each offset rounded to double, 2^offset correctly rounded, then the product rounded.
  const double expected[5] = {757.858283255199, 870.5505632961241, 1000.0, 1148.6983549970348, 1319.507910772894};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(freqs[0 + 2 * k], expected[k]) << k;  // band fastest
  EXPECT_EQ(freqs[1 + 2 * 2], 125.0);
  EXPECT_EQ(centresOut[1], 125.0);
  // One frequency a band: the centre, in thirds too.
  double third = 0.0, thirdCentre = 0.0;
  BandFrequencies(BandKind::kThirdOctave, 1, 1, &centres[0], &third, &thirdCentre);
  EXPECT_EQ(third, 1000.0);
  // A listed table is copied; its centres are geometric means of the positive frequencies.
  const double list[6] = {900.0, 0.0, 1000.0, 0.0, 1100.0, 0.0};  // two bands of three
  std::vector<double> copied(6), listCentres(2);
  BandFrequencies(BandKind::kList, 2, 3, list, copied.data(), listCentres.data());
  EXPECT_EQ(copied, std::vector<double>(list, list + 6));
  EXPECT_NEAR(listCentres[0], std::cbrt(900.0 * 1000.0 * 1100.0), 1e-10);
  EXPECT_EQ(listCentres[1], 0.0);

  std::vector<double> eq(200);
  EqFrequencies(200, 20.0, 20000.0, eq.data());
  EXPECT_EQ(eq.front(), 20.0);
  EXPECT_EQ(eq.back(), 20000.0);
  EXPECT_EQ(eq[1], 20.706436865913243);  // 20 * 1000^(1/199): 1/199 and the power rounded, then the product
  EXPECT_EQ(eq[100], 643.5283500501471);  // 20 * 1000^(100/199), each step rounded
  // Both ends exact whatever the ends, also where low * (high / low) is not high.
  std::vector<double> down(4);
  EqFrequencies(4, 59110.0, 1.1295080184936523e-4, down.data());
  EXPECT_EQ(down.front(), 59110.0);
  EXPECT_EQ(down.back(), 1.1295080184936523e-4);
}

TEST(DesignNumbers, BoxRecordsSpeedLengthsAndLineSamples) {
  const double face[2] = {0.35, 0.2}, splay[2] = {1.5, 2.0}, arc[2] = {0.0, 3.0};
  const double delayMs[2] = {0.0, 2.5}, gainDb[2] = {-6.0, 0.0};
  const int32_t on[2] = {1, 0};
  std::vector<unsigned char> records(2 * kBoxRecordSize, 0xAB);
  BoxRecordsOfDesign(2, 4.0, face, splay, arc, delayMs, gainDb, on, records.data());
  const BoxRecord a = ReadBoxRecord(records.data(), 0), b = ReadBoxRecord(records.data(), 1);
  EXPECT_EQ(a.angleTerm1, -4.0);
  EXPECT_EQ(a.angleTerm2, -1.5);
  EXPECT_EQ(b.angleTerm2, -3.5);  // the splays summed from the top
  EXPECT_EQ(b.boxDelay, 0.0025);
  EXPECT_EQ(a.boxWeight, 0x1.009b9cf334252p-1);
  EXPECT_EQ(b.arcAngle, 3.0);
  EXPECT_EQ(a.boxActive, 1);
  EXPECT_EQ(b.boxActive, 0);
  EXPECT_EQ(records[kBoxRecordSize + 16], 0xAB);  // the host's own bytes are left alone
  // The model's axes are the records' angle terms added, bit for bit, for splays that are not
  // binary fractions (a running sum from the tilt would round otherwise).
  const double tenths[3] = {0.1, 0.2, 0.7};
  std::vector<unsigned char> more(3 * kBoxRecordSize, 0);
  const double faces[3] = {0.3, 0.3, 0.3}, zeros[3] = {0.0, 0.0, 0.0};
  const int32_t ons[3] = {1, 1, 1};
  BoxRecordsOfDesign(3, 0.3, faces, tenths, zeros, zeros, zeros, ons, more.data());
  double axes[3];
  BoxAxesOfDesign(3, 0.3, tenths, axes);
  for (int i = 0; i < 3; ++i) {
    const BoxRecord r = ReadBoxRecord(more.data(), static_cast<std::size_t>(i));
    EXPECT_EQ(axes[i], r.angleTerm2 + r.angleTerm1) << i;
  }

  EXPECT_EQ(SpeedOfSound(LengthUnit::kMetre, 20.0), 331.3 * std::sqrt(1.0 + 20.0 / 273.15));
  EXPECT_EQ(SpeedOfSound(LengthUnit::kFoot, std::nan("")), 343.0 / 0.3048);
  EXPECT_NEAR(TemperatureOfSpeed(LengthUnit::kFoot, SpeedOfSound(LengthUnit::kFoot, 35.0)), 35.0, 1e-10);
  EXPECT_EQ(TemperatureOfSpeed(LengthUnit::kMetre, 331.3), 0.0);
  EXPECT_EQ(ConvertLength(0.3048, LengthUnit::kMetre, LengthUnit::kFoot), 1.0);
  EXPECT_EQ(ConvertLength(10.0, LengthUnit::kFoot, LengthUnit::kMetre), 3.048);

  // (0, 0) to (3, 4) every 1.5: four samples of the whole steps and the end, raised by 1.2.
  const double points[4] = {0.0, 0.0, 3.0, 4.0};
  EXPECT_EQ(LineSamples(2, points, 1.5, 1.2, 0, nullptr, nullptr), 5);
  std::vector<double> s(5), xy(10);
  ASSERT_EQ(LineSamples(2, points, 1.5, 1.2, 5, s.data(), xy.data()), 5);
  EXPECT_EQ(s, (std::vector<double>{0.0, 1.5, 3.0, 4.5, 5.0}));
  EXPECT_EQ(xy[2], 0.6 * 1.5);
  EXPECT_EQ(xy[8], 3.0);
  EXPECT_EQ(xy[9], 5.2);
  // A length that is a whole number of steps ends on a step: no extra sample.
  EXPECT_EQ(LineSamples(2, points, 2.5, 0.0, 0, nullptr, nullptr), 3);
}

TEST(DesignNumbers, ExportsRefuseWhatTheyCannotUse) {
  const int32_t bad = 7, two = 2, one = 1;
  const double centres[2] = {125.0, 250.0};
  double freqs[2] = {0, 0}, out[2] = {0, 0};
  ZELK_BAND_FREQUENCIES(&bad, &two, &one, centres, freqs, out);
  EXPECT_TRUE(std::isnan(freqs[0]) && std::isnan(out[1]));
  double speed = 0.0;
  ZELK_SPEED_OF_SOUND(&bad, nullptr, &speed);
  EXPECT_TRUE(std::isnan(speed));
  int32_t n = 99;
  const double line[4] = {0.0, 0.0, std::nan(""), 1.0};
  const double step = 1.0, height = 0.0;
  const int32_t capacity = 0, corners = 2;
  ZELK_LINE_SAMPLES(&corners, line, &step, &height, &capacity, &n, nullptr, nullptr);
  EXPECT_EQ(n, -1);
  const double zeroStep = 0.0;
  const double fine[4] = {0.0, 0.0, 1.0, 1.0};
  ZELK_LINE_SAMPLES(&corners, fine, &zeroStep, &height, &capacity, &n, nullptr, nullptr);
  EXPECT_EQ(n, -1);
}

}  // namespace
}  // namespace zelk
