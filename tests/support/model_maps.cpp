/*
 * Builds the records, runs the exported map operations and compares kernels for the extended
 * model's tests. Each map call sizes its output from the receivers and bands and fills it with
 * kUntouched first, so a cell the operation leaves alone stays recognisable. The map calls are
 * handed no boxes: those go into the library's registers beforehand, as MixedScene::Store does
 * through StoreArray.
 */
#include "support/model_maps.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace zelk::testing {

ZelkModel PlainModel() {
  ZelkModel m;
  // Zeroing the whole record gives null pointers and zero counts, so a test sets only the fields
  // it is about.
  std::memset(&m, 0, sizeof m);
  m.version = ZELK_MODEL_VERSION;
  return m;
}

ZelkMap3d PlainMap3d(const ZelkModel* model) {
  ZelkMap3d m;
  std::memset(&m, 0, sizeof m);
  m.version = ZELK_MAP3D_VERSION;
  m.model = model;
  return m;
}

SolidRecord::SolidRecord(const std::vector<std::vector<double>>& lines) : m(PlainModel()) {
  // Lines {0,0, 10,0} and {5,1, 6,2, 7,3} give counts {2, 3} and ten values in xy. Each line needs
  // an even number of values, since the count is halved but every value is appended.
  for (const std::vector<double>& l : lines) {
    counts.push_back(static_cast<int32_t>(l.size() / 2));
    xy.insert(xy.end(), l.begin(), l.end());
  }
  // The pointers are taken only after the loop, because growing either vector may move its
  // storage.
  m.nSolidLines = static_cast<int32_t>(counts.size());
  m.solidPoints = counts.data();
  m.solidXY = xy.data();
}

std::vector<double> ModelMap(const ZelkModel& m, const std::vector<float>& recvXY, const std::vector<double>& freqs,
                             int32_t nBands, int32_t nFreqs) {
  const int32_t nRecv = static_cast<int32_t>(recvXY.size() / 2);
  // nBands must not be negative: the cast would turn it into a huge size.
  std::vector<double> out(static_cast<std::size_t>(nRecv) * static_cast<std::size_t>(nBands), kUntouched);
  ZELK_CONTOUR_SPL_MODEL(&m, &nRecv, &nBands, &nFreqs, recvXY.data(), freqs.data(), out.data());
  return out;
}

std::vector<double> ModelMap(const ZelkModel& m, const std::vector<float>& recvXY, const std::vector<double>& freqs) {
  return ModelMap(m, recvXY, freqs, static_cast<int32_t>(freqs.size()), 1);
}

std::vector<double> Map3d(const ZelkMap3d& m, const std::vector<float>& recvXYZ, const std::vector<double>& freqs,
                          int32_t nBands, int32_t nFreqs) {
  const int32_t nRecv = static_cast<int32_t>(recvXYZ.size() / 3);
  std::vector<double> out(static_cast<std::size_t>(nRecv) * static_cast<std::size_t>(nBands), kUntouched);
  ZELK_CONTOUR_SPL_3D(&m, &nRecv, &nBands, &nFreqs, recvXYZ.data(), freqs.data(), out.data());
  return out;
}

std::vector<double> Map3d(const ZelkMap3d& m, const std::vector<float>& recvXYZ, const std::vector<double>& freqs) {
  return Map3d(m, recvXYZ, freqs, static_cast<int32_t>(freqs.size()), 1);
}

void MixedScene::Store() const {
  std::vector<BoxPlan> hang;
  // The last box, b = 5, gets angleTerm1 100, delay 5e-4 and weight 0.5.
  for (int b = 0; b < 6; ++b) hang.push_back(BoxPlan{1.2, 3.0, 80.0 + 4.0 * b, 0.0, 1e-4 * b, 1.0 - 0.1 * b});
  StoreArray(1, hang, kFeetSpeed, 0.0, 20.0);
  StoreArray(3, {BoxPlan{0.9, 0.0, 95.0}, BoxPlan{0.9, 0.0, 100.0, 0.0, 0.0, 0.5, 0}}, kFeetSpeed, 5.0, -1.0);
}

std::vector<float> AtZ(const std::vector<float>& xy, float z) {
  std::vector<float> out;
  out.reserve(xy.size() / 2 * 3);
  // Stepping by pairs drops a trailing lone x.
  for (std::size_t i = 0; i + 1 < xy.size(); i += 2) out.insert(out.end(), {xy[i], xy[i + 1], z});
  return out;
}

namespace {

// Bit for bit: a NaN or the sign of a zero counts as == would not count it.
bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  // The sizes are compared first, so memcmp never reads past the shorter vector.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

std::vector<double> ExpectEveryKernelAgrees(const KernelRun& run, bool avx512AsAvx2) {
  const std::vector<double> portable = run(SplKernel::kPortable, 1);
  std::vector<double> avx2;
  // kAvx2Fma must come before kAvx512, whose comparison needs the levels kept in avx2; without
  // AVX2 support that stays empty and the comparison is skipped.
  for (SplKernel k : {SplKernel::kPortable, SplKernel::kAvx2Fma, SplKernel::kHalfTurns, SplKernel::kAvx512}) {
    if (!SplKernelSupported(k)) continue;
    SCOPED_TRACE(SplKernelName(k));
    const std::vector<double> one = run(k, 1);
    EXPECT_EQ(one.size(), portable.size());
    // EXPECT_EQ does not stop the test, so the loop is bounded by both sizes.
    for (std::size_t i = 0; i < one.size() && i < portable.size(); ++i) EXPECT_NEAR(one[i], portable[i], 1e-9) << i;
    for (int32_t t : {2, 5}) {
      const std::vector<double> many = run(k, t);
      EXPECT_TRUE(SameBits(many, one)) << t << " threads";
    }
    if (k == SplKernel::kAvx2Fma) avx2 = one;
    if (avx512AsAvx2 && k == SplKernel::kAvx512 && !avx2.empty()) EXPECT_TRUE(SameBits(one, avx2)) << "AVX-512 against AVX2";
  }
  return portable;
}

double BarrierDb(double z, double freq, double speed) {
  // A detour of 0 still gives 10 log10(3), about 4.8 dB; the cap takes hold once 20 z f / c
  // reaches 97.
  return std::min(20.0, 10.0 * std::log10(3.0 + 20.0 * z * freq / speed));
}

}  // namespace zelk::testing
