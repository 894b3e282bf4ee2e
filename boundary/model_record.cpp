/*
 * Turns the host's records into the engine's options and placements, and checks them before a
 * calculation uses them. Conversion itself judges nothing; the checking functions show the first
 * fault they meet and return false. Per-register tables are taken over as pointers, so the host's
 * arrays must stay valid as long as the result is in use.
 */
#include "boundary/model_record.h"

#if !defined(_WIN32)

#include <memory>
#include <new>
#include <vector>

#include "runtime/messages.h"

namespace zelk {

ModelOptions OptionsOf(const ZelkModel& m) {
  ModelOptions o{};
  // The cast accepts whatever number the host wrote, so the options still need CheckModelOptions.
  o.air = static_cast<AirAbsorption>(m.air);
  o.airDbPerUnit = m.airDbPerUnit;
  o.conditions = AirConditions{m.temperatureC, m.humidityPct, m.pressureKpa};
  o.metresPerUnit = m.metresPerUnit;
  o.floor = m.floor;
  o.floorY = m.floorY;
  o.floorReflection = m.floorReflection;
  for (int r = 0; r < kRegisters; ++r) {
    const ZelkRegisterModel& in = m.registers[r];
    o.registers[r] = RegisterModel{static_cast<Directivity>(in.directivity), in.nBoxes, in.axisDeg, in.sensitivityDb,
                                   in.nPolarAngles, in.polarAngleDeg, in.polarDb};
  }
  // A record of version 1 ends before the solid lines: it has none.
  if (m.version >= 2) {
    // Reading these from a version 1 record would run past its end; for it they keep the zeros of
    // the initialisation above.
    o.nSolidLines = m.nSolidLines;
    o.solidPoints = m.solidPoints;
    o.solidXY = m.solidXY;
  }
  return o;
}

bool MapOptionsOf(const ZelkModel& model, int32_t nBands, int32_t nFreqs, const ArrayRegister (&registers)[kRegisters],
                  ModelOptions& options) {
  if (!ZelkModelVersionKnown(model.version)) {
    Warn(text::kSpModel, text::kModelVersion);
    return false;
  }
  // Options are overwritten before they are checked, so after a false return they may hold the
  // rejected record's values.
  options = OptionsOf(model);
  const ModelFault fault = CheckModelOptions(options, nBands, nFreqs, registers);
  if (fault != ModelFault::kNone) {
    Warn(text::kSpModel, ModelFaultText(fault));
    return false;
  }
  return true;
}

const char* ModelFaultText(ModelFault fault) {
  switch (fault) {
    // Leaves the switch for the null below, so callers test for kNone before passing the text to
    // Warn.
    case ModelFault::kNone:
      break;
    case ModelFault::kAir:
      return text::kModelAir;
    case ModelFault::kUnit:
      return text::kModelUnit;
    case ModelFault::kFloor:
      return text::kModelFloor;
    case ModelFault::kDirectivity:
      return text::kModelDirectivity;
    case ModelFault::kPolar:
      return text::kModelPolar;
    case ModelFault::kBoxes:
      return text::kModelBoxes;
    case ModelFault::kLevels:
      return text::kModelLevels;
    case ModelFault::kSolid:
      return text::kModelSolid;
  }
  return nullptr;
}

bool CheckRecordForArrays(const ZelkModel& model, int32_t nArrays, const int32_t* nBoxes, int32_t nBands,
                          int32_t nFreqs, ModelOptions& options) {
  if (!ZelkModelVersionKnown(model.version)) {
    Warn(text::kSpModel, text::kModelVersion);
    return false;
  }
  options = OptionsOf(model);
  // Each design brings its own axes; for the check, axes of 0 degrees and the arrays' box counts.
  // A register's sensitivities must cover its boxes.
  int32_t total = 0;
  for (int32_t a = 0; a < nArrays; ++a) total += nBoxes[a];
  std::vector<double> axes(static_cast<std::size_t>(total), 0.0);
  struct Registers {
    ArrayRegister r[kRegisters];
  };
  // Value-initialised, so registers beyond nArrays stay not in use; a failed allocation gives null
  // instead of throwing.
  std::unique_ptr<Registers> registers(new (std::nothrow) Registers());
  if (!registers) {
    ErrMsg(text::kNoMemory);
    return false;
  }
  int32_t at = 0;
  for (int32_t a = 0; a < nArrays; ++a) {
    RegisterModel& reg = options.registers[a];
    // Must come before nBoxes is overwritten below, while it still holds the record's own count:
    // sensitivities for 6 boxes are refused for an array of 8.
    if (reg.sensitivityDb != nullptr && reg.nBoxes < nBoxes[a]) {
      Warn(text::kSpModel, text::kModelBoxes);
      return false;
    }
    registers->r[a].inUse = 1;  // no active point: the box numbers are the designs' own
    // Each array gets its own stretch of the one block: with 4, 6 and 2 boxes the stretches start
    // at 0, 4 and 10 of 12.
    reg.axisDeg = axes.data() + at;
    reg.nBoxes = nBoxes[a];
    at += nBoxes[a];
  }
  const ModelFault fault = CheckModelOptions(options, nBands, nFreqs, registers->r);
  if (fault != ModelFault::kNone) {
    Warn(text::kSpModel, ModelFaultText(fault));
    return false;
  }
  // Reads the record afresh, because the axis pointers set above lead into a local vector that is
  // gone after the return. This also restores the record's own box counts.
  options = OptionsOf(model);
  return true;
}

Placements PlacementsOf(const ZelkMap3d& map) {
  Placements placements{};
  for (int r = 0; r < kRegisters; ++r) {
    const ZelkPlacement& in = map.arrays[r];
    placements.arrays[r] = ArrayPlacement{in.z, in.azimuthDeg, in.pivotX, static_cast<Directivity>(in.horizontal),
                                          in.nPolarAngles, in.polarAngleDeg, in.polarDb};
  }
  return placements;
}

bool CheckPlacementsShown(const Placements& placements, int32_t nBands, const int32_t (&inUse)[kRegisters]) {
  for (int r = 0; r < kRegisters; ++r) {
    // A register not in use may carry an unusable placement without stopping the map.
    if (inUse[r] == 0) continue;
    const PlacementFault fault = CheckPlacement(placements.arrays[r], nBands);
    if (fault != PlacementFault::kNone) {
      // Only a polar fault has its own text; the other placement faults share one.
      Warn(text::kSpModel, fault == PlacementFault::kPolar ? text::kModelPolar : text::kMap3dPlacement);
      return false;
    }
  }
  return true;
}

}  // namespace zelk

#endif  // !_WIN32
