// The smallest host: stores a small curved array and prints its SPL at a few receivers in three
// octave bands. It needs the public header and the library only, as a program outside this tree:
//   c++ demo.cpp $(pkg-config --cflags --libs zelk)
// or find_package(zelk CONFIG) and target_link_libraries(demo PRIVATE zelk::zelk) in CMake.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "zelk/exports.h"

namespace {

// The host's array holds records ZELK_BOX_RECORD_SIZE bytes apart; the library reads seven fields
// of each (at offsets that are not 8-byte aligned, hence memcpy) and leaves every other byte alone.
void PutDouble(unsigned char* record, std::size_t offset, double value) {
  std::memcpy(record + offset, &value, sizeof value);
}

}  // namespace

int main() {
  const int nBoxes = 8;
  std::vector<unsigned char> boxes(nBoxes * ZELK_BOX_RECORD_SIZE, 0);
  for (int b = 0; b < nBoxes; ++b) {
    // 1.2 ft faces, each aimed 4 degrees further down than the one above, flat, undelayed.
    unsigned char* record = boxes.data() + b * ZELK_BOX_RECORD_SIZE;
    PutDouble(record, ZELK_BOX_FACE_LENGTH, 1.2);
    PutDouble(record, ZELK_BOX_ARC_ANGLE, 0.0);
    PutDouble(record, ZELK_BOX_ANGLE_TERM1, -4.0 * b);
    PutDouble(record, ZELK_BOX_ANGLE_TERM2, 0.0);
    PutDouble(record, ZELK_BOX_DELAY, 0.0);
    PutDouble(record, ZELK_BOX_WEIGHT, 1.0);
    record[ZELK_BOX_ACTIVE] = 1;
  }
  const double speed = 1116.4000244140625;  // feet
  const int32_t reg = 1, n = nBoxes;
  const double x0 = 0.0, y0 = 30.0;
  X_SPARRAYINIT();
  X_SPARRAY(&speed, &reg, &n, boxes.data(), &x0, &y0);

  const int32_t nRecv = 5, nBands = 3, nFreqs = 3;
  const std::vector<float> recv = {20, 5, 40, 5, 60, 5, 80, 5, 100, 5};
  // (band, frequency) with the band index fastest: 125, 1000 and 8000 Hz octaves.
  const std::vector<double> freqs = {105, 841, 6727, 125, 1000, 8000, 149, 1189, 9514};
  std::vector<double> spl(nRecv * nBands);
  X_CONTOUR_SPL(&nRecv, &nBands, &nFreqs, recv.data(), freqs.data(), spl.data());
  std::printf("%10s %10s %10s %10s %10s\n", "x / ft", "y / ft", "125 Hz", "1 kHz", "8 kHz");
  for (int i = 0; i < nRecv; ++i) {
    std::printf("%10.1f %10.1f", recv[2 * i], recv[2 * i + 1]);
    for (int j = 0; j < nBands; ++j) std::printf(" %10.2f", spl[i + j * nRecv]);
    std::printf("\n");
  }
  return 0;
}
