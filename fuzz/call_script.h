// A call script: the sequence of exported operations that one fuzz input stands for. Each call is
// decoded from the input by Read and written back for the seed corpus by Write; the two follow
// the same field order, call by call.
//
// Layout of an input: one byte whose low bit picks the SPL map's thread count (1 or 2), then
// calls until the bytes run out. A call is its operation byte (% kOps), one byte for the caller's
// floating-point environment (CallerFpBits), then its own fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "support/fixtures.h"

namespace zelk::fuzz {

inline constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();
inline constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();

enum Op : uint8_t { kOpInit = 0, kOpArray = 1, kOpContour = 2, kOpStackEq = 3, kOpMessageBox = 4, kOps = 5 };

// Bits of the caller's floating-point environment byte.
enum CallerFpBits : uint8_t {
  kFpRoundingMask = 0x03,     // to nearest, downward, upward, toward zero
  kFpInexactFlag = 0x04,      // inexact raised before the call
  kFpOverflowFlags = 0x08,    // overflow and underflow raised before the call
  kFpTrapDivInvalid = 0x10,   // division by zero and invalid unmasked (they trap)
  kFpFlushDenormals = 0x20,   // SSE flush-to-zero and denormals-are-zero
};

// Limits that keep one input fast while every count stays what the host passes.
inline constexpr int32_t kMaxBoxes = 400;
inline constexpr int32_t kMaxReceivers = 64;
inline constexpr int32_t kMaxBands = 16;
inline constexpr int32_t kMaxFreqs = 16;
inline constexpr int64_t kMaxSplCells = 64;  // receivers x bands x frequencies per map
inline constexpr int32_t kMaxEqFreqs = 4096;
inline constexpr int32_t kMaxMessageBytes = 600;

inline int32_t RegisterNumber(FuzzInput& in) { return in.Int(1, 4, 8, {0, 5, -1, kIntMin, kIntMax, 4, 1, 2}); }

// Folds a count above its limit back into 0 ... limit; negative counts stay as they are.
inline int32_t Fold(int32_t v, int32_t limit) { return v > limit ? v % (limit + 1) : v; }

struct ArrayCall {
  double speed = testing::kFeetSpeed;
  int32_t regIndex = 1;
  int32_t nBoxes = 1;
  uint8_t misalign = 0;    // bytes between an 8-byte boundary and record 1
  uint8_t hostFiller = 0;  // every byte of the records that the library does not read
  double xStart = 0.0;
  double yStart = 0.0;
  std::vector<testing::BoxPlan> boxSpecs{testing::BoxPlan{}};  // box b uses boxSpecs[(b - 1) % size]

  void Read(FuzzInput& in) {
    speed = in.Real();
    regIndex = RegisterNumber(in);
    nBoxes = Fold(in.Int(1, 8, kMaxBoxes, {-1, 0, kIntMin, 1, 2, 81, 300, 320}), kMaxBoxes);
    misalign = in.Byte() % 8;
    hostFiller = in.Byte();
    xStart = in.Real();
    yStart = in.Real();
    boxSpecs.assign(1 + in.Byte() % 4, testing::BoxPlan{});
    for (testing::BoxPlan& s : boxSpecs) {
      s.faceLength = in.Real();
      s.arcAngle = in.Real();
      s.angleTerm1 = in.Real();
      s.angleTerm2 = in.Real();
      s.boxDelay = in.Real();
      s.boxWeight = in.Real();
      s.boxActive = in.Byte();
    }
  }
  void Write(FuzzWriter& out) const {
    out.Real(speed);
    out.Int(regIndex);
    out.Int(nBoxes);
    out.Byte(misalign);
    out.Byte(hostFiller);
    out.Real(xStart);
    out.Real(yStart);
    out.Byte(static_cast<uint8_t>(boxSpecs.size() - 1));
    for (const testing::BoxPlan& s : boxSpecs) {
      out.Real(s.faceLength);
      out.Real(s.arcAngle);
      out.Real(s.angleTerm1);
      out.Real(s.angleTerm2);
      out.Real(s.boxDelay);
      out.Real(s.boxWeight);
      out.Byte(s.boxActive);
    }
  }
};

// How a receiver or a listening position is chosen.
enum PlaceKind : uint8_t {
  kPlaceOrdinary = 0,  // x and y as read
  kPlaceBlank = 1,     // x from kBlankX (receivers only; a listening position takes it as x)
  kPlaceLimit = 2,     // x exactly -1000000, still computed
  kPlaceOnPoint = 3,   // on slot `slot` of register `reg` as it stands, plus (x, y) as offsets
  kPlaceFar = 4,       // x and y from kFarCoordinates
  kPlaceNaNY = 5,      // x as read, y NaN
  kPlaceGrid = 6,      // whole numbers -128 ... 127 in both
  kPlaceKinds = 8,
};
inline constexpr float kBlankX[] = {-1000001.0f, -1e7f, -std::numeric_limits<float>::infinity(),
                                    std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::max(),
                                    -1e30f};
inline constexpr double kFarCoordinates[] = {1e30, -1e30, 3.4e38, 1e20, 1e9, -1e9, 1e300, 6e4};

struct Place {
  uint8_t kind = kPlaceOrdinary;
  double x = 0.0;
  double y = 0.0;
  uint8_t pick = 0;   // index into kBlankX / kFarCoordinates, or the register (on a point)
  uint16_t slot = 0;  // slot 0 ... 3999 (on a point)

  void Read(FuzzInput& in) {
    kind = in.Byte() % kPlaceKinds;
    switch (kind) {
      case kPlaceBlank:
      case kPlaceFar:
        pick = in.Byte();
        y = in.Real();
        break;
      case kPlaceOnPoint:
        pick = in.Byte();
        slot = in.U16();
        x = in.Real();
        y = in.Real();
        break;
      case kPlaceGrid:
        x = static_cast<int8_t>(in.Byte());
        y = static_cast<int8_t>(in.Byte());
        break;
      default:
        x = in.Real();
        y = in.Real();
        break;
    }
  }
  void Write(FuzzWriter& out) const {
    out.Byte(kind);
    switch (kind) {
      case kPlaceBlank:
      case kPlaceFar:
        out.Byte(pick);
        out.Real(y);
        break;
      case kPlaceOnPoint:
        out.Byte(pick);
        out.U16(slot);
        out.Real(x);
        out.Real(y);
        break;
      case kPlaceGrid:
        out.Byte(static_cast<uint8_t>(static_cast<int8_t>(x)));
        out.Byte(static_cast<uint8_t>(static_cast<int8_t>(y)));
        break;
      default:
        out.Real(x);
        out.Real(y);
        break;
    }
  }

  // The position (x, y) in float64 given the registers as they stand; `points(r)` returns the
  // slots of register r (0-based).
  template <typename PointsOf>
  void Resolve(const PointsOf& points, double& outX, double& outY) const {
    switch (kind) {
      case kPlaceBlank:
        outX = kBlankX[pick % Count(kBlankX)];
        outY = y;
        return;
      case kPlaceLimit:
        outX = -1000000.0;
        outY = y;
        return;
      case kPlaceOnPoint: {
        const auto& p = points(pick % 4)[slot % 4000];
        // The offsets are meant to be zero or tiny; anything else just moves off the point.
        outX = p.xPos + x;
        outY = p.yPos + y;
        return;
      }
      case kPlaceFar:
        outX = kFarCoordinates[pick % Count(kFarCoordinates)];
        outY = kFarCoordinates[(pick / 8) % Count(kFarCoordinates)];
        return;
      case kPlaceNaNY:
        outX = x;
        outY = std::numeric_limits<double>::quiet_NaN();
        return;
      default:
        outX = x;
        outY = y;
        return;
    }
  }
};

struct ContourCall {
  int32_t nRecv = 1;
  int32_t nBands = 1;
  int32_t nFreqs = 1;
  std::vector<Place> receivers;  // max(nRecv, 0) of them
  std::vector<double> freqs;     // nBands x nFreqs when both are positive, band index fastest
  uint8_t fillSeed = 0;          // pattern of the output cells before the call
  uint8_t compareThreads = 0;    // bit 0: run the map again with the other thread count

  void Read(FuzzInput& in) {
    nRecv = Fold(in.Int(1, 6, kMaxReceivers, {-1, 0, kIntMin, 1, 2}), kMaxReceivers);
    nBands = Fold(in.Int(1, 4, kMaxBands, {-1, 0, kIntMin, 1}), kMaxBands);
    nFreqs = Fold(in.Int(1, 4, kMaxFreqs, {-1, 0, kIntMin, 1}), kMaxFreqs);
    // The work is receivers x bands x frequencies per point: keep it bounded by giving up
    // frequencies, then bands (the counts stay those of the arrays passed).
    if (nRecv > 0 && nBands > 0 && nFreqs > 0) {
      while (static_cast<int64_t>(nRecv) * nBands * nFreqs > kMaxSplCells && nFreqs > 1) --nFreqs;
      while (static_cast<int64_t>(nRecv) * nBands * nFreqs > kMaxSplCells && nBands > 1) --nBands;
      while (static_cast<int64_t>(nRecv) * nBands * nFreqs > kMaxSplCells && nRecv > 1) --nRecv;
    }
    receivers.assign(static_cast<std::size_t>(std::max(nRecv, 0)), Place{});
    for (Place& r : receivers) r.Read(in);
    freqs.assign(static_cast<std::size_t>(std::max(nBands, 0)) * static_cast<std::size_t>(std::max(nFreqs, 0)), 0.0);
    for (double& f : freqs) f = in.Real();
    fillSeed = in.Byte();
    compareThreads = in.Byte();
  }
  void Write(FuzzWriter& out) const {
    out.Int(nRecv);
    out.Int(nBands);
    out.Int(nFreqs);
    for (const Place& r : receivers) r.Write(out);
    for (double f : freqs) out.Real(f);
    out.Byte(fillSeed);
    out.Byte(compareThreads);
  }
};

struct StackEqCall {
  int32_t regIndex = 1;
  int32_t nEqFreqs = 1;
  int32_t smoothWidth = 0;
  double speed = testing::kFeetSpeed;
  Place listen;
  double listenMiddle = 0.0;     // element 2 of the listening position, never read
  std::vector<double> baseFreqs{1000.0};  // frequency i is baseFreqs[i % m] + (i / m) * step
  double step = 0.0;
  uint8_t fillSeed = 0;

  void Read(FuzzInput& in) {
    regIndex = RegisterNumber(in);
    nEqFreqs = Fold(in.Int(1, 8, 3001, {0, -1, kIntMin, 2049, 2050, 3000, 1, 4096}), kMaxEqFreqs);
    smoothWidth = in.Int(0, 8, 6000, {-1, 0, 1, 2, 3, 5, kIntMax, kIntMin, 1000000000, 2049, 4098, kIntMax - 1});
    speed = in.Real();
    listen.Read(in);
    listenMiddle = in.Real();
    baseFreqs.assign(1 + in.Byte() % 16, 0.0);
    for (double& f : baseFreqs) f = in.Real();
    step = in.Real();
    fillSeed = in.Byte();
  }
  void Write(FuzzWriter& out) const {
    out.Int(regIndex);
    out.Int(nEqFreqs);
    out.Int(smoothWidth);
    out.Real(speed);
    listen.Write(out);
    out.Real(listenMiddle);
    out.Byte(static_cast<uint8_t>(baseFreqs.size() - 1));
    for (double f : baseFreqs) out.Real(f);
    out.Real(step);
    out.Byte(fillSeed);
  }
  std::vector<double> Frequencies() const {
    std::vector<double> f(static_cast<std::size_t>(std::max(nEqFreqs, 0)));
    const std::size_t m = baseFreqs.size();
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = baseFreqs[i % m] + static_cast<double>(i / m) * step;
    return f;
  }
};

struct MessageBoxCall {
  std::string text;
  std::string caption;

  static std::string ReadBytes(FuzzInput& in) {
    int32_t n = in.Int(0, 32, kMaxMessageBytes, {0, 1, 254, 255, 256, 300});
    if (n < 0 || n > kMaxMessageBytes) n = static_cast<int32_t>(static_cast<uint32_t>(n) % (kMaxMessageBytes + 1));
    std::string s(static_cast<std::size_t>(n), '\0');
    for (char& c : s) c = static_cast<char>(in.Byte());
    return s;
  }
  static void WriteBytes(FuzzWriter& out, const std::string& s) {
    out.Int(static_cast<int32_t>(s.size()));
    for (char c : s) out.Byte(static_cast<uint8_t>(c));
  }
  void Read(FuzzInput& in) {
    text = ReadBytes(in);
    caption = ReadBytes(in);
  }
  void Write(FuzzWriter& out) const {
    WriteBytes(out, text);
    WriteBytes(out, caption);
  }
};

}  // namespace zelk::fuzz
