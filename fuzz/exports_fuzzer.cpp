// Drives sequences of exported calls from fuzzer bytes (see call_script.h) as a careless host
// would, and checks after every call what the library promises its host:
//  - no access outside the host's arrays, each exactly as long as the call may use (the sanitizer
//    sees the rest), and no byte of the host's arrays written beyond the call's output cells;
//  - the library-wide state changed only where the call owns it (the registers only by X_SPARRAY
//    and X_SPARRAYINIT);
//  - only the library's own messages, exactly when they are due;
//  - levels finite or -600, and curves finite, unless a value that is not finite came in;
//  - the caller's floating-point environment handed back byte for byte.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "arraymodel/box_record.h"
#include "boundary/library_state.h"
#include "fuzz/call_script.h"
#include "fuzz/host_watch.h"
#include "support/fixtures.h"
#include "zelk/exports.h"

namespace zelk::fuzz {
namespace {

inline constexpr int kMaxCallsPerInput = 24;
// Steps of the moving average allowed per input, in all: each entry costs at most as many steps as
// the list is long, whatever the width, so a longer list is shortened to fit (counts stay real).
inline constexpr int64_t kSmoothingStepsPerInput = 2'000'000;

// Shortens the list of c so that its moving average fits in *budget steps, and takes them.
void FitSmoothing(StackEqCall& c, int64_t* budget) {
  if (c.nEqFreqs <= 0) return;
  const int64_t half = c.smoothWidth / 2;
  const auto cost = [half](int64_t n) { return half < 1 ? 0 : n * std::min(half, n); };
  int64_t n = c.nEqFreqs;
  while (n > 1 && cost(n) > *budget) n = n * 3 / 4;
  c.nEqFreqs = static_cast<int32_t>(n);
  *budget -= std::min(*budget, cost(n));
}

uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// memcmp that accepts the null data of empty vectors.
bool SameBytes(const void* a, const void* b, std::size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

// A stream of well-mixed 64-bit words (splitmix64), for host cells before a call.
class Filler {
 public:
  explicit Filler(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

// An output cell that the library has not written: a signalling-NaN pattern no result takes.
constexpr uint64_t kUnwrittenMark = 0x7FF4'5A45'4C4B'0000ull;
constexpr uint64_t kUnwrittenMask = 0xFFFF'FFFF'FFFF'0000ull;
double UnwrittenCell(uint64_t salt) {
  const uint64_t bits = kUnwrittenMark | (salt & ~kUnwrittenMask);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
bool IsUnwritten(double v) { return (Bits(v) & kUnwrittenMask) == kUnwrittenMark; }

const SourcePoint (&PointsOf(int index0))[kPointSlots] { return Library().registers[index0].points; }

// ---- X_SPARRAYINIT -------------------------------------------------------------------------

void RunInit(uint8_t fp) {
  SnapshotState();
  CallAsHost(fp, "X_SPARRAYINIT", [] { X_SPARRAYINIT(); });
  RequireMessages("X_SPARRAYINIT", TakeMessages(), {});
  RequireStateUnchangedExcept("X_SPARRAYINIT",
                              {RegisterFlagSpan(0), RegisterFlagSpan(1), RegisterFlagSpan(2), RegisterFlagSpan(3)});
  for (const ArrayRegister& reg : Library().registers) ZELK_FUZZ_REQUIRE(reg.inUse == 0, "register left in use");
}

// ---- X_SPARRAY -----------------------------------------------------------------------------

// Points a box asks for with the given spacing: one more than the whole spacings in its face;
// none when that count is below 1, not finite or beyond int32.
int64_t PointsOfBox(double faceLength, double maxSpacing) {
  const double count = faceLength / maxSpacing + 1.0;
  if (!(count >= 1.0 && count < 2147483648.0)) return 0;
  return static_cast<int64_t>(count);
}

void RunArray(const ArrayCall& c, uint8_t fp) {
  const bool validRegister = c.regIndex >= 1 && c.regIndex <= kRegisters;
  const std::size_t nRecords = c.nBoxes > 0 ? static_cast<std::size_t>(c.nBoxes) : 0;
  // With a register number that names no register the records must not be read at all: the host's
  // array then has no byte the library may touch.
  const std::size_t misalign = validRegister ? c.misalign : 0;
  HostArray<unsigned char> records(validRegister ? misalign + nRecords * kBoxRecordSize : 0);
  std::memset(records.data(), c.hostFiller, records.size());
  if (validRegister) {
    for (std::size_t b = 0; b < nRecords; ++b) {
      WriteBoxRecord(records.data() + misalign + b * kBoxRecordSize, c.boxSpecs[b % c.boxSpecs.size()].Record());
    }
  }
  const std::vector<unsigned char> recordsBefore(records.data(), records.data() + records.size());
  HostArray<double> speed = HostCell(c.speed);
  HostArray<int32_t> regIndex = HostCell(c.regIndex);
  HostArray<int32_t> nBoxes = HostCell(c.nBoxes);
  HostArray<double> xStart = HostCell(c.xStart);
  HostArray<double> yStart = HostCell(c.yStart);
  const unsigned char* boxes = records.data() + misalign;

  SnapshotState();
  CallAsHost(fp, "X_SPARRAY",
             [&] { X_SPARRAY(speed.data(), regIndex.data(), nBoxes.data(), boxes, xStart.data(), yStart.data()); });
  const std::vector<Message> messages = TakeMessages();
  ZELK_FUZZ_REQUIRE(SameBytes(records.data(), recordsBefore.data(), records.size()),
                    "X_SPARRAY wrote into the host's records");

  if (!validRegister) {
    RequireMessages("X_SPARRAY (bad register)", messages, {shown::kBadRegisterArray});
    RequireStateUnchangedExcept("X_SPARRAY (bad register)", {});
    return;
  }

  const LibraryState& lib = Library();
  const LibraryState& was = StateBefore();
  const int reg0 = c.regIndex - 1;
  RequireStateUnchangedExcept("X_SPARRAY", {RegisterSpan(reg0), ModelSpan(), PointScratchSpan()});
  ZELK_FUZZ_REQUIRE(Bits(lib.model.soundSpeed) == Bits(c.speed), "X_SPARRAY: soundSpeed is not the speed passed");
  ZELK_FUZZ_REQUIRE(lib.registers[reg0].inUse == 1, "X_SPARRAY: register not in use");
  ZELK_FUZZ_REQUIRE(std::memcmp(lib.registers[reg0].points, lib.pointScratch, sizeof lib.pointScratch) == 0,
                    "X_SPARRAY: register differs from the scratch list");

  // The walk: box b takes the next PointsOfBox slots, and the list holds at most 4000.
  int64_t total = 0;
  std::vector<int64_t> perBox(nRecords);
  for (std::size_t b = 0; b < nRecords; ++b) {
    perBox[b] = PointsOfBox(c.boxSpecs[b % c.boxSpecs.size()].faceLength, lib.model.maxSpacing);
    total += perBox[b];
  }
  std::vector<Message> expected;
  if (c.nBoxes <= 0) expected.push_back(shown::kNoBoxes);
  if (total > kPointSlots) expected.push_back(shown::kTooManyPoints);
  RequireMessages("X_SPARRAY", messages, expected);

  const SourcePoint* pts = lib.pointScratch;
  int slot = 0;
  for (std::size_t b = 0; b < nRecords && slot < kPointSlots; ++b) {
    const uint8_t flag = c.boxSpecs[b % c.boxSpecs.size()].boxActive;
    for (int64_t k = 0; k < perBox[b] && slot < kPointSlots; ++k, ++slot) {
      ZELK_FUZZ_REQUIRE(pts[slot].boxNumber == static_cast<int32_t>(b + 1),
                        "X_SPARRAY: slot %d holds box %d, expected box %zu", slot + 1, pts[slot].boxNumber, b + 1);
      ZELK_FUZZ_REQUIRE(pts[slot].active == flag, "X_SPARRAY: slot %d active %d, the box's flag is %d", slot + 1,
                        pts[slot].active, flag);
    }
  }
  // After the last point only the flag changes: the stale fields of earlier lists stay.
  for (; slot < kPointSlots; ++slot) {
    const SourcePoint& p = pts[slot];
    const SourcePoint& q = was.pointScratch[slot];
    ZELK_FUZZ_REQUIRE(p.active == 0, "X_SPARRAY: slot %d after the last point is active", slot + 1);
    ZELK_FUZZ_REQUIRE(Bits(p.xPos) == Bits(q.xPos) && Bits(p.yPos) == Bits(q.yPos) &&
                          Bits(p.weight) == Bits(q.weight) && Bits(p.delay) == Bits(q.delay) &&
                          p.boxNumber == q.boxNumber,
                      "X_SPARRAY: slot %d after the last point was rewritten", slot + 1);
  }
}

// ---- X_CONTOUR_SPL -------------------------------------------------------------------------

// What the points of the registers in use bring into every cell of a map.
struct FieldInputs {
  bool nonFinite = false;  // a point value (as float32) or the model that is not finite, or speed 0
  bool mayOverflow = false;  // the amplitudes can sum beyond float64
  bool anyActive = false;    // an active point in a register in use
};

FieldInputs InputsOfField() {
  const LibraryState& lib = Library();
  FieldInputs in;
  if (!std::isfinite(lib.model.soundSpeed) || !std::isfinite(lib.model.unitScale) || lib.model.soundSpeed == 0.0) {
    in.nonFinite = true;
  }
  // Every term is at most |weight| / 1e-6 units x unitScale (the closest distance counted).
  double amplitudeSum = 0.0;
  for (const ArrayRegister& reg : lib.registers) {
    if (reg.inUse == 0) continue;
    for (const SourcePoint& p : reg.points) {
      if (p.active == 0) continue;
      in.anyActive = true;
      const float x = static_cast<float>(p.xPos), y = static_cast<float>(p.yPos);
      const float w = static_cast<float>(p.weight), d = static_cast<float>(p.delay);
      if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(d)) in.nonFinite = true;
      amplitudeSum += std::fabs(static_cast<double>(w));
    }
  }
  amplitudeSum = amplitudeSum / kMinDistance * std::fabs(lib.model.unitScale);
  if (!(amplitudeSum < 1e300)) in.mayOverflow = true;
  return in;
}

void FillOutput(HostArray<double>& out, uint8_t seed) {
  Filler filler(seed);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = UnwrittenCell(filler.Next());
}

// The fuzz build lowers the terms a map needs per thread from 2000000 to this, so that the maps of
// the fuzzer's small inputs really start a second thread.
constexpr int64_t kFuzzMinTermsPerThread = 256;

// How often the thread cross-check compared maps of different worker counts, said at exit.
struct ThreadCounts {
  long crossChecks = 0;
  long differentCounts = 0;
  ~ThreadCounts() {
    std::fprintf(stderr, "fuzz_exports: %ld of %ld thread cross-checks compared maps of different thread counts\n",
                 differentCounts, crossChecks);
    std::fprintf(stderr, "fuzz_exports: %ld calls made from inside messages, each refused\n", CallsFromMessages());
  }
} threadCounts;

// The map started one thread per worker beyond the caller, and no more workers than the setting allows.
void RequireThreadReport(const char* call, const SplThreadReport& used) {
  const int32_t setting = Library().splThreads;
  ZELK_FUZZ_REQUIRE(used.workers <= used.workersWanted && (setting == 0 || used.workersWanted <= setting),
                    "%s: %d of %d workers with %d thread(s) set", call, used.workers, used.workersWanted, setting);
  ZELK_FUZZ_REQUIRE(used.workers == 0 ? used.threadsStarted == 0 : used.threadsStarted == used.workers - 1,
                    "%s: %d threads started for %d workers", call, used.threadsStarted, used.workers);
}

void RunContour(const ContourCall& c, uint8_t fp) {
  const std::size_t nRecv = c.nRecv > 0 ? static_cast<std::size_t>(c.nRecv) : 0;
  const std::size_t nBands = c.nBands > 0 ? static_cast<std::size_t>(c.nBands) : 0;
  const std::size_t nFreqs = c.nFreqs > 0 ? static_cast<std::size_t>(c.nFreqs) : 0;
  HostArray<float> recvXY(2 * nRecv);
  for (std::size_t i = 0; i < nRecv; ++i) {
    double x, y;
    c.receivers[i].Resolve(PointsOf, x, y);
    recvXY[2 * i] = static_cast<float>(x);
    recvXY[2 * i + 1] = static_cast<float>(y);
  }
  HostArray<double> bandFreqs(nBands * nFreqs);
  for (std::size_t i = 0; i < bandFreqs.size(); ++i) bandFreqs[i] = c.freqs[i];
  HostArray<double> splOut(nRecv * nBands);
  FillOutput(splOut, c.fillSeed);
  const std::vector<double> outBefore(splOut.data(), splOut.data() + splOut.size());
  const std::vector<float> recvBefore(recvXY.data(), recvXY.data() + recvXY.size());
  const std::vector<double> freqsBefore(bandFreqs.data(), bandFreqs.data() + bandFreqs.size());
  HostArray<int32_t> nRecvCell = HostCell(c.nRecv);
  HostArray<int32_t> nBandsCell = HostCell(c.nBands);
  HostArray<int32_t> nFreqsCell = HostCell(c.nFreqs);

  SnapshotState();
  CallAsHost(fp, "X_CONTOUR_SPL", [&] {
    X_CONTOUR_SPL(nRecvCell.data(), nBandsCell.data(), nFreqsCell.data(), recvXY.data(), bandFreqs.data(),
                  splOut.data());
  });
  RequireMessages("X_CONTOUR_SPL", TakeMessages(), {});
  RequireStateUnchangedExcept("X_CONTOUR_SPL", {SplTablesSpan(), LastMapSpan()});
  const SplThreadReport used = Library().lastMap;
  RequireThreadReport("X_CONTOUR_SPL", used);
  ZELK_FUZZ_REQUIRE(SameBytes(recvXY.data(), recvBefore.data(), recvBefore.size() * sizeof(float)),
                    "X_CONTOUR_SPL wrote into the receivers");
  ZELK_FUZZ_REQUIRE(SameBytes(bandFreqs.data(), freqsBefore.data(), freqsBefore.size() * sizeof(double)),
                    "X_CONTOUR_SPL wrote into the frequencies");

  const FieldInputs field = InputsOfField();
  for (std::size_t i = 0; i < nRecv; ++i) {
    const float rx = recvXY[2 * i], ry = recvXY[2 * i + 1];
    const bool blank = !(rx >= -1000000.0f);
    for (std::size_t j = 0; j < nBands; ++j) {
      const std::size_t cell = i + j * nRecv;
      const double level = splOut[cell];
      if (blank) {
        ZELK_FUZZ_REQUIRE(Bits(level) == Bits(outBefore[cell]), "X_CONTOUR_SPL wrote cell (%zu, %zu) of a blank receiver",
                          i + 1, j + 1);
        continue;
      }
      ZELK_FUZZ_REQUIRE(!IsUnwritten(level), "X_CONTOUR_SPL left cell (%zu, %zu) unwritten", i + 1, j + 1);
      if (nFreqs == 0 || !field.anyActive) {
        ZELK_FUZZ_REQUIRE(level == -600.0, "X_CONTOUR_SPL: %s gave %.17g",
                          nFreqs == 0 ? "a band without frequencies" : "a map without active point", level);
        continue;
      }
      if (std::isfinite(level)) continue;
      bool nonFiniteIn = field.nonFinite || !std::isfinite(ry);
      for (std::size_t k = 0; k < nFreqs; ++k) nonFiniteIn = nonFiniteIn || !std::isfinite(bandFreqs[j + k * nBands]);
      ZELK_FUZZ_REQUIRE(nonFiniteIn || (field.mayOverflow && level > 0.0),
                        "X_CONTOUR_SPL: level %.17g at receiver %zu band %zu from finite inputs", level, i + 1, j + 1);
    }
  }

  // The map does not depend on the number of threads: run it again with the other count.
  if ((c.compareThreads & 1) != 0 && splOut.size() > 0) {
    HostArray<double> again(splOut.size());
    for (std::size_t i = 0; i < again.size(); ++i) again[i] = outBefore[i];
    const int32_t threads = Library().splThreads == 1 ? 2 : 1;
    const int32_t restore = Library().splThreads;
    ZELK_SET_THREADS(&threads);
    CallAsHost(fp, "X_CONTOUR_SPL (other thread count)", [&] {
      X_CONTOUR_SPL(nRecvCell.data(), nBandsCell.data(), nFreqsCell.data(), recvXY.data(), bandFreqs.data(),
                    again.data());
    });
    const SplThreadReport usedAgain = Library().lastMap;
    RequireThreadReport("X_CONTOUR_SPL (other thread count)", usedAgain);
    ZELK_SET_THREADS(&restore);
    RequireMessages("X_CONTOUR_SPL (other thread count)", TakeMessages(), {});
    ++threadCounts.crossChecks;
    if (usedAgain.workers != used.workers) ++threadCounts.differentCounts;
    for (std::size_t i = 0; i < again.size(); ++i) {
      ZELK_FUZZ_REQUIRE(Bits(again[i]) == Bits(splOut[i]), "X_CONTOUR_SPL: cell %zu is %.17g with %d thread(s), %.17g with %d",
                        i, splOut[i], restore, again[i], threads);
    }
  }
}

// ---- X_STACKEQ -----------------------------------------------------------------------------

// Whether the arrivals of a register must give a finite spectrum: every active weight finite as
// float32 and the contributions (weight / 1e-6 ft at the closest) far below float32's range.
bool SpectrumMustBeFinite(const ArrayRegister& reg) {
  const double unitScale = Library().model.unitScale;
  if (!std::isfinite(unitScale)) return false;
  double sum = 0.0;
  for (const SourcePoint& p : reg.points) {
    if (p.active == 0) continue;
    const float w = static_cast<float>(p.weight);
    if (!std::isfinite(w)) return false;
    sum += std::fabs(static_cast<double>(w));
  }
  return sum / kMinDistance * std::fabs(unitScale) < 1e36;
}

void RunStackEq(const StackEqCall& c, uint8_t fp) {
  const bool validRegister = c.regIndex >= 1 && c.regIndex <= kRegisters;
  const bool inUse = validRegister && Library().registers[c.regIndex - 1].inUse != 0;
  const std::size_t n = c.nEqFreqs > 0 ? static_cast<std::size_t>(c.nEqFreqs) : 0;

  double x, y;
  c.listen.Resolve(PointsOf, x, y);
  HostArray<double> listenPos(3);
  listenPos[0] = x;
  listenPos[1] = c.listenMiddle;
  listenPos[2] = y;
  const std::vector<double> freqs = c.Frequencies();
  HostArray<double> eqFreqs(n);
  for (std::size_t i = 0; i < n; ++i) eqFreqs[i] = freqs[i];
  HostArray<double> eqOut(n);
  FillOutput(eqOut, c.fillSeed);
  HostArray<int32_t> regIndex = HostCell(c.regIndex);
  HostArray<int32_t> nEqFreqs = HostCell(c.nEqFreqs);
  HostArray<int32_t> smoothWidth = HostCell(c.smoothWidth);
  HostArray<double> speed = HostCell(c.speed);

  SnapshotState();
  CallAsHost(fp, "X_STACKEQ", [&] {
    X_STACKEQ(regIndex.data(), nEqFreqs.data(), smoothWidth.data(), speed.data(), listenPos.data(), eqFreqs.data(),
              eqOut.data());
  });
  const std::vector<Message> messages = TakeMessages();
  const LibraryState& lib = Library();
  ZELK_FUZZ_REQUIRE(Bits(lib.model.soundSpeed) == Bits(c.speed), "X_STACKEQ: soundSpeed is not the speed passed");
  ZELK_FUZZ_REQUIRE(Bits(listenPos[0]) == Bits(x) && Bits(listenPos[1]) == Bits(c.listenMiddle) &&
                        Bits(listenPos[2]) == Bits(y),
                    "X_STACKEQ wrote into the listening position");
  for (std::size_t i = 0; i < n; ++i) {
    ZELK_FUZZ_REQUIRE(Bits(eqFreqs[i]) == Bits(freqs[i]), "X_STACKEQ wrote into the frequencies");
  }

  std::vector<StateSpan> allowed{SoundSpeedSpan()};
  if (!inUse) {
    RequireMessages("X_STACKEQ", messages,
                    validRegister ? std::vector<Message>{} : std::vector<Message>{shown::kBadRegisterEq});
    RequireStateUnchangedExcept("X_STACKEQ (no array)", allowed);
    for (std::size_t i = 0; i < n; ++i) {
      ZELK_FUZZ_REQUIRE(Bits(eqOut[i]) == 0, "X_STACKEQ: entry %zu of a curve without array is %.17g", i + 1, eqOut[i]);
    }
    return;
  }

  allowed.push_back(ArrivalHistSpan());
  allowed.push_back(SpectrumSpan());
  allowed.push_back(EqWorkSpan());
  RequireStateUnchangedExcept("X_STACKEQ", allowed);
  if (!messages.empty()) RequireMessages("X_STACKEQ", messages, {shown::kLateArrival});

  const Complex32* spectrum = lib.spectrum;
  ZELK_FUZZ_REQUIRE(std::memcmp(&spectrum[0], &spectrum[1], sizeof(Complex32)) == 0,
                    "X_STACKEQ: element 1 of the spectrum is not element 2");
  bool spectrumFinite = true;
  for (int k = 0; k < kArrivalBins; ++k) {
    spectrumFinite = spectrumFinite && std::isfinite(spectrum[k].re) && std::isfinite(spectrum[k].im);
  }
  ZELK_FUZZ_REQUIRE(spectrumFinite || !SpectrumMustBeFinite(lib.registers[c.regIndex - 1]),
                    "X_STACKEQ: spectrum not finite from finite arrivals");
  for (std::size_t i = 0; i < n; ++i) {
    ZELK_FUZZ_REQUIRE(!IsUnwritten(eqOut[i]), "X_STACKEQ left entry %zu unwritten", i + 1);
    ZELK_FUZZ_REQUIRE(std::isfinite(eqOut[i]) || !spectrumFinite,
                      "X_STACKEQ: entry %zu is %.17g from a finite spectrum (frequency %.17g, width %d)", i + 1,
                      eqOut[i], freqs[i], c.smoothWidth);
  }
}

// ---- VBMSGBOX ------------------------------------------------------------------------------

// The host's string in an array of exactly the bytes the library may read: up to its first ';' or
// NUL, or 255 characters; a shorter string without either ends with a NUL the host adds.
HostArray<char> HostString(const std::string& s) {
  std::size_t length = 0;
  while (length < s.size() && length < 255 && s[length] != ';' && s[length] != '\0') ++length;
  const bool terminated = length < s.size() && length < 255;
  const std::size_t bytes = length == 255 ? 255 : length + 1;
  HostArray<char> chars(bytes);
  std::memcpy(chars.data(), s.data(), terminated ? length + 1 : length);
  if (!terminated && length < 255) chars[length] = '\0';
  return chars;
}

void RunMessageBox(const MessageBoxCall& c, uint8_t fp) {
  HostArray<char> text = HostString(c.text);
  HostArray<char> caption = HostString(c.caption);
  HostArray<const char*> textCell = HostCell<const char*>(text.data());
  HostArray<const char*> captionCell = HostCell<const char*>(caption.data());
  SnapshotState();
  CallAsHost(fp, "VBMSGBOX", [&] { VBMSGBOX(textCell.data(), captionCell.data()); });
  const Message expected{CutHostString(c.text), CutHostString(c.caption)};
  RequireMessages("VBMSGBOX", TakeMessages(), {expected});
  RequireStateUnchangedExcept("VBMSGBOX", {});
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::fuzz;
  FuzzInput in(data, size);
  // Every input starts from the library as it is at load.
  zelk::testing::ResetLibrary();
  zelk::Library().fuzzMinTermsPerThread = kFuzzMinTermsPerThread;
  // The first byte: bit 0 the thread count, bit 1 a message handler that calls back.
  const uint8_t setup = in.Byte();
  InstallMessageRecorder((setup & 2) != 0);
  const int32_t threads = 1 + (setup & 1);
  ZELK_SET_THREADS(&threads);

  int64_t smoothingBudget = kSmoothingStepsPerInput;
  for (int call = 0; call < kMaxCallsPerInput && !in.empty(); ++call) {
    const uint8_t op = in.Byte() % kOps;
    const uint8_t fp = in.Byte();
    switch (op) {
      case kOpInit:
        RunInit(fp);
        break;
      case kOpArray: {
        ArrayCall c;
        c.Read(in);
        RunArray(c, fp);
        break;
      }
      case kOpContour: {
        ContourCall c;
        c.Read(in);
        RunContour(c, fp);
        break;
      }
      case kOpStackEq: {
        StackEqCall c;
        c.Read(in);
        FitSmoothing(c, &smoothingBudget);
        RunStackEq(c, fp);
        break;
      }
      default: {
        MessageBoxCall c;
        c.Read(in);
        RunMessageBox(c, fp);
        break;
      }
    }
  }
  return 0;
}
