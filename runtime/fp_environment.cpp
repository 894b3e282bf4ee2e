#include "runtime/fp_environment.h"

#if defined(__i386__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace zelk {

#if defined(__i386__) || defined(__x86_64__)

namespace {
// x87: all six exceptions masked, round to nearest, 64-bit significand (the power-on default).
constexpr uint16_t kX87Control = 0x037F;
// SSE: all six exceptions masked, round to nearest, no flush-to-zero, no denormals-are-zero, no
// flags. A host built to flush denormals would otherwise change our float32 and float64 results.
constexpr uint32_t kMxcsr = 0x1F80;
}  // namespace

FpEnvironmentGuard::FpEnvironmentGuard() {
  // fnstenv stores the whole x87 environment (including the caller's status flags) and masks all
  // x87 exceptions; fnclex then clears any pending exception so none is raised inside the call.
  __asm__ volatile("fnstenv %0\n\tfnclex" : "=m"(x87Environment_));
  const uint16_t control = kX87Control;
  __asm__ volatile("fldcw %0" : : "m"(control));
  mxcsr_ = _mm_getcsr();
  _mm_setcsr(kMxcsr);
}

FpEnvironmentGuard::~FpEnvironmentGuard() {
  _mm_setcsr(mxcsr_);
  __asm__ volatile("fldenv %0" : : "m"(x87Environment_));
}

#else

// Targets without a trapping floating-point unit (WebAssembly) always compute this way.
FpEnvironmentGuard::FpEnvironmentGuard() {}
FpEnvironmentGuard::~FpEnvironmentGuard() {}

#endif

}  // namespace zelk
