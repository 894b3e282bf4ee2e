// The power of 2 and the angle of a vector, lane by lane, for the extended SPL map's inner loop:
// templates over the same lane type as the sine and cosine (sincos_kernel.h), which also supplies
// Div, Less and Pow2OfShifted(shifted) = 2^n for the integer n held in the low mantissa bits of
// `shifted` (-1022 <= n <= 1023).
// Only ever instantiated with Ops types of internal linkage.
#pragma once

#include "prediction/map/sincos_kernel.h"

namespace zelk::vecmath_detail {

// Below this the power of 2 is taken at this exponent (2^-1020 is near the smallest normal
// double, far below anything a level shows); the callers keep their exponents below kExp2High.
inline constexpr double kExp2Low = -1020.0;
inline constexpr double kExp2High = 1020.0;
// 2^f = 1 + f Q(f) on |f| <= 1/2: a Chebyshev fit of degree 6 for Q, highest coefficient first,
// relative error below 1.2e-10 (1e-9 dB: the air's loss and the gains need no more).
inline constexpr double kExp2Coeff[7] = {0x1.00c0eed12df59p-16, 0x1.444007787ea33p-13, 0x1.5d87758a0eb41p-10,
                                         0x1.3b2a1b68b00b1p-7,  0x1.c6b08da7176a3p-5,  0x1.ebfbe045fc7c5p-3,
                                         0x1.62e42fef9ce1cp-1};

// 2^x for x <= kExp2High: x = n + f with n the nearest integer, 2^f by the polynomial, times 2^n
// built in the exponent bits. 2^0 is exactly 1 (n = 0, f = 0). Clamp: below kExp2Low (-inf
// included) it is 2^kExp2Low; without, the caller knows every lane to be at or above kExp2Low.
// NaN gives meaningless values (the map's gains are checked before the call).
template <class Ops, bool Clamp = true>
inline typename Ops::Vec Exp2(typename Ops::Vec x) {
  using V = typename Ops::Vec;
  if constexpr (Clamp) {
    const V low = Ops::Set1(kExp2Low);
    x = Ops::Select(Ops::Less(x, low), low, x);
  }
  const V shifter = Ops::Set1(sincos_detail::kShifter);
  const V shifted = Ops::Add(x, shifter);
  const V f = Ops::Sub(x, Ops::Sub(shifted, shifter));  // exact
  V q = Ops::Set1(kExp2Coeff[0]);
  for (int i = 1; i < 7; ++i) q = Ops::MulAdd(q, f, Ops::Set1(kExp2Coeff[i]));
  return Ops::Mul(Ops::MulAdd(f, q, Ops::Set1(1.0)), Ops::Pow2OfShifted(shifted));
}

// The largest integer not above each lane of x (|x| < 2^51).
template <class Ops>
inline typename Ops::Vec Floor(typename Ops::Vec x) {
  using V = typename Ops::Vec;
  const V shifter = Ops::Set1(sincos_detail::kShifter);
  const V n = Ops::Sub(Ops::Add(x, shifter), shifter);  // x rounded to nearest
  return Ops::Select(Ops::Less(x, n), Ops::Sub(n, Ops::Set1(1.0)), n);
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
  // t = small / big in [0, 1]; above tan(pi / 8), atan t = pi / 4 + atan((t - 1) / (t + 1)), and
  // (t - 1) / (t + 1) = (small - big) / (small + big): one division either way. (0, 0) takes 0.
  const V upper = Ops::Less(Ops::Mul(Ops::Set1(kTanPiOver8), big), small);
  const V isZero = Ops::Less(big, Ops::Set1(0x1p-1022));
  const V num = Ops::Select(upper, Ops::Sub(small, big), small);
  const V den = Ops::Select(upper, Ops::Add(small, big), Ops::Select(isZero, Ops::Set1(1.0), big));
  const V u = Ops::Select(isZero, zero, Ops::Div(num, den));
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
