// In-place fast Fourier transform of single-precision arrays of one or more dimensions whose
// lengths are powers of two: bit reversal, radix-4 butterfly passes (after one radix-2 pass for
// an odd power of two) with twiddles from a trigonometric recurrence, and for real data a fix-up
// between the transform of packed reals and the half spectrum.
//
// Conventions (all indices below counted from 0):
//  - data holds complex values as two adjacent floats, real part first; a multi-dimensional array
//    has its first index varying fastest, so value (q1, q2, ...) is at complex position
//    q1 + nn[0] * (q2 + nn[1] * (...)).
//  - result(k1, ..., kd) = sum over j of data(j1, ..., jd) * exp(iSign * 2 pi i * (j1 k1 / nn[0] + ...)).
//    Nothing is scaled: forward with one sign and back with the other returns nTot times the input,
//    nTot = nn[0] * ... * nn[nDim - 1].
//  - iForm 1, complex: 2 nTot floats in, the same shape out.
//  - iForm 0, real forward: nTot reals in floats 0 ... nTot-1; out, bins k1 = 0 ... nn[0]/2 of every
//    column, complex shape (nn[0]/2 + 1, nn[1], ...). The caller provides (nn[0] + 2) nTot / nn[0]
//    floats; those beyond nTot need no content (they are written before they are read). With one
//    dimension the imaginary parts of bins 0 and nn[0]/2 come out exactly 0.
//  - iForm -1, half spectrum to real: the inverse of the real forward form (with the opposite sign);
//    the imaginary parts of bins 0 and nn[0]/2 of every column are not read, and the floats beyond
//    nTot are left as they are.
//  - nn[0] is the number of reals along the first dimension in both real forms (never nn[0]/2 + 1).
//  - Every quantity is a float, rounded to single precision at each store.
// No argument is checked: the lengths must be powers of two (nn[0] >= 2 in the real forms),
// nDim >= 1, iSign +1 or -1, iForm -1, 0 or 1. No state is kept: calls on distinct arrays are
// independent.
#pragma once

#include <cstdint>

namespace zelk {

// The three kinds of transform (iForm above). The integer values are those of the transform's
// definition: the real fix-up computes with them (its sign and 2 iForm + 1).
enum class FourierForm : int32_t {
  kRealInverse = -1,  // half spectrum to real
  kRealForward = 0,   // real to half spectrum
  kComplex = 1,       // complex to complex
};

void Four2(float* data, const int32_t* nn, int32_t nDim, int32_t iSign, FourierForm form);

// The steps of Four2, each along one dimension of data seen as a complex array of shape
// (nPrev, nCurr, nRem): successive elements of the dimension lie nPrev complex values apart,
// nCurr is its length and nRem counts the repeats above it.

// Exchanges the values at positions q and rev(q) (the log2(nCurr) bits of q reversed).
void BitReverse(float* data, int32_t nPrev, int32_t nCurr, int32_t nRem);

// Transforms bit-reversed input along the dimension into its transform in natural order.
void RadixPasses(float* data, int32_t nPrev, int32_t nCurr, int32_t nRem, int32_t iSign);

// Along the first dimension (nn[0] reals per column, nRem columns): the forward form turns the nn[0]/2-point
// transforms of packed reals into the half spectra, unpacking each column from nn[0] to nn[0] + 2
// floats; the inverse form packs half spectra down to nn[0] floats per column and prepares them for the
// nn[0]/2-point transform that yields the reals. Reads only nn[0].
void RealFixup(float* data, const int32_t* nn, int32_t nRem, int32_t iSign, FourierForm form);

}  // namespace zelk
