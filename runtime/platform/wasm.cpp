// WebAssembly stand-in for the message box: the engine runs in the page's worker, which has no
// window to open a box in, so each message is handed to the module's `onZelkMessage(text, caption)`
// hook. The worker passes it on to the page, where it appears as a notice. A worker cannot wait
// for the user, so the call returns as soon as the message has been handed over; the raising
// routine then goes on exactly as it would after a dismissed box.
#include "runtime/platform/platform.h"

#include <emscripten.h>

#include <cstdlib>

namespace {

// The buffers hold single bytes of the host's code page, not UTF-8: each byte becomes one
// character (Latin-1), so that no byte sequence can be rejected or merged on the way.
EM_JS(void, ZelkHandToPage, (const char* text, const char* caption, int fatal), {
  function bytesToString(at) {
    var s = String();
    for (var i = at; HEAPU8[i] !== 0; ++i) s += String.fromCharCode(HEAPU8[i]);
    return s;
  }
  var t = bytesToString(text);
  var c = bytesToString(caption);
  var hook = Module['onZelkMessage'];
  if (typeof hook === 'function') {
    hook(t, c, fatal !== 0);
  } else {
    err(c + ': ' + t);
  }
});

}  // namespace

namespace zelk {

void PlatformShowMessage(const char* text, const char* caption) { ZelkHandToPage(text, caption, 0); }

void PlatformFatal(const char* text) {
  ZelkHandToPage(text, "ZELK fatal error", 1);
  // abort() ends the module: every later call into it throws, and the worker reports that.
  std::abort();
}

// The page's module reads no setting and has no error output of its own.
const char* PlatformSetting(const char*) { return nullptr; }

void PlatformNotice(const char*) {}

}  // namespace zelk
