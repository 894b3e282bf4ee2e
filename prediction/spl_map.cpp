/*
 * Turns frequencies into wave numbers and registers into point tables, then hands the map to one
 * of three routes: the extended model on a fast kernel, the fast path, or the plain loop. Both
 * public entries forward to one routine and differ only in how the kernel and the thread threshold
 * are chosen. The request borrows the wave numbers and tables, so both must stay alive until the
 * chosen route returns.
 */
#include "prediction/spl_map.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

#include "boundary/base/new_array.h"
#include "prediction/spl_fast.h"
#include "prediction/spl_plain.h"

namespace zelk {

namespace {

bool ContourSplRun(SplKernel kernel, const SplThreading& threading, int32_t nRecv, int32_t nBands, int32_t nFreqs,
                   const float* recvXY, const double* bandFreqs, double* splOut,
                   const ArrayRegister (&registers)[kRegisters], const ModelState& model, SplPointTables& tables,
                   SplThreadReport* report, const ModelOptions* options) {
  if (report != nullptr) *report = SplThreadReport{0, 0, 0};
  // Options that change nothing are dropped before the kernel is looked at, so kPlain with such
  // options still runs the plain loop instead of moving to the portable kernel.
  if (options != nullptr && !ModelOptionsUsed(*options)) options = nullptr;
  if (options != nullptr && kernel == SplKernel::kPlain) kernel = SplKernel::kPortable;
  if (nRecv <= 0 || nBands <= 0) return true;  // no cell to write
  if (nFreqs <= 0) {
    // A band without frequencies has no mean: its level is the floor.
    for (int32_t i = 0; i < nRecv; ++i) {
      // Written as a negated >= so that a NaN x coordinate also counts as blank. Levels are stored
      // receiver fastest: with nRecv = 5, receiver 2 in band 3 is splOut[17].
      if (!(recvXY[2 * static_cast<std::ptrdiff_t>(i)] >= kBlankReceiverX)) continue;
      for (int32_t j = 0; j < nBands; ++j) splOut[i + static_cast<std::ptrdiff_t>(j) * nRecv] = -600.0;
    }
    return true;
  }

  // Wave numbers: 8 bytes a cell for the whole call.
  // The product in 64 bits: two int32 counts overflow a 32-bit size_t.
  const uint64_t cells = static_cast<uint64_t>(nBands) * static_cast<uint64_t>(nFreqs);
  // Room for three doubles a cell keeps the byte counts below, up to two doubles a cell, from
  // wrapping. With a 32-bit size_t the limit is 178956970 cells.
  if (cells > std::numeric_limits<std::size_t>::max() / (3 * sizeof(double))) return false;
  const std::size_t nCells = static_cast<std::size_t>(cells);
  std::unique_ptr<double[]> waveNum(NewArrayOrNull<double>(nCells));
  if (!waveNum) return false;

  // The product first, then the division: frequency * 2 pi / speed, radians per length unit.
  for (std::size_t c = 0; c < nCells; ++c) waveNum[c] = bandFreqs[c] * kTwoPiSingle / model.soundSpeed;

  BuildPointTables(registers, model.soundSpeed, tables);
  SplRequest request{nRecv, nBands, nFreqs, recvXY, waveNum.get(), splOut, {}, &tables, model.soundSpeed,
                     model.unitScale};
  for (int r = 0; r < kRegisters; ++r) request.inUse[r] = registers[r].inUse;

  if (options != nullptr) {
    // The order matters: PrepareSplFast fills job.liveOfCell, which is read as an argument only
    // once that call has succeeded. The work objects own the arrays that job and modelJob point
    // to, so they stay in scope until RunSplFast returns.
    SplFastJob job{request, nullptr, 0, nullptr, 0, 0.0, nullptr, nullptr, 0};
    SplFastWork work;
    ModelWork modelWork;
    ModelJob modelJob;
    if (!PrepareSplFast(job, work) ||
        !PrepareModelJob(*options, tables.activeOrigin, tables.nActive, registers, model.unitScale, bandFreqs, nBands,
                         nFreqs, job.liveOfCell, modelWork, modelJob)) {
      return false;
    }
    job.model = &modelJob;
    return RunSplFast(job, kernel, threading, report);
  }
  if (kernel != SplKernel::kPlain) return SplReceiversFast(request, kernel, threading, report);

  // The plain loop's accumulator: one receiver's cells, 16 bytes a cell.
  std::unique_ptr<double[]> acc(NewArrayOrNull<double>(2 * nCells));
  if (!acc) return false;
  // One call covers receivers 0 to nRecv - 1 on this thread, and report keeps its zeros.
  SplReceiversPlain(request, 0, nRecv, acc.get());
  return true;
}

}  // namespace

bool ContourSpl(int32_t nRecv, int32_t nBands, int32_t nFreqs, const float* recvXY, const double* bandFreqs,
                double* splOut, const ArrayRegister (&registers)[kRegisters], const ModelState& model,
                SplPointTables& tables, const SplThreading& threading, SplThreadReport* report,
                const ModelOptions* options) {
  return ContourSplRun(SplBestKernel(), threading, nRecv, nBands, nFreqs, recvXY, bandFreqs, splOut, registers,
                       model, tables, report, options);
}

bool ContourSplWith(SplKernel kernel, int32_t threads, int32_t nRecv, int32_t nBands, int32_t nFreqs,
                    const float* recvXY, const double* bandFreqs, double* splOut,
                    const ArrayRegister (&registers)[kRegisters], const ModelState& model,
                    SplPointTables& tables, SplThreadReport* report, const ModelOptions* options) {
  return ContourSplRun(kernel, SplThreading{threads, kSplMinTermsPerThread}, nRecv, nBands, nFreqs, recvXY,
                       bandFreqs, splOut, registers, model, tables, report, options);
}

}  // namespace zelk
