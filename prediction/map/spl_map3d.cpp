#include "prediction/map/spl_map3d.h"

#include <cmath>
#include <cstddef>
#include <new>

#include "prediction/map/sincos.h"

namespace zelk {

namespace {

// pi / 180 rounded to nearest.
inline constexpr double kRadiansPerDegree = 0.017453292519943295;

}  // namespace

PlacementFault CheckPlacement(const ArrayPlacement& a, int32_t nBands) {
  if (!std::isfinite(a.z) || !std::isfinite(a.azimuthDeg) || !std::isfinite(a.pivotX)) {
    return PlacementFault::kPlacement;
  }
  const Directivity h = a.horizontal;
  if (h != Directivity::kOmni && h != Directivity::kCardioid && h != Directivity::kPolar) {
    return PlacementFault::kPlacement;
  }
  if (h == Directivity::kPolar && !PolarTableUsable(a.nPolarAngles, a.polarAngleDeg, a.polarDb, nBands)) {
    return PlacementFault::kPolar;
  }
  return PlacementFault::kNone;
}

PlacementFault CheckPlacements(const Placements& placements, int32_t nBands,
                               const ArrayRegister (&registers)[kRegisters]) {
  for (int r = 0; r < kRegisters; ++r) {
    if (registers[r].inUse == 0) continue;
    const PlacementFault fault = CheckPlacement(placements.arrays[r], nBands);
    if (fault != PlacementFault::kNone) return fault;
  }
  return PlacementFault::kNone;
}

void CosSinDeg(double degrees, double& cosOut, double& sinOut, double& cosMinus1Out) {
  // The portable kernel's sine and cosine: no fused multiply-add, the same bits on every CPU (the
  // C library's last bit is not). cos a - 1 = -2 sin^2(a / 2) keeps its digits for small angles.
  // Whole turns off first (fmod is exact, and odd: a turn of -a is the mirror of a's).
  const double turned = std::fmod(degrees, 360.0);
  const double angles[2] = {turned * kRadiansPerDegree, turned * 0.5 * kRadiansPerDegree};
  double s[2], c[2];
  SinCosPortable(angles, 2, s, c);
  cosOut = c[0];
  sinOut = s[0];
  cosMinus1Out = -2.0 * (s[1] * s[1]);
}

bool PrepareMap3dJob(const Placements& placements, const int32_t* origin, int32_t nActive, int32_t nBands,
                     const ArrayRegister (&registers)[kRegisters], const float* recvZ, Map3dWork& work,
                     Map3dJob& job) {
  std::size_t polarEntries = 0;
  for (int r = 0; r < kRegisters; ++r) {
    const ArrayPlacement& a = placements.arrays[r];
    if (registers[r].inUse != 0 && a.horizontal == Directivity::kPolar) {
      polarEntries += PolarGridDoubles(a.nPolarAngles, a.polarAngleDeg, nBands);
    }
  }
  work.polarLog.reset(new (std::nothrow) double[polarEntries + 1]);
  if (!work.polarLog) return false;

  std::size_t polarAt = 0;
  job.anyPolar = false;
  job.recvZ = recvZ;
  int32_t p = 0;
  for (int r = 0; r < kRegisters; ++r) {
    PreparedPlacement& out = job.arrays[r];
    out = PreparedPlacement{};
    out.polar = ModelPolar{0, 0.0, nullptr, nullptr};
    // The active points come register by register (origin: register fastest).
    out.firstPoint = p;
    while (p < nActive && origin[p] % kRegisters == r) ++p;
    out.endPoint = p;
    if (registers[r].inUse == 0) continue;
    const ArrayPlacement& a = placements.arrays[r];
    out.horizontal = static_cast<int32_t>(a.horizontal);
    out.pivotX = a.pivotX;
    out.z = a.z;
    CosSinDeg(a.azimuthDeg, out.cosA, out.sinA, out.cosAMinus1);
    if (a.horizontal == Directivity::kPolar) {
      job.anyPolar = true;
      out.polar = PolarGridOf(a.nPolarAngles, a.polarAngleDeg, a.polarDb, nBands, work.polarLog.get() + polarAt);
      polarAt += PolarGridDoubles(a.nPolarAngles, a.polarAngleDeg, nBands);
    }
  }
  return true;
}

}  // namespace zelk
