// The sine and cosine core shared by the portable and the AVX2 code: a template over a lane type.
//
// Ops supplies the lane operations (see spl_fast_portable.cpp and spl_fast_avx2.cpp):
//   Vec; Set1(d); Load(p); Store(p, v); Add, Sub, Mul, MulAdd(a, b, c) = a * b + c (fused where
//   the instruction set has it), Abs; LessEqual(a, b) as a lane mask; AllLanes(mask);
//   Select(mask, a, b) = mask ? a : b (by the mask's sign bit); Xor(a, b);
//   BitToSign<bit>(shifted): -0.0 in the lanes where that bit of the integer held in the low
//   mantissa bits of `shifted` is set, else +0.0.
// Only ever instantiated with Ops types of internal linkage, so that code built for AVX2 cannot
// leak into the portable path through a shared template instance.
#pragma once

#include <cmath>

#include "prediction/map/sincos.h"

namespace zelk::sincos_detail {

// 1.5 * 2^52: a double of this size has no fraction bits, so adding it rounds to an integer.
inline constexpr double kShifter = 0x1.8p52;
// 2 / pi rounded to double.
inline constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
// pi / 2 = kPiOver2Part1 + Part2 + Part3 + Part4 to about 150 bits. Parts 1 to 3 have 33
// significant bits, so n * part is exact for |n| < 2^20 (20 + 33 <= 53 bits).
inline constexpr double kPiOver2Part1 = 0x1.921fb544p+0;
inline constexpr double kPiOver2Part2 = 0x1.0b4611a6p-34;
inline constexpr double kPiOver2Part3 = 0x1.3198a2ep-69;
inline constexpr double kPiOver2Part4 = 0x1.b839a252049c1p-104;

// sin r = r + r^3 * S(r^2), cos r = 1 - r^2 / 2 + r^4 * C(r^2) on |r| <= 0.7855: near-minimax fits
// (Chebyshev) of degree 5 in r^2, highest coefficient first. Truncation error below 0.2 ulp (sin)
// and 0.02 ulp (cos).
inline constexpr double kSinCoeff[6] = {0x1.5e0af09486f93p-33, -0x1.ae600a8fcc2bap-26, 0x1.71de37961bc71p-19,
                                        -0x1.a01a019e8355dp-13, 0x1.1111111110bb1p-7, -0x1.5555555555555p-3};
inline constexpr double kCosCoeff[6] = {-0x1.907d79f972c12p-37, 0x1.1eeb68afb8975p-29, -0x1.27e4fa17a2d84p-22,
                                        0x1.a01a019f4e858p-16, -0x1.6c16c16c16966p-10, 0x1.5555555555555p-5};

// The sine and cosine by half turns, for lane types without a fused multiply-add (Ops::kHalfTurns;
// the WebAssembly module's two-lane vectors), where every operation counts: x = n pi + r with n the
// integer nearest x / pi and |r| <= pi / 2, so that sin x = (-1)^n sin r and cos x = (-1)^n cos r
// need one sign and no exchange of the two. pi = kPiPart1 + kPiPart2 to about 2^-87: part 1 has
// 33 significant bits, so n * part1 is exact for |n| < 2^20 (|x| <= 2^20 gives |n| < 2^19), and
// x - n * part1 is exact (Sterbenz); r = that - n * part2 is then within half an ulp of r plus
// 2^-66. This bounds the absolute error, not the relative one near the zeros of sin x and cos x,
// which is what a sum of phasors needs: kSinCosHalfTurnsMaxAbs (sincos.h).
// 1 / pi rounded to double.
inline constexpr double kOneOverPi = 0x1.45f306dc9c883p-2;
inline constexpr double kPiPart1 = 0x1.921fb544p+1;
inline constexpr double kPiPart2 = 0x1.0b4611a626331p-33;
static_assert(kPiPart1 == 2.0 * kPiOver2Part1);

// sin r = r + r^3 S(r^2) and cos r = 1 + r^2 C(r^2) on |r| <= pi / 2 (and a little beyond): fits
// of least absolute error (Chebyshev nodes, reweighted towards minimax) of degree 7 in r^2 each,
// highest coefficient first; their truncation error is below the rounding of the evaluation. With
// the reduction's rounding and the polynomials' (Estrin's scheme, two roundings a step), sin x and
// cos x come out within 4.1e-16 of the exact values on the test's 800000 arguments.
inline constexpr double kHalfTurnSinCoeff[8] = {0x1.87c6e2e64e959p-49,  -0x1.ae3f1a9dd9aa8p-41, 0x1.6123ba10fc903p-33,
                                                -0x1.ae64547eace94p-26, 0x1.71de3a51c6c4ep-19,  -0x1.a01a01a01273dp-13,
                                                0x1.1111111111093p-7,   -0x1.5555555555555p-3};
inline constexpr double kHalfTurnCosCoeff[8] = {0x1.9f423631426f9p-45,  -0x1.9351e1da463edp-37, 0x1.1eece48cdd44bp-29,
                                                -0x1.27e4f9916ae6fp-22, 0x1.a01a0199c95c6p-16,  -0x1.6c16c16c0b225p-10,
                                                0x1.555555555540ap-5,   -0x1.ffffffffffffdp-2};

// c[0] z^7 + c[1] z^6 + ... + c[7] by Estrin's scheme: pairs, then pairs of pairs, with z^2 and
// z^4 given. Its chain of dependent operations is three multiply-adds long where Horner's is seven:
// the lanes' sine and cosine then overlap instead of waiting on each other.
template <class Ops>
inline typename Ops::Vec Estrin7(const double* c, typename Ops::Vec z, typename Ops::Vec z2, typename Ops::Vec z4) {
  using V = typename Ops::Vec;
  const V e0 = Ops::MulAdd(Ops::Set1(c[6]), z, Ops::Set1(c[7]));
  const V e1 = Ops::MulAdd(Ops::Set1(c[4]), z, Ops::Set1(c[5]));
  const V e2 = Ops::MulAdd(Ops::Set1(c[2]), z, Ops::Set1(c[3]));
  const V e3 = Ops::MulAdd(Ops::Set1(c[0]), z, Ops::Set1(c[1]));
  return Ops::MulAdd(Ops::MulAdd(e3, z2, e2), z4, Ops::MulAdd(e1, z2, e0));
}

template <class Ops>
inline void SinCosByHalfTurns(typename Ops::Vec x, typename Ops::Vec& sinOut, typename Ops::Vec& cosOut) {
  using V = typename Ops::Vec;
  // x / pi + 1.5 * 2^52 rounds to the integer n, held in the low mantissa bits of `shifted`.
  const V shifter = Ops::Set1(kShifter);
  const V shifted = Ops::Add(Ops::Mul(x, Ops::Set1(kOneOverPi)), shifter);
  const V n = Ops::Sub(shifted, shifter);
  const V r = Ops::Sub(Ops::Sub(x, Ops::Mul(n, Ops::Set1(kPiPart1))), Ops::Mul(n, Ops::Set1(kPiPart2)));
  const V z = Ops::Mul(r, r);
  const V z2 = Ops::Mul(z, z);
  const V z4 = Ops::Mul(z2, z2);
  const V s = Estrin7<Ops>(kHalfTurnSinCoeff, z, z2, z4);
  const V q = Estrin7<Ops>(kHalfTurnCosCoeff, z, z2, z4);
  // (-1)^n: bit 0 of n moved to the sign bit (the shift leaves nothing else).
  const V sign = Ops::template BitToSign<0>(shifted);
  sinOut = Ops::Xor(Ops::MulAdd(Ops::Mul(r, z), s, r), sign);
  cosOut = Ops::Xor(Ops::MulAdd(q, z, Ops::Set1(1.0)), sign);
}

// Whether a lane type asks for the sine and cosine by half turns.
template <class Ops>
inline constexpr bool kUsesHalfTurns = requires { requires Ops::kHalfTurns; };

// Sine and cosine of lanes with |x| <= kSinCosFastLimit; other lanes get meaningless values.
template <class Ops>
inline void SinCosFastRange(typename Ops::Vec x, typename Ops::Vec& sinOut, typename Ops::Vec& cosOut) {
  using V = typename Ops::Vec;
  if constexpr (kUsesHalfTurns<Ops>) {
    SinCosByHalfTurns<Ops>(x, sinOut, cosOut);
    return;
  }
  // x * 2 / pi + 1.5 * 2^52 rounds to an integer, held in the low mantissa bits of `shifted`; n is
  // that integer as a double. Any n near x * 2 / pi will do: the remainder stays within the
  // polynomials' interval.
  const V shifter = Ops::Set1(kShifter);
  const V shifted = Ops::MulAdd(x, Ops::Set1(kTwoOverPi), shifter);
  const V n = Ops::Sub(shifted, shifter);
  // x - n * part1 is exact: the product is exact and x lies within a factor 2 of it (Sterbenz).
  const V a = Ops::Sub(x, Ops::Mul(n, Ops::Set1(kPiOver2Part1)));
  // n * (part2 + part3) as the exact sum hi + lo (|part2 term| >= |part3 term|: Fast2Sum).
  const V b = Ops::Mul(n, Ops::Set1(kPiOver2Part2));
  const V c = Ops::Mul(n, Ops::Set1(kPiOver2Part3));
  const V hi = Ops::Add(b, c);
  const V lo = Ops::Sub(c, Ops::Sub(hi, b));
  // a - hi is exact when the remainder is small (Sterbenz again), so a phase close to a multiple
  // of pi / 2 keeps its relative accuracy; the rest is below 2^-66 and only rounds once more.
  const V r = Ops::Sub(Ops::Sub(a, hi), Ops::MulAdd(n, Ops::Set1(kPiOver2Part4), lo));
  const V z = Ops::Mul(r, r);

  V s = Ops::Set1(kSinCoeff[0]);
  V q = Ops::Set1(kCosCoeff[0]);
  for (int i = 1; i < 6; ++i) {
    s = Ops::MulAdd(s, z, Ops::Set1(kSinCoeff[i]));
    q = Ops::MulAdd(q, z, Ops::Set1(kCosCoeff[i]));
  }
  const V sinR = Ops::MulAdd(Ops::Mul(r, z), s, r);
  // cos r = w + ((1 - w) - z / 2 + z^2 C): w = 1 - z / 2 rounded, its rounding error put back.
  const V half = Ops::Mul(z, Ops::Set1(0.5));
  const V one = Ops::Set1(1.0);
  const V w = Ops::Sub(one, half);
  const V cosR = Ops::Add(w, Ops::MulAdd(Ops::Mul(z, z), q, Ops::Sub(Ops::Sub(one, w), half)));

  // Quadrant n mod 4: 0 (s, c), 1 (c, -s), 2 (-s, -c), 3 (-c, s) for (sin x, cos x). The sine's
  // sign flips with bit 1 of n, the cosine's with bit 1 of n + 1, that is bit 1 xor bit 0.
  const V odd = Ops::template BitToSign<0>(shifted);
  const V sinSign = Ops::template BitToSign<1>(shifted);
  const V cosSign = Ops::Xor(sinSign, odd);
  sinOut = Ops::Xor(Ops::Select(odd, cosR, sinR), sinSign);
  cosOut = Ops::Xor(Ops::Select(odd, sinR, cosR), cosSign);
}

// Sine and cosine of any lanes: those beyond the fast range (and NaN, infinities) from the
// standard library, one lane at a time.
template <class Ops>
inline void SinCos(typename Ops::Vec x, typename Ops::Vec& sinOut, typename Ops::Vec& cosOut) {
  using V = typename Ops::Vec;
  SinCosFastRange<Ops>(x, sinOut, cosOut);
  const V inRange = Ops::LessEqual(Ops::Abs(x), Ops::Set1(kSinCosFastLimit));  // false for NaN
  if (Ops::AllLanes(inRange)) return;
  alignas(32) double xs[Ops::kLanes], ss[Ops::kLanes], cs[Ops::kLanes], ok[Ops::kLanes];
  Ops::Store(xs, x);
  Ops::Store(ss, sinOut);
  Ops::Store(cs, cosOut);
  Ops::Store(ok, Ops::Select(inRange, Ops::Set1(-1.0), Ops::Set1(1.0)));
  for (int l = 0; l < Ops::kLanes; ++l) {
    if (ok[l] < 0.0) continue;
    ss[l] = std::sin(xs[l]);
    cs[l] = std::cos(xs[l]);
  }
  sinOut = Ops::Load(ss);
  cosOut = Ops::Load(cs);
}

// The array form behind SinCosPortable and SinCosAvx2Fma.
template <class Ops>
inline void SinCosArray(const double* x, int32_t n, double* sinOut, double* cosOut) {
  using V = typename Ops::Vec;
  alignas(32) double xs[Ops::kLanes], ss[Ops::kLanes], cs[Ops::kLanes];
  for (int32_t i = 0; i < n; i += Ops::kLanes) {
    const int32_t count = n - i < Ops::kLanes ? n - i : Ops::kLanes;
    for (int l = 0; l < Ops::kLanes; ++l) xs[l] = x[i + (l < count ? l : 0)];
    V s, c;
    SinCos<Ops>(Ops::Load(xs), s, c);
    Ops::Store(ss, s);
    Ops::Store(cs, c);
    for (int l = 0; l < count; ++l) {
      sinOut[i + l] = ss[l];
      cosOut[i + l] = cs[l];
    }
  }
}

}  // namespace zelk::sincos_detail
