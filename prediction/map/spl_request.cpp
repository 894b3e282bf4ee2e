/*
 * Rounds the registers' points into tables, lists the active ones densely, and supplies the
 * modulus and decibel steps that turn a cell's accumulated sum into a level.
 */
#include "prediction/map/spl_request.h"

#include <cmath>

namespace zelk {

void BuildPointTables(const ArrayRegister (&registers)[kRegisters], double soundSpeed, SplPointTables& tables) {
  int32_t n = 0;
  for (int r = 0; r < kRegisters; ++r) {
    for (int p = 0; p < kPointSlots; ++p) {
      const SourcePoint& point = registers[r].points[p];
      const int at = r + p * kRegisters;
      tables.tabX[at] = static_cast<float>(point.xPos);
      tables.tabY[at] = static_cast<float>(point.yPos);
      tables.tabWeight[at] = static_cast<float>(point.weight);
      tables.tabDelay[at] = static_cast<float>(point.delay);
      tables.tabOn[at] = point.active;
      // The table entry is already written: the plain loop tests inUse and tabOn itself, so only
      // the list skips points.
      if (registers[r].inUse == 0 || point.active == 0) continue;
      // The float32 values widened; the delay length is the plain loop's first product.
      tables.activeOrigin[n] = at;
      SplActivePoint& active = tables.activePoints[n++];
      active.x = static_cast<double>(tables.tabX[at]);
      active.y = static_cast<double>(tables.tabY[at]);
      active.weight = static_cast<double>(tables.tabWeight[at]);
      active.delayLength = static_cast<double>(tables.tabDelay[at]) * soundSpeed;
    }
  }
  tables.nActive = n;
}

double AmpDb(double x) {
  // Written so that NaN takes the floor: the comparison is false for it.
  if (x > 1e-30) return 20.0 * std::log10(x);
  // Meets the curve without a step, as 20 log10(1e-30) is -600 too.
  return -600.0;
}

double ComplexModulus(double re, double im) {
  const double a0 = std::fabs(re);
  const double b0 = std::fabs(im);
  const double a = a0 >= b0 ? a0 : b0;
  const double b = a0 >= b0 ? b0 : a0;
  // Without this, 0 / 0 below would give NaN.
  if (a == 0.0) return 0.0;
  // For finite parts the ratio is at most 1, so its square cannot overflow: 3 and 4 give 4 *
  // sqrt(1 + 0.5625) = 5.
  const double ratio = b / a;
  return a * std::sqrt(1.0 + ratio * ratio);
}

}  // namespace zelk
