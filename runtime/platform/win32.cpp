// Windows message box: USER32 MessageBoxA on the calling thread, as the host sees it.
#include "runtime/platform/platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>

namespace zelk {

void PlatformShowMessage(const char* text, const char* caption) {
  // No owner window, type 0: a single OK button and no icon. The box runs its own message loop
  // on this thread and returns once it is closed; its result (-1 when no box could be made) is
  // of no use to the raising routine, which goes on in every case.
  MessageBoxA(nullptr, text, caption, 0);
}

// The library reads no environment variable, registry value or file.
const char* PlatformSetting(const char*) { return nullptr; }

void PlatformNotice(const char*) {}

void PlatformFatal(const char* text) {
  // The error output first: it needs no memory, and a console host sees it even when no box can
  // be created. WriteFile instead of the C runtime, whose buffers may be what ran out.
  const HANDLE errorOutput = GetStdHandle(STD_ERROR_HANDLE);
  if (errorOutput != nullptr && errorOutput != INVALID_HANDLE_VALUE) {
    static const char kPrefix[] = "ZELK fatal error: ";
    DWORD written = 0;
    WriteFile(errorOutput, kPrefix, sizeof kPrefix - 1, &written, nullptr);
    WriteFile(errorOutput, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
    WriteFile(errorOutput, "\r\n", 2, &written, nullptr);
  }
  // Like the library's own boxes but with the error icon. The process ends when it is closed.
  MessageBoxA(nullptr, text, "ZELK fatal error", MB_OK | MB_ICONERROR);
  // Exit code 3, the one abort() gives on Windows.
  ExitProcess(3);
}

}  // namespace zelk
