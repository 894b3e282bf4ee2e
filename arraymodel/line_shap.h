// The discretiser: a list of boxes laid end to end becomes a list of point sources.
#pragma once

#include <cstdint>

#include "arraymodel/source_point.h"

namespace zelk {

// Degrees to radians as the single-precision value of pi/180, widened (exactly
// 0.01745329238474369049072265625): the angle functions below have always used it.
inline constexpr double kDegToRad = 0.01745329238474369;
static_assert(kDegToRad == static_cast<double>(static_cast<float>(3.14159265358979323846 / 180.0)));

// The speed of sound in feet per second, 1116.4, as its single-precision value widened: a host in
// feet that passes exactly 1116.4 gets a unit scale of 0.9999999781314387, not 1.
inline constexpr double kFeetSoundSpeed = 1116.4000244140625;
static_assert(kFeetSoundSpeed == static_cast<double>(1116.4f));

// Angle functions of degrees whose results are rounded to float32; callers widen them back.
float sinDeg(double degrees);
float cosDeg(double degrees);
float tanDeg(double degrees);

// The shared model state that a speed of sound sets (host length unit per second): the speed, the
// unit scale speed / kFeetSoundSpeed and the point spacing (unitScale * 50) / 4000, 0.0125 ft.
ModelState ModelForSpeed(double speed);

// The points the discretiser gives one face of faceLength at the spacing maxSpacing (both in the
// host's length unit): int(faceLength / maxSpacing + 1), truncated toward zero; 0 when that is
// below 1, not finite or beyond int32 (such a face yields no point).
int32_t BoxPointCount(double faceLength, double maxSpacing);

// The points the discretiser gives nFaces faces (host length unit) at speed (host length unit per
// second), before a list's 4000 slots cut them: the sum of BoxPointCount at ModelForSpeed's
// spacing, saturated at INT32_MAX. nFaces <= 0 gives 0.
int32_t PointCount(double speed, int32_t nFaces, const double* faces);

// Sets model from speed (ModelForSpeed), then writes the points of the walk over nBoxes records (kBoxRecordSize
// bytes apart) into pts slots 1 ... N and makes every later slot inactive, leaving its other
// fields as they were. Shows "nBoxes <= 0" for an empty list and "nPoints > 4000" when the boxes
// call for more points than the list holds (the first 4000 of the walk are kept).
void LineShap(double speed, int32_t nBoxes, const unsigned char* boxes, double xStart, double yStart,
              SourcePoint (&pts)[kPointSlots], ModelState& model);

}  // namespace zelk
