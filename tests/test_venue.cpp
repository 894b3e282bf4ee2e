// The venue's outline: the lowest audience line at an x, the room side of a surface, and which
// receivers lie outside the venue (below the floor, below the lines, inside a deck, behind a
// surface's solid side), through the routines and through the Linux library's exports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "prediction/numbers/venue.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

using Corners = std::vector<double>;  // x, y pairs

VenuePolyline Of(const Corners& c) { return VenuePolyline{static_cast<int32_t>(c.size() / 2), c.data()}; }

std::vector<double> Floor(const std::vector<Corners>& lines, const std::vector<double>& x) {
  std::vector<VenuePolyline> polylines;
  for (const Corners& c : lines) polylines.push_back(Of(c));
  std::vector<double> out(x.size());
  LinesFloor(static_cast<int32_t>(polylines.size()), polylines.data(), static_cast<int64_t>(x.size()), x.data(),
             out.data());
  return out;
}

// A venue through the export: audience lines, then surfaces.
struct Venue {
  std::vector<Corners> lines;
  std::vector<Corners> surfaces;
  double toward[2] = {0.0, 9.0};
  double offset = 0.001;
  bool hasFloor = false;
  double floorY = 0.0;
  bool belowLines = false;

  // inside flags of the receivers (x, y pairs), and the surfaces' normals.
  std::vector<int32_t> Inside(const std::vector<double>& xy, std::vector<double>* normals = nullptr,
                              int32_t* status = nullptr) const {
    std::vector<int32_t> corners, kinds;
    std::vector<double> points;
    for (int kind : {ZELK_VENUE_AUDIENCE, ZELK_VENUE_SURFACE}) {
      for (const Corners& c : kind == ZELK_VENUE_AUDIENCE ? lines : surfaces) {
        corners.push_back(static_cast<int32_t>(c.size() / 2));
        kinds.push_back(kind);
        points.insert(points.end(), c.begin(), c.end());
      }
    }
    std::size_t segments = 0;
    for (const Corners& c : surfaces) segments += c.size() / 2 - 1;
    std::vector<double> room(2 * segments + 1, -7.0);
    const int32_t nLines = static_cast<int32_t>(corners.size()), n = static_cast<int32_t>(xy.size() / 2);
    const int32_t below = belowLines ? 1 : 0;
    std::vector<int32_t> inside(xy.size() / 2 + 1, -7);
    int32_t result = 99;
    ZELK_VENUE_INSIDE(&nLines, corners.data(), kinds.data(), points.data(), toward, &offset,
                      hasFloor ? &floorY : nullptr, &below, &n, xy.data(), inside.data(), room.data(), &result);
    EXPECT_EQ(inside.back(), -7) << "written past the receivers";
    EXPECT_EQ(room.back(), -7.0) << "written past the segments";
    inside.pop_back();
    room.pop_back();
    if (normals) *normals = room;
    if (status) *status = result;
    else EXPECT_EQ(result, 0);
    return inside;
  }
};

TEST(Venue, FloorIsTheLowestSegmentSpanningX) {
  // A floor and a tier (5.5 at x = 12); nothing spans -1 or 20; a line that folds back over itself
  // (at x = 3 its segments are at 1.5 and 2.5); a riser: a vertical segment at its lower end.
  const Corners floor{0.0, 0.0, 10.0, 0.0}, tier{5.0, 2.0, 15.0, 7.0};
  const Corners folded{0.0, 0.0, 4.0, 2.0, 2.0, 3.0}, riser{2.0, 0.0, 20.0, 1.5, 20.0, 3.1, 35.0, 6.0};
  struct Case {
    const char* what;
    std::vector<Corners> lines;
    std::vector<double> x, floor;
  };
  const Case cases[] = {
      {"floor and tier", {floor, tier}, {-1.0, 2.0, 10.0, 12.0, 20.0}, {kNaN, 0.0, 0.0, 5.5, kNaN}},
      {"folded", {folded}, {-0.5, 0.0, 3.0, 4.0, 4.5}, {kNaN, 0.0, 1.5, 2.0, kNaN}},
      {"riser", {riser}, {20.0, 35.0}, {1.5, 6.0}},
      {"no lines", {}, {1.0}, {kNaN}},
      {"a NaN x", {floor}, {kNaN, 5.0}, {kNaN, 0.0}},
  };
  for (const Case& c : cases) {
    const std::vector<double> got = Floor(c.lines, c.x);
    for (std::size_t i = 0; i < c.x.size(); ++i) {
      if (std::isnan(c.floor[i])) EXPECT_TRUE(std::isnan(got[i])) << c.what << " at " << c.x[i];
      else EXPECT_EQ(got[i], c.floor[i]) << c.what << " at " << c.x[i];
    }
  }
}

TEST(Venue, ALineAndItsReverseGiveTheSameFloorBitForBit) {
  const std::vector<Corners> shapes{
      {3, 0, 18, 0, 40, 8.5},                  // a floor
      {2, 0, 20, 1.5, 20, 3.1, 35, 6.0},       // a tier behind a riser
      {10, 5.0, 30, 6.0, 30, 5.4, 12, 4.4},    // a balcony whose front folds back below itself
      {0, 0.3, 7.3, 1.1, 3.3, 2.9, 11.7, 0.05}  // a zigzag at odd slopes
  };
  std::vector<double> x;
  for (int i = 0; i <= 336; ++i) x.push_back(-1.0 + 42.0 * i / 336.0);
  for (const Corners& forward : shapes) {
    Corners backward;
    for (std::size_t i = forward.size(); i >= 2; i -= 2) backward.insert(backward.end(), {forward[i - 2], forward[i - 1]});
    const std::vector<double> a = Floor({forward}, x), b = Floor({backward}, x);
    int spanned = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (std::isnan(a[i])) {
        EXPECT_TRUE(std::isnan(b[i]));
      } else {
        ++spanned;
        EXPECT_EQ(std::signbit(a[i]), std::signbit(b[i]));
        EXPECT_EQ(a[i], b[i]) << "x " << x[i];
      }
    }
    EXPECT_GT(spanned, 0);
  }
}

TEST(Venue, SurfacesFaceTheArrayUnlessThatSideIsInsideADeck) {
  struct Case {
    const char* what;
    Corners surface;
    double toward[2];
    std::vector<Corners> decks;
    std::vector<double> normals;
  };
  const Case cases[] = {
      {"ceiling over the array", {0, 8, 10, 8}, {2, 5}, {}, {0, -1}},
      {"the same ceiling reversed", {10, 8, 0, 8}, {2, 5}, {}, {0, -1}},
      {"back wall beyond the receivers", {12, 0, 12, 8}, {2, 5}, {}, {-1, 0}},
      {"wall behind the array", {-3, 8, -3, 0}, {2, 5}, {}, {1, 0}},
      {"a balcony front, each segment its own", {8, 6, 8, 5, 12, 5}, {0, 3}, {}, {-1, 0, 0, -1}},
      // The soffit under a deck seen from above the deck (an array over the balcony): its upper
      // side lies inside the deck, so its room side is below.
      {"a soffit under a deck", {26, 6, 26, 5, 40, 5}, {0, 12}, {{2, 0, 40, 0}, {26, 6, 40, 9}}, {-1, 0, 0, -1}},
      {"a corner repeated: no normal", {0, 8, 0, 8, 10, 8}, {2, 5}, {}, {0, 0, 0, -1}},
  };
  for (const Case& c : cases) {
    std::vector<VenuePolyline> decks;
    for (const Corners& d : c.decks) decks.push_back(Of(d));
    std::vector<double> normals(c.normals.size(), kNaN);
    SurfaceRoomNormals(Of(c.surface), c.toward[0], c.toward[1], 0.001, static_cast<int32_t>(decks.size()),
                       decks.data(), normals.data());
    for (std::size_t i = 0; i < normals.size(); ++i) EXPECT_EQ(normals[i], c.normals[i]) << c.what << " " << i;
  }
}

TEST(Venue, BalconyHallBlanksTheGroundTheDeckAndAboveTheCeiling) {
  // The hall of the tool's tests: a floor line, a balcony deck, its front and soffit, a ceiling,
  // the reflecting floor at 0 and the array at (0, 9).
  Venue hall;
  hall.lines = {{2.0, 0.0, 40.0, 0.0}, {26.0, 6.0, 40.0, 9.0}};
  hall.surfaces = {{26.0, 6.0, 26.0, 5.0, 40.0, 5.0}, {0.5, 14.0, 40.0, 13.0}};
  hall.hasFloor = true;
  struct Cell {
    const char* what;
    double x, y;
    int32_t inside;
  };
  const Cell cells[] = {
      {"inside the deck", 30.0, 5.5, 0}, {"inside the deck at its back", 39.0, 8.5, 0},
      {"above the ceiling", 20.0, 13.9, 0}, {"in the ground", 10.0, -0.5, 0},
      {"a balcony seat: behind the soffit's solid side, the deck between", 30.0, 8.0, 1}, {"under the balcony", 30.0, 4.5, 1},
      {"below the ceiling", 20.0, 13.0, 1}, {"on the floor", 10.0, 0.0, 1},
      {"beside the front, beyond the soffit's span", 25.0, 5.5, 1},
  };
  std::vector<double> xy;
  for (const Cell& c : cells) xy.insert(xy.end(), {c.x, c.y});
  std::vector<double> normals;
  const std::vector<int32_t> inside = hall.Inside(xy, &normals);
  for (std::size_t i = 0; i < std::size(cells); ++i) EXPECT_EQ(inside[i], cells[i].inside) << cells[i].what;
  // The front faces the array, the soffit down (its upper side is inside the deck), the ceiling
  // down toward the room: the normal of (39.5, -1) turned toward the array.
  const double length = std::hypot(39.5, 1.0);
  const std::vector<double> expected{-1.0, 0.0, 0.0, -1.0, -1.0 / length, -39.5 / length};
  ASSERT_EQ(normals.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(normals[i], expected[i]) << i;

  // Below the lines only when asked, and then only below the lowest line: without the front and
  // the soffit, the inside of the deck is above the floor line, and inside.
  Venue lines = hall;
  lines.surfaces.clear();
  lines.hasFloor = false;
  const std::vector<double> low{10.0, -0.5, 1.0, -0.5, 30.0, 5.5};  // under the floor line, before its start, in the deck
  EXPECT_EQ(lines.Inside(low), (std::vector<int32_t>{1, 1, 1}));
  lines.belowLines = true;
  EXPECT_EQ(lines.Inside(low), (std::vector<int32_t>{0, 1, 1}));
}

TEST(Venue, ExportsRefuseWhatTheyCannotUseAndWriteNothing) {
  const double good[4] = {0, 0, 10, 0}, nan[4] = {0, kNaN, 10, 0};
  const int32_t two = 2, one = 1, nOne = 1;
  const int32_t audience = ZELK_VENUE_AUDIENCE, unknown = 7;
  const double toward[2] = {0.0, 5.0}, offset = 0.001, xy[2] = {5.0, 1.0};
  const int32_t below = 1;
  struct Case {
    const char* what;
    const int32_t* corners;
    const int32_t* kind;
    const double* points;
  };
  const Case cases[] = {
      {"one corner", &one, &audience, good}, {"a NaN corner", &two, &audience, nan}, {"an unknown kind", &two, &unknown, good}};
  for (const Case& c : cases) {
    int32_t inside = -7, status = 5;
    ZELK_VENUE_INSIDE(&nOne, c.corners, c.kind, c.points, toward, &offset, nullptr, &below, &nOne, xy, &inside,
                      nullptr, &status);
    EXPECT_EQ(status, -1) << c.what;
    EXPECT_EQ(inside, -7) << c.what;
  }
  double floor = -7.0;
  int32_t status = 5;
  const int32_t negative = -1;
  ZELK_VENUE_FLOOR(&nOne, &two, good, &negative, xy, &floor, &status);
  EXPECT_EQ(status, -1);
  ZELK_VENUE_FLOOR(&nOne, &two, good, &nOne, xy, &floor, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(floor, 0.0);
}

}  // namespace
}  // namespace zelk
