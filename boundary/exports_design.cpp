// The Linux library's and the WebAssembly module's design operations: coverage figures of
// audience lines and the splay optimiser. Neither reads nor changes the library-wide state; they
// are not part of ZELK.dll.
#include "zelk/exports.h"

#if !defined(_WIN32)

#include <cstddef>
#include <exception>
#include <memory>
#include <new>

#include "boundary/base/fp_environment.h"
#include "boundary/base/messages.h"
#include "boundary/model_record.h"
#include "prediction/coverage.h"
#include "prediction/optimise.h"

using namespace zelk;

namespace {

void WriteFigures(const CoverageFigures& f, double* out) {
  out[0] = f.mean;
  out[1] = f.std;
  out[2] = f.spread;
  out[3] = f.min;
  out[4] = f.max;
  out[5] = f.slope;
}

// ZELK_OPTIMISE with the extended model's options (checked) or null for the plain model.
void RunOptimise(const ModelOptions* model, const double* speed, const int32_t* nArrays, const int32_t* nBoxes,
                 const unsigned char* boxes, const double* hangXY, const int32_t* optimise,
                 const double* tiltRange, const int32_t* nSamples, const float* sampleXY,
                 const int32_t* sampleLine, const int32_t* nLines, const double* lineWeight,
                 const double* refXY, const int32_t* nBands, const int32_t* nFreqs,
                 const double* bandFreqs, const double* slope, const int32_t* nSplays,
                 const double* splays, const int32_t* threads, const int32_t* maxEvaluations,
                 ZelkOptimiseProgress progress, void* user, double* tilt, double* splay,
                 double* objectives, int32_t* evaluations, int32_t* status) {
  *evaluations = 0;
  if (*nArrays < 1 || *nArrays > kRegisters || *nSamples < 1 || *nLines < 1 || *nBands < 1 || *nFreqs < 1 ||
      *nSplays < 1 || !(*speed > 0.0)) {
    *status = ZELK_OPTIMISE_BAD_INPUT;
    return;
  }
  OptimiseProblem q{};
  q.speed = *speed;
  q.nArrays = *nArrays;
  HangAngles file;
  const unsigned char* records = boxes;
  int32_t nTotal = 0;
  for (int32_t a = 0; a < q.nArrays; ++a) {
    if (nBoxes[a] < 1 || tiltRange[2 * a] > tiltRange[2 * a + 1]) {
      *status = ZELK_OPTIMISE_BAD_INPUT;
      return;
    }
    q.arrays[a] = HangArray{nBoxes[a], records, hangXY[2 * a], hangXY[2 * a + 1], optimise[a] != 0,
                            tiltRange[2 * a], tiltRange[2 * a + 1]};
    records += static_cast<std::size_t>(nBoxes[a]) * ZELK_BOX_RECORD_SIZE;
    nTotal += nBoxes[a];
  }
  q.nSamples = *nSamples;
  q.sampleXY = sampleXY;
  q.sampleLine = sampleLine;
  q.nLines = *nLines;
  q.lineWeight = lineWeight;
  q.refX = refXY[0];
  q.refY = refXY[1];
  q.nBands = *nBands;
  q.nFreqs = *nFreqs;
  q.bandFreqs = bandFreqs;
  q.slope = *slope;
  q.nSplays = *nSplays;
  q.splays = splays;
  q.threads = *threads;
  q.maxEvaluations = *maxEvaluations;
  q.progress = progress;
  q.progressUser = user;
  q.model = model;
  try {
    file.tilt.assign(tilt, tilt + q.nArrays);
    file.splay.assign(splay, splay + nTotal);
    const OptimiseResult result = Optimise(q, file);
    for (int32_t a = 0; a < q.nArrays; ++a) tilt[a] = result.best.tilt[a];
    for (int32_t i = 0; i < nTotal; ++i) splay[i] = result.best.splay[i];
    objectives[0] = result.fileObjective;
    for (int b = 0; b < kBaselines; ++b) objectives[1 + b] = result.baselineObjective[b];
    objectives[4] = result.objective;
    *evaluations = result.evaluations;
    *status = result.stopped ? ZELK_OPTIMISE_STOPPED : ZELK_OPTIMISE_DONE;
  } catch (const std::bad_alloc&) {
    ErrMsg(text::kNoMemory);
    *status = ZELK_OPTIMISE_NO_MEMORY;
  }
}

}  // namespace

extern "C" {

ZELK_API void ZELK_COVERAGE(const int32_t* nSamples, const int32_t* nBands, const float* sampleXY,
                            const int32_t* sampleLine, const int32_t* nLines, const double* lineWeight,
                            const double* refXY, const double* levels, double* figures, double* overall) {
  FpEnvironmentGuard guard;
  if (*nSamples < 0 || *nBands <= 0 || *nLines <= 0) return;
  const AudienceLevels audience{*nSamples, *nBands, sampleXY, sampleLine, *nLines, lineWeight,
                                refXY[0], refXY[1], levels};
  const std::size_t nCells = static_cast<std::size_t>(*nLines) * static_cast<std::size_t>(*nBands);
  std::unique_ptr<CoverageFigures[]> cells(new (std::nothrow) CoverageFigures[nCells]);
  CoverageFigures all;
  if (!cells || !CoverageOfLines(audience, cells.get(), all)) {
    ErrMsg(text::kNoMemory);
    return;
  }
  for (std::size_t c = 0; c < nCells; ++c) WriteFigures(cells[c], figures + kCoverageFigureCount * c);
  WriteFigures(all, overall);
}

ZELK_API void ZELK_OPTIMISE(const double* speed, const int32_t* nArrays, const int32_t* nBoxes,
                            const unsigned char* boxes, const double* hangXY, const int32_t* optimise,
                            const double* tiltRange, const int32_t* nSamples, const float* sampleXY,
                            const int32_t* sampleLine, const int32_t* nLines, const double* lineWeight,
                            const double* refXY, const int32_t* nBands, const int32_t* nFreqs,
                            const double* bandFreqs, const double* slope, const int32_t* nSplays,
                            const double* splays, const int32_t* threads, const int32_t* maxEvaluations,
                            ZelkOptimiseProgress progress, void* user, double* tilt, double* splay,
                            double* objectives, int32_t* evaluations, int32_t* status) {
  FpEnvironmentGuard guard;
  RunOptimise(nullptr, speed, nArrays, nBoxes, boxes, hangXY, optimise, tiltRange, nSamples, sampleXY, sampleLine, nLines,
              lineWeight, refXY, nBands, nFreqs, bandFreqs, slope, nSplays, splays, threads, maxEvaluations,
              progress, user, tilt, splay, objectives, evaluations, status);
}

ZELK_API void ZELK_OPTIMISE_MODEL(const ZelkModel* model, const double* speed, const int32_t* nArrays, const int32_t* nBoxes,
                                  const unsigned char* boxes, const double* hangXY, const int32_t* optimise,
                                  const double* tiltRange, const int32_t* nSamples, const float* sampleXY,
                                  const int32_t* sampleLine, const int32_t* nLines, const double* lineWeight,
                                  const double* refXY, const int32_t* nBands, const int32_t* nFreqs,
                                  const double* bandFreqs, const double* slope, const int32_t* nSplays,
                                  const double* splays, const int32_t* threads, const int32_t* maxEvaluations,
                                  ZelkOptimiseProgress progress, void* user, double* tilt, double* splay,
                                  double* objectives, int32_t* evaluations, int32_t* status) {
  FpEnvironmentGuard guard;
  *evaluations = 0;
  ModelOptions options{};
  if (*nArrays < 1 || *nArrays > kRegisters || *nBands < 1 || *nFreqs < 1) {
    *status = ZELK_OPTIMISE_BAD_INPUT;
    return;
  }
  if (!CheckRecordForArrays(*model, *nArrays, nBoxes, *nBands, *nFreqs, options)) {
    *status = ZELK_OPTIMISE_BAD_INPUT;
    return;
  }
  RunOptimise(ModelOptionsUsed(options) ? &options : nullptr, speed, nArrays, nBoxes, boxes, hangXY, optimise, tiltRange, nSamples, sampleXY, sampleLine, nLines,
              lineWeight, refXY, nBands, nFreqs, bandFreqs, slope, nSplays, splays, threads, maxEvaluations,
              progress, user, tilt, splay, objectives, evaluations, status);
}

}  // extern "C"

#endif
