// The map in three dimensions against the section: the time per source term of the 3-D kernel
// (ZELK_CONTOUR_SPL_3D's) against the section's extended kernel (ZELK_CONTOUR_SPL_MODEL's) with
// the same model (air from the conditions, calibrated boxes, a reflecting floor, a vertical
// polar or cardioid), one thread, each kernel the CPU runs, the maps taking turns in one process
// so that the ratio holds on a shared machine; the same in a venue of six solid lines (occlusion:
// in three dimensions each stands for a solid across the room), against the same maps without
// them and against the section's with them; then the scene of a plane of 100 000 receivers
// under a left and a right hang of 16 boxes, on the given number of threads (0: all).
// Usage: bench_map3d [threads]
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
#include "prediction/map/spl_map3d.h"
#include "prediction/model/spl_model.h"
#include "runtime/fp_environment.h"
#include "zelk/exports.h"

namespace {

using namespace zelk;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Check(bool ok) {
  if (!ok) {
    std::fprintf(stderr, "out of memory\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t threads = argc > 1 ? std::atoi(argv[1]) : 0;
  // Two of the shared hangs from 9 m.
  const bench::ModelScene scene(2);
  const int32_t nBoxes = bench::Hang::kBoxes;
  const double speed = 343.0, x0 = 0.0, y0 = 9.0;
  X_SPARRAYINIT();
  for (int32_t reg : {1, 2}) X_SPARRAY(&speed, &reg, &nBoxes, scene.hang.boxes.data(), &x0, &y0);
  int32_t nPoints = 0;
  for (int r = 0; r < 2; ++r) {
    for (const SourcePoint& p : Library().registers[r].points) nPoints += p.active != 0 ? 1 : 0;
  }

  const int32_t nBands = bench::kBands, nFreqs = bench::kFreqsPerBand;
  const std::vector<double> freqs = bench::BandFrequencies();
  const std::vector<double>& angles = scene.angles;
  const std::vector<double>& polarDb = scene.polarDb;
  const ModelOptions& options = scene.polar;
  const ModelOptions& cardioid = scene.cardioid;
  // The shared venue of six solid lines (bench_model's).
  const bench::SolidVenue venue;
  const ModelOptions occluded = venue.Around(options);
  Placements omni{};
  omni.arrays[0] = ArrayPlacement{-6.0, 8.0, 0.0, Directivity::kOmni, 0, nullptr, nullptr};
  omni.arrays[1] = ArrayPlacement{6.0, -8.0, 0.0, Directivity::kOmni, 0, nullptr, nullptr};
  Placements card = omni, polar = omni;
  for (int r = 0; r < 2; ++r) {
    card.arrays[r].horizontal = Directivity::kCardioid;
    polar.arrays[r] = ArrayPlacement{omni.arrays[r].z, omni.arrays[r].azimuthDeg, 0.0, Directivity::kPolar,
                                     static_cast<int32_t>(angles.size()), angles.data(), polarDb.data()};
  }

  // The same 3200 receivers in the section (x, y) and across the room (x, y, z).
  const int gridX = 80, gridY = 40;
  std::vector<float> recvXY, recvXYZ;
  for (int j = 0; j < gridY; ++j) {
    for (int i = 0; i < gridX; ++i) {
      const float x = bench::GridX(i, gridX), y = bench::GridY(j, gridY);
      recvXY.insert(recvXY.end(), {x, y});
      recvXYZ.insert(recvXYZ.end(), {x, y, static_cast<float>(-15.0 + 30.0 * ((i * 7 + j * 3) % 41) / 40.0)});
    }
  }
  const int32_t nRecv = gridX * gridY;
  const double terms = 2.0 * nRecv * static_cast<double>(nPoints) * nBands * nFreqs;  // points and images
  std::printf("scene: %d receivers, %d points in two hangs (and as many images), %d frequencies\n", nRecv, nPoints,
              nBands * nFreqs);
  LibraryState& lib = Library();
  std::vector<double> out(static_cast<std::size_t>(nRecv) * nBands);
  FpEnvironmentGuard guard;  // as inside the exported operations
  auto section = [&](SplKernel k, const ModelOptions& o) {
    const auto start = std::chrono::steady_clock::now();
    Check(ContourSplWith(k, 1, nRecv, nBands, nFreqs, recvXY.data(), freqs.data(), out.data(), lib.registers,
                         lib.model, lib.splTables, nullptr, &o));
    return Seconds(std::chrono::steady_clock::now() - start);
  };
  auto space = [&](SplKernel k, const ModelOptions& o, const Placements& p) {
    const auto start = std::chrono::steady_clock::now();
    Check(ContourSpl3d(k, SplThreading{1, kSplMinTermsPerThread}, nRecv, nBands, nFreqs, recvXYZ.data(), freqs.data(),
                       out.data(), lib.registers, lib.model, lib.splTables, nullptr, &o, p));
    return Seconds(std::chrono::steady_clock::now() - start);
  };
  double worst = 0.0, worstSolid = 0.0;
  for (SplKernel kernel : {SplKernel::kPortable, SplKernel::kAvx2Fma, SplKernel::kAvx512}) {
    if (!SplKernelSupported(kernel)) continue;
    const char* name = SplKernelName(kernel);
    struct Row {
      const char* what;
      const ModelOptions* options;
      const Placements* placements;  // null: the section
      int base;                      // the row it is measured against
      int bare;                      // with solid lines: the same map without them (else -1)
      double best;
    } rows[] = {{"section, vertical polar", &options, nullptr, 0, -1, 1e300},
                {"3-D, vertical polar, horizontal omni", &options, &omni, 0, -1, 1e300},
                {"3-D, vertical polar, horizontal cardioid", &options, &card, 0, -1, 1e300},
                {"3-D, vertical polar, horizontal polar", &options, &polar, 0, -1, 1e300},
                {"section, vertical cardioid", &cardioid, nullptr, 4, -1, 1e300},
                {"3-D, vertical cardioid, horizontal cardioid", &cardioid, &card, 4, -1, 1e300},
                {"section, vertical polar, 6 solid", &occluded, nullptr, 6, 0, 1e300},
                {"3-D, vertical polar, horizontal omni, 6 solid", &occluded, &omni, 6, 1, 1e300},
                {"3-D, vertical polar, horizontal cardioid, 6 solid", &occluded, &card, 6, 2, 1e300}};
    for (int r = 0; r < 5; ++r) {  // best of five, taking turns
      for (Row& row : rows) {
        const double t = row.placements ? space(kernel, *row.options, *row.placements) : section(kernel, *row.options);
        row.best = std::min(row.best, t);
      }
    }
    for (const Row& row : rows) {
      const double ratio = row.best / rows[row.base].best;
      std::printf("%-9s %-50s %6.2f ns/term  %.2f x the section's", name, row.what, row.best / terms * 1e9, ratio);
      if (row.bare >= 0) {
        const double solid = row.best / rows[row.bare].best;
        std::printf("  %.2f x without the solid lines", solid);
        if (row.placements) worstSolid = std::max(worstSolid, solid);
      }
      std::printf("\n");
      if (row.placements) worst = std::max(worst, ratio);
    }
  }
  std::printf("result: worst_ratio_3d=%.3f\n", worst);
  std::printf("result: worst_ratio_3d_solid=%.3f\n", worstSolid);

  // A plane of 100 000 receivers (400 x 250 over 40 m x 25 m at ear height) under both hangs.
  std::vector<float> plane;
  for (int j = 0; j < 250; ++j) {
    for (int i = 0; i < 400; ++i) {
      plane.insert(plane.end(), {static_cast<float>(3.0 + 0.1 * i), 1.2f, static_cast<float>(-12.5 + 0.1 * j)});
    }
  }
  const int32_t nPlane = 100000;
  std::vector<double> planeOut(static_cast<std::size_t>(nPlane) * nBands);
  const auto start = std::chrono::steady_clock::now();
  Check(ContourSpl3d(SplBestKernel(), SplThreading{threads, kSplMinTermsPerThread}, nPlane, nBands, nFreqs,
                     plane.data(), freqs.data(), planeOut.data(), lib.registers, lib.model, lib.splTables,
                     &lib.lastMap, &options, card));
  const double t = Seconds(std::chrono::steady_clock::now() - start);
  std::printf("plane of %d receivers, two 16-box hangs, %d frequencies, all options: %.2f s on %d threads (%s)\n",
              nPlane, nBands * nFreqs, t, lib.lastMap.workers, SplKernelName(SplBestKernel()));
  std::printf("result: plane_seconds=%.3f\n", t);
  return 0;
}
