// Sine and cosine of many phases at once, for the SPL map's inner loop.
//
// The fast range is |x| <= kSinCosFastLimit radians. There the argument is reduced to
// r = x - n * pi/2 with |r| <= pi/4 (about) by a four-part pi/2 whose first three parts have 33
// significant bits, so that n * part is exact for |n| < 2^20, and the small remainder is carried as
// a two-term sum; sin r and cos r are then polynomials in r^2 of degree 6 (near-minimax on
// |r| <= 0.7855, truncation error below 0.2 ulp). Result: within 2 ulp of the exact sine and
// cosine of the double x (tests/test_sincos.cpp measures it against a long double reference).
// Beyond the fast range, and for NaN and infinities, each lane falls back to std::sin and
// std::cos, so the result is then exactly that of the standard library.
#pragma once

#include <cstdint>

namespace zelk {

// Largest |phase| in radians that the polynomial path takes: 2^20.
inline constexpr double kSinCosFastLimit = 1048576.0;

// Error bound of the fast range, in units in the last place of the exact result.
inline constexpr double kSinCosMaxUlp = 2.0;

// sinOut[i] = sin(x[i]), cosOut[i] = cos(x[i]) for i < n, with the portable code (any CPU).
void SinCosPortable(const double* x, int32_t n, double* sinOut, double* cosOut);

// The same with AVX2 and FMA instructions: defined only in builds for x86 (ZELK_HAVE_AVX2_KERNEL),
// and to be called only when SplKernelSupported(SplKernel::kAvx2Fma). SinCosWith (spl_fast.h)
// chooses between the two.
void SinCosAvx2Fma(const double* x, int32_t n, double* sinOut, double* cosOut);
// The same in one 512-bit register (ZELK_HAVE_AVX512_KERNEL builds, SplKernel::kAvx512): the
// AVX2 code's operations lane for lane, so its bits.
void SinCosAvx512(const double* x, int32_t n, double* sinOut, double* cosOut);

// The sine and cosine by half turns (SplKernel::kHalfTurns, any CPU): x = n pi + r, |r| <= pi / 2,
// one polynomial each in r^2 and one sign, for lanes without a fused multiply-add. Its bound is
// absolute: within kSinCosHalfTurnsMaxAbs of the exact sine and cosine of the double x over the
// fast range (what a sum of phasors needs; near a zero of sin or cos the error in ulp is larger).
// Beyond the fast range, and for NaN and infinities, exactly std::sin and std::cos.
void SinCosHalfTurns(const double* x, int32_t n, double* sinOut, double* cosOut);
inline constexpr double kSinCosHalfTurnsMaxAbs = 0x1p-51;  // 4.4e-16

}  // namespace zelk
