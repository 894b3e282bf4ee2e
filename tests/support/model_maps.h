// Records and map calls of the extended model, shared by the tests of the model, of the solid
// venue's shadows and of the map in three dimensions.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "prediction/map/spl_fast.h"
#include "zelk/exports.h"

namespace zelk::testing {

// What a map leaves in the cells it must not write (a blank receiver's, a refused call's).
inline constexpr double kUntouched = 12345.678;
inline constexpr double kPi = 3.14159265358979323846;

// A model record of the current version with every option off: the plain map's model.
ZelkModel PlainModel();

// A map record in three dimensions over `model` (null: the plain one), every array at z 0, not
// turned, horizontally omni.
ZelkMap3d PlainMap3d(const ZelkModel* model = nullptr);

// A model record with the given solid lines (x, y pairs per line); the record points into the
// vectors it keeps, so it must not be copied.
struct SolidRecord {
  ZelkModel m;
  std::vector<int32_t> counts;
  std::vector<double> xy;
  explicit SolidRecord(const std::vector<std::vector<double>>& lines);
  SolidRecord(const SolidRecord&) = delete;
  SolidRecord& operator=(const SolidRecord&) = delete;
};

// ZELK_CONTOUR_SPL_MODEL over (x, y) receivers, nRecv x nBands levels; kUntouched where it writes nothing.
std::vector<double> ModelMap(const ZelkModel& m, const std::vector<float>& recvXY, const std::vector<double>& freqs,
                             int32_t nBands, int32_t nFreqs);
// The same with one frequency per band.
std::vector<double> ModelMap(const ZelkModel& m, const std::vector<float>& recvXY, const std::vector<double>& freqs);

// ZELK_CONTOUR_SPL_3D over (x, y, z) receivers, nRecv x nBands levels; kUntouched where it writes nothing.
std::vector<double> Map3d(const ZelkMap3d& m, const std::vector<float>& recvXYZ, const std::vector<double>& freqs,
                          int32_t nBands, int32_t nFreqs);
// The same with one frequency per band.
std::vector<double> Map3d(const ZelkMap3d& m, const std::vector<float>& recvXYZ, const std::vector<double>& freqs);

// Two curved arrays in registers 1 and 3 (a hang of six boxes, and two boxes of which the second
// is inactive) in feet, nine receivers about them (one blank), and two bands of three
// frequencies, one of them 0.
struct MixedScene {
  std::vector<float> recv{10.0f, -3.0f, 25.5f, 4.0f, -2.0e6f, 0.0f, 3.0f, 12.0f, 40.0f, -8.0f, 0.5f, 1.0f,
                          7.0f, 7.0f, 60.0f, 2.0f, 15.0f, -12.0f};
  std::vector<double> freqs{125.0, 2000.0, 250.0, 0.0, 500.0, 8000.0};
  void Store() const;
};

// (x, y) pairs as (x, y, z) triples at one z.
std::vector<float> AtZ(const std::vector<float>& xy, float z);

// A map run by one kernel on a number of threads.
using KernelRun = std::function<std::vector<double>(SplKernel kernel, int32_t threads)>;

// Expects every kernel this machine has to give the portable kernel's one-thread levels within
// 1e-9 dB and its own one-thread bits on 2 and 5 threads, and with `avx512AsAvx2` the AVX-512
// kernel the AVX2 kernel's bits. Returns the portable kernel's levels on one thread.
std::vector<double> ExpectEveryKernelAgrees(const KernelRun& run, bool avx512AsAvx2);

// The barrier term of one edge, dB, for a detour z (length unit) at freq Hz and speed (length
// unit per second): 10 log10(3 + 20 z f / c), at most 20 dB (ISO 9613-2, single diffraction).
double BarrierDb(double z, double freq, double speed);

}  // namespace zelk::testing
