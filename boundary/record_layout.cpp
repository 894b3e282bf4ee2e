// The Linux library's and the WebAssembly module's record layouts: where each field of the records
// a host hands over lies, as this build lays them out (the native library its 64-bit layout, the
// module its 32-bit one), so that a host's own copy of a layout (ctypes classes, the page's byte
// offsets) can be checked against the engine instead of by eye. Reads and changes no state, needs
// no lock and is never refused. Not in ZELK.dll, which keeps exactly its five exports.
#include "zelk/exports.h"

#if !defined(_WIN32)

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct FieldLayout {
  const char* name;  // the C member name
  std::size_t offset;  // bytes from the record's start
};

struct RecordLayout {
  const char* name;
  std::size_t size;  // bytes, padding included: how far apart the records of an array lie
  const FieldLayout* fields;
  std::size_t nFields;
};

#define ZELK_FIELD(record, member) FieldLayout{#member, offsetof(record, member)}

// Every member of each record, in declaration order.
constexpr FieldLayout kRegisterModelFields[] = {
    ZELK_FIELD(ZelkRegisterModel, directivity),   ZELK_FIELD(ZelkRegisterModel, nBoxes),
    ZELK_FIELD(ZelkRegisterModel, axisDeg),       ZELK_FIELD(ZelkRegisterModel, sensitivityDb),
    ZELK_FIELD(ZelkRegisterModel, nPolarAngles),  ZELK_FIELD(ZelkRegisterModel, polarAngleDeg),
    ZELK_FIELD(ZelkRegisterModel, polarDb)};

constexpr FieldLayout kModelFields[] = {
    ZELK_FIELD(ZelkModel, version),         ZELK_FIELD(ZelkModel, air),
    ZELK_FIELD(ZelkModel, airDbPerUnit),    ZELK_FIELD(ZelkModel, temperatureC),
    ZELK_FIELD(ZelkModel, humidityPct),     ZELK_FIELD(ZelkModel, pressureKpa),
    ZELK_FIELD(ZelkModel, metresPerUnit),   ZELK_FIELD(ZelkModel, floor),
    ZELK_FIELD(ZelkModel, floorY),          ZELK_FIELD(ZelkModel, floorReflection),
    ZELK_FIELD(ZelkModel, registers),       ZELK_FIELD(ZelkModel, nSolidLines),
    ZELK_FIELD(ZelkModel, solidPoints),     ZELK_FIELD(ZelkModel, solidXY)};

constexpr FieldLayout kOptimiseRecordFields[] = {
    ZELK_FIELD(ZelkOptimiseRecord, version),          ZELK_FIELD(ZelkOptimiseRecord, speed),
    ZELK_FIELD(ZelkOptimiseRecord, nArrays),          ZELK_FIELD(ZelkOptimiseRecord, nBoxes),
    ZELK_FIELD(ZelkOptimiseRecord, boxes),            ZELK_FIELD(ZelkOptimiseRecord, hangXY),
    ZELK_FIELD(ZelkOptimiseRecord, optimise),         ZELK_FIELD(ZelkOptimiseRecord, tiltRange),
    ZELK_FIELD(ZelkOptimiseRecord, nSamples),         ZELK_FIELD(ZelkOptimiseRecord, sampleXY),
    ZELK_FIELD(ZelkOptimiseRecord, sampleLine),       ZELK_FIELD(ZelkOptimiseRecord, nLines),
    ZELK_FIELD(ZelkOptimiseRecord, lineWeight),       ZELK_FIELD(ZelkOptimiseRecord, refXY),
    ZELK_FIELD(ZelkOptimiseRecord, nBands),           ZELK_FIELD(ZelkOptimiseRecord, nFreqs),
    ZELK_FIELD(ZelkOptimiseRecord, bandFreqs),        ZELK_FIELD(ZelkOptimiseRecord, slope),
    ZELK_FIELD(ZelkOptimiseRecord, nSplays),          ZELK_FIELD(ZelkOptimiseRecord, splays),
    ZELK_FIELD(ZelkOptimiseRecord, threads),          ZELK_FIELD(ZelkOptimiseRecord, maxEvaluations),
    ZELK_FIELD(ZelkOptimiseRecord, gainRange),        ZELK_FIELD(ZelkOptimiseRecord, delayRange),
    ZELK_FIELD(ZelkOptimiseRecord, model),            ZELK_FIELD(ZelkOptimiseRecord, progress),
    ZELK_FIELD(ZelkOptimiseRecord, progressUser),     ZELK_FIELD(ZelkOptimiseRecord, evaluate),
    ZELK_FIELD(ZelkOptimiseRecord, evaluateUser),     ZELK_FIELD(ZelkOptimiseRecord, levelReferenceDb),
    ZELK_FIELD(ZelkOptimiseRecord, maxLevelLossDb),   ZELK_FIELD(ZelkOptimiseRecord, tonalWeight),
    ZELK_FIELD(ZelkOptimiseRecord, avoidMarginDb),    ZELK_FIELD(ZelkOptimiseRecord, nSpill),
    ZELK_FIELD(ZelkOptimiseRecord, spillXY),          ZELK_FIELD(ZelkOptimiseRecord, spillSurface),
    ZELK_FIELD(ZelkOptimiseRecord, nSurfaces),        ZELK_FIELD(ZelkOptimiseRecord, surfaceAvoid),
    ZELK_FIELD(ZelkOptimiseRecord, monotone),         ZELK_FIELD(ZelkOptimiseRecord, channel),
    ZELK_FIELD(ZelkOptimiseRecord, descend),          ZELK_FIELD(ZelkOptimiseRecord, descendUser),
    ZELK_FIELD(ZelkOptimiseRecord, map3d),            ZELK_FIELD(ZelkOptimiseRecord, nPlaneSamples),
    ZELK_FIELD(ZelkOptimiseRecord, planeSampleXYZ),   ZELK_FIELD(ZelkOptimiseRecord, planeSampleLine),
    ZELK_FIELD(ZelkOptimiseRecord, refZ)};

constexpr FieldLayout kPlacementFields[] = {
    ZELK_FIELD(ZelkPlacement, z),          ZELK_FIELD(ZelkPlacement, azimuthDeg),
    ZELK_FIELD(ZelkPlacement, pivotX),     ZELK_FIELD(ZelkPlacement, horizontal),
    ZELK_FIELD(ZelkPlacement, nPolarAngles), ZELK_FIELD(ZelkPlacement, polarAngleDeg),
    ZELK_FIELD(ZelkPlacement, polarDb)};

constexpr FieldLayout kMap3dFields[] = {ZELK_FIELD(ZelkMap3d, version), ZELK_FIELD(ZelkMap3d, model),
                                        ZELK_FIELD(ZelkMap3d, arrays)};

#undef ZELK_FIELD

// The box record is the host's own bytes, not a C struct: the fields the library reads, under
// the names the host's documentation gives them.
constexpr FieldLayout kBoxRecordFields[] = {
    {"faceLength", ZELK_BOX_FACE_LENGTH}, {"arcAngle", ZELK_BOX_ARC_ANGLE}, {"angleTerm1", ZELK_BOX_ANGLE_TERM1},
    {"angleTerm2", ZELK_BOX_ANGLE_TERM2}, {"delay", ZELK_BOX_DELAY},       {"weight", ZELK_BOX_WEIGHT},
    {"active", ZELK_BOX_ACTIVE}};

template <std::size_t N>
constexpr RecordLayout Layout(const char* name, std::size_t size, const FieldLayout (&fields)[N]) {
  return RecordLayout{name, size, fields, N};
}

constexpr RecordLayout kRecords[] = {
    Layout("ZelkModel", sizeof(ZelkModel), kModelFields),
    Layout("ZelkRegisterModel", sizeof(ZelkRegisterModel), kRegisterModelFields),
    Layout("ZelkOptimiseRecord", sizeof(ZelkOptimiseRecord), kOptimiseRecordFields),
    Layout("ZelkPlacement", sizeof(ZelkPlacement), kPlacementFields),
    Layout("ZelkMap3d", sizeof(ZelkMap3d), kMap3dFields),
    Layout("ZelkBoxRecord", ZELK_BOX_RECORD_SIZE, kBoxRecordFields)};

}  // namespace

extern "C" {

ZELK_API int32_t ZELK_RECORD_LAYOUT(const char* record, const char* field) {
  if (record == nullptr) return -1;
  for (const RecordLayout& r : kRecords) {
    if (std::strcmp(r.name, record) != 0) continue;
    if (field == nullptr || field[0] == '\0') return static_cast<int32_t>(r.size);
    for (std::size_t f = 0; f < r.nFields; ++f)
      if (std::strcmp(r.fields[f].name, field) == 0) return static_cast<int32_t>(r.fields[f].offset);
    return -1;
  }
  return -1;
}

}  // extern "C"

#endif
