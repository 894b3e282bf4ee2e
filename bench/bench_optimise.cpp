// Optimiser benchmark: a 16-box hang over a floor, a raked tier and a balcony, four octave bands,
// the allowed splays of a typical rigging and a free tilt (the scene of
// examples/optimise_16_boxes.toml). Times the optimisation, reports evaluations per second, and
// runs a random search over the same designs with ten times the optimiser's evaluations, to show
// what the search buys. Usage: bench_optimise [threads]   (0 or none: every hardware thread)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "arraymodel/box_record.h"
#include "prediction/design/optimise.h"
#include "runtime/fp_environment.h"

namespace {

using namespace zelk;

constexpr int kBoxes = 16;


// Samples every 0.25 m along a polyline from its first corner, the last corner added when the
// length is not a whole number of steps, 1.2 m above it: as the design file's reader samples.
void AddLine(const std::vector<std::vector<double>>& corners, int32_t number, std::vector<float>& xy,
             std::vector<int32_t>& line) {
  constexpr double kStep = 0.25;
  std::vector<double> along{0.0};
  for (std::size_t c = 0; c + 1 < corners.size(); ++c)
    along.push_back(along.back() + std::hypot(corners[c + 1][0] - corners[c][0], corners[c + 1][1] - corners[c][1]));
  const double total = along.back();
  std::vector<double> s;
  for (int k = 0; k <= static_cast<int>(std::floor(total / kStep + 1e-9)); ++k) s.push_back(k * kStep);
  if (total - s.back() > 1e-9 * kStep) s.push_back(total);
  for (double at : s) {
    std::size_t c = 0;
    while (c + 2 < corners.size() && at > along[c + 1]) ++c;
    const double t = (at - along[c]) / (along[c + 1] - along[c]);
    xy.push_back(static_cast<float>(corners[c][0] + t * (corners[c + 1][0] - corners[c][0])));
    xy.push_back(static_cast<float>(corners[c][1] + t * (corners[c + 1][1] - corners[c][1]) + 1.2));
    line.push_back(number);
  }
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  FpEnvironmentGuard guard;  // as inside the exported operations
  const double kSpeed = 331.3 * std::sqrt(1.0 + 20.0 / 273.15);  // m/s at 20 degrees C, as the file's reader
  const int32_t threads = argc > 1 ? std::atoi(argv[1]) : 0;
  std::vector<unsigned char> records(kBoxes * kBoxRecordSize, 0);
  for (int b = 0; b < kBoxes; ++b)
    WriteBoxRecord(records.data() + b * kBoxRecordSize, BoxRecord{0.35, 0.0, 0.0, 0.0, 0.0, 1.0, 1});
  std::vector<float> xy;
  std::vector<int32_t> line;
  AddLine({{3.0, 0.0}, {20.0, 0.0}}, 1, xy, line);                   // floor
  AddLine({{21.0, 0.5}, {36.0, 7.0}}, 2, xy, line);                  // raked tier
  AddLine({{18.0, 6.0}, {24.0, 7.5}, {30.0, 9.0}}, 3, xy, line);      // balcony
  const std::vector<double> weights{1.0, 1.0, 1.0};
  // Octaves 500 Hz ... 4 kHz, three frequencies each (c 2^((k + 0.5) / 3 - 0.5)), band index fastest.
  const double centres[4] = {500.0, 1000.0, 2000.0, 4000.0};
  std::vector<double> freqs;
  for (int k = 0; k < 3; ++k)
    for (double c : centres) freqs.push_back(c * std::pow(2.0, (k + 0.5) / 3.0 - 0.5));
  const std::vector<double> splays{0, 0.5, 1, 2, 3, 4, 5, 6, 8, 10};

  OptimiseProblem q{};
  q.speed = kSpeed;
  q.nArrays = 1;
  q.arrays[0] = HangArray{kBoxes, records.data(), 0.0, 12.0, true, -5.0, 10.0};
  q.nSamples = static_cast<int32_t>(line.size());
  q.sampleXY = xy.data();
  q.sampleLine = line.data();
  q.nLines = 3;
  q.lineWeight = weights.data();
  q.refX = 0.0;
  q.refY = 12.0;
  q.nBands = 4;
  q.nFreqs = 3;
  q.bandFreqs = freqs.data();
  q.slope = -1.5;
  q.nSplays = static_cast<int32_t>(splays.size());
  q.splays = splays.data();
  q.threads = threads;
  const HangAngles file{{0.0}, std::vector<double>(kBoxes, 2.0)};

  const int32_t hw = static_cast<int32_t>(std::thread::hardware_concurrency());
  std::printf("scene: %d boxes, %d audience samples on 3 lines, 4 bands x 3 frequencies, %zu allowed splays, "
              "tilt -5 ... 10 deg; %d threads\n", kBoxes, q.nSamples, splays.size(), threads > 0 ? threads : hw);
  const auto start = std::chrono::steady_clock::now();
  const OptimiseResult r = Optimise(q, file);
  const double seconds = Seconds(std::chrono::steady_clock::now() - start);
  std::printf("optimiser: %d evaluations in %.3f s = %.0f evaluations/s\n", r.evaluations, seconds,
              r.evaluations / seconds);
  std::printf("objective (dB): file %.4f, constant splay %.4f, geometric %.4f, optimised %.4f\n",
              r.baselineObjective[0], r.baselineObjective[1], r.baselineObjective[2], r.objective);
  std::printf("chosen: tilt %.2f, splays", r.best.tilt[0]);
  for (double s : r.best.splay) std::printf(" %g", s);
  std::printf("\n");

  // Random search: uniform over the allowed splays and the tilt grid, fixed seed, each design put
  // in the rigging's order as the search's are, scored by the same objective (the search's level
  // reference given to the evaluator).
  const int64_t budget = 10 * static_cast<int64_t>(r.evaluations);
  std::mt19937_64 random(20261224);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(splays.size()) - 1);
  std::uniform_int_distribution<int> tiltStep(0, 1500);  // -5 ... 10 degrees in 0.01 steps
  DesignEvaluator evaluator(q);
  evaluator.SetLevelReference(r.levelReferenceDb);
  double best = INFINITY;
  const auto randomStart = std::chrono::steady_clock::now();
  for (int64_t done = 0; done < budget;) {
    std::vector<HangAngles> batch;
    for (int k = 0; k < 512 && done < budget; ++k, ++done) {
      HangAngles d{{-5.0 + tiltStep(random) * 0.01}, std::vector<double>(kBoxes)};
      for (double& s : d.splay) s = splays[pick(random)];
      MakeRiggable(q, d);
      batch.push_back(d);
    }
    std::vector<double> objective;
    evaluator.Evaluate(batch, objective);
    for (double v : objective) best = std::min(best, v);
  }
  const double randomSeconds = Seconds(std::chrono::steady_clock::now() - randomStart);
  std::printf("random search: %lld evaluations in %.3f s, best objective %.4f dB (optimiser %.4f dB: %s)\n",
              static_cast<long long>(budget), randomSeconds, best, r.objective,
              r.objective <= best ? "at least as good" : "WORSE");
  std::printf("result: optimise_s=%.3f evaluations=%d evaluations_per_s=%.0f objective=%.4f random_objective=%.4f\n",
              seconds, r.evaluations, r.evaluations / seconds, r.objective, best);

  // Over a plane: the hang as a left and a right pair (z -6 and 6, turned 8 degrees in), both
  // optimised, over the floor line and the stalls as a plane (x 3 ... 20, z -10 ... 10, every
  // 1 m at ear height), 2000 designs; then the same pair over the lines alone, for the planes' cost.
  std::vector<float> plane;
  std::vector<int32_t> planeLine;
  for (int i = 0; i <= 17; ++i)
    for (int k = 0; k <= 20; ++k) {
      plane.insert(plane.end(), {static_cast<float>(3.0 + i), 1.2f, static_cast<float>(-10.0 + k)});
      planeLine.push_back(4);
    }
  const std::vector<double> pairWeights{1.0, 1.0, 1.0, 1.0};
  Placements placements{};
  placements.arrays[0] = ArrayPlacement{-6.0, 8.0, 0.0, Directivity::kOmni, 0, nullptr, nullptr};
  placements.arrays[1] = ArrayPlacement{6.0, -8.0, 0.0, Directivity::kOmni, 0, nullptr, nullptr};
  OptimiseProblem pair = q;
  pair.nArrays = 2;
  pair.arrays[1] = q.arrays[0];
  pair.nLines = 4;
  pair.lineWeight = pairWeights.data();
  pair.maxEvaluations = 2000;
  const HangAngles pairFile{{0.0, 0.0}, std::vector<double>(2 * kBoxes, 2.0)};
  for (const bool withPlane : {true, false}) {
    OptimiseProblem run = pair;
    if (withPlane) {
      run.nPlaneSamples = static_cast<int32_t>(planeLine.size());
      run.planeXYZ = plane.data();
      run.planeLine = planeLine.data();
      run.placements = &placements;
      run.refZ = -6.0;
    }
    const auto pairStart = std::chrono::steady_clock::now();
    const OptimiseResult pr = Optimise(run, pairFile);
    const double pairSeconds = Seconds(std::chrono::steady_clock::now() - pairStart);
    const int32_t samples = run.nSamples + run.nPlaneSamples;
    std::printf("optimiser, left and right pair over %s: %d samples, %d evaluations in %.3f s = %.0f evaluations/s, "
                "%.1f ns a sample and design; objective %.4f (file %.4f)\n",
                withPlane ? "the lines and a plane" : "the lines alone", samples, pr.evaluations, pairSeconds,
                pr.evaluations / pairSeconds, 1e9 * pairSeconds / (static_cast<double>(pr.evaluations) * samples),
                pr.objective, pr.fileObjective);
  }
  return r.objective <= best ? 0 : 1;
}
