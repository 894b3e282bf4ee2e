// The one interface between the engine and the operating system it runs on.
// Each target links exactly one implementation: linux.cpp (standard error), win32.cpp
// (USER32 MessageBoxA) or wasm.cpp (the page's worker).
#pragma once

namespace zelk {

// Presents text under caption to the user and returns when the user has dismissed it.
// Both are NUL-terminated buffers of at most 255 characters.
void PlatformShowMessage(const char* text, const char* caption);

// Reports a fault the library cannot survive and ends the process. Never returns.
[[noreturn]] void PlatformFatal(const char* text);

// The value of a setting of the process (an environment variable on Linux), or null. The Windows
// library and the WebAssembly module read no setting: always null there.
const char* PlatformSetting(const char* name);

// A line for whoever runs the process (standard error on Linux); nothing elsewhere.
void PlatformNotice(const char* text);

}  // namespace zelk
