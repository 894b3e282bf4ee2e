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
#include <memory>
#include <vector>

#include "arraymodel/source_point.h"
#include "prediction/spl_fast.h"

namespace zelk {

// Called on the caller's thread after each batch of evaluations with their running count and the
// best objective so far; a non-zero return stops the search (the best design so far is kept).
using OptimiseProgress = int32_t (*)(int32_t evaluations, double best, void* user);

// Evaluates a batch of designs elsewhere: designs is (nDesigns, designLength) doubles, one design
// vector (PackDesign) after the other; objectives[nDesigns] gets the objective of each, exactly
// as DesignEvaluator gives it. A non-zero return ends the search (OptimiseResult::failed).
// Called on the caller's thread, one batch at a time.
using BatchEvaluator = int32_t (*)(int32_t nDesigns, int32_t designLength, const double* designs,
                                   double* objectives, void* user);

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
  void Evaluate(const std::vector<HangAngles>& designs, std::vector<double>& objective,
                std::vector<double>* levels = nullptr);
  int32_t evaluations() const { return evaluations_; }

 private:
  struct Registers {
    ArrayRegister r[kRegisters];
  };
  const OptimiseProblem& problem_;
  std::vector<double> abscissa_, sampleWeight_, waveNum_;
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

struct OptimiseResult {
  HangAngles best;
  double objective;                   // of best
  double fileObjective;               // of the file's angles as given
  double baselineObjective[kBaselines];
  int32_t evaluations;
  bool stopped;                       // the progress callback or the budget ended the search
  bool failed = false;                // the problem's evaluate returned non-zero: nothing found
  bool unusable = false;              // an objective of the library's own not finite: nothing found
};

// With a free gain or delay, file must carry them for every box (the records' own values).
// Coordinate descent over the allowed values from each baseline in turn, with moves of pairs of
// neighbouring splays when no single change improves; the best design found. Ties go to the
// earlier candidate, so the result depends on nothing but the problem.
OptimiseResult Optimise(const OptimiseProblem& problem, const HangAngles& file);

}  // namespace zelk
