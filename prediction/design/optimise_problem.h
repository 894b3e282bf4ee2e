// The optimiser's problem and its designs: the arrays, the audience and the bands a search works
// on, a design's angles (and free gains and delays) and their vector form, the records a design
// hangs, and the rigging's rules every candidate keeps (riggable designs, channels, the allowed
// splays and tilts).
//
// Angles are aiming angles in degrees, positive downward: box i of an array aims
// tilt + splay[1] + ... + splay[i] below the horizontal. Its record gets angleTerm1 = -tilt and
// angleTerm2 = -(splay[1] + ... + splay[i]) (the walk turns toward +x for positive angles, which
// aims a face upward), as the design file's reader builds them.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "arraymodel/source_point.h"
#include "prediction/map/spl_map3d.h"
#include "prediction/model/spl_model.h"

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

  // The planes' samples, an audience in three dimensions: float32 (x, y, z) triples, each of the
  // line planeLine[k] (1 ... nLines: a plane counts as one more line, with its weight), mapped in
  // three dimensions (spl_map3d.h) with the arrays placed by placements and the model above (none
  // of its options where it is null). They follow the lines' samples in every sum; their distance
  // is in three dimensions from (refX, refY, refZ). nPlaneSamples 0: no planes.
  int32_t nPlaneSamples = 0;
  const float* planeXYZ = nullptr;
  const int32_t* planeLine = nullptr;
  const Placements* placements = nullptr;
  double refZ = 0.0;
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

// Where array a's boxes start in the design's per-box vectors (the boxes of the arrays before it).
int32_t BoxOffset(const OptimiseProblem& problem, int32_t array);

// Each box's amplifier channel within its array (1, 1, 2, ...): the problem's, or one per box;
// box counts over every array, offset is BoxOffset of its array.
int32_t ChannelOf(const OptimiseProblem& problem, int32_t box, int32_t offset);
// The boxes [first, end) of the channel of box `box` of array a.
void ChannelSpan(const OptimiseProblem& problem, int32_t a, int32_t box, int32_t& first, int32_t& end);

// Tilts are chosen on a grid of 0.01 degree (what a rigging plot can state), inside the range.
double QuantiseTilt(double tilt, const HangArray& array);
// The allowed splay nearest to target; of two equally near, the smaller.
double NearestSplay(const OptimiseProblem& problem, double target);
// The allowed splays, sorted, each once.
std::vector<double> SortedSplays(const OptimiseProblem& problem);

// The design's gains and delays made one per channel (each channel takes its first box's value)
// and its splays made riggable (monotone, with the problem's rule): the nearest design the search
// may try.
void MakeRiggable(const OptimiseProblem& problem, HangAngles& design);
bool Riggable(const OptimiseProblem& problem, const HangAngles& design);

}  // namespace zelk
