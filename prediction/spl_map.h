// The SPL map: the level of all registers in use at each receiver in each frequency band. The
// dispatching operation on top of the plain loop (spl_plain.h) and the fast path (spl_fast.h).
#pragma once

#include <cstdint>

#include "arraymodel/source_point.h"
#include "prediction/spl_request.h"

namespace zelk {

// The whole map after the host's arguments are read, with the fastest kernel this CPU runs.
// Writes nothing when nRecv or nBands is 0 or less, -600 in every non-blank cell when nFreqs is 0
// or less. threads: at most this many threads (0 for the hardware's count), started and joined
// within the call, and none for a map too small to gain from them. tables: rebuilt from registers.
// Returns false, having written nothing, when the work arrays cannot be had (the caller reports it).
bool ContourSpl(int32_t nRecv, int32_t nBands, int32_t nFreqs, const float* recvXY, const double* bandFreqs,
                double* splOut, const ArrayRegister (&registers)[kRegisters], const ModelState& model,
                SplPointTables& tables, int32_t threads);

// The same with a chosen loop (the plain one always runs on the caller's thread alone). The
// kernel must be one the CPU supports (SplKernelSupported).
bool ContourSplWith(SplKernel kernel, int32_t threads, int32_t nRecv, int32_t nBands, int32_t nFreqs,
                    const float* recvXY, const double* bandFreqs, double* splOut,
                    const ArrayRegister (&registers)[kRegisters], const ModelState& model,
                    SplPointTables& tables);

}  // namespace zelk
