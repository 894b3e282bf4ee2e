/*
 * ZELK: sound field of loudspeaker line arrays.
 *
 * The five operations that a host calls, and the extensions of the Linux library and the
 * WebAssembly module (never exported from ZELK.dll).
 *
 * Conventions of every operation:
 *  - Every argument is passed by reference: the address of the caller's variable or of the first
 *    element of the caller's array. Integers are int32, reals float64 unless stated otherwise.
 *  - Nothing is returned. Results are written into the caller's arrays; the only signal of a fault
 *    is a message (a message box on Windows, a line on standard error or the installed handler on
 *    Linux) shown during the call.
 *  - Arrays are described 1-based, and in an array of several dimensions the first index varies
 *    fastest: element (i, j) of an (n, m) array lies at position (i - 1) + (j - 1) * n.
 *  - Lengths are in the host's unit (feet or metres); the host passes the speed of sound in that
 *    unit per second and the library derives the unit from it (speed / 1116.4 ft/s). Angles are in
 *    degrees, times in seconds, frequencies in hertz, levels in decibels.
 *  - Strings are the address of a cell that holds the address of the first character; a string
 *    ends at its first ';' or NUL, and at most 255 characters are used.
 *  - The state (four array registers, the shared speed of sound and unit) is library-wide, and
 *    the library makes one call at a time. A call from another thread while one is in progress
 *    waits until that call has returned (one library-wide lock). A call that arrives on the
 *    thread whose call is in progress (from a message handler, or from a window procedure while
 *    a message box runs its loop) is refused: it shows "Call refused: another call is in progress
 *    on this thread" under "Z E L K", writes no output and changes no state, and the call in
 *    progress completes as if it had not been made; while that message is shown, a further such
 *    call is refused without a message. ZELK_POINT_SPACING, ZELK_POINT_COUNT and ZELK_BAND_LABEL read no state and are never refused.
 *    A handler may throw a C++ exception: it leaves through the operation, which releases the
 *    lock. A handler must not leave by longjmp (the lock would stay taken), nor wait for another
 *    thread's call into the library (it would wait for ever).
 *  - The host owns every array it passes; the library keeps no reference to it after the call.
 *  - Every operation runs with IEEE double rounding to nearest and all floating-point exceptions
 *    masked, whatever the caller's settings, and restores the caller's environment on return.
 *
 * On Windows the operations are __stdcall (the callee removes its 4-byte arguments) and are
 * exported from ZELK.dll under these undecorated names with the ordinals given below.
 */
#ifndef ZELK_EXPORTS_H
#define ZELK_EXPORTS_H

#include <stdint.h>

#include "version.h"

#if defined(_WIN32)
#define ZELK_CALL __stdcall
#define ZELK_API
#elif defined(ZELK_BUILDING_LIBRARY)
#define ZELK_CALL
#define ZELK_API __attribute__((visibility("default")))
#else
#define ZELK_CALL
#define ZELK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Size in bytes of one box record in the host's array; the records are this far apart. */
#define ZELK_BOX_RECORD_SIZE 356

/*
 * Byte offsets of the fields the library reads in each box record (see X_SPARRAY); every other
 * byte belongs to the host. As 356 is not a multiple of 8, the float64 fields of most records are
 * not 8-byte aligned: read and write them with memcpy.
 */
#define ZELK_BOX_FACE_LENGTH 0  /* float64, host length unit */
#define ZELK_BOX_ARC_ANGLE 8    /* float64, degrees; 0 or less: flat face */
#define ZELK_BOX_ANGLE_TERM1 24 /* float64, degrees */
#define ZELK_BOX_ANGLE_TERM2 32 /* float64, degrees */
#define ZELK_BOX_DELAY 40       /* float64, seconds */
#define ZELK_BOX_WEIGHT 48      /* float64, linear */
#define ZELK_BOX_ACTIVE 66      /* uint8, 0 is off */

/*
 * Ordinal 3. Empties the four registers. Their points, the shared speed of sound and unit stay.
 */
ZELK_API void ZELK_CALL X_SPARRAYINIT(void);

/*
 * Ordinal 2. Turns the host's list of boxes into point sources (at most 4000, no farther apart than
 * 0.0125 ft) and stores them in register *regIndex (1 to 4), replacing what it held.
 *   speed    speed of sound, host length unit per second; sets the library's speed and unit
 *   regIndex register 1 ... 4; any other value shows "Bad register index" and changes nothing
 *   nBoxes   number of records in boxes; 0 or less shows "nBoxes <= 0" and stores an empty array
 *   boxes    nBoxes records, ZELK_BOX_RECORD_SIZE bytes apart, read without alignment, never
 *            written. Byte offsets in each record:
 *              0 faceLength (float64, length unit)   8 arcAngle (float64, degrees; <= 0 flat)
 *             24 angleTerm1 (float64, degrees)       32 angleTerm2 (float64, degrees)
 *             40 boxDelay (float64, seconds)         48 boxWeight (float64, linear)
 *             66 boxActive (uint8, 0 off)
 *            The direction of a box is angleTerm1 + angleTerm2: 0 walks toward -y, 90 toward +x.
 *   xStart, yStart  where the face of box 1 begins; each further box begins where the last ends.
 * More than 4000 points: the first 4000 of the walk are kept and "nPoints > 4000" is shown.
 */
ZELK_API void ZELK_CALL X_SPARRAY(const double* speed, const int32_t* regIndex, const int32_t* nBoxes,
                                  const unsigned char* boxes, const double* xStart, const double* yStart);

/*
 * Ordinal 4. The SPL map: the coherent sum of every active point of every register in use.
 *   nRecv, nBands, nFreqs  counts; nothing is written when nRecv or nBands is 0 or less
 *   recvXY     nRecv pairs of float32 (x, y), host length unit; a receiver whose x is below
 *              -1000000 (or NaN) is blank and its cells are left exactly as they were
 *   bandFreqs  (nBands, nFreqs) float64, Hz: frequency k of band j at (j-1) + (k-1)*nBands;
 *              a frequency of 0 adds nothing but counts in the band's mean
 *   splOut     (nRecv, nBands) float64, dB: receiver i in band j at (i-1) + (j-1)*nRecv;
 *              20 log10 of the mean pressure magnitude of the band (amplitude 1 at 1 ft from a
 *              point of weight 1), -600 where the mean is at or below 1e-30, and -600 in every
 *              cell when nFreqs is 0 or less
 * Uses the speed of sound and unit of the latest X_SPARRAY (speed as replaced by X_STACKEQ).
 * A receiver closer than 1e-6 length units to a point is taken at 1e-6 units from it.
 * What is exact: the wave number is frequency * 2pi / speed with 2pi rounded to float32
 * (6.2831854820251465, 1.7e-7 above 2pi: a phase 2.8e-8 relative too large, 0.1 degree over 10000
 * wavelengths); the register's points (positions, weights, delays) are used as the float32 values
 * the register keeps, widened to float64, and so are the receivers' positions.
 */
ZELK_API void ZELK_CALL X_CONTOUR_SPL(const int32_t* nRecv, const int32_t* nBands, const int32_t* nFreqs,
                                      const float* recvXY, const double* bandFreqs, double* splOut);

/*
 * Ordinal 1. The equalisation curve of register *regIndex at one listening position.
 *   regIndex     register 1 ... 4; an empty register gives a curve of zeros
 *   nEqFreqs     number of frequencies and of output values
 *   smoothWidth  width of the centred moving average, in entries of the list (< 2: none)
 *   speed        speed of sound, host length unit per second; replaces the library's speed
 *   listenPos    at least 3 float64: element 1 is x and element 3 is y; element 2 is not read
 *   eqFreqs      nEqFreqs frequencies, Hz, in any order; meaningful from 14.6484375 to 30014.6484375
 *   eqOut        nEqFreqs values, dB: the level at bin 67 (981.4 Hz) minus the level at each
 *                frequency, then smoothed
 */
ZELK_API void ZELK_CALL X_STACKEQ(const int32_t* regIndex, const int32_t* nEqFreqs, const int32_t* smoothWidth,
                                  const double* speed, const double* listenPos, const double* eqFreqs,
                                  double* eqOut);

/*
 * Ordinal 5. Shows the host's text under the host's caption, cut at ';' or NUL and at 255
 * characters. Blocks until the message is dismissed.
 */
ZELK_API void ZELK_CALL VBMSGBOX(const char* const* text, const char* const* caption);

#if !defined(_WIN32)
/*
 * Linux extension. Messages go to handler(text, caption, user) instead of standard error, with
 * both strings already cut and NUL-terminated. A null handler restores the default (one line
 * "caption: text" on standard error). Called on the thread of the operation raising the message,
 * inside that operation, and never by two threads at once (messages are delivered one at a time).
 * The strings live until the handler returns.
 */
typedef void (*ZelkMessageHandler)(const char* text, const char* caption, void* user);
ZELK_API void ZELK_SET_MESSAGE_HANDLER(ZelkMessageHandler handler, void* user);

/*
 * Linux extension. Number of threads X_CONTOUR_SPL may use: 0 for the machine's hardware threads
 * (the default), 1 for none besides the caller's, n for at most n. Negative values count as 0.
 * A map uses fewer when it is too small to gain from them, and no more than it can have an
 * accumulator for (128 bytes per band x frequency cell each): under a memory limit it runs with
 * fewer threads, down to one, with the same result.
 */
ZELK_API void ZELK_SET_THREADS(const int32_t* count);

/*
 * Linux extension. The version this library was built as: ZELK_VERSION_MAJOR, _MINOR and _PATCH of
 * its version.h (a host built against another header can tell). Changes no state, never refused.
 */
ZELK_API void ZELK_VERSION(int32_t* major, int32_t* minor, int32_t* patch);

/*
 * Linux and WebAssembly extension. The longest distance between neighbouring points of one box
 * that X_SPARRAY would use for speed *speed (host length unit per second), in the host's length
 * unit: (speed / 1116.4000244140625 * 50) / 4000, computed exactly as the discretiser computes it
 * (the unit scale first, then the product, then the division): 0.0125 ft for 1116.4000244140625
 * ft/s, about 0.00381 m for 340.29 m/s. Changes no state.
 */
ZELK_API void ZELK_POINT_SPACING(const double* speed, double* spacing);

/*
 * Linux and WebAssembly extension. The name of the SPL map's kernel this process uses, as
 * ZELK_KERNEL takes it: "avx512", "avx2", "portable", "plain" ("half_turns" in the page's module).
 * The fastest the CPU and the operating system run, unless the environment variable ZELK_KERNEL
 * names another (Linux only; a name that is unknown or that cannot run gives one line on standard
 * error and the fastest). Written with its NUL into name[0 ... *size - 1], cut to fit; 16 bytes
 * always hold it. Changes no state.
 */
ZELK_API void ZELK_KERNEL_NAME(char* name, const int32_t* size);

/*
 * Linux and WebAssembly extension. *count = the number of source points X_SPARRAY's discretiser
 * gives the *nFaces face lengths faces[0 ... *nFaces - 1] (host length unit) at speed *speed (host
 * length unit per second), before a register's 4000 slots cut the list: for each face
 * int(face / spacing + 1), truncated toward zero, with the spacing of ZELK_POINT_SPACING; a face
 * whose count is below 1, not finite or beyond int32 gives none. The sum saturates at 2147483647;
 * *nFaces <= 0 gives 0. Computed by the discretiser's own routine. Changes no state.
 */
ZELK_API void ZELK_POINT_COUNT(const double* speed, const int32_t* nFaces, const double* faces, int32_t* count);

/*
 * Linux and WebAssembly extensions: the numbers a host derives from a design before it calls the
 * engine, computed once here for every host (the Python package and the page among them), with
 * the engine's own logarithms and powers: correctly rounded but for arguments within 2^-95 of a
 * rounding boundary, and the same bits on every CPU and in every build, where the C library's
 * pow and log are not (their last bit depends on the CPU's FMA and on the library). They read and
 * change no state, need no lock and are never refused.
 */
#define ZELK_BANDS_LIST 0         /* the table is given */
#define ZELK_BANDS_OCTAVE 1       /* octave bands at the given centres */
#define ZELK_BANDS_THIRD_OCTAVE 3 /* third-octave bands at the given centres */
#define ZELK_UNIT_METRE 0
#define ZELK_UNIT_FOOT 1

/*
 * The band table freqs (*nBands, *perBand), band index fastest, as X_CONTOUR_SPL reads it, and a
 * representative frequency centres (*nBands) of each band (Hz). *kind ZELK_BANDS_OCTAVE or
 * ZELK_BANDS_THIRD_OCTAVE: given holds *nBands centres; frequency k of band j is
 * centre * 2^(w ((k + 0.5) / perBand - 0.5)), w = 1 or 1/3 (the centre itself for one frequency a
 * band), and centres = given. ZELK_BANDS_LIST: given holds the table (band fastest), copied, and
 * centres[j] is the geometric mean of band j's frequencies above 0 (0 when it has none). Another
 * kind writes NaN; *nBands or *perBand <= 0 writes nothing.
 */
ZELK_API void ZELK_BAND_FREQUENCIES(const int32_t* kind, const int32_t* nBands, const int32_t* perBand,
                                    const double* given, double* freqs, double* centres);

/* freqs[i] = low * (high / low)^(i / (n - 1)), i = 0 ... *n - 1, both ends exact; *n < 2: nothing. */
ZELK_API void ZELK_EQ_FREQUENCIES(const int32_t* n, const double* low, const double* high, double* freqs);

/*
 * Fills the library's seven fields of *nBoxes box records (ZELK_BOX_RECORD_SIZE bytes apart; the
 * other bytes are left as they are) for an array aimed down by *tilt degrees, box i with face[i]
 * (length unit), splay[i] (degrees down from the box above), arc[i] (degrees), delayMs[i]
 * (milliseconds), gainDb[i] (dB) and on[i] (0: off): angleTerm1 = -tilt, angleTerm2 = -(the sum of
 * the splays down to box i, added from the top), boxDelay = delayMs / 1000, boxWeight =
 * 10^(gainDb / 20), boxActive = on != 0.
 */
ZELK_API void ZELK_BOX_RECORDS(const int32_t* nBoxes, const double* tilt, const double* face, const double* splay,
                               const double* arc, const double* delayMs, const double* gainDb, const int32_t* on,
                               unsigned char* records);

/*
 * Each box's axis for ZELK_CONTOUR_SPL_MODEL's axisDeg: axisDeg[i] = -tilt - (splay[0] + ... +
 * splay[i]) degrees from +x, the sum taken as ZELK_BOX_RECORDS takes it, so that it equals the
 * record's angleTerm1 + angleTerm2 bit for bit.
 */
ZELK_API void ZELK_BOX_AXES(const int32_t* nBoxes, const double* tilt, const double* splay, double* axisDeg);

/* amplitude[i] = 10^(db[i] / 20), and its inverse db[i] = 20 log10 |amplitude[i]|, for *n values. */
ZELK_API void ZELK_AMPLITUDE_OF_DB(const int32_t* n, const double* db, double* amplitude);
ZELK_API void ZELK_DB_OF_AMPLITUDE(const int32_t* n, const double* amplitude, double* db);

/*
 * *speed = the speed of sound in *unit (ZELK_UNIT_METRE or ZELK_UNIT_FOOT) per second at
 * *temperatureC degrees Celsius: 331.3 sqrt(1 + T / 273.15) m/s; with temperatureC null (or NaN),
 * 343 m/s. Feet divide metres by 0.3048. Another unit gives NaN.
 */
ZELK_API void ZELK_SPEED_OF_SOUND(const int32_t* unit, const double* temperatureC, double* speed);

/*
 * *temperatureC = the temperature at which the speed of sound is *speed (*unit per second), the
 * inverse of ZELK_SPEED_OF_SOUND: 273.15 ((c / 331.3)^2 - 1) degrees Celsius, c in m/s. Another
 * unit gives NaN.
 */
ZELK_API void ZELK_TEMPERATURE_OF_SPEED(const int32_t* unit, const double* speed, double* temperatureC);

/*
 * out[i] = values[i] (a length, or a length per second) given in *from expressed in *to: feet to
 * metres multiply by 0.3048, metres to feet divide by it (so 0.3048 m is 1 ft exactly); the same
 * unit copies. An unknown unit gives NaN. out may be values.
 */
ZELK_API void ZELK_CONVERT_LENGTH(const int32_t* n, const int32_t* from, const int32_t* to, const double* values,
                                  double* out);

/*
 * The samples of an audience line of *nPoints (x, y) corners (points, x first): every *step along
 * its length from the first corner (the length summed segment by segment, each segment's length
 * correctly rounded), plus the last corner when the length is not a whole number of steps (1e-9
 * of a step absorbs the rounding of the division), each raised by *height. *nSamples = their
 * count; s (distances along the line) and xy (x, y pairs) are written only when *capacity holds
 * them all, so a first call with *capacity 0 counts. Between corners a position is
 * slope (s - s_i) + p_i, slope = (p_{i+1} - p_i) / (s_{i+1} - s_i). *nSamples = -1, nothing
 * written, for fewer than 2 corners, a corner that is not finite, a step that is not finite and
 * above 0, or 2^31 samples or more.
 */
ZELK_API void ZELK_LINE_SAMPLES(const int32_t* nPoints, const double* points, const double* step,
                                const double* height, const int32_t* capacity, int32_t* nSamples, double* s,
                                double* xy);

/* Kinds of the venue's polylines for ZELK_VENUE_INSIDE. */
#define ZELK_VENUE_AUDIENCE 0 /* an audience line: the top of a floor, a tier or a deck */
#define ZELK_VENUE_SURFACE 1  /* a wall, a ceiling, a balcony front */

/*
 * The venue in the vertical section, as the tool and the page both take it. Its polylines:
 * *nLines of them, polyline k with corners[k] (x, y) corners, all corners in points (x first,
 * polyline after polyline), in the design's length unit.
 *
 * ZELK_VENUE_FLOOR: floor[i] = the height of the lowest segment of the polylines that spans x[i]
 * (i < *n), NaN where none does. Each segment is taken from its left end to its right end whatever
 * the line's direction and evaluated as ya + (x - xa) ((yb - ya) / (xb - xa)) in float64, its
 * ends exactly; a vertical segment spans only its own x, at its lower end.
 *
 * ZELK_VENUE_INSIDE: kinds[k] is ZELK_VENUE_AUDIENCE or ZELK_VENUE_SURFACE.
 *  - normals (null: not written): per segment of each surface, surface after surface in the
 *    order of points, the unit normal (x, y) toward its room side: the side facing *toward (x, y:
 *    the top of the first array), unless the point *offset off the segment's middle on that side
 *    lies under an audience line spanning it (a balcony soffit's upper side, inside the deck);
 *    then the other side. (0, 0) for a segment of no length. A surface's samples are taken on
 *    that side.
 *  - inside[i] (i < *n, null when *n is 0) = 1 when the receiver (xy[2 i], xy[2 i + 1]) lies
 *    inside the venue, 0 outside: below *floorY (the reflecting floor; floorY null: none), below
 *    the lowest audience line spanning its x when *belowLines is not 0 (ZELK_VENUE_FLOOR of the
 *    audience lines), or behind a surface's solid side: on the side of a segment away from its
 *    room side, square to the segment within its length, with no other polyline crossing the way
 *    to its foot on the segment (the inside of a deck between it and its soffit, above a ceiling,
 *    behind a back wall). A crossing is the model's occlusion's: strictly between the ends, 1e-6
 *    of the way kept clear at either end.
 * *status = 0; -1, nothing written, when *nLines or *n is negative, a polyline has fewer than 2
 * corners, a value given is not finite, or a kind is unknown. Reads and changes no state, never
 * refused.
 */
ZELK_API void ZELK_VENUE_FLOOR(const int32_t* nLines, const int32_t* corners, const double* points, const int32_t* n,
                               const double* x, double* floor, int32_t* status);
ZELK_API void ZELK_VENUE_INSIDE(const int32_t* nLines, const int32_t* corners, const int32_t* kinds,
                                const double* points, const double* toward, const double* offset,
                                const double* floorY, const int32_t* belowLines, const int32_t* n, const double* xy,
                                int32_t* inside, double* normals, int32_t* status);

/* ZELK_PLANE_GRID's and ZELK_PLANE_SAMPLES' *status. */
#define ZELK_PLANE_OK 0
#define ZELK_PLANE_BAD_INPUT -1   /* fewer than 3 corners, a value not finite, a step not above 0 */
#define ZELK_PLANE_ON_ONE_LINE 1  /* corners on one line: no area */
#define ZELK_PLANE_VERTICAL 2     /* a polygon standing upright: the plan view holds none of it */
#define ZELK_PLANE_NOT_FLAT 3     /* *faultCorner (1-based) lies off the plane of the others */
#define ZELK_PLANE_TOO_LARGE 4    /* a plan grid of 2^31 cells or more (its counts are written) */

/*
 * Linux and WebAssembly extension: an audience area in three dimensions, as the tool and the page
 * both sample it. *nCorners (x, y, z) corners (x along the room, y up, z across; corners, x
 * first), in order around a flat polygon that is not vertical, in the design's length unit.
 *
 * ZELK_PLANE_GRID: checks the corners and lays out the plan grid. The polygon's normal by
 * Newell's sums over the edges in order (not of unit length; turned so that its y is above 0):
 * a corner whose distance from the plane through the first corner exceeds 1e-6 of the polygon's
 * size (its largest extent from the first corner along an axis) is off the plane, and the polygon
 * is vertical when the normal's y is at most 1e-6 of its length. The plan grid: cells of *step
 * from the lowest x and z of the corners until one reaches the highest (1e-9 of a step absorbs the
 * division's rounding), at least one per axis, their centres x0 + i step (i < nx) and
 * z0 + j step (j < nz), nx and nz counted as a grid's receivers from the first centre to the last.
 * Writes grid[0 ... 4] = the normal (x, y, z), x0, z0 and counts[0 ... 1] = nx, nz (-1 for a
 * count of 2^31 or more); *faultCorner = the corner off the plane, else 0.
 *
 * ZELK_PLANE_SAMPLES: the cells whose centre lies inside the polygon's plan (the even-odd rule on
 * (x, z), an edge crossing a row at (xj - xi) (z - zi) / (zj - zi) + xi, a centre to the left of
 * it counted), z rows then x fastest: inside[i + j nx] = 1 inside, 0 outside (nx nz bytes, always
 * written when *status is ZELK_PLANE_OK), *nSamples = their count, and, only when *capacity holds
 * them all, xyz = each sample (x, y, z) with y the polygon's height there plus *height:
 * y0 - (nx (x - x0) + nz (z - z0)) / ny + *height, (x0, y0, z0) the first corner and (nx, ny, nz)
 * the normal. So a first call with *capacity 0 counts. Float64 arithmetic in this order, so that
 * every CPU gives the same bits.
 *
 * *status ZELK_PLANE_OK, or the fault: then nothing else is written but ZELK_PLANE_GRID's
 * *faultCorner, and its grid and counts for ZELK_PLANE_TOO_LARGE. Reads and changes no state,
 * never refused.
 */
ZELK_API void ZELK_PLANE_GRID(const int32_t* nCorners, const double* corners, const double* step, double* grid,
                              int32_t* counts, int32_t* faultCorner, int32_t* status);
ZELK_API void ZELK_PLANE_SAMPLES(const int32_t* nCorners, const double* corners, const double* step,
                                 const double* height, const int32_t* capacity, unsigned char* inside,
                                 int32_t* nSamples, double* xyz, int32_t* status);

/* Bytes that always hold a label of ZELK_BAND_LABEL, its closing NUL included. */
#define ZELK_BAND_LABEL_SIZE 64

/*
 * Linux and WebAssembly extension. The label of a band, as the maps, their files and CSV columns
 * and the optimiser's list of bands name it, from its frequencies in Hz: with last null, the band
 * of the one frequency *first (a nominal centre, or a listed band of one frequency): "1 kHz",
 * "31.5 Hz"; else the band listed from *first to *last: "900 Hz" U+2013 "1.1 kHz" (an en dash). A
 * frequency is rounded to three significant digits (to nearest, ties to even: 1125 Hz is
 * "1.12 kHz") and written as C's "%g" writes the rounded value, in kHz from 1000 Hz; -0 is "0 Hz".
 * Writes UTF-8 text and a closing NUL into label[0 ... *size - 1], cut to fit (nothing when
 * *size <= 0); ZELK_BAND_LABEL_SIZE bytes always hold it. Changes no state.
 */
ZELK_API void ZELK_BAND_LABEL(const double* first, const double* last, char* label, const int32_t* size);

/*
 * Linux and WebAssembly extension. Copies register *regIndex (1 ... 4) as stored: *inUse (1 once
 * X_SPARRAY stored an array, 0 after X_SPARRAYINIT), then the fields of its 4000 slots, in slot
 * order, into six arrays of 4000 elements each: xPos, yPos (host length unit), weight (linear),
 * delay (seconds), boxNumber (1 for the first box) and active (0 off). The slots after the last
 * point of the list are copied as stored too: inactive, with the stale fields of an earlier list.
 * A number outside 1 ... 4: *inUse = 0 and nothing else is written. Changes no state.
 */
ZELK_API void ZELK_GET_REGISTER(const int32_t* regIndex, int32_t* inUse, double* xPos, double* yPos,
                                double* weight, double* delay, int32_t* boxNumber, int32_t* active);

/*
 * Linux extension. Coverage figures of audience lines: per line and band the mean, the
 * (population) standard deviation, the spread (90th minus 10th percentile, linear interpolation
 * between order statistics at (n - 1) p), the lowest and highest level, and the least-squares
 * slope of level against log2 of the distance from refXY (dB per doubling; NaN when all samples
 * of the line lie at one distance).
 *   nSamples, nBands  counts (nothing is written when nBands or nLines is 0 or less)
 *   sampleXY    nSamples float32 (x, y) pairs, host length unit, as the map's receivers
 *   sampleLine  nSamples line numbers 1 ... nLines; a sample of another number counts nowhere
 *   lineWeight  nLines weights for the overall figure (0 leaves a line out of it)
 *   refXY       2 float64: the point the distances are measured from
 *   levels      (nSamples, nBands) dB, as X_CONTOUR_SPL writes them
 *   figures     (6, nLines, nBands): mean, std, spread, min, max, slope of line i in band j at
 *               6 (i - 1) + 6 nLines (j - 1)
 *   overall     6: the weighted figure: mean, std, spread and slope averaged over lines and bands
 *               (each line with its weight, every band equally), min and max over every sample
 */
ZELK_API void ZELK_COVERAGE(const int32_t* nSamples, const int32_t* nBands, const float* sampleXY,
                            const int32_t* sampleLine, const int32_t* nLines, const double* lineWeight,
                            const double* refXY, const double* levels, double* figures, double* overall);

/* The optimiser's *status (ZELK_OPTIMISE_RUN and the other operations on its record, below). */
#define ZELK_OPTIMISE_DONE 0
#define ZELK_OPTIMISE_STOPPED 1   /* the progress callback or the budget ended it; best so far written */
#define ZELK_OPTIMISE_BAD_INPUT 2 /* a count, the speed or a tilt range that cannot be used, or a speed, slope,
                                     splay, hang point, tilt, reference point, line weight, sample position,
                                     band frequency or box face, arc, delay or weight that is not finite,
                                     a line weight below 0 or above 1e100, no weight on the lines of the samples, a
                                     slope beyond 1000 dB per doubling, or any other problem whose
                                     objective comes out not finite; nothing written */
#define ZELK_OPTIMISE_NO_MEMORY 3 /* "Not enough memory for this call"; nothing written */
#define ZELK_OPTIMISE_EVALUATION_FAILED 4 /* the record's evaluate returned non-zero or wrote an objective
                                             that is not finite; nothing written */

/* Called after each batch of evaluations; a non-zero return stops the search. */
typedef int32_t (*ZelkOptimiseProgress)(int32_t evaluations, double best, void* user);

/*
 * Linux and WebAssembly extension: the extended SPL map. The parameter record says what the
 * model adds to X_CONTOUR_SPL's free-field omnidirectional points; a record of zeros (with its
 * version set) is X_CONTOUR_SPL itself, bit for bit.
 */
#define ZELK_MODEL_VERSION 2

/* Directivity of an array's boxes. */
#define ZELK_OMNI 0     /* every direction alike */
#define ZELK_CARDIOID 1 /* amplitude (1 + cos phi) / 2, phi the angle from the box's axis */
#define ZELK_POLAR 2    /* a measured polar table per band, linear in angle between its rows */

/* How the air's absorption enters. */
#define ZELK_AIR_OFF 0
#define ZELK_AIR_COEFFICIENTS 1 /* airDbPerUnit per frequency cell */
#define ZELK_AIR_CONDITIONS 2   /* from temperatureC, humidityPct, pressureKpa (ISO 9613-1) */

/* What one register's array adds. Arrays are the host's, first index fastest. */
typedef struct ZelkRegisterModel {
  int32_t directivity;         /* ZELK_OMNI, ZELK_CARDIOID or ZELK_POLAR */
  int32_t nBoxes;              /* boxes described; every active point's box number lies in 1 ... nBoxes */
  const double* axisDeg;       /* nBoxes: each box's axis, degrees from +x toward +y; not read for omni */
  const double* sensitivityDb; /* (nBoxes, nBands): dB SPL at 1 m on axis of the box alone, or null */
  int32_t nPolarAngles;        /* ZELK_POLAR: rows of the table, at least 2 */
  const double* polarAngleDeg; /* nPolarAngles degrees from the axis, rising from -180 to 180, positive toward +y,
                                  each a whole number of hundredths of a degree */
  const double* polarDb;       /* (nPolarAngles, nBands): level against angle, dB */
} ZelkRegisterModel;

typedef struct ZelkModel {
  int32_t version;             /* ZELK_MODEL_VERSION */
  int32_t air;                 /* ZELK_AIR_OFF, ZELK_AIR_COEFFICIENTS or ZELK_AIR_CONDITIONS */
  const double* airDbPerUnit;  /* ZELK_AIR_COEFFICIENTS: (nBands, nFreqs) dB per length unit, >= 0 */
  double temperatureC;         /* ZELK_AIR_CONDITIONS: degrees Celsius, -60 ... 120 */
  double humidityPct;          /*   relative humidity, 0 ... 100 % */
  double pressureKpa;          /*   atmospheric pressure, kPa, 10 ... 200 (where the formulas hold) */
  double metresPerUnit;        /* the host unit in metres (1 or 0.3048): needed for conditions and calibration */
  int32_t floor;               /* 1: a flat reflecting floor, 0: none */
  double floorY;               /* its height, host length unit */
  const double* floorReflection; /* nBands pressure reflection factors, 0 ... 1 */
  ZelkRegisterModel registers[4];
  /* Version 2 on (a record of version 1 ends here and has no solid lines): */
  int32_t nSolidLines;         /* polylines that sound does not pass (0: no occlusion) */
  const int32_t* solidPoints;  /* nSolidLines: the points of each line, at least 2 */
  const double* solidXY;       /* the (x, y) points of every line, one line after the other, host length unit */
} ZelkModel;

/*
 * The SPL map of X_CONTOUR_SPL (same arguments after the record, same conventions) with the
 * model's options. Each term's amplitude is multiplied by the cardioid factor or the polar
 * table's level at the angle of the path from its box's axis, by the box's calibration (the
 * factor making the box alone read its sensitivity - 20 log10(r / 1 m) far out on its axis: with
 * every box calibrated the levels are dB SPL re 20 uPa), and by 10^(-alpha d / 20) for the air,
 * d the path length. A floor adds every point's image (mirrored in y = floorY, its axis
 * mirrored, times the band's reflection factor) as a source of its own; a receiver below the
 * floor reads -600. A path from a point (or its image) to a receiver that crosses a solid line is
 * shadowed: it is diffracted over the blocking lines' ends after the barrier term of ISO 9613-2,
 * 10 log10(3 + 20 z / lambda) dB (z the detour over the ends, at most 20 dB, 25 dB where several
 * lines block), with the phase of the path over the ends; paths in clear view are unchanged bit
 * for bit, and a record without solid lines is the map without occlusion bit for bit. A line in
 * the floor's plane is the floor: the image's path that meets it there is its reflection, not a
 * shadow. A record that cannot be used shows one message under "spModel" and writes
 * nothing: "Model record missing" (a null record), "Model version not supported", "Air absorption
 * settings out of range", "Metres per length unit missing", "Floor height or reflection out of
 * range", "Unknown directivity or box axis missing", "Polar table angles must
 * rise from -180 to 180 in hundredths of a degree", "A point's box has no model
 * entry", "Polar or sensitivity level out of range" (a polar level or a sensitivity beyond 1000 dB
 * either way), "Solid lines missing, of fewer than 2 points or not finite".
 */
ZELK_API void ZELK_CONTOUR_SPL_MODEL(const ZelkModel* model, const int32_t* nRecv, const int32_t* nBands,
                                     const int32_t* nFreqs, const float* recvXY, const double* bandFreqs,
                                     double* splOut);

/*
 * The EQ curve of X_STACKEQ (same arguments after the record, same conventions) on the extended
 * model: the level of register regIndex alone at the position (rounded to float32, as the map's
 * receivers are) from ZELK_CONTOUR_SPL_MODEL, one band per frequency and one more at 981.4453125
 * Hz (bin 67's frequency), which is the reference: each entry is the reference level minus the
 * level at the frequency, kept as float32, then smoothed as X_STACKEQ smooths. The record's
 * per-band arrays (the floor's reflection, the boxes' sensitivities, the polar tables' columns)
 * have nEqFreqs + 1 entries: one per frequency, the reference's last. A frequency that is not a
 * number gives 0. Its messages are those of both operations.
 */
ZELK_API void ZELK_STACKEQ_MODEL(const ZelkModel* model, const int32_t* regIndex, const int32_t* nEqFreqs,
                                 const int32_t* smoothWidth, const double* speed, const double* listenPos,
                                 const double* eqFreqs, double* eqOut);

/*
 * The air's attenuation coefficient after ISO 9613-1, dB per metre, at n frequencies (Hz) for one
 * temperature (degrees Celsius), relative humidity (%) and pressure (kPa). Conditions the
 * formulas cannot take (see ZELK_CONTOUR_SPL_MODEL) give NaN.
 */
ZELK_API void ZELK_AIR_ATTENUATION(const int32_t* n, const double* freqs, const double* temperatureC,
                                   const double* humidityPct, const double* pressureKpa, double* dbPerMetre);

/* The A-weighting (IEC 61672-1) at n frequencies, dB (0 at 1 kHz; -600 at 0 Hz and wherever it falls
   below -600 dB, far below or above the audible range; NaN for NaN). */
ZELK_API void ZELK_A_WEIGHTING(const int32_t* n, const double* freqs, double* weightDb);

/*
 * The broadband level of each receiver: 10 log10 of the sum over the bands of
 * 10^((level + weight) / 10), levels (nRecv, nBands) as X_CONTOUR_SPL writes them, weightsDb
 * nBands dB added to each band (null: none; ZELK_A_WEIGHTING at the band centres gives the
 * A-weighted level), out nRecv dB. Bands at -600 add nothing; no band with sound gives -600.
 */
ZELK_API void ZELK_BROADBAND(const int32_t* nRecv, const int32_t* nBands, const double* levels,
                             const double* weightsDb, double* out);

/*
 * Linux and WebAssembly extension: the SPL map in three dimensions. Receivers are (x, y, z)
 * float32 triples: x along the room, y up, z across. Each register's array keeps the points
 * X_SPARRAY made of it, in its own vertical plane, and the record places that plane: turned by
 * azimuthDeg about the vertical line through (pivotX, z), so that the point the array's list
 * puts at (px, py) lies at (pivotX + (px - pivotX) cos a, py, z + (px - pivotX) sin a). The
 * section's model (model, as ZELK_CONTOUR_SPL_MODEL takes it, or null for none) applies within
 * each array's plane unchanged: air, calibration, the floor's image in y, and the vertical
 * directivity over the path's projection on that plane (angle from the box's axis). The
 * horizontal directivity multiplies each term by its pattern at the path's bearing seen from
 * above (the angle from the array's aim toward +z of it): ZELK_OMNI, ZELK_CARDIOID
 * ((1 + cos) / 2 in amplitude) or ZELK_POLAR (a table as the vertical one's, angles positive
 * toward +z of the aim). Where the projection that defines an angle vanishes (a receiver level
 * with a point straight beside it, or straight above or below it) a cardioid gives 1/2 and a
 * table its level at 0 degrees. The model's solid lines stand for solids that run across the
 * room (each line extruded along z: a balcony deck, a ceiling, a wall spanning the width): a path
 * is shadowed where its projection on (x, y) crosses a line, and takes the section's barrier term
 * with the detour over the edge through the line's end parallel to z, the unfolded path
 * sqrt((|S E| + |E R|)^2 + (zS - zR)^2) (the legs projected on (x, y)) less the straight path,
 * and that path's phase. A receiver in an array's own plane (z equal to the array's, azimuth 0)
 * with horizontal ZELK_OMNI reads, bit for bit, what ZELK_CONTOUR_SPL_MODEL gives at (x, y),
 * shadows included.
 */
#define ZELK_MAP3D_VERSION 1

typedef struct ZelkPlacement {
  double z;                    /* lateral position of the array's plane at pivotX, length unit */
  double azimuthDeg;           /* degrees about the vertical; 0 aims along +x, positive turns +x toward +z */
  double pivotX;               /* x of the vertical line the plane turns about (the hang's x), length unit */
  int32_t horizontal;          /* ZELK_OMNI, ZELK_CARDIOID or ZELK_POLAR */
  int32_t nPolarAngles;        /* ZELK_POLAR: rows of the table, at least 2 */
  const double* polarAngleDeg; /* nPolarAngles degrees, rising from -180 to 180 in hundredths of a degree */
  const double* polarDb;       /* (nPolarAngles, nBands): level against angle, dB */
} ZelkPlacement;

typedef struct ZelkMap3d {
  int32_t version;             /* ZELK_MAP3D_VERSION */
  const ZelkModel* model;      /* the section's model, or null for the plain one */
  ZelkPlacement arrays[4];     /* register 1 first; those of empty registers are not read */
} ZelkMap3d;

/*
 * The map over recvXYZ (nRecv float32 (x, y, z) triples; x below -1000000 or NaN marks a blank
 * receiver, left as it was) with X_CONTOUR_SPL's other arguments and layout. A record that cannot
 * be used shows one message under "spModel" and writes nothing: "Map record version not
 * supported", "Array placement out of range" (z, azimuth or pivot not finite, an unknown
 * horizontal pattern), the model record's own messages, and its polar message for a horizontal
 * table.
 */
ZELK_API void ZELK_CONTOUR_SPL_3D(const ZelkMap3d* map, const int32_t* nRecv, const int32_t* nBands,
                                  const int32_t* nFreqs, const float* recvXYZ, const double* bandFreqs,
                                  double* splOut);

/*
 * Linux and WebAssembly extension: the splay optimiser, its problem in one versioned record
 * (ZelkOptimiseRecord). It chooses the tilt (within its range, on a 0.01 degree grid) and the
 * splay of every box (from splays) of the arrays flagged in optimise, and where the record frees
 * them each box's gain and delay, so that the levels at the audience samples in the given bands
 * follow a line of slope dB per doubling of distance from refXY, at the best offset in each band.
 * Its homogeneity J, in dB, with a_i = lineWeight of sample i's line / the number of samples of
 * that line, x_i = log2(distance of sample i from refXY, at least 1e-6):
 *   c_b = sum_i a_i (L_ib - slope x_i) / sum_i a_i,
 *   J   = sqrt( sum_b sum_i a_i (L_ib - slope x_i - c_b)^2 / (nBands sum_i a_i) ),
 * L_ib the level X_CONTOUR_SPL gives (ZELK_CONTOUR_SPL_MODEL with the record's model) at sample i
 * in band b for the design with the arrays in registers 1, 2, ... (at a plane's sample of a version
 * 3 record, ZELK_CONTOUR_SPL_3D's with the record's placements); the objective the search
 * minimises adds the level, tonal and spill terms of the record's fields below. No operation on
 * the record changes library state; each uses the record's threads (0: the hardware's), and no
 * result depends on their number.
 *
 * The design vector: a design is designLength doubles, the tilt of every array (nArrays, degrees),
 * then the splay of every box of array 1, 2, ... (degrees), then, only while some array's gain is
 * free, every box's gain (dB), then, only while some array's delay is free, every box's delay
 * (seconds): designLength = nArrays + nTotal (1 + anyGainFree + anyDelayFree), nTotal the sum of
 * nBoxes. Values of arrays whose variable is not free are not used (their records keep their own).
 */
#define ZELK_OPTIMISE_RECORD_VERSION 3 /* 2 is still read: its record ends at descendUser, without planes */

/* Evaluates a batch of the search's designs elsewhere. designs is (nDesigns, designLength)
   doubles, one design vector after the other; write objectives[nDesigns] exactly as
   ZELK_EVALUATE_DESIGNS gives them for the same record (always finite). Return 0; non-zero, or an
   objective that is not finite, stops the search (*status ZELK_OPTIMISE_EVALUATION_FAILED, nothing
   written). Called on the caller's thread, never
   concurrently. */
typedef int32_t (*ZelkEvaluateBatch)(int32_t nDesigns, int32_t designLength, const double* designs,
                                     double* objectives, void* user);

/* Runs a round of the search's descents elsewhere: starts is (nStarts, designLength) design
   vectors; write for each start k the end of ZELK_OPTIMISE_DESCEND from it with at most caps[k]
   evaluations (ends, same layout), its objective and the evaluations it used, exactly as
   ZELK_OPTIMISE_DESCEND gives them for the same record. Return 0; non-zero stops the search as
   evaluate's does. Called on the caller's thread, never concurrently. */
typedef int32_t (*ZelkDescendBatch)(int32_t nStarts, int32_t designLength, const double* starts, const int32_t* caps,
                                    double* ends, double* objectives, int32_t* evaluations, void* user);

typedef struct ZelkOptimiseRecord {
  int32_t version;                 /* ZELK_OPTIMISE_RECORD_VERSION */
  /* The arrays. */
  double speed;                    /* speed of sound, host length unit per second */
  int32_t nArrays;                 /* 1 ... 4, in registers 1, 2, ... in order */
  const int32_t* nBoxes;           /* nArrays: the boxes of each array */
  const unsigned char* boxes;      /* every array's box records, array 1's first, ZELK_BOX_RECORD_SIZE bytes
                                      apart; their angle terms are ignored (the design's angles replace them) */
  const double* hangXY;            /* (2, nArrays): the top of each array, host length unit */
  const int32_t* optimise;         /* nArrays flags: 0 keeps the array as the design hangs it */
  const double* tiltRange;         /* (2, nArrays): lowest, highest tilt, degrees; equal values keep that tilt */
  /* The audience, as for ZELK_COVERAGE. */
  int32_t nSamples;
  const float* sampleXY;
  const int32_t* sampleLine;
  int32_t nLines;
  const double* lineWeight;
  const double* refXY;
  /* The bands that count, (nBands, nFreqs) Hz, laid out as X_CONTOUR_SPL's. */
  int32_t nBands;
  int32_t nFreqs;
  const double* bandFreqs;
  double slope;                    /* the target line, dB per doubling of distance */
  int32_t nSplays;                 /* the rigging's allowed splays, degrees */
  const double* splays;
  int32_t threads;                 /* the library's evaluation: 0 the hardware's count */
  int32_t maxEvaluations;          /* 0 or less: 20000 */
  /* Free gain and delay of the optimised arrays, each array's grid lowest, lowest + step, ...
     within [lowest, highest]; at most 1000 values; a step of 0: not free (then the range is not
     read). A gain sets the box's amplitude to 10^(dB / 20) with the sign of its record's weight
     (a box of reversed polarity stays reversed, a silent one stays silent). */
  const double* gainRange;         /* null, or (3, nArrays): lowest, highest, step, dB */
  const double* delayRange;        /* null, or (3, nArrays): lowest, highest, step, seconds */
  /* null: the plain map's levels (X_CONTOUR_SPL); else the extended map's of this model, so that
     the objective is that of the model the host maps with. Each candidate design's box axes
     follow its own angles (the model's axisDeg is not read); a register's sensitivityDb must
     cover its array's boxes. A model that cannot be used shows its "spModel" message and gives
     *status ZELK_OPTIMISE_BAD_INPUT. */
  const ZelkModel* model;
  ZelkOptimiseProgress progress;   /* may be null; called after each batch of evaluations */
  void* progressUser;
  ZelkEvaluateBatch evaluate;      /* null: the library evaluates on its threads */
  void* evaluateUser;
  /* The objective: total = J + levelPenalty + tonalWeight * tonal + spill, in dB (docs/optimiser.md).
     levelReferenceDb: the audience mean level (dB) that a design's mean is compared with; NaN:
     ZELK_OPTIMISE_RUN takes it from its baselines (ZELK_OPTIMISE_REFERENCE), and
     ZELK_EVALUATE_DESIGNS and ZELK_OPTIMISE_DESCEND leave the level term out. A record with
     evaluate or descend set needs it finite, so that the designs evaluated elsewhere pay the same.
     A mean more than maxLevelLossDb (>= 0) below it costs 10 per dB beyond. tonalWeight (>= 0)
     weighs the spread of the bands' differences over the samples. */
  double levelReferenceDb;
  double maxLevelLossDb;
  double tonalWeight;
  /* Surfaces to avoid: nSpill points (x, y float32 pairs) each on surface spillSurface[k] (1 ...
     nSurfaces); a surface's mean dB above the audience's mean less avoidMarginDb costs
     surfaceAvoid[s] (>= 0) per dB. nSpill 0: no spill term. */
  double avoidMarginDb;
  int32_t nSpill;
  const float* spillXY;
  const int32_t* spillSurface;
  int32_t nSurfaces;
  const double* surfaceAvoid;
  /* The rigging: monotone (1) keeps the splays of boxes 2 ... n of every optimised array
     non-decreasing from top to bottom; channel: null (a channel per box) or nTotal numbers, each
     box's amplifier channel within its array (1 for its first box, each next box the same or one
     more), whose boxes share one free gain and one free delay. */
  int32_t monotone;
  const int32_t* channel;
  ZelkDescendBatch descend;        /* null: the descents run here */
  void* descendUser;
  /* Version 3 on (a record of version 2 ends above and has no planes): the planes' samples, an
     audience in three dimensions. nPlaneSamples float32 (x, y, z) triples at planeSampleXYZ (x
     along the room, y up, z across; every one finite: samples outside the venue are not passed),
     each of the "line" planeSampleLine[k] (1 ... nLines: a plane is one more entry of lineWeight,
     its samples sharing its weight, and the counts N of a_i take both lists), mapped as
     ZELK_CONTOUR_SPL_3D maps them for each candidate design: the arrays placed by map3d's
     placements (those of arrays 1 ... nArrays read; its model is not read: the record's model,
     solid lines included, maps the planes as it maps the lines, and null maps them with none of
     its options). The planes' samples follow the lines' in every sum of the objective. Their x_i
     is log2 of the distance in three dimensions from (refXY[0], refXY[1], refZ), at least 1e-6
     (the lines keep the distance in the section from refXY). nPlaneSamples 0: no planes, and
     map3d, the two arrays and refZ are not read (the objective of the version 2 record, bit for
     bit). A placement that ZELK_CONTOUR_SPL_3D refuses shows its message and, like a sample that
     is not finite, a plane line out of 1 ... nLines or a refZ that is not finite, gives *status
     ZELK_OPTIMISE_BAD_INPUT. */
  const ZelkMap3d* map3d;
  int32_t nPlaneSamples;
  const float* planeSampleXYZ;
  const int32_t* planeSampleLine;
  double refZ;                     /* the z of the distances' reference point (the first array's), length unit */
} ZelkOptimiseRecord;

/* The engine's own values of ZelkOptimiseRecord's objective fields (its evaluator's defaults),
   for a host without settings of its own. */
#define ZELK_DEFAULT_MAX_LEVEL_LOSS_DB 3.0
#define ZELK_DEFAULT_TONAL_WEIGHT 0.5
#define ZELK_DEFAULT_AVOID_MARGIN_DB 6.0

/* The objective's terms of a design, 7 doubles in this order (ZELK_OPTIMISE_TERMS). */
#define ZELK_TERM_HOMOGENEITY 0 /* J, dB */
#define ZELK_TERM_MEAN_DB 1     /* the audience's weighted mean level over the bands, dB */
#define ZELK_TERM_LEVEL_LOSS 2  /* levelReferenceDb - mean, dB (NaN without a reference) */
#define ZELK_TERM_LEVEL_PENALTY 3
#define ZELK_TERM_TONAL 4       /* the spread of the bands' differences, dB (before tonalWeight) */
#define ZELK_TERM_SPILL 5       /* the surfaces' weighted dB above the audience's mean less the margin */
#define ZELK_TERM_TOTAL 6       /* the objective the search minimises */
#define ZELK_TERM_COUNT 7

/*
 * The search of the record's problem: coordinate descents from three baselines, then restarts.
 *   tilt        nArrays degrees, positive down: in the design's, out the chosen
 *   splay       nTotal degrees, each box's angle below the one above (box 1: below the tilt): in
 *               the design's, out the chosen
 *   gainDb, delay  null, or nTotal values, in the design's (each box's own gain in dB and delay in
 *               seconds; a free variable needs them, finite), out the chosen ones (changed only on
 *               arrays where the variable is free)
 *   objectives  5: the objective of the design as given; of the three baselines (the design's
 *               angles, a constant splay of the same total, geometric aiming, each snapped to
 *               splays); of the result
 *   evaluations designs evaluated; status ZELK_OPTIMISE_*
 * *status ZELK_OPTIMISE_EVALUATION_FAILED when evaluate returned non-zero (*evaluations 0, nothing
 * else written); ZELK_OPTIMISE_BAD_INPUT for a null record or a version, count, range or step that
 * cannot be used, and for the problems listed at ZELK_OPTIMISE_BAD_INPUT (nothing written).
 */
ZELK_API void ZELK_OPTIMISE_RUN(const ZelkOptimiseRecord* record, double* tilt, double* splay, double* gainDb,
                                double* delay, double* objectives, int32_t* evaluations, int32_t* status);

/*
 * The objective of each of *nDesigns design vectors (layout above, one after the other) for the
 * record's problem, on the record's threads: the same bits as the search's own evaluation of that
 * design, whatever the thread count or how designs are grouped into calls. progress, evaluate
 * and maxEvaluations are not read. *status ZELK_OPTIMISE_DONE, ZELK_OPTIMISE_BAD_INPUT (a null
 * record or one that ZELK_OPTIMISE_RUN refuses, and a value of a design, or an objective, that is
 * not finite; nothing written) or ZELK_OPTIMISE_NO_MEMORY.
 */
ZELK_API void ZELK_EVALUATE_DESIGNS(const ZelkOptimiseRecord* record, const int32_t* nDesigns,
                                    const double* designs, double* objectives, int32_t* status);

/*
 * The objective's terms (ZELK_TERM_COUNT doubles each, ZELK_TERM_* order) of each of *nDesigns
 * design vectors, as ZELK_EVALUATE_DESIGNS evaluates them (its total is their objective). *status
 * as ZELK_EVALUATE_DESIGNS.
 */
ZELK_API void ZELK_OPTIMISE_TERMS(const ZelkOptimiseRecord* record, const int32_t* nDesigns, const double* designs,
                                  double* terms, int32_t* status);

/*
 * The level term's reference of the record's problem for the design's own values (tilt, splay,
 * gainDb, delay as ZELK_OPTIMISE_RUN takes them in): the highest audience mean level of the
 * search's three baselines with every free gain at the top of its range, dB. *status as
 * ZELK_OPTIMISE_RUN (ZELK_OPTIMISE_DONE when written).
 */
ZELK_API void ZELK_OPTIMISE_REFERENCE(const ZelkOptimiseRecord* record, const double* tilt, const double* splay,
                                      const double* gainDb, const double* delay, double* referenceDb,
                                      int32_t* status);

/*
 * The search's descents, one from each of *nStarts design vectors, each with at most caps[k]
 * evaluations (at least 1): ends (same layout), objectives and evaluations of each; the same
 * bits wherever and on however many threads they run (descend of the record does this
 * elsewhere). progress, evaluate and descend are not read. *status as ZELK_EVALUATE_DESIGNS.
 */
ZELK_API void ZELK_OPTIMISE_DESCEND(const ZelkOptimiseRecord* record, const int32_t* nStarts, const double* starts,
                                    const int32_t* caps, double* ends, double* objectives, int32_t* evaluations,
                                    int32_t* status);

/*
 * Linux and WebAssembly extension: the layouts of the records above as this library lays them out
 * (the Linux library's 64-bit layout, the WebAssembly module's 32-bit one), so that a host that
 * writes a record through its own copy of the layout can check that copy against the engine.
 * Returns the byte offset of field within the record named record, or the record's size in bytes
 * (padding included) when field is null or ""; -1 when the record or the field is unknown (or
 * record is null). Records: "ZelkModel", "ZelkRegisterModel", "ZelkOptimiseRecord",
 * "ZelkPlacement", "ZelkMap3d" (fields: the C member names, e.g. "nSolidLines", "registers", the
 * offset of an array member being that of its first element) and "ZelkBoxRecord" (size
 * ZELK_BOX_RECORD_SIZE; fields "faceLength", "arcAngle", "angleTerm1", "angleTerm2", "delay",
 * "weight", "active": the ZELK_BOX_* offsets). Both strings end at their NUL and are compared
 * exactly (case counts). Unlike the operations above, its arguments are plain values and it
 * returns its answer. Reads and changes no state, needs no lock and is never refused.
 */
ZELK_API int32_t ZELK_RECORD_LAYOUT(const char* record, const char* field);
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZELK_EXPORTS_H */
