// The Linux library's and the WebAssembly module's derived numbers: what a host computes from a
// design before it calls the engine (frequencies, box records, the speed of sound, lengths in
// another unit, an audience line's samples). They read and change no library state, need no
// lock and are never refused. Not in ZELK.dll, which keeps exactly its five exports.
#include "zelk/exports.h"

#if !defined(_WIN32)

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "prediction/numbers/design_numbers.h"
#include "prediction/numbers/plane.h"
#include "prediction/numbers/portable_math.h"
#include "prediction/numbers/venue.h"
#include "runtime/fp_environment.h"

using namespace zelk;

namespace {

// Guards the casts to LengthUnit below: a code that is neither of the two never becomes an enum
// value, and the callers answer it with NaN.
bool IsUnit(int32_t unit) { return unit == ZELK_UNIT_METRE || unit == ZELK_UNIT_FOOT; }

// The venue's polylines from a host's counts and corners; false (and none) for a count below 2 or
// a corner that is not finite.
bool VenuePolylines(int32_t nLines, const int32_t* corners, const double* points, std::vector<VenuePolyline>& lines) {
  // Each polyline is built on a pointer into the host's own array, so points must outlive the
  // list. Zero lines pass as an empty list; a negative count is refused.
  lines.clear();
  if (nLines < 0) return false;
  const double* at = points;
  for (int32_t k = 0; k < nLines; ++k) {
    if (corners[k] < 2) return false;
    for (int32_t i = 0; i < 2 * corners[k]; ++i) {
      if (!std::isfinite(at[i])) return false;
    }
    lines.push_back(VenuePolyline{corners[k], at});
    // The lines' corners lie end to end as pairs of numbers. With corners {3, 2} the first line
    // takes values 0 to 5 and the second starts at value 6.
    at += 2 * static_cast<std::ptrdiff_t>(corners[k]);
  }
  return true;
}

// The plane's check and grid for both plane exports: its status, and the grid's cell count
// within int32 (-1 beyond).
int32_t PlaneOf(const int32_t* nCorners, const double* corners, const double* step, PlaneGrid& grid,
                int32_t* faultCorner) {
  *faultCorner = 0;
  // Written as !(step > 0) so that NaN fails as well as zero and negatives; isfinite then stops
  // infinity.
  if (*nCorners < 3 || !(*step > 0.0) || !std::isfinite(*step)) return ZELK_PLANE_BAD_INPUT;
  for (int32_t i = 0; i < 3 * *nCorners; ++i) {
    if (!std::isfinite(corners[i])) return ZELK_PLANE_BAD_INPUT;
  }
  const PlaneFault fault = PlaneGridOf(*nCorners, corners, *step, grid, faultCorner);
  // The fault's number is handed out as the status, so PlaneFault's values have to agree with the
  // ZELK_PLANE_ codes.
  if (fault != PlaneFault::kNone) return static_cast<int32_t>(fault);
  // Both sides are bounded before they are multiplied, which keeps the product below 2^62. A grid
  // of 50000 by 50000 passes the first two tests, but its 2.5e9 cells exceed 2147483647 and give
  // ZELK_PLANE_TOO_LARGE.
  const bool fits = grid.nx <= INT32_MAX && grid.nz <= INT32_MAX && grid.nx * grid.nz <= INT32_MAX;
  return fits ? ZELK_PLANE_OK : ZELK_PLANE_TOO_LARGE;
}

}  // namespace

extern "C" {

ZELK_API void ZELK_BAND_FREQUENCIES(const int32_t* kind, const int32_t* nBands, const int32_t* perBand,
                                    const double* given, double* freqs, double* centres) {
  // Declared first here and in the other exports, so that it covers the whole computation and is
  // destroyed last on every return path.
  FpEnvironmentGuard guard;
  if (*nBands <= 0 || *perBand <= 0) return;
  const int32_t k = *kind;
  // The kind is checked before the cast to BandKind. An unknown one fills both outputs with NaN,
  // so the host doesn't read stale cells as frequencies.
  if (k != ZELK_BANDS_LIST && k != ZELK_BANDS_OCTAVE && k != ZELK_BANDS_THIRD_OCTAVE) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The product is taken in 64 bits: 65536 bands of 65536 frequencies would already overflow
    // int32.
    for (int64_t i = 0; i < static_cast<int64_t>(*nBands) * *perBand; ++i) freqs[i] = nan;
    for (int32_t j = 0; j < *nBands; ++j) centres[j] = nan;
    return;
  }
  BandFrequencies(static_cast<BandKind>(k), *nBands, *perBand, given, freqs, centres);
}

ZELK_API void ZELK_EQ_FREQUENCIES(const int32_t* n, const double* low, const double* high, double* freqs) {
  FpEnvironmentGuard guard;
  // Fewer than two frequencies leave freqs untouched, with no status to tell the host so.
  if (*n < 2) return;
  EqFrequencies(*n, *low, *high, freqs);
}

ZELK_API void ZELK_BOX_RECORDS(const int32_t* nBoxes, const double* tilt, const double* face, const double* splay,
                               const double* arc, const double* delayMs, const double* gainDb, const int32_t* on,
                               unsigned char* records) {
  FpEnvironmentGuard guard;
  if (*nBoxes <= 0) return;
  BoxRecordsOfDesign(*nBoxes, *tilt, face, splay, arc, delayMs, gainDb, on, records);
}

ZELK_API void ZELK_BOX_AXES(const int32_t* nBoxes, const double* tilt, const double* splay, double* axisDeg) {
  FpEnvironmentGuard guard;
  if (*nBoxes <= 0) return;
  BoxAxesOfDesign(*nBoxes, *tilt, splay, axisDeg);
}

ZELK_API void ZELK_AMPLITUDE_OF_DB(const int32_t* n, const double* db, double* amplitude) {
  FpEnvironmentGuard guard;
  for (int32_t i = 0; i < *n; ++i) amplitude[i] = AmplitudeOfDb(db[i]);
}

ZELK_API void ZELK_DB_OF_AMPLITUDE(const int32_t* n, const double* amplitude, double* db) {
  FpEnvironmentGuard guard;
  // The sign is dropped first, so an amplitude of -0.5 gives the same level as 0.5, about -6.02
  // dB.
  for (int32_t i = 0; i < *n; ++i) db[i] = 20.0 * PortableLog10(std::fabs(amplitude[i]));
}

// The temperature is optional: a null pointer is passed on to SpeedOfSound as NaN. An unknown unit
// gives NaN without calling it.
ZELK_API void ZELK_SPEED_OF_SOUND(const int32_t* unit, const double* temperatureC, double* speed) {
  FpEnvironmentGuard guard;
  *speed = IsUnit(*unit) ? SpeedOfSound(static_cast<LengthUnit>(*unit), temperatureC ? *temperatureC : std::nan(""))
                         : std::numeric_limits<double>::quiet_NaN();
}

ZELK_API void ZELK_TEMPERATURE_OF_SPEED(const int32_t* unit, const double* speed, double* temperatureC) {
  FpEnvironmentGuard guard;
  *temperatureC = IsUnit(*unit) ? TemperatureOfSpeed(static_cast<LengthUnit>(*unit), *speed)
                                : std::numeric_limits<double>::quiet_NaN();
}

ZELK_API void ZELK_CONVERT_LENGTH(const int32_t* n, const int32_t* from, const int32_t* to, const double* values,
                                  double* out) {
  FpEnvironmentGuard guard;
  // One unknown unit, on either side, turns all n results into NaN.
  const bool usable = IsUnit(*from) && IsUnit(*to);
  for (int32_t i = 0; i < *n; ++i) {
    out[i] = usable ? ConvertLength(values[i], static_cast<LengthUnit>(*from), static_cast<LengthUnit>(*to))
                    : std::numeric_limits<double>::quiet_NaN();
  }
}

ZELK_API void ZELK_LINE_SAMPLES(const int32_t* nPoints, const double* points, const double* step,
                                const double* height, const int32_t* capacity, int32_t* nSamples, double* s,
                                double* xy) {
  FpEnvironmentGuard guard;
  *nSamples = -1;
  // The count is already -1 here, so these early returns report a refusal without touching s or
  // xy.
  if (*nPoints < 2 || !(*step > 0.0) || !std::isfinite(*step)) return;
  for (int32_t i = 0; i < 2 * *nPoints; ++i) {
    if (!std::isfinite(points[i])) return;
  }
  const int64_t n = LineSamples(*nPoints, points, *step, *height, *capacity, s, xy);
  *nSamples = n >= 0 && n <= INT32_MAX ? static_cast<int32_t>(n) : -1;
}

ZELK_API void ZELK_VENUE_FLOOR(const int32_t* nLines, const int32_t* corners, const double* points, const int32_t* n,
                               const double* x, double* floor, int32_t* status) {
  FpEnvironmentGuard guard;
  *status = -1;
  std::vector<VenuePolyline> lines;
  // Status is -1 until the floor has been computed, so a refused call leaves the floor cells as
  // they were.
  if (*n < 0 || !VenuePolylines(*nLines, corners, points, lines)) return;
  LinesFloor(*nLines, lines.data(), *n, x, floor);
  *status = 0;
}

ZELK_API void ZELK_VENUE_INSIDE(const int32_t* nLines, const int32_t* corners, const int32_t* kinds,
                                const double* points, const double* toward, const double* offset,
                                const double* floorY, const int32_t* belowLines, const int32_t* n, const double* xy,
                                int32_t* inside, double* normals, int32_t* status) {
  FpEnvironmentGuard guard;
  *status = -1;
  std::vector<VenuePolyline> all;
  if (*n < 0 || !VenuePolylines(*nLines, corners, points, all)) return;
  if (!std::isfinite(toward[0]) || !std::isfinite(toward[1]) || !std::isfinite(*offset)) return;
  if (floorY && !std::isfinite(*floorY)) return;
  std::vector<VenuePolyline> lines, surfaces;
  // Splits the lines by kind, keeping their order within each kind. An unknown kind returns with
  // status -1 before normals or inside is written.
  for (int32_t k = 0; k < *nLines; ++k) {
    if (kinds[k] == ZELK_VENUE_AUDIENCE) {
      lines.push_back(all[static_cast<std::size_t>(k)]);
    } else if (kinds[k] == ZELK_VENUE_SURFACE) {
      surfaces.push_back(all[static_cast<std::size_t>(k)]);
    } else {
      return;
    }
  }
  // A surface of c corners has c - 1 segments with two numbers each. Surfaces of 4 and 3 corners
  // need 3 + 2 = 5 segments, so room holds 10 numbers and the second surface starts at number 6.
  std::size_t segments = 0;
  for (const VenuePolyline& surface : surfaces) segments += static_cast<std::size_t>(surface.nCorners - 1);
  std::vector<double> room(2 * segments);
  double* normal = room.data();
  // Runs after the split is complete, because each surface's normals are computed against the full
  // list of audience lines.
  for (const VenuePolyline& surface : surfaces) {
    SurfaceRoomNormals(surface, toward[0], toward[1], *offset, static_cast<int32_t>(lines.size()), lines.data(), normal);
    normal += 2 * static_cast<std::ptrdiff_t>(surface.nCorners - 1);
  }
  // Normals are optional and packed by surface: audience lines take no place in them, so the host
  // must skip those when it counts segments.
  if (normals) std::copy(room.begin(), room.end(), normals);
  // The outline borrows the local vectors' storage, so they must not grow or go away before
  // VenueInside returns.
  const VenueOutline outline{static_cast<int32_t>(lines.size()), lines.data(), static_cast<int32_t>(surfaces.size()),
                             surfaces.data(), room.data(), floorY != nullptr, floorY ? *floorY : 0.0,
                             *belowLines != 0};
  // With no points to test the call still succeeds and has already delivered the normals.
  if (*n > 0) VenueInside(outline, *n, xy, inside);
  *status = 0;
}

ZELK_API void ZELK_PLANE_GRID(const int32_t* nCorners, const double* corners, const double* step, double* grid,
                              int32_t* counts, int32_t* faultCorner, int32_t* status) {
  FpEnvironmentGuard guard;
  PlaneGrid g{};
  *status = PlaneOf(nCorners, corners, step, g, faultCorner);
  // A grid that is too large is still described, so the host can see its size and choose a bigger
  // step. With other faults grid and counts stay unwritten.
  if (*status != ZELK_PLANE_OK && *status != ZELK_PLANE_TOO_LARGE) return;
  const double values[5] = {g.normal[0], g.normal[1], g.normal[2], g.x0, g.z0};
  std::copy(values, values + 5, grid);
  // Each side is judged alone: 50000 by 50000 reports both counts although the status is too
  // large, and -1 marks only a side beyond int32.
  counts[0] = g.nx <= INT32_MAX ? static_cast<int32_t>(g.nx) : -1;
  counts[1] = g.nz <= INT32_MAX ? static_cast<int32_t>(g.nz) : -1;
}

ZELK_API void ZELK_PLANE_SAMPLES(const int32_t* nCorners, const double* corners, const double* step,
                                 const double* height, const int32_t* capacity, unsigned char* inside,
                                 int32_t* nSamples, double* xyz, int32_t* status) {
  FpEnvironmentGuard guard;
  PlaneGrid g{};
  int32_t faultCorner = 0;
  *status = PlaneOf(nCorners, corners, step, g, &faultCorner);
  // Checked after the plane, so a fault of the plane itself takes precedence over a bad height.
  if (*status == ZELK_PLANE_OK && !std::isfinite(*height)) *status = ZELK_PLANE_BAD_INPUT;
  if (*status != ZELK_PLANE_OK) return;
  const int64_t n = PlaneInside(*nCorners, corners, g, inside);
  *nSamples = static_cast<int32_t>(n);  // at most the cells, within int32
  // When the capacity is too small, xyz is left alone but the status stays OK. The host must
  // compare nSamples with its capacity; it can pass capacity 0 to learn the count, then call again
  // with enough room.
  if (*capacity >= n) PlaneSamplesOf(corners, g, inside, *height, xyz);
}

}  // extern "C"

#endif  // !_WIN32
