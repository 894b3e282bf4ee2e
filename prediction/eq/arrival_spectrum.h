// The frequency response of one stored array at one listening position: its arrivals laid out on a
// 60000-per-second time axis and turned into a spectrum.
#pragma once

#include <cstdint>

#include "arraymodel/source_point.h"
#include "transforms/complex32.h"

namespace zelk {

inline constexpr double kSampleRate = 60000.0;      // samples per second of the histogram
inline constexpr int kArrivalSamples = 4096;        // 68.27 ms
inline constexpr int kArrivalBins = 2049;           // bins 0 ... 2048, 0 to 30000 Hz
inline constexpr double kBinWidth = 14.6484375;     // Hz: kSampleRate / kArrivalSamples, exact
inline constexpr float kBinWidthSingle = 14.6484375f;
inline constexpr float kSpectrumScale = 0.000244140625f;  // 1 / 4096

// Fills spectrum (element k + 1 holding bin k) from the active points of one register:
// each point adds weight / distance in feet at the sample in which it arrives, counted from the
// nearest active point's travel time plus the point's own delay; the bins are scaled by 1/4096,
// and bin 0 is replaced by bin 1.
//  - An arrival beyond the last sample shows " EQ: Delay spec exceeds sample length" (once, for
//    the first such point) and is left out; the spectrum is still this call's.
//  - An arrival before the first sample (earlier than 1/60000 s after the reference, or a negative
//    time) counts in the first sample; an arrival time that is not a number is left out.
//  - A listening position closer than kMinDistance to a point is taken at kMinDistance from it.
// (x, y): the listening position, host length unit. hist: 4096 work cells.
// Returns false, with spectrum unchanged, when the transform's work storage cannot be had.
bool ArrivalSpectrum(double x, double y, const SourcePoint (&points)[kPointSlots], const ModelState& model,
                     float (&hist)[kArrivalSamples], Complex32 (&spectrum)[kArrivalBins]);

}  // namespace zelk
