// Stores a small curved array and prints its SPL at a few receivers in three octave bands.
#include <cstdio>
#include <cstring>
#include <vector>

#include "arraymodel/box_record.h"
#include "zelk/exports.h"

int main() {
  using namespace zelk;
  const int nBoxes = 8;
  std::vector<unsigned char> boxes(nBoxes * kBoxRecordSize, 0);
  for (int b = 0; b < nBoxes; ++b) {
    unsigned char* r = boxes.data() + b * kBoxRecordSize;
    const double face = 1.2, arc = 0.0, tilt = -4.0 * b, splay = 0.0, delay = 0.0, weight = 1.0;
    std::memcpy(r + box_offset::kFaceLength, &face, 8);
    std::memcpy(r + box_offset::kArcAngle, &arc, 8);
    std::memcpy(r + box_offset::kAngleTerm1, &tilt, 8);
    std::memcpy(r + box_offset::kAngleTerm2, &splay, 8);
    std::memcpy(r + box_offset::kBoxDelay, &delay, 8);
    std::memcpy(r + box_offset::kBoxWeight, &weight, 8);
    r[box_offset::kBoxActive] = 1;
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
