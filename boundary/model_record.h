// The host's parameter record of the extended map as the engine's options: read by every
// export that takes a ZelkModel.
#pragma once

#include "prediction/spl_model.h"
#include "zelk/exports.h"

namespace zelk {

// The record's fields as options; the arrays stay the host's.
ModelOptions OptionsOf(const ZelkModel& m);

// The message of a fault of the options ("Air absorption settings out of range", ...), or null for none.
const char* FaultText(ModelFault fault);

}  // namespace zelk
