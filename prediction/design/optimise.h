// The optimiser: chooses the tilt and the splays of the boxes of some arrays so that the levels
// along the audience lines follow a target line (TargetDeviation in coverage.h) as closely as the
// rigging's allowed splay angles permit.
//
// In four parts: the problem, its designs and the rigging's rules (optimise_problem.h), the
// evaluator of designs (optimise_evaluator.h), the baselines (optimise_baselines.h) and the search
// (optimise_search.h). Angles: see optimise_problem.h.
#pragma once

#include "prediction/design/optimise_baselines.h"
#include "prediction/design/optimise_evaluator.h"
#include "prediction/design/optimise_problem.h"
#include "prediction/design/optimise_search.h"
