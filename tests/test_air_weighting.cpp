// The air's attenuation coefficient against the standard's tabulated values and a step-by-step
// computation of its equations; the A-weighting against its table; the broadband sum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "prediction/model/air_absorption.h"
#include "prediction/model/level_weighting.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

// The standard's octave table: attenuation in dB per km at the exact midband frequencies
// 10^(3k / 10) Hz (63 Hz ... 8 kHz nominal), 101.325 kPa, rounded to 0.1 dB/km below 100 and
// to three figures above.
struct TableRow {
  double temperatureC;
  double humidityPct;
  double dbPerKm[8];
};

TEST(AirAttenuation, StandardsOctaveTable) {
  const TableRow rows[] = {
      {10.0, 70.0, {0.1, 0.4, 1.0, 1.9, 3.7, 9.7, 32.8, 117.0}},
      {20.0, 70.0, {0.1, 0.3, 1.1, 2.8, 5.0, 9.0, 22.9, 76.6}},
      {30.0, 70.0, {0.1, 0.3, 1.0, 3.1, 7.4, 12.7, 23.1, 59.3}},
      {15.0, 20.0, {0.3, 0.6, 1.2, 2.7, 8.2, 28.2, 88.8, 202.0}},
      {15.0, 50.0, {0.1, 0.5, 1.2, 2.2, 4.2, 10.8, 36.2, 129.0}},
  };
  for (const TableRow& row : rows) {
    const AirConditions air{row.temperatureC, row.humidityPct, 101.325};
    for (int k = 0; k < 8; ++k) {
      const double f = std::pow(10.0, (18.0 + 3.0 * k) / 10.0);
      const double got = AirAttenuationDbPerMetre(f, air) * 1000.0;
      const double halfStep = row.dbPerKm[k] >= 100.0 ? 0.5 : 0.05;
      EXPECT_NEAR(got, row.dbPerKm[k], halfStep + 1e-9)
          << row.temperatureC << " C, " << row.humidityPct << " %, " << f << " Hz";
    }
  }
}

// Worked through from the standard's equations one quantity at a time (double precision,
// independently of this code): the molar concentration of water vapour h (%), the relaxation
// frequencies of oxygen and nitrogen (Hz) and alpha at 1 kHz and 4 kHz (dB/m).
struct HandCase {
  AirConditions air;
  double h, frO, frN, alpha1k, alpha4k;
};

TEST(AirAttenuation, StepByStepAtThreeConditions) {
  const HandCase cases[] = {
      {{20.0, 50.0, 101.325}, 1.1530374798796672, 35413.85961681085, 331.8504943663068, 0.004664731873821475,
       0.029665528426392616},
      {{0.0, 80.0, 101.325}, 0.4822524752502846, 11229.676768969577, 135.97600604131358, 0.004061422810371239,
       0.049184636955587085},
      {{35.0, 20.0, 90.0}, 1.2493573646134373, 34714.119551226075, 332.44287107654776, 0.006776684067995108,
       0.03912349713787539},
  };
  for (const HandCase& c : cases) {
    const AirRelaxation r = AirRelaxationOf(c.air);
    EXPECT_NEAR(r.molarWaterPct, c.h, 1e-12 * c.h) << c.air.temperatureC;
    EXPECT_NEAR(r.oxygenHz, c.frO, 1e-12 * c.frO) << c.air.temperatureC;
    EXPECT_NEAR(r.nitrogenHz, c.frN, 1e-12 * c.frN) << c.air.temperatureC;
    EXPECT_NEAR(AirAttenuationDbPerMetre(1000.0, c.air), c.alpha1k, 1e-12 * c.alpha1k) << c.air.temperatureC;
    EXPECT_NEAR(AirAttenuationDbPerMetre(4000.0, c.air), c.alpha4k, 1e-12 * c.alpha4k) << c.air.temperatureC;
  }
}

TEST(AirAttenuation, ExportGivesTheCoefficientsAndRefusesConditionsOutOfRange) {
  const std::vector<double> freqs{0.0, 125.0, 1000.0, -1000.0, 8000.0};
  std::vector<double> out(freqs.size(), -1.0);
  const int32_t n = static_cast<int32_t>(freqs.size());
  double t = 20.0, rh = 50.0, p = 101.325;
  ZELK_AIR_ATTENUATION(&n, freqs.data(), &t, &rh, &p, out.data());
  const AirConditions air{t, rh, p};
  EXPECT_EQ(out[0], 0.0);
  for (std::size_t i = 1; i < freqs.size(); ++i) EXPECT_EQ(out[i], AirAttenuationDbPerMetre(freqs[i], air));
  EXPECT_EQ(out[2], out[3]);
  // The engineers' rule of thumb: at 8 kHz over 40 m the air takes about 4 dB.
  EXPECT_NEAR(out[4] * 40.0, 4.2, 0.1);

  const double bad[][3] = {{-300.0, 50.0, 101.325}, {20.0, 120.0, 101.325}, {20.0, -1.0, 101.325},
                           {20.0, 50.0, 0.0},       {NAN, 50.0, 101.325},   {1e300, 50.0, 101.325},
                           {120.5, 50.0, 101.325},  {-60.5, 50.0, 101.325}, {20.0, 50.0, 9.9},
                           {20.0, 50.0, 200.5},     {20.0, 50.0, HUGE_VAL}};
  for (const auto& b : bad) {
    std::vector<double> o(freqs.size(), 0.0);
    ZELK_AIR_ATTENUATION(&n, freqs.data(), &b[0], &b[1], &b[2], o.data());
    for (double v : o) EXPECT_TRUE(std::isnan(v)) << b[0] << " " << b[1] << " " << b[2];
  }
}

TEST(AWeighting, TableOfTheStandard) {
  // dB at the exact base-10 midband frequencies of the nominal octaves 31.5 Hz ... 16 kHz.
  const double table[] = {-39.4, -26.2, -16.1, -8.6, -3.2, 0.0, 1.2, 1.0, -1.1, -6.6};
  for (int k = 0; k < 10; ++k) {
    const double f = std::pow(10.0, (15.0 + 3.0 * k) / 10.0);
    EXPECT_NEAR(AWeightingDb(f), table[k], 0.05 + 1e-9) << f << " Hz";
  }
  // The standard's normalisation A1000 = -2.000 dB is rounded: the formula gives +0.000344 dB at 1 kHz.
  EXPECT_NEAR(AWeightingDb(1000.0), 0.000344465, 1e-9);
  EXPECT_EQ(AWeightingDb(0.0), -600.0);
  EXPECT_TRUE(std::isnan(AWeightingDb(NAN)));
  // Far below and above the audible range the weighting is below the floor of the levels: no
  // sound, never -inf (f^4 underflowed), 0 dB (f^2 did) or NaN (the terms overflowed).
  for (double f : {7.9e-92, -7.9e-92, 1e-170, 1e-320, 1e-10, 1e20, 1e100, 1e200, HUGE_VAL, -HUGE_VAL}) {
    EXPECT_EQ(AWeightingDb(f), -600.0) << f << " Hz";
  }
  EXPECT_GT(AWeightingDb(1.0), -600.0);
  const int32_t n = 2;
  const double freqs[2] = {100.0, 1000.0};
  double out[2];
  ZELK_A_WEIGHTING(&n, freqs, out);
  EXPECT_EQ(out[0], AWeightingDb(100.0));
  EXPECT_EQ(out[1], AWeightingDb(1000.0));
}

TEST(Broadband, PowerSumOverBands) {
  struct Case {
    std::vector<double> levels;
    std::vector<double> weights;  // empty: none
    double expected;
  };
  const Case cases[] = {
      {{80.0, 80.0}, {}, 80.0 + 10.0 * std::log10(2.0)},
      {{90.0, -600.0, 70.0}, {}, 10.0 * std::log10(1e9 + 1e7)},
      {{-600.0, -600.0}, {}, -600.0},
      {{80.0, 80.0}, {-10.0, 0.0}, 10.0 * std::log10(1e7 + 1e8)},
  };
  for (const Case& c : cases) {
    const double* w = c.weights.empty() ? nullptr : c.weights.data();
    const double got = BroadbandLevelDb(c.levels.data(), static_cast<int32_t>(c.levels.size()), 1, w);
    if (c.expected == -600.0) {
      EXPECT_EQ(got, -600.0);
    } else {
      EXPECT_NEAR(got, c.expected, 1e-12);
    }
  }
  EXPECT_TRUE(std::isnan(BroadbandLevelDb(std::vector<double>{80.0, NAN}.data(), 2, 1, nullptr)));

  // The export: two receivers of three bands, receiver index fastest.
  const int32_t nRecv = 2, nBands = 3;
  const double levels[6] = {80.0, 70.0, 80.0, -600.0, 80.0, 70.0};
  const double weights[3] = {0.0, -3.0, 0.0};
  double out[2];
  ZELK_BROADBAND(&nRecv, &nBands, levels, weights, out);
  EXPECT_NEAR(out[0], 10.0 * std::log10(1e8 + std::pow(10.0, 7.7) + 1e8), 1e-12);
  EXPECT_NEAR(out[1], 10.0 * std::log10(1e7 + 1e7), 1e-12);
}

}  // namespace
}  // namespace zelk
