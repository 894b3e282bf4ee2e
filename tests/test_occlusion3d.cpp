// Solid lines in the map in three dimensions, where each line stands for a solid running across
// the room (along z): receivers in an array's own plane against the section's shadowed map, bit
// for bit; a balcony deck's shadow at receivers displaced in z against the barrier term of the
// unfolded path over its edge; a turned array's shadow; a floor image blocked by a tier; lines
// that block nothing; a left and right pair under one deck symmetric in z; feet and metres;
// every kernel and thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boundary/library_state.h"
#include "prediction/map/spl_fast.h"
#include "prediction/map/spl_map.h"
#include "prediction/map/spl_map3d.h"
#include "prediction/model/spl_model.h"
#include "support/fixtures.h"
#include "support/model_maps.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

using testing::BoxPlan;
using testing::kFeetSpeed;
using testing::kMetreSpeed;
using testing::BarrierDb;
using testing::kPi;
using testing::ExpectEveryKernelAgrees;
using testing::kUntouched;
using testing::Map3d;
using testing::ModelMap;
using testing::PlainMap3d;
using testing::SolidRecord;

const std::vector<BoxPlan> kOnePoint{BoxPlan{0.001}};

struct Point3 {
  double x, y, z;
};

// The least path from s to r over the line through either end of a polyline parallel to z,
// unfolded: sqrt((|s E| + |E r|)^2 + (zs - zr)^2) with the legs on (x, y), less the straight path.
double Detour3d(const std::vector<double>& line, const Point3& s, const Point3& r) {
  const std::size_t last = line.size() - 2;
  const double dz = r.z - s.z;
  double best = 1e300;
  for (std::size_t e : {std::size_t{0}, last}) {
    const double legs = std::hypot(line[e] - s.x, line[e + 1] - s.y) + std::hypot(r.x - line[e], r.y - line[e + 1]);
    best = std::min(best, std::sqrt(legs * legs + dz * dz));
  }
  return best - std::sqrt((r.x - s.x) * (r.x - s.x) + (r.y - s.y) * (r.y - s.y) + dz * dz);
}

class Occlusion3d : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetLibrary(); }
  void TearDown() override { testing::ResetLibrary(); }
  // The stored point of a one-point register as the map reads it (float32).
  static void PointOf(int reg, double& x, double& y) {
    x = static_cast<double>(static_cast<float>(Library().registers[reg - 1].points[0].xPos));
    y = static_cast<double>(static_cast<float>(Library().registers[reg - 1].points[0].yPos));
  }
  testing::MessageLog log_;
};

// A balcony deck at 10 ft from 30 to 80 ft, across the whole room.
const std::vector<double> kDeck{30.0, 10.0, 80.0, 10.0};

// Every option of the model on, two arrays and three solid lines (the deck, a raked tier and a
// back wall): in the arrays' plane (azimuth 0, horizontally omni, any pivot) the map in three
// dimensions is the section's, shadows and floor images included, bit for bit.
TEST_F(Occlusion3d, ReceiversInTheArraysPlaneReadTheSectionsShadowsBitForBit) {
  std::vector<BoxPlan> hang;
  for (int b = 0; b < 6; ++b) hang.push_back(BoxPlan{1.2, 3.0, 80.0 + 4.0 * b, 0.0, 1e-4 * b, 1.0 - 0.1 * b});
  testing::StoreArray(1, hang, kFeetSpeed, 0.0, 20.0);
  testing::StoreArray(3, {BoxPlan{0.9, 0.0, 95.0}, BoxPlan{0.9, 0.0, 100.0}}, kFeetSpeed, 5.0, 2.0);
  SolidRecord r({kDeck, {45.0, 0.0, 90.0, 6.0, 90.0, 30.0}, {100.0, 0.0, 100.0, 40.0}});
  const double reflection[2] = {0.8, 0.95};
  const std::vector<double> angles{-180.0, -30.0, 0.0, 60.0, 180.0};
  const std::vector<double> table{-15, -3, 0, -2, -15, -25, -6, 0, -4, -25};
  const std::vector<double> axes1(6, -5.0), axes3(2, -10.0), sens(12, 110.0);
  r.m.air = ZELK_AIR_CONDITIONS;
  r.m.temperatureC = 22.0;
  r.m.humidityPct = 35.0;
  r.m.pressureKpa = 101.325;
  r.m.metresPerUnit = 0.3048;
  r.m.floor = 1;
  r.m.floorY = 0.0;
  r.m.floorReflection = reflection;
  r.m.registers[0] = ZelkRegisterModel{ZELK_POLAR, 6, axes1.data(), sens.data(), 5, angles.data(), table.data()};
  r.m.registers[2] = ZelkRegisterModel{ZELK_CARDIOID, 2, axes3.data(), nullptr, 0, nullptr, nullptr};
  // Under the deck, on the tier, behind the wall, in view, below the floor, and one blank.
  std::vector<float> section;
  for (int i = 0; i < 29; ++i) {
    section.push_back(static_cast<float>(4.0 + 3.7 * i));
    section.push_back(static_cast<float>(1.0 + 0.83 * (i % 13)));
  }
  section.insert(section.end(), {60.0f, -1.0f, -2.0e6f, 0.0f});
  const std::vector<double> freqs{125.0, 2000.0, 250.0, 0.0, 500.0, 8000.0};
  const std::vector<double> want = ModelMap(r.m, section, freqs, 2, 3);
  // The section's lines shadow some of these receivers: the comparison is not over clear paths alone.
  SolidRecord clear({});
  clear.m = r.m;
  clear.m.nSolidLines = 0;
  const std::vector<double> unshadowed = ModelMap(clear.m, section, freqs, 2, 3);
  int differ = 0;
  for (std::size_t i = 0; i < want.size(); ++i) differ += want[i] != unshadowed[i] ? 1 : 0;
  EXPECT_GT(differ, 10);

  ZelkMap3d m = PlainMap3d(&r.m);
  m.arrays[0] = ZelkPlacement{-3.5, 0.0, 7.0, ZELK_OMNI, 0, nullptr, nullptr};
  m.arrays[2] = ZelkPlacement{-3.5, 0.0, -11.0, ZELK_OMNI, 0, nullptr, nullptr};
  std::vector<float> recv;
  for (std::size_t i = 0; i < section.size(); i += 2) recv.insert(recv.end(), {section[i], section[i + 1], -3.5f});
  const int32_t nRecv = static_cast<int32_t>(recv.size() / 3), nBands = 2, nFreqs = 3;
  std::vector<double> space(want.size(), kUntouched);
  ZELK_CONTOUR_SPL_3D(&m, &nRecv, &nBands, &nFreqs, recv.data(), freqs.data(), space.data());
  EXPECT_EQ(0, std::memcmp(want.data(), space.data(), want.size() * sizeof(double)));
  EXPECT_EQ(space[nRecv - 1], kUntouched);  // blank
  EXPECT_EQ(space[nRecv - 2], -600.0);      // below the floor
  EXPECT_TRUE(log_.messages().empty());
}

// Under the deck, at the point's z and displaced across the room, the shadowed term loses the
// barrier term of the unfolded path's detour; receivers in view keep their level bit for bit.
TEST_F(Occlusion3d, BalconyShadowAcrossTheRoomIsTheBarrierTermOfTheUnfoldedPath) {
  testing::StoreArray(1, kOnePoint, kFeetSpeed, 0.0, 20.0);
  Point3 s{};
  PointOf(1, s.x, s.y);
  s.z = 2.0;
  const SolidRecord none({});
  const SolidRecord deck({kDeck});
  ZelkMap3d free = PlainMap3d(&none.m);
  free.arrays[0] = ZelkPlacement{s.z, 0.0, 0.0, ZELK_OMNI, 0, nullptr, nullptr};
  ZelkMap3d occluded = free;
  occluded.model = &deck.m;
  struct Case {
    Point3 r;
    bool shadowed;
  };
  // Under the deck at the point's z, then 5, 20 and 60 ft to either side of it; in view above
  // the deck, in front of it and far to the side (the path crosses the edge's line in the open).
  const Case cases[] = {
      {{60.0, 4.0, 2.0}, true},   {{60.0, 4.0, 7.0}, true},   {{60.0, 4.0, -3.0}, true},
      {{60.0, 4.0, 22.0}, true},  {{60.0, 4.0, -18.0}, true}, {{60.0, 4.0, 62.0}, true},
      {{75.0, 2.0, -40.0}, true}, {{50.0, 15.0, 9.0}, false}, {{20.0, 3.0, -30.0}, false},
      {{35.0, 5.0, 80.0}, false},
  };
  std::vector<float> recv;
  for (const Case& c : cases) {
    recv.insert(recv.end(), {static_cast<float>(c.r.x), static_cast<float>(c.r.y), static_cast<float>(c.r.z)});
  }
  const std::vector<double> freqs{125.0, 1000.0, 4000.0};
  const std::vector<double> a = Map3d(free, recv, freqs), b = Map3d(occluded, recv, freqs);
  const std::size_t n = std::size(cases);
  for (std::size_t i = 0; i < n; ++i) {
    const double z = Detour3d(kDeck, s, cases[i].r);
    for (std::size_t j = 0; j < freqs.size(); ++j) {
      const double loss = a[i + j * n] - b[i + j * n];
      if (cases[i].shadowed) {
        EXPECT_NEAR(loss, BarrierDb(z, freqs[j], kFeetSpeed), 1e-9) << i << " at " << freqs[j] << " Hz";
      } else {
        EXPECT_EQ(b[i + j * n], a[i + j * n]) << i << " at " << freqs[j] << " Hz";
      }
    }
  }
  // Deep in the shadow: well below the level in view, more at 4 kHz than at 125 Hz.
  EXPECT_GT(a[2 * n] - b[2 * n], 10.0);
  EXPECT_GT(a[2 * n] - b[2 * n], a[0] - b[0] + 4.0);
  // Displaced across the room behind the same edge, the path difference shrinks (the straight
  // path and the path over the edge both gain the same dz): less loss, and the same on either side.
  EXPECT_LT(a[3 + 2 * n] - b[3 + 2 * n], a[2 * n] - b[2 * n]);
  EXPECT_LT(a[5 + 2 * n] - b[5 + 2 * n], a[3 + 2 * n] - b[3 + 2 * n]);
  EXPECT_NEAR(a[1 + 2 * n] - b[1 + 2 * n], a[2 + 2 * n] - b[2 + 2 * n], 1e-9);
  EXPECT_NEAR(a[3 + 2 * n] - b[3 + 2 * n], a[4 + 2 * n] - b[4 + 2 * n], 1e-9);
  EXPECT_TRUE(log_.messages().empty());
}

// A turned array: its points stand in the room where the turn puts them, and the solids are
// the room's; the shadow follows the point's place in the room, not its place in the section.
TEST_F(Occlusion3d, ATurnedArraysShadowFollowsItsPointsInTheRoom) {
  testing::StoreArray(1, kOnePoint, kFeetSpeed, 0.0, 20.0);
  double px = 0.0, py = 0.0;
  PointOf(1, px, py);
  const double azimuth = 40.0, pivot = -12.0, z0 = 5.0;
  const double a = azimuth * kPi / 180.0;
  const Point3 s{pivot + (px - pivot) * std::cos(a), py, z0 + (px - pivot) * std::sin(a)};
  // A deck near enough that the turn moves the point from under it to in front of it.
  const std::vector<double> low{4.0, 12.0, 60.0, 12.0};
  const SolidRecord none({});
  const SolidRecord deck({low});
  ZelkMap3d free = PlainMap3d(&none.m);
  free.arrays[0] = ZelkPlacement{z0, azimuth, pivot, ZELK_OMNI, 0, nullptr, nullptr};
  ZelkMap3d occluded = free;
  occluded.model = &deck.m;
  const Point3 receivers[] = {{40.0, 3.0, 20.0}, {55.0, 6.0, 40.0}, {30.0, 8.0, -10.0}, {70.0, 2.0, 5.0}};
  std::vector<float> recv;
  for (const Point3& r : receivers) {
    recv.insert(recv.end(), {static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.z)});
  }
  const std::vector<double> freqs{500.0, 4000.0};
  const std::vector<double> f = Map3d(free, recv, freqs), o = Map3d(occluded, recv, freqs);
  const std::size_t n = std::size(receivers);
  for (std::size_t i = 0; i < n; ++i) {
    const Point3 r{recv[3 * i], recv[3 * i + 1], recv[3 * i + 2]};
    const double z = Detour3d(low, s, r);
    for (std::size_t j = 0; j < freqs.size(); ++j) {
      // float32 receivers and the turn's rounding: well inside a thousandth of a dB.
      EXPECT_NEAR(f[i + j * n] - o[i + j * n], BarrierDb(z, freqs[j], kFeetSpeed), 1e-6) << i;
    }
  }
  EXPECT_GT(f[n] - o[n], 10.0);
}

// A tier shadows the floor image's path across the room: the term over its edge, unfolded, with
// the reflection's factor; the floor's own line reflects and does not shadow.
TEST_F(Occlusion3d, FloorImagesAreShadowedByATierAcrossTheRoom) {
  testing::StoreArray(1, kOnePoint, kFeetSpeed, 0.0, 20.0);
  double px = 0.0, py = 0.0;
  PointOf(1, px, py);
  const double reflection = 0.8, freq = 1000.0, z0 = -4.0;
  const double k = freq * kTwoPiSingle / kFeetSpeed;
  const std::vector<double> floorLine{-10.0, 0.0, 100.0, 0.0};
  const std::vector<double> tier{50.0, 2.0, 100.0, 2.0};
  SolidRecord with({floorLine, tier});
  with.m.floor = 1;
  with.m.floorY = 0.0;
  with.m.floorReflection = &reflection;
  ZelkMap3d m = PlainMap3d(&with.m);
  m.arrays[0] = ZelkPlacement{z0, 0.0, 0.0, ZELK_OMNI, 0, nullptr, nullptr};
  const Point3 receivers[] = {{60.0, 3.0, 11.0}, {58.0, 2.6, -30.0}};  // the tier alone blocks the image
  std::vector<float> recv;
  for (const Point3& r : receivers) {
    recv.insert(recv.end(), {static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.z)});
  }
  const std::vector<double> out = Map3d(m, recv, {freq});
  for (std::size_t i = 0; i < std::size(receivers); ++i) {
    const Point3 r{recv[3 * i], recv[3 * i + 1], recv[3 * i + 2]};
    const Point3 image{px, -py, z0};
    const double dz = r.z - z0;
    const double d1 = std::sqrt((r.x - px) * (r.x - px) + (r.y - py) * (r.y - py) + dz * dz);
    const double d2 = std::sqrt((r.x - px) * (r.x - px) + (r.y + py) * (r.y + py) + dz * dz);
    const double z = Detour3d(tier, image, r);
    const double barrier = std::pow(10.0, -BarrierDb(z, freq, kFeetSpeed) / 20.0);
    const std::complex<double> p =
        std::polar(1.0 / d1, -k * d1) + reflection * barrier * std::polar(1.0 / d2, -k * (d2 + z));
    EXPECT_NEAR(out[i], 20.0 * std::log10(std::abs(p)), 1e-6) << i;
  }
}

// Lines in no path leave every option's map bit for bit, with turned arrays off the centre.
TEST_F(Occlusion3d, LinesThatBlockNothingLeaveTheMapBitForBit) {
  std::vector<BoxPlan> hang;
  for (int b = 0; b < 6; ++b) hang.push_back(BoxPlan{1.2, 3.0, 80.0 + 4.0 * b});
  testing::StoreArray(1, hang, kFeetSpeed, 0.0, 20.0);
  testing::StoreArray(2, hang, kFeetSpeed, 0.0, 20.0);
  const double reflection[2] = {0.9, 0.7};
  SolidRecord away({{-50.0, -5.0, -50.0, 60.0}, {-10.0, 300.0, 90.0, 310.0, 95.0, 200.0}});
  SolidRecord none({});
  for (SolidRecord* r : {&away, &none}) {
    r->m.air = ZELK_AIR_CONDITIONS;
    r->m.temperatureC = 20.0;
    r->m.humidityPct = 40.0;
    r->m.pressureKpa = 101.325;
    r->m.metresPerUnit = 0.3048;
    r->m.floor = 1;
    r->m.floorY = 0.0;
    r->m.floorReflection = reflection;
  }
  std::vector<float> recv;
  for (int i = 0; i < 23; ++i) {
    recv.insert(recv.end(), {static_cast<float>(5.0 + 3.1 * i), static_cast<float>(1.0 + 0.4 * (i % 7)),
                             static_cast<float>(-30.0 + 2.7 * i)});
  }
  ZelkMap3d a = PlainMap3d(&away.m), b = PlainMap3d(&none.m);
  for (ZelkMap3d* m : {&a, &b}) {
    m->arrays[0] = ZelkPlacement{-15.0, 10.0, 0.0, ZELK_CARDIOID, 0, nullptr, nullptr};
    m->arrays[1] = ZelkPlacement{15.0, -10.0, 0.0, ZELK_CARDIOID, 0, nullptr, nullptr};
  }
  const std::vector<double> freqs{125.0, 4000.0};
  const std::vector<double> with = Map3d(a, recv, freqs), without = Map3d(b, recv, freqs);
  EXPECT_EQ(0, std::memcmp(with.data(), without.data(), with.size() * sizeof(double)));
}

// A left and a right hang turned inward under one deck: the map is symmetric in z, shadows too.
TEST_F(Occlusion3d, LeftAndRightHangsUnderADeckGiveAMapSymmetricInZ) {
  std::vector<BoxPlan> hang;
  for (int b = 0; b < 6; ++b) hang.push_back(BoxPlan{1.1, 3.0, 88.0 + 3.0 * b});
  testing::StoreArray(1, hang, kFeetSpeed, 2.0, 25.0);
  testing::StoreArray(2, hang, kFeetSpeed, 2.0, 25.0);
  const double reflection[2] = {0.7, 0.7};
  SolidRecord r({kDeck, {0.0, 0.0, 120.0, 12.0}});
  r.m.floor = 1;
  r.m.floorReflection = reflection;
  ZelkMap3d m = PlainMap3d(&r.m);
  m.arrays[0] = ZelkPlacement{-18.0, 8.0, 2.0, ZELK_CARDIOID, 0, nullptr, nullptr};
  m.arrays[1] = ZelkPlacement{18.0, -8.0, 2.0, ZELK_CARDIOID, 0, nullptr, nullptr};
  std::vector<float> recv;
  for (float x : {20.0f, 47.5f, 65.0f, 90.0f}) {
    for (float y : {4.0f, 9.0f, 13.0f}) {
      for (float z : {0.0f, 3.0f, 18.0f, 40.0f}) {
        recv.insert(recv.end(), {x, y, z});
        recv.insert(recv.end(), {x, y, -z});
      }
    }
  }
  const std::vector<double> freqs{250.0, 4000.0};
  const std::vector<double> out = Map3d(m, recv, freqs);
  const SolidRecord none({});
  ZelkMap3d open = m;
  open.model = &none.m;
  const std::vector<double> clear = Map3d(open, recv, freqs);
  const std::size_t n = recv.size() / 3;
  int shadowed = 0;
  for (std::size_t j = 0; j < freqs.size(); ++j) {
    for (std::size_t i = 0; i < n; i += 2) {
      EXPECT_NEAR(out[i + j * n], out[i + 1 + j * n], 1e-9) << "receiver " << i << " band " << j;
      shadowed += out[i + j * n] < clear[i + j * n] - 3.0 ? 1 : 0;
    }
  }
  EXPECT_GT(shadowed, 5);  // the deck does shadow part of the room
}

TEST_F(Occlusion3d, FeetAndMetresAgree) {
  const double metresPerUnit[2] = {0.3048, 1.0};
  const double speeds[2] = {kFeetSpeed, kMetreSpeed};
  std::vector<double> results[2];
  for (int u = 0; u < 2; ++u) {
    testing::ResetLibrary();
    const double s = 1.0 / metresPerUnit[u];  // host units per metre
    testing::StoreArray(1, {BoxPlan{0.35 * s, 2.0, 4.0}, BoxPlan{0.35 * s, 2.0, 8.0}}, speeds[u], 0.0, 9.0 * s);
    SolidRecord r({{9.0 * s, 3.0 * s, 25.0 * s, 3.5 * s}, {9.0 * s, 3.0 * s, 9.0 * s, 2.5 * s}});
    const double reflection[2] = {0.9, 0.9};  // one per band
    r.m.floor = 1;
    r.m.floorY = 0.0;
    r.m.floorReflection = reflection;
    r.m.metresPerUnit = metresPerUnit[u];
    ZelkMap3d m = PlainMap3d(&r.m);
    m.arrays[0] = ZelkPlacement{-2.0 * s, 12.0, 1.0 * s, ZELK_CARDIOID, 0, nullptr, nullptr};
    std::vector<float> recv;
    for (int i = 0; i < 12; ++i) {
      recv.insert(recv.end(), {static_cast<float>((4.0 + 1.8 * i) * s), static_cast<float>((1.2 + 0.05 * i) * s),
                               static_cast<float>((-6.0 + 1.1 * i) * s)});
    }
    results[u] = Map3d(m, recv, {250.0, 4000.0});
  }
  for (std::size_t i = 0; i < results[0].size(); ++i) EXPECT_NEAR(results[0][i], results[1][i], 2e-3) << i;
}

// Every kernel the CPU runs and every thread count give the same shadowed map; AVX-512 gives
// AVX2's bits.
TEST_F(Occlusion3d, KernelsAndThreadsAgree) {
  std::vector<BoxPlan> hang;
  for (int b = 0; b < 6; ++b) hang.push_back(BoxPlan{1.2, 3.0, 80.0 + 4.0 * b});
  testing::StoreArray(1, hang, kFeetSpeed, 0.0, 20.0);
  testing::StoreArray(2, hang, kFeetSpeed, 0.0, 20.0);
  const int32_t counts[2] = {2, 3};
  const double xy[10] = {30.0, 3.0, 90.0, 3.0, 40.0, 0.0, 40.0, 2.0, 55.0, 2.5};
  const double reflection[3] = {0.9, 0.8, 0.7};
  ModelOptions o{};
  o.floor = 1;
  o.floorY = 0.0;
  o.floorReflection = reflection;
  o.nSolidLines = 2;
  o.solidPoints = counts;
  o.solidXY = xy;
  LibraryState& lib = Library();
  ASSERT_EQ(CheckModelOptions(o, 3, 1, lib.registers), ModelFault::kNone);
  Placements placements{};
  placements.arrays[0] = ArrayPlacement{-10.0, 12.0, 0.0, Directivity::kCardioid, 0, nullptr, nullptr};
  placements.arrays[1] = ArrayPlacement{10.0, -12.0, 0.0, Directivity::kOmni, 0, nullptr, nullptr};
  ASSERT_EQ(CheckPlacements(placements, 3, lib.registers), PlacementFault::kNone);
  std::vector<float> recv;
  for (int i = 0; i < 37; ++i) {
    recv.insert(recv.end(), {static_cast<float>(5.0 + 2.1 * i), static_cast<float>(1.0 + 0.37 * (i % 11)),
                             static_cast<float>(-20.0 + 1.3 * i)});
  }
  const std::vector<double> freqs{125.0, 1000.0, 4000.0};
  const int32_t nRecv = static_cast<int32_t>(recv.size() / 3);
  auto run = [&](SplKernel kernel, int32_t threads) {
    std::vector<double> out(static_cast<std::size_t>(nRecv) * 3, kUntouched);
    EXPECT_TRUE(ContourSpl3d(kernel, SplThreading{threads, 1}, nRecv, 3, 1, recv.data(), freqs.data(), out.data(),
                             lib.registers, lib.model, lib.splTables, nullptr, &o, placements));
    return out;
  };
  ExpectEveryKernelAgrees(run, true);
}

}  // namespace
}  // namespace zelk
