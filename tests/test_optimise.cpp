// The splay optimiser: its evaluations against the exported SPL map, the exhaustive optimum of
// small hangs, the same result for any thread count, the rigging's limits, the baselines and the
// stop through the progress callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "boundary/model_record.h"
#include "prediction/coverage.h"
#include "prediction/optimise.h"
#include "support/fixtures.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

using testing::BoxSpec;
using testing::kFeetSpeed;
using testing::kMetreSpeed;
using testing::PackBoxes;
using testing::PackedBoxes;

// A hang of equal boxes over straight audience segments, in metres or feet (scale: unit per metre).
struct Venue {
  double speed;
  std::vector<PackedBoxes> packed;
  std::vector<double> tilt;
  std::vector<double> splay;
  std::vector<double> splays;
  std::vector<float> xy;
  std::vector<int32_t> line;
  std::vector<double> weight;
  std::vector<double> bandFreqs;
  int32_t nBands = 2;
  int32_t nFreqs = 3;
  OptimiseProblem problem{};

  HangAngles File() const { return HangAngles{tilt, splay}; }
};

// segments: per audience line, its two end points in metres; sampled every `step` metres.
Venue MakeVenue(double scale, int nBoxes, const std::vector<std::vector<double>>& segments, double step,
                std::vector<double> splays, double tiltLo, double tiltHi) {
  Venue v;
  v.speed = scale == 1.0 ? kMetreSpeed : kFeetSpeed;
  v.packed.push_back(PackBoxes(std::vector<BoxSpec>(static_cast<std::size_t>(nBoxes), BoxSpec{0.35 * scale})));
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
  EXPECT_EQ(objective[0], TargetDeviation(audience, ax.data(), aw.data(), -1.5));
}

TEST(Optimise, EvaluationsWithTheExtendedModelAreItsMapsLevels) {
  // Cardioid boxes, the air's absorption and a floor: the design's axes are its own aims.
  Venue v = MakeVenue(1.0, 6, kBalcony, 1.0, {0, 2, 4, 6, 8}, -5.0, 5.0);
  HangAngles design = v.File();
  design.tilt[0] = -1.5;
  design.splay = {2, 0, 4, 4, 6, 8};
  std::vector<double> axes;
  double sum = 0.0;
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
  ZELK_CONTOUR_SPL_MODEL(&record, &nRecv, &v.nBands, &v.nFreqs, v.xy.data(), v.bandFreqs.data(), mapped.data());
  for (std::size_t c = 0; c < mapped.size(); ++c) ASSERT_EQ(levels[c], mapped[c]) << "cell " << c;
  // And the model changes them: the plain map differs.
  const std::vector<double> plain = testing::SplMap(v.xy, v.bandFreqs, v.nBands, v.nFreqs);
  EXPECT_NE(plain, mapped);
}

struct SmallCase {
  const char* what;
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
  for (const SmallCase& c : cases) {
    Venue v = MakeVenue(c.scale, 4, c.segments, 0.5, angles, 3.0, 3.0);
    v.problem.slope = c.slope;
    std::vector<HangAngles> all;
    for (int code = 0; code < 625; ++code) {
      HangAngles d = v.File();
      for (int b = 0, rest = code; b < 4; ++b, rest /= 5) d.splay[b] = angles[rest % 5];
      all.push_back(d);
    }
    DesignEvaluator evaluator(v.problem);
    std::vector<double> objective;
    evaluator.Evaluate(all, objective);
    const double optimum = *std::min_element(objective.begin(), objective.end());
    const OptimiseResult result = Optimise(v.problem, v.File());
    EXPECT_EQ(result.objective, optimum) << c.what;
    EXPECT_LT(result.evaluations, 625) << c.what << ": no cheaper than trying every design";
  }
}

bool SameResult(const OptimiseResult& a, const OptimiseResult& b) {
  return a.best == b.best && a.objective == b.objective && a.evaluations == b.evaluations;
}

TEST(Optimise, SameResultForAnyThreadCount) {
  Venue v = MakeVenue(1.0, 8, kBalcony, 1.0, {0, 1, 2, 3, 4, 5, 6, 8, 10}, -4.0, 6.0);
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
  EXPECT_LT(shaded.objective, fixed.objective - 0.2) << "shading lowers the deviation clearly";
  EXPECT_EQ(shaded.best.splay, fixed.best.splay);
  bool lowered = false;
  for (double g : shaded.best.gain) {
    EXPECT_GE(g, -9.0);
    EXPECT_LE(g, 0.0);
    EXPECT_EQ(g, -9.0 + std::round((g + 9.0) / 0.5) * 0.5) << "on the 0.5 dB grid";
    lowered = lowered || g < 0.0;
  }
  EXPECT_TRUE(lowered);
  EXPECT_EQ(shaded.best.delay, std::vector<double>(6, 0.0)) << "the delay is not free and stays";

  // The objective of the chosen gains, recomputed from records that carry them as weights.
  std::vector<unsigned char> records(6 * ZELK_BOX_RECORD_SIZE);
  AimRecords(v.problem.arrays[0], shaded.best.tilt[0], shaded.best.splay.data(), records.data(),
             shaded.best.gain.data());
  Venue again = v;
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
  DesignEvaluator evaluator(v.problem);
  std::vector<double> objective;
  evaluator.Evaluate(all, objective);
  const std::size_t best = static_cast<std::size_t>(std::min_element(objective.begin(), objective.end()) - objective.begin());
  const OptimiseResult result = Optimise(v.problem, file);
  EXPECT_EQ(result.objective, objective[best]);
  EXPECT_LT(result.objective, objective[0]) << "steering beats equal delays";
  EXPECT_NE(result.best.delay[0], result.best.delay[2]) << "a delay pattern, not a common offset";
  EXPECT_LT(result.evaluations, 125);
}

TEST(OptimiseFreeVariables, SameResultForAnyThreadCount) {
  Venue v = MakeVenue(1.0, 6, kTier, 1.0, {0, 2, 4, 6}, -2.0, 4.0);
  v.problem.arrays[0].gainLo = -6.0;
  v.problem.arrays[0].gainHi = 0.0;
  v.problem.arrays[0].gainStep = 1.0;
  v.problem.arrays[0].delayLo = 0.0;
  v.problem.arrays[0].delayHi = 0.3e-3;
  v.problem.arrays[0].delayStep = 0.1e-3;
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
  v.problem.arrays[0].gainStep = 0.5;
  v.problem.arrays[0].delayStep = 0.05e-3;
  const OptimiseResult degenerate = Optimise(v.problem, WithGainsAndDelays(v.File()));
  EXPECT_EQ(degenerate.best.tilt, off.best.tilt);
  EXPECT_EQ(degenerate.best.splay, off.best.splay);
  EXPECT_EQ(degenerate.objective, off.objective);
  EXPECT_EQ(degenerate.evaluations, off.evaluations);
}

TEST(OptimiseFreeVariables, OnGrid) {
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
  const OptimiseResult r = Optimise(v.problem, v.File());
  for (double s : r.best.splay) EXPECT_NE(std::find(allowed.begin(), allowed.end(), s), allowed.end()) << s;
  EXPECT_GE(r.best.tilt[0], -1.5);
  EXPECT_LE(r.best.tilt[0], 4.5);
  EXPECT_EQ(r.best.tilt[0], std::round(r.best.tilt[0] * 100.0) / 100.0) << "on the 0.01 degree grid";
  for (double b : r.baselineObjective) EXPECT_LE(r.objective, b);
}

TEST(Optimise, ArraysNotNamedKeepTheirAngles) {
  Venue v = MakeVenue(1.0, 6, kFlat, 1.0, {0, 2, 4, 6}, 0.0, 0.0);
  // A second hang of four boxes further out, not optimised, its angles off the list.
  v.packed.push_back(PackBoxes(std::vector<BoxSpec>(4, BoxSpec{0.35})));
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
  EXPECT_EQ(constant.splay, (std::vector<double>{1, 4, 3, 4}));

  // Geometric aiming, one tiny box over a floor from 10 to 30 m, 10 m below the box's axis:
  // its share is the whole floor, its middle at x = 20, so it aims atan(10 / 20) down.
  std::vector<double> fine;
  for (int k = 0; k <= 4500; ++k) fine.push_back(k / 100.0);
  Venue g = MakeVenue(1.0, 1, {{10, -1.2, 30, -1.2}}, 0.01, fine, 0.0, 0.0);
  g.packed[0] = PackBoxes({BoxSpec{0.001}});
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
  EXPECT_EQ(r.evaluations, seen.evaluations);
  for (double b : r.baselineObjective) EXPECT_LE(r.objective, b);
}

TEST(Optimise, ExportWritesTheChosenAnglesAndTheObjectives) {
  Venue v = MakeVenue(1.0, 5, kTier, 1.0, {0, 1, 2, 4, 6, 8}, 0.0, 6.0);
  const OptimiseResult direct = Optimise(v.problem, v.File());
  const int32_t nArrays = 1, nBoxes = 5, optimise = 1, nSamples = v.problem.nSamples, nLines = 2;
  const int32_t nSplays = 6, threads = 3, maxEvaluations = 0;
  const double hang[2] = {0.0, 8.0}, range[2] = {0.0, 6.0}, ref[2] = {0.0, 8.0}, slope = -1.5;
  std::vector<double> tilt = v.tilt, splay = v.splay, objectives(5, 0.0);
  int32_t evaluations = -1, status = -1;
  ZELK_OPTIMISE(&v.speed, &nArrays, &nBoxes, v.packed[0].data(), hang, &optimise, range, &nSamples, v.xy.data(),
                v.line.data(), &nLines, v.weight.data(), ref, &v.nBands, &v.nFreqs, v.bandFreqs.data(), &slope,
                &nSplays, v.splays.data(), &threads, &maxEvaluations, nullptr, nullptr, tilt.data(), splay.data(),
                objectives.data(), &evaluations, &status);
  EXPECT_EQ(status, ZELK_OPTIMISE_DONE);
  EXPECT_EQ(tilt, direct.best.tilt);
  EXPECT_EQ(splay, direct.best.splay);
  EXPECT_EQ(objectives[0], direct.fileObjective);
  EXPECT_EQ(objectives[2], direct.baselineObjective[1]);
  EXPECT_EQ(objectives[4], direct.objective);
  EXPECT_EQ(evaluations, direct.evaluations);

  // An empty tilt range is refused, and nothing is written.
  const double backwards[2] = {6.0, 0.0};
  std::vector<double> untouched = tilt;
  ZELK_OPTIMISE(&v.speed, &nArrays, &nBoxes, v.packed[0].data(), hang, &optimise, backwards, &nSamples,
                v.xy.data(), v.line.data(), &nLines, v.weight.data(), ref, &v.nBands, &v.nFreqs,
                v.bandFreqs.data(), &slope, &nSplays, v.splays.data(), &threads, &maxEvaluations, nullptr, nullptr,
                tilt.data(), splay.data(), objectives.data(), &evaluations, &status);
  EXPECT_EQ(status, ZELK_OPTIMISE_BAD_INPUT);
  EXPECT_EQ(tilt, untouched);
  EXPECT_EQ(evaluations, 0);
}

}  // namespace
}  // namespace zelk
