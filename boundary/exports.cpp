// The exported operations: each reads the host's arguments by reference, runs under the library's
// floating-point environment and works on the library-wide state. Below this file the engine
// passes plain values and const references; pointers to every argument stop here.
#include "zelk/exports.h"

#include "arraymodel/box_record.h"
#include "arraymodel/line_shap.h"
#include "boundary/host_call.h"
#include "boundary/library_state.h"
#include "prediction/eq/arrival_spectrum.h"
#include "prediction/eq/stack_eq.h"
#include "prediction/map/spl_fast.h"
#include "prediction/map/spl_map.h"
#include "prediction/numbers/band_label.h"
#include "runtime/fp_environment.h"
#include "runtime/messages.h"
#include "runtime/new_array.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

using namespace zelk;

// The public header tells a host the record's layout; the discretiser reads it by its own names.
static_assert(ZELK_BOX_RECORD_SIZE == kBoxRecordSize);
static_assert(ZELK_BOX_FACE_LENGTH == box_offset::kFaceLength && ZELK_BOX_ARC_ANGLE == box_offset::kArcAngle &&
              ZELK_BOX_ANGLE_TERM1 == box_offset::kAngleTerm1 && ZELK_BOX_ANGLE_TERM2 == box_offset::kAngleTerm2 &&
              ZELK_BOX_DELAY == box_offset::kBoxDelay && ZELK_BOX_WEIGHT == box_offset::kBoxWeight &&
              ZELK_BOX_ACTIVE == box_offset::kBoxActive);

namespace {

bool NamesARegister(int32_t reg) { return reg >= 1 && reg <= kRegisters; }

}  // namespace

extern "C" {

ZELK_API void ZELK_CALL X_SPARRAYINIT(void) {
  FpEnvironmentGuard guard;
  HostCall call;
  if (call.refused()) return;
  // Only the flags: the points, the shared model state and the scratch list keep their values.
  for (ArrayRegister& reg : Library().registers) reg.inUse = 0;
}

ZELK_API void ZELK_CALL X_SPARRAY(const double* speed, const int32_t* regIndex, const int32_t* nBoxes,
                                  const unsigned char* boxes, const double* xStart, const double* yStart) {
  FpEnvironmentGuard guard;
  HostCall call;
  if (call.refused()) return;
  LibraryState& lib = Library();
  const int32_t reg = *regIndex;
  if (!NamesARegister(reg)) {
    Warn(text::kSpArray, text::kBadRegister);
    return;  // nothing read, nothing changed
  }
  LineShap(*speed, *nBoxes, boxes, *xStart, *yStart, lib.pointScratch, lib.model);
  // The register is replaced whole: all 4000 slots, stale fields after the last point included.
  ArrayRegister& target = lib.registers[reg - 1];
  target.inUse = 1;
  for (int p = 0; p < kPointSlots; ++p) target.points[p] = lib.pointScratch[p];
}

ZELK_API void ZELK_CALL X_CONTOUR_SPL(const int32_t* nRecv, const int32_t* nBands, const int32_t* nFreqs,
                                      const float* recvXY, const double* bandFreqs, double* splOut) {
  FpEnvironmentGuard guard;
  HostCall call;
  if (call.refused()) return;
  LibraryState& lib = Library();
  SplThreading threading{lib.splThreads, kSplMinTermsPerThread};
#if defined(ZELK_FUZZ_HOOKS)
  if (lib.fuzzMinTermsPerThread > 0) threading.minTermsPerThread = lib.fuzzMinTermsPerThread;
#endif
  if (!ContourSpl(*nRecv, *nBands, *nFreqs, recvXY, bandFreqs, splOut, lib.registers, lib.model, lib.splTables,
                  threading, &lib.lastMap)) {
    ErrMsg(text::kNoMemory);
  }
}

ZELK_API void ZELK_CALL X_STACKEQ(const int32_t* regIndex, const int32_t* nEqFreqs, const int32_t* smoothWidth,
                                  const double* speed, const double* listenPos, const double* eqFreqs,
                                  double* eqOut) {
  FpEnvironmentGuard guard;
  HostCall call;
  if (call.refused()) return;
  LibraryState& lib = Library();
  // The speed changes first, at every call; the unit and the spacing stay as X_SPARRAY set them.
  lib.model.soundSpeed = *speed;
  const int32_t reg = *regIndex;
  const int32_t n = *nEqFreqs;
  if (!NamesARegister(reg) || lib.registers[reg - 1].inUse == 0) {
    // No register, or an empty one: a flat curve. Only a number naming no register is reported.
    if (!NamesARegister(reg)) Warn(text::kStackEq, text::kBadRegister);
    for (int32_t i = 0; i < n; ++i) eqOut[i] = 0.0;
    return;
  }
  // listenPos: element 1 is x and element 3 is y; element 2 is not read.
  if (!ArrivalSpectrum(listenPos[0], listenPos[2], lib.registers[reg - 1].points, lib.model, lib.arrivalHist,
                       lib.spectrum)) {
    ErrMsg(text::kNoMemory);
    return;
  }
  if (n <= 0) return;
  // The curve before smoothing lives in the library's 2049 cells; a longer list gets its own.
  std::unique_ptr<float[]> longList;
  float* eqWork = lib.eqWork;
  if (n > kArrivalBins) {
    longList.reset(NewArrayOrNull<float>(static_cast<std::size_t>(n)));
    if (!longList) {
      ErrMsg(text::kNoMemory);
      return;
    }
    eqWork = longList.get();
  }
  EqCurve(lib.spectrum, n, eqFreqs, eqWork);
  MovingAverage(eqWork, n, *smoothWidth, eqOut);
}

ZELK_API void ZELK_CALL VBMSGBOX(const char* const* text, const char* const* caption) {
  FpEnvironmentGuard guard;
  HostCall call;
  if (call.refused()) return;
  ShowMsg(*text, *caption);
}

#if !defined(_WIN32)
ZELK_API void ZELK_SET_MESSAGE_HANDLER(ZelkMessageHandler handler, void* user) {
  HostCall call;
  if (call.refused()) return;
  SetMessageHandler(handler, user);
}

ZELK_API void ZELK_SET_THREADS(const int32_t* count) {
  HostCall call;
  if (call.refused()) return;
  Library().splThreads = *count > 0 ? *count : 0;
}

ZELK_API void ZELK_VERSION(int32_t* major, int32_t* minor, int32_t* patch) {
  // A constant of the build: needs no lock, and is never refused.
  *major = ZELK_VERSION_MAJOR;
  *minor = ZELK_VERSION_MINOR;
  *patch = ZELK_VERSION_PATCH;
}

ZELK_API void ZELK_KERNEL_NAME(char* name, const int32_t* size) {
  // Reads no state the host changes: needs no lock, and is never refused.
  if (*size <= 0) return;
  const char* chosen = SplKernelName(SplBestKernel());
  const size_t n = std::min(std::strlen(chosen), static_cast<size_t>(*size) - 1);
  std::memcpy(name, chosen, n);
  name[n] = '\0';
}

ZELK_API void ZELK_POINT_SPACING(const double* speed, double* spacing) {
  // Reads no state: needs no lock, and is never refused.
  FpEnvironmentGuard guard;
  *spacing = ModelForSpeed(*speed).maxSpacing;
}

ZELK_API void ZELK_POINT_COUNT(const double* speed, const int32_t* nFaces, const double* faces, int32_t* count) {
  // Reads no state: needs no lock, and is never refused.
  FpEnvironmentGuard guard;
  *count = PointCount(*speed, *nFaces, faces);
}

ZELK_API void ZELK_BAND_LABEL(const double* first, const double* last, char* label, const int32_t* size) {
  // Reads no state: needs no lock, and is never refused. The guard's round-to-nearest is the
  // rounding of the label's digits (the C library's printf follows the current rounding mode).
  FpEnvironmentGuard guard;
  if (*size <= 0) return;
  const std::string text = last == nullptr ? BandLabel(*first) : BandLabel(*first, *last);
  size_t n = std::min(text.size(), static_cast<size_t>(*size) - 1);
  // Cut at a character's first byte, never inside one (the en dash is three bytes of UTF-8).
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(label, text.data(), n);
  label[n] = '\0';
}

ZELK_API void ZELK_GET_REGISTER(const int32_t* regIndex, int32_t* inUse, double* xPos, double* yPos,
                                double* weight, double* delay, int32_t* boxNumber, int32_t* active) {
  FpEnvironmentGuard guard;
  HostCall call;
  if (call.refused()) return;
  const int32_t reg = *regIndex;
  if (!NamesARegister(reg)) {
    *inUse = 0;
    return;
  }
  const ArrayRegister& source = Library().registers[reg - 1];
  *inUse = source.inUse;
  for (int p = 0; p < kPointSlots; ++p) {
    const SourcePoint& point = source.points[p];
    xPos[p] = point.xPos;
    yPos[p] = point.yPos;
    weight[p] = point.weight;
    delay[p] = point.delay;
    boxNumber[p] = point.boxNumber;
    active[p] = point.active;
  }
}
#endif

}  // extern "C"
