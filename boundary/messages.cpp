/*
 * Shows messages to the host: text and caption are cut into the shared message buffers, then go to
 * the installed handler, or to the platform's message box when there is none. CheckMsg and ErrMsg
 * both end in ShowMsg.
 */
#include "boundary/messages.h"

#include "boundary/library_state.h"
#include "boundary/platform/platform.h"

namespace zelk {

// A ';' ends the string as a NUL does: "abc;def" is copied as "abc" and returns 3.
int CopyHostString(HostString source, char (&buffer)[kMaxMessageChars + 1]) {
  const char* chars = *source;
  int count = 0;
  // Never reads past the terminator or the 255th character: the host's buffer may end there.
  while (count < kMaxMessageChars) {
    const char c = chars[count];
    if (c == ';' || c == '\0') break;
    buffer[count] = c;
    ++count;
  }
  buffer[count] = '\0';
  return count;
}

void ShowMsg(HostString text, HostString caption) {
  MessageState& messages = Library().messages;
  // The handler gets pointers into these buffers, which the next message overwrites.
  CopyHostString(text, messages.textBuffer);
  CopyHostString(caption, messages.captionBuffer);
  if (messages.handler != nullptr) {
    messages.handler(messages.textBuffer, messages.captionBuffer, messages.handlerUser);
  } else {
    PlatformShowMessage(messages.textBuffer, messages.captionBuffer);
  }
}

// Caption comes before text here, the reverse of ShowMsg.
void CheckMsg(const int32_t& cond, HostString caption, HostString text) {
  if (cond == 0) ShowMsg(text, caption);
}

void ErrMsg(HostString text) { ShowMsg(text, &text::kLibraryCaption); }

void SetMessageHandler(MessageHandler handler, void* user) {
  MessageState& messages = Library().messages;
  messages.handler = handler;
  messages.handlerUser = handler != nullptr ? user : nullptr;
}

}  // namespace zelk
