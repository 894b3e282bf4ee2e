// The extended model's parameter record as the engine takes it: read from the host's ZelkModel
// and checked, for the map and for the optimiser. Linux library and WebAssembly module only.
#pragma once

#include <cstdint>

#include "arraymodel/source_point.h"
#include "prediction/map/spl_map3d.h"
#include "prediction/model/spl_model.h"
#include "zelk/exports.h"

#if !defined(_WIN32)

namespace zelk {

// Whether the engine reads records of this version: the current one, and version 1, whose record
// ends before the solid lines (a host built against it has no occlusion).
inline bool ZelkModelVersionKnown(int32_t version) { return version == 1 || version == ZELK_MODEL_VERSION; }

// The options of the host's record (its version checked by the caller).
ModelOptions OptionsOf(const ZelkModel& model);

// Reads and checks the host's record for a map of the registers in use: shows its message under
// "spModel" and returns false when it cannot be used; options gets the record's options.
bool MapOptionsOf(const ZelkModel& model, int32_t nBands, int32_t nFreqs, const ArrayRegister (&registers)[kRegisters],
                  ModelOptions& options);

// The text of the message for a fault ("spModel" is the caption); null for kNone.
const char* ModelFaultText(ModelFault fault);

// Checks a record for the optimiser's arrays (nArrays of nBoxes boxes, in registers 1, 2, ...),
// whose box axes the optimiser takes from each design: shows its message under "spModel" and
// returns false when the record cannot be used. options gets the record's options.
bool CheckRecordForArrays(const ZelkModel& model, int32_t nArrays, const int32_t* nBoxes, int32_t nBands,
                          int32_t nFreqs, ModelOptions& options);

// The placements of the host's three-dimensional map record (its version checked by the caller).
Placements PlacementsOf(const ZelkMap3d& map);

// Checks the placements of the registers in use (inUse non-zero): shows the message of the
// first that cannot be used under "spModel" and returns false.
bool CheckPlacementsShown(const Placements& placements, int32_t nBands, const int32_t (&inUse)[kRegisters]);

}  // namespace zelk

#endif  // !_WIN32
