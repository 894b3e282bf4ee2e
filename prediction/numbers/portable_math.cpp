#include "prediction/numbers/portable_math.h"

#include <cmath>
#include <limits>
#include <utility>

namespace zelk {
namespace {

// A double-double: the unevaluated sum hi + lo with |lo| <= ulp(hi) / 2.
struct Dd {
  double hi;
  double lo;
};

// Error-free transformations (Knuth's two-sum, Dekker's product with Veltkamp's split). They rely
// on every operation being rounded once, to double: no contraction into fused multiply-adds.
Dd TwoSum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

Dd QuickTwoSum(double a, double b) {  // |a| >= |b|
  const double s = a + b;
  return {s, b - (s - a)};
}

void Split(double a, double& hi, double& lo) {
  const double c = 134217729.0 * a;  // 2^27 + 1
  hi = c - (c - a);
  lo = a - hi;
}

Dd TwoProduct(double a, double b) {
  const double p = a * b;
  double ah, al, bh, bl;
  Split(a, ah, al);
  Split(b, bh, bl);
  return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

Dd Add(Dd a, Dd b) {
  const Dd s = TwoSum(a.hi, b.hi);
  const Dd t = TwoSum(a.lo, b.lo);
  Dd r = QuickTwoSum(s.hi, s.lo + t.hi);
  return QuickTwoSum(r.hi, r.lo + t.lo);
}

Dd Mul(Dd a, Dd b) {
  const Dd p = TwoProduct(a.hi, b.hi);
  return QuickTwoSum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

Dd Mul(Dd a, double b) { return Mul(a, Dd{b, 0.0}); }

Dd Div(Dd a, Dd b) {
  const double q1 = a.hi / b.hi;
  Dd r = Add(a, Mul(b, -q1));
  const double q2 = r.hi / b.hi;
  r = Add(r, Mul(b, -q2));
  const double q3 = r.hi / b.hi;
  return Add(QuickTwoSum(q1, q2), Dd{q3, 0.0});
}

// ln 2, ln 10 and 1 / ln 10 to 106 bits.
constexpr Dd kLn2{0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};
constexpr Dd kLn10{0x1.26bb1bbb55516p+1, -0x1.f48ad494ea3e9p-53};
constexpr Dd kInvLn10{0x1.bcb7b1526e50ep-2, 0x1.95355baaafad3p-57};
constexpr Dd kInvLn2{0x1.71547652b82fep+0, 0x1.777d0ffda0d24p-56};

// ln x for finite x > 0, to about 104 bits.
Dd LogDd(double x) {
  int e = 0;
  double m = std::frexp(x, &e);  // exact: x = m 2^e, m in [0.5, 1), subnormals included
  if (m < 0x1.6a09e667f3bcdp-1) {  // below sqrt(1/2): take m in [sqrt(1/2), sqrt(2))
    m *= 2.0;
    e -= 1;
  }
  // ln m = 2 atanh(f), f = (m - 1) / (m + 1), |f| <= 0.1716; m - 1 is exact (Sterbenz).
  const Dd f = Div(Dd{m - 1.0, 0.0}, TwoSum(m, 1.0));
  const Dd f2 = Mul(f, f);
  // f^(2k+1) / (2k+1) until the terms fall below 2^-110 of f: 0.02944^k shrinks by 5 bits a term.
  Dd power = f;
  Dd sum = f;
  for (int k = 1; k <= 22; ++k) {
    power = Mul(power, f2);
    sum = Add(sum, Div(power, Dd{2.0 * k + 1.0, 0.0}));
  }
  const Dd lnM = Dd{2.0 * sum.hi, 2.0 * sum.lo};  // exact doubling
  return Add(Mul(kLn2, static_cast<double>(e)), lnM);
}

// e^t for a double-double t with |t.hi| <= 709.8: 2^n e^r with r = t - n ln 2, |r| <= 0.35, and
// e^r from e^(r / 1024) by ten squarings of (1 + u), kept as u to spare the cancellation.
double ExpDd(Dd t) {
  const double n = std::floor(t.hi * kInvLn2.hi + 0.5);
  const Dd r = Add(t, Mul(kLn2, -n));
  const Dd s{r.hi * 0x1p-10, r.lo * 0x1p-10};  // exact scaling
  // u = e^s - 1 = s + s^2/2! + ... + s^9/9!, |s| <= 3.4e-4: the next term is below 2^-110 of s.
  Dd term = s;
  Dd u = s;
  for (int k = 2; k <= 9; ++k) {
    term = Div(Mul(term, s), Dd{static_cast<double>(k), 0.0});
    u = Add(u, term);
  }
  for (int k = 0; k < 10; ++k) u = Mul(u, Add(u, Dd{2.0, 0.0}));  // (1 + u)^2 - 1 = u (u + 2)
  const Dd one = Add(Dd{1.0, 0.0}, u);
  // 2^n: n is at most 1075 in magnitude; scaling in two steps keeps each factor representable.
  const int exponent = static_cast<int>(n);
  const int half = exponent / 2;
  return std::ldexp(std::ldexp(one.hi + one.lo, half), exponent - half);
}

double ExpOfDd(Dd t) {
  if (std::isnan(t.hi)) return t.hi;
  if (t.hi > 709.8) return std::numeric_limits<double>::infinity();
  if (t.hi < -745.2) return 0.0;
  return ExpDd(t);
}

double LogSpecial(double x) {
  if (std::isnan(x) || x < 0.0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0.0) return -std::numeric_limits<double>::infinity();
  return x;  // +inf
}

bool LogUsable(double x) { return x > 0.0 && x < std::numeric_limits<double>::infinity(); }

}  // namespace

double PortableLog(double x) {
  if (!LogUsable(x)) return LogSpecial(x);
  const Dd l = LogDd(x);
  return l.hi + l.lo;
}

double PortableLog2(double x) {
  if (!LogUsable(x)) return LogSpecial(x);
  const Dd l = Mul(LogDd(x), kInvLn2);
  return l.hi + l.lo;
}

double PortableLog10(double x) {
  if (!LogUsable(x)) return LogSpecial(x);
  const Dd l = Mul(LogDd(x), kInvLn10);
  return l.hi + l.lo;
}

double PortableExp(double x) { return ExpOfDd(Dd{x, 0.0}); }

double PortablePow(double base, double exponent) {
  if (exponent == 0.0 || base == 1.0) return 1.0;
  if (std::isnan(base) || std::isnan(exponent)) return std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  if (base == 0.0) return exponent > 0.0 ? 0.0 : inf;
  if (base < 0.0) {
    if (std::isinf(exponent) || exponent != std::floor(exponent)) return std::numeric_limits<double>::quiet_NaN();
    const double magnitude = PortablePow(-base, exponent);
    const bool odd = std::fmod(exponent, 2.0) != 0.0;
    return odd ? -magnitude : magnitude;
  }
  if (std::isinf(base)) return exponent > 0.0 ? inf : 0.0;
  if (std::isinf(exponent)) {
    if (exponent > 0.0) return base > 1.0 ? inf : 0.0;
    return base > 1.0 ? 0.0 : inf;
  }
  const Dd logBase = LogDd(base);
  // Beyond the range of doubles the product need not be formed (its split would overflow).
  const double estimate = logBase.hi * exponent;
  if (estimate > 710.0) return inf;
  if (estimate < -746.0) return 0.0;
  return ExpOfDd(Mul(logBase, exponent));
}

double PortableHypot(double dx, double dy) {
  double a = std::fabs(dx);
  double b = std::fabs(dy);
  if (std::isinf(a) || std::isinf(b)) return std::numeric_limits<double>::infinity();
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a < b) std::swap(a, b);
  if (b == 0.0) return a;
  // Scale by a power of two (exact) so that the squares neither overflow nor lose bits.
  int e = 0;
  std::frexp(a, &e);
  a = std::ldexp(a, -e);
  b = std::ldexp(b, -e);
  // a^2 + b^2 as a double-double, then its square root corrected once (Newton on the residual).
  auto square = [](double v, double& hi, double& lo) {
    hi = v * v;
    const double c = 134217729.0 * v;
    const double vh = c - (c - v);
    const double vl = v - vh;
    lo = ((vh * vh - hi) + 2.0 * vh * vl) + vl * vl;
  };
  double ah, al, bh, bl;
  square(a, ah, al);
  square(b, bh, bl);
  const double sum = ah + bh;
  const double sumLo = (ah - sum) + bh + al + bl;  // ah >= bh: the first difference is exact
  const double root = std::sqrt(sum);
  double rh, rl;
  square(root, rh, rl);
  const double residual = ((sum - rh) - rl) + sumLo;
  return std::ldexp(root + residual / (2.0 * root), e);
}

double AmplitudeOfDb(double db) { return PortablePow(10.0, db / 20.0); }

}  // namespace zelk
