/*
 * Turns receivers, band frequencies and array registers into a table of levels, choosing which
 * loop does the work. The three entry points funnel into one routine, which settles kernel and
 * options, handles the empty cases, forms the wave numbers, rebuilds the point tables and then
 * hands a request to the extended model's fast path, the plain model's fast path or the plain
 * loop. The three-dimensional entry first splits its triples, since the routine takes (x, y) pairs
 * and a separate z list. Scratch memory belongs to the call and is freed on return.
 */
#include "prediction/map/spl_map.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

#include "prediction/map/spl_fast.h"
#include "prediction/map/spl_map3d.h"
#include "prediction/map/spl_plain.h"
#include "runtime/new_array.h"

namespace zelk {

namespace {

bool ContourSplRun(SplKernel kernel, const SplThreading& threading, int32_t nRecv, int32_t nBands, int32_t nFreqs,
                   const float* recvXY, const double* bandFreqs, double* splOut,
                   const ArrayRegister (&registers)[kRegisters], const ModelState& model, SplPointTables& tables,
                   SplThreadReport* report, const ModelOptions* options, const float* recvZ = nullptr,
                   const Placements* placements = nullptr) {
  // Cleared ahead of the early returns below, so a call that ends there, or takes the plain loop,
  // reports zeros.
  if (report != nullptr) *report = SplThreadReport{0, 0, 0};
  // In three dimensions the model's kernel always runs (the plain one has no lateral offset).
  static const ModelOptions kNoOptions{};
  // Only the branch for non-null options reads placements, so a null is replaced here to make a
  // placed map reach it.
  if (placements != nullptr && options == nullptr) options = &kNoOptions;
  // Must come before the kernel is changed: options without effect are dropped first, so kPlain
  // then still gets the plain loop.
  if (placements == nullptr && options != nullptr && !ModelOptionsUsed(*options)) options = nullptr;
  if (options != nullptr && kernel == SplKernel::kPlain) kernel = SplKernel::kPortable;
  if (nRecv <= 0 || nBands <= 0) return true;  // no cell to write
  if (nFreqs <= 0) {
    // A band without frequencies has no mean: its level is the floor.
    for (int32_t i = 0; i < nRecv; ++i) {
      // The negated comparison also skips a receiver whose x is NaN; its cells are left unwritten.
      if (!(recvXY[2 * static_cast<std::ptrdiff_t>(i)] >= kBlankReceiverX)) continue;
      // Receivers run fastest in splOut: with nRecv = 4, receiver 1 in band 2 is at 1 + 2 * 4 = 9.
      for (int32_t j = 0; j < nBands; ++j) splOut[i + static_cast<std::ptrdiff_t>(j) * nRecv] = -600.0;
    }
    return true;
  }

  // Wave numbers: 8 bytes a cell for the whole call.
  // The product in 64 bits: two int32 counts overflow a 32-bit size_t.
  const uint64_t cells = static_cast<uint64_t>(nBands) * static_cast<uint64_t>(nFreqs);
  // Bounding 24 bytes a cell keeps both the 8-byte wave numbers here and the 16-byte accumulator
  // of the plain loop from wrapping in size_t.
  if (cells > std::numeric_limits<std::size_t>::max() / (3 * sizeof(double))) return false;
  const std::size_t nCells = static_cast<std::size_t>(cells);
  std::unique_ptr<double[]> waveNum(NewArrayOrNull<double>(nCells));
  if (!waveNum) return false;

  // The product first, then the division: frequency * 2 pi / speed, radians per length unit.
  for (std::size_t c = 0; c < nCells; ++c) waveNum[c] = bandFreqs[c] * kTwoPiSingle / model.soundSpeed;

  // Has to precede the preparation calls below, which read activeOrigin and nActive from the
  // rebuilt tables.
  BuildPointTables(registers, model.soundSpeed, tables);
  SplRequest request{nRecv, nBands, nFreqs, recvXY, waveNum.get(), splOut, {}, &tables, model.soundSpeed,
                     model.unitScale};
  for (int r = 0; r < kRegisters; ++r) request.inUse[r] = registers[r].inUse;

  if (options != nullptr) {
    // The job is given pointers to modelJob and spaceJob, so these locals and their work buffers
    // must stay in scope until RunSplFast returns.
    SplFastJob job{request, nullptr, 0, nullptr, 0, 0.0, nullptr, nullptr, 0};
    SplFastWork work;
    ModelWork modelWork;
    ModelJob modelJob;
    // The order matters: || evaluates left to right, so job.liveOfCell is read only once
    // PrepareSplFast has succeeded.
    if (!PrepareSplFast(job, work) ||
        !PrepareModelJob(*options, tables.activeOrigin, tables.nActive, registers, model.unitScale, bandFreqs, nBands,
                         nFreqs, job.liveOfCell, modelWork, modelJob)) {
      return false;
    }
    job.model = &modelJob;
    Map3dWork spaceWork;
    Map3dJob spaceJob;
    if (placements != nullptr) {
      if (!PrepareMap3dJob(*placements, tables.activeOrigin, tables.nActive, nBands, registers, recvZ, spaceWork,
                           spaceJob)) {
        return false;
      }
      // A horizontal table's levels go through the band factors.
      if (spaceJob.anyPolar && modelJob.termKind == ModelTermKind::kPlain) modelJob.termKind = ModelTermKind::kBand;
      // Left unset for a map without placements.
      job.map3d = &spaceJob;
    }
    return RunSplFast(job, kernel, threading, report);
  }
  // Reached only without options or placements.
  if (kernel != SplKernel::kPlain) return SplReceiversFast(request, kernel, threading, report);

  // The plain loop's accumulator: one receiver's cells, 16 bytes a cell.
  std::unique_ptr<double[]> acc(NewArrayOrNull<double>(2 * nCells));
  if (!acc) return false;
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

bool ContourSpl3d(SplKernel kernel, const SplThreading& threading, int32_t nRecv, int32_t nBands, int32_t nFreqs,
                  const float* recvXYZ, const double* bandFreqs, double* splOut,
                  const ArrayRegister (&registers)[kRegisters], const ModelState& model, SplPointTables& tables,
                  SplThreadReport* report, const ModelOptions* options, const Placements& placements) {
  // Tested before the casts below, where a negative count would become a huge size.
  if (nRecv <= 0 || nBands <= 0) return true;
  // The receivers as the section's (x, y) pairs and a list of z: exact float32 copies, 12 bytes
  // a receiver for the call.
  const std::size_t n = static_cast<std::size_t>(nRecv);
  std::unique_ptr<float[]> xy(NewArrayOrNull<float>(2 * n));
  std::unique_ptr<float[]> z(NewArrayOrNull<float>(n));
  if (!xy || !z) return false;
  // Receiver 2, for example, goes from recvXYZ[6], [7], [8] to xy[4], xy[5] and z[2].
  for (std::size_t i = 0; i < n; ++i) {
    xy[2 * i] = recvXYZ[3 * i];
    xy[2 * i + 1] = recvXYZ[3 * i + 1];
    z[i] = recvXYZ[3 * i + 2];
  }
  // The copies are lent as bare pointers and are released only after the run has returned.
  return ContourSplRun(kernel, threading, nRecv, nBands, nFreqs, xy.get(), bandFreqs, splOut, registers, model, tables,
                       report, options, z.get(), &placements);
}

}  // namespace zelk
