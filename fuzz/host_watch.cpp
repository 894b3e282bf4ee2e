/*
 * Checks what a host relies on around a call into the library: the messages it raises, the
 * floating-point environment it hands back, and which parts of the library's state it changes.
 * RecordMessage, once installed, collects messages in a file-scope list until TakeMessages hands
 * them over for comparison by RequireMessages. CallAsHost runs a call under a chosen caller
 * environment and compares that environment before and after. SnapshotState has to run before the
 * call, because RequireStateUnchangedExcept compares the live state with that copy. A mismatch
 * goes to Fail, which prints the reason and aborts the process.
 */
#include "fuzz/host_watch.h"

#include <fenv.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arraymodel/box_record.h"
#include "fuzz/call_script.h"
#include "zelk/exports.h"

namespace zelk::fuzz {

// Does not return: callers rely on abort() ending the process and have no recovery path after it.
// The flush comes first because abort() need not write out buffered output.
void Fail(const char* format, ...) {
  std::fputs("\n*** broken promise: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\n", stderr);
  std::fflush(stderr);
  std::abort();
}

// ---- Messages ------------------------------------------------------------------------------

namespace {

std::vector<Message> recorded;
bool callBack = false;
int depth = 0;             // 1 while the handler makes its call
std::vector<Message> nested;  // what the call made from the handler raised
// Not reset when the recorder is installed again, so the choice of operation goes on from where
// the previous run stopped.
long callsFromMessages = 0;

// A cell or array of the host's that a refused call must leave as it was.
constexpr double kMark = -31.25;
// Exact comparison works because -31.25 has an exact binary form. A NaN written into the array
// also counts as a change, since it compares unequal to the mark.
bool AllMarked(const double* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (v[i] != kMark) return false;
  }
  return true;
}

// One of the operations, by turn, with small arrays of its own; true when it wrote none of them.
bool CallFromMessage(long turn) {
  // The register number cycles through 1 ... 4 while the operation cycles through seven cases. As
  // 4 and 7 share no factor, each operation meets each register within 28 turns: case 3 comes at
  // turns 3, 10, 17 and 24 with registers 4, 3, 2 and 1.
  const int32_t reg = 1 + static_cast<int32_t>(turn % 4);
  switch (turn % 7) {
    case 0:
      X_SPARRAYINIT();
      return true;
    case 1: {
      unsigned char record[kBoxRecordSize] = {};
      const double face = 2.0, speed = 343.0, x = 0.0, y = 0.0;
      std::memcpy(record, &face, sizeof face);
      record[66] = 1;
      const int32_t n = 1;
      X_SPARRAY(&speed, &reg, &n, record, &x, &y);
      return true;
    }
    case 2: {
      const int32_t nRecv = 2, nBands = 1, nFreqs = 1;
      const float recv[4] = {1.0f, 2.0f, 3.0f, 4.0f};
      const double freq = 1000.0;
      double out[2] = {kMark, kMark};
      X_CONTOUR_SPL(&nRecv, &nBands, &nFreqs, recv, &freq, out);
      return AllMarked(out, 2);
    }
    case 3: {
      const int32_t n = 3, smooth = 3;
      const double speed = 1116.4, listen[3] = {5.0, 0.0, 1.0}, freqs[3] = {100.0, 1000.0, 5000.0};
      double out[3] = {kMark, kMark, kMark};
      X_STACKEQ(&reg, &n, &smooth, &speed, listen, freqs, out);
      return AllMarked(out, 3);
    }
    case 4: {
      const char* text = "from the handler";
      const char* caption = "host";
      VBMSGBOX(&text, &caption);
      return true;
    }
    case 5: {
      const int32_t threads = 3;
      ZELK_SET_THREADS(&threads);
      return true;
    }
    default: {
      int32_t inUse = 77;
      // Static arrays keep their contents from one turn to the next, so they are marked afresh
      // before each call.
      static double fields[4][kPointSlots];
      static int32_t ints[2][kPointSlots];
      for (auto& f : fields) std::fill(f, f + kPointSlots, kMark);
      for (auto& f : ints) std::fill(f, f + kPointSlots, 77);
      ZELK_GET_REGISTER(&reg, &inUse, fields[0], fields[1], fields[2], fields[3], ints[0], ints[1]);
      bool untouched = inUse == 77;
      for (const auto& f : fields) untouched = untouched && AllMarked(f, kPointSlots);
      for (const auto& f : ints) untouched = untouched && std::all_of(f, f + kPointSlots, [](int32_t v) { return v == 77; });
      return untouched;
    }
  }
}

// Runs inside the library call that raised the message. With callBack set, it calls the library
// again from there and requires exactly one message, the refusal, and untouched arrays. That
// refusal re-enters this handler with depth at 1, where it is only stored in nested; without that
// early return each refusal would start another call.
void RecordMessage(const char* text, const char* caption, void* user) {
  ZELK_FUZZ_REQUIRE(user == &recorded, "message handler called with another user pointer");
  // Both strings arrive cut: at most 255 characters and no ';'.
  const std::size_t textLength = strnlen(text, 256);
  // The limit of 256 is one above the longest permitted length, so a result of 256 means no
  // terminator was found in time, and the scan never reads further.
  const std::size_t captionLength = strnlen(caption, 256);
  ZELK_FUZZ_REQUIRE(textLength <= 255 && captionLength <= 255, "message longer than 255 characters");
  ZELK_FUZZ_REQUIRE(std::memchr(text, ';', textLength) == nullptr, "message text holds a ';'");
  ZELK_FUZZ_REQUIRE(std::memchr(caption, ';', captionLength) == nullptr, "message caption holds a ';'");
  const Message message{std::string(text, textLength), std::string(caption, captionLength)};
  if (depth > 0) {
    nested.push_back(message);
    return;
  }
  recorded.push_back(message);
  if (!callBack) return;
  ++depth;
  nested.clear();
  // The counter moves on before the call is made, so the first turn is 0.
  const long turn = callsFromMessages++;
  const bool untouched = CallFromMessage(turn);
  --depth;
  ZELK_FUZZ_REQUIRE(untouched, "a call made from inside a message (turn %ld) wrote into its arrays", turn);
  ZELK_FUZZ_REQUIRE(nested.size() == 1 && nested[0] == shown::kCallRefused,
                    "a call made from inside a message (turn %ld) raised %zu message(s), not the refusal", turn,
                    nested.size());
}

// Makes message bytes visible in a report: a newline becomes \x0A. The loop variable is unsigned
// so that a byte such as 0xE9 prints as \xE9 rather than as a sign-extended number.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

// The list is cleared after the handler is set, so a run starts with no messages left from an
// earlier one.
void InstallMessageRecorder(bool callBackFromMessages) {
  ZELK_SET_MESSAGE_HANDLER(&RecordMessage, &recorded);
  recorded.clear();
  callBack = callBackFromMessages;
}

long CallsFromMessages() { return callsFromMessages; }

// The swap leaves the recorded list empty, so messages of the next call are not mixed with these.
std::vector<Message> TakeMessages() {
  std::vector<Message> taken;
  taken.swap(recorded);
  return taken;
}

// Order and duplicates count: the two lists must match element by element, in text and caption.
void RequireMessages(const char* call, const std::vector<Message>& got, const std::vector<Message>& expected) {
  if (got == expected) return;
  std::fprintf(stderr, "%s raised %zu message(s), expected %zu:\n", call, got.size(), expected.size());
  for (const Message& m : got) {
    std::fprintf(stderr, "  got      \"%s\" / \"%s\"\n", Printable(m.text).c_str(), Printable(m.caption).c_str());
  }
  for (const Message& m : expected) {
    std::fprintf(stderr, "  expected \"%s\" / \"%s\"\n", Printable(m.text).c_str(), Printable(m.caption).c_str());
  }
  Fail("%s: messages differ", call);
}

// Predicts what the handler receives for a host string, by the limits RecordMessage checks:
// "ab;cd" gives "ab", 300 plain characters give the first 255, and a leading ';' gives an empty
// string.
std::string CutHostString(const std::string& s) {
  std::size_t n = 0;
  while (n < s.size() && n < 255 && s[n] != ';' && s[n] != '\0') ++n;
  return s.substr(0, n);
}

// ---- Floating-point environment ------------------------------------------------------------

namespace {

// SSE flush-to-zero (bit 15) and denormals-are-zero (bit 6).
constexpr unsigned kMxcsrFlushDenormals = 0x8040;

// The order matters. The default environment comes first, as it would wipe out everything set
// after it. The sticky flags are raised while exceptions are still masked, so raising them cannot
// trap. The flush bits are added to the current MXCSR value, which keeps the rounding mode, flags
// and masks set above.
void EnterCallerEnvironment(uint8_t bits) {
  std::fesetenv(FE_DFL_ENV);
  static const int kRounding[] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};
  std::fesetround(kRounding[bits & kFpRoundingMask]);
  if (bits & kFpInexactFlag) std::feraiseexcept(FE_INEXACT);
  if (bits & kFpOverflowFlags) std::feraiseexcept(FE_OVERFLOW | FE_UNDERFLOW);
  // Their flags are clear, so only an exception raised inside the call with the caller's masks
  // still in force traps: the library must mask them itself.
  if (bits & kFpTrapDivInvalid) feenableexcept(FE_DIVBYZERO | FE_INVALID);
  if (bits & kFpFlushDenormals) _mm_setcsr(_mm_getcsr() | kMxcsrFlushDenormals);
}

}  // namespace

// The comparison covers the sticky exception flags as well as rounding and masks, so a call that
// merely leaves a new inexact flag behind fails too.
void CallAsHost(uint8_t fpBits, const char* callName, void (*call)(void*), void* context) {
  EnterCallerEnvironment(fpBits);
  fenv_t before;
  fegetenv(&before);
  call(context);
  fenv_t after;
  fegetenv(&after);
  // Back to the defaults before any reporting, so that the host's traps and rounding mode do not
  // reach the code that follows.
  std::fesetenv(FE_DFL_ENV);
  if (std::memcmp(&before, &after, sizeof before) != 0) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&before);
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&after);
    for (std::size_t i = 0; i < sizeof before; ++i) {
      if (a[i] != b[i]) std::fprintf(stderr, "  fenv byte %zu: %02X before, %02X after\n", i, b[i], a[i]);
    }
    Fail("%s changed the caller's floating-point environment (bits 0x%02X)", callName, fpBits);
  }
}

// ---- Library-wide state --------------------------------------------------------------------

namespace {

LibraryState before;  // static storage, like the library's own


}  // namespace

// Takes a zero-based index, unlike the register numbers passed to the exported calls, which start
// at 1. The index is not range-checked.
StateSpan RegisterSpan(int index0) {
  return {offsetof(LibraryState, registers) + static_cast<std::size_t>(index0) * sizeof(ArrayRegister),
          sizeof(ArrayRegister)};
}
// Lies inside RegisterSpan of the same index; it permits a change of the in-use flag while the
// register's other fields stay checked.
StateSpan RegisterFlagSpan(int index0) {
  return {RegisterSpan(index0).offset + offsetof(ArrayRegister, inUse), sizeof(int32_t)};
}
StateSpan ModelSpan() { return {offsetof(LibraryState, model), sizeof(ModelState)}; }
StateSpan SoundSpeedSpan() { return {offsetof(LibraryState, model) + offsetof(ModelState, soundSpeed), sizeof(double)}; }
StateSpan PointScratchSpan() { return {offsetof(LibraryState, pointScratch), sizeof(LibraryState::pointScratch)}; }
StateSpan SplTablesSpan() { return {offsetof(LibraryState, splTables), sizeof(SplPointTables)}; }
StateSpan LastMapSpan() { return {offsetof(LibraryState, lastMap), sizeof(SplThreadReport)}; }
StateSpan ArrivalHistSpan() { return {offsetof(LibraryState, arrivalHist), sizeof(LibraryState::arrivalHist)}; }
StateSpan SpectrumSpan() { return {offsetof(LibraryState, spectrum), sizeof(LibraryState::spectrum)}; }
StateSpan EqWorkSpan() { return {offsetof(LibraryState, eqWork), sizeof(LibraryState::eqWork)}; }

// Copies raw bytes, padding included, because the later check is a memcmp: a member-wise copy
// could leave padding that differs without any real change.
void SnapshotState() { std::memcpy(static_cast<void*>(&before), &Library(), sizeof before); }

const LibraryState& StateBefore() { return before; }

// Walks the state in offset order and compares just the gaps between allowed spans. With spans
// {100, 50} and {120, 10} it compares bytes 0 ... 99, moves to 150, finds no gap before the second
// span, then compares from 150 to the end.
void RequireStateUnchangedExcept(const char* call, std::vector<StateSpan> allowed) {
  std::sort(allowed.begin(), allowed.end(), [](const StateSpan& a, const StateSpan& b) { return a.offset < b.offset; });
  const unsigned char* now = reinterpret_cast<const unsigned char*>(&Library());
  const unsigned char* was = reinterpret_cast<const unsigned char*>(&before);
  std::size_t at = 0;
  // An empty span at the very end makes the loop check the tail after the last allowed span, or
  // the whole state when none is allowed. Added after sorting, it stays last.
  allowed.push_back({sizeof(LibraryState), 0});
  for (const StateSpan& span : allowed) {
    if (span.offset > at && std::memcmp(now + at, was + at, span.offset - at) != 0) {
      // The search below needs no bound, since memcmp has already found a difference in this gap.
      std::size_t first = at;
      while (now[first] == was[first]) ++first;
      Fail("%s changed library state it does not own: byte %zu of %zu (registers at %zu, model at %zu, "
           "pointScratch at %zu, splTables at %zu, arrivalHist at %zu, spectrum at %zu, eqWork at %zu)",
           call, first, sizeof(LibraryState), offsetof(LibraryState, registers), offsetof(LibraryState, model),
           offsetof(LibraryState, pointScratch), offsetof(LibraryState, splTables),
           offsetof(LibraryState, arrivalHist), offsetof(LibraryState, spectrum), offsetof(LibraryState, eqWork));
    }
    // The maximum keeps the position from moving back when a span lies inside an earlier one, as
    // SoundSpeedSpan does in ModelSpan.
    at = std::max(at, span.offset + span.size);
  }
}

}  // namespace zelk::fuzz
