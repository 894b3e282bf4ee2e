/*
 * Validates the optional settings of the level model (air absorption, floor, solid lines,
 * directivity, calibration) and flattens them into lookup tables for a job. CheckModelOptions has
 * to pass first, because PrepareModelJob and its helpers index, convert and divide on the strength
 * of its checks. PrepareModelJob sizes and allocates the buffers in ModelWork, fills them, and
 * leaves ModelJob with pointers into them, so the work object must outlive the job. Gains are held
 * as base-2 logs of amplitude, where factors combine by addition and a reflection of zero becomes
 * a large negative number.
 */
#include "prediction/model/spl_model.h"
#include "prediction/numbers/portable_math.h"

#include <cmath>
#include <cstddef>
#include <new>

namespace zelk {

namespace {

// Base-2 log of the amplitude factor of a level in dB: 10^(dB / 20) = 2^(dB log2(10) / 20).
inline constexpr double kLog2PerDb = 0.16609640474436813;  // log2(10) / 20

// With n = 0 this is true without touching values, so a null pointer is fine for an empty table.
bool AllFinite(const double* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// Levels in dB within kModelLevelLimitDb either way (they are finite already).
bool AllWithinLevelLimit(const double* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // Written as a negated comparison so that a NaN would fail as well.
    if (!(std::fabs(values[i]) <= kModelLevelLimitDb)) return false;
  }
  return true;
}

// Whether a register's model needs per-box data: axes or sensitivities.
bool NeedsBoxes(const RegisterModel& reg) {
  return reg.directivity != Directivity::kOmni || reg.sensitivityDb != nullptr;
}

// The table's angle i in hundredths of a degree from -180, when it is a whole number of them.
bool Hundredths(double angleDeg, int64_t& out) {
  // -180 degrees maps to 0, -179.5 to 50 and 180 to 36000.
  const double h = (angleDeg + 180.0) / kPolarResolutionDeg;
  // Only angles of the table's range can be one (36000 hundredths at most); far beyond it, or not
  // finite, the value would not even fit the int64 it is converted to.
  if (!(std::fabs(h) <= 1e9)) return false;
  // A decimal angle such as 0.1 has no exact binary form, so the quotient may miss its whole
  // number by rounding. The tolerance of 1e-6 of a step accepts that and still rejects an angle
  // between two hundredths.
  const double whole = std::round(h);
  if (!(std::fabs(h - whole) <= 1e-6)) return false;
  out = static_cast<int64_t>(whole);
  return true;
}

// The grid step of a checked table, in hundredths of a degree: the greatest common divisor of
// its steps.
int64_t GridStep(int32_t n, const double* angleDeg) {
  // Starting from 0 works because the divisor of any number and 0 is the number itself: the first
  // step is taken as it is. Angles -180, -90, 0, 45, 180 have steps 9000, 9000, 4500, 13500, which
  // give 4500.
  int64_t step = 0, previous = 0;
  for (int32_t i = 0; i < n; ++i) {
    int64_t h = 0;
    // The result is ignored because PolarTableUsable has accepted each angle. The same check makes
    // the angles strictly increasing, so the returned step is above 0 and callers may divide by
    // it.
    Hundredths(angleDeg[i], h);
    if (i > 0) {
      int64_t a = h - previous, b = step;
      while (b != 0) {
        const int64_t t = a % b;
        a = b;
        b = t;
      }
      step = a;
    }
    previous = h;
  }
  return step;
}

// Brings the -inf of log2(0) to a finite limit, so that differences and sums of gains stay finite.
// A NaN fails both comparisons and passes through unchanged.
double ClampGain(double g) { return g > kModelGainLimit ? kModelGainLimit : (g < -kModelGainLimit ? -kModelGainLimit : g); }

// Sensitivities of a register that is not in use do not count, so they do not make the unit length
// mandatory.
bool AnyCalibrated(const ModelOptions& o, const ArrayRegister (&registers)[kRegisters]) {
  for (int r = 0; r < kRegisters; ++r) {
    if (registers[r].inUse != 0 && o.registers[r].sensitivityDb != nullptr) return true;
  }
  return false;
}

}  // namespace

// Judges the options alone: a directivity or sensitivity counts even when its register is not in
// use. Any value other than the defaults counts, including an invalid one such as a negative line
// count.
bool ModelOptionsUsed(const ModelOptions& o) {
  if (o.air != AirAbsorption::kOff || o.floor != 0 || o.nSolidLines != 0) return true;
  for (const RegisterModel& reg : o.registers) {
    if (reg.directivity != Directivity::kOmni || reg.sensitivityDb != nullptr) return true;
  }
  return false;
}

// Reports the first fault in a fixed order: air, unit, floor, solid lines, then register by
// register. Each pointer is tested for null before it is read, and each count before it sizes a
// read.
ModelFault CheckModelOptions(const ModelOptions& o, int32_t nBands, int32_t nFreqs,
                             const ArrayRegister (&registers)[kRegisters]) {
  // A negative count is taken as zero, as converting it to size_t would give a huge length.
  const std::size_t bands = nBands > 0 ? static_cast<std::size_t>(nBands) : 0;
  const std::size_t cells = bands * (nFreqs > 0 ? static_cast<std::size_t>(nFreqs) : 0);
  switch (o.air) {
    case AirAbsorption::kOff:
      break;
    case AirAbsorption::kCoefficients:
      if (o.airDbPerUnit == nullptr || !AllFinite(o.airDbPerUnit, cells)) return ModelFault::kAir;
      for (std::size_t c = 0; c < cells; ++c) {
        // A negative coefficient would make sound grow with distance.
        if (o.airDbPerUnit[c] < 0.0) return ModelFault::kAir;
      }
      break;
    case AirAbsorption::kConditions:
      if (!AirConditionsUsable(o.conditions)) return ModelFault::kAir;
      break;
    default:
      return ModelFault::kAir;
  }
  // Coefficients are already given per unit of length, so they need no metresPerUnit. Air
  // conditions yield dB per metre and calibration refers to metres; both need the conversion.
  if ((o.air == AirAbsorption::kConditions || AnyCalibrated(o, registers)) &&
      !(std::isfinite(o.metresPerUnit) && o.metresPerUnit > 0.0)) {
    return ModelFault::kUnit;
  }
  if (o.floor != 0) {
    if (o.floor != 1 || !std::isfinite(o.floorY) || o.floorReflection == nullptr) return ModelFault::kFloor;
    for (std::size_t j = 0; j < bands; ++j) {
      // The negated form also rejects NaN.
      if (!(o.floorReflection[j] >= 0.0 && o.floorReflection[j] <= 1.0)) return ModelFault::kFloor;
    }
  }
  if (o.nSolidLines != 0) {
    if (o.nSolidLines < 0 || o.solidPoints == nullptr || o.solidXY == nullptr) return ModelFault::kSolid;
    int64_t total = 0;
    for (int32_t k = 0; k < o.nSolidLines; ++k) {
      // One point makes no segment, and the line builder relies on there being at least one.
      if (o.solidPoints[k] < 2) return ModelFault::kSolid;
      total += o.solidPoints[k];
      // Tested after each addition, so the 64-bit total stays small and bounds the read of solidXY
      // that follows.
      if (total > kMaxSolidPoints) return ModelFault::kSolid;
    }
    if (!AllFinite(o.solidXY, 2 * static_cast<std::size_t>(total))) return ModelFault::kSolid;
  }
  for (int r = 0; r < kRegisters; ++r) {
    // Registers not in use may hold anything; PrepareModelJob skips their tables too.
    if (registers[r].inUse == 0) continue;
    const RegisterModel& reg = o.registers[r];
    const Directivity d = reg.directivity;
    if (d != Directivity::kOmni && d != Directivity::kCardioid && d != Directivity::kPolar) {
      return ModelFault::kDirectivity;
    }
    if (!NeedsBoxes(reg)) continue;
    const std::size_t boxes = reg.nBoxes > 0 ? static_cast<std::size_t>(reg.nBoxes) : 0;
    if (d != Directivity::kOmni && (reg.axisDeg == nullptr || !AllFinite(reg.axisDeg, boxes))) {
      return ModelFault::kDirectivity;
    }
    if (d == Directivity::kPolar && !PolarTableUsable(reg.nPolarAngles, reg.polarAngleDeg, reg.polarDb, nBands)) {
      return ModelFault::kPolar;
    }
    if (reg.sensitivityDb != nullptr && !AllFinite(reg.sensitivityDb, boxes * bands)) return ModelFault::kBoxes;
    for (const SourcePoint& point : registers[r].points) {
      // Box numbers count from 1 and later index the per-box arrays as boxNumber - 1. Inactive
      // slots are not looked at, so their box number is free.
      if (point.active != 0 && (point.boxNumber < 1 || point.boxNumber > reg.nBoxes)) return ModelFault::kBoxes;
    }
    // Finite but extreme levels get a fault of their own. The test comes last because it depends
    // on the pointers and table sizes checked above.
    if ((d == Directivity::kPolar &&
         !AllWithinLevelLimit(reg.polarDb, static_cast<std::size_t>(reg.nPolarAngles) * bands)) ||
        (reg.sensitivityDb != nullptr && !AllWithinLevelLimit(reg.sensitivityDb, boxes * bands))) {
      return ModelFault::kLevels;
    }
  }
  return ModelFault::kNone;
}

// Accepts a table that covers the full circle from -180 to 180 in strictly rising hundredths of a
// degree. The conversions and divisions of GridStep and PolarGridOf depend on this.
bool PolarTableUsable(int32_t n, const double* angleDeg, const double* db, int32_t nBands) {
  if (n < 2 || angleDeg == nullptr || db == nullptr) return false;
  if (angleDeg[0] != -180.0 || angleDeg[n - 1] != 180.0) return false;
  // Starts below 0 so that the first angle, at 0 hundredths, counts as a rise.
  int64_t previous = -1;
  for (int32_t i = 0; i < n; ++i) {
    int64_t h = 0;
    // Equal neighbours are refused as well: they would make a segment of zero width, and the
    // interpolation divides by that width.
    if (!Hundredths(angleDeg[i], h) || h <= previous) return false;
    previous = h;
  }
  return AllFinite(db, static_cast<std::size_t>(n) * static_cast<std::size_t>(nBands > 0 ? nBands : 0));
}

// Room for two arrays, values and slopes, each with one row per band. A step of 4500 gives 36000 /
// 4500 + 1 = 9 grid angles, so 8 bands need 2 * 9 * 8 = 144 doubles. PrepareModelJob uses this
// both to allocate and to advance from table to table, so it must agree with the layout in
// PolarGridOf.
std::size_t PolarGridDoubles(int32_t n, const double* angleDeg, int32_t nBands) {
  return 2 * static_cast<std::size_t>(36000 / GridStep(n, angleDeg) + 1) * static_cast<std::size_t>(nBands);
}

// Resamples the table onto evenly spaced angles, so that an angle can be turned into an index
// without a search. The step divides every table angle, so each of them is a grid angle and no
// corner of the curve is lost. The result points into storage, which the caller keeps.
ModelPolar PolarGridOf(int32_t n, const double* angleDeg, const double* db, int32_t nBands, double* storage) {
  const std::size_t bands = static_cast<std::size_t>(nBands);
  const int64_t step = GridStep(n, angleDeg);
  const int32_t nGrid = static_cast<int32_t>(36000 / step + 1);
  double* base = storage;
  double* slope = base + static_cast<std::size_t>(nGrid) * bands;
  for (std::size_t j = 0; j < bands; ++j) {
    // Input levels lie band after band, n angles each; the output rows keep that order with nGrid
    // angles each.
    const double* levels = db + j * static_cast<std::size_t>(n);
    double* b = base + j * static_cast<std::size_t>(nGrid);
    int32_t i = 0;
    int64_t hi0 = 0, hi1 = 0;
    Hundredths(angleDeg[0], hi0);
    Hundredths(angleDeg[1], hi1);
    for (int32_t k = 0; k < nGrid; ++k) {
      const int64_t h = k * step;
      // Both the grid and the table rise, so i only moves forward within a band. The bound i < n -
      // 2 keeps angleDeg[i + 1] inside the table.
      while (h > hi1 && i < n - 2) {
        ++i;
        hi0 = hi1;
        Hundredths(angleDeg[i + 1], hi1);
      }
      // The table's own linear interpolation, at a grid angle of its segment i.
      const double frac = static_cast<double>(h - hi0) / static_cast<double>(hi1 - hi0);
      // Interpolates in dB first, then converts. Halfway between -6 and 0 dB, frac is 0.5, the
      // level -3 dB and the stored value about -0.498.
      b[k] = ClampGain((levels[i] + frac * (levels[i + 1] - levels[i])) * kLog2PerDb);
    }
    double* s = slope + j * static_cast<std::size_t>(nGrid);
    // Slopes are taken from the clamped values, so base plus slope lands on the next entry.
    for (int32_t k = 0; k + 1 < nGrid; ++k) s[k] = b[k + 1] - b[k];
    // No angle follows 180 degrees; a zero slope keeps the value there flat.
    s[nGrid - 1] = 0.0;
  }
  // The second field is grid intervals per degree: a step of 50 hundredths gives 2.
  return ModelPolar{nGrid, 100.0 / static_cast<double>(step), base, slope};
}

namespace {

// Appends one line (its n points at xy) to a set: its segments, ends and box. mirrorY: the
// floor's height to mirror the line in, or NaN for the line as it is.
void AddSolidLine(const double* xy, int32_t n, double mirrorBase, bool mirror, SolidLine* lines, int32_t& nLines,
                  double* segments, int32_t& nSegments) {
  // The flag alone decides; mirrorBase is read only when it is set, and is twice the floor's
  // height. With the floor at 1 the base is 2, and a point at height 3 goes to -1.
  auto y = [&](int32_t i) { return mirror ? mirrorBase - xy[2 * i + 1] : xy[2 * i + 1]; };
  SolidLine& line = lines[nLines++];
  // The index counts from the start of the segments array passed in, so each set must be used with
  // its own array.
  line.firstSegment = nSegments;
  line.nSegments = n - 1;
  line.endX[0] = xy[0];
  line.endY[0] = y(0);
  line.endX[1] = xy[2 * (n - 1)];
  line.endY[1] = y(n - 1);
  line.minX = line.maxX = xy[0];
  line.minY = line.maxY = y(0);
  for (int32_t i = 0; i < n; ++i) {
    line.minX = std::fmin(line.minX, xy[2 * i]);
    line.maxX = std::fmax(line.maxX, xy[2 * i]);
    line.minY = std::fmin(line.minY, y(i));
    line.maxY = std::fmax(line.maxY, y(i));
  }
  for (int32_t i = 0; i + 1 < n; ++i) {
    // A segment is four doubles: its start point, then the vector to the next point.
    double* seg = segments + 4 * static_cast<std::ptrdiff_t>(nSegments++);
    seg[0] = xy[2 * i];
    seg[1] = y(i);
    seg[2] = xy[2 * (i + 1)] - xy[2 * i];
    seg[3] = y(i + 1) - y(i);
  }
}

// Whether every point of a line lies in the floor's plane: the reflecting floor itself.
bool InFloorPlane(const double* xy, int32_t n, double floorY) {
  for (int32_t i = 0; i < n; ++i) {
    // Compared exactly: a line that leaves the plane by even the last bit is kept as an obstacle.
    if (xy[2 * i + 1] != floorY) return false;
  }
  return true;
}

// The solid sets of the paths from the points and from their images (see spl_model.h).
bool PrepareSolid(const ModelOptions& o, ModelWork& work, ModelJob& job) {
  // Both sets start empty, and the image set stays so when there is no floor.
  job.occlusion = o.nSolidLines > 0 ? 1 : 0;
  job.direct = SolidSet{0, nullptr, nullptr};
  job.image = SolidSet{0, nullptr, nullptr};
  if (job.occlusion == 0) return true;
  std::size_t points = 0;
  for (int32_t k = 0; k < o.nSolidLines; ++k) points += static_cast<std::size_t>(o.solidPoints[k]);
  // A line of m points has m - 1 segments. Lines of 3 and 5 points have 8 - 2 = 6, and the buffer
  // then has room for 18: 6 direct and up to 12 image segments.
  const std::size_t segments = points - static_cast<std::size_t>(o.nSolidLines);
  // The direct set, and the image set of at most twice as many lines.
  work.solidLines.reset(new (std::nothrow) SolidLine[3 * static_cast<std::size_t>(o.nSolidLines)]);
  work.solidSegments.reset(new (std::nothrow) double[4 * 3 * segments]);
  if (!work.solidLines || !work.solidSegments) return false;
  SolidLine* lines = work.solidLines.get();
  double* segs = work.solidSegments.get();
  int32_t nLines = 0, nSegments = 0;
  const double* xy = o.solidXY;
  for (int32_t k = 0; k < o.nSolidLines; ++k) {
    AddSolidLine(xy, o.solidPoints[k], 0.0, false, lines, nLines, segs, nSegments);
    xy += 2 * static_cast<std::ptrdiff_t>(o.solidPoints[k]);
  }
  job.direct = SolidSet{nLines, lines, segs};
  if (o.floor != 0) {
    // The image set sits behind the direct one in the same two buffers, with counters that restart
    // at 0.
    SolidLine* imageLines = lines + nLines;
    double* imageSegs = segs + 4 * static_cast<std::ptrdiff_t>(nSegments);
    int32_t nImage = 0, nImageSegments = 0;
    const double mirrorBase = 2.0 * o.floorY;
    xy = o.solidXY;
    for (int32_t k = 0; k < o.nSolidLines; ++k) {
      const int32_t n = o.solidPoints[k];
      // A path from an image source crosses the floor's plane, so the floor's own line would block
      // the reflection it produces. It remains in the direct set.
      if (!InFloorPlane(xy, n, o.floorY)) {
        // The straight path from an image stands for a path folded at the floor: the part beyond
        // the floor meets the mirrored obstacles, the rest the real ones. Hence each line goes in
        // twice.
        AddSolidLine(xy, n, 0.0, false, imageLines, nImage, imageSegs, nImageSegments);
        AddSolidLine(xy, n, mirrorBase, true, imageLines, nImage, imageSegs, nImageSegments);
      }
      xy += 2 * static_cast<std::ptrdiff_t>(n);
    }
    // Segments of each image line are numbered within the image set.
    job.image = SolidSet{nImage, imageLines, imageSegs};
  }
  return true;
}

}  // namespace

// Dividing by nPoints shares the box's amplitude among its points, so more points do not make it
// louder. An amplitude of 10 over 2 points with both scales at 1 gives 5 each. nPoints must not be
// 0; PrepareModelJob handles empty boxes itself.
double CalibrationFactor(double sensitivityDb, int32_t nPoints, double unitScale, double metresPerUnit) {
  return AmplitudeOfDb(sensitivityDb) / (static_cast<double>(nPoints) * unitScale * metresPerUnit);
}

// Returns false only when memory runs out; the job is then partly filled and must not be used.
// Existing buffers in work are replaced, which invalidates any job prepared from them earlier.
bool PrepareModelJob(const ModelOptions& o, const int32_t* origin, int32_t nActive,
                     const ArrayRegister (&registers)[kRegisters], double unitScale, const double* bandFreqs,
                     int32_t nBands, int32_t nFreqs, const int32_t* liveOfCell, ModelWork& work, ModelJob& job) {
  const std::size_t bands = static_cast<std::size_t>(nBands);
  const std::size_t cells = bands * static_cast<std::size_t>(nFreqs);

  // Calibration rows: one per box of every calibrated register in use.
  int32_t rowBase[kRegisters];
  std::size_t rows = 0;
  for (int r = 0; r < kRegisters; ++r) {
    const RegisterModel& reg = o.registers[r];
    // -1 marks a register without calibration rows; the later loops test for it.
    rowBase[r] = -1;
    if (registers[r].inUse == 0 || reg.sensitivityDb == nullptr || reg.nBoxes <= 0) continue;
    rowBase[r] = static_cast<int32_t>(rows);
    rows += static_cast<std::size_t>(reg.nBoxes);
  }
  std::size_t polarEntries = 0;
  // Remembered from the sizing pass so that the filling pass visits exactly the same registers.
  bool hasPolar[kRegisters] = {false, false, false, false};
  for (int r = 0; r < kRegisters; ++r) {
    const RegisterModel& reg = o.registers[r];
    if (registers[r].inUse != 0 && reg.directivity == Directivity::kPolar) {
      hasPolar[r] = true;
      polarEntries += PolarGridDoubles(reg.nPolarAngles, reg.polarAngleDeg, nBands);
    }
  }

  // The minimum sizes here and below keep the arrays non-empty, so a null pointer means a failed
  // allocation and not an absent feature.
  work.points.reset(new (std::nothrow) ModelPoint[nActive > 0 ? static_cast<std::size_t>(nActive) : 1]);
  work.gainLog.reset(new (std::nothrow) double[rows * bands + 1]);
  work.polarLog.reset(new (std::nothrow) double[polarEntries + 1]);
  work.floorLog.reset(new (std::nothrow) double[bands]);
  work.liveBeta.reset(new (std::nothrow) double[cells]);
  work.liveBand.reset(new (std::nothrow) int32_t[cells]);
  if (!work.points || !work.gainLog || !work.polarLog || !work.floorLog || !work.liveBeta ||
      !work.liveBand || !PrepareSolid(o, work, job)) {
    return false;
  }

  // The points of each calibrated box, counted over the register's active slots.
  for (int r = 0; r < kRegisters; ++r) {
    if (rowBase[r] < 0) continue;
    const RegisterModel& reg = o.registers[r];
    // The gain rows are box after box with the bands adjacent, while sensitivityDb has the boxes
    // adjacent within each band; the loop below transposes it.
    double* gain = work.gainLog.get() + static_cast<std::size_t>(rowBase[r]) * bands;
    for (int32_t b = 0; b < reg.nBoxes; ++b) {
      int32_t nPoints = 0;
      for (const SourcePoint& point : registers[r].points) nPoints += point.active != 0 && point.boxNumber == b + 1;
      for (std::size_t j = 0; j < bands; ++j) {
        // A box without an active point adds no term: its factor is never used.
        gain[static_cast<std::size_t>(b) * bands + j] =
            nPoints == 0 ? 0.0
                         : ClampGain(PortableLog2(CalibrationFactor(reg.sensitivityDb[static_cast<std::size_t>(b) + j * reg.nBoxes],
                                                      nPoints, unitScale, o.metresPerUnit)));
      }
    }
  }

  // Polar tables: the levels as log amplitudes on the uniform grid, and the rise to the next.
  std::size_t polarAt = 0;
  bool anyPolar = false;
  for (int r = 0; r < kRegisters; ++r) {
    ModelPolar& polar = job.polar[r];
    polar = ModelPolar{0, 0.0, nullptr, nullptr};
    const RegisterModel& reg = o.registers[r];
    if (!hasPolar[r]) continue;
    anyPolar = true;
    polar = PolarGridOf(reg.nPolarAngles, reg.polarAngleDeg, reg.polarDb, nBands, work.polarLog.get() + polarAt);
    polarAt += PolarGridDoubles(reg.nPolarAngles, reg.polarAngleDeg, nBands);
  }

  constexpr double kRadiansPerDegree = 0.017453292519943295;
  for (int32_t p = 0; p < nActive; ++p) {
    // An origin packs slot and register as slot * kRegisters + register. With 4 registers, 9 is
    // slot 2 of register 1.
    const int r = origin[p] % kRegisters;
    const SourcePoint& point = registers[r].points[origin[p] / kRegisters];
    const RegisterModel& reg = o.registers[r];
    ModelPoint& mp = work.points[static_cast<std::size_t>(p)];
    // An omnidirectional point without calibration keeps these defaults.
    mp = ModelPoint{1.0, 0.0, static_cast<int32_t>(reg.directivity), -1, -1, 0};
    // The axis is read only for directional points, since axisDeg may be null for a register that
    // is merely calibrated.
    if (reg.directivity != Directivity::kOmni) {
      const double axis = reg.axisDeg[point.boxNumber - 1] * kRadiansPerDegree;
      mp.axisX = std::cos(axis);
      mp.axisY = std::sin(axis);
    }
    if (reg.directivity == Directivity::kPolar) mp.polar = r;
    // Rows of all registers share one table: with a base of 3, box 2 uses row 4.
    if (rowBase[r] >= 0) mp.gainRow = rowBase[r] + point.boxNumber - 1;
  }

  for (std::size_t j = 0; j < bands; ++j) {
    work.floorLog[j] = o.floor != 0 ? ClampGain(PortableLog2(o.floorReflection[j])) : 0.0;  // R = 0: -kModelGainLimit
  }
  // Stays 0 when air absorption is off.
  job.maxBeta = 0.0;

  for (std::size_t c = 0; c < cells; ++c) {
    const int32_t live = liveOfCell[c];
    // A negative entry marks a cell that is not computed. The others are written at their live
    // index, which keeps the two live arrays dense.
    if (live < 0) continue;
    // The bands of one frequency index are adjacent: with 8 bands, cell 11 belongs to band 3.
    work.liveBand[live] = static_cast<int32_t>(c % bands);
    double dbPerUnit = 0.0;
    if (o.air == AirAbsorption::kCoefficients) dbPerUnit = o.airDbPerUnit[c];
    if (o.air == AirAbsorption::kConditions) {
      dbPerUnit = AirAttenuationDbPerMetre(bandFreqs[c], o.conditions) * o.metresPerUnit;
    }
    // The loss per unit of length as a base-2 log, positive for attenuation.
    work.liveBeta[live] = dbPerUnit * kLog2PerDb;

    if (work.liveBeta[live] > job.maxBeta) job.maxBeta = work.liveBeta[live];
  }

  // Air takes precedence, even when band gains are present too. Solid lines do not affect the
  // choice: they are signalled by job.occlusion.
  job.termKind = o.air != AirAbsorption::kOff ? ModelTermKind::kAir
                 : (rows > 0 || anyPolar || o.floor != 0) ? ModelTermKind::kBand
                                                         : ModelTermKind::kPlain;
  job.points = work.points.get();
  job.gainLog = work.gainLog.get();
  job.floor = o.floor;
  job.floorY = o.floorY;
  job.floorLog = work.floorLog.get();
  job.liveBeta = work.liveBeta.get();
  job.liveBand = work.liveBand.get();
  job.nBands = nBands;
  return true;
}

}  // namespace zelk
