// The record layouts the library reports (ZELK_RECORD_LAYOUT) against the compiler's own layout of
// the header's records and the box record's documented offsets, and the answers for names it does
// not know. A host's copy of a layout is checked against these answers, so a wrong or missing
// entry here would let a wrong copy pass.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zelk/exports.h"

namespace {

struct Field {
  const char* name;
  std::size_t offset;
  std::size_t size;  // bytes of the member, to check that the fields listed cover the record
};

struct Record {
  const char* name;
  std::size_t size;
  std::size_t align;
  std::vector<Field> fields;  // every member, in declaration order
};

#define FIELD(record, member) Field{#member, offsetof(record, member), sizeof(record::member)}

const std::vector<Record>& Records() {
  static const std::vector<Record> records = {
      {"ZelkModel",
       sizeof(ZelkModel),
       alignof(ZelkModel),
       {FIELD(ZelkModel, version), FIELD(ZelkModel, air), FIELD(ZelkModel, airDbPerUnit),
        FIELD(ZelkModel, temperatureC), FIELD(ZelkModel, humidityPct), FIELD(ZelkModel, pressureKpa),
        FIELD(ZelkModel, metresPerUnit), FIELD(ZelkModel, floor), FIELD(ZelkModel, floorY),
        FIELD(ZelkModel, floorReflection), FIELD(ZelkModel, registers), FIELD(ZelkModel, nSolidLines),
        FIELD(ZelkModel, solidPoints), FIELD(ZelkModel, solidXY)}},
      {"ZelkRegisterModel",
       sizeof(ZelkRegisterModel),
       alignof(ZelkRegisterModel),
       {FIELD(ZelkRegisterModel, directivity), FIELD(ZelkRegisterModel, nBoxes), FIELD(ZelkRegisterModel, axisDeg),
        FIELD(ZelkRegisterModel, sensitivityDb), FIELD(ZelkRegisterModel, nPolarAngles),
        FIELD(ZelkRegisterModel, polarAngleDeg), FIELD(ZelkRegisterModel, polarDb)}},
      {"ZelkOptimiseRecord",
       sizeof(ZelkOptimiseRecord),
       alignof(ZelkOptimiseRecord),
       {FIELD(ZelkOptimiseRecord, version),          FIELD(ZelkOptimiseRecord, speed),
        FIELD(ZelkOptimiseRecord, nArrays),          FIELD(ZelkOptimiseRecord, nBoxes),
        FIELD(ZelkOptimiseRecord, boxes),            FIELD(ZelkOptimiseRecord, hangXY),
        FIELD(ZelkOptimiseRecord, optimise),         FIELD(ZelkOptimiseRecord, tiltRange),
        FIELD(ZelkOptimiseRecord, nSamples),         FIELD(ZelkOptimiseRecord, sampleXY),
        FIELD(ZelkOptimiseRecord, sampleLine),       FIELD(ZelkOptimiseRecord, nLines),
        FIELD(ZelkOptimiseRecord, lineWeight),       FIELD(ZelkOptimiseRecord, refXY),
        FIELD(ZelkOptimiseRecord, nBands),           FIELD(ZelkOptimiseRecord, nFreqs),
        FIELD(ZelkOptimiseRecord, bandFreqs),        FIELD(ZelkOptimiseRecord, slope),
        FIELD(ZelkOptimiseRecord, nSplays),          FIELD(ZelkOptimiseRecord, splays),
        FIELD(ZelkOptimiseRecord, threads),          FIELD(ZelkOptimiseRecord, maxEvaluations),
        FIELD(ZelkOptimiseRecord, gainRange),        FIELD(ZelkOptimiseRecord, delayRange),
        FIELD(ZelkOptimiseRecord, model),            FIELD(ZelkOptimiseRecord, progress),
        FIELD(ZelkOptimiseRecord, progressUser),     FIELD(ZelkOptimiseRecord, evaluate),
        FIELD(ZelkOptimiseRecord, evaluateUser),     FIELD(ZelkOptimiseRecord, levelReferenceDb),
        FIELD(ZelkOptimiseRecord, maxLevelLossDb),   FIELD(ZelkOptimiseRecord, tonalWeight),
        FIELD(ZelkOptimiseRecord, avoidMarginDb),    FIELD(ZelkOptimiseRecord, nSpill),
        FIELD(ZelkOptimiseRecord, spillXY),          FIELD(ZelkOptimiseRecord, spillSurface),
        FIELD(ZelkOptimiseRecord, nSurfaces),        FIELD(ZelkOptimiseRecord, surfaceAvoid),
        FIELD(ZelkOptimiseRecord, monotone),         FIELD(ZelkOptimiseRecord, channel),
        FIELD(ZelkOptimiseRecord, descend),          FIELD(ZelkOptimiseRecord, descendUser),
        FIELD(ZelkOptimiseRecord, map3d),            FIELD(ZelkOptimiseRecord, nPlaneSamples),
        FIELD(ZelkOptimiseRecord, planeSampleXYZ),   FIELD(ZelkOptimiseRecord, planeSampleLine),
        FIELD(ZelkOptimiseRecord, refZ)}},
      {"ZelkPlacement",
       sizeof(ZelkPlacement),
       alignof(ZelkPlacement),
       {FIELD(ZelkPlacement, z), FIELD(ZelkPlacement, azimuthDeg), FIELD(ZelkPlacement, pivotX),
        FIELD(ZelkPlacement, horizontal), FIELD(ZelkPlacement, nPolarAngles), FIELD(ZelkPlacement, polarAngleDeg),
        FIELD(ZelkPlacement, polarDb)}},
      {"ZelkMap3d",
       sizeof(ZelkMap3d),
       alignof(ZelkMap3d),
       {FIELD(ZelkMap3d, version), FIELD(ZelkMap3d, model), FIELD(ZelkMap3d, arrays)}},
  };
  return records;
}

#undef FIELD

int32_t Layout(const char* record, const char* field) { return ZELK_RECORD_LAYOUT(record, field); }

TEST(RecordLayout, EveryFieldOfEveryHeaderRecordAtTheCompilersOffset) {
  for (const Record& r : Records()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Layout(r.name, nullptr), static_cast<int32_t>(r.size));
    EXPECT_EQ(Layout(r.name, ""), static_cast<int32_t>(r.size));
    for (const Field& f : r.fields) EXPECT_EQ(Layout(r.name, f.name), static_cast<int32_t>(f.offset)) << f.name;
  }
}

// The lists above are what the answers are checked against: a member added to the header but not
// to them would go unchecked. Every byte of a record is a listed member or the padding before the
// next one (less than its alignment), so a member left out of a list shows as a gap.
TEST(RecordLayout, TheListedFieldsCoverEachRecord) {
  for (const Record& r : Records()) {
    SCOPED_TRACE(r.name);
    std::size_t end = 0;
    for (const Field& f : r.fields) {
      ASSERT_GE(f.offset, end) << f.name << " overlaps the field before it: the list is out of order";
      EXPECT_LT(f.offset - end, r.align) << "a gap before " << f.name;
      end = f.offset + f.size;
    }
    EXPECT_LT(r.size - end, r.align) << "a gap after the last field";
  }
}

TEST(RecordLayout, TheBoxRecordIsTheDocumentedOffsets) {
  const struct {
    const char* field;
    int32_t offset;
  } cases[] = {{"faceLength", ZELK_BOX_FACE_LENGTH}, {"arcAngle", ZELK_BOX_ARC_ANGLE},
               {"angleTerm1", ZELK_BOX_ANGLE_TERM1}, {"angleTerm2", ZELK_BOX_ANGLE_TERM2},
               {"delay", ZELK_BOX_DELAY},            {"weight", ZELK_BOX_WEIGHT},
               {"active", ZELK_BOX_ACTIVE}};
  EXPECT_EQ(Layout("ZelkBoxRecord", nullptr), ZELK_BOX_RECORD_SIZE);
  EXPECT_EQ(Layout("ZelkBoxRecord", ""), 356);
  for (const auto& c : cases) EXPECT_EQ(Layout("ZelkBoxRecord", c.field), c.offset) << c.field;
  // The host's documentation's figures, not only the macros the library is built with.
  EXPECT_EQ(Layout("ZelkBoxRecord", "weight"), 48);
  EXPECT_EQ(Layout("ZelkBoxRecord", "active"), 66);
}

TEST(RecordLayout, UnknownRecordsAndFieldsAreMinusOne) {
  const struct {
    const char* record;
    const char* field;
  } cases[] = {
      {nullptr, nullptr},                    // no record named
      {nullptr, "version"},
      {"", nullptr},                         // an empty name is no record
      {"ZelkNothing", nullptr},              // no such record
      {"zelkmodel", nullptr},                // names are compared exactly
      {"ZelkModel ", nullptr},
      {"ZelkModel", "Version"},
      {"ZelkModel", "nosuchfield"},
      {"ZelkModel", "nBoxes"},               // a field of another record
      {"ZelkRegisterModel", "registers"},
      {"ZelkBoxRecord", "boxDelay"},         // the box record's fields have the host's names
      {"ZelkBoxRecord", "faceLength "},
      {"ZelkMap3d", "arrays[1]"},            // a member, not an element
  };
  for (const auto& c : cases)
    EXPECT_EQ(Layout(c.record, c.field), -1) << (c.record ? c.record : "(null)") << " / "
                                             << (c.field ? c.field : "(null)");
}

}  // namespace
