// The label of a band (ZELK_BAND_LABEL): the name every face gives a band, in the maps' files,
// the CSV columns and the optimiser's list of bands.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "zelk/exports.h"

namespace zelk {
namespace {

std::string Label(double first, const double* last = nullptr, int32_t size = ZELK_BAND_LABEL_SIZE) {
  char text[ZELK_BAND_LABEL_SIZE + 8];
  std::fill(std::begin(text), std::end(text), '#');
  ZELK_BAND_LABEL(&first, last, text, &size);
  return std::string(text, strnlen(text, sizeof text));
}

struct LabelCase {
  const char* name;
  double hz;
  const char* label;
};

class OneFrequency : public ::testing::TestWithParam<LabelCase> {};

TEST_P(OneFrequency, IsRoundedToThreeDigitsInHzOrKHz) {
  EXPECT_EQ(Label(GetParam().hz), GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(
    Frequencies, OneFrequency,
    ::testing::Values(
        // The nominal octave and third-octave centres, as the maps have always been named.
        LabelCase{"octave_low", 31.5, "31.5 Hz"}, LabelCase{"octave", 125, "125 Hz"},
        LabelCase{"kilohertz", 1000, "1 kHz"}, LabelCase{"third", 1250, "1.25 kHz"},
        LabelCase{"third_high", 12500, "12.5 kHz"}, LabelCase{"highest", 50000, "50 kHz"},
        LabelCase{"third_low", 25, "25 Hz"}, LabelCase{"third_mid", 3150, "3.15 kHz"},
        // Three significant digits: 1000.4 Hz is "1 kHz" (the rules refuse two bands of one label).
        LabelCase{"near_a_kilohertz", 1000.4, "1 kHz"}, LabelCase{"cut_digits", 1234.5678, "1.23 kHz"},
        LabelCase{"just_below", 999.4, "999 Hz"},
        // Rounded up to 1000 below 1000 Hz: still in Hz, written out (not "1e+03").
        LabelCase{"rounds_to_a_thousand", 999.6, "1000 Hz"},
        // Ties go to the even digit on the exact binary value: 1.125 and 31.25 are exact.
        LabelCase{"tie_to_even_khz", 1125, "1.12 kHz"}, LabelCase{"tie_to_even_hz", 31.25, "31.2 Hz"},
        LabelCase{"tie_up_to_even", 1375, "1.38 kHz"},
        LabelCase{"just_above_a_half", 1135, "1.14 kHz"},  // 1.135 is 1.13500000000000000888 in binary
        // Listed frequencies may be 0 or tiny: %g's notation, with two exponent digits.
        LabelCase{"zero", 0.0, "0 Hz"}, LabelCase{"negative_zero", -0.0, "0 Hz"},
        LabelCase{"small_fixed", 0.0001, "0.0001 Hz"}, LabelCase{"small_rounded", 0.00012345, "0.000123 Hz"},
        LabelCase{"tiny", 0.0000123, "1.23e-05 Hz"}, LabelCase{"tinier", 1e-7, "1e-07 Hz"},
        LabelCase{"below_one", 0.5, "0.5 Hz"}),
    [](const ::testing::TestParamInfo<LabelCase>& info) { return info.param.name; });

TEST(BandLabel, ListedBandRunsFromItsFirstToItsLastFrequency) {
  const double last = 1100;
  EXPECT_EQ(Label(900, &last), "900 Hz\xE2\x80\x93" "1.1 kHz");
  const double same = 1000;
  EXPECT_EQ(Label(1000, &same), "1 kHz\xE2\x80\x93" "1 kHz");  // two frequencies, however alike
  const double lower = 500;
  EXPECT_EQ(Label(2000, &lower), "2 kHz\xE2\x80\x93" "500 Hz");  // as listed, not sorted
}

TEST(BandLabel, IsCutToTheCallersSize) {
  EXPECT_EQ(Label(1250, nullptr, 5), "1.25");
  EXPECT_EQ(Label(1250, nullptr, 1), "");
  // At a character's boundary: the en dash (3 bytes) whole or not at all.
  const double last = 1100;
  for (int32_t size = 7; size <= 9; ++size) EXPECT_EQ(Label(900, &last, size), "900 Hz") << size;
  EXPECT_EQ(Label(900, &last, 10), "900 Hz\xE2\x80\x93");
  // Nothing written at all for no room: the text keeps its first byte.
  char text[4] = {'#', '#', '#', '\0'};
  const double hz = 1000;
  const int32_t none = 0;
  ZELK_BAND_LABEL(&hz, nullptr, text, &none);
  EXPECT_STREQ(text, "###");
}

TEST(BandLabel, TheLongestLabelsFitTheStatedSize) {
  const double last = -1.23e-300;
  const std::string label = Label(-1.23e-300, &last);
  EXPECT_EQ(label, "-1.23e-300 Hz\xE2\x80\x93-1.23e-300 Hz");
  EXPECT_LT(label.size(), static_cast<size_t>(ZELK_BAND_LABEL_SIZE));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Label(inf), "inf Hz");  // an infinity is no number of kHz
  EXPECT_EQ(Label(-inf), "-inf Hz");
  EXPECT_EQ(Label(std::numeric_limits<double>::quiet_NaN()), "nan Hz");
}

TEST(BandLabel, KeepsItsDigitsWhateverTheCallersRoundingMode) {
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    const std::string tie = Label(1125);
    const std::string down = Label(1234.5678);
    const int after = std::fegetround();
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(tie, "1.12 kHz") << mode;
    EXPECT_EQ(down, "1.23 kHz") << mode;
    EXPECT_EQ(after, mode);
  }
}

// Asked from a message handler while a call is in progress (a host labelling its bands as it
// reports): answered, not refused, and the call in progress goes on.
TEST(BandLabel, IsNeverRefused) {
  struct Seen {
    std::vector<std::string> captions;
    std::string label;
  } seen;
  ZELK_SET_MESSAGE_HANDLER(
      [](const char*, const char* caption, void* user) {
        auto* s = static_cast<Seen*>(user);
        s->captions.emplace_back(caption);
        if (s->label.empty()) s->label = Label(31.5);
      },
      &seen);
  const double speed = 1116.4, x = 0.0, y = 0.0;
  const int32_t reg = 7, nBoxes = 1;
  unsigned char record[356] = {};
  X_SPARRAY(&speed, &reg, &nBoxes, record, &x, &y);  // a register that does not exist: a message
  ZELK_SET_MESSAGE_HANDLER(nullptr, nullptr);
  EXPECT_EQ(seen.label, "31.5 Hz");
  ASSERT_EQ(seen.captions.size(), 1u);
  EXPECT_EQ(seen.captions[0], "spArray");  // the register's own message, and no refusal
}

}  // namespace
}  // namespace zelk
