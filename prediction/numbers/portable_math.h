// Logarithms, exponentials and powers of the engine's own, for the numbers derived from a design
// (band and EQ frequencies, gains as weights, the air's absorption, the A-weighting, the
// calibration of a box): the same bits on every CPU and in every build.
//
// Why not the C library: glibc picks, at run time, other variants of exp, log and pow where the
// CPU has FMA, and their results differ in the last bit for about one argument in 1500; the
// WebAssembly module's C library rounds its own way again. These routines use only additions,
// multiplications and divisions of IEEE doubles (exact and identical everywhere, with the
// project's -ffp-contract=off), carrying about 100 bits in double-double arithmetic, and round to
// double once at the end.
//
// Error bound: for finite results in the normal range, within 0.5 ulp + 2^-95 relative of the exact
// value (so correctly rounded except for arguments within 2^-95 of a rounding boundary). Results
// in the subnormal range are rounded twice (within 1 ulp). Not for speed: a call costs some
// hundred floating-point operations.
#ifndef ZELK_PREDICTION_PORTABLE_MATH_H
#define ZELK_PREDICTION_PORTABLE_MATH_H

namespace zelk {

// The natural logarithm: NaN below 0 and for NaN, -inf at 0, +inf at +inf.
double PortableLog(double x);
// Base 2 and base 10 logarithms, as PortableLog.
double PortableLog2(double x);
double PortableLog10(double x);
// e^x: 0 below about -745, +inf above about 709.8, NaN for NaN.
double PortableExp(double x);
// base^exponent for base > 0 (and the usual special values: 1 when the exponent is 0 or the base
// is 1; 0 or +inf for a zero base; a negative base only with a whole exponent; NaN otherwise).
double PortablePow(double base, double exponent);
// sqrt(dx^2 + dy^2), without overflow, to within 0.5 ulp + 2^-95 relative.
double PortableHypot(double dx, double dy);
// 10^(db / 20): the linear amplitude of a gain in dB, db / 20 rounded to double first.
double AmplitudeOfDb(double db);

}  // namespace zelk

#endif  // ZELK_PREDICTION_PORTABLE_MATH_H
