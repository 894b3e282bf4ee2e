#include "prediction/numbers/venue.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <vector>

#include "prediction/numbers/portable_math.h"

namespace zelk {

namespace {

// Whether the path from (ax, ay) to (bx, by) crosses the polyline strictly between its ends, as
// the model's occlusion tests a path: p + t v meets the segment a + u e at t = (w x e) / (v x e),
// u = (w x v) / (v x e), w = a - p; a crossing for t inside (tolerance, 1 - tolerance) and u in
// [0, 1]. A path parallel to a segment gives infinite or NaN t and u, and no crossing.
bool Crosses(double ax, double ay, double bx, double by, const VenuePolyline& line) {
  const double vx = bx - ax, vy = by - ay;
  for (int32_t i = 0; i + 1 < line.nCorners; ++i) {
    const double* c = line.corners + 2 * static_cast<std::ptrdiff_t>(i);
    const double ex = c[2] - c[0], ey = c[3] - c[1];
    const double wx = c[0] - ax, wy = c[1] - ay;
    // One division, then two products: the order the tool has always evaluated it in.
    const double inverse = 1.0 / (vx * ey - vy * ex);
    const double t = (wx * ey - wy * ex) * inverse;
    const double u = (wx * vy - wy * vx) * inverse;
    if (t > kPathEndTolerance && t < 1.0 - kPathEndTolerance && u >= 0.0 && u <= 1.0) return true;
  }
  return false;
}

}  // namespace

void LinesFloor(int32_t nLines, const VenuePolyline* lines, int64_t n, const double* x, double* floor) {
  const double inf = std::numeric_limits<double>::infinity();
  // The distinct x in order (NaN apart: no segment spans it), each segment evaluated only over
  // the run of them it spans, found by bisection.
  std::vector<int64_t> order;
  order.reserve(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    floor[i] = std::numeric_limits<double>::quiet_NaN();
    if (!std::isnan(x[i])) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [x](int64_t a, int64_t b) { return x[a] < x[b]; });
  std::vector<double> distinct;
  std::vector<int64_t> slot(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const double v = x[order[k]];
    if (distinct.empty() || distinct.back() != v) distinct.push_back(v);
    slot[k] = static_cast<int64_t>(distinct.size()) - 1;
  }
  std::vector<double> lowest(distinct.size(), inf);
  for (int32_t l = 0; l < nLines; ++l) {
    const VenuePolyline& line = lines[l];
    for (int32_t i = 0; i + 1 < line.nCorners; ++i) {
      const double* c = line.corners + 2 * static_cast<std::ptrdiff_t>(i);
      double xa = c[0], ya = c[1], xb = c[2], yb = c[3];
      if (xb < xa || (xb == xa && yb < ya)) {
        std::swap(xa, xb);
        std::swap(ya, yb);
      }
      const auto lo = std::lower_bound(distinct.begin(), distinct.end(), xa) - distinct.begin();
      const auto hi = std::upper_bound(distinct.begin(), distinct.end(), xb) - distinct.begin();
      for (auto k = lo; k < hi; ++k) {
        const double at = distinct[static_cast<std::size_t>(k)];
        double y = ya;  // a vertical segment: its lower end
        if (xb > xa) {
          // The segment's own ends exactly, not the interpolation's rounding of them.
          y = at == xa ? ya : at == xb ? yb : ya + (at - xa) * ((yb - ya) / (xb - xa));
        }
        lowest[static_cast<std::size_t>(k)] = std::min(lowest[static_cast<std::size_t>(k)], y);
      }
    }
  }
  for (std::size_t k = 0; k < order.size(); ++k) {
    const double v = lowest[static_cast<std::size_t>(slot[k])];
    if (v != inf) floor[order[k]] = v;
  }
}

void SurfaceRoomNormals(const VenuePolyline& surface, double towardX, double towardY, double offset, int32_t nDecks,
                        const VenuePolyline* decks, double* normals) {
  for (int32_t i = 0; i + 1 < surface.nCorners; ++i) {
    const double* c = surface.corners + 2 * static_cast<std::ptrdiff_t>(i);
    double* normal = normals + 2 * static_cast<std::ptrdiff_t>(i);
    const double dx = c[2] - c[0], dy = c[3] - c[1];
    const double length = PortableHypot(dx, dy);
    if (!(length > 0.0)) {
      normal[0] = 0.0;
      normal[1] = 0.0;
      continue;
    }
    double nx = -dy / length, ny = dx / length;
    const double mx = (c[0] + c[2]) / 2.0, my = (c[1] + c[3]) / 2.0;
    if (nx * (towardX - mx) + ny * (towardY - my) < 0.0) {
      nx = -nx;
      ny = -ny;
    }
    // The side toward the array lies inside a deck when an audience line spans it from above.
    const double probeX = mx + offset * nx, probeY = my + offset * ny;
    bool under = false;
    for (int32_t d = 0; d < nDecks && !under; ++d) {
      double top = 0.0;
      LinesFloor(1, decks + d, 1, &probeX, &top);
      under = !std::isnan(top) && top > probeY;
    }
    normal[0] = under ? -nx : nx;
    normal[1] = under ? -ny : ny;
  }
}

void VenueInside(const VenueOutline& outline, int64_t n, const double* xy, int32_t* inside) {
  std::vector<double> floor;
  if (outline.belowLines) {
    std::vector<double> x(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = xy[2 * i];
    floor.resize(static_cast<std::size_t>(n));
    LinesFloor(outline.nLines, outline.lines, n, x.data(), floor.data());
  }
  for (int64_t i = 0; i < n; ++i) {
    const double x = xy[2 * i], y = xy[2 * i + 1];
    bool keep = true;
    if (outline.hasFloor) keep = y >= outline.floorY;
    // Where no line spans x, every height is above the lines.
    if (outline.belowLines && keep) keep = std::isnan(floor[static_cast<std::size_t>(i)]) || y >= floor[static_cast<std::size_t>(i)];
    const double* normals = outline.normals;
    for (int32_t k = 0; k < outline.nSurfaces && keep; ++k) {
      const VenuePolyline& surface = outline.surfaces[k];
      for (int32_t s = 0; s + 1 < surface.nCorners && keep; ++s) {
        const double* c = surface.corners + 2 * static_cast<std::ptrdiff_t>(s);
        const double* normal = normals + 2 * static_cast<std::ptrdiff_t>(s);
        const double ex = c[2] - c[0], ey = c[3] - c[1];
        const double length2 = ex * ex + ey * ey;
        if (length2 == 0.0) continue;
        const double u = ((x - c[0]) * ex + (y - c[1]) * ey) / length2;
        if (!(u >= 0.0 && u <= 1.0 && (x - c[0]) * normal[0] + (y - c[1]) * normal[1] < 0.0)) continue;
        // Behind this segment's solid side: outside unless another line stands between.
        const double fx = c[0] + u * ex, fy = c[1] + u * ey;  // the foot on the segment
        bool blocked = false;
        for (int32_t j = 0; j < outline.nLines && !blocked; ++j) blocked = Crosses(x, y, fx, fy, outline.lines[j]);
        for (int32_t j = 0; j < outline.nSurfaces && !blocked; ++j) {
          if (j != k) blocked = Crosses(x, y, fx, fy, outline.surfaces[j]);
        }
        keep = blocked;
      }
      normals += 2 * static_cast<std::ptrdiff_t>(surface.nCorners - 1);
    }
    inside[i] = keep ? 1 : 0;
  }
}

}  // namespace zelk
