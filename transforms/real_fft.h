// The spectrum of a real sequence, written to a separate array: the caller's samples stay as they are.
#pragma once

#include <cstdint>

#include "transforms/complex32.h"

namespace zelk {

// Turns the n samples x[0] ... x[n-1] into bins k = 0 ... n/2 of
//   c[k] = sum over j = 0 ... n-1 of x[j] * exp(+2 pi i j k / n),
// positive exponent and no scaling: a constant input a gives c[0] = (n a, 0). The imaginary parts of
// c[0] and c[n/2] are exactly 0. All arithmetic is single precision (see Four2).
//  - x: n floats, read only. c: at least n/2 + 1 values; exactly c[0] ... c[n/2] are written.
//  - n: a power of two, at least 2 (not checked).
// The work is done in the library-wide scratch buffer below, whose storage is taken from the heap
// at the start of the call and given back before it returns: calls must not overlap. Entering while
// the buffer is still held is a programming error that ends the process.
// Returns false, with nothing written to c, when the scratch storage cannot be obtained; true otherwise.
bool RealFft(const float* x, Complex32* c, int32_t n);

// The scratch buffer of RealFft: storage only while a call holds it.
struct FftScratch {
  Complex32* storage;  // n/2 + 1 values while held, null otherwise
  bool held;
  int32_t lowerBound;  // index range lowerBound ... lowerBound + count - 1, numbered as the bins from 1
  int32_t count;       // n/2 + 1 of the latest call that found the buffer free; 0 before the first
};

// The buffer as it stands, for checks that a call has released it.
const FftScratch& RealFftScratch();

}  // namespace zelk
