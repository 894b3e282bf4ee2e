#include "prediction/numbers/plane.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zelk {

namespace {

// Cells of `step` from lo until one reaches hi, at least one; then the count of their centres as a
// span from the first to the last, as every grid of the tool counts its receivers (both ends
// included when the extent is a whole number of steps, 1e-9 of a step absorbing the rounding).
// The second count is the one the faces have always used; it equals the first but for rounding.
bool AxisOf(double lo, double hi, double step, double& first, int64_t& n) {
  const double cells = std::max(1.0, std::ceil((hi - lo) / step - 1e-9));
  if (!(cells < 0x1p53)) return false;
  first = lo + step / 2;
  const double last = first + (cells - 1.0) * step;
  const double steps = std::floor((last - first) / step + 1e-9);
  if (!(steps < 0x1p53)) return false;
  n = static_cast<int64_t>(steps) + 1;
  return true;
}

}  // namespace

PlaneFault PlaneGridOf(int32_t nCorners, const double* corners, double step, PlaneGrid& grid, int32_t* faultCorner) {
  *faultCorner = 0;
  const double* c0 = corners;
  // Newell's sums over the edges k -> k + 1 (the last back to the first), in that order.
  double nx = 0.0, ny = 0.0, nz = 0.0, size = 0.0;
  for (int32_t k = 0; k < nCorners; ++k) {
    const double* a = corners + 3 * k;
    const double* b = corners + 3 * ((k + 1) % nCorners);
    nx += (a[1] - b[1]) * (a[2] + b[2]);
    ny += (a[2] - b[2]) * (a[0] + b[0]);
    nz += (a[0] - b[0]) * (a[1] + b[1]);
    for (int axis = 0; axis < 3; ++axis) size = std::max(size, std::fabs(a[axis] - c0[axis]));
  }
  const double length2 = nx * nx + ny * ny + nz * nz;
  if (!(ny * ny > 1e-12 * length2)) return length2 > 0.0 ? PlaneFault::kVertical : PlaneFault::kOnOneLine;
  // (1e-6 size)^2 as a product: a power's rounding may differ between libraries, a product's not.
  const double tolerance = 1e-6 * size;
  for (int32_t k = 0; k < nCorners; ++k) {
    const double* p = corners + 3 * k;
    const double off = nx * (p[0] - c0[0]) + ny * (p[1] - c0[1]) + nz * (p[2] - c0[2]);
    if (off * off > tolerance * tolerance * length2) {
      *faultCorner = k + 1;
      return PlaneFault::kNotFlat;
    }
  }
  if (ny < 0.0) {
    nx = -nx;
    ny = -ny;
    nz = -nz;
  }
  grid.normal[0] = nx;
  grid.normal[1] = ny;
  grid.normal[2] = nz;
  double lo[2] = {c0[0], c0[2]}, hi[2] = {c0[0], c0[2]};
  for (int32_t k = 1; k < nCorners; ++k) {
    for (int a = 0; a < 2; ++a) {
      const double v = corners[3 * k + 2 * a];
      lo[a] = std::min(lo[a], v);
      hi[a] = std::max(hi[a], v);
    }
  }
  grid.nx = grid.nz = 0;
  if (!AxisOf(lo[0], hi[0], step, grid.x0, grid.nx) || !AxisOf(lo[1], hi[1], step, grid.z0, grid.nz)) {
    grid.nx = grid.nz = INT64_MAX;  // a count past float64's whole numbers: only a size limit sees it
  }
  grid.step = step;
  return PlaneFault::kNone;
}

int64_t PlaneInside(int32_t nCorners, const double* corners, const PlaneGrid& grid, unsigned char* inside) {
  const int64_t cells = grid.nx * grid.nz;
  std::fill(inside, inside + cells, static_cast<unsigned char>(0));
  for (int32_t k = 0; k < nCorners; ++k) {
    const double xi = corners[3 * k], zi = corners[3 * k + 2];
    const double xj = corners[3 * ((k + 1) % nCorners)], zj = corners[3 * ((k + 1) % nCorners) + 2];
    for (int64_t r = 0; r < grid.nz; ++r) {
      const double z = grid.z0 + static_cast<double>(r) * grid.step;
      if ((zi > z) == (zj > z)) continue;
      // Where the edge crosses the row: (xj - xi) (z - zi) / (zj - zi) + xi, in that order.
      const double at = (xj - xi) * (z - zi) / (zj - zi) + xi;
      unsigned char* row = inside + r * grid.nx;
      for (int64_t q = 0; q < grid.nx; ++q) {
        if (grid.x0 + static_cast<double>(q) * grid.step < at) row[q] ^= 1;
      }
    }
  }
  int64_t n = 0;
  for (int64_t i = 0; i < cells; ++i) n += inside[i];
  return n;
}

void PlaneSamplesOf(const double* corners, const PlaneGrid& grid, const unsigned char* inside, double height,
                    double* xyz) {
  const double nx = grid.normal[0], ny = grid.normal[1], nz = grid.normal[2];
  const double x0 = corners[0], y0 = corners[1], z0 = corners[2];
  int64_t k = 0;
  for (int64_t r = 0; r < grid.nz; ++r) {
    const double z = grid.z0 + static_cast<double>(r) * grid.step;
    for (int64_t q = 0; q < grid.nx; ++q) {
      if (!inside[r * grid.nx + q]) continue;
      const double x = grid.x0 + static_cast<double>(q) * grid.step;
      xyz[3 * k] = x;
      xyz[3 * k + 1] = y0 - (nx * (x - x0) + nz * (z - z0)) / ny + height;
      xyz[3 * k + 2] = z;
      ++k;
    }
  }
}

}  // namespace zelk
