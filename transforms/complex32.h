// A single-precision complex value as the transforms and the spectrum store it.
#pragma once

namespace zelk {

// Two adjacent float32, real part first (8 bytes), so an array of them is also an array of floats.
struct Complex32 {
  float re;
  float im;
};
static_assert(sizeof(Complex32) == 8);

}  // namespace zelk
