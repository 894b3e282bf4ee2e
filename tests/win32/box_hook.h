// What the Win32 test programs' WH_CBT hooks do with a message box of the library: tell it from
// other windows, read its caption and text, press OK.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>
#include <string>

namespace zelk_box {

// Whether window is a message box (dialog class "#32770") made by the calling thread. A hook set
// for one thread is not enough: under Wine it is also called when this thread activates a window
// of another process on the same desktop (a box of another host run under the same wineserver,
// activated when one of ours closes), and that box is neither ours to count nor ours to close.
inline bool IsOwnMessageBox(HWND window) {
  if (GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) return false;
  char className[64] = {};
  GetClassNameA(window, className, sizeof className);
  return std::strcmp(className, "#32770") == 0;
}

// 1024 bytes: room for more than the library's 255 characters, so a longer text would show.
inline std::string Caption(HWND box) {
  char caption[1024] = {};
  GetWindowTextA(box, caption, sizeof caption);
  return caption;
}

inline std::string Text(HWND box) {
  char text[1024] = {};
  GetDlgItemTextA(box, 0xFFFF, text, sizeof text);  // the text control of a message box
  return text;
}

// Presses OK as a click does: the box's modal loop takes the posted command and ends the dialog.
inline void PressOk(HWND box) {
  PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
}

}  // namespace zelk_box
