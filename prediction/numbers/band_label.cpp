#include "prediction/numbers/band_label.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zelk {

namespace {

// The digits of |value| rounded to three significant digits and their decimal exponent, from
// printf's "%.2e" (correctly rounded by the C libraries the engine is built with; the caller's
// rounding mode is round to nearest under the exports' floating-point guard). Read by position,
// not by the locale's decimal point: "d.dde+XX" gives d, d, d and XX.
struct Rounded {
  char digits[3];
  int exponent;
};

Rounded RoundToThreeDigits(double magnitude) {
  char text[40];
  std::snprintf(text, sizeof text, "%.2e", magnitude);
  Rounded r{{text[0], '0', '0'}, 0};
  int k = 1;
  const char* p = text + 1;
  for (; *p != '\0' && *p != 'e' && *p != 'E'; ++p) {
    if (*p >= '0' && *p <= '9' && k < 3) r.digits[k++] = *p;
  }
  if (*p != '\0') r.exponent = static_cast<int>(std::strtol(p + 1, nullptr, 10));
  return r;
}

// The rounded value as "%g" writes it (six significant digits, of which at most three are not
// zero): fixed notation for exponents -4 ... 5, else d.dde+XX; trailing zeros dropped.
std::string GeneralText(const Rounded& r) {
  std::string digits(r.digits, 3);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (r.exponent < -4 || r.exponent >= 6) {
    std::string text = digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    char exponent[16];
    std::snprintf(exponent, sizeof exponent, "e%c%02d", r.exponent < 0 ? '-' : '+', std::abs(r.exponent));
    return text + exponent;
  }
  const int before = r.exponent + 1;  // digits before the decimal point
  if (before <= 0) return "0." + std::string(static_cast<size_t>(-before), '0') + digits;
  if (static_cast<size_t>(before) >= digits.size()) return digits + std::string(before - digits.size(), '0');
  return digits.substr(0, before) + "." + digits.substr(before);
}

}  // namespace

std::string FrequencyText(double hz) {
  // An infinity is no number of kHz: "inf Hz", as "nan Hz".
  const bool kilo = hz >= 1000.0 && std::isfinite(hz);
  const char* unit = kilo ? " kHz" : " Hz";
  // + 0.0 turns -0 into 0: a frequency of -0 Hz is 0 Hz.
  const double value = (kilo ? hz / 1000.0 : hz) + 0.0;
  if (std::isnan(value)) return std::string("nan") + unit;
  if (std::isinf(value)) return std::string(value > 0 ? "inf" : "-inf") + unit;
  if (value == 0.0) return std::string("0") + unit;
  return (value < 0 ? "-" : "") + GeneralText(RoundToThreeDigits(std::fabs(value))) + unit;
}

std::string BandLabel(double first) { return FrequencyText(first); }

std::string BandLabel(double first, double last) {
  return FrequencyText(first) + "\xE2\x80\x93" + FrequencyText(last);
}

}  // namespace zelk
