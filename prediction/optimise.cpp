#include "prediction/optimise.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <numeric>
#include <thread>

#include "arraymodel/box_record.h"
#include "arraymodel/line_shap.h"
#include "boundary/base/fp_environment.h"
#include "prediction/coverage.h"
#include "prediction/spl_fast.h"
#include "prediction/portable_math.h"

namespace zelk {

double OnGrid(double v, double lo, double hi, double step) {
  // Steps counted from lo, so that every grid value is the same sum lo + k * step wherever it
  // comes from; the small allowance keeps a range that is a whole number of steps whole.
  const double last = std::floor((hi - lo) / step + 1e-9);
  const double k = std::clamp(std::floor((v - lo) / step + 0.5), 0.0, std::max(last, 0.0));
  const double below = lo + k * step;
  if (k > 0.0 && std::fabs(v - (lo + (k - 1.0) * step)) <= std::fabs(v - below)) return lo + (k - 1.0) * step;
  return below;
}

void AimRecords(const HangArray& array, double tilt, const double* splay, unsigned char* records,
                const double* gainDb, const double* delay) {
  std::memcpy(records, array.records, static_cast<std::size_t>(array.nBoxes) * kBoxRecordSize);
  double sum = 0.0;
  for (int32_t i = 0; i < array.nBoxes; ++i) {
    sum += splay[i];  // the aim below box 1's, summed from the top as the file's reader does
    const double term1 = -tilt;
    const double term2 = -sum;
    unsigned char* r = records + static_cast<std::size_t>(i) * kBoxRecordSize;
    std::memcpy(r + box_offset::kAngleTerm1, &term1, sizeof term1);
    std::memcpy(r + box_offset::kAngleTerm2, &term2, sizeof term2);
    if (gainDb) {
      // dB of level, so 20 log10; the record's sign stays (reversed polarity, or silent at 0).
      double own = 0.0;
      std::memcpy(&own, r + box_offset::kBoxWeight, sizeof own);
      double weight = AmplitudeOfDb(gainDb[i]);
      if (own < 0.0) weight = -weight;
      if (own == 0.0) weight = 0.0;
      std::memcpy(r + box_offset::kBoxWeight, &weight, sizeof weight);
    }
    if (delay) std::memcpy(r + box_offset::kBoxDelay, &delay[i], sizeof delay[i]);
  }
}

bool AnyGainFree(const OptimiseProblem& q) {
  for (int32_t a = 0; a < q.nArrays; ++a)
    if (q.arrays[a].GainFree()) return true;
  return false;
}

bool AnyDelayFree(const OptimiseProblem& q) {
  for (int32_t a = 0; a < q.nArrays; ++a)
    if (q.arrays[a].DelayFree()) return true;
  return false;
}

int32_t TotalBoxes(const OptimiseProblem& q) {
  int32_t n = 0;
  for (int32_t a = 0; a < q.nArrays; ++a) n += q.arrays[a].nBoxes;
  return n;
}

int32_t DesignLength(const OptimiseProblem& q) {
  return q.nArrays + TotalBoxes(q) * (1 + (AnyGainFree(q) ? 1 : 0) + (AnyDelayFree(q) ? 1 : 0));
}

void PackDesign(const OptimiseProblem& q, const HangAngles& design, double* v) {
  v = std::copy(design.tilt.begin(), design.tilt.end(), v);
  v = std::copy(design.splay.begin(), design.splay.end(), v);
  if (AnyGainFree(q)) v = std::copy(design.gain.begin(), design.gain.end(), v);
  if (AnyDelayFree(q)) std::copy(design.delay.begin(), design.delay.end(), v);
}

HangAngles UnpackDesign(const OptimiseProblem& q, const double* v) {
  const std::size_t nArrays = static_cast<std::size_t>(q.nArrays);
  const std::size_t nTotal = static_cast<std::size_t>(TotalBoxes(q));
  HangAngles design;
  design.tilt.assign(v, v + nArrays);
  v += nArrays;
  design.splay.assign(v, v + nTotal);
  v += nTotal;
  if (AnyGainFree(q)) {
    design.gain.assign(v, v + nTotal);
    v += nTotal;
  }
  if (AnyDelayFree(q)) design.delay.assign(v, v + nTotal);
  return design;
}

namespace {

using GroupsFn = SplGroupsFn;

GroupsFn BestGroups(bool extended) { return SplGroupsOf(SplBestKernel(), extended); }

// The axis of each box of a design's records: the direction its face walks, as the discretiser
// sums it (angleTerm2 + angleTerm1), which is also the angle of the box's axis from +x.
void AxesOfRecords(const unsigned char* records, int32_t nBoxes, double* axisDeg) {
  for (int32_t i = 0; i < nBoxes; ++i) {
    double term1 = 0.0, term2 = 0.0;
    const unsigned char* r = records + static_cast<std::size_t>(i) * kBoxRecordSize;
    std::memcpy(&term1, r + box_offset::kAngleTerm1, sizeof term1);
    std::memcpy(&term2, r + box_offset::kAngleTerm2, sizeof term2);
    axisDeg[i] = term2 + term1;
  }
}

// The first cache line boundary (64 bytes) at or after p.
double* AlignedToLine(double* p) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<double*>((at + 63) & ~static_cast<std::uintptr_t>(63));
}

int32_t BoxOffset(const OptimiseProblem& q, int32_t array) {
  int32_t offset = 0;
  for (int32_t a = 0; a < array; ++a) offset += q.arrays[a].nBoxes;
  return offset;
}

}  // namespace

DesignEvaluator::DesignEvaluator(const OptimiseProblem& q)
    : problem_(q), registers_(std::make_unique<Registers>()), tables_(std::make_unique<SplPointTables>()) {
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
  request_ = SplRequest{q.nSamples, q.nBands, q.nFreqs, q.sampleXY, waveNum_.data(), nullptr, {}, tables_.get(),
                        q.speed, 0.0};
  prepared_ = std::make_unique<SplFastJob>(SplFastJob{request_, nullptr, 0, nullptr, 0, 0.0, nullptr, nullptr, 0});
  if (!PrepareSplFast(*prepared_, work_)) throw std::bad_alloc();
  threads_ = q.threads > 0 ? q.threads : static_cast<int32_t>(std::thread::hardware_concurrency());
  if (threads_ < 1) threads_ = 1;
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
  threads_ = 1;  // a module without threads cannot start one
#endif
}

DesignEvaluator::~DesignEvaluator() = default;

void DesignEvaluator::Evaluate(const std::vector<HangAngles>& designs, std::vector<double>& objective,
                               std::vector<double>* levelsOut) {
  const OptimiseProblem& q = problem_;
  const std::size_t nDesigns = designs.size();
  const std::size_t cells = static_cast<std::size_t>(q.nSamples) * static_cast<std::size_t>(q.nBands);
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

  // Work items: (design, group of receivers), taken in turn by the workers. Each cell is summed
  // by one worker alone in the map's order, so the levels do not depend on the thread count.
  const int32_t nReceivers = prepared_->nReceivers;
  const int32_t nGroups = (nReceivers + kSplLanes - 1) / kSplLanes;
  const int64_t nItems = static_cast<int64_t>(nGroups) * static_cast<int64_t>(nDesigns);
  const GroupsFn groups = BestGroups(extended);
  const std::size_t accDoubles =
      2 * kSplLanes * static_cast<std::size_t>(prepared_->nLive) + (extended ? ModelScratchDoubles(q.nBands) : 0);
  const std::size_t accStride = (accDoubles + 7) / 8 * 8 + 8;
  int32_t nWorkers = threads_;
  if (nWorkers > nItems) nWorkers = static_cast<int32_t>(nItems > 0 ? nItems : 1);
  std::vector<double> accBlock(accStride * static_cast<std::size_t>(nWorkers));
  std::atomic<int64_t> next{0};
  auto work = [&](int32_t w) {
    double* acc = AlignedToLine(accBlock.data() + accStride * static_cast<std::size_t>(w));
    for (;;) {
      const int64_t item = next.fetch_add(1, std::memory_order_relaxed);
      if (item >= nItems) return;
      const SplFastJob& job = jobs[static_cast<std::size_t>(item / nGroups)];
      const int32_t first = static_cast<int32_t>(item % nGroups) * kSplLanes;
      const int32_t end = std::min(first + kSplLanes, nReceivers);
      groups(job, first, end, acc);
    }
  };
  std::vector<std::thread> helpers;
  for (int32_t w = 1; w < nWorkers; ++w) {
    try {
      helpers.emplace_back([&work, w] {
        FpEnvironmentGuard guard;  // a new thread does not inherit the caller's settings everywhere
        work(w);
      });
    } catch (const std::exception&) {  // no thread: the others take its share
      break;
    }
  }
  work(0);
  for (std::thread& t : helpers) t.join();

  objective.resize(nDesigns);
  for (std::size_t d = 0; d < nDesigns; ++d) {
    const AudienceLevels audience{q.nSamples, q.nBands, q.sampleXY, q.sampleLine, q.nLines, q.lineWeight,
                                  q.refX, q.refY, levels.data() + cells * d};
    objective[d] = TargetDeviation(audience, abscissa_.data(), sampleWeight_.data(), q.slope);
  }
  evaluations_ += static_cast<int32_t>(nDesigns);
  if (levelsOut) levelsOut->swap(levels);
}


namespace {

// Tilts are chosen on a grid of 0.01 degree (what a rigging plot can state), inside the range.
double QuantiseTilt(double tilt, const HangArray& array) {
  const double t = std::round(tilt * 100.0) / 100.0;
  return std::clamp(t, array.tiltLo, array.tiltHi);
}

// The allowed splay nearest to target; of two equally near, the smaller.
double NearestSplay(const OptimiseProblem& q, double target) {
  double best = q.splays[0];
  for (int32_t k = 1; k < q.nSplays; ++k) {
    const double s = q.splays[k];
    const double dBest = std::fabs(best - target);
    const double dS = std::fabs(s - target);
    if (dS < dBest || (dS == dBest && s < best)) best = s;
  }
  return best;
}

// Splays from the allowed list whose running sums follow targetAim (aim below box 1's top, per
// box), box by box.
void SnapAims(const OptimiseProblem& q, const std::vector<double>& targetAim, double* splay) {
  double sum = 0.0;
  for (std::size_t i = 0; i < targetAim.size(); ++i) {
    splay[i] = NearestSplay(q, targetAim[i] - sum);
    sum += splay[i];
  }
}

constexpr double kRadPerDeg = 3.14159265358979323846 / 180.0;

// Where the samples are, farthest from (x, y) first, each with its share of its line's length.
struct AudienceShare {
  double x, y, length;
};
std::vector<AudienceShare> SharesFarFirst(const OptimiseProblem& q, double x, double y) {
  std::vector<AudienceShare> shares;
  std::vector<double> distance;
  for (int32_t i = 0; i < q.nSamples; ++i) {
    const int32_t line = q.sampleLine[i];
    if (line < 1 || line > q.nLines || !(q.lineWeight[line - 1] > 0.0)) continue;
    // Half the way to the previous and to the next sample of the same line.
    double length = 0.0;
    const double sx = q.sampleXY[2 * i];
    const double sy = q.sampleXY[2 * i + 1];
    if (i > 0 && q.sampleLine[i - 1] == line)
      length += 0.5 * PortableHypot(sx - q.sampleXY[2 * i - 2], sy - q.sampleXY[2 * i - 1]);
    if (i + 1 < q.nSamples && q.sampleLine[i + 1] == line)
      length += 0.5 * PortableHypot(q.sampleXY[2 * i + 2] - sx, q.sampleXY[2 * i + 3] - sy);
    shares.push_back(AudienceShare{sx, sy, length});
    distance.push_back(PortableHypot(sx - x, sy - y));
  }
  std::vector<std::size_t> order(shares.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return distance[a] > distance[b]; });
  std::vector<AudienceShare> sorted;
  for (std::size_t k : order) sorted.push_back(shares[k]);
  return sorted;
}

// The point at `at` of the audience's length counted from its far end.
AudienceShare PointAtLength(const std::vector<AudienceShare>& shares, double at) {
  double sum = 0.0;
  for (const AudienceShare& s : shares) {
    sum += s.length;
    if (sum >= at) return s;
  }
  return shares.back();
}

void GeometricAims(const OptimiseProblem& q, int32_t a, const HangAngles& file, HangAngles& design) {
  const HangArray& array = q.arrays[a];
  const int32_t n = array.nBoxes;
  double* splay = design.splay.data() + BoxOffset(q, a);
  const std::vector<AudienceShare> shares = SharesFarFirst(q, array.x, array.y);
  if (shares.empty() || n == 0) return;
  double total = 0.0;
  for (const AudienceShare& s : shares) total += s.length;

  double topX = array.x;
  double topY = array.y;
  double aim = 0.0;  // the running aim of the box above, degrees below the horizontal
  for (int32_t i = 0; i < n; ++i) {
    const double face = ReadBoxRecord(array.records, static_cast<std::size_t>(i)).faceLength;
    const AudienceShare target = PointAtLength(shares, (i + 0.5) / n * total);
    // The axis leaves the face's centre, which moves with the aim: two rounds settle it.
    double theta = i == 0 ? design.tilt[a] + splay[0] : aim;
    for (int round = 0; round < 2; ++round) {
      const double cx = topX - 0.5 * face * std::sin(theta * kRadPerDeg);
      const double cy = topY - 0.5 * face * std::cos(theta * kRadPerDeg);
      theta = std::atan2(cy - target.y, target.x - cx) / kRadPerDeg;
    }
    if (i == 0) {
      if (array.tiltLo < array.tiltHi) {
        splay[0] = NearestSplay(q, file.splay[BoxOffset(q, a)]);
        design.tilt[a] = QuantiseTilt(theta - splay[0], array);
      } else {
        splay[0] = NearestSplay(q, theta - design.tilt[a]);
      }
      aim = design.tilt[a] + splay[0];
    } else {
      splay[i] = NearestSplay(q, theta - aim);
      aim += splay[i];
    }
    topX -= face * std::sin(aim * kRadPerDeg);
    topY -= face * std::cos(aim * kRadPerDeg);
  }
}

}  // namespace

HangAngles BaselineDesign(const OptimiseProblem& q, const HangAngles& file, Baseline which) {
  HangAngles design = file;
  for (int32_t a = 0; a < q.nArrays; ++a) {
    const HangArray& array = q.arrays[a];
    if (!array.optimised) continue;
    design.tilt[a] = std::clamp(file.tilt[a], array.tiltLo, array.tiltHi);
    const int32_t n = array.nBoxes;
    const double* fileSplay = file.splay.data() + BoxOffset(q, a);
    std::vector<double> aims(static_cast<std::size_t>(n));
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) aims[i] = sum += fileSplay[i];
    if (which == Baseline::kConstantSplay && n > 1) {
      const double step = (aims[n - 1] - aims[0]) / (n - 1);
      for (int32_t i = 1; i < n; ++i) aims[i] = aims[0] + i * step;
    }
    SnapAims(q, aims, design.splay.data() + BoxOffset(q, a));
    if (which == Baseline::kGeometric) GeometricAims(q, a, file, design);
    for (int32_t i = BoxOffset(q, a); i < BoxOffset(q, a) + n; ++i) {
      if (array.GainFree()) design.gain[i] = OnGrid(file.gain[i], array.gainLo, array.gainHi, array.gainStep);
      if (array.DelayFree()) design.delay[i] = OnGrid(file.delay[i], array.delayLo, array.delayHi, array.delayStep);
    }
  }
  return design;
}

namespace {

// The search's bookkeeping: the evaluator (here, or the problem's evaluate elsewhere), the
// budget and the progress callback.
class Search {
 public:
  Search(const OptimiseProblem& q) : q_(q) {
    if (!q.evaluate) evaluator_ = std::make_unique<DesignEvaluator>(q);
    budget_ = q.maxEvaluations > 0 ? q.maxEvaluations : 20000;
  }

  // Evaluates the batch; false once the search must stop (nothing evaluated then, or the
  // evaluation elsewhere failed).
  bool Run(const std::vector<HangAngles>& batch, std::vector<double>& objective) {
    if (stopped_ || batch.empty()) return false;
    if (evaluator_) {
      evaluator_->Evaluate(batch, objective);
    } else {
      const int32_t length = DesignLength(q_);
      vectors_.resize(batch.size() * static_cast<std::size_t>(length));
      for (std::size_t d = 0; d < batch.size(); ++d)
        PackDesign(q_, batch[d], vectors_.data() + d * static_cast<std::size_t>(length));
      objective.assign(batch.size(), std::numeric_limits<double>::quiet_NaN());
      if (q_.evaluate(static_cast<int32_t>(batch.size()), length, vectors_.data(), objective.data(),
                      q_.evaluateUser) != 0) {
        failed_ = stopped_ = true;
        return false;
      }
    }
    evaluations_ += static_cast<int32_t>(batch.size());
    for (double v : objective)
      if (v < best_) best_ = v;
    if (evaluations_ >= budget_) stopped_ = true;
    if (q_.progress && q_.progress(evaluations_, best_, q_.progressUser) != 0) stopped_ = true;
    return true;
  }

  // Takes the best of the batch if it improves on fx (ties: the earlier candidate).
  bool TakeBest(const std::vector<HangAngles>& batch, HangAngles& x, double& fx) {
    std::vector<double> objective;
    if (!Run(batch, objective)) return false;
    std::size_t best = 0;
    for (std::size_t d = 1; d < objective.size(); ++d)
      if (objective[d] < objective[best]) best = d;
    if (!(objective[best] < fx)) return false;
    x = batch[best];
    fx = objective[best];
    return true;
  }

  // Tilt of array a: a coarse grid over its range, then two finer ones around the best.
  bool TiltMoves(int32_t a, HangAngles& x, double& fx) {
    const HangArray& array = q_.arrays[a];
    bool improved = false;
    const double coarse = (array.tiltHi - array.tiltLo) / 20.0;
    for (double step : {coarse, coarse / 8.0, coarse / 64.0}) {
      std::vector<HangAngles> batch;
      const double centre = x.tilt[a];
      for (int k = -10; k <= 10; ++k) {
        const double t = step == coarse ? QuantiseTilt(array.tiltLo + (k + 10) * coarse, array)
                                        : QuantiseTilt(centre + k * step, array);
        if (t == x.tilt[a] || (!batch.empty() && batch.back().tilt[a] == t)) continue;
        batch.push_back(x);
        batch.back().tilt[a] = t;
      }
      improved = TakeBest(batch, x, fx) || improved;
    }
    return improved;
  }

  // Splay of one box: every other allowed angle.
  bool SplayMoves(int32_t box, HangAngles& x, double& fx) {
    std::vector<HangAngles> batch;
    for (int32_t k = 0; k < q_.nSplays; ++k) {
      if (q_.splays[k] == x.splay[box]) continue;
      batch.push_back(x);
      batch.back().splay[box] = q_.splays[k];
    }
    return TakeBest(batch, x, fx);
  }

  // One box's gain or delay (values: its vector in the design): every other value of its grid.
  bool GridMoves(std::vector<double> HangAngles::*values, int32_t box, double lo, double hi, double step,
                 HangAngles& x, double& fx) {
    std::vector<HangAngles> batch;
    const double last = std::floor((hi - lo) / step + 1e-9);
    for (double k = 0.0; k <= last; k += 1.0) {
      const double v = lo + k * step;  // as OnGrid forms it
      if (v == (x.*values)[box]) continue;
      batch.push_back(x);
      (batch.back().*values)[box] = v;
    }
    return TakeBest(batch, x, fx);
  }

  // Two neighbouring boxes at once, each within kPairReach places of its angle in the sorted
  // list: this opens a larger angle here against a smaller one below, which one box at a time
  // cannot reach without first making the coverage worse.
  bool PairMoves(HangAngles& x, double& fx) {
    std::vector<double> sorted(q_.splays, q_.splays + q_.nSplays);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    const int32_t m = static_cast<int32_t>(sorted.size());
    auto place = [&](double s) {
      return static_cast<int32_t>(std::lower_bound(sorted.begin(), sorted.end(), s) - sorted.begin());
    };
    std::vector<HangAngles> batch;
    for (int32_t a = 0; a < q_.nArrays; ++a) {
      if (!q_.arrays[a].optimised) continue;
      const int32_t offset = BoxOffset(q_, a);
      for (int32_t i = 0; i + 1 < q_.arrays[a].nBoxes; ++i) {
        const int32_t pi = place(x.splay[offset + i]);
        const int32_t pj = place(x.splay[offset + i + 1]);
        for (int32_t di = -kPairReach; di <= kPairReach; ++di) {
          for (int32_t dj = -kPairReach; dj <= kPairReach; ++dj) {
            if (di == 0 || dj == 0 || pi + di < 0 || pi + di >= m || pj + dj < 0 || pj + dj >= m) continue;
            batch.push_back(x);
            batch.back().splay[offset + i] = sorted[pi + di];
            batch.back().splay[offset + i + 1] = sorted[pj + dj];
          }
        }
      }
    }
    return TakeBest(batch, x, fx);
  }

  void Descend(HangAngles& x, double& fx) {
    for (;;) {
      bool improved = false;
      for (int32_t a = 0; a < q_.nArrays; ++a) {
        const HangArray& array = q_.arrays[a];
        if (!array.optimised) continue;
        if (array.tiltLo < array.tiltHi) improved = TiltMoves(a, x, fx) || improved;
        const int32_t offset = BoxOffset(q_, a);
        for (int32_t i = 0; i < array.nBoxes; ++i) {
          improved = SplayMoves(offset + i, x, fx) || improved;
          if (array.GainFree())
            improved = GridMoves(&HangAngles::gain, offset + i, array.gainLo, array.gainHi, array.gainStep, x, fx) ||
                       improved;
          if (array.DelayFree())
            improved = GridMoves(&HangAngles::delay, offset + i, array.delayLo, array.delayHi, array.delayStep, x,
                                 fx) || improved;
        }
      }
      if (!improved) improved = PairMoves(x, fx);
      if (!improved || stopped_) return;
    }
  }

  bool stopped() const { return stopped_; }
  bool failed() const { return failed_; }
  int32_t evaluations() const { return evaluations_; }

 private:
  static constexpr int32_t kPairReach = 2;
  const OptimiseProblem& q_;
  std::unique_ptr<DesignEvaluator> evaluator_;  // null while the problem evaluates elsewhere
  std::vector<double> vectors_;                  // the batch's design vectors for evaluate
  int32_t evaluations_ = 0;
  int32_t budget_;
  double best_ = std::numeric_limits<double>::infinity();
  bool stopped_ = false;
  bool failed_ = false;
};

}  // namespace

OptimiseResult Optimise(const OptimiseProblem& q, const HangAngles& file) {
  Search search(q);
  std::vector<HangAngles> starts{file};
  for (int b = 0; b < kBaselines; ++b) starts.push_back(BaselineDesign(q, file, static_cast<Baseline>(b)));
  std::vector<double> objective;
  OptimiseResult result{};
  if (!search.Run(starts, objective)) {
    result.failed = true;
    result.evaluations = search.evaluations();
    result.stopped = true;
    return result;
  }
  result.fileObjective = objective[0];
  for (int b = 0; b < kBaselines; ++b) result.baselineObjective[b] = objective[b + 1];
  // The best baseline, then a descent from each distinct baseline in turn; the best end wins.
  int first = 0;
  for (int b = 1; b < kBaselines; ++b)
    if (objective[b + 1] < objective[first + 1]) first = b;
  result.best = starts[first + 1];
  result.objective = objective[first + 1];
  for (int b = 0; b < kBaselines && !search.stopped(); ++b) {
    bool seen = false;
    for (int e = 0; e < b; ++e) seen = seen || starts[e + 1] == starts[b + 1];
    if (seen) continue;
    HangAngles x = starts[b + 1];
    double fx = objective[b + 1];
    search.Descend(x, fx);
    if (fx < result.objective) {
      result.best = x;
      result.objective = fx;
    }
  }
  result.evaluations = search.evaluations();
  result.stopped = search.stopped();
  result.failed = search.failed();
  return result;
}

}  // namespace zelk
