// The optimiser: chooses the tilt and the splays of the boxes of some arrays so that the levels
// along the audience lines follow a target line (TargetDeviation in coverage.h) as closely as the
// rigging's allowed splay angles permit.
//
// Angles are aiming angles in degrees, positive downward: box i of an array aims
// tilt + splay[1] + ... + splay[i] below the horizontal. Its record gets angleTerm1 = -tilt and
// angleTerm2 = -(splay[1] + ... + splay[i]) (the walk turns toward +x for positive angles, which
// aims a face upward), as the design file's reader builds them.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "arraymodel/source_point.h"
#include "prediction/map/spl_fast.h"

namespace zelk {

// The objective's defaults: a design may lose 3 dB of the audience's mean level against the
// reference before it pays (what an engineer gives up for evenness without calling it a fault);
// beyond it 10 per dB, so that a lost dB always outweighs what evenness could win (J of a design
// is some 0.5 to 5 dB). The spread of the bands' differences counts half a dB per dB: on the
// venues it buys a steadier balance for under 0.5 % of J, where a weight of 1 starts to cost J
// and level (docs/optimiser.md has the measurements); a surface's level counts from 6 dB under
// the audience's mean.
inline constexpr double kDefaultMaxLevelLossDb = 3.0;
inline constexpr double kLevelPenaltyPerDb = 10.0;
inline constexpr double kDefaultTonalWeight = 0.5;
inline constexpr double kDefaultAvoidMarginDb = 6.0;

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

// Called on the caller's thread after each batch of evaluations with their running count and the
// best objective so far; a non-zero return stops the search (the best design so far is kept).
using OptimiseProgress = int32_t (*)(int32_t evaluations, double best, void* user);

// Evaluates a batch of designs elsewhere: designs is (nDesigns, designLength) doubles, one design
// vector (PackDesign) after the other; objectives[nDesigns] gets the objective of each, exactly
// as DesignEvaluator gives it. A non-zero return ends the search (OptimiseResult::failed).
// Called on the caller's thread, one batch at a time.
using BatchEvaluator = int32_t (*)(int32_t nDesigns, int32_t designLength, const double* designs,
                                   double* objectives, void* user);

// Runs descents elsewhere: starts is (nStarts, designLength) design vectors; each start k is
// descended (Descend below) with at most caps[k] evaluations, its end written to ends (same
// layout), its objective to objectives[k] and the evaluations it used to evaluations[k], exactly
// as Descend gives them. A non-zero return ends the search (OptimiseResult::failed). Called on the
// caller's thread, one round of descents at a time.
using DescentRunner = int32_t (*)(int32_t nStarts, int32_t designLength, const double* starts, const int32_t* caps,
                                  double* ends, double* objectives, int32_t* evaluations, void* user);

struct HangArray {
  int32_t nBoxes;
  const unsigned char* records;  // nBoxes host records; only their angle terms are replaced
  double x, y;                   // where the face of box 1 begins
  bool optimised;                // its tilt (if tiltLo < tiltHi) and splays are chosen
  double tiltLo, tiltHi;         // allowed tilt, degrees; the design's tilt when not optimised
  // Optional free variables of an optimised array, each off while its step is 0: every box's gain
  // (dB; the record's linear weight becomes 10^(dB / 20), its sign kept: a box of reversed
  // polarity stays reversed, a silent one silent) and delay (seconds), chosen on the grid
  // lo, lo + step, ... within [lo, hi].
  double gainLo = 0.0, gainHi = 0.0, gainStep = 0.0;
  double delayLo = 0.0, delayHi = 0.0, delayStep = 0.0;
  bool GainFree() const { return optimised && gainStep > 0.0; }
  bool DelayFree() const { return optimised && delayStep > 0.0; }
};

struct OptimiseProblem {
  double speed;                  // host length unit per second
  int32_t nArrays;               // 1 ... 4, stored in registers 1, 2, ... in order
  HangArray arrays[kRegisters];
  // The audience samples, as AudienceLevels reads them (coverage.h).
  int32_t nSamples;
  const float* sampleXY;
  const int32_t* sampleLine;
  int32_t nLines;
  const double* lineWeight;
  double refX, refY;
  // The bands that count: (nBands, nFreqs) Hz, band index fastest, as X_CONTOUR_SPL takes them.
  int32_t nBands;
  int32_t nFreqs;
  const double* bandFreqs;
  double slope;                  // target, dB per doubling of distance
  int32_t nSplays;               // the rigging's allowed splay angles, degrees
  const double* splays;
  int32_t threads;               // 0: the hardware's count
  int32_t maxEvaluations;        // the search stops after about this many; 0 or less: 20000
  OptimiseProgress progress;     // may be null
  void* progressUser;
  // The extended model (spl_model.h), checked, or null for the plain one. Each design's box axes
  // come from its own angles (the record's walk direction), whatever the options hold.
  const ModelOptions* model;
  // Null: the designs are evaluated here, on `threads` threads; else every batch goes to it.
  BatchEvaluator evaluate = nullptr;
  void* evaluateUser = nullptr;

  // The objective beyond homogeneity (ObjectiveTerms). The reference of the audience's mean level,
  // dB: NaN lets Optimise take it from its baselines (LevelReference); EvaluateDesigns with NaN
  // leaves the level term out. A mean more than maxLevelLossDb below it costs kLevelPenaltyPerDb
  // per dB beyond.
  double levelReferenceDb = std::numeric_limits<double>::quiet_NaN();
  double maxLevelLossDb = kDefaultMaxLevelLossDb;
  double tonalWeight = kDefaultTonalWeight;  // per dB of the spread of the bands' differences
  // Surfaces the sound should avoid: their sampled points (receivers as the audience's), each
  // point's surface 1 ... nSurfaces (others left out) and each surface's weight per dB of level
  // above the audience's mean minus avoidMarginDb.
  int32_t nSpill = 0;
  const float* spillXY = nullptr;
  const int32_t* spillSurface = nullptr;
  int32_t nSurfaces = 0;
  const double* surfaceAvoid = nullptr;
  double avoidMarginDb = kDefaultAvoidMarginDb;

  // The rigging: with monotone, the splays of boxes 2 ... n of an optimised array do not decrease
  // from top to bottom. channel: null (a channel per box) or, per box of every array, its
  // amplifier channel within its array, 1 for the first box and each next box the same or one
  // more: the boxes of a channel share one free gain and one free delay.
  bool monotone = true;
  const int32_t* channel = nullptr;

  // Null: the search's descents run here; else each round of restarts goes to it.
  DescentRunner descend = nullptr;
  void* descendUser = nullptr;
};

// A design's angles: tilt per array, then the splays of every box of array 1, array 2, ...
// With a free gain or delay (HangArray), every box of every array has its gain (dB) or delay
// (seconds) here; the vectors stay empty while no array has that variable free, and the values of
// arrays where it is not free are not used (their records keep their own).
struct HangAngles {
  std::vector<double> tilt;
  std::vector<double> splay;
  std::vector<double> gain;
  std::vector<double> delay;
  bool operator==(const HangAngles& o) const {
    return tilt == o.tilt && splay == o.splay && gain == o.gain && delay == o.delay;
  }
};

// The design vector of the exports: the tilt of every array, the splay of every box, then (only
// while some array's gain is free) every box's gain in dB, then (only while some array's delay is
// free) every box's delay in seconds: nArrays + nTotal * (1 + anyGainFree + anyDelayFree) doubles.
bool AnyGainFree(const OptimiseProblem& problem);
bool AnyDelayFree(const OptimiseProblem& problem);
int32_t TotalBoxes(const OptimiseProblem& problem);
int32_t DesignLength(const OptimiseProblem& problem);
void PackDesign(const OptimiseProblem& problem, const HangAngles& design, double* vector);
HangAngles UnpackDesign(const OptimiseProblem& problem, const double* vector);

// The value of the grid lo, lo + step, ... (within [lo, hi]) nearest to v; of two equally near,
// the lower.
double OnGrid(double v, double lo, double hi, double step);

// The records of array a with the design's angles: angleTerm1 and angleTerm2 replaced; with
// gainDb or delay not null, also each box's weight (10^(dB / 20)) or delay (seconds).
void AimRecords(const HangArray& array, double tilt, const double* splay, unsigned char* records,
                const double* gainDb = nullptr, const double* delay = nullptr);

// Evaluates designs of one problem: the levels at the samples with the fast SPL map (the same
// values X_CONTOUR_SPL gives at those receivers), then the objective. Deterministic whatever the
// thread count: every design's cells are summed alone, in register and point order.
class DesignEvaluator {
 public:
  explicit DesignEvaluator(const OptimiseProblem& problem);  // std::bad_alloc when memory runs out
  ~DesignEvaluator();
  DesignEvaluator(const DesignEvaluator&) = delete;
  DesignEvaluator& operator=(const DesignEvaluator&) = delete;
  // objective[d] of designs[d]; levels, when not null, gets the (nSamples, nBands) levels of each
  // design one after the other.
  // levels gets (nSamples + nSpill, nBands) per design (the audience's samples first, then the
  // surfaces'); terms, when not null, each design's terms.
  void Evaluate(const std::vector<HangAngles>& designs, std::vector<double>& objective,
                std::vector<double>* levels = nullptr, std::vector<ObjectiveTerms>* terms = nullptr);
  // The reference of the level term (problem's levelReferenceDb when finite).
  void SetLevelReference(double db) { levelReference_ = db; }
  double levelReference() const { return levelReference_; }
  int32_t evaluations() const { return evaluations_; }

 private:
  struct Registers {
    ArrayRegister r[kRegisters];
  };
  const OptimiseProblem& problem_;
  std::vector<double> abscissa_, sampleWeight_, waveNum_;
  std::vector<float> receiverXY_;           // the audience's samples, then the surfaces'
  double levelReference_;
  std::unique_ptr<Registers> registers_;    // 640 kB: the designs' points, one design at a time
  std::unique_ptr<SplPointTables> tables_;  // 830 kB: their float32 tables and active points
  SplRequest request_{};
  SplFastWork work_;
  std::unique_ptr<SplFastJob> prepared_;    // the map's prepare step over the samples and bands
  int32_t threads_ = 1;
  int32_t evaluations_ = 0;
};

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

// The design's gains and delays made one per channel (each channel takes its first box's value)
// and its splays made riggable (monotone, with the problem's rule): the nearest design the search
// may try.
void MakeRiggable(const OptimiseProblem& problem, HangAngles& design);
bool Riggable(const OptimiseProblem& problem, const HangAngles& design);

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
