// The scene the extended model's benchmarks share, so that their figures compare: a hang of 16
// boxes, receivers over 2 ... 60 m by 0 ... 12 m, eight octave bands of five frequencies, a model
// with every option (air from the conditions, calibrated boxes, a 13-row polar narrowing with
// frequency or a cardioid, a floor of reflection 0.8 at y 0) and a venue of six solid lines.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "arraymodel/box_record.h"
#include "prediction/model/spl_model.h"

namespace zelk::bench {

// A hang of 16 boxes of 0.35 m, arc 1.5 degrees, splayed 2 degrees each, the top one aimed 3
// degrees down: the host's records and each box's axis (degrees).
struct Hang {
  static constexpr int32_t kBoxes = 16;
  std::vector<unsigned char> boxes = std::vector<unsigned char>(static_cast<std::size_t>(kBoxes) * kBoxRecordSize, 0);
  std::vector<double> axes = std::vector<double>(kBoxes);
  Hang() {
    for (int b = 0; b < kBoxes; ++b) {
      const double aimDown = 3.0 + 2.0 * b;
      WriteBoxRecord(boxes.data() + static_cast<std::size_t>(b) * kBoxRecordSize,
                     BoxRecord{0.35, 1.5, -aimDown, 0.0, 0.0, 1.0, 1});
      axes[b] = -aimDown;
    }
  }
};

// x fastest over 2 ... 60 m, y over 0.05 ... 12.05 m: receiver (i, j) of a gridX by gridY grid.
inline float GridX(int i, int gridX) { return static_cast<float>(2.0 + 58.0 * i / (gridX - 1)); }
inline float GridY(int j, int gridY) { return static_cast<float>(0.05 + 12.0 * j / (gridY - 1)); }

inline constexpr int32_t kBands = 8, kFreqsPerBand = 5;

// Octave bands from 63 Hz, five frequencies a fifth of an octave apart in each, laid out as the
// map takes them (band fastest).
inline std::vector<double> BandFrequencies() {
  std::vector<double> freqs(static_cast<std::size_t>(kBands * kFreqsPerBand));
  for (int b = 0; b < kBands; ++b) {
    for (int k = 0; k < kFreqsPerBand; ++k) freqs[b + k * kBands] = 63.0 * std::pow(2.0, b + (k - 2) / 5.0);
  }
  return freqs;
}

// The model with every option for the first nRegisters registers, each holding a Hang: `polar`
// with the 13-row polar, `cardioid` the same with a cardioid. It points into its own vectors and
// must not be copied.
struct ModelScene {
  Hang hang;
  std::vector<double> sensitivity, angles, polarDb, reflection = std::vector<double>(kBands, 0.8);
  ModelOptions polar{}, cardioid{};
  explicit ModelScene(int nRegisters) {
    for (int j = 0; j < kBands; ++j) {
      for (int b = 0; b < Hang::kBoxes; ++b) sensitivity.push_back(130.0 - 0.5 * j);
    }
    for (int a = 0; a <= 12; ++a) angles.push_back(-180.0 + 30.0 * a);
    for (int j = 0; j < kBands; ++j) {
      for (double a : angles) polarDb.push_back(-(1.0 + j) * (1.0 - std::cos(a * 3.14159265358979 / 180.0)));
    }
    polar.air = AirAbsorption::kConditions;
    polar.conditions = AirConditions{20.0, 50.0, 101.325};
    polar.metresPerUnit = 1.0;
    polar.floor = 1;
    polar.floorY = 0.0;
    polar.floorReflection = reflection.data();
    for (int r = 0; r < nRegisters; ++r) {
      polar.registers[r] = RegisterModel{Directivity::kPolar, Hang::kBoxes, hang.axes.data(), sensitivity.data(),
                                         static_cast<int32_t>(angles.size()), angles.data(), polarDb.data()};
    }
    cardioid = polar;
    for (int r = 0; r < nRegisters; ++r) cardioid.registers[r].directivity = Directivity::kCardioid;
  }
  ModelScene(const ModelScene&) = delete;
  ModelScene& operator=(const ModelScene&) = delete;
};

// A venue of six solid lines: the floor (in the floor's plane), a raked tier, a balcony deck and
// its front and soffit, a ceiling and a back wall.
struct SolidVenue {
  std::vector<int32_t> points{2, 2, 2, 3, 2, 2};
  std::vector<double> xy{2.0,  0.0, 30.0, 0.0, 30.0, 0.0, 60.0, 5.0,  40.0, 8.0,  60.0, 10.0, 40.0, 8.0,
                         40.0, 7.0, 60.0, 7.0, 0.0,  14.0, 60.0, 13.0, 60.5, 0.0, 60.5, 14.0};
  // `o` with these lines.
  ModelOptions Around(const ModelOptions& o) const {
    ModelOptions with = o;
    with.nSolidLines = static_cast<int32_t>(points.size());
    with.solidPoints = points.data();
    with.solidXY = xy.data();
    return with;
  }
};

}  // namespace zelk::bench
