// Stores a small curved array and prints its SPL at a few receivers in three octave bands.
#include <cstdio>
#include <vector>

#include "arraymodel/box_record.h"
#include "zelk/exports.h"

int main() {
  using namespace zelk;
  const int nBoxes = 8;
  std::vector<unsigned char> boxes(nBoxes * kBoxRecordSize, 0);
  for (int b = 0; b < nBoxes; ++b) {
    // 1.2 ft faces, each aimed 4 degrees further down than the one above, flat, undelayed.
    const BoxRecord box{1.2, 0.0, -4.0 * b, 0.0, 0.0, 1.0, 1};
    WriteBoxRecord(boxes.data() + b * kBoxRecordSize, box);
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
