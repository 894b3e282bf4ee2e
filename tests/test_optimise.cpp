// The splay optimiser: its evaluations against the exported SPL map, the exhaustive optimum of
// small hangs, the same result for any thread count, the rigging's limits, the baselines and the
// stop through the progress callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "boundary/model_record.h"
#include "prediction/design/coverage.h"
#include "prediction/design/optimise.h"
#include "support/fixtures.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

using testing::BoxPlan;
using testing::kFeetSpeed;
using testing::kMetreSpeed;
using testing::PackBoxes;
using testing::PackedBoxes;

// A hang of equal boxes over straight audience segments, in metres or feet (scale: unit per metre).
struct Venue {
  // The speed of sound has to be in the same length unit as the coordinates and box sizes, so
  // MakeVenue picks it by the scale.
  double speed;
  std::vector<PackedBoxes> packed;
  std::vector<double> tilt;
  // This holds one angle per box, all arrays in sequence, while the splays below are the list of
  // angles the search may choose from.
  std::vector<double> splay;
  std::vector<double> splays;
  // Samples are stored as x, y pairs, and the line vector has one entry per pair.
  std::vector<float> xy;
  std::vector<int32_t> line;
  std::vector<double> weight;
  std::vector<double> bandFreqs;
  int32_t nBands = 2;
  int32_t nFreqs = 3;
  // The problem holds bare pointers into the vectors above. Moving a Venue keeps them valid
  // because a moved vector keeps its buffer, but a copied Venue still points into the original,
  // which must then outlive it.
  OptimiseProblem problem{};

  // The starting design with gain and delay left empty; WithGainsAndDelays adds them for searches
  // in which they may be free.
  HangAngles File() const { return HangAngles{tilt, splay}; }
};

// segments: per audience line, its two end points in metres; sampled every `step` metres.
Venue MakeVenue(double scale, int nBoxes, const std::vector<std::vector<double>>& segments, double step,
                std::vector<double> splays, double tiltLo, double tiltHi) {
  Venue v;
  v.speed = scale == 1.0 ? kMetreSpeed : kFeetSpeed;
  v.packed.push_back(PackBoxes(std::vector<BoxPlan>(static_cast<std::size_t>(nBoxes), BoxPlan{0.35 * scale})));
  v.tilt = {std::clamp(2.0, tiltLo, tiltHi)};
  v.splay.assign(static_cast<std::size_t>(nBoxes), splays[1]);
  v.splays = std::move(splays);
  for (std::size_t l = 0; l < segments.size(); ++l) {
    const std::vector<double>& s = segments[l];
    const double length = std::hypot(s[2] - s[0], s[3] - s[1]);
    const int n = static_cast<int>(length / step) + 1;
    for (int i = 0; i < n; ++i) {
      const double t = n > 1 ? static_cast<double>(i) / (n - 1) : 0.0;
      v.xy.push_back(static_cast<float>(scale * (s[0] + t * (s[2] - s[0]))));
      v.xy.push_back(static_cast<float>(scale * (s[1] + t * (s[3] - s[1]) + 1.2)));
      v.line.push_back(static_cast<int32_t>(l + 1));
    }
    v.weight.push_back(1.0);
  }
  // Two octaves around 1 and 2 kHz, three frequencies each, band index fastest.
  v.bandFreqs = {891.0, 1782.0, 1000.0, 2000.0, 1122.0, 2245.0};
  OptimiseProblem& q = v.problem;
  q.speed = v.speed;
  q.nArrays = 1;
  q.arrays[0] = HangArray{nBoxes, v.packed[0].data(), 0.0, 8.0 * scale, true, tiltLo, tiltHi};
  q.nSamples = static_cast<int32_t>(v.line.size());
  q.sampleXY = v.xy.data();
  q.sampleLine = v.line.data();
  q.nLines = static_cast<int32_t>(v.weight.size());
  q.lineWeight = v.weight.data();
  q.refX = 0.0;
  q.refY = 8.0 * scale;
  q.nBands = v.nBands;
  q.nFreqs = v.nFreqs;
  q.bandFreqs = v.bandFreqs.data();
  q.slope = -1.5;
  q.nSplays = static_cast<int32_t>(v.splays.size());
  q.splays = v.splays.data();
  return v;
}

// Floors, tiers and balconies in metres: [x0, y0, x1, y1] per line.
const std::vector<std::vector<double>> kFlat{{3, 0, 30, 0}};
const std::vector<std::vector<double>> kTier{{3, 0, 16, 0}, {17, 0.5, 30, 6}};
const std::vector<std::vector<double>> kBalcony{{3, 0, 22, 0}, {14, 5, 24, 7.5}};

TEST(Optimise, EvaluationsAreTheExportedMapsLevels) {
  Venue v = MakeVenue(1.0, 6, kTier, 1.0, {0, 2, 4, 6, 8}, -5.0, 5.0);
  HangAngles design = v.File();
  design.tilt[0] = 1.25;
  design.splay = {0, 2, 2, 4, 6, 8};
  DesignEvaluator evaluator(v.problem);
  std::vector<double> objective, levels;
  evaluator.Evaluate({design}, objective, &levels);

  testing::ResetLibrary();
  X_SPARRAYINIT();
  std::vector<unsigned char> records(6 * ZELK_BOX_RECORD_SIZE);
  AimRecords(v.problem.arrays[0], design.tilt[0], design.splay.data(), records.data());
  const int32_t reg = 1, nBoxes = 6;
  const double x = 0.0, y = 8.0;
  X_SPARRAY(&v.speed, &reg, &nBoxes, records.data(), &x, &y);
  const std::vector<double> mapped = testing::SplMap(v.xy, v.bandFreqs, v.nBands, v.nFreqs);
  ASSERT_EQ(levels.size(), mapped.size());
  for (std::size_t c = 0; c < mapped.size(); ++c) ASSERT_EQ(levels[c], mapped[c]) << "cell " << c;

  const AudienceLevels audience{v.problem.nSamples, v.nBands, v.xy.data(), v.line.data(), 2, v.weight.data(),
                                0.0, 8.0, mapped.data()};
  std::vector<double> ax(v.line.size()), aw(v.line.size());
  TargetAbscissae(audience, ax.data(), aw.data());
  std::vector<ObjectiveTerms> terms;
  evaluator.Evaluate({design}, objective, nullptr, &terms);
  EXPECT_EQ(terms[0].homogeneity, TargetDeviation(audience, ax.data(), aw.data(), -1.5));
  EXPECT_EQ(objective[0], terms[0].total);
}

TEST(Optimise, EvaluationsWithTheExtendedModelAreItsMapsLevels) {
  // Cardioid boxes, the air's absorption and a floor: the design's axes are its own aims.
  Venue v = MakeVenue(1.0, 6, kBalcony, 1.0, {0, 2, 4, 6, 8}, -5.0, 5.0);
  HangAngles design = v.File();
  design.tilt[0] = -1.5;
  design.splay = {2, 0, 4, 4, 6, 8};
  std::vector<double> axes;
  double sum = 0.0;
  // The running sum includes the current box: with a tilt of -1.5 and splays 2, 0, 4 the sums are
  // 2, 2, 6 and the axes -0.5, -0.5, -4.5. The sign is turned because the model's axes count the
  // opposite way to the design's angles.
  for (double s : design.splay) axes.push_back(-(design.tilt[0] + (sum += s)));
  const double reflection[2] = {0.8, 0.6};
  ZelkModel record{};
  record.version = ZELK_MODEL_VERSION;
  record.air = ZELK_AIR_CONDITIONS;
  record.temperatureC = 20.0;
  record.humidityPct = 40.0;
  record.pressureKpa = 101.325;
  record.metresPerUnit = 1.0;
  record.floor = 1;
  record.floorY = 0.0;
  record.floorReflection = reflection;
  record.registers[0] = ZelkRegisterModel{ZELK_CARDIOID, 6, axes.data(), nullptr, 0, nullptr, nullptr};
  const ModelOptions options = OptionsOf(record);
  // The problem stores the address of the options, so they have to live as long as the evaluator
  // uses them. The record's reflection and axes are likewise kept in this scope.
  v.problem.model = &options;
  DesignEvaluator evaluator(v.problem);
  std::vector<double> objective, levels;
  evaluator.Evaluate({design}, objective, &levels);

  testing::ResetLibrary();
  X_SPARRAYINIT();
  std::vector<unsigned char> records(6 * ZELK_BOX_RECORD_SIZE);
  AimRecords(v.problem.arrays[0], design.tilt[0], design.splay.data(), records.data());
  const int32_t reg = 1, nBoxes = 6, nRecv = v.problem.nSamples;
  const double x = 0.0, y = 8.0;
  X_SPARRAY(&v.speed, &reg, &nBoxes, records.data(), &x, &y);
  std::vector<double> mapped(levels.size(), 0.0);
  // The export gets the same record that the evaluator's options were made from, so both sides
  // describe one model.
  ZELK_CONTOUR_SPL_MODEL(&record, &nRecv, &v.nBands, &v.nFreqs, v.xy.data(), v.bandFreqs.data(), mapped.data());
  for (std::size_t c = 0; c < mapped.size(); ++c) ASSERT_EQ(levels[c], mapped[c]) << "cell " << c;
  // And the model changes them: the plain map differs.
  const std::vector<double> plain = testing::SplMap(v.xy, v.bandFreqs, v.nBands, v.nFreqs);
  // Without this check the comparison above would also pass if both sides ignored the model.
  EXPECT_NE(plain, mapped);
}

struct SmallCase {
  const char* what;
  // Units per metre: 1 for metres, 1 / 0.3048 for feet. The segments stay in metres and MakeVenue
  // scales them.
  double scale;
  std::vector<std::vector<double>> segments;
  double slope;
};

TEST(Optimise, FindsTheExhaustiveOptimumOfFourBoxesAndFiveAngles) {
  const SmallCase cases[] = {
      {"flat floor, metres", 1.0, kFlat, 0.0},
      {"floor and raked tier, feet", 1.0 / 0.3048, kTier, -1.5},
      {"floor and balcony, metres", 1.0, kBalcony, -3.0},
      {"floor and balcony, feet", 1.0 / 0.3048, kBalcony, 0.0},
  };
  const std::vector<double> angles{0, 2, 4, 7, 10};
  // Homogeneity alone in any order of splays, and the whole objective (the level kept, the
  // bands together) with the rigging's order: the search's optimum is the best of the 625
  // designs (of those the rigging's order allows), found with fewer evaluations than there are.
  struct Terms {
    const char* what;
    bool whole;
  } objectives[] = {{"homogeneity in any order", false}, {"the whole objective, monotone", true}};
  for (const Terms& o : objectives) {
    for (const SmallCase& c : cases) {
      Venue v = MakeVenue(c.scale, 4, c.segments, 0.5, angles, 3.0, 3.0);
      v.problem.slope = c.slope;
      v.problem.maxEvaluations = 600;
      if (!o.whole) {
        v.problem.monotone = false;
        v.problem.tonalWeight = 0.0;
        v.problem.maxLevelLossDb = std::numeric_limits<double>::infinity();
      }
      std::vector<HangAngles> all;
      for (int code = 0; code < 625; ++code) {
        HangAngles d = v.File();
        for (int b = 0, rest = code; b < 4; ++b, rest /= 5) d.splay[b] = angles[rest % 5];
        if (Riggable(v.problem, d)) all.push_back(d);
      }
      DesignEvaluator evaluator(v.problem);
      OptimiseProblem given = v.problem;
      given.levelReferenceDb = LevelReference(v.problem, v.File(), evaluator);
      evaluator.SetLevelReference(given.levelReferenceDb);
      std::vector<double> objective;
      evaluator.Evaluate(all, objective);
      const double optimum = *std::min_element(objective.begin(), objective.end());
      const OptimiseResult result = Optimise(v.problem, v.File());
      EXPECT_EQ(result.levelReferenceDb, given.levelReferenceDb) << c.what;
      EXPECT_EQ(result.objective, optimum) << o.what << ", " << c.what;
      EXPECT_LE(result.evaluations, 625) << c.what << ": no cheaper than trying every design";
      EXPECT_TRUE(result.best == Optimise(given, v.File()).best) << "the reference given is the reference taken";
      if (o.whole) EXPECT_LT(all.size(), 625u) << "the order leaves designs out";
    }
  }
}

// The evaluation count is part of the comparison, so two runs have to do the same amount of work
// and not merely end at the same design.
bool SameResult(const OptimiseResult& a, const OptimiseResult& b) {
  return a.best == b.best && a.objective == b.objective && a.evaluations == b.evaluations;
}

TEST(Optimise, SameResultForAnyThreadCount) {
  Venue v = MakeVenue(1.0, 8, kBalcony, 1.0, {0, 1, 2, 3, 4, 5, 6, 8, 10}, -4.0, 6.0);
  v.problem.maxEvaluations = 4000;  // the restarts' rounds included
  v.problem.threads = 1;
  const OptimiseResult one = Optimise(v.problem, v.File());
  for (int32_t threads : {2, 7, 15}) {
    v.problem.threads = threads;
    EXPECT_TRUE(SameResult(one, Optimise(v.problem, v.File()))) << threads << " threads";
  }
}

// The file's own gains (0 dB) and delays (0 s) of every box, for the free variables to start from.
HangAngles WithGainsAndDelays(HangAngles design) {
  design.gain.assign(design.splay.size(), 0.0);
  design.delay.assign(design.splay.size(), 0.0);
  return design;
}

TEST(OptimiseFreeVariables, ShadingHelpsAShortThrowWhereTheNearBoxesAreTooLoud) {
  // Splays held at one angle, the tilt fixed: the front rows under the hang are loud; only the
  // boxes' gains can even out the floor.
  Venue v = MakeVenue(1.0, 6, {{2, 0, 14, 0}}, 0.5, {4, 4}, 2.0, 2.0);
  v.problem.slope = 0.0;
  const OptimiseResult fixed = Optimise(v.problem, v.File());
  v.problem.arrays[0].gainLo = -9.0;
  v.problem.arrays[0].gainHi = 0.0;
  v.problem.arrays[0].gainStep = 0.5;
  const OptimiseResult shaded = Optimise(v.problem, WithGainsAndDelays(v.File()));
  // The margin of 0.2 demands a clear gain, so a tiny improvement by chance does not pass.
  EXPECT_LT(shaded.objective, fixed.objective - 0.2) << "shading lowers the deviation clearly";
  EXPECT_EQ(shaded.best.splay, fixed.best.splay);
  bool lowered = false;
  for (double g : shaded.best.gain) {
    EXPECT_GE(g, -9.0);
    EXPECT_LE(g, 0.0);
    // Grid values are counted from the lower end: for -2.5 the index is (-2.5 + 9) / 0.5 = 13, and
    // -9 + 13 * 0.5 gives -2.5 again. Multiples of 0.5 are exact in binary, so equality holds
    // without a tolerance.
    EXPECT_EQ(g, -9.0 + std::round((g + 9.0) / 0.5) * 0.5) << "on the 0.5 dB grid";
    lowered = lowered || g < 0.0;
  }
  EXPECT_TRUE(lowered);
  EXPECT_EQ(shaded.best.delay, std::vector<double>(6, 0.0)) << "the delay is not free and stays";

  // The objective of the chosen gains, recomputed from records that carry them as weights.
  std::vector<unsigned char> records(6 * ZELK_BOX_RECORD_SIZE);
  // The gains are passed as the last argument, so the records come out with both the chosen angles
  // and the weights that belong to the gains.
  AimRecords(v.problem.arrays[0], shaded.best.tilt[0], shaded.best.splay.data(), records.data(),
             shaded.best.gain.data());
  Venue again = v;
  // The new array has no gain range, so the evaluator takes the weights from the records. The
  // samples and frequencies are still those of v, to which the copied pointers lead.
  again.problem.arrays[0] = HangArray{6, records.data(), 0.0, 8.0, true, 2.0, 2.0};
  DesignEvaluator evaluator(again.problem);
  std::vector<double> objective;
  evaluator.Evaluate({HangAngles{shaded.best.tilt, shaded.best.splay}}, objective);
  EXPECT_EQ(objective[0], shaded.objective);
}

TEST(OptimiseFreeVariables, DelaysSteerToTheExhaustiveOptimum) {
  // Three flat-hung boxes aimed straight out over a floor below them: only delays can bend the
  // beam down. 5 delays per box: 125 designs, every one evaluated.
  Venue v = MakeVenue(1.0, 3, {{4, 0, 12, 0}}, 0.5, {0, 0}, 0.0, 0.0);
  v.problem.slope = 0.0;
  v.problem.arrays[0].delayLo = 0.0;
  v.problem.arrays[0].delayHi = 0.4e-3;
  v.problem.arrays[0].delayStep = 0.1e-3;
  HangAngles file = WithGainsAndDelays(v.File());
  file.splay.assign(3, 0.0);
  file.tilt[0] = 0.0;
  std::vector<HangAngles> all;
  for (int code = 0; code < 125; ++code) {
    HangAngles d = file;
    for (int b = 0, rest = code; b < 3; ++b, rest /= 5) d.delay[b] = 0.0 + (rest % 5) * 0.1e-3;  // lo + k * step, as the grid forms it
    all.push_back(d);
  }
  v.problem.maxEvaluations = 110;
  DesignEvaluator evaluator(v.problem);
  evaluator.SetLevelReference(LevelReference(v.problem, file, evaluator));
  std::vector<double> objective;
  evaluator.Evaluate(all, objective);
  const std::size_t best = static_cast<std::size_t>(std::min_element(objective.begin(), objective.end()) - objective.begin());
  const OptimiseResult result = Optimise(v.problem, file);
  EXPECT_EQ(result.objective, objective[best]);
  EXPECT_LT(result.objective, objective[0]) << "steering beats equal delays";
  EXPECT_NE(result.best.delay[0], result.best.delay[2]) << "a delay pattern, not a common offset";
  EXPECT_LE(result.evaluations, 125);
}

TEST(OptimiseFreeVariables, SameResultForAnyThreadCount) {
  Venue v = MakeVenue(1.0, 6, kTier, 1.0, {0, 2, 4, 6}, -2.0, 4.0);
  v.problem.arrays[0].gainLo = -6.0;
  v.problem.arrays[0].gainHi = 0.0;
  v.problem.arrays[0].gainStep = 1.0;
  v.problem.arrays[0].delayLo = 0.0;
  v.problem.arrays[0].delayHi = 0.3e-3;
  v.problem.arrays[0].delayStep = 0.1e-3;
  // The cap keeps the run short with three kinds of variable free. If it is reached, it has to end
  // the search at the same count on every number of threads, as SameResult compares the
  // evaluations.
  v.problem.maxEvaluations = 3000;
  v.problem.threads = 1;
  const OptimiseResult one = Optimise(v.problem, WithGainsAndDelays(v.File()));
  for (int32_t threads : {2, 7, 15}) {
    v.problem.threads = threads;
    EXPECT_TRUE(SameResult(one, Optimise(v.problem, WithGainsAndDelays(v.File())))) << threads << " threads";
  }
}

TEST(OptimiseFreeVariables, AVariableWithOneValueChangesNothing) {
  // A gain range of one value (0 dB, the records' own weight 1) and a delay range of one value
  // (0 s): the same search, design for design, as with neither free.
  Venue v = MakeVenue(1.0, 6, kTier, 1.0, {0, 2, 4, 6}, -2.0, 4.0);
  const OptimiseResult off = Optimise(v.problem, v.File());
  // Only the steps are set. The two ends of each range stay equal, so the grid has the single
  // point k = 0 and offers the search no other value to try.
  v.problem.arrays[0].gainStep = 0.5;
  v.problem.arrays[0].delayStep = 0.05e-3;
  const OptimiseResult degenerate = Optimise(v.problem, WithGainsAndDelays(v.File()));
  EXPECT_EQ(degenerate.best.tilt, off.best.tilt);
  EXPECT_EQ(degenerate.best.splay, off.best.splay);
  EXPECT_EQ(degenerate.objective, off.objective);
  EXPECT_EQ(degenerate.evaluations, off.evaluations);
}

TEST(OptimiseFreeVariables, OnGrid) {
  // A tie goes to the lower point: -2.25 lies 7.5 steps above -6 and becomes -2.5, while -2.2 lies
  // 7.6 steps above and becomes -2. Values outside go to the nearest end. In the last case the
  // grid is -6, -4, -2, since the upper end of -1 is not a point of it, so 0 becomes -2.
  struct Case {
    double v, lo, hi, step, expected;
  } cases[] = {
      {-2.2, -6.0, 0.0, 0.5, -2.0}, {-2.25, -6.0, 0.0, 0.5, -2.5}, {3.0, -6.0, 0.0, 0.5, 0.0},
      {-7.0, -6.0, 0.0, 0.5, -6.0}, {1.0e-3, 0.0, 2.0e-3, 0.05e-3, 1.0e-3}, {0.0, -6.0, -1.0, 2.0, -2.0},
  };
  for (const Case& c : cases) EXPECT_EQ(OnGrid(c.v, c.lo, c.hi, c.step), c.expected) << c.v;
}

TEST(Optimise, KeepsToTheRigging) {
  const std::vector<double> allowed{0, 0.5, 1, 2, 3, 5, 8};
  Venue v = MakeVenue(1.0 / 0.3048, 12, kTier, 0.5, allowed, -1.5, 4.5);
  v.problem.maxEvaluations = 3000;
  const OptimiseResult r = Optimise(v.problem, v.File());
  for (double s : r.best.splay) EXPECT_NE(std::find(allowed.begin(), allowed.end(), s), allowed.end()) << s;
  EXPECT_GE(r.best.tilt[0], -1.5);
  EXPECT_LE(r.best.tilt[0], 4.5);
  EXPECT_EQ(r.best.tilt[0], std::round(r.best.tilt[0] * 100.0) / 100.0) << "on the 0.01 degree grid";
  for (double b : r.baselineObjective) EXPECT_LE(r.objective, b);
}

TEST(Optimise, ArraysNotNamedKeepTheirAngles) {
  Venue v = MakeVenue(1.0, 6, kFlat, 1.0, {0, 2, 4, 6}, 0.0, 0.0);
  v.problem.maxEvaluations = 2000;
  // A second hang of four boxes further out, not optimised, its angles off the list.
  v.packed.push_back(PackBoxes(std::vector<BoxPlan>(4, BoxPlan{0.35})));
  v.problem.nArrays = 2;
  v.problem.arrays[1] = HangArray{4, v.packed[1].data(), 12.0, 6.0, false, 9.0, 9.0};
  v.tilt.push_back(9.0);
  for (double s : {1.5, 2.5, 3.5, 4.5}) v.splay.push_back(s);
  const OptimiseResult r = Optimise(v.problem, v.File());
  EXPECT_EQ(r.best.tilt[1], 9.0);
  EXPECT_EQ(std::vector<double>(r.best.splay.begin() + 6, r.best.splay.end()), (std::vector<double>{1.5, 2.5, 3.5, 4.5}));
}

TEST(Optimise, Baselines) {
  // The file: 1, 3, 3, 5 (total 11 below box 1); the list holds the constant splay 11 / 3 only
  // approximately: the aims 1, 4.67, 8.33, 12 are followed box by box, 3.67 -> 4 (aim 5),
  // 3.33 -> 3 (aim 8), 4 -> 4 (aim 12), so the last box aims where the even spread puts it.
  Venue v = MakeVenue(1.0, 4, kFlat, 1.0, {0, 1, 2, 3, 4, 5}, 2.0, 2.0);
  v.splay = {1, 3, 3, 5};
  const HangAngles file = BaselineDesign(v.problem, v.File(), Baseline::kFile);
  EXPECT_EQ(file.splay, (std::vector<double>{1, 3, 3, 5}));
  const HangAngles constant = BaselineDesign(v.problem, v.File(), Baseline::kConstantSplay);
  // In the rigging's order, the 4 and 3 pool to 3.5 and the nearer (the smaller of two as near)
  // angle is 3; in any order, the snapped aims stand.
  EXPECT_EQ(constant.splay, (std::vector<double>{1, 3, 3, 4}));
  v.problem.monotone = false;
  EXPECT_EQ(BaselineDesign(v.problem, v.File(), Baseline::kConstantSplay).splay, (std::vector<double>{1, 4, 3, 4}));
  v.problem.monotone = true;

  // Geometric aiming, one tiny box over a floor from 10 to 30 m, 10 m below the box's axis:
  // its share is the whole floor, its middle at x = 20, so it aims atan(10 / 20) down.
  std::vector<double> fine;
  for (int k = 0; k <= 4500; ++k) fine.push_back(k / 100.0);
  Venue g = MakeVenue(1.0, 1, {{10, -1.2, 30, -1.2}}, 0.01, fine, 0.0, 0.0);
  g.packed[0] = PackBoxes({BoxPlan{0.001}});
  g.problem.arrays[0].records = g.packed[0].data();
  g.problem.arrays[0].y = 10.0;
  g.tilt = {0.0};
  g.splay = {0.0};
  const HangAngles one = BaselineDesign(g.problem, g.File(), Baseline::kGeometric);
  EXPECT_NEAR(one.splay[0], std::atan2(10.0, 20.0) * 180.0 / M_PI, 0.011);
  // With a free tilt the box keeps its splay (nearest allowed) and the tilt does the aiming.
  g.problem.arrays[0].tiltLo = -30.0;
  g.problem.arrays[0].tiltHi = 30.0;
  const HangAngles tilted = BaselineDesign(g.problem, g.File(), Baseline::kGeometric);
  EXPECT_EQ(tilted.splay[0], 0.0);
  EXPECT_NEAR(tilted.tilt[0], std::atan2(10.0, 20.0) * 180.0 / M_PI, 0.006);
}

TEST(Optimise, ProgressCallbackStopsTheSearch) {
  Venue v = MakeVenue(1.0, 8, kFlat, 1.0, {0, 1, 2, 4, 6}, -2.0, 2.0);
  struct Seen {
    int calls = 0;
    int32_t evaluations = 0;
  } seen;
  // A non-zero return asks the search to stop. The second call does so, and the count it was given
  // is kept for comparison with the result.
  v.problem.progress = [](int32_t evaluations, double, void* user) -> int32_t {
    Seen& s = *static_cast<Seen*>(user);
    ++s.calls;
    s.evaluations = evaluations;
    return s.calls == 2 ? 1 : 0;
  };
  v.problem.progressUser = &seen;
  const OptimiseResult r = Optimise(v.problem, v.File());
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(seen.calls, 2);
  // The result reports the count last passed to the callback, so no evaluation is made after the
  // request to stop.
  EXPECT_EQ(r.evaluations, seen.evaluations);
  // Even a search stopped this early returns a design no worse than the baselines.
  for (double b : r.baselineObjective) EXPECT_LE(r.objective, b);
}

// --- the record export: ZELK_OPTIMISE_RUN and ZELK_EVALUATE_DESIGNS --------------------------

// A venue's problem as the export's record, with the arrays it points into.
struct VenueRecord {
  // The record points into these vectors, so they must not be resized or copied away from it once
  // FillRecord has run. Changing an element in place is fine and is how the tests below spoil a
  // range.
  std::vector<int32_t> nBoxes, optimise;
  std::vector<double> hang, tiltRange, ref, gainRange, delayRange;
  std::vector<unsigned char> boxes;
  ZelkOptimiseRecord r{};
};

void FillRecord(const Venue& v, VenueRecord& out) {
  const OptimiseProblem& q = v.problem;
  for (int32_t a = 0; a < q.nArrays; ++a) {
    const HangArray& array = q.arrays[a];
    out.nBoxes.push_back(array.nBoxes);
    out.optimise.push_back(array.optimised ? 1 : 0);
    out.hang.insert(out.hang.end(), {array.x, array.y});
    out.tiltRange.insert(out.tiltRange.end(), {array.tiltLo, array.tiltHi});
    out.gainRange.insert(out.gainRange.end(), {array.gainLo, array.gainHi, array.gainStep});
    out.delayRange.insert(out.delayRange.end(), {array.delayLo, array.delayHi, array.delayStep});
    out.boxes.insert(out.boxes.end(), array.records,
                     array.records + static_cast<std::size_t>(array.nBoxes) * ZELK_BOX_RECORD_SIZE);
  }
  out.ref = {q.refX, q.refY};
  ZelkOptimiseRecord& r = out.r;
  r.version = ZELK_OPTIMISE_RECORD_VERSION;
  r.speed = q.speed;
  r.nArrays = q.nArrays;
  r.nBoxes = out.nBoxes.data();
  r.boxes = out.boxes.data();
  r.hangXY = out.hang.data();
  r.optimise = out.optimise.data();
  r.tiltRange = out.tiltRange.data();
  r.nSamples = q.nSamples;
  r.sampleXY = q.sampleXY;
  r.sampleLine = q.sampleLine;
  r.nLines = q.nLines;
  r.lineWeight = q.lineWeight;
  r.refXY = out.ref.data();
  r.nBands = q.nBands;
  r.nFreqs = q.nFreqs;
  r.bandFreqs = q.bandFreqs;
  r.slope = q.slope;
  r.nSplays = q.nSplays;
  r.splays = q.splays;
  r.threads = q.threads;
  r.maxEvaluations = q.maxEvaluations;
  r.gainRange = out.gainRange.data();
  r.delayRange = out.delayRange.data();
  r.levelReferenceDb = q.levelReferenceDb;
  r.maxLevelLossDb = q.maxLevelLossDb;
  r.tonalWeight = q.tonalWeight;
  r.avoidMarginDb = q.avoidMarginDb;
  r.monotone = q.monotone ? 1 : 0;
  r.channel = q.channel;
}

// The level term's reference of the record's problem from the venue's own values (0 dB, 0 s),
// given to the record (and to the venue's problem), as a face that evaluates elsewhere does.
void GiveReference(Venue& v, VenueRecord& vr) {
  const std::vector<double> zeros(v.splay.size(), 0.0);
  int32_t status = -1;
  ZELK_OPTIMISE_REFERENCE(&vr.r, v.tilt.data(), v.splay.data(), zeros.data(), zeros.data(), &vr.r.levelReferenceDb,
                          &status);
  ASSERT_EQ(status, ZELK_OPTIMISE_DONE);
  ASSERT_TRUE(std::isfinite(vr.r.levelReferenceDb));
  v.problem.levelReferenceDb = vr.r.levelReferenceDb;
}

// What ZELK_OPTIMISE_RUN wrote.
struct RunOutput {
  std::vector<double> tilt, splay, gain, delay, objectives;
  int32_t evaluations = -1, status = -1;
  // Exact equality over all outputs, status and count included, so that one comparison proves two
  // runs identical bit for bit.
  bool operator==(const RunOutput& o) const {
    return tilt == o.tilt && splay == o.splay && gain == o.gain && delay == o.delay && objectives == o.objectives &&
           evaluations == o.evaluations && status == o.status;
  }
};

// Starts from the file's angles, 0 dB and 0 s on every box (the records' own weight 1, delay 0).
RunOutput RunExport(const ZelkOptimiseRecord& r, const Venue& v, double gainStart = 0.0) {
  // The objectives start at -1, a mark that shows whether the export wrote to them.
  RunOutput o{v.tilt, v.splay, std::vector<double>(v.splay.size(), gainStart), std::vector<double>(v.splay.size(), 0.0),
              std::vector<double>(5, -1.0)};
  ZELK_OPTIMISE_RUN(&r, o.tilt.data(), o.splay.data(), o.gain.data(), o.delay.data(), o.objectives.data(),
                    &o.evaluations, &o.status);
  return o;
}

// The venue with a free gain, a free delay or both on its one array.
Venue FreeVenue(bool gain, bool delay) {
  // One tilt and five boxes with four allowed splays, small enough to run many times. The gain
  // grid added below has five values, -6 to 0 in steps of 1.5, and the delay grid three, 0 to 0.2
  // ms.
  Venue v = MakeVenue(1.0, 5, kTier, 1.0, {0, 2, 4, 6}, -2.0, 4.0);
  if (gain) {
    v.problem.arrays[0].gainLo = -6.0;
    v.problem.arrays[0].gainHi = 0.0;
    v.problem.arrays[0].gainStep = 1.5;
  }
  if (delay) {
    v.problem.arrays[0].delayLo = 0.0;
    v.problem.arrays[0].delayHi = 0.2e-3;
    v.problem.arrays[0].delayStep = 0.1e-3;
  }
  // The cap bounds the run time when both variables are free.
  v.problem.maxEvaluations = 1500;
  v.problem.threads = 4;
  return v;
}

struct FreeCase {
  const char* what;
  bool gain, delay;
};
const FreeCase kFreeCases[] = {
    {"splays only", false, false}, {"shading", true, false}, {"steering", false, true}, {"both", true, true}};

TEST(OptimiseRecord, CarriesTheFreeGainsAndDelaysToTheSearch) {
  for (const FreeCase& c : kFreeCases) {
    Venue v = FreeVenue(c.gain, c.delay);
    VenueRecord vr;
    FillRecord(v, vr);
    // The gains and delays are handed over in all four cases, as the export does, so both searches
    // start from the same design.
    const OptimiseResult direct = Optimise(v.problem, WithGainsAndDelays(v.File()));
    const RunOutput o = RunExport(vr.r, v);
    // Whether a case runs to its end or is stopped depends on the search, so the expected status
    // is taken from the direct run.
    EXPECT_EQ(o.status, direct.stopped ? ZELK_OPTIMISE_STOPPED : ZELK_OPTIMISE_DONE) << c.what;
    // The free variables are used: the search moves them off the start.
    if (c.gain) EXPECT_NE(direct.best.gain, std::vector<double>(5, 0.0)) << c.what;
    if (c.delay) EXPECT_NE(direct.best.delay, std::vector<double>(5, 0.0)) << c.what;
    EXPECT_EQ(o.tilt, direct.best.tilt) << c.what;
    EXPECT_EQ(o.splay, direct.best.splay) << c.what;
    // The chosen gains and delays where free; the caller's own values elsewhere.
    EXPECT_EQ(o.gain, c.gain ? direct.best.gain : std::vector<double>(5, 0.0)) << c.what;
    EXPECT_EQ(o.delay, c.delay ? direct.best.delay : std::vector<double>(5, 0.0)) << c.what;
    EXPECT_EQ(o.objectives[0], direct.fileObjective) << c.what;
    EXPECT_EQ(o.objectives[4], direct.objective) << c.what;
    EXPECT_EQ(o.evaluations, direct.evaluations) << c.what;
  }
}

TEST(OptimiseRecord, RunWritesTheChosenAnglesAndTheObjectives) {
  Venue v = MakeVenue(1.0, 5, kTier, 1.0, {0, 1, 2, 4, 6, 8}, 0.0, 6.0);
  v.problem.maxEvaluations = 2000;
  const OptimiseResult direct = Optimise(v.problem, v.File());
  // The plain problem: no free gain or delay (null ranges and values), no model, on 3 threads.
  VenueRecord vr;
  FillRecord(v, vr);
  vr.r.gainRange = nullptr;
  vr.r.delayRange = nullptr;
  vr.r.threads = 3;
  std::vector<double> tilt = v.tilt, splay = v.splay, objectives(5, 0.0);
  int32_t evaluations = -1, status = -1;
  ZELK_OPTIMISE_RUN(&vr.r, tilt.data(), splay.data(), nullptr, nullptr, objectives.data(), &evaluations, &status);
  EXPECT_EQ(status, direct.stopped ? ZELK_OPTIMISE_STOPPED : ZELK_OPTIMISE_DONE);
  EXPECT_EQ(tilt, direct.best.tilt);
  EXPECT_EQ(splay, direct.best.splay);
  EXPECT_EQ(objectives[0], direct.fileObjective);
  EXPECT_EQ(objectives[2], direct.baselineObjective[1]);
  EXPECT_EQ(objectives[4], direct.objective);
  EXPECT_EQ(evaluations, direct.evaluations);

  // An empty tilt range is refused, and nothing is written.
  const double backwards[2] = {6.0, 0.0};
  vr.r.tiltRange = backwards;
  std::vector<double> untouched = tilt;
  ZELK_OPTIMISE_RUN(&vr.r, tilt.data(), splay.data(), nullptr, nullptr, objectives.data(), &evaluations, &status);
  EXPECT_EQ(status, ZELK_OPTIMISE_BAD_INPUT);
  EXPECT_EQ(tilt, untouched);
  EXPECT_EQ(evaluations, 0);
}

// Null ranges and null gains and delays are the problem without free gains and delays, as ranges
// of step 0 are: the same result bit for bit.
TEST(OptimiseRecord, NullRangesAreRangesOfStepZero) {
  Venue v = FreeVenue(false, false);
  VenueRecord vr;
  FillRecord(v, vr);
  const RunOutput withSteps = RunExport(vr.r, v);
  vr.r.gainRange = nullptr;
  vr.r.delayRange = nullptr;
  RunOutput o = withSteps;
  o.tilt = v.tilt;
  o.splay = v.splay;
  ZELK_OPTIMISE_RUN(&vr.r, o.tilt.data(), o.splay.data(), nullptr, nullptr, o.objectives.data(), &o.evaluations,
                    &o.status);
  EXPECT_EQ(o, withSteps);
}

// An evaluate callback that hands every batch to ZELK_EVALUATE_DESIGNS of the same problem, in
// calls of `group` designs on `threads` threads, as a cluster's workers would; it keeps every
// design and objective it passed on.
struct Elsewhere {
  ZelkOptimiseRecord record;  // the problem without the callback
  int32_t group = 1;
  int32_t calls = 0;
  int32_t failAt = 0;         // the call (1, 2, ...) that returns non-zero; 0: none
  double failWith = 0.0;      // 0: returns 7 at failAt; else writes this objective there and returns 0
  std::vector<double> designs, objectives;
  static int32_t Evaluate(int32_t n, int32_t length, const double* designs, double* objectives, void* user) {
    Elsewhere& e = *static_cast<Elsewhere*>(user);
    if (++e.calls == e.failAt && e.failWith == 0.0) return 7;
    if (e.calls == e.failAt) {
      for (int32_t d = 0; d < n; ++d) objectives[d] = d == n / 2 ? e.failWith : 1.0;
      return 0;
    }
    for (int32_t first = 0; first < n; first += e.group) {
      const int32_t count = std::min(e.group, n - first);
      int32_t status = -1;
      ZELK_EVALUATE_DESIGNS(&e.record, &count, designs + static_cast<std::size_t>(first) * length,
                            objectives + first, &status);
      if (status != ZELK_OPTIMISE_DONE) return 1;
    }
    e.designs.insert(e.designs.end(), designs, designs + static_cast<std::size_t>(n) * length);
    e.objectives.insert(e.objectives.end(), objectives, objectives + n);
    return 0;
  }
};

TEST(OptimiseRecord, EvaluatingElsewhereGivesTheInProcessResultBitForBit) {
  // The extended model too: cardioid boxes over a reflecting floor.
  const double reflection[2] = {0.8, 0.6};
  const std::vector<double> axes(5, 0.0);
  ZelkModel model{};
  model.version = ZELK_MODEL_VERSION;
  model.metresPerUnit = 1.0;
  model.floor = 1;
  model.floorReflection = reflection;
  model.registers[0] = ZelkRegisterModel{ZELK_CARDIOID, 5, axes.data(), nullptr, 0, nullptr, nullptr};
  struct Case {
    const char* what;
    bool gain, delay, extended;
    int32_t group, threads;
  } cases[] = {{"shading, one design per call, 1 thread", true, false, false, 1, 1},
               {"steering, 7 designs per call, 3 threads", false, true, false, 7, 3},
               {"both on the extended model, 64 per call, 15 threads", true, true, true, 64, 15}};
  for (const Case& c : cases) {
    Venue v = FreeVenue(c.gain, c.delay);
    VenueRecord vr;
    FillRecord(v, vr);
    if (c.extended) vr.r.model = &model;
    GiveReference(v, vr);
    const RunOutput here = RunExport(vr.r, v);
    Elsewhere e{vr.r, c.group};
    e.record.threads = c.threads;
    vr.r.evaluate = &Elsewhere::Evaluate;
    vr.r.evaluateUser = &e;
    vr.r.threads = 2;  // not used while the batches go elsewhere
    const RunOutput there = RunExport(vr.r, v);
    EXPECT_EQ(there, here) << c.what;
    EXPECT_GT(e.calls, 1) << c.what;
    EXPECT_EQ(static_cast<int32_t>(e.objectives.size()), here.evaluations) << c.what;
  }
}

// A non-zero return, or an objective the library never gives (NaN, infinite), ends the search.
TEST(OptimiseRecord, AFailingEvaluationEndsTheSearchWithNothingWritten) {
  for (double failWith : {0.0, std::nan(""), HUGE_VAL})
  for (int32_t failAt : {1, 2, 5}) {
    Venue v = FreeVenue(true, true);
    VenueRecord vr;
    FillRecord(v, vr);
    GiveReference(v, vr);
    Elsewhere e{vr.r, 16};
    e.failAt = failAt;
    e.failWith = failWith;
    vr.r.evaluate = &Elsewhere::Evaluate;
    vr.r.evaluateUser = &e;
    int32_t progressCalls = 0;
    vr.r.progress = [](int32_t, double, void* user) -> int32_t {
      ++*static_cast<int32_t*>(user);
      return 0;
    };
    vr.r.progressUser = &progressCalls;
    const RunOutput o = RunExport(vr.r, v, -1.0);
    EXPECT_EQ(o.status, ZELK_OPTIMISE_EVALUATION_FAILED) << failAt;
    EXPECT_EQ(e.calls, failAt) << "no batch after the failed one";
    EXPECT_EQ(progressCalls, failAt - 1) << "progress only for batches evaluated";
    EXPECT_EQ(o.tilt, v.tilt) << failAt;
    EXPECT_EQ(o.splay, v.splay) << failAt;
    EXPECT_EQ(o.gain, std::vector<double>(5, -1.0)) << failAt;
    EXPECT_EQ(o.delay, std::vector<double>(5, 0.0)) << failAt;
    EXPECT_EQ(o.objectives, std::vector<double>(5, -1.0)) << failAt;
    EXPECT_EQ(o.evaluations, 0) << failAt;
  }
}

TEST(OptimiseRecord, EvaluateDesignsGivesTheSearchsObjectivesHoweverGrouped) {
  Venue v = FreeVenue(true, true);
  VenueRecord vr;
  FillRecord(v, vr);
  GiveReference(v, vr);
  Elsewhere e{vr.r, 1000};
  vr.r.evaluate = &Elsewhere::Evaluate;
  vr.r.evaluateUser = &e;
  const RunOutput o = RunExport(vr.r, v);
  const int32_t length = 1 + 5 * 3;
  const int32_t n = static_cast<int32_t>(e.objectives.size());
  ASSERT_EQ(e.designs.size(), static_cast<std::size_t>(n) * length);

  // The core's own evaluation of the same designs (what the search in process computes).
  std::vector<HangAngles> designs;
  for (int32_t d = 0; d < n; ++d) designs.push_back(UnpackDesign(v.problem, e.designs.data() + d * length));
  DesignEvaluator evaluator(v.problem);
  std::vector<double> own;
  evaluator.Evaluate(designs, own);
  EXPECT_EQ(own, e.objectives);
  EXPECT_EQ(DesignLength(v.problem), length);

  // Every design alone, and in uneven groups on other thread counts: the same bits.
  for (int32_t threads : {1, 6}) {
    ZelkOptimiseRecord r = vr.r;
    r.threads = threads;
    std::vector<double> objectives(static_cast<std::size_t>(n), -1.0);
    for (int32_t first = 0, size = 1; first < n; first += size, size = size % 9 + 2) {
      const int32_t count = std::min(size, n - first);
      int32_t status = -1;
      ZELK_EVALUATE_DESIGNS(&r, &count, e.designs.data() + static_cast<std::size_t>(first) * length,
                            objectives.data() + first, &status);
      ASSERT_EQ(status, ZELK_OPTIMISE_DONE);
    }
    EXPECT_EQ(objectives, e.objectives) << threads << " threads";
  }

  // The file's objective and the result's are those of their design vectors.
  std::vector<double> chosen{o.tilt[0]};
  chosen.insert(chosen.end(), o.splay.begin(), o.splay.end());
  chosen.insert(chosen.end(), o.gain.begin(), o.gain.end());
  chosen.insert(chosen.end(), o.delay.begin(), o.delay.end());
  double objective = 0.0;
  int32_t one = 1, status = -1;
  ZELK_EVALUATE_DESIGNS(&vr.r, &one, chosen.data(), &objective, &status);
  EXPECT_EQ(status, ZELK_OPTIMISE_DONE);
  EXPECT_EQ(objective, o.objectives[4]);
}

TEST(OptimiseRecord, RefusesWhatCannotBeUsedAndWritesNothing) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    void (*spoil)(ZelkOptimiseRecord&, VenueRecord&);
    bool withGain = true;  // gainDb passed
  } cases[] = {
      {"the first version's layout", [](ZelkOptimiseRecord& r, VenueRecord&) { r.version = 1; }},
      {"a negative tonal weight", [](ZelkOptimiseRecord& r, VenueRecord&) { r.tonalWeight = -0.1; }},
      {"a level loss that is not a number", [](ZelkOptimiseRecord& r, VenueRecord&) { r.maxLevelLossDb = std::nan(""); }},
      {"an endless level reference", [](ZelkOptimiseRecord& r, VenueRecord&) { r.levelReferenceDb = HUGE_VAL; }},
      {"evaluations elsewhere without the level's reference",
       [](ZelkOptimiseRecord& r, VenueRecord&) {
         r.evaluate = [](int32_t, int32_t, const double*, double*, void*) -> int32_t { return 0; };
       }},
      {"channels that skip one",
       [](ZelkOptimiseRecord& r, VenueRecord&) {
         static const int32_t channel[5] = {1, 1, 3, 3, 3};
         r.channel = channel;
       }},
      {"channels that do not start at 1",
       [](ZelkOptimiseRecord& r, VenueRecord&) {
         static const int32_t channel[5] = {2, 2, 3, 3, 3};
         r.channel = channel;
       }},
      {"a surface to avoid with a negative weight",
       [](ZelkOptimiseRecord& r, VenueRecord&) {
         static const float xy[2] = {5.0f, 9.0f};
         static const int32_t surface[1] = {1};
         static const double avoid[1] = {-1.0};
         r.nSpill = 1;
         r.spillXY = xy;
         r.spillSurface = surface;
         r.nSurfaces = 1;
         r.surfaceAvoid = avoid;
       }},
      {"a negative gain step", [](ZelkOptimiseRecord&, VenueRecord& vr) { vr.gainRange[2] = -0.5; }},
      {"a gain step that is not a number", [](ZelkOptimiseRecord&, VenueRecord& vr) { vr.gainRange[2] = std::nan(""); }},
      {"a gain range upside down", [](ZelkOptimiseRecord&, VenueRecord& vr) { vr.gainRange[0] = 1.0; }},
      {"an endless gain range", [](ZelkOptimiseRecord&, VenueRecord& vr) { vr.gainRange[0] = -HUGE_VAL; }},
      {"a gain grid of 1001 values",
       [](ZelkOptimiseRecord&, VenueRecord& vr) {
         vr.gainRange[0] = -10.0;
         vr.gainRange[2] = 0.01;
       }},
      {"a negative delay step", [](ZelkOptimiseRecord&, VenueRecord& vr) { vr.delayRange[2] = -1e-4; }},
      {"a delay range upside down", [](ZelkOptimiseRecord&, VenueRecord& vr) { vr.delayRange[1] = -1e-3; }},
      {"a free gain without the boxes' gains", [](ZelkOptimiseRecord&, VenueRecord&) {}, false},
      // Numbers that are not finite where each design's geometry or objective takes them.
      {"a splay that is not a number",
       [](ZelkOptimiseRecord& r, VenueRecord&) {
         static const double splays[] = {0.0, std::nan(""), 4.0};
         r.splays = splays;
         r.nSplays = 3;
       }},
      {"a slope that is not a number", [](ZelkOptimiseRecord& r, VenueRecord&) { r.slope = std::nan(""); }},
      {"an absurd slope", [](ZelkOptimiseRecord& r, VenueRecord&) { r.slope = 1.7e308; }},
      {"an infinite speed", [](ZelkOptimiseRecord& r, VenueRecord&) { r.speed = HUGE_VAL; }},
      {"a hang point that is not a number", [](ZelkOptimiseRecord&, VenueRecord& vr) { vr.hang[1] = std::nan(""); }},
      {"an endless tilt range", [](ZelkOptimiseRecord&, VenueRecord& vr) { vr.tiltRange[0] = -HUGE_VAL; }},
      {"a reference point that is not a number",
       [](ZelkOptimiseRecord&, VenueRecord& vr) { vr.ref[0] = std::nan(""); }},
      // With a model record, whose check sizes its work by the box counts (it threw before).
      {"a negative box count with a model",
       [](ZelkOptimiseRecord& r, VenueRecord&) {
         static ZelkModel model{};
         model.version = ZELK_MODEL_VERSION;
         static const int32_t boxes[] = {-1};
         r.model = &model;
         r.nBoxes = boxes;
       }},
      {"a box whose weight is not a number",
       [](ZelkOptimiseRecord&, VenueRecord& vr) {
         const double nan = std::nan("");
         std::memcpy(vr.boxes.data() + 2 * ZELK_BOX_RECORD_SIZE + 48, &nan, sizeof nan);
       }},
      {"no weight on any line", [](ZelkOptimiseRecord& r, VenueRecord&) {
         static const double weights[] = {0.0, -0.0, 0.0, 0.0};
         r.lineWeight = weights;
       }},
      {"a negative line weight", [](ZelkOptimiseRecord& r, VenueRecord&) {
         static const double weights[] = {-1.0, 1.0, 1.0, 1.0};
         r.lineWeight = weights;
       }},
      {"a line weight of 1e308", [](ZelkOptimiseRecord& r, VenueRecord&) {
         static const double weights[] = {1e308, 1.0, 1.0, 1.0};
         r.lineWeight = weights;
       }},
      {"an infinite line weight",
       [](ZelkOptimiseRecord& r, VenueRecord&) {
         static const double weights[] = {HUGE_VAL, 1.0, 1.0, 1.0};
         r.lineWeight = weights;
       }},
  };
  for (const Case& c : cases) {
    Venue v = FreeVenue(true, true);
    VenueRecord vr;
    FillRecord(v, vr);
    c.spoil(vr.r, vr);
    RunOutput o{v.tilt, v.splay, std::vector<double>(5, 0.0), std::vector<double>(5, 0.0), std::vector<double>(5, -1.0)};
    const RunOutput before = o;
    ZELK_OPTIMISE_RUN(&vr.r, o.tilt.data(), o.splay.data(), c.withGain ? o.gain.data() : nullptr, o.delay.data(),
                      o.objectives.data(), &o.evaluations, &o.status);
    EXPECT_EQ(o.status, ZELK_OPTIMISE_BAD_INPUT) << c.what;
    EXPECT_EQ(o.evaluations, 0) << c.what;
    o.status = before.status;
    o.evaluations = before.evaluations;
    EXPECT_EQ(o, before) << c.what;
  }
  // A gain, a tilt or a splay that is not a number to start from, and a design value that is not one.
  Venue v = FreeVenue(true, true);
  VenueRecord vr;
  FillRecord(v, vr);
  for (int what = 0; what < 3; ++what) {
    RunOutput o{v.tilt, v.splay, std::vector<double>(5, 0.0), std::vector<double>(5, 0.0), std::vector<double>(5, -1.0)};
    (what == 0 ? o.gain[2] : what == 1 ? o.tilt[0] : o.splay[3]) = nan;
    ZELK_OPTIMISE_RUN(&vr.r, o.tilt.data(), o.splay.data(), o.gain.data(), o.delay.data(), o.objectives.data(),
                      &o.evaluations, &o.status);
    EXPECT_EQ(o.status, ZELK_OPTIMISE_BAD_INPUT) << what;
    EXPECT_EQ(o.objectives, std::vector<double>(5, -1.0)) << what;
  }
  std::vector<double> designs(2 * 16, 0.0), objectives(2, -1.0);
  designs[20] = nan;
  int32_t two = 2, status = -1;
  ZELK_EVALUATE_DESIGNS(&vr.r, &two, designs.data(), objectives.data(), &status);
  EXPECT_EQ(status, ZELK_OPTIMISE_BAD_INPUT);
  EXPECT_EQ(objectives, std::vector<double>(2, -1.0));
  int32_t negative = -1;
  ZELK_EVALUATE_DESIGNS(&vr.r, &negative, designs.data(), objectives.data(), &status);
  EXPECT_EQ(status, ZELK_OPTIMISE_BAD_INPUT);
  // No record at all (the header forbids it): refused, not a crash.
  status = -1;
  ZELK_EVALUATE_DESIGNS(nullptr, &two, designs.data(), objectives.data(), &status);
  EXPECT_EQ(status, ZELK_OPTIMISE_BAD_INPUT);
  RunOutput none{v.tilt, v.splay, std::vector<double>(5, 0.0), std::vector<double>(5, 0.0), std::vector<double>(5, -1.0)};
  ZELK_OPTIMISE_RUN(nullptr, none.tilt.data(), none.splay.data(), none.gain.data(), none.delay.data(),
                    none.objectives.data(), &none.evaluations, &none.status);
  EXPECT_EQ(none.status, ZELK_OPTIMISE_BAD_INPUT);
  EXPECT_EQ(none.objectives, std::vector<double>(5, -1.0));
  // ... and by every other operation on the record.
  std::vector<double> terms(2 * ZELK_TERM_COUNT, -1.0), ends(2 * 16, -1.0);
  std::vector<int32_t> caps(2, 10), used(2, -1);
  double reference = -1.0;
  status = -1;
  ZELK_OPTIMISE_TERMS(nullptr, &two, designs.data(), terms.data(), &status);
  EXPECT_EQ(status, ZELK_OPTIMISE_BAD_INPUT);
  status = -1;
  ZELK_OPTIMISE_REFERENCE(nullptr, none.tilt.data(), none.splay.data(), none.gain.data(), none.delay.data(),
                          &reference, &status);
  EXPECT_EQ(status, ZELK_OPTIMISE_BAD_INPUT);
  status = -1;
  ZELK_OPTIMISE_DESCEND(nullptr, &two, designs.data(), caps.data(), ends.data(), objectives.data(), used.data(),
                        &status);
  EXPECT_EQ(status, ZELK_OPTIMISE_BAD_INPUT);
  EXPECT_EQ(terms, std::vector<double>(2 * ZELK_TERM_COUNT, -1.0));
  EXPECT_EQ(reference, -1.0);
  EXPECT_EQ(ends, std::vector<double>(2 * 16, -1.0));
  EXPECT_EQ(used, std::vector<int32_t>(2, -1));
}

TEST(OptimiseRecord, AGainKeepsTheSignOfTheBoxsWeight) {
  // Reversed polarity stays reversed, a silent box silent, whatever gain the design gives it.
  struct Case {
    double weight, gainDb, expected;
  } cases[] = {{1.0, -6.0, std::pow(10.0, -6.0 / 20.0)}, {-1.0, -6.0, -std::pow(10.0, -6.0 / 20.0)},
               {-0.25, 3.0, -std::pow(10.0, 3.0 / 20.0)}, {0.0, 0.0, 0.0}, {2.0, 0.0, 1.0}};
  for (const Case& c : cases) {
    PackedBoxes packed = PackBoxes({BoxPlan{0.35, 0.0, 0.0, 0.0, 0.0, c.weight}});
    const HangArray array{1, packed.data(), 0.0, 0.0, true, 0.0, 0.0};
    std::vector<unsigned char> records(ZELK_BOX_RECORD_SIZE);
    const double splay = 0.0;
    AimRecords(array, 0.0, &splay, records.data(), &c.gainDb);
    EXPECT_EQ(ReadBoxRecord(records.data(), 0).boxWeight, c.expected) << c.weight << " at " << c.gainDb << " dB";
  }
}

// --- the whole objective, the rigging's constraints and the restarts -------------------------

// The splays of boxes 2 ... n of the design's first array do not decrease.
bool Monotone(const std::vector<double>& splay, std::size_t n) {
  for (std::size_t i = 2; i < n; ++i)
    if (splay[i] < splay[i - 1]) return false;
  return true;
}

ObjectiveTerms TermsOfDesign(const OptimiseProblem& q, double reference, const HangAngles& d) {
  DesignEvaluator evaluator(q);
  evaluator.SetLevelReference(reference);
  std::vector<double> objective;
  std::vector<ObjectiveTerms> terms;
  evaluator.Evaluate({d}, objective, nullptr, &terms);
  return terms[0];
}

// Six boxes 6 m up over a short floor from 2 to 16 m, gains free from lowest to 0 dB.
Venue ShortFloor(double gainLo, double gainStep, int32_t budget) {
  Venue v = MakeVenue(1.0, 6, {{2, 0, 16, 0}}, 0.5, {0, 1, 2, 4, 6, 8}, -4.0, 4.0);
  v.problem.arrays[0].y = 6.0;
  v.problem.refY = 6.0;
  v.problem.arrays[0].gainLo = gainLo;
  v.problem.arrays[0].gainHi = 0.0;
  v.problem.arrays[0].gainStep = gainStep;
  v.problem.maxEvaluations = budget;
  return v;
}

TEST(OptimiseObjective, MutingBoxesNoLongerPays) {
  // Gains free down to -30 dB: homogeneity alone buys its evenness by muting boxes and losing
  // the audience's level; the level term keeps it.
  Venue v = ShortFloor(-30.0, 3.0, 3000);
  v.problem.tonalWeight = 0.0;
  // (Homogeneity alone needs the longer search to find the muted boxes: 6.8 dB lost, J 0.790
  // against 0.811 with 1.9 dB lost when 3 dB may go.)
  struct Case {
    const char* what;
    double maxLoss;
    int32_t budget;
  } cases[] = {{"homogeneity alone", std::numeric_limits<double>::infinity(), 8000},
               {"3 dB kept", 3.0, 3000},
               {"1 dB kept", 1.0, 3000}};
  std::vector<double> losses;
  for (const Case& c : cases) {
    v.problem.maxLevelLossDb = c.maxLoss;
    v.problem.maxEvaluations = c.budget;
    const OptimiseResult r = Optimise(v.problem, WithGainsAndDelays(v.File()));
    const ObjectiveTerms t = TermsOfDesign(v.problem, r.levelReferenceDb, r.best);
    EXPECT_EQ(t.total, r.objective) << c.what;
    if (std::isfinite(c.maxLoss)) EXPECT_LE(t.levelLossDb, c.maxLoss) << c.what;
    losses.push_back(t.levelLossDb);
  }
  EXPECT_GT(losses[0], 4.0) << "without the term the search throws output away (the fault)";
}

TEST(OptimiseObjective, TonalTermKeepsTheBandsTogether) {
  // The short floor under six shaded boxes, where 1 and 2 kHz part most.
  Venue v = ShortFloor(-6.0, 1.5, 2500);
  v.problem.tonalWeight = 0.0;
  const OptimiseResult apart = Optimise(v.problem, WithGainsAndDelays(v.File()));
  v.problem.tonalWeight = 1.0;
  const OptimiseResult together = Optimise(v.problem, WithGainsAndDelays(v.File()));
  const ObjectiveTerms a = TermsOfDesign(v.problem, apart.levelReferenceDb, apart.best);
  const ObjectiveTerms t = TermsOfDesign(v.problem, together.levelReferenceDb, together.best);
  EXPECT_LT(t.tonal, a.tonal) << "the bands' differences vary less across the seats";
  EXPECT_GE(t.homogeneity, a.homogeneity) << "at some cost in homogeneity, which is why it is a weight";

}

TEST(OptimiseRigging, SplaysAreMonotoneByDefaultAndChannelsShareTheirValues) {
  const std::vector<double> allowed{0, 0.5, 1, 2, 3, 5, 8};
  Venue v = MakeVenue(1.0 / 0.3048, 12, kTier, 0.5, allowed, -1.5, 4.5);
  v.splay = {0, 8, 0, 5, 0, 3, 2, 1, 8, 0, 5, 3};  // a zig-zag to start from
  v.problem.maxEvaluations = 3000;
  const OptimiseResult r = Optimise(v.problem, v.File());
  EXPECT_TRUE(Monotone(r.best.splay, 12));
  EXPECT_TRUE(Riggable(v.problem, r.best));

  // Four channels of three boxes, gains and delays free: one value per channel.
  const std::vector<int32_t> channel{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
  v.problem.channel = channel.data();
  v.problem.arrays[0].gainLo = -6.0;
  v.problem.arrays[0].gainHi = 0.0;
  v.problem.arrays[0].gainStep = 1.0;
  v.problem.arrays[0].delayLo = 0.0;
  v.problem.arrays[0].delayHi = 0.3e-3;
  v.problem.arrays[0].delayStep = 0.1e-3;
  HangAngles file = WithGainsAndDelays(v.File());
  file.gain = {0, -1, -2, 0, 0, 0, -3, -3, -3, 0, 0, -6};  // the mean of each channel starts it
  const HangAngles geometric = BaselineDesign(v.problem, file, Baseline::kGeometric);
  EXPECT_EQ(std::vector<double>(geometric.gain.begin(), geometric.gain.begin() + 3), std::vector<double>(3, -1.0));
  EXPECT_EQ(std::vector<double>(geometric.gain.begin() + 9, geometric.gain.end()), std::vector<double>(3, -2.0));
  const OptimiseResult c = Optimise(v.problem, file);
  EXPECT_TRUE(Monotone(c.best.splay, 12));
  for (std::size_t i = 1; i < 12; ++i) {
    if (channel[i] != channel[i - 1]) continue;
    EXPECT_EQ(c.best.gain[i], c.best.gain[i - 1]) << "box " << i + 1;
    EXPECT_EQ(c.best.delay[i], c.best.delay[i - 1]) << "box " << i + 1;
  }
}

TEST(OptimiseObjective, AnAvoidedCeilingGetsLessAtLittleCost) {
  // A ceiling 4 m above the hang's top over the floor's far half, sampled every metre.
  Venue v = MakeVenue(1.0, 8, kFlat, 1.0, {0, 1, 2, 3, 4, 6, 8}, -6.0, 6.0);
  v.problem.maxEvaluations = 2500;
  std::vector<float> ceiling;
  std::vector<int32_t> surface;
  for (int x = 4; x <= 30; ++x) {
    ceiling.insert(ceiling.end(), {static_cast<float>(x), 12.0f});
    surface.push_back(1);
  }
  const double avoid[1] = {0.0};
  v.problem.avoidMarginDb = 15.0;  // what comes within 15 dB of the audience's mean counts
  v.problem.nSpill = static_cast<int32_t>(surface.size());
  v.problem.spillXY = ceiling.data();
  v.problem.spillSurface = surface.data();
  v.problem.nSurfaces = 1;
  v.problem.surfaceAvoid = avoid;
  const OptimiseResult free = Optimise(v.problem, v.File());
  const double weight[1] = {1.0};
  v.problem.surfaceAvoid = weight;
  const OptimiseResult avoided = Optimise(v.problem, v.File());
  // What each sends to the ceiling, counted with weight 1 for both.
  const ObjectiveTerms f = TermsOfDesign(v.problem, free.levelReferenceDb, free.best);
  const ObjectiveTerms a = TermsOfDesign(v.problem, avoided.levelReferenceDb, avoided.best);
  EXPECT_GT(f.spill, 0.0) << "the fixture's ceiling gets sound to avoid";
  EXPECT_LT(a.spill, f.spill);
  EXPECT_LT(a.homogeneity, f.homogeneity + 0.5) << "at little cost in homogeneity";
}

TEST(OptimiseRestarts, TheBudgetIsUsedAndDescentsElsewhereGiveTheSameResult) {
  Venue v = FreeVenue(true, false);
  v.problem.maxEvaluations = 2500;
  const OptimiseResult r = Optimise(v.problem, WithGainsAndDelays(v.File()));
  EXPECT_GT(r.restarts, 0);
  if (r.reason == StopReason::kBudget) EXPECT_GE(r.evaluations, 2500 - kMinDescentEvaluations);
  else EXPECT_EQ(r.reason, StopReason::kNoBetter);
  // A runner that descends each start of a round with ZELK_OPTIMISE_DESCEND, as a cluster's
  // workers would, one start per call.
  VenueRecord vr;
  FillRecord(v, vr);
  GiveReference(v, vr);
  const RunOutput here = RunExport(vr.r, v);
  struct Runner {
    ZelkOptimiseRecord record;
    int32_t rounds = 0;
    static int32_t Run(int32_t n, int32_t length, const double* starts, const int32_t* caps, double* ends,
                       double* objectives, int32_t* evaluations, void* user) {
      Runner& self = *static_cast<Runner*>(user);
      ++self.rounds;
      for (int32_t k = 0; k < n; ++k) {
        const int32_t one = 1;
        int32_t status = -1;
        ZELK_OPTIMISE_DESCEND(&self.record, &one, starts + static_cast<std::size_t>(k) * length, caps + k,
                              ends + static_cast<std::size_t>(k) * length, objectives + k, evaluations + k, &status);
        if (status != ZELK_OPTIMISE_DONE) return 1;
      }
      return 0;
    }
  } runner{vr.r};
  runner.record.threads = 3;
  vr.r.descend = &Runner::Run;
  vr.r.descendUser = &runner;
  const RunOutput there = RunExport(vr.r, v);
  EXPECT_EQ(there, here);
  EXPECT_GT(runner.rounds, 1);
}

}  // namespace
}  // namespace zelk
