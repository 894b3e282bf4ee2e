// What the page needs from the engine beyond the five operations: the source points of a register,
// to draw them on the map. Read-only; compiled into the WebAssembly module only.
#include <cmath>
#include <cstdint>

#include "boundary/library_state.h"

extern "C" {

// Copies the positions (x, y pairs, host length unit) of the active points of register *regIndex,
// in slot order, into xy (room for 2 * 4000 doubles) and returns their number; 0 for a register
// that is empty or out of range.
__attribute__((used, visibility("default"))) int32_t ZELK_WEB_POINTS(const int32_t* regIndex, double* xy) {
  const int32_t reg = *regIndex;
  if (reg < 1 || reg > zelk::kRegisters) return 0;
  const zelk::ArrayRegister& r = zelk::Library().registers[reg - 1];
  if (r.inUse == 0) return 0;
  int32_t n = 0;
  for (const zelk::SourcePoint& p : r.points) {
    if (p.active == 0) continue;
    xy[2 * n] = p.xPos;
    xy[2 * n + 1] = p.yPos;
    ++n;
  }
  return n;
}

// The C library's pow and hypot, for the page's conversion of a design into box records,
// frequencies and receivers: JavaScript's own round their last bits differently.
__attribute__((used, visibility("default"))) double ZELK_WEB_POW(double base, double exponent) {
  return std::pow(base, exponent);
}

__attribute__((used, visibility("default"))) double ZELK_WEB_HYPOT(double a, double b) { return std::hypot(a, b); }

}  // extern "C"
