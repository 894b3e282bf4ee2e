// The byte language of the fuzz targets: how a run of fuzzer bytes becomes numbers, counts and
// strings, and the writer that produces the same bytes for the seed corpus.
//
// Every value starts with a selector byte whose low bits pick a kind (a special value, a small
// ordinary number, the raw bits), so that a one-byte mutation turns an ordinary value into a NaN,
// an infinity or a huge one. A reader that runs out of bytes returns zeros.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace zelk::fuzz {

// Kinds of a real value: selector % kRealKinds.
enum RealKind : uint8_t {
  kRealZero = 0,
  kRealMinusZero = 1,
  kRealNaN = 2,
  kRealPlusInf = 3,
  kRealMinusInf = 4,
  kRealHuge = 5,      // one more byte: index into kHugeReals
  kRealTiny = 6,      // one more byte: index into kTinyReals
  kRealRaw = 7,       // eight more bytes: the bits, little-endian
  kRealConstant = 8,  // one more byte: index into kConstantReals
  kRealScaled = 9,    // kinds 9 ... 15: int16 mantissa (2 bytes) times 2^(byte % 40 - 24)
  kRealKinds = 16,
};

inline constexpr double kHugeReals[] = {1e300, std::numeric_limits<double>::max(),
                                        -std::numeric_limits<double>::max(),
                                        3.5e38,  // just beyond float32: inf once rounded
                                        -1e30, 1e19, 4.2e9, -2.2e9};
inline constexpr double kTinyReals[] = {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                                        1e-300, 1e-46,  // below the smallest float32 denormal
                                        -1e-300, 1e-8, -1e-6, 1e-6};
// Values the engine treats specially or that hosts pass every day.
inline constexpr double kConstantReals[] = {
    1116.4000244140625,            // speed of sound in feet per second: unit scale 1
    1116.4000244140625 * 0.3048,   // the same in metres per second
    1116.4,                        // as a host writes it
    0.0125,                        // the point spacing in feet
    -1000000.0,                    // the blank-receiver limit: still computed
    -1000000.0625,                 // just below it as float32: blank
    14.6484375,                    // one bin of the 4096-sample spectrum, Hz
    996.09375,                     // 68 bins: the reference element
    30000.0,                       // the last bin
    30014.6484375,                 // 2049 bins: beyond the spectrum
    4097.0 / 60000.0,              // an arrival just beyond the histogram, seconds
    180.0, 90.0, -90.0, 1e-7, 360.0,
    50.0,                          // feet of face that fill the 4000 points
    0.5, 1.0, 2.0, 10.0, 100.0, 1000.0, 8000.0,
};

template <typename T, std::size_t N>
constexpr std::size_t Count(const T (&)[N]) {
  return N;
}

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }

  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

  uint16_t U16() {
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
  }

  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return v;
  }

  double Real() {
    const uint8_t kind = Byte() % kRealKinds;
    switch (kind) {
      case kRealZero: return 0.0;
      case kRealMinusZero: return -0.0;
      case kRealNaN: return std::numeric_limits<double>::quiet_NaN();
      case kRealPlusInf: return std::numeric_limits<double>::infinity();
      case kRealMinusInf: return -std::numeric_limits<double>::infinity();
      case kRealHuge: return kHugeReals[Byte() % Count(kHugeReals)];
      case kRealTiny: return kTinyReals[Byte() % Count(kTinyReals)];
      case kRealRaw: {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(Byte()) << (8 * i);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
      }
      case kRealConstant: return kConstantReals[Byte() % Count(kConstantReals)];
      default: {
        const int16_t mantissa = static_cast<int16_t>(U16());
        const int exponent = Byte() % 40 - 24;
        return std::ldexp(static_cast<double>(mantissa), exponent);
      }
    }
  }

  // A count or index: selector % 8 picks small (0 ... 4: lo + byte % span), a special value (5),
  // a medium one (6: lo + u16 % mediumSpan) or the raw 32 bits (7).
  int32_t Int(int32_t lo, int32_t span, int32_t mediumSpan, const std::vector<int32_t>& specials) {
    const uint8_t kind = Byte() % 8;
    if (kind <= 4) return lo + static_cast<int32_t>(Byte() % static_cast<uint32_t>(span));
    if (kind == 5) return specials[Byte() % specials.size()];
    if (kind == 6) return lo + static_cast<int32_t>(U16() % static_cast<uint32_t>(mediumSpan));
    return static_cast<int32_t>(U32());
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Writes bytes that FuzzInput reads back as the given values (for the seed corpus).
class FuzzWriter {
 public:
  void Byte(uint8_t b) { bytes_.push_back(b); }
  void U16(uint16_t v) {
    Byte(static_cast<uint8_t>(v));
    Byte(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) Byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Real(double v) {
    Byte(kRealRaw);
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) Byte(static_cast<uint8_t>(bits >> (8 * i)));
  }
  void Int(int32_t v) {
    Byte(7);
    U32(static_cast<uint32_t>(v));
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace zelk::fuzz
