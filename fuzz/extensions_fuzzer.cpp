// Drives the extensions of the Linux library and the WebAssembly module (extension_calls.h) with
// any values, non-finite and extreme ones included, and checks after every call what each one
// promises its host:
//  - no access outside the host's arrays (each exactly as long as the call may use) and no cell
//    written that the call does not own; the caller's floating-point environment handed back;
//  - a record that cannot be used: its one message (the map's "spModel" texts) or status, and
//    nothing written;
//  - the extended map: every cell of a receiver that is not blank written, never NaN (geometry
//    that is not finite reads -600); a record that adds nothing is X_CONTOUR_SPL bit for bit;
//  - the map in three dimensions, solid lines included: likewise, and with every receiver and
//    array in one plane (azimuth 0, horizontally omni) the extended map's bits (X_CONTOUR_SPL's
//    without a record);
//  - labels NUL-terminated within the caller's size, cut at a character's boundary, a prefix of
//    the whole label; air coefficients NaN exactly where the conditions cannot be used;
//  - the optimiser: a status of the header's, nothing written unless it is DONE or STOPPED, then
//    finite objectives, the result no worse than each baseline, the chosen splays from the list,
//    and the same bits from an evaluation called back through ZELK_EVALUATE_DESIGNS as in process.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "arraymodel/box_record.h"
#include "boundary/library_state.h"
#include "boundary/model_record.h"
#include "fuzz/extension_calls.h"
#include "fuzz/host_watch.h"
#include "prediction/model/air_absorption.h"
#include "prediction/model/spl_model.h"
#include "support/fixtures.h"
#include "zelk/exports.h"

namespace zelk::fuzz {
namespace {

// One input makes at most twelve calls. The library is reset once per input, not between calls, so
// points stored by one call are still there for the maps and register reads of later ones.
inline constexpr int kMaxCallsPerInput = 12;

// Results are compared by their bits because == would take 0.0 and -0.0 as equal and a NaN as
// different from itself. memcpy is the defined way to read them.
uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// A cell the library has not written: a signalling-NaN pattern no result takes.
constexpr uint64_t kUnwrittenBits = 0x7FF4'5A45'4C4B'4558ull;
double Unwritten() {
  double v;
  std::memcpy(&v, &kUnwrittenBits, sizeof v);
  return v;
}
// The mark is itself a NaN, so == would never find it; only the bit pattern tells an untouched
// cell from a NaN the library wrote.
bool IsUnwritten(double v) { return Bits(v) == kUnwrittenBits; }

// The array holds exactly values.size() elements with no slack, so a read past the data the host
// passed leaves the array.
template <typename T>
HostArray<T> HostCopy(const std::vector<T>& values) {
  HostArray<T> a(values.size());
  std::copy(values.begin(), values.end(), a.data());
  return a;
}

// Every cell starts as the unwritten mark, so after a call each one shows by itself whether the
// library wrote it. Checks for "nothing written" and for "all written" both rest on this.
HostArray<double> Outputs(std::size_t n) {
  HostArray<double> a(n);
  for (std::size_t i = 0; i < n; ++i) a[i] = Unwritten();
  return a;
}

// The library takes coordinates in single precision. Checks made after a call must read these
// narrowed values and not the doubles they came from, since the library decided on the narrowed
// ones.
HostArray<float> AsFloats(const std::vector<double>& values) {
  HostArray<float> a(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) a[i] = static_cast<float>(values[i]);
  return a;
}

// The comparison is negated so that a NaN counts as blank too: x < -1000000 would be false for it.
// Exactly -1000000 is not blank, while -1000001 and minus infinity are.
bool Blank(float x) { return !(x >= -1000000.0f); }

// ---- X_SPARRAY, for the points ---------------------------------------------------------------

void RunStore(const StoreCall& c, uint8_t fp) {
  const ArrayCall& a = c.array;
  // Records are supplied only for a register of 1 to 4 and a positive box count. In other cases
  // the array is empty, so a call that looked at a record before refusing its arguments would read
  // outside it.
  const std::size_t n = a.nBoxes > 0 && a.regIndex >= 1 && a.regIndex <= 4 ? static_cast<std::size_t>(a.nBoxes) : 0;
  HostArray<unsigned char> records(n * kBoxRecordSize);
  for (std::size_t b = 0; b < n; ++b) {
    // The specs are used in rotation when there are more boxes than specs: with 3 specs and 5
    // boxes the boxes take specs 0, 1, 2, 0, 1.
    WriteBoxRecord(records.data() + b * kBoxRecordSize, a.boxSpecs[b % a.boxSpecs.size()].Record());
  }
  CallAsHost(fp, "X_SPARRAY", [&] {
    X_SPARRAY(&a.speed, &a.regIndex, &a.nBoxes, records.data(), &a.xStart, &a.yStart);
  });
  TakeMessages();  // its messages are the exports target's to check
}

// ---- ZELK_CONTOUR_SPL_MODEL ------------------------------------------------------------------

bool IsModelMessage(const Message& m) {
  // The texts are matched whole and exactly, so rewording one in the library needs the same change
  // here, or a proper refusal is reported as a failure.
  static const char* const texts[] = {"Model record missing",
                                      "Model version not supported",
                                      "Air absorption settings out of range",
                                      "Metres per length unit missing",
                                      "Floor height or reflection out of range",
                                      "Unknown directivity or box axis missing",
                                      "Polar table angles must rise from -180 to 180 in hundredths of a degree",
                                      "A point's box has no model entry",
                                      "Polar or sensitivity level out of range",
                                      "Solid lines missing, of fewer than 2 points or not finite"};
  if (m.caption != "spModel") return false;
  for (const char* t : texts) {
    if (m.text == t) return true;
  }
  return false;
}

void RunModelMap(const ModelMapCall& c, uint8_t fp) {
  // The record the holder hands out belongs to it, so the holder has to live until the last call
  // that is given the pointer. get() can be null, which stands for a host that passes no record.
  const ModelHolder holder(c.model);
  const std::size_t nRecv = Size(c.nRecv), nBands = Size(c.nBands);
  HostArray<float> recv = AsFloats(c.recv);
  HostArray<double> freqs = HostCopy(c.freqs);
  // Levels are stored band after band: receiver i of band j is at i + j * nRecv, both counted from
  // 0. With 3 receivers and 2 bands, the second receiver's level in the second band is cell 1 + 1
  // * 3 = 4.
  HostArray<double> out = Outputs(nRecv * nBands);
  CallAsHost(fp, "ZELK_CONTOUR_SPL_MODEL", [&] {
    ZELK_CONTOUR_SPL_MODEL(holder.get(), &c.nRecv, &c.nBands, &c.nFreqs, recv.data(), freqs.data(), out.data());
  });
  const std::vector<Message> messages = TakeMessages();
  // A message means the call refused. It must then be the only one, be one of the known texts, and
  // leave every output cell with its mark; the checks on levels further down are for accepted
  // calls only.
  if (!messages.empty()) {
    ZELK_FUZZ_REQUIRE(messages.size() == 1 && IsModelMessage(messages[0]),
                      "ZELK_CONTOUR_SPL_MODEL: %zu messages, the first \"%s\" under \"%s\"", messages.size(),
                      messages[0].text.c_str(), messages[0].caption.c_str());
    for (std::size_t i = 0; i < out.size(); ++i) {
      ZELK_FUZZ_REQUIRE(IsUnwritten(out[i]), "ZELK_CONTOUR_SPL_MODEL wrote cell %zu after \"%s\"", i,
                        messages[0].text.c_str());
    }
    return;
  }
  // No message means the record was accepted, so it has to be present and of the current version.
  // This catches a record that is silently taken when it should have been refused.
  ZELK_FUZZ_REQUIRE(holder.get() != nullptr && holder.model.version == ZELK_MODEL_VERSION,
                    "ZELK_CONTOUR_SPL_MODEL took a record that is none or of another version");
  for (std::size_t i = 0; i < nRecv; ++i) {
    for (std::size_t j = 0; j < nBands; ++j) {
      const double level = out[i + j * nRecv];
      // Only the x coordinate makes a receiver blank. Its cells belong to the host and must keep
      // what they held, in every band.
      if (Blank(recv[2 * i])) {
        ZELK_FUZZ_REQUIRE(IsUnwritten(level), "ZELK_CONTOUR_SPL_MODEL wrote cell (%zu, %zu) of a blank receiver",
                          i + 1, j + 1);
        continue;
      }
      // This test comes before the NaN test because the mark is a NaN too; the other way round, a
      // cell that was skipped would be reported as a NaN result.
      ZELK_FUZZ_REQUIRE(!IsUnwritten(level), "ZELK_CONTOUR_SPL_MODEL left cell (%zu, %zu) unwritten", i + 1, j + 1);
      ZELK_FUZZ_REQUIRE(!std::isnan(level), "ZELK_CONTOUR_SPL_MODEL: NaN at receiver %zu (%.9g, %.9g) band %zu",
                        i + 1, recv[2 * i], recv[2 * i + 1], j + 1);
    }
  }
  // A record that adds nothing is the plain map, bit for bit.
  if (!ModelOptionsUsed(OptionsOf(holder.model))) {
    // The comparison map gets its own marked array. Blank receivers then compare equal as well,
    // since both maps leave the same mark in their cells.
    HostArray<double> plain = Outputs(out.size());
    X_CONTOUR_SPL(&c.nRecv, &c.nBands, &c.nFreqs, recv.data(), freqs.data(), plain.data());
    // Messages of the comparison call are taken here so that they are not counted against the next
    // call of this input.
    TakeMessages();
    for (std::size_t i = 0; i < out.size(); ++i) {
      ZELK_FUZZ_REQUIRE(Bits(out[i]) == Bits(plain[i]), "ZELK_CONTOUR_SPL_MODEL: cell %zu %.17g, X_CONTOUR_SPL %.17g",
                        i, out[i], plain[i]);
    }
  }
}

// ---- ZELK_CONTOUR_SPL_3D ---------------------------------------------------------------------

bool IsMap3dMessage(const Message& m) {
  // The map in three dimensions can refuse for any fault of the model record, under the same
  // caption, and for two faults of its own: the version of the map record and the placement of an
  // array.
  return IsModelMessage(m) || (m.caption == "spModel" && (m.text == "Map record version not supported" ||
                                                          m.text == "Array placement out of range"));
}

void RunMap3d(const Map3dCall& c, uint8_t fp) {
  const ModelHolder holder(c.model);
  // One bit switches the whole call to the case that can be compared with the two-dimensional map.
  // Heights, offsets, azimuths and horizontal directivity must all be flattened together; if one
  // kept its input value, the two maps could rightly differ.
  const bool inPlane = (c.inPlane & 1) != 0;
  const std::size_t nRecv = Size(c.nRecv), nBands = Size(c.nBands);
  std::vector<double> xyz = c.recv;
  if (inPlane) {
    for (std::size_t i = 0; i < nRecv; ++i) xyz[3 * i + 2] = 0.0;
  }
  // The ladders are declared outside the loop because the map record stores bare pointers into
  // them. They must stay alive and unmoved until ZELK_CONTOUR_SPL_3D has returned.
  std::vector<double> ladders[4];
  ZelkMap3d map{};
  // A remainder of 7 asks for a version the library does not know. Such a call must end in a
  // message, which the version check after the call enforces.
  map.version = c.record % 8 == 7 ? ZELK_MAP3D_VERSION + 1 : ZELK_MAP3D_VERSION;
  map.model = holder.get();
  for (int r = 0; r < 4; ++r) {
    const PlacementSpec& in = c.arrays[r];
    ZelkPlacement& out = map.arrays[r];
    out.z = inPlane ? 0.0 : in.z;
    out.azimuthDeg = inPlane ? 0.0 : in.azimuthDeg;
    out.pivotX = in.pivotX;
    // Outside the plane, remainders 0, 1 and 2 are passed as they are and 3 is turned into 7. An
    // input value of 6 gives 2, and 11 gives 7.
    out.horizontal = inPlane ? ZELK_OMNI : in.horizontal % 4 == 3 ? 7 : in.horizontal % 4;
    out.nPolarAngles = in.nAngles;
    const std::vector<double>* angles = &in.angles;
    // With the low bit of ladder set, the angles come from PolarLadder instead of the input. The
    // count passed to the library stays nAngles in both cases, so the ladder is made for that same
    // count.
    if ((in.ladder & 1) != 0 && in.nAngles > 0) {
      ladders[r] = PolarLadder(in.nAngles);
      angles = &ladders[r];
    }
    // data() of an empty vector may or may not be null, so null is passed explicitly. The library
    // then sees a missing table in the same form on every platform.
    out.polarAngleDeg = angles->empty() ? nullptr : angles->data();
    out.polarDb = in.polar.empty() ? nullptr : in.polar.data();
  }
  HostArray<float> recv = AsFloats(xyz);
  HostArray<double> freqs = HostCopy(c.freqs);
  HostArray<double> out = Outputs(nRecv * nBands);
  CallAsHost(fp, "ZELK_CONTOUR_SPL_3D", [&] {
    ZELK_CONTOUR_SPL_3D(&map, &c.nRecv, &c.nBands, &c.nFreqs, recv.data(), freqs.data(), out.data());
  });
  const std::vector<Message> messages = TakeMessages();
  if (!messages.empty()) {
    ZELK_FUZZ_REQUIRE(messages.size() == 1 && IsMap3dMessage(messages[0]),
                      "ZELK_CONTOUR_SPL_3D: %zu messages, the first \"%s\" under \"%s\"", messages.size(),
                      messages[0].text.c_str(), messages[0].caption.c_str());
    for (std::size_t i = 0; i < out.size(); ++i) {
      ZELK_FUZZ_REQUIRE(IsUnwritten(out[i]), "ZELK_CONTOUR_SPL_3D wrote cell %zu after \"%s\"", i,
                        messages[0].text.c_str());
    }
    return;
  }
  // Reaching this line without a message means the record was taken, so the deliberately wrong
  // version from above must not have got this far.
  ZELK_FUZZ_REQUIRE(map.version == ZELK_MAP3D_VERSION, "ZELK_CONTOUR_SPL_3D took a record of another version");
  for (std::size_t i = 0; i < nRecv; ++i) {
    for (std::size_t j = 0; j < nBands; ++j) {
      const double level = out[i + j * nRecv];
      // Receivers are x, y, z triples here, hence the step of 3 instead of the 2 used for the
      // section's map. Whether one is blank still depends on x alone.
      if (Blank(recv[3 * i])) {
        ZELK_FUZZ_REQUIRE(IsUnwritten(level), "ZELK_CONTOUR_SPL_3D wrote cell (%zu, %zu) of a blank receiver", i + 1,
                          j + 1);
        continue;
      }
      ZELK_FUZZ_REQUIRE(!IsUnwritten(level), "ZELK_CONTOUR_SPL_3D left cell (%zu, %zu) unwritten", i + 1, j + 1);
      ZELK_FUZZ_REQUIRE(!std::isnan(level), "ZELK_CONTOUR_SPL_3D: NaN at receiver %zu (%.9g, %.9g, %.9g) band %zu",
                        i + 1, recv[3 * i], recv[3 * i + 1], recv[3 * i + 2], j + 1);
    }
  }
  // Away from the plane no second result exists to compare with, so the checks end with written
  // cells and no NaN.
  if (!inPlane) return;
  // In the arrays' one plane: the section's map of the same record, shadows included, bit for bit.
  HostArray<float> xy(2 * nRecv);
  // The pairs are copied from the narrowed floats and not from the input's doubles, so both maps
  // work on identical coordinates. Otherwise a bit-for-bit comparison would have no ground.
  for (std::size_t i = 0; i < nRecv; ++i) {
    xy[2 * i] = recv[3 * i];
    xy[2 * i + 1] = recv[3 * i + 1];
  }
  HostArray<double> section = Outputs(out.size());
  // Without a model record the counterpart is X_CONTOUR_SPL, because ZELK_CONTOUR_SPL_MODEL has to
  // refuse a null record whereas the map in three dimensions may go on without one.
  if (holder.get() != nullptr) {
    ZELK_CONTOUR_SPL_MODEL(holder.get(), &c.nRecv, &c.nBands, &c.nFreqs, xy.data(), freqs.data(), section.data());
  } else {
    X_CONTOUR_SPL(&c.nRecv, &c.nBands, &c.nFreqs, xy.data(), freqs.data(), section.data());
  }
  TakeMessages();
  // If the section's call refused a record that the map in three dimensions accepted, its cells
  // would still hold the mark and this comparison would fail. The two entry points are thereby
  // held to the same view of what is usable.
  for (std::size_t i = 0; i < out.size(); ++i) {
    ZELK_FUZZ_REQUIRE(Bits(out[i]) == Bits(section[i]),
                      "ZELK_CONTOUR_SPL_3D in the plane: cell %zu %.17g, the section %.17g", i, out[i], section[i]);
  }
}

// ---- ZELK_COVERAGE and ZELK_BROADBAND --------------------------------------------------------

void RunCoverage(const CoverageCall& c, uint8_t fp) {
  const std::size_t nLines = Size(c.nLines), nBands = Size(c.nBands);
  HostArray<float> xy = AsFloats(c.xy);
  HostArray<int32_t> lines = HostCopy(c.lines);
  HostArray<double> weights = HostCopy(c.weights);
  HostArray<double> ref = HostCopy(c.ref);
  HostArray<double> levels = HostCopy(c.levels);
  // There are six figures for each line in each band, and six overall ones. The overall array is
  // empty unless both counts are positive, so writing overall figures without any lines or bands
  // would leave the array.
  HostArray<double> figures = Outputs(6 * nLines * nBands);
  HostArray<double> overall = Outputs(c.nBands > 0 && c.nLines > 0 ? 6 : 0);
  CallAsHost(fp, "ZELK_COVERAGE", [&] {
    ZELK_COVERAGE(&c.nSamples, &c.nBands, xy.data(), lines.data(), &c.nLines, weights.data(), ref.data(),
                  levels.data(), figures.data(), overall.data());
  });
  RequireMessages("ZELK_COVERAGE", TakeMessages(), {});
  // A negative sample count must leave the figures alone. A count of zero does not stop here: it
  // goes on to the checks below, where every figure has to be written even though there was
  // nothing to measure.
  if (c.nSamples < 0) {
    for (std::size_t i = 0; i < figures.size(); ++i) ZELK_FUZZ_REQUIRE(IsUnwritten(figures[i]), "ZELK_COVERAGE wrote for a negative count");
    return;
  }
  // (A NaN level may come out as it went in, as the lowest or highest: the unwritten mark too.)
  if (std::any_of(levels.data(), levels.data() + levels.size(), [](double v) { return std::isnan(v); })) return;
  for (std::size_t i = 0; i < figures.size(); ++i) {
    ZELK_FUZZ_REQUIRE(!IsUnwritten(figures[i]), "ZELK_COVERAGE left figure %zu unwritten", i);
  }
  for (std::size_t i = 0; i < overall.size(); ++i) {
    ZELK_FUZZ_REQUIRE(!IsUnwritten(overall[i]), "ZELK_COVERAGE left overall figure %zu unwritten", i);
  }
}

void RunBroadband(const BroadbandCall& c, uint8_t fp) {
  HostArray<double> levels = HostCopy(c.levels);
  HostArray<double> weights = HostCopy(c.weights);
  HostArray<double> out = Outputs(Size(c.nRecv));
  // Weights are optional. Null stands for none, and the check below then adds 0.0 for every band.
  const double* w = (c.withWeights & 1) != 0 ? weights.data() : nullptr;
  CallAsHost(fp, "ZELK_BROADBAND", [&] { ZELK_BROADBAND(&c.nRecv, &c.nBands, levels.data(), w, out.data()); });
  RequireMessages("ZELK_BROADBAND", TakeMessages(), {});
  const std::size_t nRecv = Size(c.nRecv);
  for (std::size_t i = 0; i < nRecv; ++i) {
    // A NaN level is handed on as it came, payload and all (the fuzzer learns the unwritten mark).
    bool nanIn = false;
    // A receiver's levels lie nRecv cells apart, so band j of receiver i is at i + j * nRecv. One
    // NaN among them is enough to excuse the receiver, since the mark itself could have been
    // handed through.
    for (std::size_t j = 0; j < Size(c.nBands); ++j) nanIn = nanIn || std::isnan(levels[i + j * nRecv]);
    ZELK_FUZZ_REQUIRE(nanIn || !IsUnwritten(out[i]), "ZELK_BROADBAND left receiver %zu unwritten", i + 1);
    // Ordinary levels and weights (within 1000 dB) give a finite level, or -600 without sound.
    bool ordinary = true;
    // Both comparisons are false for a NaN, so a NaN level or weight makes the receiver not
    // ordinary. The limits apply to the level and to the weighted sum: a level of 900 with a
    // weight of 1200 sums to 2100 and is left out. With no bands the flag stays true, so the
    // result must be finite there as well.
    for (std::size_t j = 0; j < Size(c.nBands); ++j) {
      const double l = levels[i + j * nRecv] + (w ? w[j] : 0.0);
      ordinary = ordinary && std::fabs(levels[i + j * nRecv]) <= 1000.0 && std::fabs(l) <= 2000.0;
    }
    ZELK_FUZZ_REQUIRE(!ordinary || std::isfinite(out[i]), "ZELK_BROADBAND: %.17g from ordinary levels", out[i]);
  }
}

// ---- ZELK_BAND_LABEL ---------------------------------------------------------------------------

bool ValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the length of the sequence: 110 means two bytes,
    // 1110 three, 11110 four. For 0xE2 the shift by 4 leaves 0xE, so three bytes are expected. A
    // continuation byte in first place matches no case and gives 0, which fails. Only the form is
    // checked, not the code point.
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A sequence that runs past the end of the string is how a label cut inside a character shows
    // itself: its first byte is there, but its last ones are missing.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

void RunBandLabel(const BandLabelCall& c, uint8_t fp) {
  const double* last = (c.withLast & 1) != 0 ? &c.last : nullptr;
  // The array never exceeds 4096 bytes, and the size told to the library is lowered to match, so
  // the two always agree for a positive size. A size of zero or less is passed on unchanged with
  // an empty array, into which nothing may be written.
  const std::size_t room = c.size > 0 ? std::min<std::size_t>(Size(c.size), 4096) : 0;
  HostArray<char> label(room);
  // The filler is not NUL, so a NUL found afterwards was put there by the call. A fresh buffer of
  // zeros would look terminated even if nothing had been written.
  std::memset(label.data(), '#', room);
  const int32_t size = c.size > 4096 ? 4096 : c.size;
  CallAsHost(fp, "ZELK_BAND_LABEL", [&] { ZELK_BAND_LABEL(&c.first, last, label.data(), &size); });
  // This second call gives the whole label that the cut one is measured against. The buffer is one
  // byte longer than the size the library is told, and the search for the NUL below covers only
  // the stated size.
  char whole[ZELK_BAND_LABEL_SIZE + 1];
  std::memset(whole, '#', sizeof whole);
  const int32_t full = ZELK_BAND_LABEL_SIZE;
  ZELK_BAND_LABEL(&c.first, last, whole, &full);
  RequireMessages("ZELK_BAND_LABEL", TakeMessages(), {});
  ZELK_FUZZ_REQUIRE(std::memchr(whole, '\0', ZELK_BAND_LABEL_SIZE) != nullptr,
                    "ZELK_BAND_LABEL: the label does not fit ZELK_BAND_LABEL_SIZE bytes");
  const std::string text(whole);
  ZELK_FUZZ_REQUIRE(ValidUtf8(text), "ZELK_BAND_LABEL: \"%s\" is not UTF-8", text.c_str());
  // Without room there is no terminator to look for and no text to compare; only the whole label
  // could be checked.
  if (room == 0) return;
  const char* end = static_cast<const char*>(std::memchr(label.data(), '\0', room));
  ZELK_FUZZ_REQUIRE(end != nullptr, "ZELK_BAND_LABEL: no NUL within the caller's %zu bytes", room);
  const std::string cut(label.data(), static_cast<std::size_t>(end - label.data()));
  // Being a prefix is not enough on its own, because half a character is a prefix too. The UTF-8
  // check that follows rules that out.
  ZELK_FUZZ_REQUIRE(text.compare(0, cut.size(), cut) == 0, "ZELK_BAND_LABEL: \"%s\" is not a start of \"%s\"",
                    cut.c_str(), text.c_str());
  ZELK_FUZZ_REQUIRE(ValidUtf8(cut), "ZELK_BAND_LABEL: \"%s\" cut inside a character (size %zu)", cut.c_str(), room);
  // A cut may be short only because the next character did not fit. With 10 bytes of room and one
  // for the NUL, 9 are usable: a cut of 7 passes since 7 + 4 > 10, and a cut of 6 fails. So a
  // shortened label may leave at most two usable bytes empty.
  ZELK_FUZZ_REQUIRE(cut.size() == text.size() || cut.size() + 4 > room,
                    "ZELK_BAND_LABEL: \"%s\" cut shorter than its %zu bytes needed", cut.c_str(), room);
}

// ---- ZELK_AIR_ATTENUATION and ZELK_A_WEIGHTING ---------------------------------------------

void RunAir(const AirCall& c, uint8_t fp) {
  HostArray<double> freqs = HostCopy(c.freqs);
  HostArray<double> alpha = Outputs(Size(c.n));
  HostArray<double> weight = Outputs(Size(c.n));
  CallAsHost(fp, "ZELK_AIR_ATTENUATION", [&] {
    ZELK_AIR_ATTENUATION(&c.n, freqs.data(), &c.temperatureC, &c.humidityPct, &c.pressureKpa, alpha.data());
  });
  CallAsHost(fp, "ZELK_A_WEIGHTING", [&] { ZELK_A_WEIGHTING(&c.n, freqs.data(), weight.data()); });
  // One check covers the messages of both calls above, although it names only the first. Neither
  // may report anything, whatever the conditions or frequencies.
  RequireMessages("ZELK_AIR_ATTENUATION", TakeMessages(), {});
  // The same predicate the air model offers decides which result to expect, so the limits of
  // temperature, humidity and pressure are not repeated here and cannot drift apart.
  const bool usable = AirConditionsUsable(AirConditions{c.temperatureC, c.humidityPct, c.pressureKpa});
  for (std::size_t i = 0; i < Size(c.n); ++i) {
    const double f = freqs[i];
    if (!usable) {
      // Unusable conditions make every coefficient NaN, whatever its frequency. The test on the
      // frequency comes second for that reason.
      ZELK_FUZZ_REQUIRE(std::isnan(alpha[i]), "ZELK_AIR_ATTENUATION: %.17g for conditions it cannot take", alpha[i]);
    } else if (std::isfinite(f) && std::fabs(f) <= 1e6) {
      ZELK_FUZZ_REQUIRE(std::isfinite(alpha[i]) && alpha[i] >= 0.0,
                        "ZELK_AIR_ATTENUATION: %.17g dB/m at %.17g Hz, %.17g C, %.17g %%, %.17g kPa", alpha[i], f,
                        c.temperatureC, c.humidityPct, c.pressureKpa);
    }
    // The mark can reach the library as an input frequency and come back as the weighting, so only
    // an entry whose frequency is not NaN proves that the call wrote nothing.
    ZELK_FUZZ_REQUIRE(std::isnan(f) || !IsUnwritten(weight[i]), "ZELK_A_WEIGHTING left entry %zu unwritten", i + 1);
    // 0 Hz is left out because the weighting is the logarithm of a gain that is zero there.
    // Negative frequencies are included, as the bound is on the magnitude.
    if (std::isfinite(f) && f != 0.0 && std::fabs(f) <= 1e6) {
      ZELK_FUZZ_REQUIRE(std::isfinite(weight[i]), "ZELK_A_WEIGHTING: %.17g at %.17g Hz", weight[i], f);
    }
  }
}

// ---- ZELK_POINT_SPACING, ZELK_POINT_COUNT, ZELK_GET_REGISTER, ZELK_SET_THREADS -----------------

void RunPoints(const PointsCall& c, uint8_t fp) {
  HostArray<double> spacing = Outputs(1);
  HostArray<double> faces = HostCopy(c.faces);
  HostArray<int32_t> count(1);
  // Integers have no NaN to serve as a mark, so -7 is used throughout these tests: it is no valid
  // count, flag, box number or status. A check that the value is in range therefore also shows
  // that it was written.
  count[0] = -7;
  CallAsHost(fp, "ZELK_POINT_SPACING", [&] { ZELK_POINT_SPACING(&c.speed, spacing.data()); });
  CallAsHost(fp, "ZELK_POINT_COUNT", [&] { ZELK_POINT_COUNT(&c.speed, &c.nFaces, faces.data(), count.data()); });
  ZELK_FUZZ_REQUIRE(!IsUnwritten(spacing[0]), "ZELK_POINT_SPACING wrote nothing");
  // The count: the discretiser's int(face / spacing + 1) per face, each that is usable, saturated.
  int64_t expected = 0;
  // The count is worked out again from the spacing the library has just returned. A face of 1.0 at
  // a spacing of 0.25 gives 5 points. A NaN, an infinite quotient or a value below 1 fails the
  // range test and adds nothing; without that test the conversion to an integer would be
  // undefined.
  for (std::size_t i = 0; i < Size(c.nFaces); ++i) {
    const double n = faces[i] / spacing[0] + 1.0;
    if (n >= 1.0 && n < 2147483648.0) expected += static_cast<int64_t>(n);
  }
  // The sum is kept in 64 bits and limited only at the end. Two faces of 2000000000 points each
  // give 4000000000, which must be reported as 2147483647 and not wrap round to a negative count.
  expected = std::min<int64_t>(expected, 2147483647);
  ZELK_FUZZ_REQUIRE(count[0] == expected, "ZELK_POINT_COUNT: %d, the faces give %lld", count[0],
                    static_cast<long long>(expected));

  HostArray<int32_t> inUse(1);
  inUse[0] = -7;
  HostArray<double> x = Outputs(4000), y = Outputs(4000), w = Outputs(4000), d = Outputs(4000);
  HostArray<int32_t> box(4000), active(4000);
  std::fill(box.data(), box.data() + 4000, -7);
  std::fill(active.data(), active.data() + 4000, -7);
  // The snapshot is taken right before the call it guards. Reading a register may change nothing
  // in the library, and the empty list of exceptions below says so.
  SnapshotState();
  CallAsHost(fp, "ZELK_GET_REGISTER", [&] {
    ZELK_GET_REGISTER(&c.regIndex, inUse.data(), x.data(), y.data(), w.data(), d.data(), box.data(), active.data());
  });
  RequireStateUnchangedExcept("ZELK_GET_REGISTER", {});
  const bool valid = c.regIndex >= 1 && c.regIndex <= 4;
  // The flag is written even for a register that does not exist, as 0. Leaving it alone would show
  // as -7.
  ZELK_FUZZ_REQUIRE(inUse[0] == (valid ? Library().registers[c.regIndex - 1].inUse : 0),
                    "ZELK_GET_REGISTER: inUse %d for register %d", inUse[0], c.regIndex);
  for (int k = 0; k < 4000; ++k) {
    if (!valid) {
      // For a register outside 1 to 4 only the flag may be written. The host's arrays keep their
      // contents.
      ZELK_FUZZ_REQUIRE(IsUnwritten(x[k]) && box[k] == -7, "ZELK_GET_REGISTER wrote for register %d", c.regIndex);
      continue;
    }
    const SourcePoint& p = Library().registers[c.regIndex - 1].points[k];
    // Positions are compared by bits because X_SPARRAY is fed any values, so a stored position may
    // be a NaN, which == would report as different from its own copy.
    ZELK_FUZZ_REQUIRE(Bits(x[k]) == Bits(p.xPos) && Bits(y[k]) == Bits(p.yPos) && box[k] == p.boxNumber &&
                          active[k] == p.active,
                      "ZELK_GET_REGISTER: slot %d is not as stored", k + 1);
  }
  CallAsHost(fp, "ZELK_SET_THREADS", [&] { ZELK_SET_THREADS(&c.threads); });
  const int32_t two = 2;
  ZELK_SET_THREADS(&two);  // the maps of the rest of the input start a second thread where they can
  // All four functions called above must have kept quiet, as no messages have been taken since the
  // first of them.
  RequireMessages("ZELK_POINT_COUNT", TakeMessages(), {});
}

// ---- the optimiser ---------------------------------------------------------------------------

struct OptimiseOutputs {
  std::vector<double> tilt, splay, gain, delay, objectives;
  int32_t evaluations = -7;
  int32_t status = -7;
  // Vectors are compared byte for byte, since untouched objectives hold the NaN mark and == on the
  // elements would make two untouched results differ. The test for empty keeps null pointers away
  // from memcmp.
  bool operator==(const OptimiseOutputs& o) const {
    auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
      return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
    };
    return same(tilt, o.tilt) && same(splay, o.splay) && same(gain, o.gain) && same(delay, o.delay) &&
           same(objectives, o.objectives) && evaluations == o.evaluations && status == o.status;
  }
};

// The problem's host arrays, each exactly as long as the record says.
struct OptimiseHost {
  HostArray<int32_t> nBoxes;
  HostArray<unsigned char> boxes;
  HostArray<double> hang, tiltRange;
  HostArray<int32_t> optimise;
  HostArray<float> sampleXY;
  HostArray<int32_t> sampleLine;
  HostArray<double> weights, ref, freqs, splays, gainRange, delayRange;
  // The record points into the arrays above and owns nothing. It can be copied to add callbacks,
  // and the copies share the arrays, but none may be used after this object is gone.
  ZelkOptimiseRecord record{};

  explicit OptimiseHost(const OptimiseCall& c)
      : nBoxes(HostCopy(c.nBoxes)),
        boxes(c.boxes.size() * kBoxRecordSize),
        hang(HostCopy(c.hang)),
        tiltRange(HostCopy(c.tiltRange)),
        optimise(c.optimise.size()),
        sampleXY(AsFloats(c.sampleXY)),
        sampleLine(HostCopy(c.sampleLine)),
        weights(HostCopy(c.weights)),
        ref(HostCopy(c.ref)),
        freqs(HostCopy(c.freqs)),
        splays(HostCopy(c.splays)),
        gainRange(HostCopy(c.gainRange)),
        delayRange(HostCopy(c.delayRange)) {
    // Boxes and flags could not simply be copied in the initialiser list. Each box is turned into
    // kBoxRecordSize bytes, and each flag is reduced to its lowest bit, the same bit RunOptimise
    // looks at when it decides which arrays were free to change.
    for (std::size_t b = 0; b < c.boxes.size(); ++b) WriteBoxRecord(boxes.data() + b * kBoxRecordSize, c.boxes[b].Record());
    for (std::size_t a = 0; a < c.optimise.size(); ++a) optimise[a] = c.optimise[a] & 1;
    ZelkOptimiseRecord& r = record;
    r.version = ZELK_OPTIMISE_RECORD_VERSION;
    r.speed = c.speed;
    r.nArrays = c.nArrays;
    r.nBoxes = nBoxes.data();
    r.boxes = boxes.data();
    r.hangXY = hang.data();
    r.optimise = optimise.data();
    r.tiltRange = tiltRange.data();
    r.nSamples = c.nSamples;
    r.sampleXY = sampleXY.data();
    r.sampleLine = sampleLine.data();
    r.nLines = c.nLines;
    r.lineWeight = weights.data();
    r.refXY = ref.data();
    r.nBands = c.nBands;
    r.nFreqs = c.nFreqs;
    r.bandFreqs = freqs.data();
    r.slope = c.slope;
    r.nSplays = c.nSplays;
    r.splays = splays.data();
    r.threads = 1 + (c.threads & 1);
    r.maxEvaluations = c.maxEvaluations > 0 ? c.maxEvaluations : 1;  // 0 or less would be 20000
    // Bit 0 frees the gains and bit 1 the delays; a null range means the quantity is not searched.
    // With withRanges at 2 the delays have a range and the gains do not. StartingOutputs reads the
    // same bits and must stay in step.
    r.gainRange = (c.withRanges & 1) != 0 ? gainRange.data() : nullptr;
    r.delayRange = (c.withRanges & 2) != 0 ? delayRange.data() : nullptr;
  }
};

// The evaluate callback: the library's own evaluation, a failure or a chosen value at one call.
struct Evaluator {
  // This must be the record that has no evaluate callback set. Evaluating with the record that
  // carries this function would give it the chance to call itself.
  const ZelkOptimiseRecord* problem;  // without callbacks
  // 1 evaluates faithfully, 2 reports a failure, 3 writes a NaN objective and 4 writes the input's
  // own value. 0 means that this callback is not installed at all.
  uint8_t mode;
  // The call at which modes 2 to 4 act, counted from 1. With zero or a negative number they never
  // act, and the callback behaves as in mode 1.
  int32_t at;
  double value;
  int32_t calls = 0;
  static int32_t Evaluate(int32_t n, int32_t length, const double* designs, double* objectives, void* user) {
    Evaluator& e = *static_cast<Evaluator*>(user);
    ++e.calls;
    int32_t status = -1;
    // The designs come from the search itself, so the evaluation has no reason to refuse them; any
    // status but DONE is a failure of the library. The status starts at -1 so that one left
    // unwritten is noticed.
    ZELK_EVALUATE_DESIGNS(e.problem, &n, designs, objectives, &status);
    ZELK_FUZZ_REQUIRE(status == ZELK_OPTIMISE_DONE, "ZELK_EVALUATE_DESIGNS: status %d for the search's own designs "
                      "(%d of length %d)", status, n, length);
    // Every call but the chosen one gives true results, so the search is disturbed at one known
    // point and the final status can be judged against it.
    if (e.calls != e.at) return 0;
    if (e.mode == 2) return 1;
    // One objective in the middle of the batch is replaced, and the others stay true: of 5 designs
    // the one at index 2, of a single design the one at index 0.
    if (e.mode >= 3) objectives[n / 2] = e.mode == 3 ? std::numeric_limits<double>::quiet_NaN() : e.value;
    return 0;
  }
};

struct Progress {
  int32_t stopAt;
  int32_t calls = 0;
  static int32_t Call(int32_t, double, void* user) {
    Progress& p = *static_cast<Progress*>(user);
    // Calls are counted from 1 before the comparison, so a stopAt of zero never matches and the
    // search runs to its own end. A return of 1 asks it to stop.
    return ++p.calls == p.stopAt ? 1 : 0;
  }
};

OptimiseOutputs StartingOutputs(const OptimiseCall& c) {
  OptimiseOutputs o;
  // An array's tilt starts at the lower end of its range; the range holds a pair of values for
  // each array.
  for (std::size_t a = 0; a < c.nBoxes.size(); ++a) o.tilt.push_back(c.tiltRange[2 * a]);
  for (const testing::BoxPlan& b : c.boxes) o.splay.push_back(b.arcAngle);  // any angles to start from
  // A quantity that is not searched has an empty vector, which RunRecordOnce turns into a null
  // pointer for the library. The condition has to match the one for the ranges in OptimiseHost.
  o.gain = (c.withRanges & 1) != 0 ? c.gainDb : std::vector<double>();
  o.delay = (c.withRanges & 2) != 0 ? c.delay : std::vector<double>();
  o.objectives.assign(5, Unwritten());
  return o;
}

OptimiseOutputs RunRecordOnce(const ZelkOptimiseRecord& r, const OptimiseOutputs& start, uint8_t fp, const char* what) {
  // The run works on a copy, so the same starting values can be used again for the second run and
  // for the check that a refused call changed nothing.
  OptimiseOutputs o = start;
  // Host arrays of exactly their lengths; null where a free variable has no values to start from.
  HostArray<double> tilt = HostCopy(o.tilt), splay = HostCopy(o.splay), gain = HostCopy(o.gain),
                    delay = HostCopy(o.delay), objectives = HostCopy(o.objectives);
  HostArray<int32_t> evaluations = HostCell(o.evaluations), status = HostCell(o.status);
  CallAsHost(fp, what, [&] {
    ZELK_OPTIMISE_RUN(&r, tilt.data(), splay.data(), o.gain.empty() ? nullptr : gain.data(),
                      o.delay.empty() ? nullptr : delay.data(), objectives.data(), evaluations.data(), status.data());
  });
  // Results are copied back whatever the status was. For a refused call this is what lets the
  // caller see whether a cell was touched.
  std::copy(tilt.data(), tilt.data() + tilt.size(), o.tilt.begin());
  std::copy(splay.data(), splay.data() + splay.size(), o.splay.begin());
  std::copy(gain.data(), gain.data() + gain.size(), o.gain.begin());
  std::copy(delay.data(), delay.data() + delay.size(), o.delay.begin());
  std::copy(objectives.data(), objectives.data() + 5, o.objectives.begin());
  o.evaluations = evaluations[0];
  o.status = status[0];
  return o;
}

void RunOptimise(const OptimiseCall& c, uint8_t fp) {
  OptimiseHost host(c);
  ModelHolder model(c.model);
  // The model is set before the record is copied and before the evaluator takes its address, so
  // the search, its callback and the later run in process all evaluate with the same model.
  if ((c.withModel & 1) != 0) host.record.model = model.get();
  const OptimiseOutputs start = StartingOutputs(c);

  Progress progress{c.stopAt};
  // The callbacks go on a copy. host.record stays without them, because both the evaluator and the
  // final comparison run need the problem in its plain form.
  ZelkOptimiseRecord r = host.record;
  r.progress = &Progress::Call;
  r.progressUser = &progress;
  Evaluator evaluator{&host.record, static_cast<uint8_t>(c.evaluate % 5), c.evaluateAt, c.evaluateValue};
  if (evaluator.mode != 0) {
    r.evaluate = &Evaluator::Evaluate;
    r.evaluateUser = &evaluator;
  }
  const OptimiseOutputs o = RunRecordOnce(r, start, fp, "ZELK_OPTIMISE_RUN");
  const std::vector<Message> messages = TakeMessages();
  for (const Message& m : messages) {
    // A design of more than 4000 points keeps the first 4000, as X_SPARRAY does, and says so.
    ZELK_FUZZ_REQUIRE(IsModelMessage(m) || m == shown::kTooManyPoints || m.text == "Not enough memory for this call",
                      "ZELK_OPTIMISE_RUN: message \"%s\" under \"%s\"", m.text.c_str(), m.caption.c_str());
  }
  // The status started at -7, so this also fails when the library returns without setting one.
  ZELK_FUZZ_REQUIRE(o.status >= ZELK_OPTIMISE_DONE && o.status <= ZELK_OPTIMISE_EVALUATION_FAILED,
                    "ZELK_OPTIMISE_RUN: status %d", o.status);
  if (o.status != ZELK_OPTIMISE_DONE && o.status != ZELK_OPTIMISE_STOPPED) {
    // Instead of testing each array, the expected outcome is built whole: the starting values, an
    // evaluation count of 0 and the status itself. The count must really be written, as it started
    // at -7.
    OptimiseOutputs unchanged = start;
    unchanged.evaluations = 0;
    unchanged.status = o.status;
    ZELK_FUZZ_REQUIRE(o == unchanged, "ZELK_OPTIMISE_RUN wrote a result with status %d", o.status);
    return;
  }
  // Past the call at which evaluate failed or wrote what the library never gives, the search ends
  // as failed; a finite value of the caller's is taken like any other.
  const bool delivered = evaluator.mode >= 2 && evaluator.at >= 1 && evaluator.calls >= evaluator.at;
  // Only DONE and STOPPED get this far. With mode 2 and at 3, a search that made its third call
  // must already have returned above as failed. Of the disturbing modes, only mode 4 with a finite
  // value may still have a result here.
  ZELK_FUZZ_REQUIRE(!delivered || (evaluator.mode == 4 && std::isfinite(c.evaluateValue)),
                    "ZELK_OPTIMISE_RUN: status %d after evaluate %s at its call %d", o.status,
                    evaluator.mode == 2 ? "failed" : "wrote an objective that is not finite", evaluator.at);
  if (delivered) return;  // a value of the caller's: the search's own checks below do not hold for it
  for (int k = 0; k < 5; ++k) {
    ZELK_FUZZ_REQUIRE(std::isfinite(o.objectives[k]), "ZELK_OPTIMISE_RUN: objective %d is %.17g", k + 1,
                      o.objectives[k]);
  }
  // Lower is better. Entry 4 is the result and entries 1 to 3 are the baselines; since all are
  // known to be finite by now, the comparison cannot be defeated by a NaN.
  for (int k = 1; k < 4; ++k) {
    ZELK_FUZZ_REQUIRE(o.objectives[4] <= o.objectives[k], "ZELK_OPTIMISE_RUN: the result %.17g is worse than "
                      "baseline %d, %.17g", o.objectives[4], k, o.objectives[k]);
  }
  // The boxes of all arrays lie one after another, so this index must advance through arrays that
  // were not optimised as well. With arrays of 3 and 2 boxes, the second array's first box is at
  // index 3.
  std::size_t at = 0;
  for (std::size_t a = 0; a < c.nBoxes.size(); ++a) {
    const bool chosen = (c.optimise[a] & 1) != 0;
    if (chosen) {
      // A tilt may pass either end of its range by up to 0.005 before it counts as outside.
      ZELK_FUZZ_REQUIRE(o.tilt[a] >= c.tiltRange[2 * a] - 0.005 && o.tilt[a] <= c.tiltRange[2 * a + 1] + 0.005,
                        "ZELK_OPTIMISE_RUN: tilt %.17g outside %.17g ... %.17g", o.tilt[a], c.tiltRange[2 * a],
                        c.tiltRange[2 * a + 1]);
    }
    for (std::size_t b = 0; b < Size(c.nBoxes[a]); ++b, ++at) {
      const double s = o.splay[at];
      // The search is by exact equality, so a splay has to be copied from the list and not
      // computed near it. An angle that was kept from the start is accepted too, compared by bits
      // so that any value it began with can match.
      const bool listed = std::find(c.splays.begin(), c.splays.end(), s) != c.splays.end();
      ZELK_FUZZ_REQUIRE(!chosen || listed || Bits(s) == Bits(start.splay[at]),
                        "ZELK_OPTIMISE_RUN: splay %.17g of box %zu is not one of the list", s, b + 1);
    }
  }
  // The library's own evaluation called back gives the search run in process, bit for bit.
  if (evaluator.mode == 1 && c.stopAt == 0) {
    // This record has neither evaluate nor progress. Leaving out progress makes no difference,
    // because the comparison is made only for a stopAt of 0, with which the callback never asked
    // to stop.
    ZelkOptimiseRecord own = host.record;
    const OptimiseOutputs here = RunRecordOnce(own, start, fp, "ZELK_OPTIMISE_RUN (in process)");
    TakeMessages();
    // The comparison includes the number of evaluations and the status, so the two searches must
    // have gone the same way and not merely have ended at the same design.
    ZELK_FUZZ_REQUIRE(here == o, "ZELK_OPTIMISE_RUN: evaluating through the callback changed the result");
  }
}

// ---- the derived numbers -----------------------------------------------------------------------

void RunNumbers(const NumbersCall& c, uint8_t fp) {
  // Band and EQ frequencies: written where the header says, nothing beyond (the sanitizer sees it).
  const std::size_t bands = Size(c.nBands), perBand = Size(c.perBand);
  HostArray<double> given = HostCopy(c.given);
  HostArray<double> freqs = Outputs(bands * perBand), centres = Outputs(bands);
  CallAsHost(fp, "ZELK_BAND_FREQUENCIES", [&] {
    ZELK_BAND_FREQUENCIES(&c.kind, &c.nBands, &c.perBand, given.data(), freqs.data(), centres.data());
  });
  HostArray<double> eq = Outputs(Size(c.nEq));
  CallAsHost(fp, "ZELK_EQ_FREQUENCIES", [&] { ZELK_EQ_FREQUENCIES(&c.nEq, &c.low, &c.high, eq.data()); });
  // With fewer than two entries there are not two separate ends to compare. The ends must be the
  // limits exactly, not merely close after rounding, but only when both limits are finite and
  // above zero.
  if (c.nEq >= 2) {
    ZELK_FUZZ_REQUIRE(Bits(eq[0]) == Bits(c.low) && Bits(eq[Size(c.nEq) - 1]) == Bits(c.high) ||
                          !(std::isfinite(c.low) && std::isfinite(c.high) && c.low > 0.0 && c.high > 0.0),
                      "ZELK_EQ_FREQUENCIES: ends %.17g, %.17g of %.17g ... %.17g", eq[0], eq[Size(c.nEq) - 1], c.low,
                      c.high);
  }

  // Box records and axes: each axis is the record's angleTerm1 + angleTerm2, bit for bit.
  const std::size_t boxes = Size(c.nBoxes);
  HostArray<double> face = HostCopy(c.face), splay = HostCopy(c.splay), arc = HostCopy(c.arc),
                    delayMs = HostCopy(c.delayMs), gainDb = HostCopy(c.gainDb);
  HostArray<int32_t> on = HostCopy(c.on);
  HostArray<unsigned char> records(boxes * kBoxRecordSize);
  HostArray<double> axes = Outputs(boxes);
  CallAsHost(fp, "ZELK_BOX_RECORDS", [&] {
    ZELK_BOX_RECORDS(&c.nBoxes, &c.tilt, face.data(), splay.data(), arc.data(), delayMs.data(), gainDb.data(),
                     on.data(), records.data());
  });
  CallAsHost(fp, "ZELK_BOX_AXES", [&] { ZELK_BOX_AXES(&c.nBoxes, &c.tilt, splay.data(), axes.data()); });
  for (std::size_t b = 0; b < boxes; ++b) {
    // The axes are checked against the records written just before from the same tilt and splays,
    // which ties the two functions together without repeating their geometry here.
    const BoxRecord r = ReadBoxRecord(records.data(), b);
    const double terms = r.angleTerm1 + r.angleTerm2;
    // Two NaN results are accepted as equal whatever their bits, since the payload of a NaN that
    // comes out of an addition is not something to rely on.
    ZELK_FUZZ_REQUIRE(Bits(axes[b]) == Bits(terms) || (std::isnan(axes[b]) && std::isnan(terms)),
                      "ZELK_BOX_AXES: box %zu %.17g, its record's angle terms %.17g", b + 1, axes[b], terms);
  }

  // dB and amplitudes, the speed of sound, lengths.
  HostArray<double> values = HostCopy(c.values), amplitude = Outputs(Size(c.n)), db = Outputs(Size(c.n)),
                    length = Outputs(Size(c.n));
  CallAsHost(fp, "ZELK_AMPLITUDE_OF_DB", [&] { ZELK_AMPLITUDE_OF_DB(&c.n, values.data(), amplitude.data()); });
  CallAsHost(fp, "ZELK_DB_OF_AMPLITUDE", [&] { ZELK_DB_OF_AMPLITUDE(&c.n, values.data(), db.data()); });
  CallAsHost(fp, "ZELK_CONVERT_LENGTH", [&] {
    ZELK_CONVERT_LENGTH(&c.n, &c.unit, &c.toUnit, values.data(), length.data());
  });
  for (std::size_t i = 0; i < Size(c.n); ++i) {
    // (A NaN is handed on as it came: the unwritten mark too.)
    ZELK_FUZZ_REQUIRE(std::isnan(values[i]) || (!IsUnwritten(amplitude[i]) && !IsUnwritten(db[i]) && !IsUnwritten(length[i])),
                      "a derived number left entry %zu unwritten", i + 1);
  }
  HostArray<double> speed = Outputs(1);
  // One field serves twice: here it is an optional temperature, with null when the bit is clear,
  // and in the venue's test below the height of an optional floor.
  HostArray<double> temperature = HostCell(c.temperatureC);
  CallAsHost(fp, "ZELK_SPEED_OF_SOUND", [&] {
    ZELK_SPEED_OF_SOUND(&c.unit, (c.withTemperature & 1) != 0 ? temperature.data() : nullptr, speed.data());
  });
  ZELK_FUZZ_REQUIRE(!IsUnwritten(speed[0]), "ZELK_SPEED_OF_SOUND wrote nothing");

  // An audience line's samples: counted first, then written into exactly that many.
  HostArray<double> points = HostCopy(c.points);
  HostArray<int32_t> none = HostCell<int32_t>(0), count = HostCell<int32_t>(-7);
  // The first call gets a capacity of 0 and null arrays, so it can only count. The count then
  // sizes arrays without a spare cell for the second call, which would overrun them if it wrote
  // more.
  CallAsHost(fp, "ZELK_LINE_SAMPLES (count)", [&] {
    ZELK_LINE_SAMPLES(&c.nPoints, points.data(), &c.step, &c.height, none.data(), count.data(), nullptr, nullptr);
  });
  // -1 is the lowest answer allowed, and a count left at -7 fails here as well. Nothing is written
  // for a count of zero or below.
  ZELK_FUZZ_REQUIRE(count[0] >= -1, "ZELK_LINE_SAMPLES: a count of %d", count[0]);
  // The upper limit applies to this test and not to the library: it keeps a tiny step along a long
  // line from using up the time and memory of the run.
  if (count[0] > 0 && count[0] <= 100000) {
    const std::size_t n = static_cast<std::size_t>(count[0]);
    HostArray<double> s = Outputs(n), xy = Outputs(2 * n);
    HostArray<int32_t> capacity = HostCell(count[0]), again = HostCell<int32_t>(-7);
    CallAsHost(fp, "ZELK_LINE_SAMPLES", [&] {
      ZELK_LINE_SAMPLES(&c.nPoints, points.data(), &c.step, &c.height, capacity.data(), again.data(), s.data(),
                        xy.data());
    });
    ZELK_FUZZ_REQUIRE(again[0] == count[0], "ZELK_LINE_SAMPLES: %d samples, then %d", count[0], again[0]);
    for (std::size_t i = 0; i < n; ++i) {
      ZELK_FUZZ_REQUIRE(!IsUnwritten(s[i]) && !IsUnwritten(xy[2 * i + 1]), "ZELK_LINE_SAMPLES left sample %zu", i + 1);
      // Neighbouring samples may share the same distance; only a fall is an error.
      ZELK_FUZZ_REQUIRE(i == 0 || !(s[i] < s[i - 1]), "ZELK_LINE_SAMPLES: s falls at sample %zu", i + 1);
    }
  }

  // The venue's outline: the line's corners once as an audience line and once as a surface, the
  // values as receivers (x, y pairs). Refused whole (nothing written) or every flag and normal
  // written, each flag 0 or 1.
  if (c.nPoints >= 0) {
    // Values are read as pairs, so an odd one at the end is ignored: 7 values give 3 receivers.
    const int32_t nLines = 2, nRecv = c.n > 0 ? c.n / 2 : 0, below = 1;
    // Both outlines have the same number of corners, and the points are appended to themselves
    // below to match, giving the library two coinciding lines of different kinds.
    HostArray<int32_t> corners = HostCopy(std::vector<int32_t>{c.nPoints, c.nPoints});
    HostArray<int32_t> kinds = HostCopy(std::vector<int32_t>{ZELK_VENUE_AUDIENCE, ZELK_VENUE_SURFACE});
    std::vector<double> both(c.points);
    both.insert(both.end(), c.points.begin(), c.points.end());
    HostArray<double> venue = HostCopy(both), toward = HostCopy(std::vector<double>{c.step, c.height});
    HostArray<double> offset = HostCell(0.001), floorY = HostCell(c.temperatureC);
    // A line of n corners has n - 1 segments, and one with fewer than two corners has none. The
    // normals array has two numbers for each segment of one outline, though two are passed: 4
    // corners give 3 segments and 6 entries.
    const std::size_t segments = c.nPoints > 1 ? Size(c.nPoints) - 1 : 0;
    HostArray<double> normals = Outputs(2 * segments);
    HostArray<int32_t> inside(Size(nRecv) + 1), status = HostCell<int32_t>(-7), nr = HostCell(nRecv);
    for (std::size_t i = 0; i < Size(nRecv); ++i) inside[i] = -7;
    CallAsHost(fp, "ZELK_VENUE_INSIDE", [&] {
      ZELK_VENUE_INSIDE(&nLines, corners.data(), kinds.data(), venue.data(), toward.data(), offset.data(),
                        (c.withTemperature & 1) != 0 ? floorY.data() : nullptr, &below, nr.data(), values.data(),
                        inside.data(), normals.data(), status.data());
    });
    ZELK_FUZZ_REQUIRE(status[0] == 0 || status[0] == -1, "ZELK_VENUE_INSIDE: a status of %d", status[0]);
    for (std::size_t i = 0; i < Size(nRecv); ++i) {
      // One expression checks both outcomes: after status 0 each flag is 0 or 1, and after -1 each
      // still holds the -7 it was given.
      ZELK_FUZZ_REQUIRE(status[0] == 0 ? inside[i] == 0 || inside[i] == 1 : inside[i] == -7,
                        "ZELK_VENUE_INSIDE: receiver %zu flagged %d (status %d)", i + 1, inside[i], status[0]);
    }
    for (std::size_t k = 0; k < 2 * segments; ++k) {
      // The equality works in both directions, so a normal missing after success fails just as one
      // written after a refusal does.
      ZELK_FUZZ_REQUIRE(IsUnwritten(normals[k]) == (status[0] != 0), "ZELK_VENUE_INSIDE: normal entry %zu %s (status %d)",
                        k + 1, IsUnwritten(normals[k]) ? "unwritten" : "written", status[0]);
    }
    // Here every value is a position of its own and not half of a pair, so there are c.n results.
    // Only the first of the two outlines is used, as the line count is 1.
    HostArray<double> floor = Outputs(Size(c.n));
    HostArray<int32_t> one = HostCell<int32_t>(1), nx = HostCell(c.n), floorStatus = HostCell<int32_t>(-7);
    CallAsHost(fp, "ZELK_VENUE_FLOOR", [&] {
      ZELK_VENUE_FLOOR(one.data(), corners.data(), venue.data(), nx.data(), values.data(), floor.data(),
                       floorStatus.data());
    });
    ZELK_FUZZ_REQUIRE(floorStatus[0] == 0 || floorStatus[0] == -1, "ZELK_VENUE_FLOOR: a status of %d", floorStatus[0]);
    // The status is part of the loop's condition, so nothing is asked of the cells when the call
    // refused.
    for (std::size_t i = 0; floorStatus[0] == 0 && i < Size(c.n); ++i) {
      ZELK_FUZZ_REQUIRE(!IsUnwritten(floor[i]), "ZELK_VENUE_FLOOR left entry %zu unwritten", i + 1);
    }
  }

  // An audience area: the values as (x, y, z) corners, the line's step and height. Its grid, then
  // (for a grid of at most a million cells) its samples counted and written; every fault refuses
  // the whole, and a sample's cell is one the mask holds.
  {
    // Three values make a corner and a remainder is dropped: 8 values give 2 corners.
    const int32_t nCorners = c.n > 0 ? c.n / 3 : 0;
    HostArray<double> grid = Outputs(5);
    HostArray<int32_t> counts = HostCopy(std::vector<int32_t>{-7, -7}), fault = HostCell<int32_t>(-7),
                       planeStatus = HostCell<int32_t>(-7), nc = HostCell(nCorners);
    CallAsHost(fp, "ZELK_PLANE_GRID", [&] {
      ZELK_PLANE_GRID(nc.data(), values.data(), &c.step, grid.data(), counts.data(), fault.data(), planeStatus.data());
    });
    // The grid's status is kept in a variable of its own because the sampling calls below write
    // into the same cell.
    const int32_t st = planeStatus[0];
    ZELK_FUZZ_REQUIRE(st >= ZELK_PLANE_BAD_INPUT && st <= ZELK_PLANE_TOO_LARGE, "ZELK_PLANE_GRID: a status of %d", st);
    // A corner is named exactly when the status is ZELK_PLANE_NOT_FLAT, and it must be one of
    // those passed, counted from 1. A number in that range with another status fails just as a
    // missing one does.
    ZELK_FUZZ_REQUIRE((st == ZELK_PLANE_NOT_FLAT) == (fault[0] >= 1 && fault[0] <= nCorners),
                      "ZELK_PLANE_GRID: corner %d named with status %d", fault[0], st);
    // A grid that is too large still reports its counts; with every other failure both counts must
    // keep their marks.
    const bool written = st == ZELK_PLANE_OK || st == ZELK_PLANE_TOO_LARGE;
    ZELK_FUZZ_REQUIRE(written ? counts[0] != -7 && counts[1] != -7 : counts[0] == -7 && counts[1] == -7,
                      "ZELK_PLANE_GRID: counts %d, %d with status %d", counts[0], counts[1], st);
    if (st == ZELK_PLANE_OK) {
      ZELK_FUZZ_REQUIRE(counts[0] >= 1 && counts[1] >= 1, "ZELK_PLANE_GRID: a grid of %d x %d", counts[0], counts[1]);
      // The product is taken in 64 bits: 100000 by 100000 cells would overflow 32 bits and could
      // slip under the limit that follows.
      const int64_t cells = static_cast<int64_t>(counts[0]) * counts[1];
      if (cells <= 1000000) {
        HostArray<unsigned char> inside(static_cast<std::size_t>(cells));
        // 7 is neither of the two values a cell may take, so a cell the call skipped is found by
        // the same test as one with a wrong value.
        for (int64_t i = 0; i < cells; ++i) inside[static_cast<std::size_t>(i)] = 7;
        HostArray<int32_t> none = HostCell<int32_t>(0), count = HostCell<int32_t>(-7);
        CallAsHost(fp, "ZELK_PLANE_SAMPLES (count)", [&] {
          ZELK_PLANE_SAMPLES(nc.data(), values.data(), &c.step, &c.height, none.data(), inside.data(), count.data(),
                             nullptr, planeStatus.data());
        });
        const bool usable = planeStatus[0] == ZELK_PLANE_OK;
        // The corners and step have already been accepted by ZELK_PLANE_GRID, which is not given
        // the height. A height that is not finite is therefore the only ground left for refusing.
        ZELK_FUZZ_REQUIRE(usable || (planeStatus[0] == ZELK_PLANE_BAD_INPUT && !std::isfinite(c.height)),
                          "ZELK_PLANE_SAMPLES: status %d after the grid's 0", planeStatus[0]);
        int64_t marked = 0;
        for (int64_t i = 0; usable && i < cells; ++i) {
          const unsigned char v = inside[static_cast<std::size_t>(i)];
          ZELK_FUZZ_REQUIRE(v == 0 || v == 1, "ZELK_PLANE_SAMPLES: cell %lld marked %d", static_cast<long long>(i + 1), v);
          marked += v;
        }
        // Mask and count come from the same call and have to agree, because a host sizes its array
        // by the count and may place the samples by the mask.
        ZELK_FUZZ_REQUIRE(!usable || marked == count[0], "ZELK_PLANE_SAMPLES: %d samples, %lld cells inside", count[0],
                          static_cast<long long>(marked));
        if (usable && count[0] > 0) {
          const std::size_t n = static_cast<std::size_t>(count[0]);
          HostArray<double> xyz = Outputs(3 * n);
          HostArray<int32_t> capacity = HostCell(count[0]), again = HostCell<int32_t>(-7);
          CallAsHost(fp, "ZELK_PLANE_SAMPLES", [&] {
            ZELK_PLANE_SAMPLES(nc.data(), values.data(), &c.step, &c.height, capacity.data(), inside.data(),
                               again.data(), xyz.data(), planeStatus.data());
          });
          ZELK_FUZZ_REQUIRE(again[0] == count[0], "ZELK_PLANE_SAMPLES: %d samples, then %d", count[0], again[0]);
          for (std::size_t i = 0; i < 3 * n; ++i) {
            ZELK_FUZZ_REQUIRE(!IsUnwritten(xyz[i]), "ZELK_PLANE_SAMPLES left entry %zu unwritten", i + 1);
          }
        }
      }
    }
  }

  // The kernel's name and the version.
  const std::size_t room = std::min<std::size_t>(Size(c.nameSize), 64);
  // The library is told the real length of the array, which is held to 64 bytes: a size of 100 is
  // passed as 64.
  const int32_t size = static_cast<int32_t>(room) == c.nameSize ? c.nameSize : static_cast<int32_t>(room);
  HostArray<char> name(room);
  CallAsHost(fp, "ZELK_KERNEL_NAME", [&] { ZELK_KERNEL_NAME(name.data(), &size); });
  // A name that does not fit must still be terminated. With no room there is no place for a NUL
  // and nothing is asked.
  ZELK_FUZZ_REQUIRE(room == 0 || std::memchr(name.data(), '\0', room) != nullptr,
                    "ZELK_KERNEL_NAME: no NUL within %zu bytes", room);
  HostArray<int32_t> major(1), minor(1), patch(1);
  CallAsHost(fp, "ZELK_VERSION", [&] { ZELK_VERSION(major.data(), minor.data(), patch.data()); });
  TakeMessages();  // ZELK_KERNEL's own line, where the environment names another kernel
}

// The record's own Fields takes its members from the input through the reader. What it leaves
// unread belongs to the calls that follow.
template <class Call>
Call Read(FuzzInput& in) {
  Call c;
  ExtensionReader reader{in};
  c.Fields(reader);
  return c;
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::fuzz;
  FuzzInput in(data, size);
  // The fuzzer runs many inputs in one process. Resetting first keeps an input from depending on
  // what earlier ones stored, so a failing input fails again when it is run alone.
  zelk::testing::ResetLibrary();
  // The recorder must be in place before the first call, since every check on messages reads them
  // through TakeMessages.
  InstallMessageRecorder(false);
  // The first byte chooses one thread or two for the maps. ZELK_SET_THREADS can be called again by
  // the points operation, which leaves two for the rest of the input.
  const int32_t threads = 1 + (in.Byte() & 1);
  ZELK_SET_THREADS(&threads);
  for (int call = 0; call < kMaxCallsPerInput && !in.empty(); ++call) {
    // Each call starts with two bytes: the operation, brought into range by the remainder so that
    // any byte selects one, and the floating-point setting for CallAsHost. Changing kExtensionOps
    // changes what existing inputs select, and a new operation needs its own case below, as the
    // switch has no default.
    const uint8_t op = in.Byte() % kExtensionOps;
    const uint8_t fp = in.Byte();
    switch (op) {
      case kExtStore:
        RunStore(Read<StoreCall>(in), fp);
        break;
      case kExtModelMap:
        RunModelMap(Read<ModelMapCall>(in), fp);
        break;
      case kExtCoverage:
        RunCoverage(Read<CoverageCall>(in), fp);
        break;
      case kExtBroadband:
        RunBroadband(Read<BroadbandCall>(in), fp);
        break;
      case kExtBandLabel:
        RunBandLabel(Read<BandLabelCall>(in), fp);
        break;
      case kExtAir:
        RunAir(Read<AirCall>(in), fp);
        break;
      case kExtPoints:
        RunPoints(Read<PointsCall>(in), fp);
        break;
      case kExtOptimise:
        RunOptimise(Read<OptimiseCall>(in), fp);
        break;
      case kExtNumbers:
        RunNumbers(Read<NumbersCall>(in), fp);
        break;
      case kExtMap3d:
        RunMap3d(Read<Map3dCall>(in), fp);
        break;
    }
  }
  // Failures are reported by ZELK_FUZZ_REQUIRE where they are found. The return value carries none
  // and is 0 for every input that ran through.
  return 0;
}
