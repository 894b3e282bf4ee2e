// Small fixtures shared by the test executables.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arraymodel/box_record.h"

namespace zelk::testing {

// Speed of sound that makes the unit exactly the foot (unitScale 1, spacing 0.0125).
inline constexpr double kFeetSpeed = 1116.4000244140625;
// Speed of sound in metres per second matching kFeetSpeed: unitScale is then 0.3048.
inline constexpr double kMetreSpeed = 1116.4000244140625 * 0.3048;

struct BoxPlan {
  double faceLength = 1.0;
  double arcAngle = 0.0;
  double angleTerm1 = 0.0;
  double angleTerm2 = 0.0;
  double boxDelay = 0.0;
  double boxWeight = 1.0;
  uint8_t boxActive = 1;

  BoxRecord Record() const {
    return BoxRecord{faceLength, arcAngle, angleTerm1, angleTerm2, boxDelay, boxWeight, boxActive};
  }
};

// The host's array of records, kBoxRecordSize bytes apart, starting `misalign` bytes into the
// returned buffer; every byte the library must not read is filled with a NaN-making pattern.
struct PackedBoxes {
  std::vector<unsigned char> bytes;
  std::size_t misalign = 0;
  const unsigned char* data() const { return bytes.data() + misalign; }
};
PackedBoxes PackBoxes(const std::vector<BoxPlan>& boxes, std::size_t misalign = 0);

// Records every message the library raises while it lives (and keeps it off standard error).
class MessageLog {
 public:
  MessageLog();
  ~MessageLog();
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;
  // (text, caption) in the order raised.
  const std::vector<std::pair<std::string, std::string>>& messages() const { return messages_; }
  void clear() { messages_.clear(); }

 private:
  static void Record(const char* text, const char* caption, void* user);
  std::vector<std::pair<std::string, std::string>> messages_;
};

// Returns the library to its state at load: everything zero, no handler, default threads.
void ResetLibrary();

// Stores the boxes in register reg from (xStart, yStart) with the given speed.
void StoreArray(int32_t reg, const std::vector<BoxPlan>& boxes, double speed = kFeetSpeed, double xStart = 0.0,
                double yStart = 0.0);

// Runs the SPL map through the exported operation and returns splOut (nRecv x nBands).
std::vector<double> SplMap(const std::vector<float>& recvXY, const std::vector<double>& bandFreqs, int32_t nBands,
                           int32_t nFreqs, double fill = 0.0);

}  // namespace zelk::testing
