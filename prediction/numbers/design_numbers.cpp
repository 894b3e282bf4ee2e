/*
 * Turns a design's values into the numbers the engine takes: frequencies, box records and axes,
 * speeds, lengths and audience-line samples. The functions keep no state between calls and write
 * into buffers the caller provides; of these, only LineSamples is told a capacity.
 * BoxRecordsOfDesign and BoxAxesOfDesign must add the splays in the same order, or a box's axis
 * and its record could differ in the last bits. Both speed functions work in metres and leave the
 * unit to ConvertLength.
 */
#include "prediction/numbers/design_numbers.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "arraymodel/box_record.h"
#include "prediction/numbers/portable_math.h"

namespace zelk {

void BandFrequencies(BandKind kind, int32_t nBands, int32_t perBand, const double* given, double* freqs,
                     double* centres) {
  const std::size_t nb = static_cast<std::size_t>(nBands);
  if (kind == BandKind::kList) {
    for (int32_t j = 0; j < nBands; ++j) {
      double logSum = 0.0;
      int32_t positive = 0;
      for (int32_t k = 0; k < perBand; ++k) {
        const double f = given[j + k * nb];
        freqs[j + k * nb] = f;
        // A frequency of 0 or below, or NaN, is still copied to the table but stays out of the
        // mean, as its logarithm would spoil the sum.
        if (f > 0.0) {
          logSum += PortableLog(f);
          ++positive;
        }
      }
      // The mean of the logs gives the geometric mean: 100 and 400 Hz give 200 Hz.
      centres[j] = positive > 0 ? PortableExp(logSum / positive) : 0.0;
    }
    return;
  }
  const double width = kind == BandKind::kOctave ? 1.0 : 1.0 / 3.0;  // octaves
  for (int32_t j = 0; j < nBands; ++j) {
    const double centre = given[j];
    centres[j] = centre;
    for (int32_t k = 0; k < perBand; ++k) {
      // An octave with perBand 3 has offsets -1/3, 0 and 1/3, so a 1000 Hz centre gives about 794,
      // 1000 and 1260 Hz.
      const double offset = width * ((k + 0.5) / perBand - 0.5);  // octaves from the centre
      freqs[j + k * nb] = centre * PortablePow(2.0, offset);
    }
  }
}

void EqFrequencies(int32_t n, double low, double high, double* freqs) {
  const double ratio = high / low;
  for (int32_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / (n - 1);
    // The last is high itself: low * (high / low) rounds twice and may miss it by an ulp (59110
    // to 1.1295080184936523e-4 gave ...525).
    freqs[i] = i == n - 1 ? high : low * PortablePow(ratio, t);
  }
}

void BoxRecordsOfDesign(int32_t nBoxes, double tilt, const double* face, const double* splay, const double* arc,
                        const double* delayMs, const double* gainDb, const int32_t* on, unsigned char* records) {
  double splaySum = 0.0;  // degrees, summed from the top box down
  for (int32_t i = 0; i < nBoxes; ++i) {
    // The box's own splay counts: tilt 2 with splays 0, 3, 5 aims the boxes at -2, -5 and -10
    // degrees.
    splaySum += splay[i];
    BoxRecord box;
    box.faceLength = face[i];
    box.arcAngle = arc[i];
    box.angleTerm1 = -tilt;
    box.angleTerm2 = -splaySum;
    box.boxDelay = delayMs[i] / 1000.0;  // seconds
    box.boxWeight = AmplitudeOfDb(gainDb[i]);
    box.boxActive = on[i] != 0 ? 1 : 0;
    WriteBoxRecord(records + static_cast<std::size_t>(i) * kBoxRecordSize, box);
  }
}

void BoxAxesOfDesign(int32_t nBoxes, double tilt, const double* splay, double* axisDeg) {
  double splaySum = 0.0;  // degrees, summed from the top box down, as in the records
  for (int32_t i = 0; i < nBoxes; ++i) {
    splaySum += splay[i];
    axisDeg[i] = -tilt + -splaySum;  // angleTerm1 + angleTerm2
  }
}

double SpeedOfSound(LengthUnit unit, double temperatureC) {
  const double metres = std::isnan(temperatureC) ? 343.0 : 331.3 * std::sqrt(1.0 + temperatureC / 273.15);
  return ConvertLength(metres, LengthUnit::kMetre, unit);
}

double TemperatureOfSpeed(LengthUnit unit, double speed) {
  const double ratio = ConvertLength(speed, unit, LengthUnit::kMetre) / 331.3;
  return 273.15 * (ratio * ratio - 1.0);
}

double ConvertLength(double value, LengthUnit from, LengthUnit to) {
  if (from == to) return value;
  return from == LengthUnit::kFoot ? value * kMetresPerFoot : value / kMetresPerFoot;
}

int64_t LineSamples(int32_t nPoints, const double* points, double step, double height, int64_t capacity, double* s,
                    double* xy) {
  std::vector<double> cum(static_cast<std::size_t>(nPoints), 0.0);
  for (int32_t i = 1; i < nPoints; ++i) {
    cum[i] = cum[i - 1] + PortableHypot(points[2 * i] - points[2 * i - 2], points[2 * i + 1] - points[2 * i - 1]);
  }
  const double total = cum[static_cast<std::size_t>(nPoints) - 1];
  const double steps = total / step;
  // Written negated so that a NaN, as from 0 / 0, also returns -1 before the cast below.
  if (!(steps < 0x1p53)) return -1;
  // Length 10 at step 3 gives whole = 4 (0, 3, 6, 9) and an extra end sample at 10; length 9 gives
  // the same four and no extra.
  const int64_t whole = static_cast<int64_t>(std::floor(steps + 1e-9)) + 1;
  const bool withEnd = total - static_cast<double>(whole - 1) * step > 1e-9 * step;
  const int64_t n = whole + (withEnd ? 1 : 0);
  if (capacity < n) return n;
  auto at = [&](double v, int c) {
    if (v <= cum[0]) return points[c];
    const int32_t last = nPoints - 1;
    // A last whole step may land a rounding past the total, so it is held at the last corner.
    if (v >= cum[last]) return points[2 * last + c];
    int32_t lo = 0;
    int32_t hi = last;
    // Keeps cum[lo] <= v < cum[hi], so the slope's divisor is above zero even where corners
    // repeat.
    while (hi - lo > 1) {
      const int32_t mid = (lo + hi) / 2;
      if (cum[mid] <= v) lo = mid; else hi = mid;
    }
    const double slope = (points[2 * hi + c] - points[2 * lo + c]) / (cum[hi] - cum[lo]);
    return slope * (v - cum[lo]) + points[2 * lo + c];
  };
  for (int64_t k = 0; k < n; ++k) {
    const double v = k < whole ? static_cast<double>(k) * step : total;
    s[k] = v;
    xy[2 * k] = at(v, 0);
    xy[2 * k + 1] = at(v, 1) + height;
  }
  return n;
}

}  // namespace zelk
