// Prints a digest of the C library's sin, cos, atan2 and log10 over a million arguments, the
// functions the engine still takes from it (the plain map's phasors and every map's levels in dB,
// the box axes of the extended model, the optimiser's aiming, the fast sine's fallback beyond its
// range). A CTest test runs it with and without glibc's AVX-512 variants (GLIBC_TUNABLES) and
// compares the digests: the one choice of variant that differs between the machines of this
// project (every one has AVX2 and FMA, so glibc takes its FMA variants on all) must not change a bit.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

int main() {
  uint64_t state = 88172645463325252ull;
  uint64_t digest = 1469598103934665603ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  auto mix = [&](double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    digest = (digest ^ bits) * 1099511628211ull;
  };
  for (int i = 0; i < 1000000; ++i) {
    const double x = (next() - 0.5) * 2e4;  // radians, beyond the fast sine's range too
    const double y = (next() - 0.5) * 200.0;
    mix(std::sin(x));
    mix(std::cos(x));
    mix(std::atan2(y, x));
    mix(std::log10(std::fabs(x) * 1e-3 + 1e-300));
  }
  std::printf("%016llx\n", static_cast<unsigned long long>(digest));
  return 0;
}
