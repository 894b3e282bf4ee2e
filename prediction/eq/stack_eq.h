// The equalisation curve of one stored array at one listening position.
#pragma once

#include <cstdint>

#include "arraymodel/source_point.h"
#include "prediction/map/spl_request.h"
#include "prediction/model/spl_model.h"
#include "transforms/complex32.h"

namespace zelk {

// Element of the spectrum that gives the reference level: bin 67, at 981.4453125 Hz.
inline constexpr int kReferenceElement = 68;

// 20 log10(|z| / refMag) in float32, floored at -160 / refMag for magnitudes at or below 1e-8.
float MagDb(const Complex32& z, float refMag);

// The curve before smoothing: for each frequency f (Hz), the reference level minus the level of
// the spectrum at f, interpolated linearly in dB between elements k and k + 1 (1-based) with
// k = f / 14.6484375 truncated. k is clamped to 1 ... 2048 and the offset to [0, 14.6484375] Hz,
// so frequencies below the range get the level of element 1 and those above it that of element
// 2049; a frequency that is not a number gives 0.
void EqCurve(const Complex32* spectrum, int32_t nEqFreqs, const double* eqFreqs, float* eqWork);

// Centred moving average of width 2 * (smoothWidth / 2) + 1 entries, the indices clamped to the
// ends of the list (the end entries count several times) and the divisor the full width.
// Reads only eqWork; writes eqOut. A width below 2 copies eqWork.
void MovingAverage(const float* eqWork, int32_t nEqFreqs, int32_t smoothWidth, double* eqOut);

// The reference frequency of the EQ curve on the extended model: bin 67's, 67 x 14.6484375 Hz.
inline constexpr double kEqReferenceHz = 981.4453125;

// The EQ curve on the extended model at (x, y): the map of the registers (the caller leaves in
// use only the one whose curve it is) with the model's options, one band per frequency and a last
// band at kEqReferenceHz (the options' per-band arrays have nEqFreqs + 1 entries, the reference
// last); the curve is the reference level minus each frequency's level, kept as float32 (as the
// spectrum's curve is), then smoothed by MovingAverage. A frequency that is not a number gives 0.
// The position is used rounded to float32, as the map's receivers are. Returns false, having
// written nothing, when memory cannot be had.
bool ModelEqCurve(const ModelOptions& options, const ArrayRegister (&registers)[kRegisters], const ModelState& model,
                  SplPointTables& tables, const SplThreading& threading, int32_t nEqFreqs, int32_t smoothWidth,
                  double x, double y, const double* eqFreqs, double* eqOut);

// s after `count` steps of s = float32(double(s) + a + b): the loop's own rounding, step by step,
// in time that does not grow with count (a run of steps that add the same amount is taken at once).
float RepeatPairSum(float s, float a, float b, int64_t count);

}  // namespace zelk
