// Linux stand-in for the message box: one line "caption: text" on standard error.
#include "runtime/platform/platform.h"

#include <cstdio>
#include <cstdlib>

namespace zelk {

void PlatformShowMessage(const char* text, const char* caption) {
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
}

const char* PlatformSetting(const char* name) { return std::getenv(name); }

void PlatformNotice(const char* text) {
  std::fprintf(stderr, "zelk: %s\n", text);
  std::fflush(stderr);
}

void PlatformFatal(const char* text) {
  std::fprintf(stderr, "ZELK fatal error: %s\n", text);
  std::fflush(stderr);
  std::abort();
}

}  // namespace zelk
