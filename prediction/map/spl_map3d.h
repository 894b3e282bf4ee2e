// The SPL map in three dimensions: each register's array keeps its points in its own vertical
// plane, that plane is placed by a lateral position and an azimuth about the vertical, and a
// horizontal directivity is added to the section's model (spl_model.h).
//
// Per array, a receiver (x, y, z) is taken into the array's plane: with e = (x - pivotX, z - z0)
// and a the azimuth,
//   u = x + (e_x (cos a - 1) + e_z sin a)    along the plane (the section's x; x itself at a = 0)
//   w = e_z cos a - e_x sin a                across it
// and a point at (px, py) of the array is at the distance sqrt((u - px)^2 + (y - py)^2 + w^2).
// The section's terms are formed from (u - px, y - py) as they are in the section, so a receiver
// with w = 0 and a = 0 gets them bit for bit; the horizontal pattern is taken at the bearing
// atan2(w, u - px).
//
// The model's solid lines stand for solids that run across the room (each line extruded along z):
// a path from a point in the room, (pivotX + (px - pivotX) cos a, py, z0 + (px - pivotX) sin a),
// or from its floor image, is shadowed where its projection on (x, y) crosses a line, and bends
// over the edge through the line's end parallel to z: sqrt((|S E| + |E R|)^2 + dz^2), the legs
// projected on (x, y), dz the offset across the room (spl_model_kernel.h's ShadowOfPaths).
#pragma once

#include <cstdint>
#include <memory>

#include "arraymodel/source_point.h"
#include "prediction/model/spl_model.h"

namespace zelk {

// Where one register's array stands, and its horizontal pattern.
struct ArrayPlacement {
  double z;            // lateral position of its plane at pivotX, host length unit
  double azimuthDeg;   // degrees about the vertical; positive turns +x toward +z
  double pivotX;       // x of the vertical line it turns about, host length unit
  Directivity horizontal;
  int32_t nPolarAngles;         // kPolar: a table as RegisterModel's
  const double* polarAngleDeg;
  const double* polarDb;        // (nPolarAngles, nBands)
};

struct Placements {
  ArrayPlacement arrays[kRegisters];
};

enum class PlacementFault : int32_t {
  kNone,
  kPlacement,  // z, azimuth or pivot not finite; unknown horizontal pattern
  kPolar,      // a horizontal table that the vertical polar's rules refuse
};

// Checks one array's placement.
PlacementFault CheckPlacement(const ArrayPlacement& placement, int32_t nBands);
// Checks the placements of the registers in use.
PlacementFault CheckPlacements(const Placements& placements, int32_t nBands,
                               const ArrayRegister (&registers)[kRegisters]);

// ---- the prepared form the kernels read ----

struct PreparedPlacement {
  int32_t firstPoint;  // the array's active points: job.points[firstPoint ... endPoint - 1]
  int32_t endPoint;
  int32_t horizontal;  // Directivity
  int32_t pad;
  double pivotX;
  double z;
  double cosA;         // cos a, sin a and cos a - 1 (as -2 sin^2(a / 2), without cancellation)
  double sinA;
  double cosAMinus1;
  ModelPolar polar;    // kPolar: the horizontal table on its grid (log2 of amplitude)
};

struct Map3dJob {
  PreparedPlacement arrays[kRegisters];
  const float* recvZ;  // nRecv float32: each receiver's z
  bool anyPolar;       // some array has a horizontal table: the terms need band factors
};

struct Map3dWork {
  std::unique_ptr<double[]> polarLog;
};

// The cosine and sine of an angle in degrees with the library's own portable sine and cosine
// (the same bits on every CPU): 0 degrees gives exactly 1 and 0.
void CosSinDeg(double degrees, double& cosOut, double& sinOut, double& cosMinus1Out);

// Builds the 3-D part of a job for the active points (origin as PrepareModelJob's, register
// fastest, in register order). Returns false when memory cannot be had.
bool PrepareMap3dJob(const Placements& placements, const int32_t* origin, int32_t nActive, int32_t nBands,
                     const ArrayRegister (&registers)[kRegisters], const float* recvZ, Map3dWork& work,
                     Map3dJob& job);

// Doubles of per-worker scratch the 3-D kernel needs besides the model kernel's.
inline std::size_t Map3dScratchDoubles(int32_t nBands) { return 8 * static_cast<std::size_t>(nBands); }

}  // namespace zelk
