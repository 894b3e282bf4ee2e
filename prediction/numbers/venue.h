// The venue's outline in the vertical section, as every face needs it before it calls the map:
// which receivers lie outside the venue (below the reflecting floor, below the audience lines,
// inside a deck, behind a surface's solid side), the lowest audience line at an x, and the side
// of each surface that faces the room (where its samples are taken). Plain float64 arithmetic in
// a fixed order, so that the tool and the page blank the same cells on every CPU.
#ifndef ZELK_PREDICTION_VENUE_H
#define ZELK_PREDICTION_VENUE_H

#include <cstdint>

namespace zelk {

// The part of a path at either end that is not tested for a crossing: a receiver on a line (within
// its float32 position's rounding, 6e-8 of it, and more) is not behind it. Shared by the model's
// occlusion and the outline below.
inline constexpr double kPathEndTolerance = 1e-6;

// A polyline of the venue: nCorners >= 2 (x, y) pairs, x first, in the design's length unit.
struct VenuePolyline {
  int32_t nCorners;
  const double* corners;
};

// floor[i] = the height of the lowest segment of any of the lines that spans x[i], NaN where none
// does. Each segment is taken from its left end to its right end whatever the line's direction
// (a line and its reverse give the same floor bit for bit) and evaluated as
// ya + (x - xa) ((yb - ya) / (xb - xa)), its own ends exactly; a vertical segment spans only its
// own x, at its lower end. The work grows with the distinct x each segment spans (a grid's
// columns), not with segments x receivers.
void LinesFloor(int32_t nLines, const VenuePolyline* lines, int64_t n, const double* x, double* floor);

// The unit normals (x, y pairs, one per segment) of a surface toward its room side: the side of
// each segment that faces (towardX, towardY) (the top of the first array: the sound's side),
// unless the point `offset` off the segment's middle on that side lies under one of the decks
// (audience lines: the top of something solid), as a balcony soffit's upper side does; then the
// other side. A segment of no length has none: (0, 0).
void SurfaceRoomNormals(const VenuePolyline& surface, double towardX, double towardY, double offset, int32_t nDecks,
                        const VenuePolyline* decks, double* normals);

// What lies outside the venue.
struct VenueOutline {
  int32_t nLines;  // the audience lines (each the top of a floor, a tier or a deck)
  const VenuePolyline* lines;
  int32_t nSurfaces;  // the walls, ceilings and balcony fronts
  const VenuePolyline* surfaces;
  const double* normals;  // each surface's room normals (SurfaceRoomNormals), surface after surface
  bool hasFloor;          // positions below floorY (the reflecting floor) are outside
  double floorY;
  bool belowLines;  // positions below the lowest audience line spanning their x are outside
};

// inside[i] = 1 when the position (xy[2 i], xy[2 i + 1]) lies inside the venue, 0 outside: below
// the floor, below the lines (when asked), or behind a surface's solid side: on the side of one
// of its segments away from its room side, square to that segment within its length, with no
// other line (audience line or surface) crossing the way from the position to its foot on the
// segment: the inside of a balcony between its deck and its soffit, the space above a ceiling,
// behind a back wall. A position outside every segment's span is behind none of them.
void VenueInside(const VenueOutline& outline, int64_t n, const double* xy, int32_t* inside);

}  // namespace zelk

#endif  // ZELK_PREDICTION_VENUE_H
