// The operations run under their own floating-point environment and hand the caller's back.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstring>
#include <vector>

#include "support/fixtures.h"
#include "zelk/exports.h"

#if defined(__i386__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace zelk {
namespace {

using testing::BoxPlan;
using testing::ResetLibrary;
using testing::SplMap;
using testing::StoreArray;

// A scene whose calls divide by zero (speed 0, a receiver on a point) and round a lot.
std::vector<double> Scene() {
  ResetLibrary();
  testing::MessageLog quiet;
  StoreArray(2, {BoxPlan{}}, 0.0);  // speed 0: spacing 0, every count divides by zero
  StoreArray(1, {BoxPlan{.faceLength = 1.3, .arcAngle = 7.0}, BoxPlan{.faceLength = 0.9, .angleTerm2 = 9.0}},
                 testing::kFeetSpeed, 0.0, 10.0);
  std::vector<double> out = SplMap({0.0f, 10.0f, 25.0f, 3.0f, 7.5f, -2.25f}, {0.0, 315.0, 1250.0, 5000.0}, 2, 2);
  const int32_t reg = 1, nEq = 3, smooth = 3;
  const double speed = testing::kFeetSpeed;
  const double listen[3] = {0.0, 0.0, 10.0};  // on the array's first point
  const double freqs[3] = {100.0, 996.09375, 4000.0};
  double eq[3];
  X_STACKEQ(&reg, &nEq, &smooth, &speed, listen, freqs, eq);
  out.insert(out.end(), eq, eq + 3);
  return out;
}

TEST(FpEnvironment, CallerRoundingModeNeitherLeaksInNorIsLost) {
  const std::vector<double> reference = Scene();
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    const std::vector<double> result = Scene();
    EXPECT_EQ(std::fegetround(), mode);
    std::fesetround(FE_TONEAREST);
    ASSERT_EQ(result.size(), reference.size());
    EXPECT_EQ(std::memcmp(result.data(), reference.data(), result.size() * sizeof(double)), 0) << mode;
  }
}

TEST(FpEnvironment, CallerStatusFlagsAreLeftAsTheyWere) {
  std::feclearexcept(FE_ALL_EXCEPT);
  Scene();
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0);  // the divisions by zero inside stay inside
  std::feraiseexcept(FE_INEXACT);
  Scene();
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), FE_INEXACT);
  std::feclearexcept(FE_ALL_EXCEPT);
}

#if defined(__i386__) || defined(__x86_64__)
TEST(FpEnvironment, FlushToZeroHostGetsTheSameResults) {
  const std::vector<double> reference = Scene();
  const unsigned int saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040);  // flush-to-zero and denormals-are-zero, as fast-math hosts set
  const std::vector<double> result = Scene();
  EXPECT_EQ(_mm_getcsr(), saved | 0x8040);
  _mm_setcsr(saved);
  EXPECT_EQ(std::memcmp(result.data(), reference.data(), result.size() * sizeof(double)), 0);
}
#endif

#if defined(__GLIBC__)
TEST(FpEnvironment, HostThatTrapsDivisionByZeroDoesNotCrash) {
  const std::vector<double> reference = Scene();
  ASSERT_NE(feenableexcept(FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW), -1);
  const std::vector<double> result = Scene();
  const int trapped = fegetexcept();
  fedisableexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(trapped, FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW);
  EXPECT_EQ(std::memcmp(result.data(), reference.data(), result.size() * sizeof(double)), 0);
}
#endif

}  // namespace
}  // namespace zelk
