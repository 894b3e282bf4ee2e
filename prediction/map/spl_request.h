// What every loop of the SPL map shares: the request of one call, the single-precision point
// tables, the choice of loop, the minimum distance and the level and modulus of a cell.
#pragma once

#include <cstdint>

#include "arraymodel/source_point.h"

namespace zelk {

// A receiver (or a listening position) closer than this to a point (host length units) is taken
// at this distance from it, so that a receiver on a point gets a finite, high level
// (w * unitScale / 1e-6, some 120 dB above 1 ft) instead of an infinity. It lies far below the
// point spacing of 0.0125 ft in any unit.
inline constexpr double kMinDistance = 1e-6;

// 2 pi as its single-precision value widened: the factor from frequency to wave number.
inline constexpr double kTwoPiSingle = 6.2831854820251465;
static_assert(kTwoPiSingle == static_cast<double>(static_cast<float>(6.283185307179586476925)));

// A receiver whose x (as float32) is below this is blank: its cells are left as they were.
inline constexpr float kBlankReceiverX = -1000000.0f;

// The loops that can compute a map: the plain one, kept as the reference, and the fast kernels.
enum class SplKernel : int32_t {
  kPlain,     // one receiver, one point, one frequency at a time, std::cos and std::sin
  kPortable,  // any CPU: eight receivers at a time in plain C++, the library's own sine and cosine
  kAvx2Fma,   // eight receivers in two AVX2 registers of four float64 lanes, polynomials with FMA
  // any CPU: kPortable's loop with the sine and cosine by half turns, fewer operations where there
  // is no FMA (sincos.h); the WebAssembly module's kernel
  kHalfTurns,
  // eight receivers in one AVX-512 register of eight float64 lanes: kAvx2Fma's operations in the
  // same order, so the same bits
  kAvx512,
};

// An active point of a register in use as the fast kernels read it: the float32 table values
// widened, and the delay already turned into a length (delay * soundSpeed, float64), as the
// plain loop computes them.
struct SplActivePoint {
  double x;            // host length unit
  double y;            // host length unit
  double weight;       // linear
  double delayLength;  // host length unit
};

// Single-precision copies of the four registers' points. Entry (r, p), register r and slot p
// counted from 1, lies at (r - 1) + (p - 1) * kRegisters: the register index varies fastest.
// The plain loop reads the tables; the fast kernels read the list of active points made from them.
struct SplPointTables {
  float tabX[kRegisters * kPointSlots];
  float tabY[kRegisters * kPointSlots];
  float tabWeight[kRegisters * kPointSlots];
  float tabDelay[kRegisters * kPointSlots];
  int32_t tabOn[kRegisters * kPointSlots];
  // The active points of the registers in use, register 1 to 4, slot 1 to 4000.
  SplActivePoint activePoints[kRegisters * kPointSlots];
  int32_t activeOrigin[kRegisters * kPointSlots];  // each active point's table entry
  int32_t nActive;
};

// Rounds the points of every register, in use or not, to float32 (to nearest): the one place
// where the map's points lose their double precision. Then lists the active points of the
// registers in use straight from the rounded values, the delay times soundSpeed (float64).
void BuildPointTables(const ArrayRegister (&registers)[kRegisters], double soundSpeed, SplPointTables& tables);

// 20 log10(x) for x above 1e-30; -600 for anything else, NaN included.
double AmpDb(double x);

// |re + i im| in scaled form: a * sqrt(1 + (b / a)^2) with a >= b the absolute parts; 0 for 0.
double ComplexModulus(double re, double im);

// Terms that a thread must have to be worth starting: some milliseconds of work.
inline constexpr int64_t kSplMinTermsPerThread = 2000000;

// How a map may share its receivers out among threads.
struct SplThreading {
  int32_t threads;            // at most this many, the caller's included; 0 for the hardware's count
  int64_t minTermsPerThread;  // a thread more only for this many terms more
};

// What a map did about threads, for the tests and the fuzzer.
struct SplThreadReport {
  int32_t workersWanted;   // workers the map's size and the setting asked for
  int32_t workers;         // those that had an accumulator and a thread (the caller's included)
  int32_t threadsStarted;  // threads started besides the caller's: workers - 1
};

// Everything one call of the map reads, prepared by ContourSpl. Arrays are the host's (recvXY,
// splOut) or the call's (waveNum); the request only refers to them.
struct SplRequest {
  int32_t nRecv;
  int32_t nBands;
  int32_t nFreqs;
  const float* recvXY;            // (x, y) float32 pairs
  const double* waveNum;          // (nBands, nFreqs), radians per length unit; band index fastest
  double* splOut;                 // (nRecv, nBands), dB; receiver index fastest
  int32_t inUse[kRegisters];      // register 1 first
  const SplPointTables* tables;   // built for this call
  double soundSpeed;              // length unit per second
  double unitScale;               // length units per foot
};

}  // namespace zelk
