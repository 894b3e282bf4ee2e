// The discretiser: point counts, positions, delays, the walk and the point list's limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "arraymodel/line_shap.h"
#include "support/fixtures.h"

namespace zelk {
namespace {

using testing::BoxPlan;
using testing::kFeetSpeed;
using testing::MessageLog;
using testing::PackBoxes;

// Holds one run's output. It is handed round by pointer so that the full-size point list lives on
// the heap and not on a test's stack.
struct Discretised {
  SourcePoint pts[kPointSlots];
  ModelState model;
};

// Runs LineShap on a point list whose slots all hold a recognisable stale point.
std::unique_ptr<Discretised> Discretise(const std::vector<BoxPlan>& boxes, double speed = kFeetSpeed,
                                        double xStart = 0.0, double yStart = 0.0, std::size_t misalign = 0) {
  auto out = std::make_unique<Discretised>();
  // The stale flag is 1, so a slot that LineShap fails to clear is counted by ActiveCount. The odd
  // coordinates, weight and box number show whether a field was written at all.
  for (SourcePoint& p : out->pts) p = SourcePoint{-7.0, -8.0, 9.0, 1.5, 77, 1};
  out->model = ModelState{};
  // The packed records must stay alive through the call, since LineShap gets only a raw pointer to
  // them.
  const testing::PackedBoxes packed = PackBoxes(boxes, misalign);
  const int32_t n = static_cast<int32_t>(boxes.size());
  LineShap(speed, n, packed.data(), xStart, yStart, out->pts, out->model);
  return out;
}

// Counts nonzero flags rather than adding their values, so a flag of 255 is one point.
int ActiveCount(const Discretised& d) {
  int n = 0;
  for (const SourcePoint& p : d.pts) n += p.active != 0;
  return n;
}

TEST(LineShap, WorkedExampleOfACurvedFootLongFace) {
  MessageLog log;
  // The spacing is 1 * 50 / 4000 = 0.0125 ft. 80 of them fit in the 1 ft face, and one more point
  // makes 81. The points then stand 1/81 ft apart, so the last lies at 80/81 and not at the far
  // end.
  const auto d = Discretise({BoxPlan{.faceLength = 1.0, .arcAngle = 10.0}});
  EXPECT_EQ(d->model.soundSpeed, kFeetSpeed);
  EXPECT_EQ(d->model.unitScale, 1.0);
  EXPECT_EQ(d->model.maxSpacing, 0.0125);
  ASSERT_EQ(ActiveCount(*d), 81);
  for (int k = 0; k < 81; ++k) {
    EXPECT_EQ(d->pts[k].xPos, 0.0);
    EXPECT_NEAR(d->pts[k].yPos, -k / 81.0, 1e-14);
    EXPECT_EQ(d->pts[k].boxNumber, 1);
    EXPECT_EQ(d->pts[k].weight, 1.0);
  }
  // For the delay the points span the whole face: the ends count as 0.5 ft from the middle,
  // although the positions stop at 80/81. A 10 degree arc over a 1 ft chord has radius 0.5 / sin(5
  // deg) = 5.737 ft, so the arc falls 0.02183 ft from middle to end, and 0.02183 / 1116.4 =
  // 1.9554e-5 s.
  EXPECT_NEAR(d->pts[0].delay, 1.95543e-5, 1e-10);
  EXPECT_NEAR(d->pts[80].delay, 1.95543e-5, 1e-10);
  EXPECT_EQ(d->pts[40].delay, 0.0);  // the middle of the face
  EXPECT_EQ(d->pts[81].active, 0);
  EXPECT_TRUE(log.messages().empty());
}

TEST(LineShap, FlatFaceUsesTheLargeConstantRadius) {
  const auto d = Discretise({BoxPlan{.faceLength = 1.0, .arcAngle = 0.0}});
  // (10000 - sqrt(99999999.75)) / 1116.4 s at both ends, 0 in the middle.
  EXPECT_NEAR(d->pts[0].delay, 1.11967e-8, 1e-13);
  EXPECT_NEAR(d->pts[80].delay, 1.11967e-8, 1e-13);
  EXPECT_EQ(d->pts[40].delay, 0.0);
  // An arc angle below 0 takes the flat face's radius too; it does not curve the face the other
  // way.
  const auto negative = Discretise({BoxPlan{.faceLength = 1.0, .arcAngle = -5.0}});
  EXPECT_EQ(negative->pts[0].delay, d->pts[0].delay);
}

struct CountCase {
  const char* name;
  double faceLength;
  int expectedPoints;
};

class PointCount : public ::testing::TestWithParam<CountCase> {};

// The count behaves as the floor of length over spacing, plus 1: 0.5 / 0.0125 = 40 gives 41, and
// 0.0124 / 0.0125 gives 0 + 1. For -1e-9 the floor is -1, hence no point, where cutting towards
// zero would leave one.
TEST_P(PointCount, OneMoreThanTheWholeSpacingsInTheFace) {
  const auto d = Discretise({BoxPlan{.faceLength = GetParam().faceLength}});
  EXPECT_EQ(ActiveCount(*d), GetParam().expectedPoints);
}

// A quotient that is not a number or lies beyond int32 yields no point, unlike a long but
// countable face, which is cut at the last slot.
INSTANTIATE_TEST_SUITE_P(
    Cases, PointCount,
    ::testing::Values(CountCase{"one_foot_exact_multiple", 1.0, 81}, CountCase{"one_spacing", 0.0125, 2},
                      CountCase{"just_under_one_spacing", 0.0124, 1}, CountCase{"half_foot", 0.5, 41},
                      CountCase{"zero_length", 0.0, 1}, CountCase{"negative_length", -1.0, 0},
                      CountCase{"tiny_negative_length", -1e-9, 0}, CountCase{"nan_length", NAN, 0},
                      CountCase{"infinite_length", INFINITY, 0}, CountCase{"beyond_int32", 1e300, 0}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return info.param.name; });

TEST(LineShap, ZeroLengthFaceIsOnePointThatDoesNotMoveTheWalk) {
  const auto d = Discretise({BoxPlan{.faceLength = 0.0, .boxDelay = 0.002}, BoxPlan{.faceLength = 1.0}}, kFeetSpeed,
                            3.0, 4.0);
  ASSERT_EQ(ActiveCount(*d), 82);
  EXPECT_EQ(d->pts[0].xPos, 3.0);
  EXPECT_EQ(d->pts[0].yPos, 4.0);
  // A lone point has no arc part in its delay, so the box delay comes through exactly.
  EXPECT_EQ(d->pts[0].delay, 0.002);
  EXPECT_EQ(d->pts[1].xPos, 3.0);  // box 2 starts at the same place
  EXPECT_EQ(d->pts[1].yPos, 4.0);
  EXPECT_EQ(d->pts[1].boxNumber, 2);
}

TEST(LineShap, NegativeLengthYieldsNoPointAndNoStep) {
  // A negative length must not walk backwards, so box 2 begins at the walk's own start. It keeps
  // the number 2, since boxes are numbered by their place in the list and not by whether they gave
  // points.
  const auto d = Discretise({BoxPlan{.faceLength = -2.0}, BoxPlan{.faceLength = 1.0}}, kFeetSpeed, 1.0, 2.0);
  ASSERT_EQ(ActiveCount(*d), 81);
  EXPECT_EQ(d->pts[0].xPos, 1.0);
  EXPECT_EQ(d->pts[0].yPos, 2.0);
  EXPECT_EQ(d->pts[0].boxNumber, 2);
}

TEST(LineShap, WalkCarriesFromBoxToBox) {
  const auto d = Discretise({BoxPlan{.faceLength = 1.0}, BoxPlan{.faceLength = 0.5, .angleTerm1 = 90.0}});
  ASSERT_EQ(ActiveCount(*d), 81 + 41);
  // Box 2 begins one spacing of box 1 beyond its last point: the far end of box 1's face.
  EXPECT_NEAR(d->pts[81].yPos, -1.0, 1e-14);
  // The gap between the boxes is box 1's step of 1/81, not box 2's step of 0.5/41.
  EXPECT_NEAR(d->pts[81].yPos - d->pts[80].yPos, -1.0 / 81, 1e-14);
  EXPECT_EQ(d->pts[81].boxNumber, 2);
  // A box angle of 90 walks toward +x (sin and cos in float32: cos 90 deg is not exactly 0).
  EXPECT_NEAR(d->pts[121].xPos - d->pts[81].xPos, 40 * 0.5 / 41, 1e-7);
  EXPECT_NEAR(d->pts[121].yPos, d->pts[81].yPos, 1e-7);
}

TEST(LineShap, DirectionIsTheSumOfTheTwoAngleTerms) {
  const auto split = Discretise({BoxPlan{.angleTerm1 = 30.0, .angleTerm2 = 15.0}});
  const auto whole = Discretise({BoxPlan{.angleTerm1 = 0.0, .angleTerm2 = 45.0}});
  for (int k = 0; k < 81; ++k) {
    EXPECT_EQ(split->pts[k].xPos, whole->pts[k].xPos);
    EXPECT_EQ(split->pts[k].yPos, whole->pts[k].yPos);
  }
  struct Way {
    double angle;
    double sx, sy;  // expected sign of the walk in x and y
  };
  // The walk runs along (sin, -cos) of the angle: 0 goes down, 90 towards +x, 180 up. After 80
  // steps of 1/81 the last point is 80/81 from the start.
  for (const Way w : {Way{0, 0, -1}, Way{90, 1, 0}, Way{-90, -1, 0}, Way{180, 0, 1}}) {
    const auto d = Discretise({BoxPlan{.angleTerm1 = w.angle}});
    EXPECT_NEAR(d->pts[80].xPos, w.sx * 80 / 81.0, 1e-6) << w.angle;
    EXPECT_NEAR(d->pts[80].yPos, w.sy * 80 / 81.0, 1e-6) << w.angle;
  }
  // The step uses sin and cos rounded to float32: 45 degrees is not exactly sqrt(1/2).
  const double step = 1.0 / 81;
  // The first point lies at 0, so point 1 is exactly one step. The float32 sine is widened to
  // double before the product, and the exact comparison relies on that order.
  EXPECT_EQ(whole->pts[1].xPos, static_cast<double>(sinDeg(45.0)) * step);
  EXPECT_EQ(whole->pts[1].yPos, -(static_cast<double>(cosDeg(45.0)) * step));
}

TEST(LineShap, InactiveBoxesTakeTheirSlotsAndTheFlagPassesUnchanged) {
  // Three boxes of 81 points take slots 0 to 80, 81 to 161 and 162 to 242, so slot 243 is the
  // first unused one.
  const auto d = Discretise({BoxPlan{.boxActive = 0}, BoxPlan{.boxActive = 255}, BoxPlan{.boxActive = 1}});
  EXPECT_EQ(d->pts[0].active, 0);
  EXPECT_EQ(d->pts[80].active, 0);
  EXPECT_NEAR(d->pts[81].yPos, -1.0, 1e-14);  // the walk moved over the inactive box
  EXPECT_EQ(d->pts[81].active, 255);
  EXPECT_EQ(d->pts[162].active, 1);
  EXPECT_EQ(d->pts[243].active, 0);
}

TEST(LineShap, EmptyListIsReportedAndLeavesEverySlotInactive) {
  MessageLog log;
  const auto d = Discretise({}, 343.0);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].first, "nBoxes <= 0");
  EXPECT_EQ(log.messages()[0].second, "LineShap");
  EXPECT_EQ(ActiveCount(*d), 0);
  // The model is filled in even without boxes: the scale is 343 / 1116.4 = 0.30724 and the spacing
  // 0.30724 * 50 / 4000 = 0.00384. The long divisor is 1116.4 as float32 holds it.
  EXPECT_EQ(d->model.soundSpeed, 343.0);
  EXPECT_EQ(d->model.unitScale, 343.0 / 1116.4000244140625);
  EXPECT_EQ(d->model.maxSpacing, (343.0 / 1116.4000244140625 * 50.0) / 4000.0);
  // Only the flag changes: the stale coordinates stay.
  EXPECT_EQ(d->pts[0].xPos, -7.0);
}

TEST(LineShap, ZeroSpeedYieldsNoPoint) {
  // A speed of 0 makes the spacing 0 and length over spacing infinite, which yields no point, as
  // an infinite length does.
  const auto d = Discretise({BoxPlan{}, BoxPlan{}}, 0.0);
  EXPECT_EQ(ActiveCount(*d), 0);
  EXPECT_EQ(d->model.maxSpacing, 0.0);
}

TEST(LineShap, ExactlyFourThousandPointsFillEverySlot) {
  MessageLog log;
  // 0.99 ft / 0.0125 = 79.2, so each box yields 80 points.
  const auto d = Discretise(std::vector<BoxPlan>(50, BoxPlan{.faceLength = 0.99}));
  EXPECT_EQ(ActiveCount(*d), 4000);
  EXPECT_EQ(d->pts[3999].boxNumber, 50);
  EXPECT_TRUE(log.messages().empty());
}

TEST(LineShap, MoreThanFourThousandPointsKeepsTheFirstOfTheWalk) {
  MessageLog log;
  // 52 boxes of 80 points ask for 4160. The last 160, from boxes 51 and 52, are dropped, and
  // earlier slots are not overwritten.
  const auto d = Discretise(std::vector<BoxPlan>(52, BoxPlan{.faceLength = 0.99}));
  EXPECT_EQ(ActiveCount(*d), 4000);
  EXPECT_EQ(d->pts[3999].boxNumber, 50);
  ASSERT_EQ(log.messages().size(), 1u);  // once per call, however many points are dropped
  EXPECT_EQ(log.messages()[0].first, "nPoints > 4000");
  EXPECT_EQ(log.messages()[0].second, "LineShap");
}

TEST(LineShap, OneHugeFaceStopsAtTheLastSlot) {
  MessageLog log;
  // 1e6 / 0.0125 is 80 million, which int32 still holds, so this face is counted and cut rather
  // than skipped.
  const auto d = Discretise({BoxPlan{.faceLength = 1e6}});
  EXPECT_EQ(ActiveCount(*d), 4000);
  EXPECT_EQ(log.messages().size(), 1u);
}

TEST(LineShap, SlotsAfterTheLastPointKeepTheirStaleFields) {
  const auto d = Discretise({BoxPlan{.faceLength = 0.5}});
  // The 41 points fill slots 0 to 40. In slot 41 just the flag is cleared, so a reader must test
  // the flag before using the other fields.
  EXPECT_EQ(d->pts[41].active, 0);
  EXPECT_EQ(d->pts[41].xPos, -7.0);
  EXPECT_EQ(d->pts[41].yPos, -8.0);
  EXPECT_EQ(d->pts[41].weight, 9.0);
  EXPECT_EQ(d->pts[41].boxNumber, 77);
}

TEST(LineShap, BeyondTheArcCircleTheDelayIsTheRadiusOverTheSpeed) {
  // A flat face far longer than 20000 units: the ends lie outside the circle of radius 10000.
  const double speed = kFeetSpeed * 1000.0;  // unit of 1000 ft: spacing 12.5 units
  // 30000 / 12.5 = 2400 spacings give 2401 points. The ends lie 15000 from the middle, where
  // 10000^2 - 15000^2 is negative. The delay there must take the root as 0 instead of becoming not
  // a number.
  const auto d = Discretise({BoxPlan{.faceLength = 30000.0, .boxDelay = 0.25}}, speed);
  ASSERT_EQ(ActiveCount(*d), 2401);
  EXPECT_EQ(d->pts[0].delay, 10000.0 / speed + 0.25);
  EXPECT_EQ(d->pts[2400].delay, 10000.0 / speed + 0.25);
  EXPECT_TRUE(std::isfinite(d->pts[1200].delay));
  EXPECT_LT(d->pts[1200].delay, d->pts[0].delay);
}

TEST(LineShap, NotANumberArcAngleMakesTheDelaysNotANumber) {
  const auto d = Discretise({BoxPlan{.arcAngle = NAN}});
  // The count rests on length and spacing, so it stays 81. The bad angle must reach even the
  // middle point, whose arc delay is 0 for a usable angle.
  EXPECT_EQ(ActiveCount(*d), 81);
  EXPECT_TRUE(std::isnan(d->pts[0].delay));
  EXPECT_TRUE(std::isnan(d->pts[40].delay));
}

TEST(LineShap, RecordsAreReadWithoutAlignmentAtTheirOffsets) {
  const std::vector<BoxPlan> boxes = {BoxPlan{.faceLength = 0.7, .arcAngle = 12.0, .angleTerm1 = 3.0,
                                              .angleTerm2 = 4.0, .boxDelay = 0.001, .boxWeight = 0.5,
                                              .boxActive = 9},
                                      BoxPlan{.faceLength = 0.3, .angleTerm2 = 11.0, .boxWeight = 2.0}};
  const auto aligned = Discretise(boxes);
  for (std::size_t misalign : {1u, 3u, 5u, 7u}) {
    const auto shifted = Discretise(boxes, kFeetSpeed, 0.0, 0.0, misalign);
    for (int k = 0; k < kPointSlots; ++k) {
      ASSERT_EQ(shifted->pts[k].xPos, aligned->pts[k].xPos);
      ASSERT_EQ(shifted->pts[k].delay, aligned->pts[k].delay);
      ASSERT_EQ(shifted->pts[k].active, aligned->pts[k].active);
    }
  }
  EXPECT_EQ(aligned->pts[0].weight, 0.5);
  EXPECT_EQ(aligned->pts[0].active, 9);
  // Slot 56 already belongs to box 2, so box 1 fills slots 0 to 55: in double, 0.7 / 0.0125 falls
  // just below 56, and 55 whole spacings give 56 points.
  EXPECT_EQ(aligned->pts[56].weight, 2.0);  // 0.7 ft gives 57 points
  EXPECT_EQ(aligned->pts[56].boxNumber, 2);
}

}  // namespace
}  // namespace zelk
