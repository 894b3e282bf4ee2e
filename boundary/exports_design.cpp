// The Linux library's and the WebAssembly module's design operations: coverage figures of
// audience lines and the splay optimiser (every face of it through one record). Neither reads nor changes the library-wide state; they
// are not part of ZELK.dll.
#include "zelk/exports.h"

#if !defined(_WIN32)

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "arraymodel/box_record.h"
#include "boundary/model_record.h"
#include "prediction/design/coverage.h"
#include "prediction/design/optimise.h"
#include "prediction/map/spl_request.h"
#include "runtime/fp_environment.h"
#include "runtime/messages.h"

using namespace zelk;

#if defined(__EMSCRIPTEN__)
// The page writes the record into the module's memory at these offsets (web/src/engine.js).
static_assert(sizeof(void*) == 4 && offsetof(ZelkOptimiseRecord, speed) == 8 &&
                  offsetof(ZelkOptimiseRecord, nArrays) == 16 && offsetof(ZelkOptimiseRecord, nSamples) == 40 &&
                  offsetof(ZelkOptimiseRecord, nLines) == 52 && offsetof(ZelkOptimiseRecord, nBands) == 64 &&
                  offsetof(ZelkOptimiseRecord, bandFreqs) == 72 && offsetof(ZelkOptimiseRecord, slope) == 80 &&
                  offsetof(ZelkOptimiseRecord, nSplays) == 88 && offsetof(ZelkOptimiseRecord, threads) == 96 &&
                  offsetof(ZelkOptimiseRecord, gainRange) == 104 && offsetof(ZelkOptimiseRecord, model) == 112 &&
                  offsetof(ZelkOptimiseRecord, progress) == 116 && offsetof(ZelkOptimiseRecord, evaluateUser) == 128 &&
                  offsetof(ZelkOptimiseRecord, levelReferenceDb) == 136 &&
                  offsetof(ZelkOptimiseRecord, maxLevelLossDb) == 144 && offsetof(ZelkOptimiseRecord, tonalWeight) == 152 &&
                  offsetof(ZelkOptimiseRecord, avoidMarginDb) == 160 && offsetof(ZelkOptimiseRecord, nSpill) == 168 &&
                  offsetof(ZelkOptimiseRecord, surfaceAvoid) == 184 && offsetof(ZelkOptimiseRecord, monotone) == 188 &&
                  offsetof(ZelkOptimiseRecord, channel) == 192 && offsetof(ZelkOptimiseRecord, descendUser) == 200 &&
                  offsetof(ZelkOptimiseRecord, map3d) == 204 && offsetof(ZelkOptimiseRecord, nPlaneSamples) == 208 &&
                  offsetof(ZelkOptimiseRecord, planeSampleXYZ) == 212 &&
                  offsetof(ZelkOptimiseRecord, planeSampleLine) == 216 && offsetof(ZelkOptimiseRecord, refZ) == 224 &&
                  sizeof(ZelkOptimiseRecord) == 232,
              "the page's layout of the optimisation record");
#endif

static_assert(ZELK_DEFAULT_MAX_LEVEL_LOSS_DB == kDefaultMaxLevelLossDb && ZELK_DEFAULT_TONAL_WEIGHT == kDefaultTonalWeight &&
                  ZELK_DEFAULT_AVOID_MARGIN_DB == kDefaultAvoidMarginDb && ZELK_TERM_COUNT == kObjectiveTermCount,
              "the header's defaults are the engine's");

namespace {

// The positions are part of the exported layout: mean, std, spread, min, max, slope. Six values
// are written unchecked, so out must have room for them.
void WriteFigures(const CoverageFigures& f, double* out) {
  out[0] = f.mean;
  out[1] = f.std;
  out[2] = f.spread;
  out[3] = f.min;
  out[4] = f.max;
  out[5] = f.slope;
}

// At most this many values on a free gain's or delay's grid: every box tries each of them in
// every round of the descent.
constexpr double kMaxGridValues = 1000.0;

// One array's grid of a free variable from a (3, nArrays) range (null: none); false when it
// cannot be used. A step of 0 leaves the variable fixed and the range unread.
bool ReadGrid(const double* range, int32_t a, double& lo, double& hi, double& step) {
  // Cleared before the first return, so a fixed variable ends up with the grid 0, 0, 0 and the
  // caller never sees stale values.
  lo = hi = step = 0.0;
  if (!range) return true;
  // Each array has three consecutive values, low, high and step; those of array 2 sit at 6, 7 and
  // 8.
  const double s = range[3 * a + 2];
  if (!std::isfinite(s) || s < 0.0) return false;
  if (s == 0.0) return true;
  lo = range[3 * a];
  hi = range[3 * a + 1];
  step = s;
  // The floor counts the steps above lo, so 999 steps (1000 values with lo itself) pass and 1000
  // steps fail. The 1e-9 absorbs division error: 0 to 0.3 in steps of 0.1 divides to just under 3
  // and would otherwise count as 2. A difference that overflows to infinity fails the comparison
  // too.
  return std::isfinite(lo) && std::isfinite(hi) && lo <= hi && std::floor((hi - lo) / step + 1e-9) < kMaxGridValues;
}

// True for an empty list, so zero designs pass the check in ZELK_EVALUATE_DESIGNS.
bool AllFinite(const double* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// The record's problem, checked. q.model points into options, so it is filled in place.
struct CheckedProblem {
  OptimiseProblem q{};
  ModelOptions options{};
  Placements placements{};  // the planes' arrays (a record of version 3 with plane samples)
  int32_t nTotal = 0;
};

// A record of version 3 with plane samples: its placements, samples and reference height checked
// into p (false when one cannot be used; a placement's message shown). Other records have no planes.
bool CheckPlanes(const ZelkOptimiseRecord& r, CheckedProblem& p) {
  if (r.version < 3 || r.nPlaneSamples == 0) return true;
  if (r.nPlaneSamples < 0 || !r.map3d || !r.planeSampleXYZ || !r.planeSampleLine || !std::isfinite(r.refZ)) {
    return false;
  }
  if (r.map3d->version != ZELK_MAP3D_VERSION) return false;
  // Every sample is a place of the audience: finite, and none marked blank (the map would leave it
  // at its floor, which the objective would then count).
  for (int32_t k = 0; k < r.nPlaneSamples; ++k) {
    const float* xyz = r.planeSampleXYZ + 3 * static_cast<std::ptrdiff_t>(k);
    if (!std::isfinite(xyz[0]) || !std::isfinite(xyz[1]) || !std::isfinite(xyz[2]) || !(xyz[0] >= kBlankReceiverX)) {
      return false;
    }
    if (r.planeSampleLine[k] < 1 || r.planeSampleLine[k] > r.nLines) return false;
  }
  p.placements = PlacementsOf(*r.map3d);
  int32_t inUse[kRegisters] = {};
  for (int32_t a = 0; a < r.nArrays; ++a) inUse[a] = 1;
  if (!CheckPlacementsShown(p.placements, r.nBands, inUse)) return false;
  OptimiseProblem& q = p.q;
  q.nPlaneSamples = r.nPlaneSamples;
  q.planeXYZ = r.planeSampleXYZ;
  q.planeLine = r.planeSampleLine;
  q.placements = &p.placements;
  q.refZ = r.refZ;
  return true;
}

// A null record is no problem to read: false, as for any other record that cannot be used.
bool CheckProblem(const ZelkOptimiseRecord* record, CheckedProblem& p) {
  if (record == nullptr) return false;
  const ZelkOptimiseRecord& r = *record;
  // Version 2 records are read as they always were: they end before the planes.
  if (r.version != 2 && r.version != ZELK_OPTIMISE_RECORD_VERSION) return false;
  if (r.nArrays < 1 || r.nArrays > kRegisters || r.nBands < 1 || r.nFreqs < 1) return false;
  // Box counts first: the model's check sizes its work by them. An array of more boxes than a
  // register has points (each box gives one at least) cannot be stored.
  for (int32_t a = 0; a < r.nArrays; ++a) {
    if (r.nBoxes[a] < 1 || r.nBoxes[a] > kPointSlots) return false;
  }
  if (r.model && !CheckRecordForArrays(*r.model, r.nArrays, r.nBoxes, r.nBands, r.nFreqs, p.options)) return false;
  if (r.nSamples < 1 || r.nLines < 1 || r.nSplays < 1 || !(r.speed > 0.0 && std::isfinite(r.speed))) return false;
  // A slope beyond 1000 dB per doubling is no target (the file allows 20); far beyond, the
  // objective's terms overflow.
  if (!(std::fabs(r.slope) <= 1000.0)) return false;
  // Every number that enters each design's geometry or objective must be one: a NaN splay would be
  // chosen like any other, a NaN slope makes every objective NaN.
  if (!std::isfinite(r.slope) || !AllFinite(r.splays, static_cast<std::size_t>(r.nSplays)) ||
      !AllFinite(r.hangXY, 2 * static_cast<std::size_t>(r.nArrays)) ||
      !AllFinite(r.tiltRange, 2 * static_cast<std::size_t>(r.nArrays)) || !AllFinite(r.refXY, 2) ||
      !AllFinite(r.lineWeight, static_cast<std::size_t>(r.nLines))) {
    return false;
  }
  OptimiseProblem& q = p.q;
  q.speed = r.speed;
  q.nArrays = r.nArrays;
  const unsigned char* records = r.boxes;
  for (int32_t a = 0; a < q.nArrays; ++a) {
    if (r.nBoxes[a] < 1 || r.tiltRange[2 * a] > r.tiltRange[2 * a + 1]) return false;
    // A box's face, arc, delay and weight enter every design (its angle terms are the design's).
    for (int32_t b = 0; b < r.nBoxes[a]; ++b) {
      const BoxRecord box = ReadBoxRecord(records, static_cast<std::size_t>(b));
      if (!std::isfinite(box.faceLength) || !std::isfinite(box.arcAngle) || !std::isfinite(box.boxDelay) ||
          !std::isfinite(box.boxWeight)) {
        return false;
      }
    }
    HangArray& array = q.arrays[a];
    array = HangArray{r.nBoxes[a], records, r.hangXY[2 * a], r.hangXY[2 * a + 1], r.optimise[a] != 0,
                      r.tiltRange[2 * a], r.tiltRange[2 * a + 1]};
    if (!ReadGrid(r.gainRange, a, array.gainLo, array.gainHi, array.gainStep) ||
        !ReadGrid(r.delayRange, a, array.delayLo, array.delayHi, array.delayStep)) {
      return false;
    }
    records += static_cast<std::size_t>(r.nBoxes[a]) * ZELK_BOX_RECORD_SIZE;
    p.nTotal += r.nBoxes[a];
  }
  // Every sample is a place of the audience (none is blank) and every frequency one of a band.
  for (int32_t i = 0; i < 2 * r.nSamples; ++i) {
    if (!std::isfinite(r.sampleXY[i])) return false;
  }
  if (!AllFinite(r.bandFreqs, static_cast<std::size_t>(r.nBands) * static_cast<std::size_t>(r.nFreqs))) return false;
  // The objective is a mean weighted by a_i = the weight of sample i's line / its samples: weights
  // of 0 or more, and some a_i above 0 (else the mean is 0 / 0; a weight of 1e-323 over two
  // samples is 0 too).
  // At most 1e100: only their ratios count, and far beyond, a weight times a squared deviation
  // overflows.
  for (int32_t l = 0; l < r.nLines; ++l) {
    if (!(r.lineWeight[l] >= 0.0 && r.lineWeight[l] <= 1e100)) return false;
  }
  if (!CheckPlanes(r, p)) return false;
  std::vector<int32_t> samplesOfLine(static_cast<std::size_t>(r.nLines), 0);
  for (int32_t i = 0; i < r.nSamples; ++i) {
    const int32_t line = r.sampleLine[i];
    if (line >= 1 && line <= r.nLines) ++samplesOfLine[static_cast<std::size_t>(line - 1)];
  }
  for (int32_t k = 0; k < p.q.nPlaneSamples; ++k) ++samplesOfLine[static_cast<std::size_t>(p.q.planeLine[k] - 1)];
  bool weighted = false;
  for (int32_t l = 0; l < r.nLines; ++l) {
    const int32_t n = samplesOfLine[static_cast<std::size_t>(l)];
    weighted = weighted || (n > 0 && r.lineWeight[l] / static_cast<double>(n) > 0.0);
  }
  if (!weighted) return false;
  q.nSamples = r.nSamples;
  q.sampleXY = r.sampleXY;
  q.sampleLine = r.sampleLine;
  q.nLines = r.nLines;
  q.lineWeight = r.lineWeight;
  q.refX = r.refXY[0];
  q.refY = r.refXY[1];
  q.nBands = r.nBands;
  q.nFreqs = r.nFreqs;
  q.bandFreqs = r.bandFreqs;
  q.slope = r.slope;
  q.nSplays = r.nSplays;
  q.splays = r.splays;
  q.threads = r.threads;
  q.maxEvaluations = r.maxEvaluations;
  q.progress = r.progress;
  q.progressUser = r.progressUser;
  q.model = r.model && ModelOptionsUsed(p.options) ? &p.options : nullptr;
  q.evaluate = r.evaluate;
  q.evaluateUser = r.evaluateUser;
  // The objective's terms and the rigging.
  if (std::isinf(r.levelReferenceDb) || !(r.maxLevelLossDb >= 0.0) || !(r.tonalWeight >= 0.0) ||
      !std::isfinite(r.tonalWeight) || !std::isfinite(r.avoidMarginDb) || r.nSpill < 0 || r.nSurfaces < 0) {
    return false;
  }
  q.levelReferenceDb = r.levelReferenceDb;
  q.maxLevelLossDb = r.maxLevelLossDb;
  q.tonalWeight = r.tonalWeight;
  q.avoidMarginDb = r.avoidMarginDb;
  if (r.nSpill > 0) {
    if (!r.spillXY || !r.spillSurface || r.nSurfaces < 1 || !r.surfaceAvoid) return false;
    for (int32_t s = 0; s < r.nSurfaces; ++s)
      if (!(r.surfaceAvoid[s] >= 0.0) || !std::isfinite(r.surfaceAvoid[s])) return false;
    q.nSpill = r.nSpill;
    q.spillXY = r.spillXY;
    q.spillSurface = r.spillSurface;
    q.nSurfaces = r.nSurfaces;
    q.surfaceAvoid = r.surfaceAvoid;
  }
  q.monotone = r.monotone != 0;
  if (r.channel) {
    // Contiguous blocks from the top of each array: 1 for its first box, then the same or one more.
    int32_t box = 0;
    for (int32_t a = 0; a < q.nArrays; ++a)
      for (int32_t i = 0; i < q.arrays[a].nBoxes; ++i, ++box) {
        const int32_t c = r.channel[box];
        if (i == 0 ? c != 1 : (c != r.channel[box - 1] && c != r.channel[box - 1] + 1)) return false;
      }
    q.channel = r.channel;
  }
  q.descend = r.descend;
  q.descendUser = r.descendUser;
  return true;
}

// The design's own values as the search starts from them; false when a free variable lacks its
// values or one is not finite.
bool FileDesign(const OptimiseProblem& q, std::size_t nTotal, const double* tilt, const double* splay,
                const double* gainDb, const double* delay, HangAngles& file) {
  const bool gainFree = AnyGainFree(q);
  const bool delayFree = AnyDelayFree(q);
  // A free variable starts from the design's values, so they must be there and usable.
  // The design as given is evaluated as it is: its tilts and splays must be numbers too.
  if (!AllFinite(tilt, static_cast<std::size_t>(q.nArrays)) || !AllFinite(splay, nTotal) ||
      (gainFree && (!gainDb || !AllFinite(gainDb, nTotal))) || (delayFree && (!delay || !AllFinite(delay, nTotal))))
    return false;
  file.tilt.assign(tilt, tilt + q.nArrays);
  file.splay.assign(splay, splay + nTotal);
  if (gainFree) file.gain.assign(gainDb, gainDb + nTotal);
  if (delayFree) file.delay.assign(delay, delay + nTotal);
  return true;
}

// The search of ZELK_OPTIMISE_RUN.
void RunRecord(const ZelkOptimiseRecord* r, double* tilt, double* splay, double* gainDb, double* delay,
               double* objectives, int32_t* evaluations, int32_t* status) {
  *evaluations = 0;
  CheckedProblem p;
  if (!CheckProblem(r, p)) {
    *status = ZELK_OPTIMISE_BAD_INPUT;
    return;
  }
  const OptimiseProblem& q = p.q;
  const std::size_t nTotal = static_cast<std::size_t>(p.nTotal);
  HangAngles file;
  // Designs evaluated elsewhere pay the level term only with the reference given to them too.
  if (!FileDesign(q, nTotal, tilt, splay, gainDb, delay, file) ||
      ((q.evaluate || q.descend) && std::isnan(q.levelReferenceDb))) {
    *status = ZELK_OPTIMISE_BAD_INPUT;
    return;
  }
  try {
    const OptimiseResult result = Optimise(q, file);
    if (result.failed) {
      *status = ZELK_OPTIMISE_EVALUATION_FAILED;
      return;
    }
    for (int32_t a = 0; a < q.nArrays; ++a) tilt[a] = result.best.tilt[a];
    for (std::size_t i = 0; i < nTotal; ++i) splay[i] = result.best.splay[i];
    std::size_t offset = 0;
    for (int32_t a = 0; a < q.nArrays; ++a) {
      const HangArray& array = q.arrays[a];
      for (std::size_t i = offset; i < offset + static_cast<std::size_t>(array.nBoxes); ++i) {
        if (array.GainFree()) gainDb[i] = result.best.gain[i];
        if (array.DelayFree()) delay[i] = result.best.delay[i];
      }
      offset += static_cast<std::size_t>(array.nBoxes);
    }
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

// ZELK_EVALUATE_DESIGNS (objectives) and ZELK_OPTIMISE_TERMS (terms): one of the two not null.
void EvaluateRecord(const ZelkOptimiseRecord* record, int32_t nDesigns, const double* designs, double* objectives,
                    double* terms, int32_t* status) {
  CheckedProblem p;
  if (!CheckProblem(record, p) || nDesigns < 0) {
    *status = ZELK_OPTIMISE_BAD_INPUT;
    return;
  }
  OptimiseProblem& q = p.q;
  q.progress = nullptr;
  q.evaluate = nullptr;
  q.descend = nullptr;
  const std::size_t n = static_cast<std::size_t>(nDesigns);
  const std::size_t length = static_cast<std::size_t>(DesignLength(q));
  if (!AllFinite(designs, n * length)) {
    *status = ZELK_OPTIMISE_BAD_INPUT;
    return;
  }
  try {
    // In groups, so that the levels held at once stay small; a design's objective does not
    // depend on the others evaluated with it.
    constexpr std::size_t kGroup = 64;
    DesignEvaluator evaluator(q);
    std::vector<double> all(n), objective;
    std::vector<ObjectiveTerms> allTerms(terms ? n : 0), groupTerms;
    std::vector<HangAngles> group;
    for (std::size_t first = 0; first < n; first += kGroup) {
      group.clear();
      for (std::size_t d = first; d < std::min(n, first + kGroup); ++d)
        group.push_back(UnpackDesign(q, designs + d * length));
      evaluator.Evaluate(group, objective, nullptr, terms ? &groupTerms : nullptr);
      std::copy(objective.begin(), objective.end(), all.begin() + static_cast<std::ptrdiff_t>(first));
      if (terms) std::copy(groupTerms.begin(), groupTerms.end(), allTerms.begin() + static_cast<std::ptrdiff_t>(first));
    }
    if (objectives) std::copy(all.begin(), all.end(), objectives);
    for (std::size_t d = 0; terms && d < n; ++d) {
      const ObjectiveTerms& t = allTerms[d];
      const double values[kObjectiveTermCount] = {t.homogeneity, t.meanDb, t.levelLossDb, t.levelPenalty,
                                                  t.tonal, t.spill, t.total};
      std::copy(values, values + kObjectiveTermCount, terms + d * kObjectiveTermCount);
    }
    *status = ZELK_OPTIMISE_DONE;
  } catch (const std::bad_alloc&) {
    ErrMsg(text::kNoMemory);
    *status = ZELK_OPTIMISE_NO_MEMORY;
  }
}

}  // namespace

extern "C" {

// Gives one block of figures for each line and band, and one for the whole audience. There is no
// status argument: refused counts return silently and lack of memory shows a message, both with
// the outputs untouched.
ZELK_API void ZELK_COVERAGE(const int32_t* nSamples, const int32_t* nBands, const float* sampleXY,
                            const int32_t* sampleLine, const int32_t* nLines, const double* lineWeight,
                            const double* refXY, const double* levels, double* figures, double* overall) {
  FpEnvironmentGuard guard;
  // Zero samples are let through; only a negative count is refused.
  if (*nSamples < 0 || *nBands <= 0 || *nLines <= 0) return;
  const AudienceLevels audience{*nSamples, *nBands, sampleXY, sampleLine, *nLines, lineWeight,
                                refXY[0], refXY[1], levels};
  // Widened before multiplying: 50000 lines by 50000 bands would overflow an int32_t.
  const std::size_t nCells = static_cast<std::size_t>(*nLines) * static_cast<std::size_t>(*nBands);
  std::unique_ptr<CoverageFigures[]> cells(new (std::nothrow) CoverageFigures[nCells]);
  CoverageFigures all;
  if (!cells || !CoverageOfLines(audience, cells.get(), all)) {
    ErrMsg(text::kNoMemory);
    return;
  }
  // Cell c starts at kCoverageFigureCount * c, in the order in which CoverageOfLines fills the
  // cells.
  for (std::size_t c = 0; c < nCells; ++c) WriteFigures(cells[c], figures + kCoverageFigureCount * c);
  WriteFigures(all, overall);
}

ZELK_API void ZELK_OPTIMISE_RUN(const ZelkOptimiseRecord* record, double* tilt, double* splay, double* gainDb,
                                double* delay, double* objectives, int32_t* evaluations, int32_t* status) {
  FpEnvironmentGuard guard;
  RunRecord(record, tilt, splay, gainDb, delay, objectives, evaluations, status);
}

ZELK_API void ZELK_EVALUATE_DESIGNS(const ZelkOptimiseRecord* record, const int32_t* nDesigns,
                                    const double* designs, double* objectives, int32_t* status) {
  FpEnvironmentGuard guard;
  EvaluateRecord(record, *nDesigns, designs, objectives, nullptr, status);
}

ZELK_API void ZELK_OPTIMISE_TERMS(const ZelkOptimiseRecord* record, const int32_t* nDesigns, const double* designs,
                                  double* terms, int32_t* status) {
  FpEnvironmentGuard guard;
  EvaluateRecord(record, *nDesigns, designs, nullptr, terms, status);
}

ZELK_API void ZELK_OPTIMISE_REFERENCE(const ZelkOptimiseRecord* record, const double* tilt, const double* splay,
                                      const double* gainDb, const double* delay, double* referenceDb,
                                      int32_t* status) {
  FpEnvironmentGuard guard;
  CheckedProblem p;
  HangAngles file;
  if (!CheckProblem(record, p) || !FileDesign(p.q, static_cast<std::size_t>(p.nTotal), tilt, splay, gainDb, delay, file)) {
    *status = ZELK_OPTIMISE_BAD_INPUT;
    return;
  }
  OptimiseProblem& q = p.q;
  q.progress = nullptr;
  q.evaluate = nullptr;
  q.descend = nullptr;
  try {
    DesignEvaluator evaluator(q);
    *referenceDb = LevelReference(q, file, evaluator);
    *status = ZELK_OPTIMISE_DONE;
  } catch (const std::bad_alloc&) {
    ErrMsg(text::kNoMemory);
    *status = ZELK_OPTIMISE_NO_MEMORY;
  }
}

ZELK_API void ZELK_OPTIMISE_DESCEND(const ZelkOptimiseRecord* record, const int32_t* nStarts, const double* starts,
                                    const int32_t* caps, double* ends, double* objectives, int32_t* evaluations,
                                    int32_t* status) {
  FpEnvironmentGuard guard;
  CheckedProblem p;
  if (!CheckProblem(record, p) || *nStarts < 0) {
    *status = ZELK_OPTIMISE_BAD_INPUT;
    return;
  }
  OptimiseProblem& q = p.q;
  q.progress = nullptr;
  q.evaluate = nullptr;
  q.descend = nullptr;
  const std::size_t n = static_cast<std::size_t>(*nStarts);
  const std::size_t length = static_cast<std::size_t>(DesignLength(q));
  if (!AllFinite(starts, n * length)) {
    *status = ZELK_OPTIMISE_BAD_INPUT;
    return;
  }
  for (std::size_t k = 0; k < n; ++k)
    if (caps[k] < 1) {
      *status = ZELK_OPTIMISE_BAD_INPUT;
      return;
    }
  try {
    DesignEvaluator evaluator(q);
    std::vector<double> out(n * length), objective(n);
    std::vector<int32_t> used(n);
    for (std::size_t k = 0; k < n; ++k) {
      const DescentEnd end = Descend(q, evaluator, UnpackDesign(q, starts + k * length), caps[k]);
      PackDesign(q, end.end, out.data() + k * length);
      objective[k] = end.objective;
      used[k] = end.evaluations;
    }
    std::copy(out.begin(), out.end(), ends);
    std::copy(objective.begin(), objective.end(), objectives);
    std::copy(used.begin(), used.end(), evaluations);
    *status = ZELK_OPTIMISE_DONE;
  } catch (const std::bad_alloc&) {
    ErrMsg(text::kNoMemory);
    *status = ZELK_OPTIMISE_NO_MEMORY;
  }
}

}  // extern "C"

#endif
