#include "support/fixtures.h"

#include <cstring>

#include "boundary/library_state.h"
#include "runtime/messages.h"
#include "zelk/exports.h"

namespace zelk::testing {

PackedBoxes PackBoxes(const std::vector<BoxPlan>& boxes, std::size_t misalign) {
  PackedBoxes packed;
  packed.misalign = misalign;
  // 0xFF bytes read as a float64 NaN: a field read from the wrong offset shows at once.
  packed.bytes.assign(misalign + boxes.size() * kBoxRecordSize + 1, 0xFF);
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    WriteBoxRecord(packed.bytes.data() + misalign + b * kBoxRecordSize, boxes[b].Record());
  }
  return packed;
}

MessageLog::MessageLog() { SetMessageHandler(&MessageLog::Record, this); }
MessageLog::~MessageLog() { SetMessageHandler(nullptr, nullptr); }

void MessageLog::Record(const char* text, const char* caption, void* user) {
  static_cast<MessageLog*>(user)->messages_.emplace_back(text, caption);
}

void ResetLibrary() {
  // The message handler lives apart from the library state: a test's message log outlives the reset.
  std::memset(static_cast<void*>(&Library()), 0, sizeof(LibraryState));
}

void StoreArray(int32_t reg, const std::vector<BoxPlan>& boxes, double speed, double xStart, double yStart) {
  const PackedBoxes packed = PackBoxes(boxes);
  const int32_t n = static_cast<int32_t>(boxes.size());
  X_SPARRAY(&speed, &reg, &n, packed.data(), &xStart, &yStart);
}

std::vector<double> SplMap(const std::vector<float>& recvXY, const std::vector<double>& bandFreqs, int32_t nBands,
                           int32_t nFreqs, double fill) {
  const int32_t nRecv = static_cast<int32_t>(recvXY.size() / 2);
  std::vector<double> out(static_cast<std::size_t>(nRecv) * static_cast<std::size_t>(nBands > 0 ? nBands : 0),
                          fill);
  X_CONTOUR_SPL(&nRecv, &nBands, &nFreqs, recvXY.data(), bandFreqs.data(), out.data());
  return out;
}

}  // namespace zelk::testing
