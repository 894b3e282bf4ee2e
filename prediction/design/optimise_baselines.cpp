/*
 * Turns an angle rule into designs the rigging can hang, and measures how loud those designs can
 * get. BaselineDesign copies the file's design, turns its splays into running aims, snaps them to
 * allowed splays, lets geometric aiming overwrite the result, sets free gains and delays per
 * channel and ends with MakeRiggable. Each snapping step works from the aim already reached, so
 * rounding does not build up down the array. LevelReference builds all three designs, raises their
 * free gains and runs them through the evaluator.
 */
#include "prediction/design/optimise_baselines.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <vector>

#include "arraymodel/box_record.h"
#include "prediction/numbers/portable_math.h"

namespace zelk {

namespace {

// Splays from the allowed list whose running sums follow targetAim (aim below box 1's top, per
// box), box by box.
void SnapAims(const OptimiseProblem& q, const std::vector<double>& targetAim, double* splay) {
  double sum = 0.0;
  for (std::size_t i = 0; i < targetAim.size(); ++i) {
    // Subtracting the sum already hung passes each rounding error to the next box. With splays 0,
    // 1, 2 allowed, aims 0.6, 1.2, 1.8 give 1, 0, 1 (sum 2); rounding each 0.6 step alone would
    // give 3.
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
    // Line numbers count from 1; the negated test also drops a NaN weight.
    if (line < 1 || line > q.nLines || !(q.lineWeight[line - 1] > 0.0)) continue;
    // Half the way to the previous and to the next sample of the same line.
    double length = 0.0;
    const double sx = q.sampleXY[2 * i];
    const double sy = q.sampleXY[2 * i + 1];
    // Neighbours are found by index, so a line's samples must stand together and in order. Samples
    // at 0, 2 and 6 along a line get 1, 3 and 2; a lone sample gets 0.
    if (i > 0 && q.sampleLine[i - 1] == line)
      length += 0.5 * PortableHypot(sx - q.sampleXY[2 * i - 2], sy - q.sampleXY[2 * i - 1]);
    if (i + 1 < q.nSamples && q.sampleLine[i + 1] == line)
      length += 0.5 * PortableHypot(q.sampleXY[2 * i + 2] - sx, q.sampleXY[2 * i + 3] - sy);
    shares.push_back(AudienceShare{sx, sy, length});
    distance.push_back(PortableHypot(sx - x, sy - y));
  }
  std::vector<std::size_t> order(shares.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so samples at equal distance keep their order in the problem.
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
  // Reached when rounding leaves the sum just short of `at`; shares must not be empty.
  return shares.back();
}

void GeometricAims(const OptimiseProblem& q, int32_t a, const HangAngles& file, HangAngles& design) {
  const HangArray& array = q.arrays[a];
  const int32_t n = array.nBoxes;
  double* splay = design.splay.data() + BoxOffset(q, a);
  const std::vector<AudienceShare> shares = SharesFarFirst(q, array.x, array.y);
  // With no audience to aim at, the snapped file angles already in design stay.
  if (shares.empty() || n == 0) return;
  double total = 0.0;
  for (const AudienceShare& s : shares) total += s.length;

  double topX = array.x;
  double topY = array.y;
  double aim = 0.0;  // the running aim of the box above, degrees below the horizontal
  for (int32_t i = 0; i < n; ++i) {
    const double face = ReadBoxRecord(array.records, static_cast<std::size_t>(i)).faceLength;
    // The middle of box i's equal share: 4 boxes over a length of 40 aim at 5, 15, 25 and 35 from
    // the far end.
    const AudienceShare target = PointAtLength(shares, (i + 0.5) / n * total);
    // The axis leaves the face's centre, which moves with the aim: two rounds settle it.
    double theta = i == 0 ? design.tilt[a] + splay[0] : aim;
    for (int round = 0; round < 2; ++round) {
      const double cx = topX - 0.5 * face * std::sin(theta * kRadPerDeg);
      const double cy = topY - 0.5 * face * std::cos(theta * kRadPerDeg);
      theta = std::atan2(cy - target.y, target.x - cx) / kRadPerDeg;
    }
    if (i == 0) {
      // Box 1's aim is tilt plus splay[0]. A tilt with room to move takes up the aim; a fixed one
      // leaves it to the splay.
      if (array.tiltLo < array.tiltHi) {
        splay[0] = NearestSplay(q, file.splay[BoxOffset(q, a)]);
        design.tilt[a] = QuantiseTilt(theta - splay[0], array);
      } else {
        splay[0] = NearestSplay(q, theta - design.tilt[a]);
      }
      // The aim actually hung, after rounding and clipping, not theta: the boxes below must start
      // from it.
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
    // Splays 1, 2, 3 become aims 1, 3, 6; constant splay then makes them 1, 3.5, 6, keeping both
    // ends.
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
        // Read from file, not design, whose earlier boxes this loop has already overwritten.
        if (array.GainFree()) gain += file.gain[k];
        if (array.DelayFree()) delay += file.delay[k];
      }
      if (array.GainFree()) design.gain[i] = OnGrid(gain / (end - first), array.gainLo, array.gainHi, array.gainStep);
      if (array.DelayFree())
        design.delay[i] = OnGrid(delay / (end - first), array.delayLo, array.delayHi, array.delayStep);
    }
  }
  // Last, because snapping can leave splays that decrease down the array, which q.monotone
  // forbids.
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
      // gainHi itself may lie off the grid: -10 to 0 in steps of 3 tops out at -1.
      const double top = OnGrid(array.gainHi, array.gainLo, array.gainHi, array.gainStep);
      for (int32_t i = BoxOffset(q, a); i < BoxOffset(q, a) + array.nBoxes; ++i) d.gain[i] = top;
    }
    loud.push_back(d);
  }
  std::vector<double> objective;
  std::vector<ObjectiveTerms> terms;
  // Only meanDb is used, which does not depend on the evaluator's own reference, so none need be
  // set yet.
  evaluator.Evaluate(loud, objective, nullptr, &terms);
  double reference = -std::numeric_limits<double>::infinity();
  // A NaN mean fails the comparison inside std::max and is passed over; if all are NaN, the
  // infinity remains and NaN is returned.
  for (const ObjectiveTerms& t : terms) reference = std::max(reference, t.meanDb);
  return std::isfinite(reference) ? reference : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace zelk
