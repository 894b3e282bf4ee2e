// Writes the seed corpus of the fuzz targets: the scenarios of the test suite (its fixtures' boxes
// and speeds, the worked examples) as call scripts. Usage: fuzz_make_seeds <corpus directory>;
// it writes <dir>/exports/<name>, <dir>/extensions/<name> and <dir>/smoothing/<name>.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/call_script.h"
#include "fuzz/extension_calls.h"
#include "fuzz/fuzz_input.h"
#include "support/fixtures.h"

namespace {

using namespace zelk::fuzz;
using zelk::testing::BoxPlan;
using zelk::testing::kFeetSpeed;
using zelk::testing::kMetreSpeed;

class Script {
 public:
  // threads: 1 or 2; callBack: the message handler calls into the library during every message.
  explicit Script(int threads, bool callBack = false) {
    out_.Byte(static_cast<uint8_t>((threads == 2 ? 1 : 0) | (callBack ? 2 : 0)));
  }
  Script& Init(uint8_t fp = 0) {
    Call(kOpInit, fp);
    return *this;
  }
  Script& Array(const ArrayCall& c, uint8_t fp = 0) {
    Call(kOpArray, fp);
    c.Write(out_);
    return *this;
  }
  Script& Contour(const ContourCall& c, uint8_t fp = 0) {
    Call(kOpContour, fp);
    c.Write(out_);
    return *this;
  }
  Script& StackEq(const StackEqCall& c, uint8_t fp = 0) {
    Call(kOpStackEq, fp);
    c.Write(out_);
    return *this;
  }
  Script& MessageBox(const std::string& text, const std::string& caption, uint8_t fp = 0) {
    Call(kOpMessageBox, fp);
    MessageBoxCall{text, caption}.Write(out_);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return out_.bytes(); }

 private:
  void Call(Op op, uint8_t fp) {
    out_.Byte(op);
    out_.Byte(fp);
  }
  FuzzWriter out_;
};

ArrayCall ArrayOf(int32_t reg, std::vector<BoxPlan> boxSpecs, int32_t nBoxes, double speed = kFeetSpeed,
                  double x = 0.0, double y = 0.0) {
  ArrayCall c;
  c.speed = speed;
  c.regIndex = reg;
  c.nBoxes = nBoxes;
  c.xStart = x;
  c.yStart = y;
  c.boxSpecs = std::move(boxSpecs);
  return c;
}

Place At(double x, double y) {
  Place p;
  p.kind = kPlaceOrdinary;
  p.x = x;
  p.y = y;
  return p;
}

Place OnPoint(int reg0, int slot0) {
  Place p;
  p.kind = kPlaceOnPoint;
  p.pick = static_cast<uint8_t>(reg0);
  p.slot = static_cast<uint16_t>(slot0);
  return p;
}

Place Blank(uint8_t pick) {
  Place p;
  p.kind = kPlaceBlank;
  p.pick = pick;
  return p;
}

ContourCall Map(std::vector<Place> receivers, int32_t nBands, int32_t nFreqs, std::vector<double> freqs,
                bool compareThreads = false) {
  ContourCall c;
  c.nRecv = static_cast<int32_t>(receivers.size());
  c.nBands = nBands;
  c.nFreqs = nFreqs;
  c.receivers = std::move(receivers);
  c.freqs = std::move(freqs);
  c.fillSeed = 7;
  c.compareThreads = compareThreads ? 1 : 0;
  return c;
}

StackEqCall Curve(int32_t reg, int32_t n, int32_t width, double speed, Place listen, std::vector<double> base,
                  double step) {
  StackEqCall c;
  c.regIndex = reg;
  c.nEqFreqs = n;
  c.smoothWidth = width;
  c.speed = speed;
  c.listen = listen;
  c.baseFreqs = std::move(base);
  c.step = step;
  c.fillSeed = 3;
  return c;
}

// The fixtures' default box: a flat face of 1 ft, weight 1, on.
BoxPlan Box(double face = 1.0, double arc = 0.0, double tilt = 0.0, double delay = 0.0, double weight = 1.0,
            uint8_t active = 1) {
  BoxPlan b;
  b.faceLength = face;
  b.arcAngle = arc;
  b.angleTerm1 = tilt;
  b.boxDelay = delay;
  b.boxWeight = weight;
  b.boxActive = active;
  return b;
}

void Write(const std::filesystem::path& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream file(dir / name, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void ExportSeeds(const std::filesystem::path& dir) {
  const double kBinWidth = 14.6484375;
  // One box, a few receivers, two bands of two frequencies (one of them 0).
  Write(dir, "one_box_map",
        Script(1)
            .Init()
            .Array(ArrayOf(1, {Box()}, 1))
            .Contour(Map({At(10, 0), At(0, -0.5), At(-20, 5)}, 2, 2, {1000, 2000, 0, 8000}))
            .bytes());
  // The worked example of the arrival histogram: an arc of 10 degrees, heard from (10, 0).
  Write(dir, "worked_example_curve",
        Script(1)
            .Array(ArrayOf(1, {Box(1.0, 10.0)}, 1))
            .StackEq(Curve(1, 8, 3, kFeetSpeed, At(10, 0), {996.09375, 14.6484375, 1000, 29.296875}, 500))
            .bytes());
  // A curved array of eight boxes in metres in registers 1 and 4, receivers blank, on a point and
  // at the blank limit, the map compared across thread counts.
  std::vector<BoxPlan> curved;
  for (int b = 0; b < 8; ++b) curved.push_back(Box(1.2 * 0.3048, 0.0, 4.0 * b));
  Place limit;
  limit.kind = kPlaceLimit;
  limit.y = 3.0;
  Write(dir, "metre_arrays_two_registers",
        Script(2)
            .Array(ArrayOf(1, curved, 8, kMetreSpeed, 0.0, 9.0))
            .Array(ArrayOf(4, {Box(0.5, 30.0, -90.0, 0.002, 0.5)}, 3, kMetreSpeed, 5.0, 0.0))
            .Contour(Map({At(6, 1.5), Blank(0), OnPoint(0, 40), limit, At(30, 0)}, 3, 3,
                         {105, 841, 6727, 125, 1000, 8000, 149, 1189, 9514}, true))
            .StackEq(Curve(4, 64, 5, kMetreSpeed, At(3, 0), {20.0}, 300.0))
            .bytes());
  // Three groups of receivers before a hang of six boxes: with the fuzz build's thread threshold the
  // map starts a second thread, and it is compared with the map of one.
  std::vector<Place> audience;
  for (int i = 0; i < 24; ++i) audience.push_back(At(4.0 + 1.5 * i, -2.0 - 0.25 * i));
  Write(dir, "threaded_map",
        Script(1)
            .Array(ArrayOf(1, {Box(1.0, 6.0, 90.0), Box(1.0, 6.0, 96.0)}, 6, kFeetSpeed, 0.0, 10.0))
            .Contour(Map(audience, 1, 2, {500, 2000}, true))
            .bytes());
  // Every message of the library and a host's, each with a call into the library from the handler.
  Write(dir, "calls_from_messages",
        Script(1, true)
            .Array(ArrayOf(1, {Box(), Box(1.0, 5.0, 10.0)}, 60, kFeetSpeed, 0.0, 0.0))
            .Array(ArrayOf(5, {Box()}, 1))
            .Array(ArrayOf(2, {Box()}, 0))
            .Array(ArrayOf(3, {Box(1.0), Box(1.0, 0.0, 0.0, 0.07)}, 2))
            .StackEq(Curve(3, 4, 0, kFeetSpeed, At(5, 0), {996.09375, 2000}, 0))
            .StackEq(Curve(-1, 4, 1, kFeetSpeed, At(1, 1), {100}, 100))
            .MessageBox("host text", "host caption")
            .Contour(Map({At(10, 0), At(0, -0.5)}, 1, 2, {1000, 2000}))
            .bytes());
  // The messages: register numbers 0, 5 and -1, no boxes, a curve without array.
  Write(dir, "bad_registers_and_empty_list",
        Script(1)
            .Array(ArrayOf(0, {Box()}, 1))
            .Array(ArrayOf(5, {Box()}, 1))
            .Array(ArrayOf(2, {Box()}, 0))
            .StackEq(Curve(-1, 4, 1, kFeetSpeed, At(1, 1), {100}, 100))
            .StackEq(Curve(3, 4, 1, kFeetSpeed, At(1, 1), {100}, 100))
            .Contour(Map({At(1, 1)}, 1, 0, {}))
            .bytes());
  // 60 faces of 1 ft call for 4860 points: the first 4000 are kept. Then a shorter list in
  // another register, whose stale slots lie nearer to the listener than its points.
  Write(dir, "full_list_then_short",
        Script(1)
            .Array(ArrayOf(1, {Box(), Box(1.0, 5.0, 10.0)}, 60, kFeetSpeed, 0.0, 0.0))
            .Array(ArrayOf(2, {Box(0.25)}, 2, kFeetSpeed, 100.0, 0.0))
            .StackEq(Curve(2, 16, 2, kFeetSpeed, At(0, -10), {50.0}, 1000.0))
            .Contour(Map({At(50, -5), At(100, -1)}, 1, 2, {500, 4000}))
            .bytes());
  // An arrival beyond the histogram: a box delayed by 70 ms next to one that is not.
  Write(dir, "late_arrival",
        Script(1)
            .Array(ArrayOf(3, {Box(1.0), Box(1.0, 0.0, 0.0, 0.07)}, 2))
            .StackEq(Curve(3, 4, 0, kFeetSpeed, At(5, 0), {996.09375, 2000}, 0))
            .bytes());
  // Host strings: cut at ';', empty, 300 characters without a terminator.
  Write(dir, "message_boxes",
        Script(1)
            .MessageBox("Array too long; shorten it", "Host")
            .MessageBox(";", std::string("cap\0tion", 8))
            .MessageBox(std::string(300, 'x'), std::string(255, 'y'))
            .bytes());
  // The longest list of the spectrum, and beyond it, with the widest smoothing.
  Write(dir, "wide_smoothing",
        Script(2)
            .Array(ArrayOf(1, {Box(2.0, 20.0)}, 4))
            .StackEq(Curve(1, 2049, 2147483647, kFeetSpeed, At(20, -4), {kBinWidth}, kBinWidth))
            .StackEq(Curve(1, 2050, 1000000000, kFeetSpeed, At(20, -4), {0.0, -5.0, 40000.0}, 7.0))
            .bytes());
  // Every call under a caller's environment of its own: rounding upward, flags raised, traps on
  // division by zero and invalid, denormals flushed.
  Write(dir, "caller_environments",
        Script(1)
            .Init(kFpTrapDivInvalid)
            .Array(ArrayOf(1, {Box(1.0, 10.0)}, 2, 0.0), kFpTrapDivInvalid | 2)
            .Array(ArrayOf(2, {Box()}, 1), kFpInexactFlag | kFpOverflowFlags | 1)
            .Contour(Map({OnPoint(1, 0), At(3, 3)}, 2, 1, {0, 1000}), kFpTrapDivInvalid | kFpFlushDenormals)
            .StackEq(Curve(2, 8, 4, 0.0, OnPoint(1, 10), {1000}, 100), kFpTrapDivInvalid | 3)
            .MessageBox("done", "Host", kFpFlushDenormals | kFpInexactFlag)
            .bytes());
}

// ---- smoothing ----

class SmoothingSeed {
 public:
  SmoothingSeed& Average(int32_t width, const std::vector<float>& work) {
    out_.Byte(0);
    out_.Byte(static_cast<uint8_t>(work.size() - 1));
    out_.Int(width);
    for (float v : work) Value(v);
    return *this;
  }
  SmoothingSeed& PairSum(float s, float a, float b, uint32_t count) {
    out_.Byte(1);
    Value(s);
    Value(a);
    Value(b);
    out_.Byte(2);  // the widest counts
    out_.U32(count);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return out_.bytes(); }

 private:
  void Value(float v) {
    out_.Byte(0);  // a value read as a real
    out_.Real(static_cast<double>(v));
  }
  FuzzWriter out_;
};

void SmoothingSeeds(const std::filesystem::path& dir) {
  Write(dir, "centred_three", SmoothingSeed().Average(3, {0, 0, 10, 0, 0}).bytes());
  Write(dir, "first_counts_twice", SmoothingSeed().Average(2, {6, 0, 0}).bytes());
  Write(dir, "width_five", SmoothingSeed().Average(5, {1, 2, 3, 4, 5, 6, 7}).bytes());
  Write(dir, "width_far_beyond", SmoothingSeed().Average(2147483647, {-3.5f, 12.25f, 0.1f, 7}).bytes());
  Write(dir, "end_sum_small_steps", SmoothingSeed().PairSum(1.0f, 1e-8f, 2e-8f, 100000).bytes());
  Write(dir, "end_sum_many_steps", SmoothingSeed().PairSum(-20.5f, 3.25f, -1.0f, 2000000000u).bytes());
}

// A script of the extensions target: calls written by their own Fields, as the target reads them.
class ExtensionScript {
 public:
  explicit ExtensionScript(int threads) { out_.Byte(threads == 2 ? 1 : 0); }
  template <class Call>
  ExtensionScript& Add(ExtensionOp op, Call call, uint8_t fp = 0) {
    out_.Byte(op);
    out_.Byte(fp);
    ExtensionWriter writer{out_};
    call.Fields(writer);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return out_.bytes(); }

 private:
  FuzzWriter out_;
};

StoreCall Hang(int32_t reg, int boxes, double speed = kFeetSpeed, double y = 20.0) {
  std::vector<BoxPlan> boxPlans;
  for (int b = 0; b < boxes; ++b) boxPlans.push_back(Box(1.2, 0.0, 80.0 + 4.0 * b));
  StoreCall c;
  c.array = ArrayOf(reg, boxPlans, boxes, speed, 0.0, y);
  return c;
}

// Receivers in a row in front of the hang, the first with y as given.
std::vector<double> Row(int n, double firstY = 2.0) {
  std::vector<double> xy;
  for (int i = 0; i < n; ++i) xy.insert(xy.end(), {10.0 + 3.0 * i, i == 0 ? firstY : 2.0 - 0.5 * i});
  return xy;
}

// A model of every option: air of ordinary conditions, a floor, register 1 polar, 2 cardioid.
ModelPlan EveryOption(int32_t nBands, int32_t boxes) {
  ModelPlan m;
  m.air = 2;
  m.floor = 1;
  m.floorY = -10.0;
  m.reflection.assign(static_cast<std::size_t>(nBands), 0.8);
  RegisterModelSpec polar;
  polar.directivity = 2;
  polar.nBoxes = boxes;
  polar.axes.assign(static_cast<std::size_t>(boxes), -5.0);
  polar.withSensitivity = 1;
  polar.sensitivity.assign(static_cast<std::size_t>(boxes * nBands), 110.0);
  polar.nAngles = 5;
  polar.ladder = 1;
  for (int j = 0; j < nBands; ++j) polar.polar.insert(polar.polar.end(), {-20, -6, 0, -6, -20});
  m.registers[0] = polar;
  RegisterModelSpec cardioid;
  cardioid.directivity = 1;
  cardioid.nBoxes = boxes;
  cardioid.axes.assign(static_cast<std::size_t>(boxes), 0.0);
  cardioid.nAngles = 0;
  m.registers[1] = cardioid;
  return m;
}

ModelMapCall ModelMap(std::vector<double> recv, ModelPlan model, int32_t nBands = 2, int32_t nFreqs = 2) {
  ModelMapCall c;
  c.nRecv = static_cast<int32_t>(recv.size() / 2);
  c.nBands = nBands;
  c.nFreqs = nFreqs;
  c.recv = std::move(recv);
  for (int k = 0; k < nBands * nFreqs; ++k) c.freqs.push_back(250.0 * (1 + k));
  c.model = std::move(model);
  return c;
}

// A balcony deck, a raked tier and a back wall as the model's solid lines.
SolidPlan Venue() {
  SolidPlan solid;
  solid.nLines = 3;
  solid.counts = {2, 3, 2};
  solid.xy = {12.0, 6.0, 40.0, 6.0, 20.0, 0.0, 40.0, 3.0, 40.0, 12.0, 45.0, 0.0, 45.0, 20.0};
  return solid;
}

// Receivers in a row in front of the hang, spread across the room from z0 on.
Map3dCall Map3d(int n, ModelPlan model, double z0, uint8_t inPlane) {
  Map3dCall c;
  c.nRecv = n;
  c.nBands = 2;
  c.nFreqs = 2;
  c.inPlane = inPlane;
  const std::vector<double> xy = Row(n);
  for (int i = 0; i < n; ++i) c.recv.insert(c.recv.end(), {xy[2 * i], xy[2 * i + 1], z0 + 2.5 * i});
  for (int k = 0; k < 4; ++k) c.freqs.push_back(250.0 * (1 + k));
  c.model = std::move(model);
  c.arrays[0].z = -6.0;
  c.arrays[0].azimuthDeg = 8.0;
  c.arrays[0].horizontal = 1;
  c.arrays[1].z = 6.0;
  c.arrays[1].azimuthDeg = -8.0;
  c.arrays[1].horizontal = 2;
  c.arrays[1].nAngles = 5;
  for (int j = 0; j < 2; ++j) c.arrays[1].polar.insert(c.arrays[1].polar.end(), {-20, -6, 0, -6, -20});
  return c;
}

// A small optimisation: one hang of `boxes` boxes over a line of samples; evaluate as given.
OptimiseCall SmallProblem(int boxes, uint8_t evaluate, uint8_t ranges = 0) {
  OptimiseCall c;
  c.nArrays = 1;
  c.nBoxes = {boxes};
  for (int b = 0; b < boxes; ++b) c.boxes.push_back(Box(1.2, 0.0));
  c.hang = {0.0, 20.0};
  c.tiltRange = {-2.0, 6.0};
  c.optimise = {1};
  c.nSamples = 6;
  c.nLines = 1;
  c.nBands = 1;
  c.nFreqs = 2;
  c.nSplays = 3;
  for (int i = 0; i < 6; ++i) c.sampleXY.insert(c.sampleXY.end(), {15.0 + 10.0 * i, 4.0});
  c.sampleLine.assign(6, 1);
  c.weights = {1.0};
  c.ref = {0.0, 20.0};
  c.freqs = {500.0, 1000.0};
  c.splays = {0.0, 2.0, 5.0};
  c.slope = -3.0;
  c.maxEvaluations = 16;
  c.withRanges = ranges;
  if ((ranges & 1) != 0) {
    c.gainRange = {-6.0, 0.0, 3.0};
    c.gainDb.assign(static_cast<std::size_t>(boxes), 0.0);
  }
  if ((ranges & 2) != 0) {
    c.delayRange = {0.0, 0.002, 0.001};
    c.delay.assign(static_cast<std::size_t>(boxes), 0.0);
  }
  c.evaluate = evaluate;
  c.evaluateAt = 2;
  return c;
}

void ExtensionSeeds(const std::filesystem::path& dir) {
  // Every option of the extended map over two arrays, and the same receivers with a plain record.
  Write(dir, "model_every_option",
        ExtensionScript(2).Add(kExtStore, Hang(1, 4)).Add(kExtStore, Hang(2, 2, kFeetSpeed, 10.0))
            .Add(kExtModelMap, ModelMap(Row(9), EveryOption(2, 4))).bytes());
  Write(dir, "model_plain_record",
        ExtensionScript(1).Add(kExtStore, Hang(1, 3)).Add(kExtModelMap, ModelMap(Row(5), ModelPlan{})).bytes());
  // A receiver whose y is not a number before a polar register: -600, not a gather outside the table.
  Write(dir, "model_polar_receiver_nan",
        ExtensionScript(1).Add(kExtStore, Hang(1, 4))
            .Add(kExtModelMap, ModelMap(Row(9, std::numeric_limits<double>::quiet_NaN()), EveryOption(2, 4)))
            .bytes());
  // The solid lines in the section, and in three dimensions: two hangs turned inward, and the
  // same receivers in the arrays' one plane (the section's bits).
  ModelPlan solidModel = EveryOption(2, 4);
  solidModel.solid = Venue();
  Write(dir, "model_solid_venue",
        ExtensionScript(1).Add(kExtStore, Hang(1, 4)).Add(kExtModelMap, ModelMap(Row(9), solidModel)).bytes());
  Write(dir, "map3d_solid_venue",
        ExtensionScript(2).Add(kExtStore, Hang(1, 4)).Add(kExtStore, Hang(2, 2, kFeetSpeed, 10.0))
            .Add(kExtMap3d, Map3d(9, solidModel, -10.0, 0)).bytes());
  Write(dir, "map3d_in_the_plane",
        ExtensionScript(1).Add(kExtStore, Hang(1, 4)).Add(kExtStore, Hang(2, 2, kFeetSpeed, 10.0))
            .Add(kExtMap3d, Map3d(9, solidModel, 0.0, 1)).bytes());
  ModelPlan plain;
  plain.record = 15;  // no record: the plain map in three dimensions
  Write(dir, "map3d_no_record",
        ExtensionScript(1).Add(kExtStore, Hang(1, 3)).Add(kExtMap3d, Map3d(5, plain, -4.0, 1)).bytes());
  CoverageCall coverage;
  coverage.nSamples = 6;
  coverage.nBands = 2;
  coverage.nLines = 2;
  coverage.xy = Row(6);
  coverage.lines = {1, 1, 1, 2, 2, 3};
  coverage.weights = {1.0, 2.0};
  coverage.ref = {0.0, 20.0};
  coverage.levels = {90, 88, 86, 84, 80, 70, 91, 89, 87, 85, 81, -600};
  Write(dir, "coverage_two_lines", ExtensionScript(1).Add(kExtCoverage, coverage).bytes());
  BroadbandCall broadband;
  broadband.nRecv = 2;
  broadband.nBands = 3;
  broadband.withWeights = 1;
  broadband.levels = {80, 70, 90, -600, 85, -600};
  broadband.weights = {-16.1, 0.0, 1.2};
  Write(dir, "broadband_weighted", ExtensionScript(1).Add(kExtBroadband, broadband).bytes());
  // A listed band's label cut where its en dash begins.
  BandLabelCall label;
  label.first = 900.0;
  label.withLast = 1;
  label.last = 1100.0;
  label.size = 8;
  Write(dir, "band_label_cut_at_the_dash", ExtensionScript(1).Add(kExtBandLabel, label).bytes());
  AirCall air;
  air.n = 4;
  air.freqs = {0.0, 125.0, -1000.0, 8000.0};
  Write(dir, "air_ordinary", ExtensionScript(1).Add(kExtAir, air).bytes());
  air.temperatureC = 1e300;
  Write(dir, "air_beyond_the_formulas", ExtensionScript(1).Add(kExtAir, air).bytes());
  PointsCall points;
  points.nFaces = 3;
  points.faces = {1.2, 0.001, 60.0};
  Write(dir, "points_and_register",
        ExtensionScript(1).Add(kExtStore, Hang(1, 4)).Add(kExtPoints, points).bytes());
  // The optimiser: on the library's threads, evaluated through the callback (checked against the
  // search in process), with free gains and delays.
  Write(dir, "optimise_in_process", ExtensionScript(1).Add(kExtOptimise, SmallProblem(3, 0)).bytes());
  Write(dir, "optimise_called_back", ExtensionScript(1).Add(kExtOptimise, SmallProblem(3, 1)).bytes());
  Write(dir, "optimise_free_gains_delays", ExtensionScript(1).Add(kExtOptimise, SmallProblem(2, 1, 3)).bytes());
  Write(dir, "optimise_evaluate_nan", ExtensionScript(1).Add(kExtOptimise, SmallProblem(2, 3)).bytes());
  // The derived numbers of an ordinary design: octave bands, a hang of three boxes, a line.
  NumbersCall numbers;
  numbers.kind = 1;
  numbers.nBands = 3;
  numbers.perBand = 3;
  numbers.given = {250.0, 1000.0, 4000.0};
  numbers.nEq = 5;
  numbers.nBoxes = 3;
  numbers.tilt = 2.0;
  numbers.face = {0.35, 0.35, 0.35};
  numbers.splay = {0.0, 2.0, 4.5};
  numbers.arc = {0.0, 0.0, 5.0};
  numbers.delayMs = {0.0, 0.5, 1.0};
  numbers.gainDb = {0.0, -3.0, -6.0};
  numbers.on = {1, 1, 0};
  numbers.n = 3;
  numbers.values = {-6.0, 0.0, 94.0};
  numbers.nPoints = 3;
  numbers.points = {1.0, 0.0, 20.0, 1.5, 30.0, 4.0};
  Write(dir, "derived_numbers", ExtensionScript(1).Add(kExtNumbers, numbers).bytes());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  ExportSeeds(root / "exports");
  ExtensionSeeds(root / "extensions");
  SmoothingSeeds(root / "smoothing");
  return 0;
}
