// The label of a frequency band ("1 kHz", "31.5 Hz", "900 Hz–1.1 kHz"): the name of the band in
// the maps' titles and file names, the CSV columns and the optimiser's list of bands, formed here
// once for every face of the engine (the Python package and the page ask the library for it).
#pragma once

#include <string>

namespace zelk {

// One frequency, Hz: rounded to three significant digits (to nearest, ties to even, on the exact
// binary value) and written as C's %g writes the rounded value; from 1000 Hz in kHz (the value
// divided by 1000 first, then rounded). 31.5 -> "31.5 Hz", 999.6 -> "1000 Hz", 1125 -> "1.12 kHz",
// 0.0000123 -> "1.23e-05 Hz"; -0 is "0 Hz".
std::string FrequencyText(double hz);

// A band of one frequency (a nominal centre, or a listed band of one frequency): its text. A band
// of several listed frequencies: the first and the last as listed, joined by an en dash (U+2013,
// in UTF-8).
std::string BandLabel(double first);
std::string BandLabel(double first, double last);

}  // namespace zelk
