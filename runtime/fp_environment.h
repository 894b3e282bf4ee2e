// Every operation computes with IEEE double rounding to nearest and all floating-point exceptions
// masked (a division by zero gives an infinity and does not stop the call), whatever the caller
// has set, and hands the caller's environment back unchanged, status flags included.
#pragma once

#include <cstdint>

namespace zelk {

class FpEnvironmentGuard {
 public:
  FpEnvironmentGuard();   // saves the caller's environment, then masks and rounds to nearest
  ~FpEnvironmentGuard();  // restores the caller's environment exactly
  FpEnvironmentGuard(const FpEnvironmentGuard&) = delete;
  FpEnvironmentGuard& operator=(const FpEnvironmentGuard&) = delete;

 private:
#if defined(__i386__) || defined(__x86_64__)
  unsigned char x87Environment_[28];  // control, status and tag words of the x87 unit
  uint32_t mxcsr_;                     // SSE control and status
#endif
};

}  // namespace zelk
