// The SPL map: the level of all registers in use at each receiver in each frequency band.
#pragma once

#include <cstdint>

#include "arraymodel/source_point.h"
#include "prediction/spl_model.h"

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

// The loops that can compute a map: the plain one, kept as the reference, and the fast kernels.
enum class SplKernel : int32_t {
  kPlain,     // one receiver, one point, one frequency at a time, std::cos and std::sin
  kPortable,  // any CPU: four receivers at a time in plain C++, the library's own sine and cosine
  kAvx2Fma,   // four receivers in the four float64 lanes of AVX2, polynomials with FMA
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
struct SplPointTables {
  float tabX[kRegisters * kPointSlots];
  float tabY[kRegisters * kPointSlots];
  float tabWeight[kRegisters * kPointSlots];
  float tabDelay[kRegisters * kPointSlots];
  int32_t tabOn[kRegisters * kPointSlots];
  // Built from the tables by the fast kernels: the active points of the registers in use.
  SplActivePoint activePoints[kRegisters * kPointSlots];
  int32_t activeOrigin[kRegisters * kPointSlots];  // each active point's table index
  int32_t nActive;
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
  SplPointTables* tables;   // the fast kernels fill its active point list
  double soundSpeed;        // length unit per second
  double unitScale;         // length units per foot
  const double* bandFreqs;  // (nBands, nFreqs), Hz, as the host gave them
  const ModelOptions* options;                 // the extended model (fast kernels only), or null
  const ArrayRegister (*registers)[kRegisters];  // the registers the tables were built from
};

// The plain loop, kept as the reference: computes receivers first ... end - 1 (0-based) into
// splOut. acc is the complex accumulator of one receiver, 2 * nBands * nFreqs doubles.
void SplReceiversPlain(const SplRequest& request, int32_t first, int32_t end, double* acc);

// The whole map after the host's arguments are read, with the fastest kernel this CPU runs.
// Writes nothing when nRecv or nBands is 0 or less, -600 in every non-blank cell when nFreqs is 0
// or less. threads: at most this many threads (0 for the hardware's count), started and joined
// within the call, and none for a map too small to gain from them. Returns false, having written
// nothing, when the work arrays cannot be had (the caller reports it).
bool ContourSpl(int32_t nRecv, int32_t nBands, int32_t nFreqs, const float* recvXY, const double* bandFreqs,
                double* splOut, const ArrayRegister (&registers)[kRegisters], const ModelState& model,
                SplPointTables& tables, int32_t threads);

// The same with a chosen loop (the plain one always runs on the caller's thread alone). The
// kernel must be one the CPU supports (SplKernelSupported).
// options: the extended model (spl_model.h), checked by the caller, or null for the plain one;
// options that change nothing are the plain model. The extended model runs on the fast kernels
// only: with it, kPlain takes the portable kernel.
bool ContourSplWith(SplKernel kernel, int32_t threads, int32_t nRecv, int32_t nBands, int32_t nFreqs,
                    const float* recvXY, const double* bandFreqs, double* splOut,
                    const ArrayRegister (&registers)[kRegisters], const ModelState& model,
                    SplPointTables& tables, const ModelOptions* options = nullptr);

}  // namespace zelk
