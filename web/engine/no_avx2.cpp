// The WebAssembly module has no AVX2 kernel: prediction/spl_fast.cpp names it unconditionally,
// but chooses it only when SplKernelSupported(kAvx2Fma), which is false without
// ZELK_HAVE_AVX2_KERNEL. These weak definitions satisfy the linker and are never reached; should
// one be reached all the same, the module ends with a fatal report instead of a wrong map.
// A definition in the engine's own sources takes precedence over these.
#include "boundary/platform/platform.h"
#include "prediction/sincos.h"
#include "prediction/spl_fast.h"

namespace zelk {

__attribute__((weak)) void SplGroupsAvx2Fma(const SplFastJob&, int32_t, int32_t, double*) {
  PlatformFatal("the AVX2 kernel was chosen in a build without it");
}

__attribute__((weak)) void SinCosAvx2Fma(const double*, int32_t, double*, double*) {
  PlatformFatal("the AVX2 kernel was chosen in a build without it");
}

}  // namespace zelk
