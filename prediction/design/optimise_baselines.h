// The optimiser's baselines: the three designs a search starts from, and the level term's
// reference taken from them.
#pragma once

#include <cstdint>

#include "prediction/design/optimise_evaluator.h"
#include "prediction/design/optimise_problem.h"

namespace zelk {

// The three designs the optimiser starts from, as the rigging can hang them (each splay the
// allowed angle nearest to what the rule asks, taken box by box so that the aims follow the rule
// without drift; a tilt clipped into its range): the file's own angles; a constant splay spreading
// the file's total angle below box 1 evenly over boxes 2 ... n; geometric aiming, each box's axis
// aimed from its own centre at the middle of its equal share of the audience's length, the top
// box at the farthest share. Arrays not optimised keep their angles in every one. A free gain or
// delay starts in all three from the file's value of each box put on its grid.
enum class Baseline : int32_t { kFile = 0, kConstantSplay = 1, kGeometric = 2 };
inline constexpr int kBaselines = 3;
HangAngles BaselineDesign(const OptimiseProblem& problem, const HangAngles& file, Baseline which);

// The reference of the level term: the highest audience mean level of the three baselines with
// every free gain at the top of its range; the designs it took in *evaluations (not counted
// against the budget: every face gets the same search whether it computed the reference or was
// given it). NaN when the evaluator's designs have no level.
double LevelReference(const OptimiseProblem& problem, const HangAngles& file, DesignEvaluator& evaluator);

}  // namespace zelk
