// The equalisation curve of one stored array at one listening position.
#pragma once

#include <cstdint>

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

// s after `count` steps of s = float32(double(s) + a + b): the loop's own rounding, step by step,
// in time that does not grow with count (a run of steps that add the same amount is taken at once).
float RepeatPairSum(float s, float a, float b, int64_t count);

}  // namespace zelk
