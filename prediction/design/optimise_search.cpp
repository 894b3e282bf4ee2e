#include "prediction/design/optimise_search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

namespace zelk {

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
