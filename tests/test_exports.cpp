// The read-only extensions of the Linux library: the point spacing for a speed of sound, the
// read-back of a register, against what the discretiser and X_SPARRAY compute and store, and the
// library's version.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "boundary/library_state.h"
#include "support/fixtures.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

using testing::BoxPlan;
using testing::kFeetSpeed;
using testing::kMetreSpeed;
using testing::MessageLog;
using testing::ResetLibrary;
using testing::StoreArray;

uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

double Spacing(double speed) {
  double spacing = -1.0;
  ZELK_POINT_SPACING(&speed, &spacing);
  return spacing;
}

struct SpacingCase {
  const char* name;
  double speed;
};

class PointSpacing : public ::testing::TestWithParam<SpacingCase> {};

// The spacing that X_SPARRAY's discretiser uses for the speed, bit for bit, NaN included.
TEST_P(PointSpacing, IsTheDiscretisersOwn) {
  ResetLibrary();
  MessageLog quiet;
  StoreArray(1, {BoxPlan{.faceLength = 0.5}}, GetParam().speed);
  EXPECT_EQ(Bits(Spacing(GetParam().speed)), Bits(Library().model.maxSpacing)) << GetParam().speed;
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, PointSpacing,
    ::testing::Values(SpacingCase{"feet", kFeetSpeed}, SpacingCase{"feet_as_float64", 1116.4},
                      SpacingCase{"metres", kMetreSpeed}, SpacingCase{"metres_343", 343.0},
                      SpacingCase{"metres_20C", 343.2145}, SpacingCase{"zero", 0.0},
                      SpacingCase{"negative_zero", -0.0}, SpacingCase{"negative", -343.0},
                      SpacingCase{"tiny", 5e-324}, SpacingCase{"huge", 1.7e308},
                      SpacingCase{"infinite", std::numeric_limits<double>::infinity()},
                      SpacingCase{"not_a_number", std::numeric_limits<double>::quiet_NaN()},
                      SpacingCase{"odd", 1234.56789}),
    [](const ::testing::TestParamInfo<SpacingCase>& info) { return info.param.name; });

TEST(PointSpacingValue, IsAnEightiethOfAFootInTheHostsUnit) {
  EXPECT_EQ(Spacing(kFeetSpeed), 0.0125);  // unit scale exactly 1: 50 / 4000
  EXPECT_EQ(Spacing(0.0), 0.0);
  // The division by 1116.4 ft/s comes first: speed * 50 / 4000 / 1116.4 rounds differently here.
  const double speed = 343.0;
  EXPECT_EQ(Spacing(speed), (speed / 1116.4000244140625 * 50.0) / 4000.0);
  EXPECT_NE(Spacing(speed), speed * 50.0 / 4000.0 / 1116.4000244140625);
}

int32_t Count(double speed, const std::vector<double>& faces) {
  int32_t count = -1;
  const int32_t n = static_cast<int32_t>(faces.size());
  ZELK_POINT_COUNT(&speed, &n, faces.data(), &count);
  return count;
}

struct CountCase {
  const char* name;
  double speed;
  std::vector<double> faces;
};

class PointCount : public ::testing::TestWithParam<CountCase> {};

// The count is the number of slots X_SPARRAY fills with the same faces (lists that fit in 4000).
TEST_P(PointCount, IsWhatTheDiscretiserLaysOut) {
  const CountCase& c = GetParam();
  ResetLibrary();
  MessageLog quiet;
  std::vector<BoxPlan> boxes;
  for (double face : c.faces) boxes.push_back(BoxPlan{.faceLength = face});
  StoreArray(1, boxes, c.speed);
  int32_t laidOut = 0;
  for (const SourcePoint& p : Library().registers[0].points) laidOut += p.boxNumber > 0 ? 1 : 0;
  EXPECT_EQ(Count(c.speed, c.faces), laidOut);
}

INSTANTIATE_TEST_SUITE_P(
    Faces, PointCount,
    ::testing::Values(
        CountCase{"one_short_face", kFeetSpeed, {0.001}},
        CountCase{"whole_spacings", kFeetSpeed, {0.0125 * 8}},  // 8 spacings: 9 points
        CountCase{"metres", kMetreSpeed, {0.35, 0.35, 0.25}},
        CountCase{"zero_and_negative_faces_give_none", kMetreSpeed, {0.0, -1.0, 0.5}},
        CountCase{"not_a_number_gives_none", kFeetSpeed, {std::numeric_limits<double>::quiet_NaN(), 1.0}},
        CountCase{"just_under_4000", kFeetSpeed, {49.9}}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return info.param.name; });

TEST(PointCountValue, TruncatesSumsAndSaturates) {
  EXPECT_EQ(Count(kFeetSpeed, {}), 0);
  EXPECT_EQ(Count(kFeetSpeed, {1.0}), 81);  // 1 / 0.0125 + 1
  EXPECT_EQ(Count(kFeetSpeed, {1.0, 0.0124}), 82);
  // Past the 4000 slots the count goes on (the caller compares it with 4000).
  EXPECT_EQ(Count(kFeetSpeed, {50.0, 50.0}), 8002);
  // Each face just below int32's points; their sum would wrap an int32.
  EXPECT_EQ(Count(kFeetSpeed, {2.6e7, 2.6e7}), INT32_MAX);
  EXPECT_EQ(Count(kFeetSpeed, {1e300}), 0);  // beyond int32 for one face: no point, as laid out
  const int32_t none = 0;
  const double speed = kFeetSpeed;
  int32_t count = -1;
  ZELK_POINT_COUNT(&speed, &none, nullptr, &count);
  EXPECT_EQ(count, 0);
}

TEST(PointSpacingValue, ChangesNoStateAndKeepsTheCallersRounding) {
  ResetLibrary();
  StoreArray(2, {BoxPlan{.faceLength = 0.75}}, kMetreSpeed);
  const std::vector<unsigned char> before(reinterpret_cast<const unsigned char*>(&Library()),
                                          reinterpret_cast<const unsigned char*>(&Library()) + sizeof(LibraryState));
  const double nearest = Spacing(343.0);
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    const double spacing = Spacing(343.0);
    EXPECT_EQ(std::fegetround(), mode);
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(Bits(spacing), Bits(nearest)) << mode;
  }
  EXPECT_EQ(std::memcmp(before.data(), &Library(), sizeof(LibraryState)), 0);
}

// The six arrays of a register read back, each slot's fields filled with a marker first.
struct ReadBack {
  int32_t inUse = 77;
  std::vector<double> x = std::vector<double>(kPointSlots, -7.0);
  std::vector<double> y = std::vector<double>(kPointSlots, -7.0);
  std::vector<double> weight = std::vector<double>(kPointSlots, -7.0);
  std::vector<double> delay = std::vector<double>(kPointSlots, -7.0);
  std::vector<int32_t> box = std::vector<int32_t>(kPointSlots, -7);
  std::vector<int32_t> active = std::vector<int32_t>(kPointSlots, -7);

  explicit ReadBack(int32_t reg) {
    ZELK_GET_REGISTER(&reg, &inUse, x.data(), y.data(), weight.data(), delay.data(), box.data(), active.data());
  }
  bool Untouched() const {
    for (int p = 0; p < kPointSlots; ++p) {
      if (x[p] != -7.0 || y[p] != -7.0 || weight[p] != -7.0 || delay[p] != -7.0 || box[p] != -7 || active[p] != -7)
        return false;
    }
    return true;
  }
};

// Every field of every slot as stored, bit for bit.
void ExpectAsStored(const ReadBack& read, int reg) {
  const ArrayRegister& stored = Library().registers[reg - 1];
  EXPECT_EQ(read.inUse, stored.inUse) << "register " << reg;
  int differing = 0;
  for (int p = 0; p < kPointSlots; ++p) {
    const SourcePoint& s = stored.points[p];
    const bool same = Bits(read.x[p]) == Bits(s.xPos) && Bits(read.y[p]) == Bits(s.yPos) &&
                      Bits(read.weight[p]) == Bits(s.weight) && Bits(read.delay[p]) == Bits(s.delay) &&
                      read.box[p] == s.boxNumber && read.active[p] == s.active;
    if (!same && differing++ < 3) ADD_FAILURE() << "register " << reg << " slot " << p + 1 << " differs";
  }
  EXPECT_EQ(differing, 0) << "register " << reg;
}

TEST(GetRegister, ReadsBackWhatTheStoreWroteStaleSlotsIncluded) {
  ResetLibrary();
  MessageLog quiet;
  // A long curved list in register 1, then a short one in register 2: its slots after the last
  // point hold the first list's fields, inactive.
  StoreArray(1, {BoxPlan{.faceLength = 1.2, .arcAngle = 9.0, .boxDelay = 1e-3, .boxWeight = 0.7},
                 BoxPlan{.faceLength = 0.8, .angleTerm1 = 12.0, .boxActive = 0},
                 BoxPlan{.faceLength = 1.0, .angleTerm2 = 20.0, .boxActive = 3}},
             kFeetSpeed, 2.5, 30.0);
  StoreArray(2, {BoxPlan{.faceLength = 0.3, .boxWeight = 2.0}}, kFeetSpeed, -4.0, 12.0);
  const ReadBack second(2);
  ExpectAsStored(second, 2);
  EXPECT_EQ(second.inUse, 1);
  EXPECT_EQ(second.active[0], 1);
  EXPECT_EQ(second.weight[0], 2.0);
  EXPECT_EQ(second.active[30], 0);                                      // after the 25 points
  EXPECT_EQ(Bits(second.x[30]), Bits(Library().registers[0].points[30].xPos));  // stale, as stored
  EXPECT_EQ(second.box[30], 1);

  const ReadBack first(1);
  ExpectAsStored(first, 1);
  EXPECT_EQ(first.active[100], 0);  // the second box is off
  EXPECT_EQ(first.box[100], 2);
  EXPECT_EQ(first.active[200], 3);  // the third box's on byte, widened

  // A register never stored: not in use, its zero slots copied all the same.
  const ReadBack fourth(4);
  ExpectAsStored(fourth, 4);
  EXPECT_EQ(fourth.inUse, 0);

  // After X_SPARRAYINIT only the flag changes.
  X_SPARRAYINIT();
  const ReadBack emptied(1);
  ExpectAsStored(emptied, 1);
  EXPECT_EQ(emptied.inUse, 0);
  EXPECT_EQ(emptied.x, first.x);
}

TEST(GetRegister, ANumberNamingNoRegisterWritesOnlyInUse) {
  ResetLibrary();
  StoreArray(1, {BoxPlan{}});
  for (int32_t bad : {0, 5, -1, INT32_MIN, INT32_MAX}) {
    MessageLog log;
    const ReadBack read(bad);
    EXPECT_EQ(read.inUse, 0) << bad;
    EXPECT_TRUE(read.Untouched()) << bad;
    EXPECT_TRUE(log.messages().empty()) << bad;
  }
}

TEST(GetRegister, ChangesNoState) {
  ResetLibrary();
  StoreArray(3, {BoxPlan{.faceLength = 0.6}}, kMetreSpeed);
  const std::vector<unsigned char> before(reinterpret_cast<const unsigned char*>(&Library()),
                                          reinterpret_cast<const unsigned char*>(&Library()) + sizeof(LibraryState));
  for (int32_t reg : {3, 1, 9}) ReadBack read(reg);
  EXPECT_EQ(std::memcmp(before.data(), &Library(), sizeof(LibraryState)), 0);
}

// The version the library reports is the one the build gave it (the soname's, read by CMake from
// version.h), and the header's; asking changes no state.
TEST(Version, IsTheBuildsAndTheHeaders) {
  ResetLibrary();
  StoreArray(2, {BoxPlan{.faceLength = 0.6}}, kMetreSpeed);
  const std::vector<unsigned char> before(reinterpret_cast<const unsigned char*>(&Library()),
                                          reinterpret_cast<const unsigned char*>(&Library()) + sizeof(LibraryState));
  int32_t major = -1, minor = -1, patch = -1;
  ZELK_VERSION(&major, &minor, &patch);
  EXPECT_EQ(major, ZELK_VERSION_MAJOR);
  EXPECT_EQ(minor, ZELK_VERSION_MINOR);
  EXPECT_EQ(patch, ZELK_VERSION_PATCH);
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d", major, minor, patch);
  EXPECT_EQ(std::string(text), ZELK_PROJECT_VERSION);
  EXPECT_EQ(std::memcmp(before.data(), &Library(), sizeof(LibraryState)), 0);
}

}  // namespace
}  // namespace zelk
