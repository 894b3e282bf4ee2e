// The calls of the extensions fuzz target (extensions_fuzzer.cpp): every extension of the Linux
// library and the WebAssembly module with the values a host may pass. Each call lists its fields
// once, in Fields(io), for both directions: ExtensionReader decodes them from fuzzer bytes and
// ExtensionWriter writes the same bytes for the seed corpus (make_seeds.cpp), so the two never
// drift apart.
//
// Layout of an input: one byte whose low bit picks the map's thread count (1 or 2), then calls
// until the bytes run out: an operation byte (% kExtensionOps), a byte for the caller's
// floating-point environment (CallerFpBits of call_script.h), then the call's fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/call_script.h"
#include "fuzz/fuzz_input.h"
#include "support/fixtures.h"
#include "zelk/exports.h"

namespace zelk::fuzz {

enum ExtensionOp : uint8_t {
  kExtStore = 0,        // X_SPARRAY into a register, so that the maps and registers have points
  kExtModelMap = 1,     // ZELK_CONTOUR_SPL_MODEL
  kExtCoverage = 2,     // ZELK_COVERAGE
  kExtBroadband = 3,    // ZELK_BROADBAND
  kExtBandLabel = 4,    // ZELK_BAND_LABEL
  kExtAir = 5,          // ZELK_AIR_ATTENUATION and ZELK_A_WEIGHTING
  kExtPoints = 6,       // ZELK_POINT_SPACING, ZELK_POINT_COUNT, ZELK_GET_REGISTER, ZELK_SET_THREADS
  kExtOptimise = 7,     // ZELK_OPTIMISE_RUN, ZELK_EVALUATE_DESIGNS
  kExtNumbers = 8,      // the derived numbers: band and EQ frequencies, box records and axes, dB and
                        // amplitudes, the speed of sound, lengths, an audience line's samples, the
                        // kernel's name, the version
  kExtMap3d = 9,        // ZELK_CONTOUR_SPL_3D
  kExtensionOps = 10,
};

// Limits that keep one input fast; the counts passed stay what the host passes.
inline constexpr int32_t kExtMaxReceivers = 24;
inline constexpr int32_t kExtMaxBands = 3;
inline constexpr int32_t kExtMaxFreqs = 3;
inline constexpr int32_t kExtMaxModelBoxes = 8;
inline constexpr int32_t kExtMaxPolarAngles = 7;
inline constexpr int32_t kExtMaxSamples = 24;
inline constexpr int32_t kExtMaxLines = 4;
inline constexpr int32_t kExtMaxList = 12;  // frequencies, levels, faces of the small operations
inline constexpr int32_t kExtMaxOptBoxes = 4;
inline constexpr int32_t kExtMaxOptSamples = 6;
inline constexpr int32_t kExtMaxEvaluations = 24;
inline constexpr int32_t kExtMaxSolidLines = 3;
inline constexpr int32_t kExtMaxSolidPoints = 5;  // per line

// Decodes fields from fuzzer bytes.
struct ExtensionReader {
  FuzzInput& in;
  static constexpr bool kReading = true;
  void Byte(uint8_t& v) { v = in.Byte(); }
  void Real(double& v) { v = in.Real(); }
  // A count: small ones mostly, the specials sometimes, any int32 rarely; folded to at most limit.
  void Count(int32_t& v, int32_t limit, std::vector<int32_t> specials) {
    v = Fold(in.Int(0, limit + 1, limit + 1, std::move(specials)), limit);
  }
  void Any(int32_t& v, int32_t lo, int32_t span, std::vector<int32_t> specials) {
    v = in.Int(lo, span, span, std::move(specials));
  }
  void Reals(std::vector<double>& v, std::size_t n) {
    v.resize(n);
    for (double& x : v) x = in.Real();
  }
};

// Writes fields back as bytes that ExtensionReader reads as the same values.
struct ExtensionWriter {
  FuzzWriter& out;
  static constexpr bool kReading = false;
  void Byte(uint8_t& v) { out.Byte(v); }
  void Real(double& v) { out.Real(v); }
  void Count(int32_t& v, int32_t, const std::vector<int32_t>&) { out.Int(v); }
  void Any(int32_t& v, int32_t, int32_t, const std::vector<int32_t>&) { out.Int(v); }
  void Reals(std::vector<double>& v, std::size_t n) {
    v.resize(n);
    for (double& x : v) out.Real(x);
  }
};

// A count that is never negative, for the sizes of lists inside a call.
inline std::size_t Size(int32_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// A polar table's angles evenly from -180 to 180 on the grid of hundredths (one angle: -180 alone).
inline std::vector<double> PolarLadder(int32_t nAngles) {
  std::vector<double> ladder;
  for (int32_t i = 0; i < nAngles; ++i) {
    const int32_t step = nAngles > 1 ? 36000 / (nAngles - 1) : 0;
    ladder.push_back(i + 1 == nAngles && nAngles > 1 ? 180.0 : -180.0 + 0.01 * (i * step));
  }
  return ladder;
}

// What one register adds in the model record.
struct RegisterModelSpec {
  uint8_t directivity = 0;  // % 4: omni, cardioid, polar, and one that is none of them
  int32_t nBoxes = 0;
  std::vector<double> axes;
  uint8_t withSensitivity = 0;  // bit 0: a sensitivity per box and band
  std::vector<double> sensitivity;
  int32_t nAngles = 0;
  uint8_t ladder = 1;           // bit 0: angles evenly from -180 to 180 (a usable table), else as read
  std::vector<double> angles;
  std::vector<double> polar;

  template <class IO>
  void Fields(IO& io, int32_t nBands) {
    io.Byte(directivity);
    io.Count(nBoxes, kExtMaxModelBoxes, {0, -1, 1, 2});
    io.Reals(axes, Size(nBoxes));
    io.Byte(withSensitivity);
    io.Reals(sensitivity, (withSensitivity & 1) != 0 ? Size(nBoxes) * Size(nBands) : 0);
    io.Count(nAngles, kExtMaxPolarAngles, {0, 1, 2, 3, 5});
    io.Byte(ladder);
    io.Reals(angles, (ladder & 1) != 0 ? 0 : Size(nAngles));
    io.Reals(polar, Size(nAngles) * Size(nBands));
  }
};

// The solid lines of the model record: polylines of points as read (non-finite and extreme ones
// too), counts that may be too small, and sometimes no points at all behind a count.
struct SolidPlan {
  int32_t nLines = 0;
  uint8_t withPoints = 1;  // bit 0: the counts and points are passed (else null arrays)
  std::vector<int32_t> counts;
  std::vector<double> xy;

  template <class IO>
  void Fields(IO& io) {
    io.Count(nLines, kExtMaxSolidLines, {0, 1, 2, -1});
    io.Byte(withPoints);
    counts.resize(Size(nLines));
    std::size_t points = 0;
    for (int32_t& c : counts) {
      io.Count(c, kExtMaxSolidPoints, {2, 3, 1, 0, -1});
      points += Size(c);
    }
    io.Reals(xy, 2 * points);
  }
};

// The model record of a map or of the optimiser.
struct ModelPlan {
  uint8_t record = 0;  // % 16: 15 passes no record at all, 14 another version
  uint8_t air = 0;     // % 4: off, coefficients, conditions, none of them
  std::vector<double> airCoefficients;
  double temperatureC = 20.0;
  double humidityPct = 50.0;
  double pressureKpa = 101.325;
  double metresPerUnit = 0.3048;
  uint8_t floor = 0;   // % 4: none, a floor, a flag of 2, a floor without reflections
  double floorY = 0.0;
  std::vector<double> reflection;
  RegisterModelSpec registers[4];
  SolidPlan solid;

  template <class IO>
  void Fields(IO& io, int32_t nBands, int32_t nFreqs) {
    io.Byte(record);
    io.Byte(air);
    io.Reals(airCoefficients, Size(nBands) * Size(nFreqs));
    io.Real(temperatureC);
    io.Real(humidityPct);
    io.Real(pressureKpa);
    io.Real(metresPerUnit);
    io.Byte(floor);
    io.Real(floorY);
    io.Reals(reflection, Size(nBands));
    for (RegisterModelSpec& r : registers) r.Fields(io, nBands);
    solid.Fields(io);
  }
};

// Holds a ModelPlan as the host's ZelkModel (the arrays stay in the plan).
struct ModelHolder {
  ZelkModel model{};
  std::vector<double> ladders[4];
  bool null = false;

  explicit ModelHolder(const ModelPlan& s) {
    null = s.record % 16 == 15;
    model.version = s.record % 16 == 14 ? ZELK_MODEL_VERSION + 1 : ZELK_MODEL_VERSION;
    model.air = s.air % 4 == 3 ? 9 : s.air % 4;
    model.airDbPerUnit = s.airCoefficients.empty() ? nullptr : s.airCoefficients.data();
    model.temperatureC = s.temperatureC;
    model.humidityPct = s.humidityPct;
    model.pressureKpa = s.pressureKpa;
    model.metresPerUnit = s.metresPerUnit;
    model.floor = s.floor % 4 == 0 ? 0 : s.floor % 4 == 2 ? 2 : 1;
    model.floorY = s.floorY;
    model.floorReflection = s.floor % 4 == 3 || s.reflection.empty() ? nullptr : s.reflection.data();
    for (int r = 0; r < 4; ++r) {
      const RegisterModelSpec& in = s.registers[r];
      ZelkRegisterModel& out = model.registers[r];
      out.directivity = in.directivity % 4 == 3 ? 7 : in.directivity % 4;
      out.nBoxes = in.nBoxes;
      out.axisDeg = in.axes.empty() ? nullptr : in.axes.data();
      out.sensitivityDb = in.sensitivity.empty() ? nullptr : in.sensitivity.data();
      out.nPolarAngles = in.nAngles;
      const std::vector<double>* angles = &in.angles;
      if ((in.ladder & 1) != 0 && in.nAngles > 0) {
        ladders[r] = PolarLadder(in.nAngles);
        angles = &ladders[r];
      }
      out.polarAngleDeg = angles->empty() ? nullptr : angles->data();
      out.polarDb = in.polar.empty() ? nullptr : in.polar.data();
    }
    const bool points = (s.solid.withPoints & 1) != 0;
    model.nSolidLines = s.solid.nLines;
    model.solidPoints = points && !s.solid.counts.empty() ? s.solid.counts.data() : nullptr;
    model.solidXY = points && !s.solid.xy.empty() ? s.solid.xy.data() : nullptr;
  }
  const ZelkModel* get() const { return null ? nullptr : &model; }
};

struct StoreCall {
  ArrayCall array;
  template <class IO>
  void Fields(IO& io) {
    if constexpr (IO::kReading) {
      array.Read(io.in);
    } else {
      array.Write(io.out);
    }
  }
};

struct ModelMapCall {
  int32_t nRecv = 1, nBands = 1, nFreqs = 1;
  std::vector<double> recv;  // (x, y) pairs, as float32 when passed
  std::vector<double> freqs;
  ModelPlan model;
  template <class IO>
  void Fields(IO& io) {
    io.Count(nRecv, kExtMaxReceivers, {0, -1, 1, 9, 17});
    io.Count(nBands, kExtMaxBands, {0, -1, 1});
    io.Count(nFreqs, kExtMaxFreqs, {0, -1, 1});
    io.Reals(recv, 2 * Size(nRecv));
    io.Reals(freqs, Size(nBands) * Size(nFreqs));
    model.Fields(io, nBands, nFreqs);
  }
};

// Where one register's array stands in three dimensions, and its horizontal pattern.
struct PlacementSpec {
  double z = 0.0;
  double azimuthDeg = 0.0;
  double pivotX = 0.0;
  uint8_t horizontal = 0;  // % 4: omni, cardioid, polar, and one that is none of them
  int32_t nAngles = 0;
  uint8_t ladder = 1;      // bit 0: angles evenly from -180 to 180 (a usable table), else as read
  std::vector<double> angles;
  std::vector<double> polar;

  template <class IO>
  void Fields(IO& io, int32_t nBands) {
    io.Real(z);
    io.Real(azimuthDeg);
    io.Real(pivotX);
    io.Byte(horizontal);
    io.Count(nAngles, kExtMaxPolarAngles, {0, 1, 2, 3, 5});
    io.Byte(ladder);
    io.Reals(angles, (ladder & 1) != 0 ? 0 : Size(nAngles));
    io.Reals(polar, Size(nAngles) * Size(nBands));
  }
};

struct Map3dCall {
  int32_t nRecv = 1, nBands = 1, nFreqs = 1;
  uint8_t record = 0;   // % 8: 7 another version of the map record
  uint8_t inPlane = 0;  // bit 0: every receiver and array in the plane z = 0, azimuth 0, omni
  std::vector<double> recv;  // (x, y, z) triples, as float32 when passed
  std::vector<double> freqs;
  ModelPlan model;
  PlacementSpec arrays[4];
  template <class IO>
  void Fields(IO& io) {
    io.Count(nRecv, kExtMaxReceivers, {0, -1, 1, 9, 17});
    io.Count(nBands, kExtMaxBands, {0, -1, 1});
    io.Count(nFreqs, kExtMaxFreqs, {0, -1, 1});
    io.Byte(record);
    io.Byte(inPlane);
    io.Reals(recv, 3 * Size(nRecv));
    io.Reals(freqs, Size(nBands) * Size(nFreqs));
    model.Fields(io, nBands, nFreqs);
    for (PlacementSpec& a : arrays) a.Fields(io, nBands);
  }
};

struct CoverageCall {
  int32_t nSamples = 1, nBands = 1, nLines = 1;
  std::vector<double> xy, levels, weights, ref;
  std::vector<int32_t> lines;
  template <class IO>
  void Fields(IO& io) {
    io.Count(nSamples, kExtMaxSamples, {0, -1, 1, 2});
    io.Count(nBands, kExtMaxBands, {0, -1, 1});
    io.Count(nLines, kExtMaxLines, {0, -1, 1});
    io.Reals(xy, 2 * Size(nSamples));
    lines.resize(Size(nSamples));
    for (int32_t& l : lines) io.Any(l, 0, 6, {-1, 0, kIntMin, kIntMax, 1});
    io.Reals(weights, Size(nLines));
    io.Reals(ref, 2);
    io.Reals(levels, Size(nSamples) * Size(nBands));
  }
};

struct BroadbandCall {
  int32_t nRecv = 1, nBands = 1;
  uint8_t withWeights = 0;
  std::vector<double> levels, weights;
  template <class IO>
  void Fields(IO& io) {
    io.Count(nRecv, kExtMaxList, {0, -1, 1});
    io.Count(nBands, kExtMaxList, {0, -1, 1});
    io.Byte(withWeights);
    io.Reals(levels, Size(nRecv) * Size(nBands));
    io.Reals(weights, (withWeights & 1) != 0 ? Size(nBands) : 0);
  }
};

struct BandLabelCall {
  double first = 1000.0, last = 0.0;
  uint8_t withLast = 0;
  int32_t size = ZELK_BAND_LABEL_SIZE;
  template <class IO>
  void Fields(IO& io) {
    io.Real(first);
    io.Byte(withLast);
    io.Real(last);
    io.Any(size, 0, ZELK_BAND_LABEL_SIZE + 2, {-1, 0, 1, kIntMin, ZELK_BAND_LABEL_SIZE});
  }
};

struct AirCall {
  int32_t n = 1;
  std::vector<double> freqs;
  double temperatureC = 20.0, humidityPct = 50.0, pressureKpa = 101.325;
  template <class IO>
  void Fields(IO& io) {
    io.Count(n, kExtMaxList, {0, -1, 1});
    io.Reals(freqs, Size(n));
    io.Real(temperatureC);
    io.Real(humidityPct);
    io.Real(pressureKpa);
  }
};

struct PointsCall {
  double speed = testing::kFeetSpeed;
  int32_t nFaces = 1;
  std::vector<double> faces;
  int32_t regIndex = 1;
  int32_t threads = 0;
  template <class IO>
  void Fields(IO& io) {
    io.Real(speed);
    io.Count(nFaces, kExtMaxList, {0, -1, kIntMin, 1});
    io.Reals(faces, Size(nFaces));
    io.Any(regIndex, 1, 4, {0, 5, -1, kIntMin, kIntMax});
    io.Any(threads, 0, 4, {-1, 0, 1, 2, kIntMin});
  }
};

struct NumbersCall {
  int32_t kind = 1, nBands = 1, perBand = 1;
  std::vector<double> given;
  int32_t nEq = 2;
  double low = 20.0, high = 20000.0;
  int32_t nBoxes = 1;
  double tilt = 0.0;
  std::vector<double> face, splay, arc, delayMs, gainDb;
  std::vector<int32_t> on;
  int32_t n = 1;
  std::vector<double> values;
  int32_t unit = 0, toUnit = 1;
  uint8_t withTemperature = 1;
  double temperatureC = 20.0;
  int32_t nPoints = 2;
  std::vector<double> points;
  double step = 0.5, height = 1.2;
  int32_t nameSize = 16;
  template <class IO>
  void Fields(IO& io) {
    io.Any(kind, 0, 5, {1, 3, 0, -1, kIntMax});
    io.Count(nBands, 6, {0, -1, 1});
    io.Count(perBand, 4, {0, -1, 1});
    io.Reals(given, (kind == 0 ? Size(nBands) * Size(perBand) : Size(nBands)));
    io.Count(nEq, kExtMaxList, {0, 1, 2, -1});
    io.Real(low);
    io.Real(high);
    io.Count(nBoxes, 6, {0, -1, 1});
    io.Real(tilt);
    io.Reals(face, Size(nBoxes));
    io.Reals(splay, Size(nBoxes));
    io.Reals(arc, Size(nBoxes));
    io.Reals(delayMs, Size(nBoxes));
    io.Reals(gainDb, Size(nBoxes));
    on.resize(Size(nBoxes));
    for (int32_t& o : on) io.Any(o, 0, 2, {kIntMin, -1});
    io.Count(n, kExtMaxList, {0, -1, 1});
    io.Reals(values, Size(n));
    io.Any(unit, 0, 2, {-1, 2, kIntMax});
    io.Any(toUnit, 0, 2, {-1, 2, kIntMin});
    io.Byte(withTemperature);
    io.Real(temperatureC);
    io.Count(nPoints, 6, {0, 1, 2, -1});
    io.Reals(points, 2 * Size(nPoints));
    io.Real(step);
    io.Real(height);
    io.Any(nameSize, 0, 24, {-1, 0, 1, 16, kIntMin});
  }
};

// A small optimisation problem: one or two arrays of a few boxes, a few samples and cells.
struct OptimiseCall {
  double speed = testing::kFeetSpeed;
  int32_t nArrays = 1;
  std::vector<int32_t> nBoxes;
  std::vector<testing::BoxPlan> boxes;  // all arrays' boxes, array 1's first
  std::vector<double> hang, tiltRange;
  std::vector<uint8_t> optimise;
  int32_t nSamples = 1, nLines = 1, nBands = 1, nFreqs = 1, nSplays = 1;
  std::vector<double> sampleXY, weights, ref, freqs, splays;
  std::vector<int32_t> sampleLine;
  double slope = 0.0;
  int32_t maxEvaluations = 8;
  uint8_t threads = 0;      // bit 0: two threads
  uint8_t withRanges = 0;   // bit 0 gain grid, bit 1 delay grid
  std::vector<double> gainRange, delayRange, gainDb, delay;
  uint8_t withModel = 0;    // bit 0: the model record below
  ModelPlan model;
  uint8_t evaluate = 0;     // % 5: the library's threads, the library called back, fails, NaN, a finite value
  int32_t evaluateAt = 1;   // the call of evaluate that fails, or writes its value
  double evaluateValue = 1.0;
  int32_t stopAt = 0;       // the progress call that stops the search (0: none)

  template <class IO>
  void Fields(IO& io) {
    io.Real(speed);
    io.Count(nArrays, 2, {0, -1, 5, 1, 2});
    const std::size_t arrays = static_cast<std::size_t>(std::clamp(nArrays, 0, 2));
    nBoxes.resize(arrays);
    std::size_t total = 0;
    for (int32_t& n : nBoxes) {
      io.Count(n, kExtMaxOptBoxes, {0, -1, 1, 2});
      total += Size(n);
    }
    boxes.resize(total);
    for (testing::BoxPlan& b : boxes) {
      io.Real(b.faceLength);
      io.Real(b.arcAngle);
      io.Real(b.boxDelay);
      io.Real(b.boxWeight);
      io.Byte(b.boxActive);
    }
    io.Reals(hang, 2 * arrays);
    io.Reals(tiltRange, 2 * arrays);
    optimise.resize(arrays);
    for (uint8_t& o : optimise) io.Byte(o);
    io.Count(nSamples, kExtMaxOptSamples, {0, -1, 1, 2});
    io.Count(nLines, 2, {0, -1, 1});
    io.Count(nBands, 2, {0, -1, 1});
    io.Count(nFreqs, 2, {0, -1, 1});
    io.Count(nSplays, 4, {0, -1, 1, 3});
    io.Reals(sampleXY, 2 * Size(nSamples));
    sampleLine.resize(Size(nSamples));
    for (int32_t& l : sampleLine) io.Any(l, 0, 3, {-1, 0, kIntMax, 1});
    io.Reals(weights, Size(nLines));
    io.Reals(ref, 2);
    io.Reals(freqs, Size(nBands) * Size(nFreqs));
    io.Reals(splays, Size(nSplays));
    io.Real(slope);
    io.Count(maxEvaluations, kExtMaxEvaluations, {1, 2, 6});
    io.Byte(threads);
    io.Byte(withRanges);
    io.Reals(gainRange, (withRanges & 1) != 0 ? 3 * arrays : 0);
    io.Reals(delayRange, (withRanges & 2) != 0 ? 3 * arrays : 0);
    io.Reals(gainDb, (withRanges & 1) != 0 ? total : 0);
    io.Reals(delay, (withRanges & 2) != 0 ? total : 0);
    io.Byte(withModel);
    if ((withModel & 1) != 0) model.Fields(io, nBands, nFreqs);
    io.Byte(evaluate);
    io.Count(evaluateAt, 4, {1, 2});
    io.Real(evaluateValue);
    io.Count(stopAt, 4, {0, 1, 2});
  }
};

}  // namespace zelk::fuzz
