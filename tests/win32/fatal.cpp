// The fatal report of the Windows platform layer: zelk_fatal calls PlatformFatal, which must write
// the reason to the error output, show it in a box under "ZELK fatal error" on this thread, and then
// end the process with exit code 3. A WH_CBT hook of this thread prints the box's caption and text
// on standard output ("box: CAPTION | TEXT") and presses OK; scripts/test-wine.sh checks all three.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

#include "runtime/platform/platform.h"
#include "box_hook.h"

namespace {

HHOOK cbtHook = nullptr;

LRESULT CALLBACK CbtProc(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_ACTIVATE) {
    const HWND window = reinterpret_cast<HWND>(wParam);
    if (zelk_box::IsOwnMessageBox(window)) {
      std::printf("box: %s | %s\n", zelk_box::Caption(window).c_str(), zelk_box::Text(window).c_str());
      std::fflush(stdout);
      zelk_box::PressOk(window);
    }
  }
  return CallNextHookEx(cbtHook, code, wParam, lParam);
}

}  // namespace

int main() {
  cbtHook = SetWindowsHookExA(WH_CBT, CbtProc, nullptr, GetCurrentThreadId());
  if (cbtHook == nullptr) return 2;
  zelk::PlatformFatal("the scratch buffer is gone");
}
