// Coverage figures of audience lines, and the deviation from a target line that the optimiser
// minimises. Plain functions over the levels of the samples of each line, in dB.
#pragma once

#include <cstdint>

namespace zelk {

// The least span of a line's samples, in doublings of their distance from the reference point,
// for which the line has a slope.
inline constexpr double kMinSlopeSpan = 1.0;

// The figures of one audience line in one band, dB (the slope in dB per doubling of distance).
struct CoverageFigures {
  double mean;    // arithmetic mean of the samples' levels
  double std;     // population standard deviation (divided by the count, not the count - 1)
  double spread;  // 90th minus 10th percentile (see Percentile)
  double min;
  double max;
  double slope;   // least-squares slope of level against log2(distance): dB per doubling; NaN where the
                  // samples span less than kMinSlopeSpan doublings of distance (or lie at one distance)
};

// Number of doubles in a CoverageFigures, in the order above: the layout of the exported arrays.
inline constexpr int kCoverageFigureCount = 6;

// The p-quantile (0 <= p <= 1) of n values sorted ascending, by linear interpolation between
// order statistics: h = (n - 1) p, v[floor h] + (h - floor h) (v[floor h + 1] - v[floor h]).
// p = 0.9 of {1, 2, ..., 11} is 10; of {0, 10} it is 9. NaN for n = 0.
double Percentile(const double* sorted, int32_t n, double p);

// The distance of sample (x, y) from the reference point, at least 1e-6 length units (as the map
// takes a receiver on a point), so that log2 of it is finite.
double SampleDistance(float x, float y, double refX, double refY);

// The distance of sample (x, y, z) from the reference point in three dimensions, at least 1e-6
// length units: the distance across the room first, sqrt(dx^2 + dz^2), then with dy (with z on the
// reference's, exactly SampleDistance's).
double SampleDistance3d(float x, float y, float z, double refX, double refY, double refZ);

// The audience samples and their levels, as the figures and the objective read them.
struct AudienceLevels {
  int32_t nSamples;
  int32_t nBands;
  const float* sampleXY;      // (x, y) float32 pairs, host length unit (as the map's receivers)
  const int32_t* sampleLine;  // line of each sample, 1 ... nLines; samples of other numbers are left out
  int32_t nLines;
  const double* lineWeight;   // nLines weights >= 0; a line's samples share its weight equally
  double refX, refY;          // the point distances are measured from (the first array's top)
  const double* levels;       // (nSamples, nBands), dB, sample index fastest
};

// Figures of every line in every band into figures[line + band * nLines] (0-based), and the
// weighted figure over them into overall: mean, std, spread and slope are the means of the lines'
// and bands' figures, each line counting with its weight and every band equally (lines with no
// sample or weight 0 left out); min and max are the lowest and highest of every sample counted.
// A line with no sample has NaN figures. Returns false when the work array cannot be had (nothing
// written).
bool CoverageOfLines(const AudienceLevels& audience, CoverageFigures* figures, CoverageFigures& overall);

// The optimiser's objective over the levels of the chosen bands: the weighted root mean square
// deviation of the levels from the target line of `slope` dB per doubling of distance at its best
// offset in each band, in dB:
//   a_i = w(line of i) / N(line of i), x_i = log2(distance_i),
//   c_b = sum_i a_i (L_ib - slope x_i) / sum_i a_i                  (the best offset of band b)
//   J   = sqrt( sum_b sum_i a_i (L_ib - slope x_i - c_b)^2 / (nBands sum_i a_i) ).
// x is passed in (TargetAbscissae) so that it is computed once per set of samples. Sums run over
// samples in order, then bands in order, in float64. NaN when no sample counts.
double TargetDeviation(const AudienceLevels& audience, const double* abscissa, const double* sampleWeight,
                       double slope);

// abscissa[i] = log2(SampleDistance(sample i)); sampleWeight[i] = a_i above (0 for a sample left out).
void TargetAbscissae(const AudienceLevels& audience, double* abscissa, double* sampleWeight);

// sampleWeight[i] = a_i = lineWeight[line - 1] / (the samples of that line) for the n samples of
// sampleLine (0 for a line number outside 1 ... nLines).
void SampleWeights(int32_t n, const int32_t* sampleLine, int32_t nLines, const double* lineWeight,
                   double* sampleWeight);

}  // namespace zelk
