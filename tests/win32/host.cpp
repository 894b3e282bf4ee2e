// A 32-bit Windows host of ZELK.dll, built as a host application uses the library: LoadLibraryA,
// the operations looked up at run time, every argument the address of a variable. It checks
//  - the export table: exactly the five undecorated names at their ordinals, each resolving by
//    name and by ordinal to the same address, no decorated name and no Linux extension;
//  - the calling convention: every call goes through a small assembly thunk that measures ESP
//    around it, so a call that leaves its arguments on the stack (cdecl) fails; the thunk is shown
//    to catch a cdecl function of a probe DLL. The thunk also varies the stack alignment at the
//    call (ESP mod 16 = 0, 4, 8, 12), as hosts that keep only 4-byte alignment do;
//  - the results: a scenario of registers, SPL maps and EQ curves gives the values that the
//    Linux libzelk.so wrote for the same scenario (file of the reference program);
//  - the message boxes: each box of the library is caught by a WH_CBT hook of this thread, its
//    caption and text are read and it is closed with OK; a watchdog ends the host if a box stays;
//  - the floating-point environment: a caller with division by zero unmasked (x87 or SSE) gets
//    no exception, the same results, and its control words back unchanged.
//
// Usage: zelk_host ZELK.dll cdecl_probe.dll REFERENCE_FILE
//        zelk_host ZELK.dll --leave-boxes-open   (the watchdog's own check: must end with 3)
// Exit code: 0 all checks passed, 1 a check failed, 2 bad usage or a missing file, 3 a message
// box stayed open (watchdog).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <xmmintrin.h>

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "box_hook.h"
#include "scenario.h"

using zelk_scenario::Message;
using zelk_scenario::Op;

// Calls fn with nArgs 4-byte arguments (args[0] pushed last, as the Windows API convention
// pushes right to left) with ESP at the call instruction equal to callAlignment modulo 16.
// Returns the number of bytes the callee removed from the stack: 4 * nArgs for stdcall, 0 for
// cdecl. EDI, which both conventions preserve, holds ESP across the call.
extern "C" uint32_t __cdecl ZelkCallMeasured(const void* fn, const void* const* args, uint32_t nArgs,
                                             uint32_t callAlignment);
__asm__(
    ".intel_syntax noprefix\n"
    ".text\n"
    ".globl _ZelkCallMeasured\n"
    "_ZelkCallMeasured:\n"
    "  push ebp\n"
    "  mov ebp, esp\n"
    "  push ebx\n"
    "  push esi\n"
    "  push edi\n"
    // edx = ESP wanted at the call: 64 bytes below the arguments' room, rounded down to 16,
    // plus the alignment asked for; then ESP is set to where the pushes must start.
    "  mov eax, [ebp+16]\n"
    "  shl eax, 2\n"
    "  mov edx, esp\n"
    "  sub edx, eax\n"
    "  sub edx, 64\n"
    "  and edx, -16\n"
    "  mov ecx, [ebp+20]\n"
    "  and ecx, 15\n"
    "  add edx, ecx\n"
    "  add edx, eax\n"
    "  mov esp, edx\n"
    "  mov esi, [ebp+12]\n"
    "  mov ecx, [ebp+16]\n"
    "1:\n"
    "  test ecx, ecx\n"
    "  jz 2f\n"
    "  dec ecx\n"
    "  push dword ptr [esi+ecx*4]\n"
    "  jmp 1b\n"
    "2:\n"
    "  mov edi, esp\n"
    "  call dword ptr [ebp+8]\n"
    "  mov eax, esp\n"
    "  sub eax, edi\n"
    "  lea esp, [ebp-12]\n"
    "  pop edi\n"
    "  pop esi\n"
    "  pop ebx\n"
    "  pop ebp\n"
    "  ret\n"
    ".att_syntax prefix\n");

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitBoxStayedOpen = 3;
// A box closes within milliseconds of the OK that the hook posts while it is activated; twenty
// seconds mean nothing is closing it, even on a loaded machine. The watchdog's own check waits two
// seconds only, since there nobody closes the box on purpose.
DWORD boxTimeoutMs = 20000;

int failures = 0;
int passes = 0;

void Report(bool ok, const char* format, ...) {
  std::printf(ok ? "ok    " : "FAIL  ");
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
  if (ok) {
    ++passes;
  } else {
    ++failures;
  }
}

uint16_t X87Control() {
  uint16_t control;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  return control;
}

void SetX87Control(uint16_t control) { __asm__ volatile("fldcw %0" : : "m"(control)); }

// ---- message boxes ------------------------------------------------------------------------

HHOOK cbtHook = nullptr;
bool leaveBoxesOpen = false;
std::vector<Message> boxesSeen;
// The box of the current call: its window, and GetTickCount (ms) when it appeared. The hook
// writes them on the calling thread, the call's return clears them, the watchdog reads them on its
// own thread: boxOpenedAt is written before boxOpen is set, so a watchdog that sees a box open
// reads the time of that box or of a later one.
HWND volatile lastBox = nullptr;
volatile DWORD boxOpenedAt = 0;
volatile LONG boxOpen = 0;
// When set, the hook calls this operation (X_SPARRAYINIT) while each box of the library is up, as
// a window procedure or a timer of a host's modal loop would: the library must refuse it.
void(WINAPI* callFromBox)() = nullptr;
bool callingFromBox = false;

void SetCurrentBox(HWND box, DWORD openedAt) {
  lastBox = box;
  boxOpenedAt = openedAt;
  InterlockedExchange(&boxOpen, 1);
}

void ClearCurrentBox() {
  InterlockedExchange(&boxOpen, 0);
  lastBox = nullptr;
}

// How long a box has been up, in ms, from two GetTickCount readings taken on different threads.
// The watchdog's reading may be the older one by a tick: that is a box just opened, not one open
// for 49 days (an unsigned difference once made every such box look timed out at once). Signed,
// so that the tick count's wrap after 49.7 days does not matter either.
DWORD BoxAge(DWORD openedAt, DWORD now) {
  const LONG age = static_cast<LONG>(now - openedAt);
  return age > 0 ? static_cast<DWORD>(age) : 0;
}

// The watchdog's clock, on readings that two threads can take: the box's own, a tick ahead of the
// watchdog's; a box just past the timeout; and both sides of the tick count's wrap.
void CheckBoxAge() {
  struct Case {
    DWORD openedAt, now, age;
  };
  for (const Case& c : {Case{5000, 5000, 0}, Case{5001, 5000, 0}, Case{5000, 25001, 20001},
                        Case{0xFFFFFF00u, 0x100u, 0x200u}, Case{0x100u, 0xFFFFFF00u, 0}}) {
    const DWORD age = BoxAge(c.openedAt, c.now);
    Report(age == c.age, "a box opened at tick %lu counts as open for %lu ms at tick %lu (expected %lu)",
           static_cast<unsigned long>(c.openedAt), static_cast<unsigned long>(age), static_cast<unsigned long>(c.now),
           static_cast<unsigned long>(c.age));
  }
}

LRESULT CALLBACK CbtProc(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_ACTIVATE) {
    const HWND window = reinterpret_cast<HWND>(wParam);
    // A box is activated again when another window closes; it is recorded once.
    if (window != lastBox && zelk_box::IsOwnMessageBox(window)) {
      const DWORD openedAt = GetTickCount();
      SetCurrentBox(window, openedAt);
      boxesSeen.push_back({zelk_box::Text(window), zelk_box::Caption(window)});
      if (callFromBox != nullptr && !callingFromBox) {
        callingFromBox = true;  // the refusal's own box calls nothing
        callFromBox();
        callingFromBox = false;
        // The refusal's box is gone; the watchdog watches this one again.
        SetCurrentBox(window, openedAt);
      }
      if (!leaveBoxesOpen) zelk_box::PressOk(window);
    }
  }
  return CallNextHookEx(cbtHook, code, wParam, lParam);
}

DWORD WINAPI Watchdog(void*) {
  for (;;) {
    Sleep(100);
    if (boxOpen == 0) continue;
    const HWND box = lastBox;
    const DWORD age = BoxAge(boxOpenedAt, GetTickCount());
    if (age > boxTimeoutMs) {
      // Whether the box is still a window tells a box that ignores OK from a call that never
      // returned after its box was closed.
      std::printf("FAIL  a message box stayed open for %lu ms (%zu boxes seen; the last one %s)\n",
                  static_cast<unsigned long>(age), boxesSeen.size(),
                  box != nullptr && IsWindow(box) ? "is still open" : "is closed, but its call has not returned");
      std::fflush(stdout);
      // At once: ExitProcess would run the DLLs' detach code while the calling thread is stopped
      // at any point of the box's loop, holding whatever lock it holds.
      TerminateProcess(GetCurrentProcess(), kExitBoxStayedOpen);
    }
  }
}

// ---- floating-point exceptions ------------------------------------------------------------

// Floating-point exceptions seen by the vectored handler, and whether one is expected.
volatile LONG fpExceptions = 0;

bool IsFloatingPointException(DWORD code) {
  switch (code) {
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
    case 0xC00002B4:  // STATUS_FLOAT_MULTIPLE_FAULTS (SSE)
    case 0xC00002B5:  // STATUS_FLOAT_MULTIPLE_TRAPS (SSE)
      return true;
    default:
      return false;
  }
}

// Counts the exception, then masks everything in the faulting context and clears its flags, so
// that the instruction runs again with the default result (an infinity) and the program goes on.
LONG CALLBACK FpExceptionHandler(EXCEPTION_POINTERS* info) {
  if (!IsFloatingPointException(info->ExceptionRecord->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  if (InterlockedIncrement(&fpExceptions) > 1000) ExitProcess(kExitFailed);  // the fix-up does not hold
  CONTEXT* context = info->ContextRecord;
  context->FloatSave.ControlWord |= 0x3F;
  context->FloatSave.StatusWord &= ~0x80FFu;  // exception flags, error summary and busy
  uint32_t mxcsr;
  std::memcpy(&mxcsr, context->ExtendedRegisters + 24, sizeof mxcsr);  // MXCSR in the FXSAVE image
  mxcsr = (mxcsr | 0x1F80u) & ~0x3Fu;
  std::memcpy(context->ExtendedRegisters + 24, &mxcsr, sizeof mxcsr);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// The harness's own check that unmasking works here: a division by zero in this program must trap.
void CheckDivisionByZeroTraps() {
  const uint16_t savedControl = X87Control();
  const unsigned savedMxcsr = _mm_getcsr();
  volatile double one = 1.0;
  volatile double zero = 0.0;

  LONG before = fpExceptions;
  SetX87Control(static_cast<uint16_t>(savedControl & ~0x04));  // ZM, bit 2
  double x87Result;
  __asm__ volatile("fldl %1\n\tfdivl %2\n\tfstpl %0\n\tfwait" : "=m"(x87Result) : "m"(one), "m"(zero));
  SetX87Control(savedControl);
  Report(fpExceptions == before + 1, "x87 division by zero traps in the host once unmasked (control word %04x)",
         savedControl & ~0x04);

  before = fpExceptions;
  _mm_setcsr(savedMxcsr & ~0x200u);  // ZM, bit 9
  volatile double sseResult = one / zero;  // volatile: the division must not be left out
  _mm_setcsr(savedMxcsr);
  Report(fpExceptions == before + 1, "SSE division by zero traps in the host once unmasked (MXCSR %04x)",
         savedMxcsr & ~0x200u);
  (void)x87Result;
  (void)sseResult;
}

// ---- the library --------------------------------------------------------------------------

struct ExportInfo {
  const char* name;
  WORD ordinal;
};

// Reads the export directory of a loaded module and checks it against the five operations.
void CheckExportTable(HMODULE module) {
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  const auto* nameOrdinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  const auto* functions = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);

  Report(exports->NumberOfNames == 5 && exports->NumberOfFunctions == 5 && exports->Base == 1,
         "export table holds 5 names and 5 functions from ordinal 1 (found %lu names, %lu functions, base %lu)",
         static_cast<unsigned long>(exports->NumberOfNames), static_cast<unsigned long>(exports->NumberOfFunctions),
         static_cast<unsigned long>(exports->Base));
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    const char* name = reinterpret_cast<const char*>(base + names[i]);
    const WORD ordinal = static_cast<WORD>(exports->Base + nameOrdinals[i]);
    int expectedOrdinal = 0;
    for (int op = 0; op < zelk_scenario::kOperations; ++op) {
      if (std::strcmp(name, zelk_scenario::kExportNames[op]) == 0) expectedOrdinal = op + 1;
    }
    const bool decorated = std::strchr(name, '@') != nullptr || name[0] == '_';
    Report(expectedOrdinal == ordinal && !decorated, "exported name %s at ordinal %u", name, ordinal);
  }

  for (int op = 0; op < zelk_scenario::kOperations; ++op) {
    const char* name = zelk_scenario::kExportNames[op];
    const WORD ordinal = static_cast<WORD>(op + 1);
    const FARPROC byName = GetProcAddress(module, name);
    const FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    const void* inTable = ordinal - exports->Base < exports->NumberOfFunctions
                              ? base + functions[ordinal - exports->Base]
                              : nullptr;
    Report(byName != nullptr && reinterpret_cast<const void*>(byName) == reinterpret_cast<const void*>(byOrdinal) &&
               reinterpret_cast<const void*>(byName) == inTable,
           "%s resolves by name and by ordinal %u to the same address (%p, %p)", name, ordinal,
           reinterpret_cast<const void*>(byName), reinterpret_cast<const void*>(byOrdinal));
    const std::string decorated = std::string(name) + "@" + std::to_string(4 * zelk_scenario::kArgumentCounts[op]);
    Report(GetProcAddress(module, decorated.c_str()) == nullptr &&
               GetProcAddress(module, ("_" + decorated).c_str()) == nullptr,
           "%s is not exported under a decorated name (%s)", name, decorated.c_str());
  }
  for (const char* extension : {"ZELK_SET_MESSAGE_HANDLER", "ZELK_SET_THREADS"}) {
    Report(GetProcAddress(module, extension) == nullptr, "the Linux extension %s is not exported", extension);
  }
}

// Runs the scenario's calls through the measuring thunk and checks every call as it returns.
class DllCaller {
 public:
  explicit DllCaller(HMODULE module) {
    for (int op = 0; op < zelk_scenario::kOperations; ++op) {
      entry_[op] = reinterpret_cast<const void*>(GetProcAddress(module, zelk_scenario::kExportNames[op]));
    }
  }

  void operator()(Op op, std::initializer_list<const void*> args) {
    const int index = static_cast<int>(op);
    const uint32_t nArgs = static_cast<uint32_t>(zelk_scenario::kArgumentCounts[index]);
    if (args.size() != nArgs || entry_[index] == nullptr) {
      Report(false, "%s called with %u arguments (entry %p)", zelk_scenario::kExportNames[index],
             static_cast<unsigned>(args.size()), entry_[index]);
      return;
    }
    const uint16_t hostControl = X87Control();
    const unsigned hostMxcsr = _mm_getcsr();
    if (perCall_) {
      // The caller's environment only around the call: the host's own arithmetic between the
      // calls (building the arguments) keeps its usual rounding.
      SetX87Control(x87Control_);
      _mm_setcsr(mxcsr_);
    }
    const uint16_t controlBefore = X87Control();
    const unsigned mxcsrBefore = _mm_getcsr();
    const uint32_t removed = ZelkCallMeasured(entry_[index], args.begin(), nArgs, alignment_);
    const uint16_t controlAfter = X87Control();
    const unsigned mxcsrAfter = _mm_getcsr();
    if (perCall_) {
      SetX87Control(hostControl);
      _mm_setcsr(hostMxcsr);
    }
    // The call has returned, so its box (if any) is closed.
    ClearCurrentBox();
    ++calls_;
    if (removed != 4 * nArgs) {
      Report(false, "%s removed %u bytes of arguments from the stack, expected %u", zelk_scenario::kExportNames[index],
             removed, 4 * nArgs);
    }
    if (controlAfter != controlBefore || mxcsrAfter != mxcsrBefore) {
      Report(false, "%s changed the caller's x87 control word %04x -> %04x or MXCSR %04x -> %04x",
             zelk_scenario::kExportNames[index], controlBefore, controlAfter, mxcsrBefore, mxcsrAfter);
      ++environmentChanges_;
    }
    alignment_ = (alignment_ + 4) % 16;  // every alignment a 32-bit caller may give, in turn
  }

  int calls() const { return calls_; }
  int environmentChanges() const { return environmentChanges_; }
  // Makes every call with this x87 control word and MXCSR.
  void CallWith(uint16_t x87Control, unsigned mxcsr) {
    perCall_ = true;
    x87Control_ = x87Control;
    mxcsr_ = mxcsr;
  }

 private:
  bool perCall_ = false;
  uint16_t x87Control_ = 0;
  unsigned mxcsr_ = 0;
  const void* entry_[zelk_scenario::kOperations] = {};
  uint32_t alignment_ = 0;
  int calls_ = 0;
  int environmentChanges_ = 0;
};

// Shows that the stack measurement fails a cdecl function and passes a stdcall one.
void CheckThunkTellsConventionsApart(const char* probePath) {
  const HMODULE probe = LoadLibraryA(probePath);
  if (probe == nullptr) {
    Report(false, "LoadLibraryA(%s) failed with error %lu", probePath, GetLastError());
    return;
  }
  const int32_t value = 40;
  int32_t result = 0;
  const void* args[2] = {&value, &result};
  const void* cdeclFn = reinterpret_cast<const void*>(GetProcAddress(probe, "ProbeCdecl"));
  const void* stdcallFn = reinterpret_cast<const void*>(GetProcAddress(probe, "ProbeStdcall"));
  if (cdeclFn == nullptr || stdcallFn == nullptr) {
    Report(false, "probe DLL lacks ProbeCdecl or ProbeStdcall");
    return;
  }
  const uint32_t cdeclRemoved = ZelkCallMeasured(cdeclFn, args, 2, 4);
  Report(cdeclRemoved == 0 && result == 41,
         "the stack check fails a cdecl function: it removed %u of its 8 bytes (result %d)", cdeclRemoved, result);
  const uint32_t stdcallRemoved = ZelkCallMeasured(stdcallFn, args, 2, 4);
  Report(stdcallRemoved == 8 && result == 42,
         "the stack check passes a stdcall function: it removed %u of its 8 bytes (result %d)", stdcallRemoved,
         result);
}

struct Reference {
  std::vector<double> values;
  std::vector<Message> messages;
};

bool ReadReference(const char* path, Reference& reference) {
  std::ifstream file(path);
  if (!file) return false;
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("value ", 0) == 0) {
      const uint64_t bits = std::stoull(line.substr(6), nullptr, 16);
      double v;
      std::memcpy(&v, &bits, sizeof v);
      reference.values.push_back(v);
    } else if (line.rfind("message\t", 0) == 0) {
      const std::size_t tab = line.find('\t', 8);
      if (tab == std::string::npos) return false;
      reference.messages.push_back({line.substr(8, tab - 8), line.substr(tab + 1)});
    }
  }
  return true;
}

uint64_t Bits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Distance in units in the last place between two finite doubles of the same sign.
uint64_t UlpDistance(double a, double b) {
  if (std::signbit(a) != std::signbit(b) || !std::isfinite(a) || !std::isfinite(b)) return UINT64_MAX;
  const uint64_t x = Bits(a) & ~(1ull << 63);
  const uint64_t y = Bits(b) & ~(1ull << 63);
  return x > y ? x - y : y - x;
}

// Compares two runs value by value, bit for bit (NaN included), and lists what differs. Where
// splUlps > 0, a value of an SPL map may differ by that many units in the last place (see main).
bool SameValues(const std::vector<double>& got, const std::vector<double>& want, const std::vector<bool>& fromSplMap,
                uint64_t splUlps, const char* what) {
  if (got.size() != want.size() || fromSplMap.size() != got.size()) {
    Report(false, "%s: %zu values, expected %zu", what, got.size(), want.size());
    return false;
  }
  std::size_t identical = 0;
  std::size_t withinBound = 0;
  std::size_t beyondBound = 0;
  uint64_t largest = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (Bits(got[i]) == Bits(want[i])) {
      ++identical;
      continue;
    }
    const uint64_t ulps = UlpDistance(got[i], want[i]);
    if (fromSplMap[i] && ulps <= splUlps) {
      ++withinBound;
      if (ulps > largest) largest = ulps;
      continue;
    }
    if (++beyondBound <= 10) {
      std::printf("      value %zu (%s): %.17g (%016" PRIx64 "), expected %.17g (%016" PRIx64 ")\n", i,
                  fromSplMap[i] ? "SPL map" : "EQ curve", got[i], Bits(got[i]), want[i], Bits(want[i]));
    }
  }
  if (splUlps == 0) {
    Report(beyondBound == 0, "%s: %zu of %zu values identical bit for bit", what, identical, got.size());
  } else {
    Report(beyondBound == 0,
           "%s: %zu of %zu values identical bit for bit, %zu SPL values within %llu ulp (largest %llu), %zu beyond",
           what, identical, got.size(), withinBound, static_cast<unsigned long long>(splUlps),
           static_cast<unsigned long long>(largest), beyondBound);
  }
  return beyondBound == 0;
}

void ReportMessages(const std::vector<Message>& got, const std::vector<Message>& want, const char* what) {
  bool same = got.size() == want.size();
  for (std::size_t i = 0; same && i < got.size(); ++i) same = got[i] == want[i];
  Report(same, "%s: %zu message boxes, %zu expected", what, got.size(), want.size());
  for (std::size_t i = 0; i < got.size() || i < want.size(); ++i) {
    const Message none{"(none)", "(none)"};
    const Message& g = i < got.size() ? got[i] : none;
    const Message& w = i < want.size() ? want[i] : none;
    const bool long255 = g.text.size() > 40;
    std::printf("      box %zu: caption \"%s\" text \"%s\"%s%s\n", i + 1, g.caption.c_str(),
                long255 ? (g.text.substr(0, 12) + "...").c_str() : g.text.c_str(),
                long255 ? (" (" + std::to_string(g.text.size()) + " characters)").c_str() : "",
                g == w ? "" : ("   <- expected \"" + w.caption + "\" / \"" + w.text.substr(0, 40) + "\"").c_str());
  }
}

int LeaveBoxesOpen(HMODULE dll) {
  leaveBoxesOpen = true;
  boxTimeoutMs = 2000;
  DllCaller call(dll);
  zelk_scenario::HostMessage(call, "left open", "watchdog check");
  std::printf("FAIL  the box returned although nobody closed it\n");
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ZELK.dll cdecl_probe.dll REFERENCE_FILE | %s ZELK.dll --leave-boxes-open\n",
                 argv[0], argv[0]);
    return kExitUsage;
  }
  const HMODULE dll = LoadLibraryA(argv[1]);
  if (dll == nullptr) {
    std::fprintf(stderr, "LoadLibraryA(%s) failed with error %lu\n", argv[1], GetLastError());
    return kExitUsage;
  }
  // A hook of this thread; it takes only the boxes this thread made (zelk_box::IsOwnMessageBox).
  cbtHook = SetWindowsHookExA(WH_CBT, CbtProc, nullptr, GetCurrentThreadId());
  if (cbtHook == nullptr) {
    std::fprintf(stderr, "SetWindowsHookExA failed with error %lu\n", GetLastError());
    return kExitUsage;
  }
  CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr);
  if (std::strcmp(argv[2], "--leave-boxes-open") == 0) return LeaveBoxesOpen(dll);
  if (argc != 4) return kExitUsage;

  Reference reference;
  if (!ReadReference(argv[3], reference) || reference.values.empty()) {
    std::fprintf(stderr, "cannot read the reference values from %s\n", argv[3]);
    return kExitUsage;
  }
  AddVectoredExceptionHandler(1, FpExceptionHandler);

  CheckBoxAge();
  CheckExportTable(dll);
  CheckThunkTellsConventionsApart(argv[2]);
  CheckDivisionByZeroTraps();

  // The scenario with the default environment: all exceptions masked.
  DllCaller call(dll);
  LONG exceptionsBefore = fpExceptions;
  const zelk_scenario::Outcome outcome = zelk_scenario::Run(call);
  Report(call.environmentChanges() == 0, "%d calls, each removed exactly its arguments and kept the caller's "
         "control words (ESP at the call 0, 4, 8, 12 mod 16 in turn)", call.calls());
  ReportMessages(boxesSeen, outcome.expected, "message boxes of the scenario");
  ReportMessages(boxesSeen, reference.messages, "message boxes against libzelk.so");
  // Bit for bit, except one thing: the level of the SPL map is 20 log10 of a float64, and log10
  // comes from each target's C library (msvcrt.dll here, glibc on Linux). Both are within about
  // 1 ulp of the exact logarithm but round differently in some 5 % of arguments, which the factor
  // 20 turns into at most 2 ulp of the level; 4 ulp leave room for that and nothing more. The EQ
  // curve also takes a log10, but rounds it to float32 at once, so it must agree exactly.
  constexpr uint64_t kSplUlpsFromLog10 = 4;
  SameValues(outcome.values, reference.values, outcome.fromSplMap, kSplUlpsFromLog10,
             "SPL maps and EQ curves against libzelk.so");
  Report(fpExceptions == exceptionsBefore, "no floating-point exception inside the library");

  // A caller that unmasks division by zero, in the x87 unit and then in SSE: no exception reaches
  // it (the scenario's first array has speed 0, so the library does divide by zero), the results
  // stay the same, and the caller's control word is as it was after every call.
  struct Unmasked {
    const char* what;
    uint16_t x87Control;
    unsigned mxcsr;
  };
  const uint16_t defaultControl = X87Control();
  const unsigned defaultMxcsr = _mm_getcsr();
  for (const Unmasked& mode : {Unmasked{"x87 division by zero unmasked", static_cast<uint16_t>(defaultControl & ~0x04),
                                        defaultMxcsr},
                               Unmasked{"SSE division by zero unmasked", defaultControl, defaultMxcsr & ~0x200u}}) {
    boxesSeen.clear();
    exceptionsBefore = fpExceptions;
    DllCaller unmaskedCall(dll);
    SetX87Control(mode.x87Control);
    _mm_setcsr(mode.mxcsr);
    const zelk_scenario::Outcome again = zelk_scenario::Run(unmaskedCall);
    const uint16_t controlAfter = X87Control();
    const unsigned mxcsrAfter = _mm_getcsr();
    SetX87Control(defaultControl);
    _mm_setcsr(defaultMxcsr);
    Report(fpExceptions == exceptionsBefore, "%s: no floating-point exception reached the caller (%ld seen)",
           mode.what, fpExceptions - exceptionsBefore);
    Report(controlAfter == mode.x87Control && mxcsrAfter == mode.mxcsr && unmaskedCall.environmentChanges() == 0,
           "%s: control word %04x and MXCSR %04x unchanged after %d calls", mode.what, mode.x87Control, mode.mxcsr,
           unmaskedCall.calls());
    SameValues(again.values, outcome.values, again.fromSplMap, 0, mode.what);
    ReportMessages(boxesSeen, outcome.expected, mode.what);
  }

  // Callers that set everything a host may set, at each call: every x87 and SSE exception
  // unmasked, the x87 unit at 24 or 53 bits and another rounding, SSE rounding up or down with
  // flush-to-zero and denormals-are-zero. The values stay those of the default environment, bit for
  // bit, and the caller's settings are as they were after every call.
  const uint16_t x87Masks = 0x003F, x87Precision = 0x0300, x87Rounding = 0x0C00;
  const unsigned sseMasks = 0x1F80u, sseRounding = 0x6000u, sseFlushAndDenormalsZero = 0x8040u;
  for (const Unmasked& mode :
       {Unmasked{"every x87 and SSE exception unmasked", static_cast<uint16_t>(defaultControl & ~x87Masks),
                 defaultMxcsr & ~sseMasks},
        Unmasked{"x87 at 24 bits rounding toward zero",
                 static_cast<uint16_t>((defaultControl & ~(x87Precision | x87Rounding)) | 0x0C00), defaultMxcsr},
        Unmasked{"x87 at 53 bits rounding up", static_cast<uint16_t>((defaultControl & ~(x87Precision | x87Rounding)) | 0x0A00),
                 defaultMxcsr},
        Unmasked{"SSE rounding up with flush-to-zero and denormals-are-zero", defaultControl,
                 (defaultMxcsr & ~sseRounding) | 0x4000u | sseFlushAndDenormalsZero},
        Unmasked{"all at once: unmasked, 24 bits, rounding down, flush-to-zero and denormals-are-zero",
                 static_cast<uint16_t>((defaultControl & ~(x87Masks | x87Precision | x87Rounding)) | 0x0400),
                 (defaultMxcsr & ~(sseMasks | sseRounding)) | 0x2000u | sseFlushAndDenormalsZero}}) {
    boxesSeen.clear();
    exceptionsBefore = fpExceptions;
    DllCaller settingCall(dll);
    settingCall.CallWith(mode.x87Control, mode.mxcsr);
    const zelk_scenario::Outcome again = zelk_scenario::Run(settingCall);
    Report(fpExceptions == exceptionsBefore, "%s: no floating-point exception reached the caller (%ld seen)",
           mode.what, fpExceptions - exceptionsBefore);
    Report(settingCall.environmentChanges() == 0, "%s (control word %04x, MXCSR %04x): unchanged after %d calls",
           mode.what, mode.x87Control, mode.mxcsr, settingCall.calls());
    SameValues(again.values, outcome.values, again.fromSplMap, 0, mode.what);
    ReportMessages(boxesSeen, outcome.expected, mode.what);
  }

  // A host whose window procedure calls the library while a box of the library is up: each such
  // call is refused with a box of its own, and the scenario's values and boxes are as without it.
  boxesSeen.clear();
  callFromBox = reinterpret_cast<void(WINAPI*)()>(GetProcAddress(dll, "X_SPARRAYINIT"));
  DllCaller boxCall(dll);
  const zelk_scenario::Outcome withCalls = zelk_scenario::Run(boxCall);
  callFromBox = nullptr;
  std::vector<Message> expectedBoxes;
  for (const Message& m : outcome.expected) {
    expectedBoxes.push_back(m);
    expectedBoxes.push_back({"Call refused: another call is in progress on this thread", "Z E L K"});
  }
  SameValues(withCalls.values, outcome.values, withCalls.fromSplMap, 0, "calls from inside the message boxes");
  ReportMessages(boxesSeen, expectedBoxes, "calls from inside the message boxes");

  UnhookWindowsHookEx(cbtHook);
  std::printf("%s: %d check(s) failed\n", failures == 0 ? "PASS" : "FAIL", failures);
  // The one line a test runner counts.
  std::printf("host: %d checks passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : kExitFailed;
}
