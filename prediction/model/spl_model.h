// The extended SPL map: the plain model's coherent sum of point sources with, as options, the
// absorption of the air on every path, the directivity of each array's boxes, a calibration of
// each box's level, and a flat reflecting floor as coherent image sources.
//
// Per term (point or image i, receiver, frequency cell c of band j) the amplitude is
//   w_i / d * unitScale * D_i * 2^(G_ij - beta_c d)
// with d the path length, D_i the cardioid factor (1 + cos phi) / 2 (1 for other directivities),
// G_ij the base-2 log of the product of the box's calibration factor, of the measured polar's
// level at phi and of the floor's reflection factor (images only), beta_c the air's attenuation
// in base-2 logs of amplitude per length unit (alpha in dB times log2(10) / 20). phi is the angle of the path from the box's axis at the point.
//
// Solid lines (occlusion): polylines that sound does not pass. A source-receiver path that
// crosses one (strictly between its ends; touching a line at the receiver or the source is not a
// crossing) is shadowed: its term is diffracted over the lines' edges as the barrier term of ISO
// 9613-2 (single diffraction, C2 = 20, C3 = 1, no meteorological factor) says,
//   Dz = 10 log10(3 + 20 z / lambda) dB, at most 20 dB (25 dB where two or more lines block),
// z the detour over the edges: per blocking line, the least over its two ends E of
// |S E| + |E R| - |S R|, summed over the lines that block. The shadowed term keeps its 1 / d and
// its air loss over the straight path d, takes the amplitude factor 10^(-Dz / 20) per frequency
// and the phase of the path over the edges, d + z. At the shadow's boundary (z = 0) the loss is
// 10 log10(3) = 4.77 dB. A floor image's path is tested against the lines mirrored in the floor
// as well (its leg before the reflection), and a line lying in the floor's plane is the reflecting
// floor itself: the image's path meets it where it reflects, which is no shadow.
#pragma once

#include <cstdint>
#include <memory>

#include "arraymodel/source_point.h"
#include "prediction/model/air_absorption.h"
#include "prediction/numbers/venue.h"

namespace zelk {

enum class Directivity : int32_t {
  kOmni = 0,      // every direction alike
  kCardioid = 1,  // (1 + cos phi) / 2 in amplitude: nothing straight back
  kPolar = 2,     // a measured polar table per band
};

// How the air is taken into account.
enum class AirAbsorption : int32_t {
  kOff = 0,
  kCoefficients = 1,  // dB per length unit given per frequency cell
  kConditions = 2,    // computed from temperature, humidity and pressure (ISO 9613-1)
};

// What one register's array adds to the plain model. Arrays are the host's, 1-based in their
// documentation and first index fastest.
struct RegisterModel {
  Directivity directivity;
  int32_t nBoxes;               // entries per band of axisDeg and sensitivityDb; covers every active point's box
  const double* axisDeg;        // nBoxes: direction of each box's axis, degrees from +x toward +y (null: omni only)
  const double* sensitivityDb;  // (nBoxes, nBands): dB SPL at 1 m on axis of the box alone, or null
  int32_t nPolarAngles;         // kPolar: at least 2
  const double* polarAngleDeg;  // nPolarAngles, rising from -180 to 180 (positive toward +y of the axis)
  const double* polarDb;        // (nPolarAngles, nBands): level against angle, dB
};

// The options of one map. All zero (and null) is the plain model.
struct ModelOptions {
  AirAbsorption air;
  const double* airDbPerUnit;  // kCoefficients: (nBands, nFreqs), dB per host length unit, >= 0
  AirConditions conditions;    // kConditions
  double metresPerUnit;        // the host unit in metres: for kConditions and calibrated boxes
  int32_t floor;               // 1: a reflecting floor
  double floorY;               // its height, host length unit
  const double* floorReflection;  // nBands pressure reflection factors, 0 ... 1
  RegisterModel registers[kRegisters];
  int32_t nSolidLines;            // solid polylines (0: no occlusion)
  const int32_t* solidPoints;     // nSolidLines: points of each line, at least 2
  const double* solidXY;          // the lines' (x, y) points one line after the other, host length unit
};

// What is wrong with a set of options, in the order checked; kNone when they can be used.
enum class ModelFault : int32_t {
  kNone,
  kAir,          // coefficients missing, negative or not finite; conditions out of range
  kUnit,         // metresPerUnit missing or not a positive number where it is needed
  kFloor,        // height not finite, reflection missing or outside 0 ... 1
  kDirectivity,  // unknown kind, axes missing or not finite
  kPolar,        // table missing, angles not rising from -180 to 180 in hundredths of a degree, levels not finite
  kBoxes,        // an active point's box outside 1 ... nBoxes, a sensitivity not finite
  kLevels,       // a polar level or a sensitivity beyond kModelLevelLimitDb either way
  kSolid,        // solid lines missing, of fewer than 2 points, more than kMaxSolidPoints in all, not finite
};

// Largest polar level or sensitivity, up or down, in dB: far beyond any loudspeaker's, and well
// within what the kernel's powers of 2 hold (kModelGainLimit), so that no level is cut silently.
inline constexpr double kModelLevelLimitDb = 1000.0;

// The most points of all solid lines together: far more than a section's walls and tiers.
inline constexpr int32_t kMaxSolidPoints = 100000;

// Checks options against the registers in use before anything is computed.
ModelFault CheckModelOptions(const ModelOptions& options, int32_t nBands, int32_t nFreqs,
                             const ArrayRegister (&registers)[kRegisters]);

// Whether the options change anything: false for the plain model.
bool ModelOptionsUsed(const ModelOptions& options);

// The calibration factor of a box of nPoints points of weight 1 that makes it read sensitivityDb
// on its axis in the far field: there the points add in phase to nPoints * unitScale / r at
// distance r (host units, amplitude 1 at 1 ft from a point of weight 1), and the box must read
// sensitivityDb - 20 log10(r metresPerUnit / 1 m), so the factor is
//   10^(sensitivityDb / 20) / (nPoints unitScale metresPerUnit).
// The point weights (the box's gain) multiply it as before.
double CalibrationFactor(double sensitivityDb, int32_t nPoints, double unitScale, double metresPerUnit);

// ---- the prepared form the kernels read ----

// How each term's amplitude is formed, from the cheapest.
enum class ModelTermKind : int32_t {
  kPlain,  // w / d * unitScale * D: no per-band factor
  kBand,   // times 2^G_j per band
  kAir,    // times 2^(G_j - beta_c d) per cell
};

// A model point, parallel to the active point list.
struct ModelPoint {
  double axisX;     // unit vector of the box's axis
  double axisY;
  int32_t kind;     // Directivity
  int32_t polar;    // register index of its polar table, or -1
  int32_t gainRow;  // row of ModelJob::gainLog (nBands entries), or -1 for none
  int32_t pad;
};

// A register's polar table for the kernel: the levels as base-2 logs of amplitude (dB log2(10)
// / 20), band by band, on a uniform grid of angles whose step divides every step of the table, so
// that linear interpolation on the grid is the table's own.
struct ModelPolar {
  int32_t nGrid;           // grid angles from -180 to 180
  double perStep;          // grid steps per degree
  const double* base;      // (nGrid, nBands), angle fastest: the level at each grid angle
  const double* slope;     // (nGrid, nBands): the rise to the next grid angle (0 at the last)
};

// The table's angles lie on multiples of this many degrees (the grid's finest step).
inline constexpr double kPolarResolutionDeg = 0.01;

// Whether a polar table can be used: at least 2 rows, angles rising from -180 to 180 on whole
// hundredths of a degree, every level of the (n, nBands) table finite.
bool PolarTableUsable(int32_t n, const double* angleDeg, const double* db, int32_t nBands);

// Doubles that a usable table takes on its grid (base and slope).
std::size_t PolarGridDoubles(int32_t n, const double* angleDeg, int32_t nBands);

// A usable table laid out on its grid in storage (PolarGridDoubles of it).
ModelPolar PolarGridOf(int32_t n, const double* angleDeg, const double* db, int32_t nBands, double* storage);

// Largest gain, up or down, as a base-2 log, that a box's calibration with the floor's factor, or
// a polar's level, brings into the kernel's power of 2 (each within 400 of its range of 1020):
// some 2400 dB. A floor that reflects nothing takes -400 (2^-400 is some 1e-120).
inline constexpr double kModelGainLimit = 400.0;

// A solid line for the kernel: its segments, its two ends (the edges a shadowed path bends
// over) and its bounding box (a group of paths that cannot reach the box skips the line).
struct SolidLine {
  int32_t firstSegment;
  int32_t nSegments;
  double endX[2];
  double endY[2];
  double minX, maxX, minY, maxY;
};

// The solid lines one kind of path is tested against: segments as (x0, y0, x1 - x0, y1 - y0).
struct SolidSet {
  int32_t nLines;
  const SolidLine* lines;
  const double* segments;
};

// Decibels of the barrier term's cap as amplitude factors: 10^(-20 / 20) and 10^(-25 / 20).
inline constexpr double kBarrierFloorSingle = 0.1;
inline constexpr double kBarrierFloorMultiple = 0.056234132519034911;
// kPathEndTolerance: prediction/numbers/venue.h (the venue's outline tests a path as the model does).

struct ModelJob {
  ModelTermKind termKind;
  const ModelPoint* points;
  const double* gainLog;        // rows of nBands: log2 of the calibration factor
  ModelPolar polar[kRegisters];
  int32_t floor;
  double floorY;
  const double* floorLog;       // nBands: log2 of the reflection factor (-kModelGainLimit for 0)
  const double* liveBeta;       // per live cell: the air's loss, log2 of amplitude per length unit (kAir)
  double maxBeta;               // the largest of them
  const int32_t* liveBand;      // per live cell: its band
  int32_t nBands;
  int32_t occlusion;            // 1: solid lines shadow the paths
  SolidSet direct;              // the lines, for the paths from the points
  SolidSet image;               // for the images' paths: the lines and their mirrors, without the floor's own
};

// The heap behind a ModelJob.
struct ModelWork {
  std::unique_ptr<ModelPoint[]> points;
  std::unique_ptr<double[]> gainLog;
  std::unique_ptr<double[]> polarLog;
  std::unique_ptr<double[]> floorLog;
  std::unique_ptr<double[]> liveBeta;
  std::unique_ptr<int32_t[]> liveBand;
  std::unique_ptr<SolidLine[]> solidLines;   // the direct set's lines, then the image set's
  std::unique_ptr<double[]> solidSegments;   // likewise
};

// Builds the job for the active points (origin: each one's table index, register fastest) and
// the live cells (liveOfCell: per cell its live index or -1). The options are checked. Returns
// false when memory cannot be had.
bool PrepareModelJob(const ModelOptions& options, const int32_t* origin, int32_t nActive,
                     const ArrayRegister (&registers)[kRegisters], double unitScale, const double* bandFreqs,
                     int32_t nBands, int32_t nFreqs, const int32_t* liveOfCell, ModelWork& work, ModelJob& job);

// Doubles of per-worker scratch the model kernel needs besides the accumulators.
inline std::size_t ModelScratchDoubles(int32_t nBands) { return 8 * static_cast<std::size_t>(nBands); }

}  // namespace zelk
