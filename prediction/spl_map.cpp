#include "prediction/spl_map.h"

#include "prediction/spl_fast.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace zelk {

void BuildPointTables(const ArrayRegister (&registers)[kRegisters], SplPointTables& tables) {
  for (int r = 0; r < kRegisters; ++r) {
    for (int p = 0; p < kPointSlots; ++p) {
      const SourcePoint& point = registers[r].points[p];
      const int at = r + p * kRegisters;
      tables.tabX[at] = static_cast<float>(point.xPos);
      tables.tabY[at] = static_cast<float>(point.yPos);
      tables.tabWeight[at] = static_cast<float>(point.weight);
      tables.tabDelay[at] = static_cast<float>(point.delay);
      tables.tabOn[at] = point.active;
    }
  }
}

double AmpDb(double x) {
  // Written so that NaN takes the floor: the comparison is false for it.
  if (x > 1e-30) return 20.0 * std::log10(x);
  return -600.0;
}

double ComplexModulus(double re, double im) {
  const double a0 = std::fabs(re);
  const double b0 = std::fabs(im);
  const double a = a0 >= b0 ? a0 : b0;
  const double b = a0 >= b0 ? b0 : a0;
  if (a == 0.0) return 0.0;
  const double ratio = b / a;
  return a * std::sqrt(1.0 + ratio * ratio);
}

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

bool ContourSpl(int32_t nRecv, int32_t nBands, int32_t nFreqs, const float* recvXY, const double* bandFreqs,
                double* splOut, const ArrayRegister (&registers)[kRegisters], const ModelState& model,
                SplPointTables& tables, int32_t threads) {
  return ContourSplWith(SplBestKernel(), threads, nRecv, nBands, nFreqs, recvXY, bandFreqs, splOut, registers,
                        model, tables);
}

bool ContourSplWith(SplKernel kernel, int32_t threads, int32_t nRecv, int32_t nBands, int32_t nFreqs,
                    const float* recvXY, const double* bandFreqs, double* splOut,
                    const ArrayRegister (&registers)[kRegisters], const ModelState& model,
                    SplPointTables& tables, const ModelOptions* options) {
  if (options != nullptr && !ModelOptionsUsed(*options)) options = nullptr;
  if (options != nullptr && kernel == SplKernel::kPlain) kernel = SplKernel::kPortable;
  if (nRecv <= 0 || nBands <= 0) return true;  // no cell to write
  if (nFreqs <= 0) {
    // A band without frequencies has no mean: its level is the floor.
    for (int32_t i = 0; i < nRecv; ++i) {
      if (!(recvXY[2 * static_cast<std::ptrdiff_t>(i)] >= kBlankReceiverX)) continue;
      for (int32_t j = 0; j < nBands; ++j) splOut[i + static_cast<std::ptrdiff_t>(j) * nRecv] = -600.0;
    }
    return true;
  }

  // Wave numbers and one receiver's accumulator: memory that does not grow with nRecv.
  const std::size_t nCells = static_cast<std::size_t>(nBands) * static_cast<std::size_t>(nFreqs);
  if (nCells > std::numeric_limits<std::size_t>::max() / (3 * sizeof(double))) return false;
  std::unique_ptr<double[]> waveNum(new (std::nothrow) double[nCells]);
  if (!waveNum) return false;

  // The product first, then the division: frequency * 2 pi / speed, radians per length unit.
  for (std::size_t c = 0; c < nCells; ++c) waveNum[c] = bandFreqs[c] * kTwoPiSingle / model.soundSpeed;

  BuildPointTables(registers, tables);
  int32_t inUse[kRegisters];
  for (int r = 0; r < kRegisters; ++r) inUse[r] = registers[r].inUse;

  const SplRequest request{nRecv, nBands, nFreqs, recvXY, waveNum.get(), splOut, inUse, &tables,
                           model.soundSpeed, model.unitScale, bandFreqs, options, &registers};
  if (kernel != SplKernel::kPlain) return SplReceiversFast(request, kernel, threads);

  std::unique_ptr<double[]> acc(new (std::nothrow) double[2 * nCells]);
  if (!acc) return false;
  SplReceiversPlain(request, 0, nRecv, acc.get());
  return true;
}

}  // namespace zelk
