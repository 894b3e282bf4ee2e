// The four registers and the shared model state, through the exported operations.
#include <gtest/gtest.h>

#include <cstring>

#include "boundary/library_state.h"
#include "support/fixtures.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

using testing::BoxPlan;
using testing::kFeetSpeed;
using testing::MessageLog;
using testing::ResetLibrary;
using testing::StoreArray;

// Each test stores boxes through an exported call, then reads Library() directly to see what the
// call left behind. That state is shared by the whole process, so SetUp resets it and no test
// depends on the ones before it. Calls number the registers from 1, while the array starts at 0:
// register 4 is registers[3].
class Registers : public ::testing::Test {
 protected:
  void SetUp() override { ResetLibrary(); }
  // Walks every slot and ignores inUse, so it still counts points in a register whose flag has
  // been cleared.
  static int Active(int reg) {
    int n = 0;
    for (const SourcePoint& p : Library().registers[reg - 1].points) n += p.active != 0;
    return n;
  }
};

TEST_F(Registers, EmptyAtLoadAndAfterInit) {
  for (const ArrayRegister& reg : Library().registers) EXPECT_EQ(reg.inUse, 0);
  // The first and last registers, so a clearing loop that misses either end is caught.
  StoreArray(1, {BoxPlan{}});
  StoreArray(4, {BoxPlan{}});
  EXPECT_EQ(Library().registers[0].inUse, 1);
  EXPECT_EQ(Library().registers[3].inUse, 1);
  const ModelState before = Library().model;
  X_SPARRAYINIT();
  for (const ArrayRegister& reg : Library().registers) EXPECT_EQ(reg.inUse, 0);
  // Only the flags change: the points and the model state stay.
  EXPECT_EQ(Active(1), 81);
  EXPECT_EQ(std::memcmp(&before, &Library().model, sizeof before), 0);
}

TEST_F(Registers, BadIndexChangesNothing) {
  StoreArray(2, {BoxPlan{.faceLength = 0.5}}, 343.0);
  const ArrayRegister saved = Library().registers[1];
  const ModelState model = Library().model;
  // 0 and 5 lie just outside 1 to 4; INT32_MIN would overflow if 1 were subtracted before the
  // range check.
  for (int32_t bad : {0, 5, -1, INT32_MIN, INT32_MAX}) {
    MessageLog log;
    // A null box pointer: the records must not be looked at for a bad index.
    const double speed = 1000.0, x = 1.0, y = 2.0;
    const int32_t n = 3;
    X_SPARRAY(&speed, &bad, &n, nullptr, &x, &y);
    ASSERT_EQ(log.messages().size(), 1u) << bad;
    EXPECT_EQ(log.messages()[0].first, "Bad register index");
    EXPECT_EQ(log.messages()[0].second, "spArray");
  }
  // Comparing bytes covers the inactive slots as well as the active points.
  EXPECT_EQ(std::memcmp(&saved, &Library().registers[1], sizeof saved), 0);
  EXPECT_EQ(std::memcmp(&model, &Library().model, sizeof model), 0);
  EXPECT_EQ(Library().registers[0].inUse, 0);
}

TEST_F(Registers, SecondStoreReplacesTheRegisterWholeAndLeavesTheOthers) {
  StoreArray(1, {BoxPlan{.faceLength = 1.0}});
  StoreArray(3, {BoxPlan{.faceLength = 0.25}});
  const ArrayRegister third = Library().registers[2];
  StoreArray(1, {BoxPlan{.faceLength = 0.5, .boxWeight = 3.0}});
  // The counts fit one point per 0.0125 of face plus one: 0.5 / 0.0125 + 1 = 41. Points left from
  // the 1.0 face would keep the count at 81.
  EXPECT_EQ(Active(1), 41);
  EXPECT_EQ(Library().registers[0].points[0].weight, 3.0);
  EXPECT_EQ(std::memcmp(&third, &Library().registers[2], sizeof third), 0);
}

TEST_F(Registers, ShorterListCarriesStaleFieldsFromTheScratchList) {
  StoreArray(1, {BoxPlan{.faceLength = 1.0, .boxWeight = 2.0}}, kFeetSpeed, 5.0, 6.0);
  StoreArray(2, {BoxPlan{.faceLength = 0.25}});
  // Index 50 lies past the 21 points of the 0.25 face but within the 81 of the first store.
  const SourcePoint& stale = Library().registers[1].points[50];
  EXPECT_EQ(stale.active, 0);
  // Slot 51 of the second register holds the first list's point 51, inactive.
  EXPECT_EQ(stale.xPos, Library().registers[0].points[50].xPos);
  EXPECT_EQ(stale.yPos, Library().registers[0].points[50].yPos);
  EXPECT_EQ(stale.weight, 2.0);
  EXPECT_EQ(Active(2), 21);
}

TEST_F(Registers, EmptyListStoresARegisterInUseWithoutActivePoints) {
  MessageLog log;
  const double speed = 343.0, x = 0.0, y = 0.0;
  const int32_t reg = 2, n = 0;
  // Unlike a bad index, a zero count is reported and the store still goes ahead, speed included.
  X_SPARRAY(&speed, &reg, &n, nullptr, &x, &y);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].first, "nBoxes <= 0");
  EXPECT_EQ(Library().registers[1].inUse, 1);
  EXPECT_EQ(Active(2), 0);
  EXPECT_EQ(Library().model.soundSpeed, 343.0);
}

TEST_F(Registers, TheLastStoreSetsTheSharedModelState) {
  StoreArray(1, {BoxPlan{}}, kFeetSpeed);
  EXPECT_EQ(Library().model.unitScale, 1.0);
  StoreArray(2, {BoxPlan{}}, 1116.4);  // as float64, not the float32 value
  // Equals 1116.4 / 1116.4000244140625, the divisor being 1116.4 rounded to float32.
  EXPECT_EQ(Library().model.unitScale, 0.9999999781314387);
  EXPECT_EQ(Library().model.soundSpeed, 1116.4);
}

TEST_F(Registers, HostRecordsAreNotWritten) {
  const testing::PackedBoxes packed = testing::PackBoxes({BoxPlan{}, BoxPlan{.arcAngle = 20.0}}, 3);
  // A separate copy, so a write through the pointer passed below cannot alter it too.
  const std::vector<unsigned char> before = packed.bytes;
  const double speed = kFeetSpeed, x = 0.0, y = 0.0;
  const int32_t reg = 1, n = 2;
  X_SPARRAY(&speed, &reg, &n, packed.data(), &x, &y);
  EXPECT_EQ(packed.bytes, before);
}

}  // namespace
}  // namespace zelk
