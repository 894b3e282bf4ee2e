// One sequence of calls of the five operations, run twice: by the Linux reference program against
// libzelk.so and by the 32-bit host against ZELK.dll. Both collect what the calls write (every
// float64 of every output array) and every message raised, so the two runs can be compared.
//
// The scenario only calls through `call(op, {arguments...})`, each argument the address of a
// variable or of an array's first element, as a host passes them; the caller decides how the
// operation is reached (direct call on Linux, stack-measuring thunk on Windows).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace zelk_scenario {

// The operations in the order of their ordinals: Op value + 1 is the ordinal.
enum class Op { kStackEq, kSpArray, kSpArrayInit, kContourSpl, kVbMsgBox };
inline constexpr int kOperations = 5;
inline constexpr const char* kExportNames[kOperations] = {"X_STACKEQ", "X_SPARRAY", "X_SPARRAYINIT",
                                                         "X_CONTOUR_SPL", "VBMSGBOX"};
// Arguments of each operation, all 4-byte references on the 32-bit target.
inline constexpr int kArgumentCounts[kOperations] = {7, 6, 0, 6, 2};

// The host's box record: 356 bytes, seven fields at fixed byte offsets.
inline constexpr std::size_t kRecordSize = 356;
struct Box {
  double faceLength;  // host length unit
  double arcAngle;    // degrees; <= 0 flat
  double angleTerm1;  // degrees
  double angleTerm2;  // degrees
  double boxDelay;    // seconds
  double boxWeight;   // linear
  uint8_t boxActive;  // 0 off
};

inline std::vector<unsigned char> PackBoxes(const std::vector<Box>& boxes) {
  // Bytes the library must not read are 0xFF: as float64 they read as NaN.
  std::vector<unsigned char> bytes(boxes.size() * kRecordSize + 1, 0xFF);
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    unsigned char* r = bytes.data() + b * kRecordSize;
    const Box& s = boxes[b];
    std::memcpy(r + 0, &s.faceLength, 8);
    std::memcpy(r + 8, &s.arcAngle, 8);
    std::memcpy(r + 24, &s.angleTerm1, 8);
    std::memcpy(r + 32, &s.angleTerm2, 8);
    std::memcpy(r + 40, &s.boxDelay, 8);
    std::memcpy(r + 48, &s.boxWeight, 8);
    r[66] = s.boxActive;
  }
  return bytes;
}

struct Message {
  std::string text;
  std::string caption;
  bool operator==(const Message&) const = default;
};

struct Outcome {
  std::vector<double> values;     // every output array, in the order of the calls
  std::vector<bool> fromSplMap;   // per value: written by X_CONTOUR_SPL (else by X_STACKEQ)
  std::vector<Message> expected;  // the messages the scenario raises, in order
};

// Speed of sound whose unit is exactly the foot, and one in metres per second (unit 0.3048 m/ft).
inline constexpr double kFeetSpeed = 1116.4000244140625;
inline constexpr double kMetreSpeed = 1116.4000244140625 * 0.3048;

template <class Call>
void StoreArray(Call& call, int32_t reg, const std::vector<Box>& boxes, double speed, double xStart,
                double yStart) {
  const std::vector<unsigned char> packed = PackBoxes(boxes);
  const int32_t nBoxes = static_cast<int32_t>(boxes.size());
  call(Op::kSpArray, {&speed, &reg, &nBoxes, packed.data(), &xStart, &yStart});
}

template <class Call>
void SplMap(Call& call, Outcome& out, const std::vector<float>& recvXY, const std::vector<double>& bandFreqs,
            int32_t nBands, int32_t nFreqs) {
  const int32_t nRecv = static_cast<int32_t>(recvXY.size() / 2);
  // Prefilled, so that the cells of a blank receiver show that they were left alone.
  std::vector<double> spl(static_cast<std::size_t>(nRecv * nBands), -1234.5);
  call(Op::kContourSpl, {&nRecv, &nBands, &nFreqs, recvXY.data(), bandFreqs.data(), spl.data()});
  out.values.insert(out.values.end(), spl.begin(), spl.end());
  out.fromSplMap.insert(out.fromSplMap.end(), spl.size(), true);
}

template <class Call>
void StackEq(Call& call, Outcome& out, int32_t reg, int32_t smoothWidth, double speed, double x, double y,
             const std::vector<double>& eqFreqs) {
  const int32_t nEqFreqs = static_cast<int32_t>(eqFreqs.size());
  const double listenPos[3] = {x, -777.0, y};  // element 2 is not read
  std::vector<double> eq(eqFreqs.size(), -1234.5);
  call(Op::kStackEq, {&reg, &nEqFreqs, &smoothWidth, &speed, listenPos, eqFreqs.data(), eq.data()});
  out.values.insert(out.values.end(), eq.begin(), eq.end());
  out.fromSplMap.insert(out.fromSplMap.end(), eq.size(), false);
}

template <class Call>
void HostMessage(Call& call, const char* text, const char* caption) {
  // Strings cross as the address of a cell holding the address of the first character.
  call(Op::kVbMsgBox, {&text, &caption});
}

// The whole scenario: registers, SPL maps, EQ curves and every message of the library.
template <class Call>
Outcome Run(Call&& call) {
  Outcome out;
  // Speed 0 first: unit and spacing 0, so the discretiser divides by zero (a caller that has
  // unmasked that exception must not see it). The register is emptied again at once.
  StoreArray(call, 3, {Box{1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 1}}, 0.0, 0.0, 0.0);
  call(Op::kSpArrayInit, {});

  // Register 1: a curved column of eight boxes, two of them arcs, hanging from (0, 30) ft.
  std::vector<Box> column;
  for (int b = 0; b < 8; ++b) {
    column.push_back(Box{1.2, b == 3 || b == 6 ? 4.5 : 0.0, 2.0 * b, 1.5, 0.0, 1.0 - 0.05 * b, 1});
  }
  StoreArray(call, 1, column, kFeetSpeed, 0.0, 30.0);
  // Register 2: three boxes with delays and weights, the middle one switched off.
  StoreArray(call, 2,
             {Box{0.8, 0.0, 90.0, 0.0, 0.0004, 0.7, 1}, Box{0.8, 0.0, 95.0, 0.0, 0.0011, 0.9, 0},
              Box{1.1, 12.0, 100.0, -3.0, 0.0017, 1.3, 1}},
             kFeetSpeed, -4.0, 12.0);

  // Nine receivers, the fourth blank (x below -1e6); three bands of two frequencies, one of 0 Hz.
  const std::vector<float> receivers = {5.0f,  0.0f, 20.0f, 5.0f,  40.0f,    12.5f, -2.0e6f, 0.0f,  0.0f,
                                        30.0f, 60.0f, -10.f, 11.3f, 27.125f, 80.0f, 80.0f,   -3.0f, 12.0f};
  const std::vector<double> bands = {125.0, 1000.0, 8000.0, 0.0, 1250.0, 10000.0};
  SplMap(call, out, receivers, bands, 3, 2);

  const std::vector<double> eqFreqs = {20.0,   50.0,   100.0,   200.0,   315.0,   500.0,   981.4453125,
                                       1600.0, 2500.0, 4000.0, 6300.0, 10000.0, 16000.0, 25000.0};
  StackEq(call, out, 1, 3, kFeetSpeed, 40.0, 5.0, eqFreqs);
  StackEq(call, out, 2, 1, kFeetSpeed, 25.0, 10.0, eqFreqs);
  // A speed that differs from that of the stored arrays: the speed changes, the unit stays.
  StackEq(call, out, 1, 4, kMetreSpeed, 40.0, 5.0, eqFreqs);
  SplMap(call, out, receivers, bands, 3, 2);

  // The library's messages, each with what the raising routine leaves behind.
  StoreArray(call, 5, column, kMetreSpeed, 0.0, 0.0);
  out.expected.push_back({"Bad register index", "spArray"});
  StoreArray(call, 3, {}, kFeetSpeed, 0.0, 0.0);
  out.expected.push_back({"nBoxes <= 0", "LineShap"});
  // Register 4: one box arriving 0.2 s late, beyond the 68 ms of the arrival histogram.
  StoreArray(call, 4, {Box{1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 1}, Box{1.0, 0.0, 0.0, 0.0, 0.2, 1.0, 1}}, kFeetSpeed,
             10.0, 20.0);
  StackEq(call, out, 4, 2, kFeetSpeed, 30.0, 0.0, eqFreqs);
  out.expected.push_back({" EQ: Delay spec exceeds sample length", "Z E L K"});
  SplMap(call, out, receivers, bands, 3, 2);

  HostMessage(call, "Shown text;hidden after the first semicolon", "Host caption;hidden");
  out.expected.push_back({"Shown text", "Host caption"});
  const std::string longText(300, 'w');  // no terminator among the first 255 characters
  HostMessage(call, longText.c_str(), ";");
  out.expected.push_back({std::string(255, 'w'), ""});

  // Emptied registers: every computed cell is -600, the blank receiver's cells stay.
  call(Op::kSpArrayInit, {});
  SplMap(call, out, receivers, bands, 3, 2);
  StackEq(call, out, 1, 3, kFeetSpeed, 40.0, 5.0, eqFreqs);
  return out;
}

}  // namespace zelk_scenario
