#include "prediction/design/optimise.h"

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
#include "prediction/design/coverage.h"
#include "prediction/map/spl_fast.h"
#include "prediction/numbers/portable_math.h"
#include "runtime/fp_environment.h"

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

namespace {

// Each box's amplifier channel within its array (1, 1, 2, ...): the problem's, or one per box.
int32_t ChannelOf(const OptimiseProblem& q, int32_t box, int32_t offset) {
  return q.channel ? q.channel[box] : box - offset + 1;
}

// The boxes [first, end) of the channel of box `box` of array a.
void ChannelSpan(const OptimiseProblem& q, int32_t a, int32_t box, int32_t& first, int32_t& end) {
  const int32_t offset = BoxOffset(q, a);
  const int32_t c = ChannelOf(q, box, offset);
  first = box;
  while (first > offset && ChannelOf(q, first - 1, offset) == c) --first;
  end = box + 1;
  while (end < offset + q.arrays[a].nBoxes && ChannelOf(q, end, offset) == c) ++end;
}

// The allowed splays, sorted, each once.
std::vector<double> SortedSplays(const OptimiseProblem& q) {
  std::vector<double> sorted(q.splays, q.splays + q.nSplays);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

}  // namespace

void MakeRiggable(const OptimiseProblem& q, HangAngles& design) {
  for (int32_t a = 0; a < q.nArrays; ++a) {
    const HangArray& array = q.arrays[a];
    if (!array.optimised) continue;
    const int32_t offset = BoxOffset(q, a);
    const int32_t n = array.nBoxes;
    if (q.monotone && n > 2) {
      // The nearest non-decreasing splays of boxes 2 ... n (pooling adjacent violators: each
      // pool the mean of its boxes), each then put on the nearest allowed angle, which keeps the
      // order (the nearest of a larger value is never smaller).
      std::vector<double> value, count;
      for (int32_t i = 1; i < n; ++i) {
        value.push_back(design.splay[offset + i]);
        count.push_back(1.0);
        while (value.size() > 1 && value[value.size() - 2] > value.back()) {
          const std::size_t k = value.size() - 2;
          value[k] = (value[k] * count[k] + value[k + 1] * count[k + 1]) / (count[k] + count[k + 1]);
          count[k] += count[k + 1];
          value.pop_back();
          count.pop_back();
        }
      }
      int32_t i = 1;
      for (std::size_t k = 0; k < value.size(); ++k)
        for (int32_t m = 0; m < static_cast<int32_t>(count[k]); ++m, ++i)
          design.splay[offset + i] = NearestSplay(q, value[k]);
    }
    // One gain and one delay per channel: its first box's.
    for (int32_t i = offset; i < offset + n; ++i) {
      int32_t first = 0, end = 0;
      ChannelSpan(q, a, i, first, end);
      if (array.GainFree()) design.gain[i] = design.gain[first];
      if (array.DelayFree()) design.delay[i] = design.delay[first];
    }
  }
}

bool Riggable(const OptimiseProblem& q, const HangAngles& design) {
  for (int32_t a = 0; a < q.nArrays; ++a) {
    const HangArray& array = q.arrays[a];
    if (!array.optimised) continue;
    const int32_t offset = BoxOffset(q, a);
    for (int32_t i = offset + 2; q.monotone && i < offset + array.nBoxes; ++i)
      if (design.splay[i] < design.splay[i - 1]) return false;
    for (int32_t i = offset + 1; i < offset + array.nBoxes; ++i) {
      if (ChannelOf(q, i, offset) != ChannelOf(q, i - 1, offset)) continue;
      if (array.GainFree() && design.gain[i] != design.gain[i - 1]) return false;
      if (array.DelayFree() && design.delay[i] != design.delay[i - 1]) return false;
    }
  }
  return true;
}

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
      // A channel starts from the mean of its boxes' own values, on the grid.
      int32_t first = 0, end = 0;
      ChannelSpan(q, a, i, first, end);
      double gain = 0.0, delay = 0.0;
      for (int32_t k = first; k < end; ++k) {
        if (array.GainFree()) gain += file.gain[k];
        if (array.DelayFree()) delay += file.delay[k];
      }
      if (array.GainFree()) design.gain[i] = OnGrid(gain / (end - first), array.gainLo, array.gainHi, array.gainStep);
      if (array.DelayFree())
        design.delay[i] = OnGrid(delay / (end - first), array.delayLo, array.delayHi, array.delayStep);
    }
  }
  MakeRiggable(q, design);
  return design;
}

double LevelReference(const OptimiseProblem& q, const HangAngles& file, DesignEvaluator& evaluator) {
  std::vector<HangAngles> loud;
  for (int b = 0; b < kBaselines; ++b) {
    HangAngles d = BaselineDesign(q, file, static_cast<Baseline>(b));
    for (int32_t a = 0; a < q.nArrays; ++a) {
      const HangArray& array = q.arrays[a];
      if (!array.GainFree()) continue;
      const double top = OnGrid(array.gainHi, array.gainLo, array.gainHi, array.gainStep);
      for (int32_t i = BoxOffset(q, a); i < BoxOffset(q, a) + array.nBoxes; ++i) d.gain[i] = top;
    }
    loud.push_back(d);
  }
  std::vector<double> objective;
  std::vector<ObjectiveTerms> terms;
  evaluator.Evaluate(loud, objective, nullptr, &terms);
  double reference = -std::numeric_limits<double>::infinity();
  for (const ObjectiveTerms& t : terms) reference = std::max(reference, t.meanDb);
  return std::isfinite(reference) ? reference : std::numeric_limits<double>::quiet_NaN();
}

namespace {

// What the descents of one search share: where designs are evaluated, the count of all of
// them, the best objective so far (for the progress callback) and whether the search must end.
struct SearchState {
  SearchState(const OptimiseProblem& problem, DesignEvaluator* own) : q(problem), evaluator(own) {}
  const OptimiseProblem& q;
  DesignEvaluator* evaluator;  // null while the problem's evaluate takes the batches
  int32_t used = 0;
  double best = std::numeric_limits<double>::infinity();
  bool cancelled = false;
  bool failed = false;
  std::vector<double> vectors;  // the batch's design vectors for evaluate
};

// One descent with its cap of evaluations.
class Descent {
 public:
  Descent(SearchState& state, int32_t cap) : s_(state), q_(state.q), cap_(cap), sorted_(SortedSplays(state.q)) {}

  // Evaluates the batch; false once the descent must stop (nothing evaluated then).
  bool Run(const std::vector<HangAngles>& batch, std::vector<double>& objective) {
    if (Over() || batch.empty()) return false;
    if (s_.evaluator) {
      s_.evaluator->Evaluate(batch, objective);
    } else {
      const int32_t length = DesignLength(q_);
      s_.vectors.resize(batch.size() * static_cast<std::size_t>(length));
      for (std::size_t d = 0; d < batch.size(); ++d)
        PackDesign(q_, batch[d], s_.vectors.data() + d * static_cast<std::size_t>(length));
      objective.assign(batch.size(), std::numeric_limits<double>::quiet_NaN());
      // An objective the library itself never gives (NaN, infinite) is a failed evaluation too:
      // the search would take it as any other value.
      if (q_.evaluate(static_cast<int32_t>(batch.size()), length, s_.vectors.data(), objective.data(),
                      q_.evaluateUser) != 0 ||
          !std::all_of(objective.begin(), objective.end(), [](double v) { return std::isfinite(v); })) {
        s_.failed = true;
        return false;
      }
    }
    count_ += static_cast<int32_t>(batch.size());
    s_.used += static_cast<int32_t>(batch.size());
    for (double v : objective)
      if (v < s_.best) s_.best = v;
    if (q_.progress && q_.progress(s_.used, s_.best, q_.progressUser) != 0) s_.cancelled = true;
    return true;
  }

  bool Over() const { return s_.cancelled || s_.failed || count_ >= cap_; }
  int32_t count() const { return count_; }

  // Adds the candidate when the rigging can hang it.
  void Offer(std::vector<HangAngles>& batch, HangAngles&& candidate) const {
    if (Riggable(q_, candidate)) batch.push_back(std::move(candidate));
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

  // Splay of one box: every other allowed angle the rigging's order permits.
  bool SplayMoves(int32_t box, HangAngles& x, double& fx) {
    std::vector<HangAngles> batch;
    for (int32_t k = 0; k < q_.nSplays; ++k) {
      if (q_.splays[k] == x.splay[box]) continue;
      HangAngles c = x;
      c.splay[box] = q_.splays[k];
      Offer(batch, std::move(c));
    }
    return TakeBest(batch, x, fx);
  }

  // One channel's gain or delay (values: its vector in the design; the channel's boxes
  // [first, end)): every other value of its grid.
  bool GridMoves(std::vector<double> HangAngles::*values, int32_t first, int32_t end, double lo, double hi,
                 double step, HangAngles& x, double& fx) {
    std::vector<HangAngles> batch;
    const double last = std::floor((hi - lo) / step + 1e-9);
    for (double k = 0.0; k <= last; k += 1.0) {
      const double v = lo + k * step;  // as OnGrid forms it
      if (v == (x.*values)[first]) continue;
      batch.push_back(x);
      for (int32_t i = first; i < end; ++i) (batch.back().*values)[i] = v;
    }
    return TakeBest(batch, x, fx);
  }

  // Two neighbouring boxes at once, each within kPairReach places of its angle in the sorted
  // list: this opens a larger angle here against a smaller one below, which one box at a time
  // cannot reach without first making the coverage worse.
  bool PairMoves(HangAngles& x, double& fx) {
    const int32_t m = static_cast<int32_t>(sorted_.size());
    std::vector<HangAngles> batch;
    for (int32_t a = 0; a < q_.nArrays; ++a) {
      if (!q_.arrays[a].optimised) continue;
      const int32_t offset = BoxOffset(q_, a);
      for (int32_t i = 0; i + 1 < q_.arrays[a].nBoxes; ++i) {
        const int32_t pi = Place(x.splay[offset + i]);
        const int32_t pj = Place(x.splay[offset + i + 1]);
        for (int32_t di = -kPairReach; di <= kPairReach; ++di) {
          for (int32_t dj = -kPairReach; dj <= kPairReach; ++dj) {
            if (di == 0 || dj == 0 || pi + di < 0 || pi + di >= m || pj + dj < 0 || pj + dj >= m) continue;
            HangAngles c = x;
            c.splay[offset + i] = sorted_[pi + di];
            c.splay[offset + i + 1] = sorted_[pj + dj];
            Offer(batch, std::move(c));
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
          int32_t first = 0, end = 0;
          ChannelSpan(q_, a, offset + i, first, end);
          if (first != offset + i) continue;  // a channel moves once, at its first box
          if (array.GainFree())
            improved = GridMoves(&HangAngles::gain, first, end, array.gainLo, array.gainHi, array.gainStep, x, fx) ||
                       improved;
          if (array.DelayFree())
            improved = GridMoves(&HangAngles::delay, first, end, array.delayLo, array.delayHi, array.delayStep, x,
                                 fx) || improved;
        }
      }
      if (!improved) improved = PairMoves(x, fx);
      if (!improved || Over()) return;
    }
  }

  int32_t Place(double s) const {
    return static_cast<int32_t>(std::lower_bound(sorted_.begin(), sorted_.end(), s) - sorted_.begin());
  }

 private:
  static constexpr int32_t kPairReach = 2;
  SearchState& s_;
  const OptimiseProblem& q_;
  int32_t cap_;
  int32_t count_ = 0;
  std::vector<double> sorted_;
};

DescentEnd DescendWith(SearchState& state, const HangAngles& start, int32_t cap) {
  Descent descent(state, cap);
  DescentEnd r{start, std::numeric_limits<double>::infinity(), 0};
  std::vector<double> objective;
  if (descent.Run({start}, objective)) {
    r.objective = objective[0];
    descent.Descend(r.end, r.objective);
  }
  r.evaluations = descent.count();
  return r;
}

// A deterministic generator for the restarts' perturbations (SplitMix64).
struct Mix {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  int32_t Below(int32_t n) { return n > 0 ? static_cast<int32_t>(Next() % static_cast<uint64_t>(n)) : 0; }
  int32_t Sign() { return (Next() & 1) ? 1 : -1; }
};

// Restart k of round `round`: the design kicked out of its basin. In each optimised array some
// boxes' splays move one or two places along the sorted list (alone, or against the next box's,
// which keeps the aims below), the tilt moves up to half its coarse step, and some channels'
// gains and delays move up to three steps; then made riggable.
HangAngles Perturbed(const OptimiseProblem& q, const HangAngles& x, int32_t round, int32_t k) {
  Mix mix{0x5A11D00DULL * static_cast<uint64_t>(round + 1) + static_cast<uint64_t>(k) * 0x1F123BB5ULL};
  const std::vector<double> sorted = SortedSplays(q);
  const int32_t m = static_cast<int32_t>(sorted.size());
  auto place = [&](double s) {
    return static_cast<int32_t>(std::lower_bound(sorted.begin(), sorted.end(), s) - sorted.begin());
  };
  auto shifted = [&](double s, int32_t by) { return sorted[std::clamp(place(s) + by, 0, m - 1)]; };
  HangAngles d = x;
  for (int32_t a = 0; a < q.nArrays; ++a) {
    const HangArray& array = q.arrays[a];
    if (!array.optimised) continue;
    const int32_t offset = BoxOffset(q, a);
    const int32_t n = array.nBoxes;
    const int32_t moves = 1 + mix.Below(std::max(1, n / 3));
    for (int32_t j = 0; j < moves; ++j) {
      const int32_t i = offset + mix.Below(n);
      const int32_t by = mix.Sign() * (1 + mix.Below(2));
      d.splay[i] = shifted(d.splay[i], by);
      if ((mix.Next() & 1) && i + 1 < offset + n) d.splay[i + 1] = shifted(d.splay[i + 1], -by);
    }
    if (array.tiltLo < array.tiltHi) {
      const double coarse = (array.tiltHi - array.tiltLo) / 20.0;
      d.tilt[a] = QuantiseTilt(d.tilt[a] + mix.Sign() * (1 + mix.Below(4)) * coarse / 8.0, array);
    }
    for (int pass = 0; pass < 2; ++pass) {
      const bool gain = pass == 0;
      if (gain ? !array.GainFree() : !array.DelayFree()) continue;
      std::vector<double>& values = gain ? d.gain : d.delay;
      const double lo = gain ? array.gainLo : array.delayLo;
      const double hi = gain ? array.gainHi : array.delayHi;
      const double step = gain ? array.gainStep : array.delayStep;
      const int32_t channels = ChannelOf(q, offset + n - 1, offset);
      const int32_t kicks = 1 + mix.Below(std::max(1, channels / 3));
      for (int32_t j = 0; j < kicks; ++j) {
        const int32_t box = offset + mix.Below(n);
        int32_t first = 0, end = 0;
        ChannelSpan(q, a, box, first, end);
        const double v = OnGrid(values[first] + mix.Sign() * (1 + mix.Below(3)) * step, lo, hi, step);
        for (int32_t i = first; i < end; ++i) values[i] = v;
      }
    }
  }
  MakeRiggable(q, d);
  return d;
}

// A round of descents, here or by the problem's descend; false when the search must end
// (cancelled, or failed elsewhere).
bool RunRound(SearchState& state, const std::vector<HangAngles>& starts, const std::vector<int32_t>& caps,
              std::vector<DescentEnd>& ends) {
  const OptimiseProblem& q = state.q;
  ends.clear();
  if (!q.descend) {
    for (std::size_t k = 0; k < starts.size() && !state.cancelled && !state.failed; ++k)
      ends.push_back(DescendWith(state, starts[k], caps[k]));
    return !state.failed;
  }
  const std::size_t length = static_cast<std::size_t>(DesignLength(q));
  const std::size_t n = starts.size();
  std::vector<double> in(n * length), out(n * length);
  std::vector<double> objective(n, std::numeric_limits<double>::quiet_NaN());
  std::vector<int32_t> used(n, 0);
  for (std::size_t k = 0; k < n; ++k) PackDesign(q, starts[k], in.data() + k * length);
  if (q.descend(static_cast<int32_t>(n), static_cast<int32_t>(length), in.data(), caps.data(), out.data(),
                objective.data(), used.data(), q.descendUser) != 0) {
    state.failed = true;
    return false;
  }
  for (std::size_t k = 0; k < n; ++k) {
    ends.push_back(DescentEnd{UnpackDesign(q, out.data() + k * length), objective[k], used[k]});
    state.used += used[k];
    if (objective[k] < state.best) state.best = objective[k];
  }
  if (q.progress && q.progress(state.used, state.best, q.progressUser) != 0) state.cancelled = true;
  return true;
}

}  // namespace

DescentEnd Descend(const OptimiseProblem& q, DesignEvaluator& evaluator, const HangAngles& start, int32_t cap) {
  SearchState state(q, &evaluator);
  return DescendWith(state, start, cap);
}

OptimiseResult Optimise(const OptimiseProblem& q, const HangAngles& file) {
  std::unique_ptr<DesignEvaluator> evaluator;
  if (!q.evaluate) evaluator = std::make_unique<DesignEvaluator>(q);
  SearchState state(q, evaluator.get());
  const int32_t budget = q.maxEvaluations > 0 ? q.maxEvaluations : 20000;
  OptimiseResult result{};
  result.levelReferenceDb = q.levelReferenceDb;
  if (evaluator && std::isnan(q.levelReferenceDb)) {
    result.levelReferenceDb = LevelReference(q, file, *evaluator);
    evaluator->SetLevelReference(result.levelReferenceDb);
  }

  std::vector<HangAngles> starts{file};
  for (int b = 0; b < kBaselines; ++b) starts.push_back(BaselineDesign(q, file, static_cast<Baseline>(b)));
  std::vector<double> objective;
  Descent first(state, budget);
  if (!first.Run(starts, objective)) {
    result.failed = state.failed;
    result.evaluations = state.used;
    result.stopped = true;
    result.reason = state.failed ? StopReason::kFailed : StopReason::kCancelled;
    return result;
  }
  result.fileObjective = objective[0];
  for (int b = 0; b < kBaselines; ++b) result.baselineObjective[b] = objective[b + 1];
  // The best baseline first; then a descent from each distinct baseline, then restarts.
  int firstBest = 0;
  for (int b = 1; b < kBaselines; ++b)
    if (objective[b + 1] < objective[firstBest + 1]) firstBest = b;
  result.best = starts[firstBest + 1];
  result.objective = objective[firstBest + 1];

  // Round 0: a descent from each distinct baseline, and kicks of the best baseline up to a full
  // round, so that every round has as many independent descents (and a cluster as many tasks).
  std::vector<HangAngles> round;
  for (int b = 0; b < kBaselines; ++b) {
    bool seen = false;
    for (int e = 0; e < b; ++e) seen = seen || starts[e + 1] == starts[b + 1];
    if (!seen) round.push_back(starts[b + 1]);
  }
  for (int32_t k = 0; static_cast<int32_t>(round.size()) < kRestartsPerRound; ++k)
    round.push_back(Perturbed(q, result.best, -1, k));
  int32_t stale = 0;
  for (int32_t r = 0; !state.cancelled; ++r) {
    // An equal share of what is left of the budget for each descent of the round, and not less
    // than kMinDescentEvaluations each (fewer restarts then).
    const int32_t left = budget - state.used;
    int32_t n = static_cast<int32_t>(round.size());
    if (left / n < kMinDescentEvaluations) n = left / kMinDescentEvaluations;
    if (n <= 0) break;
    round.resize(static_cast<std::size_t>(n));
    const std::vector<int32_t> caps(static_cast<std::size_t>(n), left / n);
    std::vector<DescentEnd> ends;
    if (!RunRound(state, round, caps, ends)) break;
    bool better = false;
    for (const DescentEnd& e : ends) {
      if (e.objective < result.objective) {
        result.best = e.end;
        result.objective = e.objective;
        better = true;
      }
    }
    if (r > 0) result.restarts += static_cast<int32_t>(ends.size());
    // A round that finds nothing better counts toward the stop; the last rounds, of fewer
    // restarts on what is left of the budget, end with the budget instead.
    if (better || r == 0) stale = 0;
    else if (n == kRestartsPerRound) ++stale;
    if (stale >= kStaleRounds) break;
    round.clear();
    for (int32_t k = 0; k < kRestartsPerRound; ++k) round.push_back(Perturbed(q, result.best, r, k));
  }
  result.evaluations = state.used;
  result.failed = state.failed;
  if (state.failed) result.reason = StopReason::kFailed;
  else if (state.cancelled) result.reason = StopReason::kCancelled;
  else if (stale >= kStaleRounds && budget - state.used >= kMinDescentEvaluations) result.reason = StopReason::kNoBetter;
  else result.reason = StopReason::kBudget;
  result.stopped = result.reason == StopReason::kBudget || result.reason == StopReason::kCancelled;
  return result;
}

}  // namespace zelk
