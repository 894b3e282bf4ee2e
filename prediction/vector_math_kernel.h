// The exponential and the angle of a vector, lane by lane, for the extended SPL map's inner loop:
// templates over the same lane type as the sine and cosine (sincos_kernel.h), which also supplies
// Div, Less and Pow2OfShifted(shifted) = 2^n for the integer n held in the low mantissa bits of
// `shifted` (-1022 <= n <= 1023).
// Only ever instantiated with Ops types of internal linkage.
#pragma once

#include "prediction/sincos_kernel.h"

namespace zelk::vecmath_detail {

// ln 2 = kLn2Hi + kLn2Lo: the first part with 33 significant bits, so n * kLn2Hi is exact for
// |n| < 2^20; together some 86 bits.
inline constexpr double kLog2E = 0x1.71547652b82fep+0;
inline constexpr double kLn2Hi = 0x1.62e42fefp-1;
inline constexpr double kLn2Lo = 0x1.473de6af278edp-34;
// Below this the exponential is taken as 0 (e^-708 is about the smallest normal double); above
// kExpHigh as e^kExpHigh: the map's gains never come near either.
inline constexpr double kExpLow = -708.0;
inline constexpr double kExpHigh = 709.0;

// e^x: x = n ln 2 + r with |r| <= ln 2 / 2, e^r by its Taylor polynomial of degree 12 (truncation
// below 2e-16 relative), times 2^n built in the exponent bits. Within about 2 ulp; e^0 is exactly
// 1 (n = 0, r = 0, the polynomial's constant). -inf and anything below kExpLow give 0; NaN gives
// meaningless values (the map's gains are never NaN: they are checked before the call).
template <class Ops>
inline typename Ops::Vec Exp(typename Ops::Vec x) {
  using V = typename Ops::Vec;
  const V low = Ops::Less(x, Ops::Set1(kExpLow));
  const V high = Ops::Less(Ops::Set1(kExpHigh), x);
  x = Ops::Select(low, Ops::Set1(0.0), Ops::Select(high, Ops::Set1(kExpHigh), x));
  const V shifter = Ops::Set1(sincos_detail::kShifter);
  const V shifted = Ops::MulAdd(x, Ops::Set1(kLog2E), shifter);
  const V n = Ops::Sub(shifted, shifter);
  const V r = Ops::Sub(Ops::Sub(x, Ops::Mul(n, Ops::Set1(kLn2Hi))), Ops::Mul(n, Ops::Set1(kLn2Lo)));
  // 1 + r + r^2/2! + ... + r^12/12!, Horner from the top.
  V p = Ops::Set1(1.0 / 479001600.0);
  constexpr double kInverseFactorial[12] = {1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0,
                                            1.0 / 5040.0,     1.0 / 720.0,     1.0 / 120.0,    1.0 / 24.0,
                                            1.0 / 6.0,        0.5,             1.0,            1.0};
  for (double c : kInverseFactorial) p = Ops::MulAdd(p, r, Ops::Set1(c));
  const V result = Ops::Mul(p, Ops::Pow2OfShifted(shifted));
  return Ops::Select(low, Ops::Set1(0.0), result);
}

// tan(pi / 8), pi / 4, pi / 2, pi and degrees per radian.
inline constexpr double kTanPiOver8 = 0x1.a827999fcef32p-2;
inline constexpr double kPiOver4 = 0x1.921fb54442d18p-1;
inline constexpr double kPiOver2 = 0x1.921fb54442d18p+0;
inline constexpr double kPi = 0x1.921fb54442d18p+1;
inline constexpr double kDegreesPerRadian = 0x1.ca5dc1a63c1f8p+5;
// atan u = u + u^3 P(u^2) on |u| <= tan(pi / 8): a Chebyshev fit of degree 8 in u^2, highest
// coefficient first, relative error below 1.1e-14.
inline constexpr double kAtanCoeff[9] = {-0x1.c2abe7586a687p-6, 0x1.a9164674a71d5p-5, -0x1.0c9395b8c7ff0p-4,
                                         0x1.3aa7f2482f555p-4,  -0x1.745730624d868p-4, 0x1.c71c44b89cd96p-4,
                                         -0x1.249248d68a4cap-3, 0x1.999999995c0e8p-3,  -0x1.5555555555544p-2};

// The angle of (x, y) from the +x axis, degrees in -180 ... 180 (atan2(y, x) in degrees, within
// some 1e-12 degrees); 0 for (0, 0). Inputs are finite.
template <class Ops>
inline typename Ops::Vec AngleDeg(typename Ops::Vec y, typename Ops::Vec x) {
  using V = typename Ops::Vec;
  const V zero = Ops::Set1(0.0);
  const V ax = Ops::Abs(x);
  const V ay = Ops::Abs(y);
  const V steep = Ops::Less(ax, ay);
  const V big = Ops::Select(steep, ay, ax);
  const V small = Ops::Select(steep, ax, ay);
  // t = small / big in [0, 1]; (0, 0) takes t = 0.
  const V isZero = Ops::Less(big, Ops::Set1(0x1p-1022));
  const V t = Ops::Select(isZero, zero, Ops::Div(small, Ops::Select(isZero, Ops::Set1(1.0), big)));
  // Above tan(pi / 8): atan t = pi / 4 + atan((t - 1) / (t + 1)).
  const V upper = Ops::Less(Ops::Set1(kTanPiOver8), t);
  const V one = Ops::Set1(1.0);
  const V u = Ops::Select(upper, Ops::Div(Ops::Sub(t, one), Ops::Add(t, one)), t);
  const V z = Ops::Mul(u, u);
  V p = Ops::Set1(kAtanCoeff[0]);
  for (int i = 1; i < 9; ++i) p = Ops::MulAdd(p, z, Ops::Set1(kAtanCoeff[i]));
  V a = Ops::MulAdd(Ops::Mul(u, z), p, u);
  a = Ops::Add(a, Ops::Select(upper, Ops::Set1(kPiOver4), zero));
  a = Ops::Select(steep, Ops::Sub(Ops::Set1(kPiOver2), a), a);
  a = Ops::Select(Ops::Less(x, zero), Ops::Sub(Ops::Set1(kPi), a), a);
  a = Ops::Select(Ops::Less(y, zero), Ops::Sub(zero, a), a);
  return Ops::Mul(a, Ops::Set1(kDegreesPerRadian));
}

}  // namespace zelk::vecmath_detail
