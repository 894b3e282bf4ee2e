// What the page needs from the module beyond the engine's exports: the C library's own functions.
// Compiled into the WebAssembly module only; it reaches no library state.
#include <cmath>

extern "C" {

// The C library's pow and hypot, for the page's conversion of a design into box records,
// frequencies and receivers: JavaScript's own round their last bits differently.
__attribute__((used, visibility("default"))) double ZELK_WEB_POW(double base, double exponent) {
  return std::pow(base, exponent);
}

__attribute__((used, visibility("default"))) double ZELK_WEB_HYPOT(double a, double b) { return std::hypot(a, b); }

}  // extern "C"
