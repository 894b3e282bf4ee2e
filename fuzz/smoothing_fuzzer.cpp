// The moving average of the EQ curve takes its clamped ends in a shortcut, so that a width far
// beyond the list does not cost billions of steps. This target holds the shortcut to the plain
// loop it replaces, bit for bit, wherever the plain loop is affordable, and lets the fuzzer's
// timeout catch any width for which the shortcut itself is slow.
//
// Input: one byte picks the routine (even: the whole average, odd: the repeated end sum), then
// its arguments in the byte language of fuzz_input.h.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/host_watch.h"
#include "prediction/eq/stack_eq.h"

namespace zelk::fuzz {
namespace {

// Beyond this many plain steps in all the reference is not run: the shortcut is only timed.
inline constexpr int64_t kMaxReferenceSteps = 4'000'000;

bool SameResult(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// The average as the curve defines it: for every entry, half steps over the clamped neighbours,
// each step adding the upper, then the lower one in float64 and keeping the sum as float32.
void PlainMovingAverage(const std::vector<float>& work, int32_t smoothWidth, std::vector<double>& out) {
  const int32_t n = static_cast<int32_t>(work.size());
  const int32_t half = smoothWidth / 2;
  for (int32_t i = 1; i <= n; ++i) {
    if (half < 1) {
      out[i - 1] = static_cast<double>(work[i - 1]);
      continue;
    }
    float s = work[i - 1];
    for (int32_t j = 1; j <= half; ++j) {
      const int32_t hi = std::min(i + j, n);
      const int32_t lo = std::max(i - j, 1);
      s = static_cast<float>(static_cast<double>(s) + work[hi - 1] + work[lo - 1]);
    }
    out[i - 1] = static_cast<double>(s) / (2.0 * half + 1.0);
  }
}

float PlainRepeatPairSum(float s, float a, float b, int64_t count) {
  for (int64_t k = 0; k < count; ++k) s = static_cast<float>(static_cast<double>(s) + a + b);
  return s;
}

// Curve values: mostly decibel-like numbers, sometimes anything a float32 can hold.
float CurveValue(FuzzInput& in) {
  const uint8_t kind = in.Byte();
  if (kind % 4 != 0) return static_cast<float>(static_cast<int16_t>(in.U16())) / static_cast<float>(1 << (kind % 16));
  return static_cast<float>(in.Real());
}

void CheckMovingAverage(FuzzInput& in) {
  const int32_t n = 1 + in.Byte() % 24;
  const int32_t smoothWidth = in.Int(0, 16, 60000, {-1, 0, 1, 2, 3, 2 * n, 2 * n + 1, 1000000000, 2147483647, -2147483647 - 1});
  std::vector<float> work(static_cast<std::size_t>(n));
  for (float& v : work) v = CurveValue(in);

  HostArray<float> eqWork(work.size());
  std::copy(work.begin(), work.end(), eqWork.data());
  HostArray<double> eqOut(work.size());
  MovingAverage(eqWork.data(), n, smoothWidth, eqOut.data());

  const int64_t half = smoothWidth / 2;
  if (half * n > kMaxReferenceSteps) return;
  std::vector<double> plain(work.size());
  PlainMovingAverage(work, smoothWidth, plain);
  for (int32_t i = 0; i < n; ++i) {
    ZELK_FUZZ_REQUIRE(SameResult(eqOut[i], plain[i]), "moving average entry %d of %d, width %d: %.17g, plain loop %.17g",
                      i + 1, n, smoothWidth, eqOut[i], plain[i]);
  }
}

void CheckRepeatPairSum(FuzzInput& in) {
  const float s = CurveValue(in);
  const float a = CurveValue(in);
  const float b = CurveValue(in);
  const uint8_t kind = in.Byte() % 4;
  int64_t count;
  if (kind == 0) {
    count = in.U16();
  } else if (kind == 1) {
    count = in.U32() % 4'000'000;
  } else {
    count = in.U32() & 0x7FFFFFFF;  // a width up to the largest int32
  }
  const float fast = RepeatPairSum(s, a, b, count);
  if (count > kMaxReferenceSteps) return;
  const float plain = PlainRepeatPairSum(s, a, b, count);
  ZELK_FUZZ_REQUIRE(SameResult(fast, plain), "repeated end sum of %a + %a + %a, %lld steps: %a, plain loop %a",
                    static_cast<double>(s), static_cast<double>(a), static_cast<double>(b),
                    static_cast<long long>(count), static_cast<double>(fast), static_cast<double>(plain));
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::fuzz::FuzzInput in(data, size);
  if (in.Byte() % 2 == 0) {
    zelk::fuzz::CheckMovingAverage(in);
  } else {
    zelk::fuzz::CheckRepeatPairSum(in);
  }
  return 0;
}
