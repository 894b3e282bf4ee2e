#include "prediction/design/optimise_problem.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "arraymodel/box_record.h"
#include "prediction/numbers/portable_math.h"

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

int32_t BoxOffset(const OptimiseProblem& q, int32_t array) {
  int32_t offset = 0;
  for (int32_t a = 0; a < array; ++a) offset += q.arrays[a].nBoxes;
  return offset;
}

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

}  // namespace zelk
