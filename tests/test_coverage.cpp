// Coverage figures and the optimiser's objective against cases worked by hand, through the
// internal routines and the exported operation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "prediction/design/coverage.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

// Checks the coverage arithmetic on small audiences whose answers can be worked out by hand. Most
// cases describe lines of samples by distance and level, flatten them into parallel arrays and
// pass a non-owning view of those arrays to the internal routines. One path yields figures per
// line and a weighted overall set; the other first derives an abscissa and a weight per sample,
// then measures the deviation from a target slope. The last test sends raw arrays through the
// exported operation to pin down its memory layout.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct PercentileCase {
  std::vector<double> sorted;
  double p;
  double expected;
};

// The expected values follow from the position h = p * (n - 1), with linear interpolation between
// the two neighbouring values. For five values and p = 0.9, h = 3.6, so the result is 97 + 0.6 *
// (100 - 97) = 98.8.
TEST(Coverage, PercentileInterpolatesBetweenOrderStatistics) {
  const PercentileCase cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0.9, 10.0},  // h = 9 exactly
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0.1, 2.0},
      {{0, 10}, 0.9, 9.0},                              // h = 0.9
      {{0, 10}, 0.1, 1.0},
      {{88, 91, 94, 97, 100}, 0.9, 98.8},               // h = 3.6
      {{88, 91, 94, 97, 100}, 0.1, 89.2},               // h = 0.4
      {{5}, 0.9, 5.0},
      {{-3, 7}, 0.0, -3.0},
      {{-3, 7}, 1.0, 7.0},
  };
  for (const PercentileCase& c : cases) {
    EXPECT_NEAR(Percentile(c.sorted.data(), static_cast<int32_t>(c.sorted.size()), c.p), c.expected, 1e-12)
        << "p = " << c.p << " of " << c.sorted.size() << " values";
  }
  // With no values there is no percentile: a count of 0 must give NaN, here with a null pointer.
  EXPECT_TRUE(std::isnan(Percentile(nullptr, 0, 0.5)));
}

// Samples along +x from the reference point (0, 0).
struct Line {
  std::vector<double> distance;
  std::vector<double> level;
};

struct Audience {
  std::vector<float> xy;
  std::vector<int32_t> line;
  std::vector<double> weight;
  std::vector<double> levels;  // one band
  // The view borrows the vectors' storage, so the Audience must outlive it, and a view taken
  // before a push_back may dangle. The line count comes from the weights, not from the samples,
  // which lets a line exist without any sample. The two zeros are the reference point.
  AudienceLevels View() {
    return AudienceLevels{static_cast<int32_t>(line.size()), 1, xy.data(), line.data(),
                          static_cast<int32_t>(weight.size()), weight.data(), 0.0, 0.0, levels.data()};
  }
};

Audience Lines(const std::vector<Line>& lines, const std::vector<double>& weights) {
  Audience a;
  a.weight = weights;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    for (std::size_t i = 0; i < lines[l].distance.size(); ++i) {
      a.xy.push_back(static_cast<float>(lines[l].distance[i]));
      a.xy.push_back(0.0f);
      // Line numbers start at 1, which leaves 0 free for a sample that belongs to no line.
      a.line.push_back(static_cast<int32_t>(l + 1));
      a.levels.push_back(lines[l].level[i]);
    }
  }
  return a;
}

struct FiguresCase {
  const char* what;
  Line line;
  CoverageFigures expected;
};

TEST(Coverage, FiguresOfOneLine) {
  const FiguresCase cases[] = {
      // 3 dB less per doubling: mean 94, deviations 6 3 0 3 6 (std sqrt(90 / 5)), percentiles 89.2, 98.8.
      {"falling 3 dB per doubling", {{1, 2, 4, 8, 16}, {100, 97, 94, 91, 88}},
       {94.0, std::sqrt(18.0), 9.6, 88.0, 100.0, -3.0}},
      // Order of the samples does not matter; levels 0 and 6 at distances 2 and 8: two doublings.
      {"two samples", {{8, 2}, {6, 0}}, {3.0, 3.0, 4.8, 0.0, 6.0, 3.0}},
      {"one distance has no slope", {{5, 5, 5}, {1, 2, 3}}, {2.0, std::sqrt(2.0 / 3.0), 1.6, 1.0, 3.0, kNaN}},
      {"one sample", {{3}, {-7}}, {-7.0, 0.0, 0.0, -7.0, -7.0, kNaN}},
      // A short tier, 20 to 30 m: less than one doubling, its interference is no slope.
      {"less than a doubling has no slope", {{20, 25, 30}, {90, 70, 80}},
       {80.0, std::sqrt(200.0 / 3.0), 16.0, 70.0, 90.0, kNaN}},
      {"exactly one doubling has one", {{20, 40}, {90, 84}}, {87.0, 3.0, 4.8, 84.0, 90.0, -6.0}},
  };
  for (const FiguresCase& c : cases) {
    Audience a = Lines({c.line}, {1.0});
    CoverageFigures f, all;
    ASSERT_TRUE(CoverageOfLines(a.View(), &f, all));
    const double got[] = {f.mean, f.std, f.spread, f.min, f.max, f.slope};
    const double want[] = {c.expected.mean, c.expected.std, c.expected.spread, c.expected.min, c.expected.max,
                           c.expected.slope};
    for (int k = 0; k < kCoverageFigureCount; ++k) {
      if (std::isnan(want[k])) {
        EXPECT_TRUE(std::isnan(got[k])) << c.what << ", figure " << k;
      } else {
        EXPECT_NEAR(got[k], want[k], 1e-12) << c.what << ", figure " << k;
      }
    }
  }
}

TEST(Coverage, OverallFigureWeighsLinesAndSkipsEmptyOnes) {
  // Line 1: levels 0, 2 at distances 1, 2 (mean 1, std 1, spread 1.6, slope 2); line 2: 10, 10, 10
  // at 1, 2, 4 (mean 10, std 0, spread 0, slope 0); line 3 has no sample; a sample of line 0
  // counts nowhere.
  Audience a = Lines({{{1, 2}, {0, 2}}, {{1, 2, 4}, {10, 10, 10}}}, {1.0, 3.0, 5.0});
  // The stray sample is appended before View() is called, since growing the vectors can move their
  // storage. Its level of -100 would show up at once in the minimum if it were counted.
  a.xy.push_back(1.0f);
  a.xy.push_back(0.0f);
  a.line.push_back(0);
  a.levels.push_back(-100.0);
  CoverageFigures f[3], all;
  ASSERT_TRUE(CoverageOfLines(a.View(), f, all));
  EXPECT_NEAR(f[0].slope, 2.0, 1e-12);
  EXPECT_NEAR(f[1].mean, 10.0, 1e-12);
  EXPECT_TRUE(std::isnan(f[2].mean));
  // The divisor is 1 + 3 = 4: the weight 5 of the empty line stays out, giving a mean of 31 / 4 =
  // 7.75.
  EXPECT_NEAR(all.mean, (1.0 * 1 + 3.0 * 10) / 4, 1e-12);
  EXPECT_NEAR(all.std, 1.0 / 4, 1e-12);
  EXPECT_NEAR(all.spread, 1.6 / 4, 1e-12);
  EXPECT_NEAR(all.slope, 2.0 / 4, 1e-12);
  EXPECT_EQ(all.min, 0.0);
  EXPECT_EQ(all.max, 10.0);
}

TEST(Coverage, OverallSlopeAveragesOnlyLinesThatHaveOne) {
  // A long floor falling 3 dB per doubling, and a short tier (less than a doubling) whose levels
  // would fit +30 dB per doubling: the overall slope is the floor's alone.
  Audience a = Lines({{{2, 4, 8, 16}, {100, 97, 94, 91}}, {{20, 24}, {80, 87.9}}}, {1.0, 1.0});
  CoverageFigures f[2], all;
  ASSERT_TRUE(CoverageOfLines(a.View(), f, all));
  EXPECT_NEAR(f[0].slope, -3.0, 1e-12);
  EXPECT_TRUE(std::isnan(f[1].slope));
  EXPECT_NEAR(all.slope, -3.0, 1e-12);
  EXPECT_NEAR(all.mean, (95.5 + 83.95) / 2, 1e-12);  // the other figures count both lines
}

struct DeviationCase {
  const char* what;
  std::vector<Line> lines;
  std::vector<double> weights;
  double slope;
  double expected;
};

// The expected value is the weighted RMS of the residuals left after removing the slope per
// doubling of distance and the best common offset. In the shared-weight case the samples at 3
// weigh 1/2 each, so the offset is 1.5 and so is the deviation; at full weight each they would
// give an offset of 2 and sqrt(2).
TEST(Coverage, TargetDeviation) {
  const DeviationCase cases[] = {
      {"on the target line", {{{1, 2, 4, 8}, {90, 87, 84, 81}}}, {1.0}, -3.0, 0.0},
      {"flat target, levels 0 and 2", {{{3, 3}, {0, 2}}}, {1.0}, 0.0, 1.0},
      // Residuals 10 and 4 + 3 = 7 about their mean 8.5.
      {"slope -3 at distances 1 and 2", {{{1, 2}, {10, 4}}}, {1.0}, -3.0, 1.5},
      // a = 1 and 2: offset (0 + 2 * 3) / 3 = 2; J^2 = (1 * 4 + 2 * 1) / 3.
      {"line weights", {{{3}, {0}}, {{3}, {3}}}, {1.0, 2.0}, 0.0, std::sqrt(2.0)},
      // A line's weight is shared by its samples: two samples at 3 count as much as one at 0.
      {"samples share their line's weight", {{{3}, {0}}, {{3, 3}, {3, 3}}}, {1.0, 1.0}, 0.0, 1.5},
  };
  for (const DeviationCase& c : cases) {
    Audience a = Lines(c.lines, c.weights);
    const AudienceLevels view = a.View();
    std::vector<double> x(a.line.size()), w(a.line.size());
    TargetAbscissae(view, x.data(), w.data());
    EXPECT_NEAR(TargetDeviation(view, x.data(), w.data(), c.slope), c.expected, 1e-12) << c.what;
  }
}

TEST(Coverage, EachBandHasItsOwnOffset) {
  // Band 2 is band 1 raised by 20 dB: the deviation is that of one band.
  Audience a = Lines({{{1, 2, 4}, {0, 1, 5}}}, {1.0});
  // Levels are stored band after band, so band 2 follows all three samples of band 1. Both views
  // are taken after this loop because it may reallocate the levels.
  for (double v : {0.0, 1.0, 5.0}) a.levels.push_back(v + 20.0);
  AudienceLevels two = a.View();
  two.nBands = 2;
  AudienceLevels one = a.View();
  std::vector<double> x(3), w(3);
  // Abscissae and weights depend on the samples and not on the band, so one set serves both views.
  TargetAbscissae(one, x.data(), w.data());
  EXPECT_NEAR(TargetDeviation(two, x.data(), w.data(), -1.0), TargetDeviation(one, x.data(), w.data(), -1.0), 1e-12);
  // Rules out the comparison above passing merely because both deviations are 0.
  EXPECT_GT(TargetDeviation(one, x.data(), w.data(), -1.0), 0.0);
}

TEST(Coverage, ExportLaysOutFiguresByLineThenBand) {
  // Two lines, two bands; band 2 is band 1 plus 10 dB.
  const std::vector<float> xy{1, 0, 2, 0, 4, 0, 1, 0, 2, 0};
  const std::vector<int32_t> line{1, 1, 1, 2, 2};
  const std::vector<double> weight{1.0, 1.0};
  std::vector<double> levels{90, 87, 84, 70, 72};
  for (int i = 0; i < 5; ++i) levels.push_back(levels[i] + 10.0);
  const int32_t nSamples = 5, nBands = 2, nLines = 2;
  const double ref[2] = {0.0, 0.0};
  std::vector<double> figures(6 * 2 * 2, 0.0), overall(6, 0.0);
  ZELK_COVERAGE(&nSamples, &nBands, xy.data(), line.data(), &nLines, weight.data(), ref, levels.data(),
                figures.data(), overall.data());
  const auto at = [&](int figure, int l, int b) { return figures[figure + 6 * l + 12 * b]; };
  EXPECT_NEAR(at(0, 0, 0), 87.0, 1e-12);
  EXPECT_NEAR(at(5, 0, 0), -3.0, 1e-12);
  EXPECT_NEAR(at(0, 1, 0), 71.0, 1e-12);
  EXPECT_NEAR(at(5, 1, 0), 2.0, 1e-12);
  EXPECT_NEAR(at(0, 1, 1), 81.0, 1e-12);
  EXPECT_NEAR(at(3, 0, 1), 94.0, 1e-12);
  EXPECT_NEAR(at(4, 0, 1), 100.0, 1e-12);
  EXPECT_NEAR(overall[0], (87.0 + 71.0 + 97.0 + 81.0) / 4, 1e-12);
  // Raising a band by 10 dB leaves its slopes alone, so averaging over both bands gives the same
  // -0.5 as one band.
  EXPECT_NEAR(overall[5], (-3.0 + 2.0) / 2, 1e-12);
  EXPECT_EQ(overall[3], 70.0);
  EXPECT_EQ(overall[4], 100.0);
}

}  // namespace
}  // namespace zelk
