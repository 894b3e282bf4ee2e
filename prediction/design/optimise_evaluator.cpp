#include "prediction/design/optimise_evaluator.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <thread>

#include "arraymodel/box_record.h"
#include "arraymodel/line_shap.h"
#include "prediction/design/coverage.h"
#include "prediction/numbers/portable_math.h"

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

// One kind of work item: a design's group of the section's receivers, or of the planes'.
struct ItemKind {
  const SplFastJob* jobs;  // one a design
  int32_t nGroups;         // groups of kSplLanes receivers a design
  int32_t nReceivers;
  GroupsFn groups;
};

// What every worker of an evaluation reads: an item is one design's group of receivers, so that
// every design's cells are summed by one worker alone, in the map's order. The section's items
// come first, then the planes'.
struct EvaluationItems {
  ItemKind section;
  ItemKind planes;
  int64_t nSectionItems;
};

void RunEvaluationItem(const void* context, int64_t item, double* acc) {
  const EvaluationItems& e = *static_cast<const EvaluationItems*>(context);
  const bool plane = item >= e.nSectionItems;
  const ItemKind& k = plane ? e.planes : e.section;
  if (plane) item -= e.nSectionItems;
  const SplFastJob& job = k.jobs[static_cast<std::size_t>(item / k.nGroups)];
  const int32_t first = static_cast<int32_t>(item % k.nGroups) * kSplLanes;
  const int32_t end = std::min(first + kSplLanes, k.nReceivers);
  k.groups(job, first, end, acc);
}

}  // namespace


DesignEvaluator::DesignEvaluator(const OptimiseProblem& q)
    : problem_(q), levelReference_(q.levelReferenceDb), registers_(std::make_unique<Registers>()),
      tables_(std::make_unique<SplPointTables>()) {
  const int32_t nPlane = q.nPlaneSamples > 0 && q.planeXYZ && q.placements ? q.nPlaneSamples : 0;
  const std::size_t nAll = static_cast<std::size_t>(q.nSamples) + static_cast<std::size_t>(nPlane);
  abscissa_.resize(nAll);
  sampleWeight_.resize(nAll);
  const AudienceLevels audience{q.nSamples, q.nBands, q.sampleXY, q.sampleLine, q.nLines, q.lineWeight,
                                q.refX, q.refY, nullptr};
  TargetAbscissae(audience, abscissa_.data(), sampleWeight_.data());
  if (nPlane > 0) {
    // The planes' samples after the lines': their distances in three dimensions, and every a_i
    // again over both lists (a line's N counts its samples in either).
    std::vector<int32_t> lineOf(q.sampleLine, q.sampleLine + q.nSamples);
    lineOf.insert(lineOf.end(), q.planeLine, q.planeLine + nPlane);
    planeXY_.resize(2 * static_cast<std::size_t>(nPlane));
    planeZ_.resize(static_cast<std::size_t>(nPlane));
    for (int32_t k = 0; k < nPlane; ++k) {
      const float* p = q.planeXYZ + 3 * static_cast<std::ptrdiff_t>(k);
      abscissa_[static_cast<std::size_t>(q.nSamples + k)] =
          PortableLog2(SampleDistance3d(p[0], p[1], p[2], q.refX, q.refY, q.refZ));
      planeXY_[2 * static_cast<std::size_t>(k)] = p[0];
      planeXY_[2 * static_cast<std::size_t>(k) + 1] = p[1];
      planeZ_[static_cast<std::size_t>(k)] = p[2];
    }
    SampleWeights(static_cast<int32_t>(nAll), lineOf.data(), q.nLines, q.lineWeight, sampleWeight_.data());
  }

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
  if (nPlane > 0) {
    planeRequest_ = SplRequest{nPlane, q.nBands, q.nFreqs, planeXY_.data(), waveNum_.data(), nullptr, {},
                               tables_.get(), q.speed, 0.0};
    planePrepared_ =
        std::make_unique<SplFastJob>(SplFastJob{planeRequest_, nullptr, 0, nullptr, 0, 0.0, nullptr, nullptr, 0});
    if (!PrepareSplFast(*planePrepared_, planeWork_)) throw std::bad_alloc();
  }
  threads_ = q.threads > 0 ? q.threads : static_cast<int32_t>(std::thread::hardware_concurrency());
  if (threads_ < 1) threads_ = 1;
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
  threads_ = 1;  // a module without threads cannot start one
#endif
}

DesignEvaluator::~DesignEvaluator() = default;

namespace {

// The objective's terms of one design's levels: the section's ((nRecv, nBands), the audience's
// nSamples first, then the surfaces') and the planes' ((nPlane, nBands)); the audience is the
// lines' samples, then the planes'.
ObjectiveTerms TermsOf(const OptimiseProblem& q, const double* levels, int32_t nRecv, const double* planeLevels,
                       int32_t nPlane, const double* abscissa, const double* sampleWeight, double reference,
                       std::vector<double>& audienceLevels) {
  const int32_t nLine = q.nSamples;
  const int32_t n = nLine + nPlane;
  const int32_t nb = q.nBands;
  const double* own = levels;
  if (nRecv != nLine || nPlane > 0) {  // the audience's rows alone, lines then planes, as TargetDeviation reads them
    audienceLevels.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(nb));
    for (int32_t b = 0; b < nb; ++b) {
      const auto to = audienceLevels.begin() + static_cast<std::ptrdiff_t>(b) * n;
      std::copy(levels + static_cast<std::size_t>(b) * nRecv, levels + static_cast<std::size_t>(b) * nRecv + nLine,
                to);
      std::copy(planeLevels + static_cast<std::size_t>(b) * nPlane,
                planeLevels + static_cast<std::size_t>(b) * nPlane + nPlane, to + nLine);
    }
    own = audienceLevels.data();
  }
  auto level = [&](int32_t i, int32_t b) { return own[i + static_cast<std::ptrdiff_t>(b) * n]; };
  // TargetDeviation reads the levels, abscissae and weights alone (not the positions nor the lines).
  const AudienceLevels audience{n, nb, q.sampleXY, nullptr, q.nLines, q.lineWeight, q.refX, q.refY, own};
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
  const int32_t nSpill = nRecv - nLine;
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
        const double l = levels[nLine + k + static_cast<std::ptrdiff_t>(b) * nRecv];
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
  // The planes' samples: a second map over them, in three dimensions, for every design.
  const bool planes = planePrepared_ != nullptr;
  const int32_t nPlane = planes ? planeRequest_.nRecv : 0;
  const std::size_t planeCells = static_cast<std::size_t>(nPlane) * static_cast<std::size_t>(q.nBands);
  const std::size_t stride = cells + planeCells;  // each design's levels: the section's, then the planes'
  std::vector<std::vector<SplActivePoint>> points(nDesigns);
  std::vector<double> levels(stride * nDesigns, -600.0);
  std::vector<SplRequest> requests(nDesigns, request_);
  std::vector<SplFastJob> jobs;
  jobs.reserve(nDesigns);
  // The extended model: each design's own job (its points and box axes).
  const bool extended = q.model != nullptr;
  std::vector<ModelWork> modelWork(extended ? nDesigns : 0);
  std::vector<ModelJob> modelJobs(extended ? nDesigns : 0);
  // The planes' jobs: the model's (the problem's, or none of its options) and the placements'.
  std::vector<SplRequest> planeRequests(planes ? nDesigns : 0, planeRequest_);
  std::vector<ModelWork> planeModelWork(planes ? nDesigns : 0);
  std::vector<ModelJob> planeModelJobs(planes ? nDesigns : 0);
  std::vector<Map3dWork> planeSpaceWork(planes ? nDesigns : 0);
  std::vector<Map3dJob> planeSpaceJobs(planes ? nDesigns : 0);
  std::vector<SplFastJob> planeJobs;
  planeJobs.reserve(planes ? nDesigns : 0);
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
    requests[d].splOut = levels.data() + stride * d;
    requests[d].unitScale = model.unitScale;
    requests[d].soundSpeed = model.soundSpeed;
    SplFastJob job = *prepared_;
    jobs.push_back(SplFastJob{requests[d], points[d].data(), static_cast<int32_t>(points[d].size()),
                              job.liveNegWaveNum, job.nLive, job.maxAbsWaveNum, job.liveOfCell, job.receivers,
                              job.nReceivers, extended ? &modelJobs[d] : nullptr});
    if (planes) {
      // The planes as ZELK_CONTOUR_SPL_3D maps them: the model's kernel always (without a model,
      // none of its options), the arrays placed, a horizontal table through the band factors.
      if (!PrepareModelJob(options, tables_->activeOrigin, tables_->nActive, registers, model.unitScale, q.bandFreqs,
                           q.nBands, q.nFreqs, planePrepared_->liveOfCell, planeModelWork[d], planeModelJobs[d]) ||
          !PrepareMap3dJob(*q.placements, tables_->activeOrigin, tables_->nActive, q.nBands, registers,
                           planeZ_.data(), planeSpaceWork[d], planeSpaceJobs[d])) {
        throw std::bad_alloc();
      }
      if (planeSpaceJobs[d].anyPolar && planeModelJobs[d].termKind == ModelTermKind::kPlain) {
        planeModelJobs[d].termKind = ModelTermKind::kBand;
      }
      planeRequests[d].splOut = levels.data() + stride * d + cells;
      planeRequests[d].unitScale = model.unitScale;
      planeRequests[d].soundSpeed = model.soundSpeed;
      const SplFastJob& pp = *planePrepared_;
      SplFastJob planeJob{planeRequests[d], points[d].data(), static_cast<int32_t>(points[d].size()),
                          pp.liveNegWaveNum, pp.nLive, pp.maxAbsWaveNum, pp.liveOfCell, pp.receivers,
                          pp.nReceivers, &planeModelJobs[d]};
      planeJob.map3d = &planeSpaceJobs[d];
      planeJobs.push_back(planeJob);
    }
  }

  // Work items: (design, group of receivers), taken in turn by the pool's workers. Each cell is
  // summed by one worker alone in the map's order, so the levels do not depend on the thread count
  // (nor on how many workers the memory allows).
  const int32_t nReceivers = prepared_->nReceivers;
  const int32_t nGroups = (nReceivers + kSplLanes - 1) / kSplLanes;
  const int32_t nPlaneReceivers = planes ? planePrepared_->nReceivers : 0;
  const int32_t nPlaneGroups = (nPlaneReceivers + kSplLanes - 1) / kSplLanes;
  const int64_t nSectionItems = static_cast<int64_t>(nGroups) * static_cast<int64_t>(nDesigns);
  const int64_t nItems = nSectionItems + static_cast<int64_t>(nPlaneGroups) * static_cast<int64_t>(nDesigns);
  // One accumulator fits either kind of item: the planes' kernel needs the model's scratch and its own.
  const std::size_t accDoubles = 2 * kSplLanes * static_cast<std::size_t>(prepared_->nLive) +
                                 (extended || planes ? ModelScratchDoubles(q.nBands) : 0) +
                                 (planes ? Map3dScratchDoubles(q.nBands) : 0);
  int32_t nWorkers = threads_;
  if (nWorkers > nItems) nWorkers = static_cast<int32_t>(nItems > 0 ? nItems : 1);
  const EvaluationItems items{ItemKind{jobs.data(), nGroups, nReceivers, BestGroups(extended)},
                              ItemKind{planeJobs.data(), nPlaneGroups, nPlaneReceivers,
                                       planes ? SplMap3dGroupsOf(SplBestKernel()) : nullptr},
                              nSectionItems};
  if (!RunWorkerPool(nWorkers, nItems, accDoubles, &RunEvaluationItem, &items, &lastRun_)) throw std::bad_alloc();

  objective.resize(nDesigns);
  if (termsOut) termsOut->resize(nDesigns);
  std::vector<double> audienceLevels;
  for (std::size_t d = 0; d < nDesigns; ++d) {
    const double* own = levels.data() + stride * d;
    const ObjectiveTerms t = TermsOf(q, own, nRecv, own + cells, nPlane, abscissa_.data(), sampleWeight_.data(),
                                     levelReference_, audienceLevels);
    objective[d] = t.total;
    if (termsOut) (*termsOut)[d] = t;
  }
  evaluations_ += static_cast<int32_t>(nDesigns);
  if (levelsOut) levelsOut->swap(levels);
}



}  // namespace zelk
