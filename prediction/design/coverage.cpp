#include "prediction/design/coverage.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>

#include "prediction/map/spl_map.h"
#include "prediction/numbers/portable_math.h"

namespace zelk {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double Level(const AudienceLevels& a, int32_t i, int32_t band) {
  return a.levels[i + static_cast<std::ptrdiff_t>(band) * a.nSamples];
}

// Figures of the n levels of one line in one band; x their abscissae; sorted: n doubles of work.
CoverageFigures FiguresOf(const double* level, const double* x, int32_t n, double* sorted) {
  CoverageFigures f{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
  if (n == 0) return f;
  double sum = 0.0;
  double sumX = 0.0;
  double lowX = x[0], highX = x[0];
  for (int32_t k = 0; k < n; ++k) {
    sum += level[k];
    sumX += x[k];
    lowX = x[k] < lowX ? x[k] : lowX;
    highX = x[k] > highX ? x[k] : highX;
  }
  f.mean = sum / n;
  const double meanX = sumX / n;
  double sumSq = 0.0;
  double sxx = 0.0;
  double sxy = 0.0;
  for (int32_t k = 0; k < n; ++k) {
    const double d = level[k] - f.mean;
    sumSq += d * d;
    sxx += (x[k] - meanX) * (x[k] - meanX);
    sxy += (x[k] - meanX) * d;
  }
  f.std = std::sqrt(sumSq / n);
  // x is log2 of the distance, so the fit is per doubling. A line that spans less than one
  // doubling of distance has no slope worth the name (over a short tier it is the interference
  // pattern's, tens of dB per doubling): none, as for samples all at one distance.
  f.slope = sxx > 0.0 && highX - lowX >= kMinSlopeSpan ? sxy / sxx : kNaN;
  std::copy(level, level + n, sorted);
  std::sort(sorted, sorted + n, [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
  f.min = sorted[0];
  f.max = sorted[n - 1];
  f.spread = Percentile(sorted, n, 0.9) - Percentile(sorted, n, 0.1);
  if (std::isnan(f.mean)) f.min = f.max = f.spread = kNaN;  // a NaN level makes every figure NaN
  return f;
}

}  // namespace

double Percentile(const double* sorted, int32_t n, double p) {
  if (n <= 0) return kNaN;
  const double h = (n - 1) * p;
  const double below = std::floor(h);
  const int32_t k = static_cast<int32_t>(below);
  if (k >= n - 1) return sorted[n - 1];
  return sorted[k] + (h - below) * (sorted[k + 1] - sorted[k]);
}

double SampleDistance(float x, float y, double refX, double refY) {
  const double d = PortableHypot(static_cast<double>(x) - refX, static_cast<double>(y) - refY);
  return d < kMinDistance ? kMinDistance : d;
}

double SampleDistance3d(float x, float y, float z, double refX, double refY, double refZ) {
  const double across = PortableHypot(static_cast<double>(x) - refX, static_cast<double>(z) - refZ);
  const double d = PortableHypot(across, static_cast<double>(y) - refY);
  return d < kMinDistance ? kMinDistance : d;
}

void SampleWeights(int32_t n, const int32_t* sampleLine, int32_t nLines, const double* lineWeight,
                   double* sampleWeight) {
  for (int32_t i = 0; i < n; ++i) sampleWeight[i] = 0.0;
  // A handful of lines: one pass over the samples per line, no work array.
  for (int32_t line = 1; line <= nLines; ++line) {
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i) count += sampleLine[i] == line;
    for (int32_t i = 0; i < n; ++i)
      if (sampleLine[i] == line) sampleWeight[i] = lineWeight[line - 1] / count;
  }
}

void TargetAbscissae(const AudienceLevels& a, double* abscissa, double* sampleWeight) {
  for (int32_t i = 0; i < a.nSamples; ++i)
    abscissa[i] = PortableLog2(SampleDistance(a.sampleXY[2 * i], a.sampleXY[2 * i + 1], a.refX, a.refY));
  SampleWeights(a.nSamples, a.sampleLine, a.nLines, a.lineWeight, sampleWeight);
}

double TargetDeviation(const AudienceLevels& a, const double* abscissa, const double* sampleWeight, double slope) {
  double totalWeight = 0.0;
  for (int32_t i = 0; i < a.nSamples; ++i) totalWeight += sampleWeight[i];
  if (!(totalWeight > 0.0) || a.nBands <= 0) return kNaN;
  double sumSq = 0.0;
  for (int32_t b = 0; b < a.nBands; ++b) {
    double offset = 0.0;
    for (int32_t i = 0; i < a.nSamples; ++i) {
      if (sampleWeight[i] == 0.0) continue;
      offset += sampleWeight[i] * (Level(a, i, b) - slope * abscissa[i]);
    }
    offset /= totalWeight;
    for (int32_t i = 0; i < a.nSamples; ++i) {
      if (sampleWeight[i] == 0.0) continue;
      const double r = Level(a, i, b) - slope * abscissa[i] - offset;
      sumSq += sampleWeight[i] * r * r;
    }
  }
  return std::sqrt(sumSq / (a.nBands * totalWeight));
}

bool CoverageOfLines(const AudienceLevels& a, CoverageFigures* figures, CoverageFigures& overall) {
  const std::size_t n = static_cast<std::size_t>(a.nSamples > 0 ? a.nSamples : 0);
  // Per line: its samples' levels in order, their abscissae, and room to sort.
  std::unique_ptr<double[]> work(new (std::nothrow) double[3 * n + 1]);
  if (!work) return false;
  double* level = work.get();
  double* x = level + n;
  double* sorted = x + n;

  double weightSum = 0.0;
  CoverageFigures sum{0.0, 0.0, 0.0, std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity(), 0.0};
  double slopeWeightSum = 0.0;
  for (int32_t b = 0; b < a.nBands; ++b) {
    for (int32_t line = 1; line <= a.nLines; ++line) {
      int32_t m = 0;
      for (int32_t i = 0; i < a.nSamples; ++i) {
        if (a.sampleLine[i] != line) continue;
        level[m] = Level(a, i, b);
        x[m] = PortableLog2(SampleDistance(a.sampleXY[2 * i], a.sampleXY[2 * i + 1], a.refX, a.refY));
        ++m;
      }
      const CoverageFigures f = FiguresOf(level, x, m, sorted);
      figures[(line - 1) + static_cast<std::ptrdiff_t>(b) * a.nLines] = f;
      const double w = a.lineWeight[line - 1];
      if (m == 0 || !(w > 0.0)) continue;
      weightSum += w;
      sum.mean += w * f.mean;
      sum.std += w * f.std;
      sum.spread += w * f.spread;
      // A line at one distance has no slope and does not count in the mean slope.
      if (!std::isnan(f.slope)) {
        sum.slope += w * f.slope;
        slopeWeightSum += w;
      }
      sum.min = std::isnan(f.min) || f.min < sum.min ? f.min : sum.min;
      sum.max = std::isnan(f.max) || f.max > sum.max ? f.max : sum.max;
    }
  }
  if (weightSum > 0.0) {
    overall = CoverageFigures{sum.mean / weightSum, sum.std / weightSum, sum.spread / weightSum, sum.min, sum.max,
                              slopeWeightSum > 0.0 ? sum.slope / slopeWeightSum : kNaN};
  } else {
    overall = CoverageFigures{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
  }
  return true;
}

}  // namespace zelk
