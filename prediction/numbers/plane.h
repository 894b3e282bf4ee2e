// An audience area in three dimensions as every face samples it: a flat polygon (x along the
// room, y up, z across) that is not vertical, sampled in plan at the centres of the step x step
// cells of its bounding box in x and z that fall inside it, each raised by an ear height above
// the polygon. Plain float64 arithmetic in a fixed order (products and sums, one division per
// sample, no square root), so that the tool and the page take the same samples on every CPU.
#ifndef ZELK_PREDICTION_PLANE_H
#define ZELK_PREDICTION_PLANE_H

#include <cstdint>

namespace zelk {

// What is wrong with a plane's corners, if anything.
enum class PlaneFault : int32_t {
  kNone = 0,
  kOnOneLine = 1,  // no area: every corner on one line (or all at one point)
  kVertical = 2,   // a polygon with an area, standing upright: the plan view holds none of it
  kNotFlat = 3,    // a corner off the plane of the others
};

// The polygon's plane and plan grid: its normal by Newell's sums (not of unit length, y above 0),
// and the cells' centres x0 + i step (i < nx), z0 + j step (j < nz) from the lowest x and z.
struct PlaneGrid {
  double normal[3];
  double x0, z0, step;
  int64_t nx, nz;  // INT64_MAX each for a count past float64's whole numbers
};

// Checks the nCorners (x, y, z) corners (corners, x first) and lays out their plan grid. A fault
// of kNotFlat names the first corner off the plane, 1-based, in *faultCorner (0 otherwise). A
// corner is off the plane when its distance from the plane through the first corner exceeds 1e-6
// of the polygon's size (its largest extent from the first corner along an axis); the polygon is
// vertical when the normal's y is at most 1e-6 of its length (some 0.00006 degrees off vertical).
// The cell counts are those of cells of `step` from the lowest x (z) until one reaches the
// highest (1e-9 of a step absorbs the division's rounding), at least one; counts past float64's
// whole numbers are left to the caller's limits.
PlaneFault PlaneGridOf(int32_t nCorners, const double* corners, double step, PlaneGrid& grid, int32_t* faultCorner);

// inside[i + j nx] = 1 for the cells whose centre lies inside the polygon's plan (the even-odd
// rule on (x, z); a centre exactly on a left edge is inside, on a right edge outside), else 0.
// Returns the number inside.
int64_t PlaneInside(int32_t nCorners, const double* corners, const PlaneGrid& grid, unsigned char* inside);

// The samples of the cells inside, z rows then x fastest: (x, y, z) with y the polygon's height at
// (x, z) plus `height`: y0 - (nx (x - x0) + nz (z - z0)) / ny + height, (x0, y0, z0) the first
// corner and (nx, ny, nz) the normal.
void PlaneSamplesOf(const double* corners, const PlaneGrid& grid, const unsigned char* inside, double height,
                    double* xyz);

}  // namespace zelk

#endif  // ZELK_PREDICTION_PLANE_H
