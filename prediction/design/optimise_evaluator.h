// The optimiser's evaluator: the objective of designs of one problem, from the levels the fast SPL
// map gives at the audience's samples (and the surfaces' points), on the map's worker pool.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "prediction/design/optimise_problem.h"
#include "prediction/map/spl_fast.h"
#include "prediction/map/worker_pool.h"

namespace zelk {

// The objective of one design, term by term, dB. total = homogeneity + levelPenalty + tonal *
// tonalWeight + spill, the figure the search minimises.
struct ObjectiveTerms {
  double homogeneity;  // J: the RMS deviation from the target line at its best offset per band
  double meanDb;       // the audience's weighted mean level over the bands
  double levelLossDb;  // reference - meanDb (NaN without a reference)
  double levelPenalty; // kLevelPenaltyPerDb * max(0, levelLossDb - maxLevelLossDb)
  double tonal;        // the RMS over the samples of each band's difference from their mean, about its own mean
  double spill;        // sum over surfaces of weight * mean dB above the audience's mean - margin
  double total;
};
inline constexpr int kObjectiveTermCount = 7;  // doubles of ObjectiveTerms, in its order

// Evaluates designs of one problem: the levels at the samples with the fast SPL map (the same
// values X_CONTOUR_SPL gives at those receivers), then the objective. Deterministic whatever the
// thread count: every design's cells are summed alone, in register and point order.
class DesignEvaluator {
 public:
  explicit DesignEvaluator(const OptimiseProblem& problem);  // std::bad_alloc when memory runs out
  ~DesignEvaluator();
  DesignEvaluator(const DesignEvaluator&) = delete;
  DesignEvaluator& operator=(const DesignEvaluator&) = delete;
  // objective[d] of designs[d]; levels, when not null, gets per design, one after the other, the
  // (nSamples + nSpill, nBands) levels of the section (the audience's samples first, then the
  // surfaces'), then the (nPlaneSamples, nBands) levels of the planes' samples; terms, when not
  // null, each design's terms.
  void Evaluate(const std::vector<HangAngles>& designs, std::vector<double>& objective,
                std::vector<double>* levels = nullptr, std::vector<ObjectiveTerms>* terms = nullptr);
  // The reference of the level term (problem's levelReferenceDb when finite).
  void SetLevelReference(double db) { levelReference_ = db; }
  double levelReference() const { return levelReference_; }
  int32_t evaluations() const { return evaluations_; }
  // The workers the latest Evaluate ran on: its threads as asked, fewer when memory for their
  // accumulators was short (the same objectives either way).
  PoolRun lastRun() const { return lastRun_; }

 private:
  struct Registers {
    ArrayRegister r[kRegisters];
  };
  const OptimiseProblem& problem_;
  // abscissa_, sampleWeight_: the audience's line samples, then the planes' samples.
  std::vector<double> abscissa_, sampleWeight_, waveNum_;
  std::vector<float> receiverXY_;           // the audience's samples, then the surfaces'
  std::vector<float> planeXY_, planeZ_;     // the planes' samples as the 3-D map takes them
  double levelReference_;
  std::unique_ptr<Registers> registers_;    // 640 kB: the designs' points, one design at a time
  std::unique_ptr<SplPointTables> tables_;  // 830 kB: their float32 tables and active points
  SplRequest request_{};
  SplFastWork work_;
  std::unique_ptr<SplFastJob> prepared_;    // the map's prepare step over the samples and bands
  SplRequest planeRequest_{};
  SplFastWork planeWork_;
  std::unique_ptr<SplFastJob> planePrepared_;  // the same over the planes' samples (null: no planes)
  int32_t threads_ = 1;
  int32_t evaluations_ = 0;
  PoolRun lastRun_{0, 0};
};

}  // namespace zelk
