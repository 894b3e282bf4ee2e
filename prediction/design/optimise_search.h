// The optimiser's search: coordinate descents from the baselines, then rounds of restarts from
// perturbations of the best design, here or by the problem's callbacks elsewhere.
#pragma once

#include <cstdint>

#include "prediction/design/optimise_baselines.h"
#include "prediction/design/optimise_evaluator.h"
#include "prediction/design/optimise_problem.h"

namespace zelk {

// Why the search ended.
enum class StopReason : int32_t { kNoBetter = 0, kBudget = 1, kCancelled = 2, kFailed = 3 };

// A descent from start (evaluated first): coordinate moves of the tilt, each box's splay, each
// channel's gain and delay, then pairs of neighbouring splays, until none helps or cap
// evaluations are used (or the progress callback asks). Deterministic: the same end for any
// thread count and wherever it runs.
struct DescentEnd {
  HangAngles end;
  double objective;
  int32_t evaluations;
};
DescentEnd Descend(const OptimiseProblem& problem, DesignEvaluator& evaluator, const HangAngles& start, int32_t cap);

struct OptimiseResult {
  HangAngles best;
  double objective;                   // of best
  double fileObjective;               // of the file's angles as given
  double baselineObjective[kBaselines];
  int32_t evaluations;
  bool stopped;                       // the progress callback or the budget ended the search
  bool failed = false;                // the problem's evaluate returned non-zero: nothing found
  StopReason reason = StopReason::kNoBetter;
  int32_t restarts = 0;               // descents from perturbed optima
  double levelReferenceDb = 0.0;      // the level term's reference the search used
};

// Restarts: after the descents from the baselines, rounds of kRestartsPerRound descents from
// perturbations of the best design so far, each with an equal share of the budget left, until
// the budget is used, the callback asks, or kStaleRounds rounds in a row find nothing better.
inline constexpr int32_t kRestartsPerRound = 8;
inline constexpr int32_t kStaleRounds = 6;
inline constexpr int32_t kMinDescentEvaluations = 40;

// With a free gain or delay, file must carry them for every box (the records' own values).
// Coordinate descent over the allowed values from each baseline in turn, with moves of pairs of
// neighbouring splays when no single change improves; the best design found. Ties go to the
// earlier candidate, so the result depends on nothing but the problem.
OptimiseResult Optimise(const OptimiseProblem& problem, const HangAngles& file);

}  // namespace zelk
