// Frequency weighting and the broadband level of a set of bands.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk {

// The A-weighting of IEC 61672-1 at frequency f (Hz), dB; -600 at 0 Hz. Its normalisation is the
// standard's own A1000 = -2.000 dB, rounded to three decimals there: with the standard's pole
// frequencies the weighting at 1 kHz is +0.000344 dB, not 0 (kept, so that every level matches the
// standard's formula to the bit; far below any tolerance of the standard's classes).
double AWeightingDb(double frequencyHz);

// The level of the bands together: 10 log10 of the sum of 10^((level_j + weight_j) / 10) over the
// bands j, levels in dB (power sum: the bands hold different frequencies, so their energies add).
// A band at -600 (no sound) adds nothing; no band with sound gives -600; a NaN level gives NaN.
double BroadbandLevelDb(const double* levels, int32_t count, std::ptrdiff_t stride, const double* weightsDb);

}  // namespace zelk
