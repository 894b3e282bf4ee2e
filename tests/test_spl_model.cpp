// The extended SPL map against physics: a point over a reflecting floor against the two-source
// sum, the air's loss between two distances against alpha times the distance, a calibrated
// box's far-field level against its sensitivity, a cardioid's level behind against in front, a
// flat measured polar against omni, feet against metres; and against the plain map where every
// option is off.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "boundary/library_state.h"
#include "prediction/map/spl_fast.h"
#include "prediction/map/spl_map.h"
#include "prediction/model/air_absorption.h"
#include "prediction/model/spl_model.h"
#include "support/fixtures.h"
#include "support/model_maps.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

using testing::BoxPlan;
using testing::kFeetSpeed;
using testing::kMetreSpeed;
using testing::kPi;
using testing::ExpectEveryKernelAgrees;
using testing::kUntouched;
using testing::MixedScene;
using testing::ModelMap;
using testing::PlainModel;

// A box of one point: a face shorter than the spacing.
const std::vector<BoxPlan> kOnePoint{BoxPlan{0.001}};

class SplModel : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetLibrary(); }
  void TearDown() override { testing::ResetLibrary(); }
  testing::MessageLog log_;
};

TEST_F(SplModel, EveryOptionOffIsThePlainMapBitForBit) {
  const MixedScene scene;
  scene.Store();
  const std::vector<double> plain = testing::SplMap(scene.recv, scene.freqs, 2, 3, kUntouched);
  const std::vector<double> model = ModelMap(PlainModel(), scene.recv, scene.freqs, 2, 3);
  ASSERT_EQ(plain.size(), model.size());
  EXPECT_EQ(0, std::memcmp(plain.data(), model.data(), plain.size() * sizeof(double)));
  EXPECT_TRUE(log_.messages().empty());
}

// The model's own kernel with factors that are exactly 1 (air of zero coefficients, a box gain
// of e^0) adds the very same terms as the plain kernel: its loop keeps the plain arithmetic.
TEST_F(SplModel, ModelKernelWithUnitFactorsIsThePlainMapBitForBit) {
  const MixedScene scene;
  scene.Store();
  const std::vector<double> plain = testing::SplMap(scene.recv, scene.freqs, 2, 3, kUntouched);
  const std::vector<double> zeroAir(6, 0.0);
  ZelkModel m = PlainModel();
  m.air = ZELK_AIR_COEFFICIENTS;
  m.airDbPerUnit = zeroAir.data();
  const std::vector<double> model = ModelMap(m, scene.recv, scene.freqs, 2, 3);
  EXPECT_EQ(0, std::memcmp(plain.data(), model.data(), plain.size() * sizeof(double)));
  // A cardioid whose axis points at a receiver gives it factor 1 from a single point.
  testing::ResetLibrary();
  testing::StoreArray(2, kOnePoint, kFeetSpeed, 0.0, 0.0);
  const std::vector<float> ahead{10.0f, 0.0f};
  const double axis = 0.0;
  m = PlainModel();
  m.registers[1] = ZelkRegisterModel{ZELK_CARDIOID, 1, &axis, nullptr, 0, nullptr, nullptr};
  EXPECT_EQ(ModelMap(m, ahead, {1000.0}, 1, 1)[0], testing::SplMap(ahead, {1000.0}, 1, 1)[0]);
}

// One point of weight 1 at height h over a floor at y0 with reflection R: the pressure at a
// receiver is e^{-ik d1} / d1 + R e^{-ik d2} / d2 (amplitude 1 at 1 ft), d2 the distance from the
// point's mirror image. Below the floor: no sound.
TEST_F(SplModel, PointOverAReflectingFloorIsTheTwoSourceSum) {
  struct Case {
    double pointY, floorY, reflection, freq;
    float rx, ry;
  };
  const Case cases[] = {
      {6.0, 0.0, 1.0, 500.0, 20.0f, 4.0f},    {6.0, 0.0, 0.9, 500.0, 20.0f, 4.0f},
      {6.0, 0.0, 0.5, 1234.0, 35.0f, 0.0f},   {3.0, -2.0, 0.0, 250.0, 12.0f, 1.0f},
      {10.0, 1.5, 0.7, 4000.0, 8.0f, 1.5f},   {6.0, 0.0, 1.0, 63.0, 100.0f, 5.5f},
      {2.0, 0.0, 1.0, 2000.0, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    testing::ResetLibrary();
    testing::StoreArray(1, kOnePoint, kFeetSpeed, 0.0, c.pointY);
    const LibraryState& lib = Library();
    const double py = static_cast<double>(static_cast<float>(lib.registers[0].points[0].yPos));
    const double px = static_cast<double>(static_cast<float>(lib.registers[0].points[0].xPos));
    ZelkModel m = PlainModel();
    m.floor = 1;
    m.floorY = c.floorY;
    m.floorReflection = &c.reflection;
    const std::vector<float> recv{c.rx, c.ry, 5.0f, static_cast<float>(c.floorY - 0.25)};
    const std::vector<double> out = ModelMap(m, recv, {c.freq}, 1, 1);
    // The library's wave number: 2 pi rounded to float32 (spl_map.h).
    const double k = c.freq * kTwoPiSingle / kFeetSpeed;
    const double d1 = std::hypot(c.rx - px, c.ry - py);
    const double d2 = std::hypot(c.rx - px, c.ry - (2.0 * c.floorY - py));
    const std::complex<double> p = std::polar(1.0 / d1, -k * d1) + c.reflection * std::polar(1.0 / d2, -k * d2);
    EXPECT_NEAR(out[0], 20.0 * std::log10(std::abs(p)), 1e-9) << c.freq << " Hz, R " << c.reflection;
    EXPECT_EQ(out[1], -600.0);
  }
}

// The level at two distances along a ray, with the air and without: the difference of the two
// differences is alpha times the distance between them, in the host's unit.
TEST_F(SplModel, AirLossBetweenTwoDistancesIsAlphaTimesDistance) {
  struct Case {
    double speed, metresPerUnit;
    double t, rh, kpa, freq;
    float near, far;
  };
  const Case cases[] = {
      {kFeetSpeed, 0.3048, 20.0, 50.0, 101.325, 8000.0, 10.0f, 130.0f},
      {kMetreSpeed, 1.0, 20.0, 50.0, 101.325, 8000.0, 3.0f, 40.0f},
      {kMetreSpeed, 1.0, 5.0, 30.0, 95.0, 2000.0, 1.0f, 200.0f},
      {kMetreSpeed, 1.0, 30.0, 90.0, 101.325, 16000.0, 2.0f, 25.0f},
  };
  for (const Case& c : cases) {
    testing::ResetLibrary();
    testing::StoreArray(1, kOnePoint, c.speed, 0.0, 0.0);
    const std::vector<float> recv{c.near, 0.0f, c.far, 0.0f};
    ZelkModel m = PlainModel();
    m.air = ZELK_AIR_CONDITIONS;
    m.temperatureC = c.t;
    m.humidityPct = c.rh;
    m.pressureKpa = c.kpa;
    m.metresPerUnit = c.metresPerUnit;
    const std::vector<double> withAir = ModelMap(m, recv, {c.freq}, 1, 1);
    const std::vector<double> free = testing::SplMap(recv, {c.freq}, 1, 1);
    const double alpha = AirAttenuationDbPerMetre(c.freq, AirConditions{c.t, c.rh, c.kpa});
    const double pointX = static_cast<double>(static_cast<float>(Library().registers[0].points[0].xPos));
    const double span = (c.far - pointX) - (c.near - pointX);
    EXPECT_NEAR((withAir[0] - withAir[1]) - (free[0] - free[1]), alpha * span * c.metresPerUnit, 1e-9)
        << c.freq << " Hz";
    // And each level alone: the free field's less alpha d.
    EXPECT_NEAR(free[1] - withAir[1], alpha * (c.far - pointX) * c.metresPerUnit, 1e-9);
  }
}

// A flat box facing +x with sensitivity S reads S - 20 log10(r / 1 m) far out on its axis, in
// feet and in metres, a band's own sensitivity in each band, whatever its gain adds on top.
TEST_F(SplModel, CalibratedBoxReadsItsSensitivityFarOnAxis) {
  struct Case {
    double speed, metresPerUnit, face, distanceM, weight;
  };
  const Case cases[] = {
      {kMetreSpeed, 1.0, 0.35, 150.0, 1.0},
      {kFeetSpeed, 0.3048, 0.35 / 0.3048, 150.0, 1.0},
      {kMetreSpeed, 1.0, 0.6, 400.0, 2.0},   // +6.02 dB of gain on top
      {343.0, 1.0, 0.5, 250.0, 1.0},          // a unit that is not exactly the metre's derived one
  };
  const double sensitivity[2] = {128.0, 121.5};  // box 1 in band 1, band 2
  for (const Case& c : cases) {
    testing::ResetLibrary();
    testing::StoreArray(1, {BoxPlan{c.face, 0.0, 0.0, 0.0, 0.0, c.weight}}, c.speed, 0.0, 0.0);
    const double axis = 0.0;
    ZelkModel m = PlainModel();
    m.metresPerUnit = c.metresPerUnit;
    m.registers[0] = ZelkRegisterModel{ZELK_OMNI, 1, &axis, sensitivity, 0, nullptr, nullptr};
    const float r = static_cast<float>(c.distanceM / c.metresPerUnit);
    const float mid = static_cast<float>(-c.face / 2.0);
    const std::vector<float> recv{r, mid};
    const std::vector<double> out = ModelMap(m, recv, {100.0, 125.0}, 2, 1);
    const double gainDb = 20.0 * std::log10(c.weight);
    for (int j = 0; j < 2; ++j) {
      EXPECT_NEAR(out[j], sensitivity[j] + gainDb - 20.0 * std::log10(c.distanceM), 2e-3)
          << "band " << j << " unit " << c.metresPerUnit;
    }
  }
}

TEST_F(SplModel, CalibrationFactorAsDerived) {
  // N points in phase at r: N * factor * unitScale / r = 10^(S / 20) / (r metresPerUnit).
  struct Case {
    double s;
    int32_t n;
    double unitScale, mpu;
  };
  const Case cases[] = {{120.0, 92, 0.3048, 1.0}, {100.0, 1, 1.0, 0.3048}, {0.0, 4000, 1.0086, 0.3048}};
  for (const Case& c : cases) {
    const double r = 37.0;
    const double level = 20.0 * std::log10(c.n * CalibrationFactor(c.s, c.n, c.unitScale, c.mpu) * c.unitScale / r);
    EXPECT_NEAR(level, c.s - 20.0 * std::log10(r * c.mpu), 1e-12);
  }
}

// A single cardioid point: the factor (1 + cos phi) / 2 at each angle, nothing straight back;
// an array of cardioid boxes: far below in front behind it, where the omni array reads alike.
TEST_F(SplModel, CardioidBehindAgainstInFront) {
  testing::StoreArray(1, kOnePoint, kFeetSpeed, 0.0, 0.0);
  const double px = static_cast<double>(static_cast<float>(Library().registers[0].points[0].xPos));
  const double py = static_cast<double>(static_cast<float>(Library().registers[0].points[0].yPos));
  const double axisDeg = 30.0;
  ZelkModel m = PlainModel();
  m.registers[0] = ZelkRegisterModel{ZELK_CARDIOID, 1, &axisDeg, nullptr, 0, nullptr, nullptr};
  const double angles[] = {30.0, 75.0, 120.0, -60.0, 200.0, 209.0};
  std::vector<float> recv;
  for (double a : angles) {
    recv.push_back(static_cast<float>(px + 20.0 * std::cos(a * kPi / 180.0)));
    recv.push_back(static_cast<float>(py + 20.0 * std::sin(a * kPi / 180.0)));
  }
  const std::vector<double> omni = testing::SplMap(recv, {500.0}, 1, 1);
  const std::vector<double> card = ModelMap(m, recv, {500.0}, 1, 1);
  for (std::size_t i = 0; i < std::size(angles); ++i) {
    const double dx = recv[2 * i] - px, dy = recv[2 * i + 1] - py;
    const double phi = std::atan2(dy, dx) - axisDeg * kPi / 180.0;
    const double factor = (1.0 + std::cos(phi)) / 2.0;
    if (factor < 1e-6) {
      EXPECT_LT(card[i], omni[i] - 100.0) << angles[i];
    } else {
      EXPECT_NEAR(card[i] - omni[i], 20.0 * std::log10(factor), 1e-9) << angles[i];
    }
  }

  // Eight boxes aimed along +x, receivers 30 ft in front and behind.
  testing::ResetLibrary();
  std::vector<BoxPlan> column(8, BoxPlan{1.0});
  testing::StoreArray(1, column, kFeetSpeed, 0.0, 8.0);
  std::vector<double> axes(8, 0.0);
  m.registers[0] = ZelkRegisterModel{ZELK_CARDIOID, 8, axes.data(), nullptr, 0, nullptr, nullptr};
  const std::vector<float> frontBack{30.0f, 4.0f, -30.0f, 4.0f};
  const std::vector<double> freqs{250.0, 1000.0, 4000.0};
  const std::vector<double> o = testing::SplMap(frontBack, freqs, 3, 1);
  const std::vector<double> c = ModelMap(m, frontBack, freqs, 3, 1);
  for (int j = 0; j < 3; ++j) {
    EXPECT_NEAR(o[2 * j], o[2 * j + 1], 1e-9) << "omni reads alike in front and behind";
    EXPECT_LT(c[2 * j + 1], c[2 * j] - 40.0) << "cardioid behind, band " << j;
    EXPECT_NEAR(c[2 * j], o[2 * j], 0.05) << "cardioid in front, band " << j;
  }
}

// A measured polar of 0 dB at every angle is omni; a shaped one gives its level, linear in angle
// between rows, band by band, mirrored for the floor's image.
TEST_F(SplModel, MeasuredPolarFlatIsOmniAndShapedFollowsTheTable) {
  const MixedScene scene;
  scene.Store();
  const std::vector<double> angles{-180.0, -90.0, -10.0, 0.0, 45.0, 180.0};
  const std::vector<double> flat(angles.size() * 2, 0.0);
  std::vector<double> axes(6, 12.0);
  ZelkModel m = PlainModel();
  for (int r : {0, 2}) {
    m.registers[r] = ZelkRegisterModel{ZELK_POLAR, 6, axes.data(), nullptr, 6, angles.data(), flat.data()};
  }
  const std::vector<double> omni = testing::SplMap(scene.recv, scene.freqs, 2, 3, kUntouched);
  const std::vector<double> polar = ModelMap(m, scene.recv, scene.freqs, 2, 3);
  for (std::size_t i = 0; i < omni.size(); ++i) EXPECT_NEAR(polar[i], omni[i], 1e-11) << i;

  // One point, axis +x; band 1: -12 dB behind, 0 on axis, band 2: -6 dB at -90 (below), +3 at 45.
  testing::ResetLibrary();
  testing::StoreArray(1, kOnePoint, kFeetSpeed, 0.0, 0.0);
  const double px = static_cast<double>(static_cast<float>(Library().registers[0].points[0].xPos));
  const double py = static_cast<double>(static_cast<float>(Library().registers[0].points[0].yPos));
  const std::vector<double> rowAngles{-180.0, -90.0, 0.0, 45.0, 180.0};
  const std::vector<double> table{-12.0, -6.0, 0.0, 0.0, -12.0,  // band 1 against the angles
                                  -20.0, -6.0, 0.0, 3.0, -20.0};  // band 2
  const double axis = 0.0;
  m = PlainModel();
  m.registers[0] = ZelkRegisterModel{ZELK_POLAR, 1, &axis, nullptr, 5, rowAngles.data(), table.data()};
  struct Probe {
    double angle, band1, band2;
  };
  const Probe probes[] = {{0.0, 0.0, 0.0},    {-45.0, -3.0, -3.0},        {30.0, 0.0, 2.0},
                          {-90.0, -6.0, -6.0}, {112.5, -6.0, 3.0 - 11.5}, {179.0, -12.0 * 134.0 / 135.0, -20.0 + 23.0 / 135.0}};
  std::vector<float> recv;
  for (const Probe& p : probes) {
    recv.push_back(static_cast<float>(px + 15.0 * std::cos(p.angle * kPi / 180.0)));
    recv.push_back(static_cast<float>(py + 15.0 * std::sin(p.angle * kPi / 180.0)));
  }
  const std::vector<double> freqs{500.0, 2000.0};
  const std::vector<double> o = testing::SplMap(recv, freqs, 2, 1);
  const std::vector<double> s = ModelMap(m, recv, freqs, 2, 1);
  const std::size_t n = std::size(probes);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = std::atan2(recv[2 * i + 1] - py, recv[2 * i] - px) * 180.0 / kPi;
    // The float32 receivers sit within some 1e-5 degrees of the probe's angle.
    EXPECT_NEAR(s[i] - o[i], probes[i].band1, 1e-4) << a;
    EXPECT_NEAR(s[i + n] - o[i + n], probes[i].band2, 1e-4) << a;
  }
}

// The same physical scene with every option on, described in feet and in metres.
TEST_F(SplModel, FeetAndMetresAgree) {
  struct Unit {
    double speed, metresPerUnit;
  };
  const Unit units[] = {{kFeetSpeed, 0.3048}, {kMetreSpeed, 1.0}};
  std::vector<double> results[2];
  const std::vector<double> freqs{250.0, 1000.0, 4000.0};
  const double reflection[3] = {0.9, 0.8, 0.6};
  const double sensitivity[12] = {125, 125, 125, 125, 120, 120, 120, 120, 118, 118, 118, 118};
  for (int u = 0; u < 2; ++u) {
    testing::ResetLibrary();
    const double s = 1.0 / units[u].metresPerUnit;  // host units per metre
    std::vector<BoxPlan> boxes;
    for (int b = 0; b < 4; ++b) boxes.push_back(BoxPlan{0.35 * s, 2.0, 2.0 + 3.0 * b});
    testing::StoreArray(1, boxes, units[u].speed, 0.0, 9.0 * s);
    std::vector<double> axes;
    for (int b = 0; b < 4; ++b) axes.push_back(2.0 + 3.0 * b);
    ZelkModel m = PlainModel();
    m.air = ZELK_AIR_CONDITIONS;
    m.temperatureC = 18.0;
    m.humidityPct = 40.0;
    m.pressureKpa = 100.0;
    m.metresPerUnit = units[u].metresPerUnit;
    m.floor = 1;
    m.floorY = 0.5 * s;
    m.floorReflection = reflection;
    m.registers[0] = ZelkRegisterModel{ZELK_CARDIOID, 4, axes.data(), sensitivity, 0, nullptr, nullptr};
    std::vector<float> recv;
    for (int i = 0; i < 12; ++i) {
      recv.push_back(static_cast<float>((3.0 + 3.5 * i) * s));
      recv.push_back(static_cast<float>((1.7 + 0.2 * i) * s));
    }
    results[u] = ModelMap(m, recv, freqs, 3, 1);
  }
  for (std::size_t i = 0; i < results[0].size(); ++i) EXPECT_NEAR(results[0][i], results[1][i], 2e-3) << i;
}

// Every kernel the CPU runs and every thread count give the same map with all options on.
TEST_F(SplModel, KernelsAndThreadsAgree) {
  const MixedScene scene;
  scene.Store();
  const double reflection[2] = {0.8, 0.95};
  const std::vector<double> angles{-180.0, -30.0, 0.0, 60.0, 180.0};
  const std::vector<double> table{-15, -3, 0, -2, -15, -25, -6, 0, -4, -25};
  std::vector<double> axes(6, -5.0);
  std::vector<double> sens(12, 110.0);
  ModelOptions o{};
  o.air = AirAbsorption::kConditions;
  o.conditions = AirConditions{22.0, 35.0, 101.325};
  o.metresPerUnit = 0.3048;
  o.floor = 1;
  o.floorY = -10.0;
  o.floorReflection = reflection;
  o.registers[0] = RegisterModel{Directivity::kPolar, 6, axes.data(), sens.data(), 5, angles.data(), table.data()};
  o.registers[2] = RegisterModel{Directivity::kCardioid, 6, axes.data(), sens.data(), 0, nullptr, nullptr};
  LibraryState& lib = Library();
  ASSERT_EQ(CheckModelOptions(o, 2, 3, lib.registers), ModelFault::kNone);
  const int32_t nRecv = static_cast<int32_t>(scene.recv.size() / 2);
  auto run = [&](SplKernel kernel, int32_t threads) {
    std::vector<double> out(static_cast<std::size_t>(nRecv) * 2, kUntouched);
    EXPECT_TRUE(ContourSplWith(kernel, threads, nRecv, 2, 3, scene.recv.data(), scene.freqs.data(), out.data(),
                               lib.registers, lib.model, lib.splTables, nullptr, &o));
    return out;
  };
  const std::vector<double> portable = ExpectEveryKernelAgrees(run, false);
  EXPECT_EQ(portable[2], kUntouched);  // blank receiver
  EXPECT_EQ(portable[2 + nRecv], kUntouched);
  EXPECT_EQ(portable[8], -600.0);  // below the floor
}

// Geometry that is not finite (a receiver's y, an array's start, a box's angle) gives -600 in the
// cells it reaches with every directivity and in every kernel, as the plain map does, and never
// an index outside the polar table.
TEST_F(SplModel, NonFiniteGeometryReadsMinus600InEveryKernel) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    float recvY;    // of receiver 1 (receiver 2 stays ordinary)
    double startY;  // of the array
    double angle;   // of box 2
    bool allCells;  // every receiver reads -600, not only receiver 1
  };
  const Case cases[] = {
      {"receiver y NaN", std::numeric_limits<float>::quiet_NaN(), 5.0, 3.0, false},
      {"receiver y infinite", std::numeric_limits<float>::infinity(), 5.0, 3.0, false},
      {"receiver y -infinite", -std::numeric_limits<float>::infinity(), 5.0, 3.0, false},
      {"start y NaN", 1.0f, nan, 3.0, true},
      {"start y 1e300", 1.0f, 1e300, 3.0, true},
      {"start y infinite", 1.0f, inf, 3.0, true},
      {"box angle NaN", 1.0f, 5.0, nan, true},
  };
  const std::vector<double> angles{-180.0, -45.0, 0.0, 45.0, 180.0};
  const std::vector<double> table{-20, -6, 0, -6, -20, -24, -8, 0, -8, -24};
  const std::vector<double> axes{-10.0, -13.0};
  const std::vector<double> freqs{500.0, 2000.0};
  const double reflection[2] = {0.5, 0.5};
  LibraryState& lib = Library();
  for (const Case& c : cases) {
    testing::ResetLibrary();
    testing::StoreArray(1, {BoxPlan{1.0, 0.0, 80.0}, BoxPlan{1.0, 0.0, c.angle}}, kFeetSpeed, 0.0, c.startY);
    // Receiver 1 and an ordinary one beside it, then enough of them to fill a group of lanes.
    std::vector<float> recv{20.0f, c.recvY};
    for (int i = 0; i < 10; ++i) recv.insert(recv.end(), {15.0f + i, 2.0f - 0.5f * i});
    const int32_t nRecv = static_cast<int32_t>(recv.size() / 2);
    const std::vector<double> plain = testing::SplMap(recv, freqs, 2, 1, kUntouched);
    for (int directivity : {ZELK_OMNI, ZELK_CARDIOID, ZELK_POLAR}) {
      for (int floor : {0, 1}) {
        ModelOptions o{};
        o.floor = floor;
        o.floorY = -20.0;
        o.floorReflection = reflection;
        o.registers[0] = RegisterModel{static_cast<Directivity>(directivity), 2, axes.data(), nullptr, 5,
                                       angles.data(), table.data()};
        ASSERT_EQ(CheckModelOptions(o, 2, 1, lib.registers), ModelFault::kNone) << c.what;
        // Every kernel there is, those added later too: each value the CPU supports.
        for (int k = 0; k < 16; ++k) {
          const SplKernel kernel = static_cast<SplKernel>(k);
          if (!SplKernelSupported(kernel)) continue;
          std::vector<double> out(static_cast<std::size_t>(nRecv) * 2, kUntouched);
          EXPECT_TRUE(ContourSplWith(kernel, 1, nRecv, 2, 1, recv.data(), freqs.data(), out.data(), lib.registers,
                                     lib.model, lib.splTables, nullptr, &o));
          for (int32_t i = 0; i < nRecv; ++i) {
            for (int32_t j = 0; j < 2; ++j) {
              const std::size_t cell = static_cast<std::size_t>(i + j * nRecv);
              if (i == 0 || c.allCells) {
                EXPECT_EQ(out[cell], -600.0) << c.what << ", directivity " << directivity << ", floor " << floor
                                             << ", kernel " << k << ", receiver " << i + 1;
                EXPECT_EQ(plain[cell], -600.0) << c.what << ": the plain map, receiver " << i + 1;
              } else {
                EXPECT_TRUE(std::isfinite(out[cell]) && out[cell] > -600.0) << c.what << ", kernel " << k;
              }
            }
          }
        }
      }
    }
  }
  EXPECT_TRUE(log_.messages().empty());
}

// A record the engine cannot use shows its one message and writes nothing.
TEST_F(SplModel, BadRecordsAreRefusedWithTheirMessage) {
  testing::StoreArray(1, {BoxPlan{1.0}, BoxPlan{1.0, 0.0, 10.0}}, kFeetSpeed, 0.0, 5.0);
  const double axes[2] = {0.0, -10.0};
  const double nanAxes[2] = {0.0, NAN};
  const double r1[1] = {1.2};
  const double negative[1] = {-0.01};
  const double badAngles[3] = {-180.0, 20.0, 170.0};
  const double unsorted[3] = {-180.0, 20.0, 20.0};
  const double farAngle[3] = {-180.0, 1e84, 180.0};  // beyond what a count of hundredths can hold
  const double levels[3] = {0.0, 0.0, 0.0};
  const double sens[2] = {120.0, 120.0};
  struct Case {
    const char* what;
    void (*edit)(ZelkModel&);
    const char* message;
  };
  static const double* sA = axes;
  static const double* sNan = nanAxes;
  static const double* sR1 = r1;
  static const double* sNeg = negative;
  static const double* sBad = badAngles;
  static const double* sUns = unsorted;
  static const double* sFar = farAngle;
  static const double* sLev = levels;
  static const double* sSens = sens;
  static const int32_t onePoint[1] = {1};
  static const int32_t twoPoints[1] = {2};
  static const double nanXY[4] = {0.0, 1.0, NAN, 2.0};
  static const int32_t* sOnePoint = onePoint;
  static const int32_t* sTwoPoints = twoPoints;
  static const double* sNanXY = nanXY;
  const Case cases[] = {
      {"version", [](ZelkModel& m) { m.version = 3; }, "Model version not supported"},
      {"solid lines missing", [](ZelkModel& m) { m.nSolidLines = 1; },
       "Solid lines missing, of fewer than 2 points or not finite"},
      {"solid line of one point", [](ZelkModel& m) { m.nSolidLines = 1; m.solidPoints = sOnePoint; m.solidXY = sA; },
       "Solid lines missing, of fewer than 2 points or not finite"},
      {"solid line not finite", [](ZelkModel& m) { m.nSolidLines = 1; m.solidPoints = sTwoPoints; m.solidXY = sNanXY; },
       "Solid lines missing, of fewer than 2 points or not finite"},
      {"solid lines negative", [](ZelkModel& m) { m.nSolidLines = -1; m.solidPoints = sTwoPoints; m.solidXY = sA; },
       "Solid lines missing, of fewer than 2 points or not finite"},
      {"air kind", [](ZelkModel& m) { m.air = 7; }, "Air absorption settings out of range"},
      {"air coefficients missing", [](ZelkModel& m) { m.air = ZELK_AIR_COEFFICIENTS; },
       "Air absorption settings out of range"},
      {"negative coefficient", [](ZelkModel& m) { m.air = ZELK_AIR_COEFFICIENTS; m.airDbPerUnit = sNeg; },
       "Air absorption settings out of range"},
      {"humidity", [](ZelkModel& m) { m.air = ZELK_AIR_CONDITIONS; m.humidityPct = 101.0; m.pressureKpa = 101.0;
                                      m.metresPerUnit = 1.0; }, "Air absorption settings out of range"},
      {"unit", [](ZelkModel& m) { m.air = ZELK_AIR_CONDITIONS; m.humidityPct = 50.0; m.pressureKpa = 101.0; },
       "Metres per length unit missing"},
      {"calibration without unit",
       [](ZelkModel& m) { m.registers[0] = ZelkRegisterModel{ZELK_OMNI, 2, nullptr, sSens, 0, nullptr, nullptr}; },
       "Metres per length unit missing"},
      {"reflection", [](ZelkModel& m) { m.floor = 1; m.floorReflection = sR1; },
       "Floor height or reflection out of range"},
      {"floor height", [](ZelkModel& m) { m.floor = 1; m.floorY = NAN; m.floorReflection = sA; },
       "Floor height or reflection out of range"},
      {"directivity", [](ZelkModel& m) { m.registers[0].directivity = 3; }, "Unknown directivity or box axis missing"},
      {"axes missing", [](ZelkModel& m) { m.registers[0] = ZelkRegisterModel{ZELK_CARDIOID, 2, nullptr, nullptr, 0,
                                                                             nullptr, nullptr}; },
       "Unknown directivity or box axis missing"},
      {"axis NaN", [](ZelkModel& m) { m.registers[0] = ZelkRegisterModel{ZELK_CARDIOID, 2, sNan, nullptr, 0, nullptr,
                                                                         nullptr}; },
       "Unknown directivity or box axis missing"},
      {"polar ends", [](ZelkModel& m) { m.registers[0] = ZelkRegisterModel{ZELK_POLAR, 2, sA, nullptr, 3, sBad, sLev}; },
       "Polar table angles must rise from -180 to 180 in hundredths of a degree"},
      {"polar order", [](ZelkModel& m) { m.registers[0] = ZelkRegisterModel{ZELK_POLAR, 2, sA, nullptr, 3, sUns, sLev}; },
       "Polar table angles must rise from -180 to 180 in hundredths of a degree"},
      {"polar angle far out", [](ZelkModel& m) { m.registers[0] = ZelkRegisterModel{ZELK_POLAR, 2, sA, nullptr, 3, sFar,
                                                                                    sLev}; },
       "Polar table angles must rise from -180 to 180 in hundredths of a degree"},
      // Levels the kernel's powers of 2 would cut silently (1e308 dB read 2394 dB).
      {"polar level beyond 1000 dB",
       [](ZelkModel& m) {
         static const double angles[3] = {-180.0, 0.0, 180.0};
         static const double loud[3] = {0.0, 1e308, 0.0};
         m.registers[0] = ZelkRegisterModel{ZELK_POLAR, 2, sA, nullptr, 3, angles, loud};
       },
       "Polar or sensitivity level out of range"},
      {"sensitivity beyond 1000 dB",
       [](ZelkModel& m) {
         static const double loud[2] = {120.0, -1001.0};
         m.metresPerUnit = 0.3048;
         m.registers[0] = ZelkRegisterModel{ZELK_OMNI, 2, nullptr, loud, 0, nullptr, nullptr};
       },
       "Polar or sensitivity level out of range"},
      {"too few boxes", [](ZelkModel& m) { m.registers[0] = ZelkRegisterModel{ZELK_CARDIOID, 1, sA, nullptr, 0,
                                                                              nullptr, nullptr}; },
       "A point's box has no model entry"},
  };
  const std::vector<float> recv{20.0f, 0.0f};
  for (const Case& c : cases) {
    log_.clear();
    ZelkModel m = PlainModel();
    c.edit(m);
    const std::vector<double> out = ModelMap(m, recv, {1000.0}, 1, 1);
    EXPECT_EQ(out[0], kUntouched) << c.what;
    ASSERT_EQ(log_.messages().size(), 1u) << c.what;
    EXPECT_EQ(log_.messages()[0].first, c.message) << c.what;
    EXPECT_EQ(log_.messages()[0].second, "spModel") << c.what;
  }
  // No record at all (the header forbids it): its message, not a crash.
  log_.clear();
  {
    const int32_t one = 1;
    double out = kUntouched;
    const float xy[2] = {20.0f, 0.0f};
    const double f = 1000.0;
    ZELK_CONTOUR_SPL_MODEL(nullptr, &one, &one, &one, xy, &f, &out);
    EXPECT_EQ(out, kUntouched);
    ASSERT_EQ(log_.messages().size(), 1u);
    EXPECT_EQ(log_.messages()[0].first, "Model record missing");
  }
  // A record of version 1 ends before the solid lines: they are not read.
  log_.clear();
  ZelkModel v1 = PlainModel();
  v1.version = 1;
  v1.nSolidLines = -5;
  EXPECT_EQ(ModelMap(v1, recv, {1000.0}, 1, 1)[0], testing::SplMap(recv, {1000.0}, 1, 1)[0]);
  EXPECT_TRUE(log_.messages().empty());
  // Options of a register that holds no array are not read.
  log_.clear();
  ZelkModel m = PlainModel();
  m.registers[3].directivity = 9;
  EXPECT_NE(ModelMap(m, recv, {1000.0}, 1, 1)[0], kUntouched);
  EXPECT_TRUE(log_.messages().empty());
}

}  // namespace
}  // namespace zelk
