// Faults that the fuzz targets found, each kept as the smallest case that showed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "prediction/eq/stack_eq.h"

namespace zelk {
namespace {

// The end sums of the moving average as the curve defines them: one float32 step at a time.
float PlainPairSum(float s, float a, float b, int64_t count) {
  for (int64_t k = 0; k < count; ++k) s = static_cast<float>(static_cast<double>(s) + a + b);
  return s;
}

std::vector<double> PlainMovingAverage(const std::vector<float>& work, int32_t smoothWidth) {
  const int32_t n = static_cast<int32_t>(work.size());
  const int32_t half = smoothWidth / 2;
  std::vector<double> out(work.size());
  for (int32_t i = 1; i <= n; ++i) {
    float s = work[i - 1];
    for (int32_t j = 1; j <= half; ++j) {
      s = static_cast<float>(static_cast<double>(s) + work[std::min(i + j, n) - 1] + work[std::max(i - j, 1) - 1]);
    }
    out[i - 1] = half < 1 ? static_cast<double>(work[i - 1]) : static_cast<double>(s) / (2.0 * half + 1.0);
  }
  return out;
}

// The shortcut over the clamped ends took the increment of a step that crossed into a new binade
// of float32 for the steps inside it, where the grid is twice as coarse: the sum of -8482 plus
// 3328701 pairs of -2.07 came out 60000 too small in magnitude.
TEST(Regression, EndSumShortcutDoesNotCarryAnIncrementAcrossBinades) {
  struct Case {
    float s, a, b;
    int64_t count;
  };
  const Case cases[] = {
      {-0x1.090cp+13f, -0x1.090cp+1f, -0x1.090cp+1f, 3328701},  // as found
      {-0x1.090cp+13f, -0x1.090cp+1f, -0x1.090cp+1f, 505636},   // the first count that went wrong
      {0x1.090cp+13f, 0x1.090cp+1f, 0x1.090cp+1f, 3328701},     // the same upward
      {0x1.4e58p+7f, 0x1.062c12p+20f, 0x1.062c12p+20f, 140809},  // steps of 2^21, many binades
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RepeatPairSum(c.s, c.a, c.b, c.count), PlainPairSum(c.s, c.a, c.b, c.count))
        << c.s << " + " << c.count << " x (" << c.a << " + " << c.b << ")";
  }
  // The same fault seen in the curve: two entries smoothed over a window far wider than the list.
  const std::vector<float> work{-0x1.090cp+1f, -0x1.090cp+1f};
  const int32_t width = 2 * 3328702;
  std::vector<double> out(work.size());
  MovingAverage(work.data(), 2, width, out.data());
  EXPECT_EQ(out, PlainMovingAverage(work, width));
}

}  // namespace
}  // namespace zelk
