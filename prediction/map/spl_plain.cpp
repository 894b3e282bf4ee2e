#include "prediction/map/spl_plain.h"

#include <cmath>
#include <cstddef>

namespace zelk {

void SplReceiversPlain(const SplRequest& q, int32_t first, int32_t end, double* acc) {
  const SplPointTables& t = *q.tables;
  const std::ptrdiff_t nCells = static_cast<std::ptrdiff_t>(q.nBands) * q.nFreqs;
  for (int32_t i = first; i < end; ++i) {
    const float rx = q.recvXY[2 * static_cast<std::ptrdiff_t>(i)];
    const float ry = q.recvXY[2 * static_cast<std::ptrdiff_t>(i) + 1];
    if (!(rx >= kBlankReceiverX)) continue;  // blank, or x is NaN: the cells stay as they are

    for (std::ptrdiff_t c = 0; c < 2 * nCells; ++c) acc[c] = 0.0;

    for (int r = 0; r < kRegisters; ++r) {
      if (q.inUse[r] == 0) continue;
      for (int p = 0; p < kPointSlots; ++p) {
        const int at = r + p * kRegisters;
        if (t.tabOn[at] == 0) continue;
        // Differences and squares of the float32 coordinates, formed in float64.
        const double ddx = static_cast<double>(t.tabX[at]) - static_cast<double>(rx);
        const double ddy = static_cast<double>(t.tabY[at]) - static_cast<double>(ry);
        double dist = std::sqrt(ddx * ddx + ddy * ddy);
        if (dist < kMinDistance) dist = kMinDistance;
        const double amp = static_cast<double>(t.tabWeight[at]) / dist * q.unitScale;
        const double pathLen = static_cast<double>(t.tabDelay[at]) * q.soundSpeed + dist;
        for (std::ptrdiff_t c = 0; c < nCells; ++c) {
          const double k = q.waveNum[c];
          if (k == 0.0) continue;  // a zero frequency adds nothing, but counts in the band's mean
          const double theta = -(k * pathLen);
          acc[2 * c] = std::cos(theta) * amp + acc[2 * c];
          acc[2 * c + 1] = std::sin(theta) * amp + acc[2 * c + 1];
        }
      }
    }

    // Cell (j, k) of the slice lies at j + k * nBands, like waveNum.
    for (int32_t j = 0; j < q.nBands; ++j) {
      double s = 0.0;
      for (int32_t k = 0; k < q.nFreqs; ++k) {
        const std::ptrdiff_t c = j + static_cast<std::ptrdiff_t>(k) * q.nBands;
        s = ComplexModulus(acc[2 * c], acc[2 * c + 1]) + s;
      }
      q.splOut[i + static_cast<std::ptrdiff_t>(j) * q.nRecv] = AmpDb(s / static_cast<double>(q.nFreqs));
    }
  }
}

}  // namespace zelk
