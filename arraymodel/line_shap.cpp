#include "arraymodel/line_shap.h"

#include <cmath>

#include "arraymodel/box_record.h"
#include "runtime/messages.h"

namespace zelk {

float sinDeg(double degrees) { return static_cast<float>(std::sin(degrees * kDegToRad)); }
float cosDeg(double degrees) { return static_cast<float>(std::cos(degrees * kDegToRad)); }
float tanDeg(double degrees) { return static_cast<float>(std::tan(degrees * kDegToRad)); }

namespace {

// Radius, and its square, of the circle whose arc the face imitates through the point delays.
struct Arc {
  double radius;
  double radiusSquared;
};

Arc ArcOfFace(double faceLength, double arcAngle) {
  if (arcAngle <= 0.0) {
    // A flat face: a circle so large that the delays are all but zero. Both are constants.
    return {10000.0, 100000000.0};
  }
  if (arcAngle > 0.0) {
    const double half = faceLength * 0.5;
    const double t = static_cast<double>(tanDeg(arcAngle * 0.5));
    const double r = half / t;  // from the circle's centre to the middle of the face
    const double radiusSquared = r * r + half * half;
    return {std::sqrt(radiusSquared), radiusSquared};
  }
  // An arc angle that is not a number makes every delay of the box NaN: it is not hidden.
  return {NAN, NAN};
}

}  // namespace

int32_t BoxPointCount(double faceLength, double maxSpacing) {
  // One point more than the whole spacings in the face, so the points are always closer than
  // maxSpacing. A count below 1, not finite or beyond int32 yields no point and no step.
  const double count = faceLength / maxSpacing + 1.0;
  if (!(count >= 1.0 && count < 2147483648.0)) return 0;
  return static_cast<int32_t>(count);  // truncation toward zero
}

int32_t PointCount(double speed, int32_t nFaces, const double* faces) {
  const double maxSpacing = ModelForSpeed(speed).maxSpacing;
  // Summed in 64 bits: 4000 boxes of up to 2^31 - 1 points each overflow an int32.
  int64_t total = 0;
  for (int32_t b = 0; b < nFaces; ++b) total += BoxPointCount(faces[b], maxSpacing);
  return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

ModelState ModelForSpeed(double speed) {
  ModelState model;
  model.soundSpeed = speed;
  // The unit first, then the product, then the division: this order gives the spacing's last bit.
  model.unitScale = speed / kFeetSoundSpeed;
  model.maxSpacing = (model.unitScale * 50.0) / 4000.0;
  return model;
}

void LineShap(double speed, int32_t nBoxes, const unsigned char* boxes, double xStart, double yStart,
              SourcePoint (&pts)[kPointSlots], ModelState& model) {
  model = ModelForSpeed(speed);
  const double maxSpacing = model.maxSpacing;

  const int32_t haveBoxes = nBoxes > 0 ? 1 : 0;
  CheckMsg(haveBoxes, text::kLineShap, text::kNBoxes);

  int ip = 0;  // next slot to write, 0-based
  double x = xStart;
  double y = yStart;
  bool full = false;
  for (int32_t b = 1; b <= nBoxes && !full; ++b) {
    const BoxRecord box = ReadBoxRecord(boxes, static_cast<std::size_t>(b - 1));
    const double length = box.faceLength;

    const int32_t nPoints = BoxPointCount(length, maxSpacing);
    if (nPoints == 0) continue;
    const double spacing = length / nPoints;

    const Arc arc = ArcOfFace(length, box.arcAngle);
    const double boxAngle = box.angleTerm2 + box.angleTerm1;
    const double dx = static_cast<double>(sinDeg(boxAngle)) * spacing;
    const double dy = -(static_cast<double>(cosDeg(boxAngle)) * spacing);
    const double halfFace = static_cast<double>(nPoints) * spacing * 0.5;

    for (int32_t k = 0; k < nPoints; ++k) {
      if (ip == kPointSlots) {
        // The boxes call for more points than a list holds: keep the first 4000 of the walk.
        Warn(text::kLineShap, text::kNPoints);
        full = true;
        break;
      }
      SourcePoint& p = pts[ip];
      p.xPos = x;
      p.yPos = y;
      p.weight = box.boxWeight;
      p.boxNumber = b;
      p.active = box.boxActive;
      // Offset from the middle of the face: steps of maxSpacing (not spacing) from one end.
      const double e = static_cast<double>(k) * maxSpacing - halfFace;
      // The arc offset between the arc and its tangent at the middle of the face. Beyond the
      // circle (|e| > radius: a flat face over 20000 units long, or an arc angle within
      // rounding of 180 degrees) the root is taken at 0, its value at the circle's edge.
      double underRoot = arc.radiusSquared - e * e;
      if (underRoot < 0.0) underRoot = 0.0;
      p.delay = (arc.radius - std::sqrt(underRoot)) / speed + box.boxDelay;
      ++ip;
      // Running sums of the steps, not k * dx: the next box starts where this walk stops.
      x = x + dx;
      y = y + dy;
    }
  }
  for (int slot = ip; slot < kPointSlots; ++slot) pts[slot].active = 0;
}

}  // namespace zelk
