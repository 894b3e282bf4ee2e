// The numbers a host derives from a design before it calls the engine: band and EQ frequencies,
// box records from aiming angles, gains and delays, the speed of sound, lengths in another unit,
// and the samples of an audience line. Computed here once, with the engine's own logarithms and
// powers, so that every face (the Python package, the command-line tool, the page) gives the
// engine the same bits for the same file on every CPU.
#ifndef ZELK_PREDICTION_DESIGN_NUMBERS_H
#define ZELK_PREDICTION_DESIGN_NUMBERS_H

#include <cstdint>

namespace zelk {

enum class BandKind { kList = 0, kOctave = 1, kThirdOctave = 3 };
enum class LengthUnit { kMetre = 0, kFoot = 1 };

// 1 ft in metres, exactly.
inline constexpr double kMetresPerFoot = 0.3048;

// Band tables, (nBands, perBand) with the band index fastest, as the SPL map reads them.
//  - kOctave / kThirdOctave: given holds nBands centres (Hz); frequency k of band j is
//    centre * 2^(width ((k + 0.5) / perBand - 0.5)), width 1 or 1/3: the midpoints of perBand
//    equal slices of the band in log frequency (the centre itself when perBand is 1).
//    centres[j] = given[j].
//  - kList: given holds the table itself (band fastest), copied; centres[j] is the geometric
//    mean of band j's frequencies above 0 (0 for a band without any).
void BandFrequencies(BandKind kind, int32_t nBands, int32_t perBand, const double* given, double* freqs,
                     double* centres);

// n >= 2 frequencies low * (high / low)^(i / (n - 1)), i = 0 ... n - 1 (both ends exact).
void EqFrequencies(int32_t n, double low, double high, double* freqs);

// One array's host box records from its design values (each an array of nBoxes): the array's
// tilt and each box's splay (degrees, aiming down), face (length unit), arc (degrees), delay (ms),
// gain (dB) and on (0 off). angleTerm1 = -tilt and angleTerm2 = -(splay_1 + ... + splay_i), summed
// from the top down: the library adds the two, and its walk turns toward +x for positive angles,
// which aims a face up. Delays become seconds (ms / 1000) and gains linear weights 10^(dB / 20).
// Only the library's seven fields of each record are written.
void BoxRecordsOfDesign(int32_t nBoxes, double tilt, const double* face, const double* splay, const double* arc,
                        const double* delayMs, const double* gainDb, const int32_t* on, unsigned char* records);

// Each box's axis for the extended model, degrees from +x (counterclockwise): -(tilt + splay_1 +
// ... + splay_i), the splays summed from the top as in BoxRecordsOfDesign, so that the axis is
// exactly angleTerm1 + angleTerm2 of the box's record (the direction the library walks it).
void BoxAxesOfDesign(int32_t nBoxes, double tilt, const double* splay, double* axisDeg);

// The speed of sound in `unit` per second at a temperature (degrees Celsius):
// 331.3 sqrt(1 + T / 273.15) m/s; a NaN temperature: 343 m/s.
double SpeedOfSound(LengthUnit unit, double temperatureC);

// The temperature (degrees Celsius) at which the speed of sound is `speed` (`unit` per second): the
// inverse of SpeedOfSound, 273.15 ((c / 331.3)^2 - 1) with c in m/s.
double TemperatureOfSpeed(LengthUnit unit, double speed);

// A length (or speed) given in `from` expressed in `to`: feet to metres multiplies by 0.3048,
// metres to feet divides by it, so that 0.3048 m is 1 ft exactly.
double ConvertLength(double value, LengthUnit from, LengthUnit to);

// The samples of an audience line of nPoints (x, y) corners, every `step` along its length from
// its first corner, and its last corner when the length is not a whole number of steps (1e-9 of
// a step absorbs the rounding); each raised by `height`. Returns the number of samples, or -1
// when they are 2^53 or more. Writes s (distance along the line) and xy (x, y pairs) only when
// capacity holds them all. Between corners, positions are interpolated as slope (s - s_i) + p_i,
// slope = (p_{i+1} - p_i) / (s_{i+1} - s_i), the first segment whose end reaches s counting.
int64_t LineSamples(int32_t nPoints, const double* points, double step, double height, int64_t capacity, double* s,
                    double* xy);

}  // namespace zelk

#endif  // ZELK_PREDICTION_DESIGN_NUMBERS_H
