// An audience area's samples: the plan grid, the even-odd rule of its cells (a concave polygon,
// centres on edges), the heights of a raked polygon, ear height, counting before writing, and the
// corners refused with the fault that names them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "zelk/exports.h"

namespace {

struct Sampled {
  int32_t status = 99, nx = -2, nz = -2, fault = -2, nSamples = -2;
  double grid[5] = {};
  std::vector<unsigned char> inside;
  std::vector<double> xyz;
};

Sampled Sample(const std::vector<double>& corners, double step, double height = 0.0) {
  Sampled out;
  const int32_t n = static_cast<int32_t>(corners.size() / 3);
  int32_t counts[2] = {-2, -2};
  ZELK_PLANE_GRID(&n, corners.data(), &step, out.grid, counts, &out.fault, &out.status);
  out.nx = counts[0];
  out.nz = counts[1];
  if (out.status != ZELK_PLANE_OK) return out;
  out.inside.assign(static_cast<std::size_t>(out.nx) * static_cast<std::size_t>(out.nz), 7);
  // A first call counts and writes no sample; the second writes them.
  const int32_t none = 0;
  int32_t status = 99;
  double untouched = 12345.0;
  ZELK_PLANE_SAMPLES(&n, corners.data(), &step, &height, &none, out.inside.data(), &out.nSamples, &untouched, &status);
  EXPECT_EQ(status, ZELK_PLANE_OK);
  if (out.nSamples > 0) EXPECT_EQ(untouched, 12345.0);
  out.xyz.assign(3 * static_cast<std::size_t>(out.nSamples), NAN);
  const int32_t capacity = out.nSamples;
  ZELK_PLANE_SAMPLES(&n, corners.data(), &step, &height, &capacity, out.inside.data(), &out.nSamples, out.xyz.data(),
                     &status);
  EXPECT_EQ(status, ZELK_PLANE_OK);
  return out;
}

TEST(Plane, AFlatSquareGivesTheCentresOfItsCells) {
  // 3 x 2 at y 1.5, corners given clockwise seen from above (the normal is turned up).
  const Sampled s = Sample({0, 1.5, 0, 0, 1.5, 2, 3, 1.5, 2, 3, 1.5, 0}, 1.0, 1.2);
  ASSERT_EQ(s.status, ZELK_PLANE_OK);
  EXPECT_EQ(s.nx, 3);
  EXPECT_EQ(s.nz, 2);
  EXPECT_EQ(s.grid[3], 0.5);
  EXPECT_EQ(s.grid[4], 0.5);
  EXPECT_GT(s.grid[1], 0.0);
  EXPECT_EQ(s.grid[0], 0.0);
  EXPECT_EQ(s.grid[2], 0.0);
  ASSERT_EQ(s.nSamples, 6);
  const double want[] = {0.5, 2.7, 0.5, 1.5, 2.7, 0.5, 2.5, 2.7, 0.5, 0.5, 2.7, 1.5, 1.5, 2.7, 1.5, 2.5, 2.7, 1.5};
  for (int i = 0; i < 18; ++i) EXPECT_EQ(s.xyz[i], want[i]) << i;
}

TEST(Plane, ARakedPolygonGivesItsHeightAtEachSample) {
  // Rising 1 in 10 along x, across z from -2 to 2: y = 0.1 x (+ the ear height 1.2), to rounding.
  const Sampled s = Sample({0, 0, -2, 10, 1, -2, 10, 1, 2, 0, 0, 2}, 0.5, 1.2);
  ASSERT_EQ(s.status, ZELK_PLANE_OK);
  EXPECT_EQ(s.nx, 20);
  EXPECT_EQ(s.nz, 8);
  ASSERT_EQ(s.nSamples, 160);
  for (int k = 0; k < s.nSamples; ++k) {
    const double x = s.xyz[3 * k], y = s.xyz[3 * k + 1], z = s.xyz[3 * k + 2];
    EXPECT_NEAR(y, 0.1 * x + 1.2, 1e-12) << k;
    EXPECT_GT(z, -2.0);
    EXPECT_LT(z, 2.0);
  }
  // z rows, then x fastest.
  EXPECT_EQ(s.xyz[0], 0.25);
  EXPECT_EQ(s.xyz[2], -1.75);
  EXPECT_EQ(s.xyz[3], 0.75);
  EXPECT_EQ(s.xyz[3 * 20 + 2], -1.25);
}

TEST(Plane, ConcaveCornersAndCentresOnEdgesFollowTheEvenOddRule) {
  // An L in plan over 0 ... 4 by 0 ... 4 without the quarter x > 2, z > 2; step 1: the centres
  // 0.5 ... 3.5. Then a square whose edges run through centres: x = 1.5 (its left edge) is
  // inside, x = 3.5 (its right edge) is not; likewise z = 1.5 in, z = 3.5 out.
  const Sampled l = Sample({0, 0, 0, 4, 0, 0, 4, 0, 2, 2, 0, 2, 2, 0, 4, 0, 0, 4}, 1.0);
  ASSERT_EQ(l.status, ZELK_PLANE_OK);
  ASSERT_EQ(l.nx, 4);
  ASSERT_EQ(l.nz, 4);
  const unsigned char wantL[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(l.inside[i], wantL[i]) << i;
  EXPECT_EQ(l.nSamples, 12);

  // The square 1.5 ... 3.5 in a grid from 0 (a far corner at 0 sets the grid's origin).
  const Sampled e = Sample({0, 0, 0, 1.5, 0, 1.5, 3.5, 0, 1.5, 3.5, 0, 3.5, 1.5, 0, 3.5, 0, 0, 0}, 1.0);
  ASSERT_EQ(e.status, ZELK_PLANE_OK);
  std::vector<std::pair<double, double>> in;
  for (int k = 0; k < e.nSamples; ++k) in.emplace_back(e.xyz[3 * k], e.xyz[3 * k + 2]);
  for (const auto& p : in) {
    EXPECT_LT(p.first, 3.5);
    EXPECT_LT(p.second, 3.5);
  }
  EXPECT_NE(std::find(in.begin(), in.end(), std::make_pair(1.5, 1.5)), in.end());
  EXPECT_NE(std::find(in.begin(), in.end(), std::make_pair(2.5, 2.5)), in.end());
}

TEST(Plane, FaultyCornersAreNamed) {
  struct Case {
    const char* what;
    std::vector<double> corners;
    double step;
    int32_t status, fault;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"two corners", {0, 0, 0, 1, 0, 0}, 0.5, ZELK_PLANE_BAD_INPUT, 0},
      {"a NaN", {0, 0, 0, 1, NAN, 0, 1, 0, 1}, 0.5, ZELK_PLANE_BAD_INPUT, 0},
      {"an infinite corner", {0, 0, 0, inf, 0, 0, 1, 0, 1}, 0.5, ZELK_PLANE_BAD_INPUT, 0},
      {"step 0", {0, 0, 0, 1, 0, 0, 1, 0, 1}, 0.0, ZELK_PLANE_BAD_INPUT, 0},
      {"step NaN", {0, 0, 0, 1, 0, 0, 1, 0, 1}, NAN, ZELK_PLANE_BAD_INPUT, 0},
      {"on one line", {0, 0, 0, 1, 1, 1, 2, 2, 2}, 0.5, ZELK_PLANE_ON_ONE_LINE, 0},
      {"one point", {1, 1, 1, 1, 1, 1, 1, 1, 1}, 0.5, ZELK_PLANE_ON_ONE_LINE, 0},
      {"a wall", {0, 0, 0, 0, 3, 0, 0, 3, 5, 0, 0, 5}, 0.5, ZELK_PLANE_VERTICAL, 0},
      // The plane is the best through all corners (Newell's): raising corner 3 tilts it, and
      // corner 2 is the first found off it.
      {"corner 3 raised", {0, 0, 0, 4, 0, 0, 4, 0.5, 4, 0, 0, 4}, 0.5, ZELK_PLANE_NOT_FLAT, 2},
      {"a grid past int32", {0, 0, 0, 1e6, 0, 0, 1e6, 0, 1e6, 0, 0, 1e6}, 0.01, ZELK_PLANE_TOO_LARGE, 0},
  };
  for (const Case& c : cases) {
    const Sampled s = Sample(c.corners, c.step, 1.0);
    EXPECT_EQ(s.status, c.status) << c.what;
    EXPECT_EQ(s.fault, c.fault) << c.what;
    if (c.status == ZELK_PLANE_TOO_LARGE) {
      EXPECT_EQ(s.nx, 100000000) << c.what;
      EXPECT_EQ(s.nz, 100000000) << c.what;
    } else {
      EXPECT_EQ(s.nx, -2) << c.what << ": nothing written";
    }
  }
  // A corner off the plane by a millionth of the polygon's size passes; by more, it is named.
  EXPECT_EQ(Sample({0, 0, 0, 10, 0, 0, 10, 0.9e-5, 10, 0, 0, 10}, 1.0).status, ZELK_PLANE_OK);
  EXPECT_EQ(Sample({0, 0, 0, 10, 0, 0, 10, 1.1e-5 * 3, 10, 0, 0, 10}, 1.0).status, ZELK_PLANE_NOT_FLAT);
  // A height that is not finite: the samples' call refuses it, writing nothing.
  const std::vector<double> square{0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1};
  const int32_t four = 4, capacity = 10;
  const double step = 0.5, height = NAN;
  unsigned char inside[4] = {9, 9, 9, 9};
  int32_t n = -2, status = 99;
  ZELK_PLANE_SAMPLES(&four, square.data(), &step, &height, &capacity, inside, &n, nullptr, &status);
  EXPECT_EQ(status, ZELK_PLANE_BAD_INPUT);
  EXPECT_EQ(n, -2);
  EXPECT_EQ(inside[0], 9);
}

}  // namespace
