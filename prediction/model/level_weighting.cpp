#include "prediction/model/level_weighting.h"

#include <cmath>

#include "prediction/numbers/portable_math.h"
#include <cstddef>

namespace zelk {

namespace {
// The pole frequencies of the weighting, Hz, and its normalisation at 1 kHz, dB.
inline constexpr double kPoleLow = 20.598997;
inline constexpr double kPoleMidLow = 107.65265;
inline constexpr double kPoleMidHigh = 737.86223;
inline constexpr double kPoleHigh = 12194.217;
inline constexpr double kAt1kHzDb = -2.000;
// The floor of the library's levels: "no sound".
inline constexpr double kNoSoundDb = -600.0;
}  // namespace

double AWeightingDb(double frequencyHz) {
  if (std::isnan(frequencyHz)) return frequencyHz;  // NaN stays NaN
  const double f2 = frequencyHz * frequencyHz;
  // At 0 Hz, and wherever the weighting falls below the floor of the library's levels: no sound.
  // Below some 1e-81 Hz f^4 underflows to 0 (its log would be -inf), far above the audible range
  // the terms overflow (their ratio would be NaN); both lie far below -600 dB.
  if (!(f2 > 0.0) || std::isinf(f2)) return kNoSoundDb;
  const double num = kPoleHigh * kPoleHigh * f2 * f2;
  const double den = (f2 + kPoleLow * kPoleLow) * std::sqrt(f2 + kPoleMidLow * kPoleMidLow) *
                     std::sqrt(f2 + kPoleMidHigh * kPoleMidHigh) * (f2 + kPoleHigh * kPoleHigh);
  const double db = 20.0 * PortableLog10(num / den) - kAt1kHzDb;
  return db > kNoSoundDb ? db : kNoSoundDb;
}

double BroadbandLevelDb(const double* levels, int32_t count, std::ptrdiff_t stride, const double* weightsDb) {
  double sum = 0.0;
  for (int32_t j = 0; j < count; ++j) {
    const double level = levels[j * stride];
    if (std::isnan(level)) return level;
    if (level <= kNoSoundDb) continue;
    const double weighted = weightsDb ? level + weightsDb[j] : level;
    sum += PortablePow(10.0, weighted / 10.0);
  }
  if (!(sum > 0.0)) return kNoSoundDb;
  return 10.0 * PortableLog10(sum);
}

}  // namespace zelk
