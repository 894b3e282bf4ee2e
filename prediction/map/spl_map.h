// The SPL map: the level of all registers in use at each receiver in each frequency band. The
// dispatching operation on top of the plain loop (spl_plain.h) and the fast path (spl_fast.h).
#pragma once

#include <cstdint>

#include "arraymodel/source_point.h"
#include "prediction/map/spl_map3d.h"
#include "prediction/map/spl_request.h"
#include "prediction/model/spl_model.h"

namespace zelk {

// The whole map after the host's arguments are read, with the fastest kernel this CPU runs.
// Writes nothing when nRecv or nBands is 0 or less, -600 in every non-blank cell when nFreqs is 0
// or less. threading: at most threading.threads threads (0 for the hardware's count), started and
// joined within the call, none for a map too small to gain from them, and no more than the
// accumulators that can be had. tables: rebuilt from registers. report, when not null: what the
// fast path asked for and used (all 0 when it did not run).
// Memory for the call: 8 bytes a cell (nBands x nFreqs) for the wave numbers; the fast path adds
// 12 bytes a cell, 4 bytes a receiver and 128 bytes a cell per worker; the plain loop 16 bytes a
// cell. Returns false, having written nothing, when that cannot be had for one worker (the caller
// reports it). options: the extended model (spl_model.h), checked by the caller
// (CheckModelOptions), or null for the plain one; options that change nothing are the plain model.
// The extended model runs on the fast kernels only (with it, kPlain takes the portable kernel) and
// needs besides 64 bytes a band per worker, 12 bytes a cell, 48 bytes an active point, 8 bytes a
// band for each calibrated box and 16 bytes a band for each of the 36000 / step + 1 angles of a
// polar table's grid.
bool ContourSpl(int32_t nRecv, int32_t nBands, int32_t nFreqs, const float* recvXY, const double* bandFreqs,
                double* splOut, const ArrayRegister (&registers)[kRegisters], const ModelState& model,
                SplPointTables& tables, const SplThreading& threading, SplThreadReport* report,
                const ModelOptions* options = nullptr);

// The same with a chosen loop (the plain one always runs on the caller's thread alone) and the
// usual threshold for a thread. The kernel must be one the CPU supports (SplKernelSupported).
bool ContourSplWith(SplKernel kernel, int32_t threads, int32_t nRecv, int32_t nBands, int32_t nFreqs,
                    const float* recvXY, const double* bandFreqs, double* splOut,
                    const ArrayRegister (&registers)[kRegisters], const ModelState& model,
                    SplPointTables& tables, SplThreadReport* report = nullptr,
                    const ModelOptions* options = nullptr);

// The map in three dimensions (spl_map3d.h): recvXYZ holds nRecv float32 (x, y, z) triples,
// options (or null for none) and placements checked by the caller. The extended model's kernels
// only (kPlain takes the portable one); 12 bytes a receiver more, and 64 bytes a band per worker.
bool ContourSpl3d(SplKernel kernel, const SplThreading& threading, int32_t nRecv, int32_t nBands, int32_t nFreqs,
                  const float* recvXYZ, const double* bandFreqs, double* splOut,
                  const ArrayRegister (&registers)[kRegisters], const ModelState& model, SplPointTables& tables,
                  SplThreadReport* report, const ModelOptions* options, const Placements& placements);

}  // namespace zelk
