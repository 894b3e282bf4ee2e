// All library-wide state of the operations, in one place: zero at load, kept from call to call,
// never on the heap. The operations are not re-entrant; the host makes one call at a time.
// The message state (boundary/base/messages.h) lives on the floor below, with the routines that
// the computing code calls.
#pragma once

#include <cstdint>

#include "arraymodel/source_point.h"
#include "prediction/arrival_spectrum.h"
#include "prediction/spl_request.h"
#include "transforms/complex32.h"

namespace zelk {

struct LibraryState {
  ArrayRegister registers[kRegisters];   // register r at index r - 1
  ModelState model;                      // shared speed of sound, unit and spacing
  SourcePoint pointScratch[kPointSlots]; // the discretiser's output, shared by all registers
  SplPointTables splTables;              // rebuilt by every SPL map
  float arrivalHist[kArrivalSamples];  // arrival histogram of the latest EQ curve
  Complex32 spectrum[kArrivalBins];     // scaled spectrum of the latest completed histogram
  float eqWork[kArrivalBins];           // the EQ curve before smoothing
  int32_t splThreads;                    // threads for the SPL map: 0 for the hardware's count
};

// The one instance, zero-initialised static storage.
LibraryState& Library();

}  // namespace zelk
