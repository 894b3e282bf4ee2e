#include "prediction/eq/stack_eq.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

#include "prediction/eq/arrival_spectrum.h"
#include "prediction/map/spl_map.h"
#include "runtime/new_array.h"

namespace zelk {

float MagDb(const Complex32& z, float refMag) {
  const double a0 = std::fabs(static_cast<double>(z.re));
  const double b0 = std::fabs(static_cast<double>(z.im));
  const double a = std::max(a0, b0);
  const double b = std::min(a0, b0);
  float m = 0.0f;  // |z|, kept as float32
  if (a != 0.0) {
    const double ratio = b / a;
    m = static_cast<float>(a * std::sqrt(1.0 + ratio * ratio));
  }
  if (m > 1e-8f) return static_cast<float>(20.0f * std::log10(static_cast<double>(m) / refMag));
  return static_cast<float>(-(160.0f / refMag));
}

void EqCurve(const Complex32* spectrum, int32_t nEqFreqs, const double* eqFreqs, float* eqWork) {
  const float refLevel = MagDb(spectrum[kReferenceElement - 1], 1.0f);
  for (int32_t i = 0; i < nEqFreqs; ++i) {
    const double f = eqFreqs[i];
    if (std::isnan(f)) {
      eqWork[i] = 0.0f;
      continue;
    }
    // Element k holds bin k - 1, so the level at f is read from elements k and k + 1: the value
    // the bins give at f - 14.6484375 Hz. The clamp keeps both elements inside 1 ... 2049.
    const double position = f / kBinWidth;
    int32_t k;
    if (position < 1.0) {
      k = 1;
    } else if (position >= kArrivalBins) {
      k = kArrivalBins - 1;
    } else {
      k = static_cast<int32_t>(position);  // truncation toward zero
    }
    const float y1 = MagDb(spectrum[k - 1], 1.0f);
    const float y2 = MagDb(spectrum[k], 1.0f);
    const float slope = static_cast<float>((static_cast<double>(y2) - y1) / kBinWidthSingle);  // dB per Hz
    float offset = static_cast<float>(f - static_cast<double>(k) * kBinWidthSingle);        // Hz above element k
    offset = std::clamp(offset, 0.0f, kBinWidthSingle);
    eqWork[i] = static_cast<float>(static_cast<double>(refLevel) -
                                   (static_cast<double>(slope) * offset + static_cast<double>(y1)));
  }
}

float RepeatPairSum(float s, float a, float b, int64_t count) {
  const auto step = [a, b](float v) {
    return static_cast<float>(static_cast<double>(v) + static_cast<double>(a) + static_cast<double>(b));
  };
  const double pair = static_cast<double>(a) + static_cast<double>(b);
  while (count > 0) {
    // Three plain steps show the increment that the rounding gives here.
    const float s1 = step(s);
    if (--count == 0 || s1 == s) return s1;
    const float s2 = step(s1);
    if (--count == 0 || s2 == s1 || !std::isfinite(s2)) {
      // Infinities and NaN are fixed points of the step once reached (one more step settles inf - inf).
      return (count > 0 && !std::isfinite(s2)) ? step(s2) : s2;
    }
    const float s3 = step(s2);
    if (--count == 0) return s3;
    s = s3;
    const double inc = static_cast<double>(s3) - static_cast<double>(s2);
    if (inc != static_cast<double>(s2) - static_cast<double>(s1) || inc == 0.0 || s3 == 0.0f) continue;
    // The increment holds only inside the binade where it was measured: a step from the binade
    // below or above into that of s3 says nothing about the steps within it. All three values in
    // one binade also settle a tie: the first step rounds to an even multiple of the ulp, and
    // from there on every step adds the same.
    const auto binade = [](float v) { return std::fabs(v) < 0x1p-126f ? -127 : std::ilogb(v); };
    if (std::signbit(s1) != std::signbit(s3) || std::signbit(s2) != std::signbit(s3) ||
        binade(s1) != binade(s3) || binade(s2) != binade(s3)) {
      continue;
    }

    // Within one binade of float32 (one exponent, one sign) every value is a multiple of the same
    // ulp, so while s and s + pair stay inside it each step adds exactly inc. Jump over those steps.
    const double magnitude = std::fabs(static_cast<double>(s3));
    const double sign = s3 > 0.0f ? 1.0 : -1.0;
    double low, high, ulp;
    if (magnitude < 0x1p-126) {
      low = 0.0;
      high = 0x1p-126;
      ulp = 0x1p-149;
    } else {
      int exponent;
      std::frexp(magnitude, &exponent);  // magnitude in [2^(exponent-1), 2^exponent)
      low = std::ldexp(1.0, exponent - 1);
      high = std::ldexp(1.0, exponent);
      ulp = std::ldexp(1.0, exponent - 1 - 23);
    }
    const double up = inc * sign;    // change of the magnitude per step
    const double ahead = pair * sign;
    double room;                     // how far the magnitude may move, keeping s + pair inside
    if (up > 0.0) {
      room = (high - ulp) - (magnitude + std::max(ahead, 0.0));
    } else {
      room = (magnitude + std::min(ahead, 0.0)) - (low + ulp);
    }
    if (room <= 0.0) continue;
    const double steps = std::floor(room / std::fabs(up));
    const int64_t n = static_cast<int64_t>(std::min(steps, static_cast<double>(count)));
    if (n <= 0) continue;
    s = static_cast<float>(static_cast<double>(s3) + static_cast<double>(n) * inc);  // exact: on the grid
    count -= n;
  }
  return s;
}

bool ModelEqCurve(const ModelOptions& options, const ArrayRegister (&registers)[kRegisters], const ModelState& model,
                  SplPointTables& tables, const SplThreading& threading, int32_t nEqFreqs, int32_t smoothWidth,
                  double x, double y, const double* eqFreqs, double* eqOut) {
  if (nEqFreqs <= 0) return true;
  const std::size_t n = static_cast<std::size_t>(nEqFreqs);
  std::unique_ptr<double[]> freqs(NewArrayOrNull<double>(n + 1));
  std::unique_ptr<double[]> levels(NewArrayOrNull<double>(n + 1));
  std::unique_ptr<float[]> eqWork(NewArrayOrNull<float>(n));
  if (!freqs || !levels || !eqWork) return false;
  for (std::size_t i = 0; i < n; ++i) freqs[i] = std::isnan(eqFreqs[i]) ? 0.0 : eqFreqs[i];
  freqs[n] = kEqReferenceHz;
  const float recv[2] = {static_cast<float>(x), static_cast<float>(y)};
  if (!ContourSpl(1, nEqFreqs + 1, 1, recv, freqs.get(), levels.get(), registers, model, tables, threading, nullptr,
                  &options)) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    eqWork[i] = std::isnan(eqFreqs[i]) ? 0.0f : static_cast<float>(levels[n] - levels[i]);
  }
  MovingAverage(eqWork.get(), nEqFreqs, smoothWidth, eqOut);
  return true;
}

void MovingAverage(const float* eqWork, int32_t nEqFreqs, int32_t smoothWidth, double* eqOut) {
  const int32_t half = smoothWidth / 2;  // truncation toward zero
  for (int32_t i = 1; i <= nEqFreqs; ++i) {
    if (half < 1) {
      eqOut[i - 1] = static_cast<double>(eqWork[i - 1]);
      continue;
    }
    float s = eqWork[i - 1];
    // Beyond this many steps both indices stay clamped at the ends of the list.
    const int32_t open = std::min<int32_t>(half, std::max(i - 1, nEqFreqs - i));
    for (int32_t j = 1; j <= open; ++j) {
      const int32_t hi = std::min(i + j, nEqFreqs);
      const int32_t lo = std::max(i - j, 1);
      // Added in this order in float64, the sum kept as float32.
      s = static_cast<float>(static_cast<double>(s) + eqWork[hi - 1] + eqWork[lo - 1]);
    }
    s = RepeatPairSum(s, eqWork[nEqFreqs - 1], eqWork[0], static_cast<int64_t>(half) - open);
    eqOut[i - 1] = static_cast<double>(s) / (2.0 * half + 1.0);
  }
}

}  // namespace zelk
