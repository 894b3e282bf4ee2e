// The SPL map: the level of all registers in use at each receiver in each frequency band.
#pragma once

#include <cstdint>

#include "arraymodel/source_point.h"

namespace zelk {

// A receiver closer than this to a point (host length units) is taken at this distance from it,
// so that a receiver on a point gets a finite, high level (w * unitScale / 1e-6, some 120 dB above
// 1 ft) instead of an infinity. It lies far below the point spacing of 0.0125 ft in any unit.
inline constexpr double kMinDistance = 1e-6;

// 2 pi as its single-precision value widened: the factor from frequency to wave number.
inline constexpr double kTwoPiSingle = 6.2831854820251465;
static_assert(kTwoPiSingle == static_cast<double>(static_cast<float>(6.283185307179586476925)));

// A receiver whose x (as float32) is below this is blank: its cells are left as they were.
inline constexpr float kBlankReceiverX = -1000000.0f;

// Single-precision copies of the four registers' points. Entry (r, p), register r and slot p
// counted from 1, lies at (r - 1) + (p - 1) * kRegisters: the register index varies fastest.
struct SplPointTables {
  float tabX[kRegisters * kPointSlots];
  float tabY[kRegisters * kPointSlots];
  float tabWeight[kRegisters * kPointSlots];
  float tabDelay[kRegisters * kPointSlots];
  int32_t tabOn[kRegisters * kPointSlots];
};

// Rounds the points of every register, in use or not, to float32 (to nearest).
void BuildPointTables(const ArrayRegister (&registers)[kRegisters], SplPointTables& tables);

// 20 log10(x) for x above 1e-30; -600 for anything else, NaN included.
double AmpDb(double x);

// |re + i im| in scaled form: a * sqrt(1 + (b / a)^2) with a >= b the absolute parts; 0 for 0.
double ComplexModulus(double re, double im);

// Everything one call of the map reads, prepared by ContourSpl.
struct SplRequest {
  int32_t nRecv;
  int32_t nBands;
  int32_t nFreqs;
  const float* recvXY;      // (x, y) float32 pairs
  const double* waveNum;    // (nBands, nFreqs), radians per length unit; band index fastest
  double* splOut;           // (nRecv, nBands), dB; receiver index fastest
  const int32_t* inUse;     // kRegisters flags, register 1 first
  const SplPointTables* tables;
  double soundSpeed;        // length unit per second
  double unitScale;         // length units per foot
};

// The plain loop, kept as the reference: computes receivers first ... end - 1 (0-based) into
// splOut. acc is the complex accumulator of one receiver, 2 * nBands * nFreqs doubles.
void SplReceiversPlain(const SplRequest& request, int32_t first, int32_t end, double* acc);

// The whole map after the host's arguments are read. Writes nothing when nRecv or nBands is 0 or
// less, -600 in every non-blank cell when nFreqs is 0 or less. threads: at most this many threads
// (0 for the hardware's count). Returns false, having written nothing, when the work arrays cannot
// be had (the caller reports it).
bool ContourSpl(int32_t nRecv, int32_t nBands, int32_t nFreqs, const float* recvXY, const double* bandFreqs,
                double* splOut, const ArrayRegister (&registers)[kRegisters], const ModelState& model,
                SplPointTables& tables, int32_t threads);

}  // namespace zelk
