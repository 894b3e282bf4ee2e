// The host's record for one box, read in place from the host's array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelk {

// Records are this many bytes apart; as 356 is not a multiple of 8, the float64 fields of most
// records are not 8-byte aligned, so every field is read with memcpy.
inline constexpr std::size_t kBoxRecordSize = 356;

// Byte offsets of the fields the library reads. Every other byte belongs to the host.
namespace box_offset {
inline constexpr std::size_t kFaceLength = 0;   // float64, host length unit
inline constexpr std::size_t kArcAngle = 8;     // float64, degrees; 0 or less: flat face
inline constexpr std::size_t kAngleTerm1 = 24;  // float64, degrees
inline constexpr std::size_t kAngleTerm2 = 32;  // float64, degrees
inline constexpr std::size_t kBoxDelay = 40;    // float64, seconds
inline constexpr std::size_t kBoxWeight = 48;   // float64, linear weight
inline constexpr std::size_t kBoxActive = 66;   // uint8, 0 is off
}  // namespace box_offset

struct BoxRecord {
  double faceLength;
  double arcAngle;
  double angleTerm1;
  double angleTerm2;
  double boxDelay;
  double boxWeight;
  uint8_t boxActive;
};

inline double ReadUnalignedDouble(const unsigned char* bytes) {
  double value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Reads record `index` (0-based) of the host's array; the host's bytes are only read.
inline BoxRecord ReadBoxRecord(const unsigned char* records, std::size_t index) {
  const unsigned char* r = records + index * kBoxRecordSize;
  BoxRecord box;
  box.faceLength = ReadUnalignedDouble(r + box_offset::kFaceLength);
  box.arcAngle = ReadUnalignedDouble(r + box_offset::kArcAngle);
  box.angleTerm1 = ReadUnalignedDouble(r + box_offset::kAngleTerm1);
  box.angleTerm2 = ReadUnalignedDouble(r + box_offset::kAngleTerm2);
  box.boxDelay = ReadUnalignedDouble(r + box_offset::kBoxDelay);
  box.boxWeight = ReadUnalignedDouble(r + box_offset::kBoxWeight);
  box.boxActive = r[box_offset::kBoxActive];
  return box;
}

// Writes the seven fields of box into the record at `record`, the other bytes left as they are:
// what a host (or a test standing in for one) does to fill its array.
inline void WriteBoxRecord(unsigned char* record, const BoxRecord& box) {
  std::memcpy(record + box_offset::kFaceLength, &box.faceLength, sizeof(double));
  std::memcpy(record + box_offset::kArcAngle, &box.arcAngle, sizeof(double));
  std::memcpy(record + box_offset::kAngleTerm1, &box.angleTerm1, sizeof(double));
  std::memcpy(record + box_offset::kAngleTerm2, &box.angleTerm2, sizeof(double));
  std::memcpy(record + box_offset::kBoxDelay, &box.boxDelay, sizeof(double));
  std::memcpy(record + box_offset::kBoxWeight, &box.boxWeight, sizeof(double));
  record[box_offset::kBoxActive] = box.boxActive;
}

}  // namespace zelk
