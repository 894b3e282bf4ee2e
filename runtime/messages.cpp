#include "runtime/messages.h"

#include <mutex>

#include "runtime/platform/platform.h"

namespace zelk {

namespace {
MessageState messages{};  // static storage: no handler when the library is loaded

// Messages are delivered one at a time across threads, also those of an operation that takes no
// call lock: the handler is never called by two threads at once, nor changed while it runs. The
// lock is recursive, as a message may be raised while one is shown on the same thread (by a call
// that the handler or a window procedure makes meanwhile).
std::recursive_mutex& DeliveryLock() {
  static std::recursive_mutex lock;
  return lock;
}
}  // namespace

const MessageState& Messages() { return messages; }

int CopyHostString(const char* source, char (&buffer)[kMaxMessageChars + 1]) {
  int count = 0;
  // Never reads past the terminator or the 255th character: the host's buffer may end there.
  while (count < kMaxMessageChars) {
    const char c = source[count];
    if (c == ';' || c == '\0') break;
    buffer[count] = c;
    ++count;
  }
  buffer[count] = '\0';
  return count;
}

void ShowMsg(const char* text, const char* caption) {
  // On this call's stack, not in the library: 512 bytes.
  char textBuffer[kMaxMessageChars + 1];
  char captionBuffer[kMaxMessageChars + 1];
  CopyHostString(text, textBuffer);
  CopyHostString(caption, captionBuffer);
  const std::lock_guard<std::recursive_mutex> delivering(DeliveryLock());
  if (messages.handler != nullptr) {
    messages.handler(textBuffer, captionBuffer, messages.handlerUser);
  } else {
    PlatformShowMessage(textBuffer, captionBuffer);
  }
}

void Warn(const char* caption, const char* text) { ShowMsg(text, caption); }

void CheckMsg(int32_t cond, const char* caption, const char* text) {
  if (cond == 0) ShowMsg(text, caption);
}

void ErrMsg(const char* text) { ShowMsg(text, text::kLibraryCaption); }

void SetMessageHandler(MessageHandler handler, void* user) {
  const std::lock_guard<std::recursive_mutex> delivering(DeliveryLock());
  messages.handler = handler;
  messages.handlerUser = handler != nullptr ? user : nullptr;
}

}  // namespace zelk
