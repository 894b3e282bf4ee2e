// The library's only channel to the user: a message shown during the call that raises it.
// The ground floor of the engine: the computing routines below the exported operations call these,
// and nothing here knows of the library-wide state above.
#pragma once

#include <cstdint>

namespace zelk {

inline constexpr int kMaxMessageChars = 255;

// Receives the cut, NUL-terminated text and caption in place of the platform's message box.
using MessageHandler = void (*)(const char* text, const char* caption, void* user);

// Shows text under caption, each cut at its first ';' or NUL and at kMaxMessageChars characters
// (the library's own texts below end in ';', the host's may end in either). The cut copies are
// kept in storage of this call, so a message raised while this one is shown (by a call that the
// handler or a window procedure makes meanwhile) cannot change it.
void ShowMsg(const char* text, const char* caption);
// A message that is always shown: caption first, as the library's texts are listed.
void Warn(const char* caption, const char* text);
// Shows text under caption when cond is 0; any other value shows nothing.
void CheckMsg(int32_t cond, const char* caption, const char* text);
// Shows text under the library's own caption "Z E L K".
void ErrMsg(const char* text);

// Installs handler (null restores the platform's box).
void SetMessageHandler(MessageHandler handler, void* user);

// Copies a string into a 256-byte buffer by the rules above; returns the characters copied.
int CopyHostString(const char* source, char (&buffer)[kMaxMessageChars + 1]);

// The message state: where messages go.
struct MessageState {
  MessageHandler handler;  // null: the platform's message box
  void* handlerUser;
};

// The one instance, zero-initialised static storage; read by the tests.
const MessageState& Messages();

// The library's own texts and captions, each stored with its terminating ';'.
namespace text {
inline const char* const kLineShap = "LineShap;";
inline const char* const kNBoxes = "nBoxes <= 0;";
inline const char* const kNPoints = "nPoints > 4000;";
inline const char* const kSpArray = "spArray;";
inline const char* const kStackEq = "stackEq;";
inline const char* const kBadRegister = "Bad register index;";
inline const char* const kDelaySpec = " EQ: Delay spec exceeds sample length;";
inline const char* const kLibraryCaption = "Z E L K;";
inline const char* const kNoMemory = "Not enough memory for this call;";
inline const char* const kCallRefused = "Call refused: another call is in progress on this thread;";
inline const char* const kSpModel = "spModel;";
inline const char* const kModelVersion = "Model version not supported;";
inline const char* const kModelMissing = "Model record missing;";
inline const char* const kModelAir = "Air absorption settings out of range;";
inline const char* const kModelUnit = "Metres per length unit missing;";
inline const char* const kModelFloor = "Floor height or reflection out of range;";
inline const char* const kModelDirectivity = "Unknown directivity or box axis missing;";
inline const char* const kModelPolar = "Polar table angles must rise from -180 to 180 in hundredths of a degree;";
inline const char* const kModelBoxes = "A point's box has no model entry;";
inline const char* const kModelLevels = "Polar or sensitivity level out of range;";
inline const char* const kMap3dVersion = "Map record version not supported;";
inline const char* const kMap3dPlacement = "Array placement out of range;";
inline const char* const kModelSolid = "Solid lines missing, of fewer than 2 points or not finite;";
}  // namespace text

}  // namespace zelk
