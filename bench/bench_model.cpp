// Extended SPL map benchmark: the time per source term of the map with every option of the model
// on (air absorption from the conditions, a measured polar per band, calibrated boxes, a
// reflecting floor whose image sources count as sources of their own) against the plain model's
// fast map on the same receivers, one thread, each kernel the CPU runs; and the same map in a
// venue of six solid lines (occlusion) against it without them. The maps run in turns in one
// process, so the ratios hold on a shared machine.
// Usage: bench_model [receivers-x receivers-y]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "arraymodel/box_record.h"
#include "bench/bench_scene.h"
#include "boundary/library_state.h"
#include "prediction/map/spl_fast.h"
#include "prediction/map/spl_map.h"
#include "prediction/model/spl_model.h"
#include "runtime/fp_environment.h"
#include "zelk/exports.h"

namespace {

using namespace zelk;

constexpr double kMetreSpeed = 343.0;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double TimeOnce(SplKernel kernel, const ModelOptions* options, const std::vector<float>& recvXY,
                const std::vector<double>& freqs, int32_t nBands, int32_t nFreqs, std::vector<double>& out) {
  LibraryState& lib = Library();
  const int32_t nRecv = static_cast<int32_t>(recvXY.size() / 2);
  out.assign(static_cast<std::size_t>(nRecv) * static_cast<std::size_t>(nBands), 0.0);
  FpEnvironmentGuard guard;  // as inside the exported operation
  const auto start = std::chrono::steady_clock::now();
  if (!ContourSplWith(kernel, 1, nRecv, nBands, nFreqs, recvXY.data(), freqs.data(), out.data(), lib.registers,
                      lib.model, lib.splTables, nullptr, options)) {
    std::fprintf(stderr, "out of memory\n");
    std::exit(1);
  }
  return Seconds(std::chrono::steady_clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int gridX = argc > 2 ? std::atoi(argv[1]) : 80;
  const int gridY = argc > 2 ? std::atoi(argv[2]) : 40;

  // The shared hang from 10 m.
  const bench::ModelScene scene(1);
  const int32_t nBoxes = bench::Hang::kBoxes;
  const double speed = kMetreSpeed, x0 = 0.0, y0 = 10.0;
  const int32_t reg = 1;
  X_SPARRAYINIT();
  X_SPARRAY(&speed, &reg, &nBoxes, scene.hang.boxes.data(), &x0, &y0);
  int32_t nPoints = 0;
  for (const SourcePoint& p : Library().registers[0].points) nPoints += p.active != 0 ? 1 : 0;

  // Receivers over 2 ... 60 m by 0 ... 12 m; eight octave bands of five frequencies.
  std::vector<float> recvXY;
  for (int j = 0; j < gridY; ++j) {
    for (int i = 0; i < gridX; ++i) recvXY.insert(recvXY.end(), {bench::GridX(i, gridX), bench::GridY(j, gridY)});
  }
  const int32_t nBands = bench::kBands, nFreqs = bench::kFreqsPerBand;
  const std::vector<double> freqs = bench::BandFrequencies();
  const ModelOptions& options = scene.polar;
  const ModelOptions& cardioid = scene.cardioid;
  const bench::SolidVenue venue;
  const ModelOptions occluded = venue.Around(options);
  // Occlusion alone: the free-field points in the same venue, no image.
  const ModelOptions solidOnly = venue.Around(ModelOptions{});

  const int32_t nRecv = static_cast<int32_t>(recvXY.size() / 2);
  const double plainTerms = static_cast<double>(nRecv) * nPoints * nBands * nFreqs;
  const double modelTerms = 2.0 * plainTerms;  // each point and its image
  std::printf("scene: %d receivers, %d points (and as many images), %d frequencies\n", nRecv, nPoints,
              nBands * nFreqs);

  std::vector<double> out;
  double worst = 0.0, worstOcclusion = 0.0;
  for (SplKernel kernel : {SplKernel::kPortable, SplKernel::kAvx2Fma, SplKernel::kAvx512}) {
    if (!SplKernelSupported(kernel)) continue;
    const char* name = SplKernelName(kernel);
    // Best of five, the maps taking turns.
    double tPlain = 1e300, tPolar = 1e300, tCardioid = 1e300, tOccluded = 1e300, tSolidOnly = 1e300;
    for (int r = 0; r < 5; ++r) {
      tPlain = std::min(tPlain, TimeOnce(kernel, nullptr, recvXY, freqs, nBands, nFreqs, out));
      tPolar = std::min(tPolar, TimeOnce(kernel, &options, recvXY, freqs, nBands, nFreqs, out));
      tCardioid = std::min(tCardioid, TimeOnce(kernel, &cardioid, recvXY, freqs, nBands, nFreqs, out));
      tOccluded = std::min(tOccluded, TimeOnce(kernel, &occluded, recvXY, freqs, nBands, nFreqs, out));
      tSolidOnly = std::min(tSolidOnly, TimeOnce(kernel, &solidOnly, recvXY, freqs, nBands, nFreqs, out));
    }
    const double perPlain = tPlain / plainTerms;
    const double perPolar = tPolar / modelTerms;
    const double perCardioid = tCardioid / modelTerms;
    std::printf("%-9s plain model      %7.2f ns/term (%.3f s)\n", name, perPlain * 1e9, tPlain);
    std::printf("%-9s all on, polar    %7.2f ns/term (%.3f s)  %.2f x plain per term\n", name, perPolar * 1e9,
                tPolar, perPolar / perPlain);
    std::printf("%-9s all on, cardioid %7.2f ns/term (%.3f s)  %.2f x plain per term\n", name, perCardioid * 1e9,
                tCardioid, perCardioid / perPlain);
    const double perOccluded = tOccluded / modelTerms;
    std::printf("%-9s all on, 6 solid  %7.2f ns/term (%.3f s)  %.2f x all on without them\n", name,
                perOccluded * 1e9, tOccluded, perOccluded / perPolar);
    worst = std::max(worst, std::max(perPolar, perCardioid) / perPlain);
    const double perSolidOnly = tSolidOnly / plainTerms;
    std::printf("%-9s 6 solid alone    %7.2f ns/term (%.3f s)  %.2f x plain per term\n", name, perSolidOnly * 1e9,
                tSolidOnly, perSolidOnly / perPlain);
    worstOcclusion = std::max(worstOcclusion, std::max(perOccluded / perPolar, perSolidOnly / perPlain));
  }
  std::printf("result: worst_ratio=%.3f occlusion_ratio=%.3f\n", worst, worstOcclusion);
  return 0;
}
