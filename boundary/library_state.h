// All library-wide state of the operations, in one place: zero at load, kept from call to call,
// never on the heap. One host call at a time works on it (boundary/host_call.h).
// The message state (runtime/messages.h) lives on the floor below, with the routines that
// the computing code calls.
#pragma once

#include <cstdint>
#include <mutex>

#include "arraymodel/source_point.h"
#include "prediction/eq/arrival_spectrum.h"
#include "prediction/map/spl_request.h"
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
  SplThreadReport lastMap;               // what the latest SPL map asked for and used
#if defined(ZELK_FUZZ_HOOKS)
  int64_t fuzzMinTermsPerThread;         // fuzz builds only: a lower thread threshold (0: the usual)
#endif
};

// The library-wide lock of the exported operations (boundary/host_call.h), apart from the state
// above so that a reset of the state never touches it.
struct CallLock {
  std::mutex mutex;
  bool refusalShown;  // the refusal is being shown (read and written by the lock's holder only)
};

CallLock& TheCallLock();

// Whether a call is in progress on the calling thread: one flag per thread.
bool& CallInProgressOnThisThread();

// The one instance, zero-initialised static storage.
LibraryState& Library();

}  // namespace zelk
