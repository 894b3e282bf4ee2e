#include "prediction/design/optimise_evaluator.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <thread>

#include "arraymodel/box_record.h"
#include "arraymodel/line_shap.h"
#include "prediction/design/coverage.h"

namespace zelk {

namespace {

using GroupsFn = SplGroupsFn;

GroupsFn BestGroups(bool extended) { return SplGroupsOf(SplBestKernel(), extended); }

// The axis of each box of a design's records: the direction its face walks, as the discretiser
// sums it (angleTerm2 + angleTerm1), which is also the angle of the box's axis from +x.
void AxesOfRecords(const unsigned char* records, int32_t nBoxes, double* axisDeg) {
  for (int32_t i = 0; i < nBoxes; ++i) {
    const BoxRecord box = ReadBoxRecord(records, static_cast<std::size_t>(i));
    axisDeg[i] = box.angleTerm2 + box.angleTerm1;
  }
}

// What every worker of an evaluation reads: an item is one design's group of receivers, so that
// every design's cells are summed by one worker alone, in the map's order.
struct EvaluationItems {
  const SplFastJob* jobs;  // one a design
  int32_t nGroups;         // groups of kSplLanes receivers a design
  int32_t nReceivers;
  GroupsFn groups;
};

void RunEvaluationItem(const void* context, int64_t item, double* acc) {
  const EvaluationItems& e = *static_cast<const EvaluationItems*>(context);
  const SplFastJob& job = e.jobs[static_cast<std::size_t>(item / e.nGroups)];
  const int32_t first = static_cast<int32_t>(item % e.nGroups) * kSplLanes;
  const int32_t end = std::min(first + kSplLanes, e.nReceivers);
  e.groups(job, first, end, acc);
}

}  // namespace


DesignEvaluator::DesignEvaluator(const OptimiseProblem& q)
    : problem_(q), levelReference_(q.levelReferenceDb), registers_(std::make_unique<Registers>()),
      tables_(std::make_unique<SplPointTables>()) {
  abscissa_.resize(static_cast<std::size_t>(q.nSamples));
  sampleWeight_.resize(static_cast<std::size_t>(q.nSamples));
  const AudienceLevels audience{q.nSamples, q.nBands, q.sampleXY, q.sampleLine, q.nLines, q.lineWeight,
                                q.refX, q.refY, nullptr};
  TargetAbscissae(audience, abscissa_.data(), sampleWeight_.data());

  // The wave numbers as X_CONTOUR_SPL forms them (frequency * 2 pi / speed, the product first),
  // and the map's prepare step over them and the samples: live cells and receivers not blank.
  const int32_t nCells = q.nBands * q.nFreqs;
  waveNum_.resize(static_cast<std::size_t>(nCells));
  for (int32_t c = 0; c < nCells; ++c) waveNum_[c] = q.bandFreqs[c] * kTwoPiSingle / q.speed;
  // The receivers: the audience's samples, then the surfaces' points (one map over both).
  const int32_t nSpill = q.nSpill > 0 && q.spillXY ? q.nSpill : 0;
  receiverXY_.assign(q.sampleXY, q.sampleXY + 2 * static_cast<std::size_t>(q.nSamples));
  if (nSpill > 0) receiverXY_.insert(receiverXY_.end(), q.spillXY, q.spillXY + 2 * static_cast<std::size_t>(nSpill));
  request_ = SplRequest{q.nSamples + nSpill, q.nBands, q.nFreqs, receiverXY_.data(), waveNum_.data(), nullptr, {},
                        tables_.get(), q.speed, 0.0};
  prepared_ = std::make_unique<SplFastJob>(SplFastJob{request_, nullptr, 0, nullptr, 0, 0.0, nullptr, nullptr, 0});
  if (!PrepareSplFast(*prepared_, work_)) throw std::bad_alloc();
  threads_ = q.threads > 0 ? q.threads : static_cast<int32_t>(std::thread::hardware_concurrency());
  if (threads_ < 1) threads_ = 1;
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
  threads_ = 1;  // a module without threads cannot start one
#endif
}

DesignEvaluator::~DesignEvaluator() = default;

namespace {

// The objective's terms of one design's levels ((nRecv, nBands), the audience's nSamples first).
ObjectiveTerms TermsOf(const OptimiseProblem& q, const double* levels, int32_t nRecv, const double* abscissa,
                       const double* sampleWeight, double reference, std::vector<double>& audienceLevels) {
  const int32_t n = q.nSamples;
  const int32_t nb = q.nBands;
  const double* own = levels;
  if (nRecv != n) {  // the audience's rows alone, as TargetDeviation reads them
    audienceLevels.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(nb));
    for (int32_t b = 0; b < nb; ++b)
      std::copy(levels + static_cast<std::size_t>(b) * nRecv, levels + static_cast<std::size_t>(b) * nRecv + n,
                audienceLevels.begin() + static_cast<std::ptrdiff_t>(b) * n);
    own = audienceLevels.data();
  }
  auto level = [&](int32_t i, int32_t b) { return own[i + static_cast<std::ptrdiff_t>(b) * n]; };
  const AudienceLevels audience{n, nb, q.sampleXY, q.sampleLine, q.nLines, q.lineWeight, q.refX, q.refY, own};
  ObjectiveTerms t{};
  t.homogeneity = TargetDeviation(audience, abscissa, sampleWeight, q.slope);

  // The weighted mean level over samples, then bands (float64, in order).
  double totalWeight = 0.0;
  for (int32_t i = 0; i < n; ++i) totalWeight += sampleWeight[i];
  double mean = 0.0;
  for (int32_t b = 0; b < nb; ++b) {
    double m = 0.0;
    for (int32_t i = 0; i < n; ++i)
      if (sampleWeight[i] != 0.0) m += sampleWeight[i] * level(i, b);
    mean += m / totalWeight;
  }
  t.meanDb = mean / nb;
  t.levelLossDb = reference - t.meanDb;  // NaN without a reference
  t.levelPenalty = t.levelLossDb > q.maxLevelLossDb ? kLevelPenaltyPerDb * (t.levelLossDb - q.maxLevelLossDb) : 0.0;

  // Tonal consistency: each sample's level in band b less the mean of its bands, e_ib; the
  // weighted RMS of e_ib about its own mean over the samples, over every band. Bands that move
  // together leave e unchanged; 0 with one band.
  t.tonal = 0.0;
  if (nb > 1) {
    double sumSq = 0.0;
    for (int32_t b = 0; b < nb; ++b) {
      double centre = 0.0;
      for (int32_t i = 0; i < n; ++i) {
        if (sampleWeight[i] == 0.0) continue;
        double across = 0.0;
        for (int32_t c = 0; c < nb; ++c) across += level(i, c);
        centre += sampleWeight[i] * (level(i, b) - across / nb);
      }
      centre /= totalWeight;
      for (int32_t i = 0; i < n; ++i) {
        if (sampleWeight[i] == 0.0) continue;
        double across = 0.0;
        for (int32_t c = 0; c < nb; ++c) across += level(i, c);
        const double r = level(i, b) - across / nb - centre;
        sumSq += sampleWeight[i] * r * r;
      }
    }
    t.tonal = std::sqrt(sumSq / (nb * totalWeight));
  }

  // Spill: per surface, the mean over its points and the bands of the dB above the audience's
  // mean less the margin (0 where below), times the surface's weight.
  t.spill = 0.0;
  const int32_t nSpill = nRecv - n;
  for (int32_t s = 1; s <= q.nSurfaces; ++s) {
    const double w = q.surfaceAvoid[s - 1];
    if (!(w > 0.0)) continue;
    const double threshold = t.meanDb - q.avoidMarginDb;
    double above = 0.0;
    int32_t count = 0;
    for (int32_t k = 0; k < nSpill; ++k) {
      if (q.spillSurface[k] != s) continue;
      ++count;
      for (int32_t b = 0; b < nb; ++b) {
        const double l = levels[n + k + static_cast<std::ptrdiff_t>(b) * nRecv];
        if (l > threshold) above += l - threshold;
      }
    }
    if (count > 0) t.spill += w * (above / (static_cast<double>(count) * nb));
  }
  t.total = t.homogeneity + t.levelPenalty + q.tonalWeight * t.tonal + t.spill;
  return t;
}

}  // namespace

void DesignEvaluator::Evaluate(const std::vector<HangAngles>& designs, std::vector<double>& objective,
                               std::vector<double>* levelsOut, std::vector<ObjectiveTerms>* termsOut) {
  const OptimiseProblem& q = problem_;
  const std::size_t nDesigns = designs.size();
  const int32_t nRecv = request_.nRecv;
  const std::size_t cells = static_cast<std::size_t>(nRecv) * static_cast<std::size_t>(q.nBands);
  std::vector<std::vector<SplActivePoint>> points(nDesigns);
  std::vector<double> levels(cells * nDesigns, -600.0);
  std::vector<SplRequest> requests(nDesigns, request_);
  std::vector<SplFastJob> jobs;
  jobs.reserve(nDesigns);
  // The extended model: each design's own job (its points and box axes).
  const bool extended = q.model != nullptr;
  std::vector<ModelWork> modelWork(extended ? nDesigns : 0);
  std::vector<ModelJob> modelJobs(extended ? nDesigns : 0);
  std::vector<double> axes;

  // Each design's points, on the caller's thread (the discretiser may raise a message): its
  // arrays discretised into registers 1, 2, ..., and the map's point tables built from them.
  std::vector<unsigned char> records;
  ArrayRegister (&registers)[kRegisters] = registers_->r;
  for (std::size_t d = 0; d < nDesigns; ++d) {
    ModelState model{};
    ModelOptions options{};
    if (extended) {
      options = *q.model;
      axes.resize(static_cast<std::size_t>(BoxOffset(q, q.nArrays)));
    }
    for (int32_t a = 0; a < kRegisters; ++a) {
      registers[a].inUse = a < q.nArrays ? 1 : 0;
      if (a >= q.nArrays) continue;
      const HangArray& array = q.arrays[a];
      records.resize(static_cast<std::size_t>(array.nBoxes) * kBoxRecordSize);
      const HangAngles& design = designs[d];
      const std::size_t offset = static_cast<std::size_t>(BoxOffset(q, a));
      AimRecords(array, design.tilt[a], design.splay.data() + offset, records.data(),
                 array.GainFree() ? design.gain.data() + offset : nullptr,
                 array.DelayFree() ? design.delay.data() + offset : nullptr);
      LineShap(q.speed, array.nBoxes, records.data(), array.x, array.y, registers[a].points, model);
      if (extended) {
        AxesOfRecords(records.data(), array.nBoxes, axes.data() + BoxOffset(q, a));
        options.registers[a].axisDeg = axes.data() + BoxOffset(q, a);
        options.registers[a].nBoxes = array.nBoxes;
      }
    }
    BuildPointTables(registers, model.soundSpeed, *tables_);
    if (extended && !PrepareModelJob(options, tables_->activeOrigin, tables_->nActive, registers, model.unitScale,
                                     q.bandFreqs, q.nBands, q.nFreqs, prepared_->liveOfCell, modelWork[d],
                                     modelJobs[d])) {
      throw std::bad_alloc();
    }
    points[d].assign(tables_->activePoints, tables_->activePoints + tables_->nActive);
    requests[d].splOut = levels.data() + cells * d;
    requests[d].unitScale = model.unitScale;
    requests[d].soundSpeed = model.soundSpeed;
    SplFastJob job = *prepared_;
    jobs.push_back(SplFastJob{requests[d], points[d].data(), static_cast<int32_t>(points[d].size()),
                              job.liveNegWaveNum, job.nLive, job.maxAbsWaveNum, job.liveOfCell, job.receivers,
                              job.nReceivers, extended ? &modelJobs[d] : nullptr});
  }

  // Work items: (design, group of receivers), taken in turn by the pool's workers. Each cell is
  // summed by one worker alone in the map's order, so the levels do not depend on the thread count
  // (nor on how many workers the memory allows).
  const int32_t nReceivers = prepared_->nReceivers;
  const int32_t nGroups = (nReceivers + kSplLanes - 1) / kSplLanes;
  const int64_t nItems = static_cast<int64_t>(nGroups) * static_cast<int64_t>(nDesigns);
  const std::size_t accDoubles =
      2 * kSplLanes * static_cast<std::size_t>(prepared_->nLive) + (extended ? ModelScratchDoubles(q.nBands) : 0);
  int32_t nWorkers = threads_;
  if (nWorkers > nItems) nWorkers = static_cast<int32_t>(nItems > 0 ? nItems : 1);
  const EvaluationItems items{jobs.data(), nGroups, nReceivers, BestGroups(extended)};
  if (!RunWorkerPool(nWorkers, nItems, accDoubles, &RunEvaluationItem, &items, &lastRun_)) throw std::bad_alloc();

  objective.resize(nDesigns);
  if (termsOut) termsOut->resize(nDesigns);
  std::vector<double> audienceLevels;
  for (std::size_t d = 0; d < nDesigns; ++d) {
    const ObjectiveTerms t = TermsOf(q, levels.data() + cells * d, nRecv, abscissa_.data(), sampleWeight_.data(),
                                     levelReference_, audienceLevels);
    objective[d] = t.total;
    if (termsOut) (*termsOut)[d] = t;
  }
  evaluations_ += static_cast<int32_t>(nDesigns);
  if (levelsOut) levelsOut->swap(levels);
}



}  // namespace zelk
