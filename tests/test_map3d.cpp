// The map in three dimensions against the section and against physics: receivers in an array's
// own plane against the section's map, bit for bit; a left and right pair symmetric about z = 0;
// one point's fall of 6 dB per doubling in every direction; a horizontal cardioid's level behind
// against in front; two identical hangs against the analytic two-source sum; feet against
// metres; every kernel and thread count; the records that cannot be used.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boundary/library_state.h"
#include "prediction/map/spl_fast.h"
#include "prediction/map/spl_map.h"
#include "prediction/map/spl_map3d.h"
#include "support/fixtures.h"
#include "support/model_maps.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

using testing::BoxPlan;
using testing::kFeetSpeed;
using testing::kMetreSpeed;
using testing::AtZ;
using testing::kPi;
using testing::ExpectEveryKernelAgrees;
using testing::kUntouched;
using testing::Map3d;
using testing::ModelMap;
using testing::PlainMap3d;
using testing::PlainModel;

// The stored point of a one-point register as the map reads it (float32).
void PointOf(int reg, double& x, double& y) {
  // Registers are numbered from 1 but stored from 0. Going through float32 gives the expected
  // values the same rounding as the map's input; the stored double would differ in the last
  // digits.
  x = static_cast<double>(static_cast<float>(Library().registers[reg - 1].points[0].xPos));
  y = static_cast<double>(static_cast<float>(Library().registers[reg - 1].points[0].yPos));
}

// A face of 0.001 ft is shorter than the 0.0125 ft spacing, so it yields a single point at the
// start of the walk.
const std::vector<BoxPlan> kOnePoint{BoxPlan{0.001}};

// The registers and the model live in one library state shared by the whole process, so each test
// starts from a reset library and leaves none of its arrays behind for the next.
class Map3dTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetLibrary(); }
  void TearDown() override { testing::ResetLibrary(); }
  testing::MessageLog log_;
};

// The mixed scene (one of its receivers below this model's floor) and a model with every option:
// air, floor, calibration, a vertical polar and a vertical cardioid.
struct Scene : testing::MixedScene {
  // One reflection factor for each of the two bands.
  double reflection[2] = {0.8, 0.95};
  std::vector<double> angles{-180.0, -30.0, 0.0, 60.0, 180.0};
  // Five levels for the first band, then five for the second, in the order of the angles above.
  std::vector<double> table{-15, -3, 0, -2, -15, -25, -6, 0, -4, -25};
  std::vector<double> axes1 = std::vector<double>(6, -5.0);
  std::vector<double> axes3 = std::vector<double>(2, -10.0);
  // Six boxes times two bands.
  std::vector<double> sens = std::vector<double>(12, 110.0);
  ZelkModel model = PlainModel();

  // The model keeps raw pointers into this object's own vectors and array. They stay valid while
  // the Scene lives and the vectors are not resized; the model inside a copied Scene would still
  // point at the original's data.
  Scene() {
    model.air = ZELK_AIR_CONDITIONS;
    model.temperatureC = 22.0;
    model.humidityPct = 35.0;
    model.pressureKpa = 101.325;
    model.metresPerUnit = 0.3048;
    model.floor = 1;
    model.floorY = -10.0;
    model.floorReflection = reflection;
    // The counts must match the arrays behind the pointers: 6 boxes with 6 axes and 12
    // sensitivities, and 5 angles with 10 table levels.
    model.registers[0] = ZelkRegisterModel{ZELK_POLAR, 6, axes1.data(), sens.data(), 5, angles.data(), table.data()};
    model.registers[2] = ZelkRegisterModel{ZELK_CARDIOID, 2, axes3.data(), nullptr, 0, nullptr, nullptr};
  }
};

TEST_F(Map3dTest, ReceiversInTheArraysPlaneReadTheSectionBitForBit) {
  const Scene scene;
  scene.Store();
  const std::vector<double> section = ModelMap(scene.model, scene.recv, scene.freqs, 2, 3);
  // Both arrays in the plane z = 2.5, turned by 0 about different lines: the section itself.
  ZelkMap3d m = PlainMap3d();
  // With both arrays and the receivers at z = 2.5, which float32 holds exactly, the z distance is
  // exactly 0. The two pivots differ to show that a pivot has no effect at azimuth 0.
  m.model = &scene.model;
  m.arrays[0].z = 2.5;
  m.arrays[0].pivotX = 0.0;
  m.arrays[2].z = 2.5;
  m.arrays[2].pivotX = 5.0;
  const std::vector<double> space = Map3d(m, AtZ(scene.recv, 2.5f), scene.freqs, 2, 3);
  ASSERT_EQ(section.size(), space.size());
  // Compares the bytes, so even a difference in the last bit of one cell fails.
  EXPECT_EQ(0, std::memcmp(section.data(), space.data(), section.size() * sizeof(double)));
  // The blank receiver's cell still holds the fill value, so the map leaves such cells alone
  // instead of writing a level there.
  EXPECT_EQ(space[2], kUntouched);   // blank
  EXPECT_EQ(space[8], -600.0);       // below the floor
  EXPECT_TRUE(log_.messages().empty());

  // No model at all: X_CONTOUR_SPL's bits, in any plane the arrays share.
  const std::vector<double> plain = testing::SplMap(scene.recv, scene.freqs, 2, 3, kUntouched);
  // -7.25 is also exact in float32, so the z distance is exactly 0 here too, now on the path
  // without a model.
  ZelkMap3d bare = PlainMap3d();
  bare.arrays[0].z = -7.25;
  bare.arrays[2].z = -7.25;
  const std::vector<double> plain3d = Map3d(bare, AtZ(scene.recv, -7.25f), scene.freqs, 2, 3);
  EXPECT_EQ(0, std::memcmp(plain.data(), plain3d.data(), plain.size() * sizeof(double)));
}

TEST_F(Map3dTest, ReceiversInATurnedPlaneReadTheSection) {
  // One array turned by 30 degrees about its hang at x = 3: a receiver at u along its plane
  // reads what the section reads at u, within the rounding of the receiver to float32.
  std::vector<BoxPlan> hang;
  // Four boxes, each with an arc of 2 degrees and 5 degrees further round than the one before. The
  // four axes below go with them one to one.
  for (int b = 0; b < 4; ++b) hang.push_back(BoxPlan{1.0, 2.0, 85.0 + 5.0 * b});
  testing::StoreArray(1, hang, kFeetSpeed, 3.0, 12.0);
  const double axes[4] = {-5.0, -10.0, -15.0, -20.0};
  ZelkModel model = PlainModel();
  model.registers[0] = ZelkRegisterModel{ZELK_CARDIOID, 4, axes, nullptr, 0, nullptr, nullptr};
  const std::vector<float> section{12.0f, 5.0f, 30.0f, 2.0f, 55.0f, 4.0f, 20.0f, 20.0f};
  const double a = 30.0 * kPi / 180.0;
  std::vector<float> recv;
  for (std::size_t i = 0; i < section.size(); i += 2) {
    // Takes the distance from the pivot at x = 3 and lays it along the turned plane, which passes
    // through z = -4. Section x = 55 is 52 along, which gives x = 3 + 52 cos 30 = 48.03 and z = -4
    // + 52 sin 30 = 22. The height is not turned.
    const double along = section[i] - 3.0;
    recv.insert(recv.end(), {static_cast<float>(3.0 + along * std::cos(a)), section[i + 1],
                             static_cast<float>(-4.0 + along * std::sin(a))});
  }
  ZelkMap3d m = PlainMap3d();
  m.model = &model;
  // The placement must use the same z, azimuth and pivot as the receivers above, or they would
  // leave the array's plane.
  m.arrays[0] = ZelkPlacement{-4.0, 30.0, 3.0, ZELK_OMNI, 0, nullptr, nullptr};
  const std::vector<double> want = ModelMap(model, section, {125.0, 250.0}, 2, 1);
  const std::vector<double> got = Map3d(m, recv, {125.0, 250.0}, 2, 1);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-3) << i;
}

TEST_F(Map3dTest, LeftAndRightHangsGiveAMapSymmetricInZ) {
  std::vector<BoxPlan> hang;
  for (int b = 0; b < 6; ++b) hang.push_back(BoxPlan{1.1, 3.0, 88.0 + 3.0 * b});
  testing::StoreArray(1, hang, kFeetSpeed, 2.0, 25.0);
  testing::StoreArray(2, hang, kFeetSpeed, 2.0, 25.0);
  const double reflection[3] = {0.7, 0.7, 0.7};  // one per band
  std::vector<double> axes(6);
  for (int b = 0; b < 6; ++b) axes[b] = -(2.0 + 3.0 * b);
  ZelkModel model = PlainModel();
  model.floor = 1;
  model.floorReflection = reflection;
  model.registers[0] = ZelkRegisterModel{ZELK_CARDIOID, 6, axes.data(), nullptr, 0, nullptr, nullptr};
  // Both registers point at the same axes, so the two hangs differ in nothing but their placement.
  model.registers[1] = model.registers[0];
  ZelkMap3d m = PlainMap3d();
  m.model = &model;
  // The mirror in z = 0 changes the sign of both z and azimuth: -18 with 8 degrees against 18 with
  // -8. Changing one sign alone would break the symmetry.
  m.arrays[0] = ZelkPlacement{-18.0, 8.0, 2.0, ZELK_CARDIOID, 0, nullptr, nullptr};
  m.arrays[1] = ZelkPlacement{18.0, -8.0, 2.0, ZELK_CARDIOID, 0, nullptr, nullptr};
  std::vector<float> recv;
  for (float x : {5.0f, 20.0f, 47.5f, 90.0f}) {
    for (float z : {0.0f, 3.0f, 11.5f, 18.0f, 40.0f}) {
      // Each receiver is followed directly by its mirror image, and the check below relies on this
      // order: an even index i is compared with i + 1.
      recv.insert(recv.end(), {x, 4.0f, z});
      recv.insert(recv.end(), {x, 4.0f, -z});
    }
  }
  const std::vector<double> out = Map3d(m, recv, {250.0, 1000.0, 4000.0}, 3, 1);
  const std::size_t n = recv.size() / 3;
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t i = 0; i < n; i += 2) {
      // Levels are stored with the receivers running fastest, so band j starts at j * n, with n =
      // 40 here. Mirroring swaps which hang gives which part of the sum, so the pair is held to a
      // tight tolerance and not to equal bits.
      EXPECT_NEAR(out[i + j * n], out[i + 1 + j * n], 1e-9) << "receiver " << i << " band " << j;
    }
  }
  // Not the same map as one hang: the other hang adds.
  EXPECT_GT(out[0], -100.0);
}

TEST_F(Map3dTest, OnePointFallsSixDbPerDoublingInEveryDirection) {
  testing::StoreArray(1, kOnePoint, kFeetSpeed, 4.0, 10.0);
  double px = 0.0, py = 0.0;
  PointOf(1, px, py);
  ZelkMap3d m = PlainMap3d();
  m.arrays[0] = ZelkPlacement{-2.0, 25.0, 4.0, ZELK_OMNI, 0, nullptr, nullptr};
  // The point in the room: turned about x = 4, at z = -2.
  const double a = 25.0 * kPi / 180.0;
  // Turns the stored point about the vertical line through x = 4, z = -2, as the placement does.
  // The expected distances are measured from this turned point, while the height py stays as
  // stored.
  const double wx = 4.0 + (px - 4.0) * std::cos(a), wz = -2.0 + (px - 4.0) * std::sin(a);
  const double dirs[][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {1, 1, 1}, {-2, 0.5, 3}};
  std::vector<float> recv;
  for (const auto& d : dirs) {
    // Scales the direction to length 1, so that r is the true distance also for directions such as
    // (1, 1, 1).
    const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Each direction adds three receivers in a row, each twice as far as the one before, so an
    // index divisible by 3 starts a new direction.
    for (double r : {8.0, 16.0, 32.0}) {
      recv.insert(recv.end(), {static_cast<float>(wx + r * d[0] / len), static_cast<float>(py + r * d[1] / len),
                               static_cast<float>(wz + r * d[2] / len)});
    }
  }
  const std::vector<double> out = Map3d(m, recv, {1000.0}, 1, 1);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // One point of weight 1: 20 log10(unitScale / d), d from the float32 receiver.
    const double dx = recv[3 * i] - wx, dy = recv[3 * i + 1] - py, dz = recv[3 * i + 2] - wz;
    // At 8 ft this is 20 log10(1 / 8) = -18.06 dB, as the unit scale is 1 at this speed.
    EXPECT_NEAR(out[i], 20.0 * std::log10(1.0 / std::sqrt(dx * dx + dy * dy + dz * dz)), 1e-5) << i;
    // The first receiver of a direction has no nearer one to compare with. For the others the fall
    // is 20 log10(2) = 6.02 dB.
    if (i % 3 != 0) EXPECT_NEAR(out[i - 1] - out[i], 20.0 * std::log10(2.0), 1e-5) << i;
  }
}

// The factor of a horizontal pattern at each bearing, against the omni point.
TEST_F(Map3dTest, HorizontalCardioidBehindAgainstInFront) {
  testing::StoreArray(1, kOnePoint, kFeetSpeed, 0.0, 10.0);
  double px = 0.0, py = 0.0;
  PointOf(1, px, py);
  const double azimuth = 30.0;
  ZelkMap3d omni = PlainMap3d();
  // The pivot is the point's own x, so the turn leaves the point where it is and changes nothing
  // but the aim. The world position is then simply (px, py, 1.5).
  omni.arrays[0] = ZelkPlacement{1.5, azimuth, px, ZELK_OMNI, 0, nullptr, nullptr};
  // The second map differs from the first in the pattern alone, so subtracting the two levels
  // removes distance and leaves the factor of the pattern.
  ZelkMap3d card = omni;
  card.arrays[0].horizontal = ZELK_CARDIOID;
  // Bearings from the aim, toward +z positive; some receivers raised above the point's height.
  const double bearings[] = {0.0, 45.0, 90.0, -120.0, 180.0, 170.0};
  std::vector<float> recv;
  // The second round repeats the bearings 6 ft higher. The expected factor uses x and z alone, so
  // height must not change it.
  for (double raise : {0.0, 6.0}) {
    for (double b : bearings) {
      const double t = (azimuth + b) * kPi / 180.0;
      recv.insert(recv.end(), {static_cast<float>(px + 20.0 * std::cos(t)), static_cast<float>(py + raise),
                               static_cast<float>(1.5 + 20.0 * std::sin(t))});
    }
  }
  const std::vector<double> o = Map3d(omni, recv, {500.0}, 1, 1);
  const std::vector<double> c = Map3d(card, recv, {500.0}, 1, 1);
  for (std::size_t i = 0; i < o.size(); ++i) {
    const double dx = recv[3 * i] - px, dz = recv[3 * i + 2] - 1.5;
    // The bearing is worked out again from the float32 receiver. It is not brought back into -180
    // to 180, which the cosine does not mind: for 170 degrees the room angle is 200, atan2 gives
    // -160, and less 30 that is -190, with the same cosine.
    const double bearing = std::atan2(dz, dx) - azimuth * kPi / 180.0;
    // The factor is 1 in front, 0.5 at the side and 0 behind. At 170 degrees it is about 0.0076,
    // or -42.4 dB.
    const double factor = (1.0 + std::cos(bearing)) / 2.0;
    // Straight behind, the factor is 0 apart from rounding and its logarithm has no steady value,
    // so the check asks just for a fall of more than 100 dB.
    if (factor < 1e-6) {
      EXPECT_LT(c[i], o[i] - 100.0) << i;
    } else {
      EXPECT_NEAR(c[i] - o[i], 20.0 * std::log10(factor), 1e-6) << i;
    }
  }
  EXPECT_NEAR(c[2] - o[2], 20.0 * std::log10(0.5), 1e-6);  // straight to the side: -6 dB
}

TEST_F(Map3dTest, HorizontalPolarTableIsReadAtTheBearing) {
  testing::StoreArray(1, kOnePoint, kFeetSpeed, 0.0, 10.0);
  double px = 0.0, py = 0.0;
  PointOf(1, px, py);
  // Two bands: flat, and -6 dB at +-90 degrees, -20 dB behind.
  const double angles[5] = {-180.0, -90.0, 0.0, 90.0, 180.0};
  // The levels are laid out band by band, five per band in the order of the angles.
  const double levels[10] = {0, 0, 0, 0, 0, -20, -6, 0, -6, -20};
  ZelkMap3d omni = PlainMap3d();
  omni.arrays[0] = ZelkPlacement{0.0, 0.0, px, ZELK_OMNI, 0, nullptr, nullptr};
  ZelkMap3d polar = omni;
  // Pivot px and azimuth 0 keep the point in place and aim it along +x, so the bearing of a
  // receiver is simply its angle about the point.
  polar.arrays[0] = ZelkPlacement{0.0, 0.0, px, ZELK_POLAR, 5, angles, levels};
  std::vector<float> recv;
  const double bearings[] = {0.0, 45.0, 90.0, -90.0, 135.0, 180.0};
  for (double b : bearings) {
    const double t = b * kPi / 180.0;
    recv.insert(recv.end(), {static_cast<float>(px + 20.0 * std::cos(t)), static_cast<float>(py - 3.0),
                             static_cast<float>(20.0 * std::sin(t))});
  }
  // Both bands use the same 500 Hz, so a difference between them comes from the table rows and not
  // from the frequency.
  const std::vector<double> o = Map3d(omni, recv, {500.0, 500.0}, 2, 1);
  const std::vector<double> p = Map3d(polar, recv, {500.0, 500.0}, 2, 1);
  const std::size_t n = std::size(bearings);
  for (std::size_t i = 0; i < n; ++i) {
    const double b = std::atan2(recv[3 * i + 2], recv[3 * i] - px) * 180.0 / kPi;
    const double ab = std::fabs(b);
    // Between table angles the level runs straight in dB: 45 degrees gives -3, and 135 gives -6 -
    // 14 * 45 / 90 = -13. The table is the same on both sides, so the size of the bearing is
    // enough.
    const double want = ab <= 90.0 ? -6.0 * ab / 90.0 : -6.0 - 14.0 * (ab - 90.0) / 90.0;
    EXPECT_NEAR(p[i] - o[i], 0.0, 1e-9) << i;               // the flat band
    EXPECT_NEAR(p[i + n] - o[i + n], want, 1e-6) << i;      // the shaped band
  }
}

TEST_F(Map3dTest, TwoIdenticalHangsAgainstTheTwoSourceSum) {
  testing::StoreArray(1, kOnePoint, kFeetSpeed, 0.0, 12.0);
  testing::StoreArray(2, kOnePoint, kFeetSpeed, 0.0, 12.0);
  double px = 0.0, py = 0.0;
  PointOf(1, px, py);
  ZelkMap3d pair = PlainMap3d();
  pair.arrays[0] = ZelkPlacement{-5.0, 0.0, 0.0, ZELK_OMNI, 0, nullptr, nullptr};
  pair.arrays[1] = ZelkPlacement{5.0, 0.0, 0.0, ZELK_OMNI, 0, nullptr, nullptr};
  std::vector<float> recv;
  for (float x : {6.0f, 15.0f, 33.3f, 70.0f}) {
    for (float z : {0.0f, 0.75f, 2.5f, -9.0f}) recv.insert(recv.end(), {x, 3.5f, z});
  }
  const double f = 700.0;
  const std::vector<double> out = Map3d(pair, recv, {f}, 1, 1);
  // The wave number, about 3.94 rad per ft at 700 Hz. The expected sum must use the same rounded 2
  // pi as the map: the relative difference of 2.8e-8 grows to nearly 1e-5 rad over 70 ft, which
  // matters where the two sources nearly cancel.
  const double k = f * 6.2831854820251465 / kFeetSpeed;  // the map's float32 2 pi
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::complex<double> sum = 0.0;
    for (double z0 : {-5.0, 5.0}) {
      const double dx = recv[3 * i] - px, dy = recv[3 * i + 1] - py, dz = recv[3 * i + 2] - z0;
      const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
      // Each source adds amplitude 1 / d with phase -k d. The sum is complex because the two paths
      // differ in length away from the centre line.
      sum += std::polar(1.0 / d, -k * d);
    }
    EXPECT_NEAR(out[i], 20.0 * std::log10(std::abs(sum)), 1e-6) << i;
  }
  // On the centre line the two arrive together: one hang's level + 20 log10(2).
  ZelkMap3d one = pair;
  // Storing register 2 again with its active flag at 0 silences the hang without touching its
  // placement. This has to come after the pair's map is computed, since both maps read the same
  // registers.
  testing::StoreArray(2, {BoxPlan{0.001, 0.0, 0.0, 0.0, 0.0, 1.0, 0}}, kFeetSpeed, 0.0, 12.0);  // silent
  const std::vector<double> single = Map3d(one, recv, {f}, 1, 1);
  // Each x comes with four z values, the first of them 0, so every fourth receiver lies on the
  // centre line.
  for (std::size_t i = 0; i < out.size(); i += 4) EXPECT_NEAR(out[i] - single[i], 20.0 * std::log10(2.0), 1e-9) << i;
}

TEST_F(Map3dTest, FeetAndMetresAgree) {
  struct Unit {
    double speed, metresPerUnit;
  };
  // The same scene is built once in feet and once in metres.
  const Unit units[] = {{kFeetSpeed, 0.3048}, {kMetreSpeed, 1.0}};
  std::vector<double> results[2];
  const double reflection[3] = {0.9, 0.8, 0.6};
  for (int u = 0; u < 2; ++u) {
    // Both rounds use registers 1 and 2, so the arrays stored in the first unit are cleared before
    // the second.
    testing::ResetLibrary();
    // 1 / 0.3048 = 3.2808 for feet and 1 for metres. Lengths and positions are multiplied by it;
    // angles, air conditions, frequencies and reflections are not.
    const double s = 1.0 / units[u].metresPerUnit;  // host units per metre
    std::vector<BoxPlan> boxes;
    for (int b = 0; b < 4; ++b) boxes.push_back(BoxPlan{0.35 * s, 2.0, 88.0 + 3.0 * b});
    testing::StoreArray(1, boxes, units[u].speed, 1.0 * s, 9.0 * s);
    testing::StoreArray(2, boxes, units[u].speed, 1.0 * s, 9.0 * s);
    ZelkModel model = PlainModel();
    model.air = ZELK_AIR_CONDITIONS;
    model.temperatureC = 18.0;
    model.humidityPct = 40.0;
    model.pressureKpa = 100.0;
    model.metresPerUnit = units[u].metresPerUnit;
    model.floor = 1;
    model.floorY = 0.5 * s;
    model.floorReflection = reflection;
    ZelkMap3d m = PlainMap3d();
    m.model = &model;
    m.arrays[0] = ZelkPlacement{-4.0 * s, 10.0, 1.0 * s, ZELK_CARDIOID, 0, nullptr, nullptr};
    m.arrays[1] = ZelkPlacement{4.0 * s, -10.0, 1.0 * s, ZELK_OMNI, 0, nullptr, nullptr};
    std::vector<float> recv;
    for (int i = 0; i < 12; ++i) {
      recv.insert(recv.end(), {static_cast<float>((3.0 + 3.5 * i) * s), static_cast<float>((1.2 + 0.1 * i) * s),
                               static_cast<float>((-6.0 + 1.1 * i) * s)});
    }
    results[u] = Map3d(m, recv, {250.0, 1000.0, 4000.0}, 3, 1);
  }
  // The levels can agree because the unit scale grows with the speed in host units just as the
  // distances do. The receivers round differently to float32 in feet and in metres, so a small
  // tolerance remains.
  for (std::size_t i = 0; i < results[0].size(); ++i) EXPECT_NEAR(results[0][i], results[1][i], 2e-3) << i;
}

// Every kernel the CPU runs and every thread count give the same map; AVX-512 gives AVX2's bits.
TEST_F(Map3dTest, KernelsAndThreadsAgree) {
  const Scene scene;
  scene.Store();
  // This test calls ContourSpl3d directly to choose the kernel and thread count, so it needs the
  // engine's own option types. The values repeat those in Scene and have to be changed together
  // with them.
  ModelOptions options{};
  options.air = AirAbsorption::kConditions;
  options.conditions = AirConditions{22.0, 35.0, 101.325};
  options.metresPerUnit = 0.3048;
  options.floor = 1;
  options.floorY = -10.0;
  options.floorReflection = scene.reflection;
  options.registers[0] = RegisterModel{Directivity::kPolar, 6, scene.axes1.data(), scene.sens.data(), 5,
                                       scene.angles.data(), scene.table.data()};
  options.registers[2] = RegisterModel{Directivity::kCardioid, 2, scene.axes3.data(), nullptr, 0, nullptr, nullptr};
  Placements placements{};
  placements.arrays[0] = ArrayPlacement{-3.0, 12.0, 0.0, Directivity::kPolar, 5, scene.angles.data(),
                                        scene.table.data()};
  placements.arrays[2] = ArrayPlacement{4.0, -20.0, 5.0, Directivity::kCardioid, 0, nullptr, nullptr};
  LibraryState& lib = Library();
  // Stops the test if the placements are not usable for two bands, since the runs below would then
  // compare nothing meaningful.
  ASSERT_EQ(CheckPlacements(placements, 2, lib.registers), PlacementFault::kNone);
  std::vector<float> recv;
  for (std::size_t i = 0; i < scene.recv.size(); i += 2) {
    // Gives the receivers different z values, -7, -5, -3 and so on, so that they do not share one
    // plane.
    recv.insert(recv.end(), {scene.recv[i], scene.recv[i + 1], static_cast<float>(i) - 7.0f});
  }
  const int32_t nRecv = static_cast<int32_t>(recv.size() / 3);
  auto run = [&](SplKernel kernel, int32_t threads) {
    // Each run gets a fresh buffer with the fill value, so a cell that one kernel or thread count
    // skips shows up as a difference.
    std::vector<double> out(static_cast<std::size_t>(nRecv) * 2, kUntouched);
    EXPECT_TRUE(ContourSpl3d(kernel, SplThreading{threads, 1}, nRecv, 2, 3, recv.data(), scene.freqs.data(),
                             out.data(), lib.registers, lib.model, lib.splTables, nullptr, &options, placements));
    return out;
  };
  const std::vector<double> portable = ExpectEveryKernelAgrees(run, true);
  // The blank receiver and the one below the floor give the same results as in the section,
  // whatever their z.
  EXPECT_EQ(portable[2], kUntouched);
  EXPECT_EQ(portable[8], -600.0);
}

TEST_F(Map3dTest, CosineAndSineOfTheAzimuth) {
  // The starting values are wrong on purpose, so the exact checks below also prove that each
  // output is written.
  double c = 0.0, s = 1.0, cm1 = 1.0;
  CosSinDeg(0.0, c, s, cm1);
  // An azimuth of 0 has to give exactly 1, 0 and 0. The bit for bit comparison with the section
  // rests on that turn changing nothing.
  EXPECT_EQ(c, 1.0);
  EXPECT_EQ(s, 0.0);
  EXPECT_EQ(cm1, 0.0);
  double c2 = 0.0, s2 = 0.0, cm2 = 0.0;
  // 359 degrees is just short of a full turn and 725 is two turns and 5 degrees, so the range
  // beyond one turn is covered as well.
  for (double a : {8.0, 30.0, 359.0, 725.0}) {
    CosSinDeg(a, c, s, cm1);
    CosSinDeg(-a, c2, s2, cm2);
    EXPECT_EQ(c, c2) << a;  // even and odd: a left hang turned by a mirrors a right one turned by -a
    EXPECT_EQ(s, -s2) << a;
    EXPECT_NEAR(c, std::cos(a * kPi / 180.0), 1e-15) << a;
    EXPECT_NEAR(s, std::sin(a * kPi / 180.0), 1e-15) << a;
    EXPECT_NEAR(cm1, std::cos(a * kPi / 180.0) - 1.0, 1e-15) << a;
  }
}

// A record the engine cannot use shows its one message and writes nothing.
TEST_F(Map3dTest, BadRecordsAreRefusedWithTheirMessage) {
  // Register 1 must hold an array, since the placement of an empty register is not read and its
  // faults would go unnoticed.
  testing::StoreArray(1, {BoxPlan{1.0}}, kFeetSpeed, 0.0, 5.0);
  // The table ends at 170 instead of 180. These values are static because a lambda without
  // captures, the kind that converts to a plain function pointer, can still use them.
  static const double sBad[3] = {-180.0, 20.0, 170.0};
  static const double sLevels[3] = {0.0, 0.0, 0.0};
  static ZelkModel sOldModel = PlainModel();
  sOldModel.version = 99;
  struct Case {
    const char* what;
    // Spoils one thing in an otherwise usable record, so the message can be tied to that fault.
    void (*edit)(ZelkMap3d&);
    const char* message;
  };
  const Case cases[] = {
      {"version", [](ZelkMap3d& m) { m.version = 2; }, "Map record version not supported"},
      {"model version", [](ZelkMap3d& m) { m.model = &sOldModel; }, "Model version not supported"},
      {"z", [](ZelkMap3d& m) { m.arrays[0].z = NAN; }, "Array placement out of range"},
      {"azimuth", [](ZelkMap3d& m) { m.arrays[0].azimuthDeg = INFINITY; }, "Array placement out of range"},
      {"pivot", [](ZelkMap3d& m) { m.arrays[0].pivotX = NAN; }, "Array placement out of range"},
      {"pattern", [](ZelkMap3d& m) { m.arrays[0].horizontal = 5; }, "Array placement out of range"},
      {"table", [](ZelkMap3d& m) { m.arrays[0] = ZelkPlacement{0.0, 0.0, 0.0, ZELK_POLAR, 3, sBad, sLevels}; },
       "Polar table angles must rise from -180 to 180 in hundredths of a degree"},
      {"table missing", [](ZelkMap3d& m) { m.arrays[0].horizontal = ZELK_POLAR; },
       "Polar table angles must rise from -180 to 180 in hundredths of a degree"},
  };
  // Solid lines are taken in three dimensions, and checked as the section checks them.
  static const int32_t sSolidPoints[1] = {2};
  // Two points as x, y pairs; the NaN is the x of the second.
  static const double sSolidXY[4] = {5.0, 0.0, NAN, 0.0};
  static ZelkModel sSolidModel = PlainModel();
  sSolidModel.nSolidLines = 1;
  sSolidModel.solidPoints = sSolidPoints;
  sSolidModel.solidXY = sSolidXY;
  const Case more[] = {
      {"solid line not finite", [](ZelkMap3d& m) { m.model = &sSolidModel; },
       "Solid lines missing, of fewer than 2 points or not finite"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(more), std::end(more));
  const std::vector<float> recv{20.0f, 0.0f, 1.0f};
  for (const Case& c : all) {
    // The log is cleared for each case, so the count of one message below belongs to this case
    // alone.
    log_.clear();
    ZelkMap3d m = PlainMap3d();
    c.edit(m);
    const std::vector<double> out = Map3d(m, recv, {1000.0}, 1, 1);
    // The cell keeps its fill value, so the record is refused before anything is written.
    EXPECT_EQ(out[0], kUntouched) << c.what;
    ASSERT_EQ(log_.messages().size(), 1u) << c.what;
    EXPECT_EQ(log_.messages()[0].first, c.message) << c.what;
    EXPECT_EQ(log_.messages()[0].second, "spModel") << c.what;
  }
  // An empty register's placement is not read.
  log_.clear();
  ZelkMap3d m = PlainMap3d();
  // Register 4 was never stored in this test, so the bad z must neither stop the map nor raise a
  // message.
  m.arrays[3].z = NAN;
  EXPECT_NE(Map3d(m, recv, {1000.0}, 1, 1)[0], kUntouched);
  EXPECT_TRUE(log_.messages().empty());
}

}  // namespace
}  // namespace zelk
