// Solid lines in the extended SPL map against the barrier term they follow: one point and a
// balcony deck, receivers in view (unchanged bit for bit, also beside shadowed ones in one group
// of lanes), deep in the shadow (the term of the detour over the deck's edge, deeper at 4 kHz
// than at 125 Hz), on the shadow's boundary (10 log10 3 = 4.77 dB); a floor image blocked by a
// tier and by a wall before its reflection, the floor's own line no shadow; feet and metres;
// every kernel and thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boundary/library_state.h"
#include "prediction/eq/stack_eq.h"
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
using testing::BarrierDb;
using testing::ExpectEveryKernelAgrees;
using testing::kUntouched;
using testing::ModelMap;
using testing::SolidRecord;

const std::vector<BoxPlan> kOnePoint{BoxPlan{0.001}};

using Line = std::vector<double>;  // x, y pairs

// The least path over either end of a line from a to b, less the straight path.
double Detour(const std::vector<double>& line, double ax, double ay, double bx, double by) {
  const std::size_t last = line.size() - 2;
  double best = 1e300;
  for (std::size_t e : {std::size_t{0}, last}) {
    best = std::min(best, std::hypot(line[e] - ax, line[e + 1] - ay) + std::hypot(bx - line[e], by - line[e + 1]));
  }
  return best - std::hypot(bx - ax, by - ay);
}

class Occlusion : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetLibrary();
    testing::StoreArray(1, kOnePoint, kFeetSpeed, 0.0, 20.0);
    const LibraryState& lib = Library();
    px_ = static_cast<double>(static_cast<float>(lib.registers[0].points[0].xPos));
    py_ = static_cast<double>(static_cast<float>(lib.registers[0].points[0].yPos));
  }
  void TearDown() override { testing::ResetLibrary(); }
  double px_ = 0.0, py_ = 0.0;
  testing::MessageLog log_;
};

// A balcony deck at 10 ft from 30 to 80 ft, the point at 20 ft: the seats under it are shadowed.
const Line kDeck{{30.0, 10.0, 80.0, 10.0}};

TEST_F(Occlusion, ShadowUnderABalconyIsTheBarrierTermOfItsDetour) {
  // Under the deck (shadowed), then in view: above it, in front of it, and between the deck's
  // edge and the point's line through it, all in one group of lanes.
  const std::vector<float> recv{60.0f, 4.0f, 75.0f, 2.0f, 45.0f, 6.0f, 50.0f, 15.0f, 20.0f, 3.0f, 70.0f, 11.0f,
                                25.0f, 0.0f, 35.0f, 5.0f};
  const bool shadowed[] = {true, true, true, false, false, false, false, false};
  const std::vector<double> freqs{125.0, 1000.0, 4000.0};
  const SolidRecord none({});
  const SolidRecord deck({kDeck});
  const std::vector<double> free = ModelMap(none.m, recv, freqs);
  const std::vector<double> occluded = ModelMap(deck.m, recv, freqs);
  const std::size_t n = recv.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const double z = Detour(kDeck, px_, py_, recv[2 * i], recv[2 * i + 1]);
    for (std::size_t j = 0; j < freqs.size(); ++j) {
      const double loss = free[i + j * n] - occluded[i + j * n];
      if (shadowed[i]) {
        EXPECT_NEAR(loss, BarrierDb(z, freqs[j], kFeetSpeed), 1e-9) << i << " at " << freqs[j] << " Hz";
      } else {
        EXPECT_EQ(occluded[i + j * n], free[i + j * n]) << i << " at " << freqs[j] << " Hz";
      }
    }
  }
  // Deep in the shadow: well below its level in view, and more so at 4 kHz than at 125 Hz.
  const double low = free[1] - occluded[1], high = free[1 + 2 * n] - occluded[1 + 2 * n];
  EXPECT_GT(high, 10.0);
  EXPECT_GT(high, low + 4.0);
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(Occlusion, GrazingTheEdgeLosesTheBarrierTermAtZeroDetour) {
  // The point's line through the deck's edge (30, 10), 40 ft on; a thousandth of a foot above it
  // (under the deck) is the shadow's boundary, a thousandth below it is in view.
  const double ex = 30.0 - px_, ey = 10.0 - py_, len = std::hypot(ex, ey);
  const double bx = 30.0 + 40.0 * ex / len, by = 10.0 + 40.0 * ey / len;
  const std::vector<float> recv{static_cast<float>(bx), static_cast<float>(by + 1e-3), static_cast<float>(bx),
                                static_cast<float>(by - 1e-3)};
  const SolidRecord none({});
  const SolidRecord deck({kDeck});
  const std::vector<double> free = ModelMap(none.m, recv, {125.0});
  const std::vector<double> occluded = ModelMap(deck.m, recv, {125.0});
  EXPECT_NEAR(free[0] - occluded[0], 10.0 * std::log10(3.0), 1e-3);  // 4.77 dB: a knife edge at grazing
  EXPECT_EQ(occluded[1], free[1]);
}

TEST_F(Occlusion, FloorImagesAreShadowedByTiersAndWallsButNotByTheFloor) {
  const double reflection = 0.8;
  const double freq = 1000.0;
  const double k = freq * kTwoPiSingle / kFeetSpeed;
  // The floor's own line (y = 0) and receivers in view of the point and its image.
  const Line floorLine{{-10.0, 0.0, 100.0, 0.0}};
  // A tier at 2 ft from 50 ft on: over it, the image's path comes through the tier.
  const Line tier{{50.0, 2.0, 100.0, 2.0}};
  // A low wall at 30 ft, 0.5 to 3 ft high: it stands in the path from the point down to the
  // floor where the path to (40, 3) reflects (x = 34.8), not in the direct path.
  const Line wall{{30.0, 0.5, 30.0, 3.0}};
  struct Case {
    const char* what;
    std::vector<Line> lines;
    float rx, ry;
    bool imageBlocked;
    Line blocker;
    bool mirrored;  // the blocker stands before the reflection: the image's path meets its mirror
  };
  const Case cases[] = {
      {"floor line", {floorLine}, 40.0f, 4.0f, false, {}, false},
      {"floor line far", {floorLine}, 90.0f, 1.0f, false, {}, false},
      {"tier", {floorLine, tier}, 60.0f, 3.0f, true, tier, false},
      {"wall", {wall}, 40.0f, 3.0f, true, wall, true},
  };
  for (const Case& c : cases) {
    SolidRecord with(c.lines);
    SolidRecord without({});
    for (SolidRecord* r : {&with, &without}) {
      r->m.floor = 1;
      r->m.floorY = 0.0;
      r->m.floorReflection = &reflection;
    }
    const std::vector<float> recv{c.rx, c.ry};
    const double occluded = ModelMap(with.m, recv, {freq})[0];
    if (!c.imageBlocked) {
      EXPECT_EQ(occluded, ModelMap(without.m, recv, {freq})[0]) << c.what;
      continue;
    }
    const double ix = px_, iy = -py_;
    std::vector<double> edge = c.blocker;
    if (c.mirrored) {
      for (std::size_t i = 1; i < edge.size(); i += 2) edge[i] = -edge[i];
    }
    const double z = Detour(edge, ix, iy, c.rx, c.ry);
    const double d1 = std::hypot(c.rx - px_, c.ry - py_);
    const double d2 = std::hypot(c.rx - ix, c.ry - iy);
    const double barrier = std::pow(10.0, -BarrierDb(z, freq, kFeetSpeed) / 20.0);
    const std::complex<double> p =
        std::polar(1.0 / d1, -k * d1) + reflection * barrier * std::polar(1.0 / d2, -k * (d2 + z));
    EXPECT_NEAR(occluded, 20.0 * std::log10(std::abs(p)), 1e-6) << c.what;
  }
}

TEST_F(Occlusion, LinesThatBlockNothingLeaveEveryOptionsMapBitForBit) {
  testing::ResetLibrary();
  std::vector<BoxPlan> hang;
  for (int b = 0; b < 6; ++b) hang.push_back(BoxPlan{1.2, 3.0, 80.0 + 4.0 * b, 0.0, 1e-4 * b, 1.0 - 0.1 * b});
  testing::StoreArray(1, hang, kFeetSpeed, 0.0, 20.0);
  const std::vector<float> recv{10.0f, 3.0f, 25.5f, 4.0f, 3.0f, 12.0f, 40.0f, 8.0f, 0.5f, 1.0f,
                                7.0f, 7.0f, 60.0f, 2.0f, 15.0f, 12.0f, 33.0f, 1.0f};
  const std::vector<double> freqs{125.0, 2000.0, 8000.0};
  const double reflection[3] = {0.9, 0.8, 0.7};
  // Lines behind the hang and far above: in no path from a point or an image.
  SolidRecord away({Line{{-50.0, -5.0, -50.0, 60.0}}, Line{{-10.0, 300.0, 90.0, 310.0, 95.0, 200.0}}});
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
  const std::vector<double> a = ModelMap(away.m, recv, freqs), b = ModelMap(none.m, recv, freqs);
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(double)));
  // Occlusion alone, with lines that block nothing: the plain map itself.
  SolidRecord alone({Line{{-50.0, -5.0, -50.0, 60.0}}});
  const std::vector<double> plain = testing::SplMap(recv, freqs, 3, 1, kUntouched);
  const std::vector<double> c = ModelMap(alone.m, recv, freqs);
  EXPECT_EQ(0, std::memcmp(plain.data(), c.data(), c.size() * sizeof(double)));
}

TEST_F(Occlusion, FeetAndMetresAgree) {
  const double metresPerUnit[2] = {0.3048, 1.0};
  const double speeds[2] = {kFeetSpeed, kMetreSpeed};
  std::vector<double> results[2];
  for (int u = 0; u < 2; ++u) {
    testing::ResetLibrary();
    const double s = 1.0 / metresPerUnit[u];  // host units per metre
    testing::StoreArray(1, {BoxPlan{0.35 * s, 2.0, 4.0}, BoxPlan{0.35 * s, 2.0, 8.0}}, speeds[u], 0.0, 9.0 * s);
    SolidRecord r({Line{{9.0 * s, 3.0 * s, 25.0 * s, 3.5 * s}}, Line{{9.0 * s, 3.0 * s, 9.0 * s, 2.5 * s}}});
    const double reflection[2] = {0.9, 0.9};  // one per band
    r.m.floor = 1;
    r.m.floorY = 0.0;
    r.m.floorReflection = reflection;
    std::vector<float> recv;
    for (int i = 0; i < 12; ++i) {
      recv.push_back(static_cast<float>((4.0 + 1.8 * i) * s));
      recv.push_back(static_cast<float>((1.2 + 0.05 * i) * s));
    }
    results[u] = ModelMap(r.m, recv, {250.0, 4000.0});
  }
  for (std::size_t i = 0; i < results[0].size(); ++i) EXPECT_NEAR(results[0][i], results[1][i], 2e-3) << i;
}

TEST_F(Occlusion, KernelsAndThreadsAgree) {
  testing::ResetLibrary();
  std::vector<BoxPlan> hang;
  for (int b = 0; b < 6; ++b) hang.push_back(BoxPlan{1.2, 3.0, 80.0 + 4.0 * b});
  testing::StoreArray(1, hang, kFeetSpeed, 0.0, 20.0);
  std::vector<float> recv;
  for (int i = 0; i < 37; ++i) {
    recv.push_back(static_cast<float>(5.0 + 2.1 * i));
    recv.push_back(static_cast<float>(1.0 + 0.37 * (i % 11)));
  }
  const std::vector<double> freqs{125.0, 1000.0, 4000.0};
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
  const int32_t nRecv = static_cast<int32_t>(recv.size() / 2);
  auto run = [&](SplKernel kernel, int32_t threads) {
    std::vector<double> out(static_cast<std::size_t>(nRecv) * 3, kUntouched);
    EXPECT_TRUE(ContourSplWith(kernel, threads, nRecv, 3, 1, recv.data(), freqs.data(), out.data(), lib.registers,
                               lib.model, lib.splTables, nullptr, &o));
    return out;
  };
  ExpectEveryKernelAgrees(run, false);
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// The EQ curve on the model: one point with air absorption alone, the curve is the air's extra
// loss at each frequency over that at the reference, (alpha(f) - alpha(981.4 Hz)) d (spreading
// cancels); with a floor and a balcony deck it is the map's own levels, reference minus each; a
// second register in use is not part of the curve.
TEST_F(Occlusion, EqCurveOnTheModelIsTheMapsLevelsAtTheSeat) {
  const std::vector<double> freqs{125.0, 1000.0, 4000.0, 8000.0};
  const int32_t n = static_cast<int32_t>(freqs.size());
  const int32_t reg = 1, smooth = 0;
  const double speed = kFeetSpeed;
  const double listen[3] = {60.0, 0.0, 4.0};
  SolidRecord air({});
  air.m.air = ZELK_AIR_CONDITIONS;
  air.m.temperatureC = 20.0;
  air.m.humidityPct = 50.0;
  air.m.pressureKpa = 101.325;
  air.m.metresPerUnit = 0.3048;
  std::vector<double> eq(freqs.size());
  ZELK_STACKEQ_MODEL(&air.m, &reg, &n, &smooth, &speed, listen, freqs.data(), eq.data());
  const AirConditions conditions{20.0, 50.0, 101.325};
  const double d = std::hypot(60.0 - px_, static_cast<double>(4.0f) - py_) * 0.3048;  // metres
  for (std::size_t i = 0; i < freqs.size(); ++i) {
    const double expected = (AirAttenuationDbPerMetre(freqs[i], conditions) -
                             AirAttenuationDbPerMetre(kEqReferenceHz, conditions)) * d;
    EXPECT_NEAR(eq[i], expected, 1e-5) << freqs[i] << " Hz";  // the curve adds back what the air takes
  }
  EXPECT_GT(eq[3], 1.0);  // 8 kHz over 18 m of air: more than 1 dB to add back

  // With a floor and the deck, on a second register's presence: the map of register 1 alone.
  testing::StoreArray(2, kOnePoint, kFeetSpeed, 10.0, 30.0);
  SolidRecord both({kDeck});
  const std::vector<double> reflection(freqs.size() + 1, 0.7);
  both.m.floor = 1;
  both.m.floorY = 0.0;
  both.m.floorReflection = reflection.data();
  const int32_t smooth3 = 3;
  ZELK_STACKEQ_MODEL(&both.m, &reg, &n, &smooth3, &speed, listen, freqs.data(), eq.data());
  testing::ResetLibrary();
  testing::StoreArray(1, kOnePoint, kFeetSpeed, 0.0, 20.0);
  std::vector<double> bands = freqs;
  bands.push_back(kEqReferenceHz);
  const std::vector<double> levels = ModelMap(both.m, {60.0f, 4.0f}, bands);
  std::vector<float> raw(freqs.size());
  for (std::size_t i = 0; i < freqs.size(); ++i) raw[i] = static_cast<float>(levels[freqs.size()] - levels[i]);
  std::vector<double> smoothed(freqs.size());
  MovingAverage(raw.data(), n, smooth3, smoothed.data());
  for (std::size_t i = 0; i < freqs.size(); ++i) EXPECT_EQ(eq[i], smoothed[i]) << freqs[i] << " Hz";
  EXPECT_TRUE(log_.messages().empty());
}

}  // namespace
}  // namespace zelk
