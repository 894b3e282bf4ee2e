// Point sources: the form in which the library keeps a discretised array.
#pragma once

#include <cstdint>

namespace zelk {

inline constexpr int kPointSlots = 4000;  // slots of a point list
inline constexpr int kRegisters = 4;      // array registers, numbered 1 ... 4

struct SourcePoint {
  double xPos;        // host length unit
  double yPos;        // host length unit
  double weight;      // linear amplitude weight of the point's box
  double delay;       // seconds: arc offset / speed of sound + the box's delay
  int32_t boxNumber;  // 1 for the first box of the list
  int32_t active;     // the box's on/off byte widened (0 ... 255); 0 is off
};

// One register: a point list and whether it holds an array. A reader goes through all 4000 slots
// and passes over the inactive ones; slots after the last point keep stale coordinates.
struct ArrayRegister {
  int32_t inUse;  // 1 once X_SPARRAY stored an array, 0 after X_SPARRAYINIT
  SourcePoint points[kPointSlots];
};

// The shared model state: set by the last X_SPARRAY (the speed also by X_STACKEQ).
struct ModelState {
  double soundSpeed;  // host length unit per second
  double unitScale;   // host length units per foot: soundSpeed / 1116.4 ft/s
  double maxSpacing;  // longest distance between neighbouring points: 0.0125 ft in host units
};

}  // namespace zelk
