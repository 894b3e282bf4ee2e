// Messages: the cut of host strings, the library's texts and captions, and where they go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/messages.h"
#include "support/fixtures.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

using testing::MessageLog;

// The text is a std::string, not a char pointer, so that a case can carry a NUL in its middle. The
// name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct CutCase {
  const char* name;
  std::string text;
  std::string expected;
};

class HostStringCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(HostStringCut, VbMsgBoxShowsTheTextUpToItsTerminator) {
  MessageLog log;
  const std::string& text = GetParam().text;
  // data() is NUL-terminated, so a case without a semicolon still ends. The export takes the
  // address of each string pointer, hence the named locals.
  const char* textChars = text.data();
  const char* caption = "Host caption";
  VBMSGBOX(&textChars, &caption);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].first, GetParam().expected);
  EXPECT_EQ(log.messages()[0].second, "Host caption");
}

// The two NUL cases give their length explicitly; without it the std::string would itself stop at
// the NUL and the bytes after it would never reach the cut. In semicolon_after_255 the semicolon
// sits at index 256, past the limit, so the length decides and 255 characters remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostStringCut,
    ::testing::Values(CutCase{"plain", "Level too high", "Level too high"},
                      CutCase{"semicolon", "before;after", "before"},
                      CutCase{"leading_semicolon", ";rest", ""},
                      CutCase{"embedded_nul", std::string("ab\0cd", 5), "ab"},
                      CutCase{"nul_first", std::string("\0x", 2), ""},
                      CutCase{"exactly_255", std::string(255, 'a'), std::string(255, 'a')},
                      CutCase{"long_300", std::string(300, 'b'), std::string(255, 'b')},
                      CutCase{"semicolon_after_255", std::string(256, 'c') + ";", std::string(255, 'c')},
                      CutCase{"high_bytes", "\xe9t\xe9;x", "\xe9t\xe9"}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

TEST(HostStrings, AreNeverReadPastThe255thCharacter) {
  // A buffer of exactly 255 characters and no terminator: reading a 256th byte would be out of
  // bounds (the sanitizer build reports it).
  auto* chars = new char[255];
  // The letters hold neither a semicolon nor a NUL, so only the length limit can end the copy. The
  // repeating alphabet also makes a shifted or skipped byte show in the comparison below.
  for (int i = 0; i < 255; ++i) chars[i] = static_cast<char>('A' + i % 26);
  const char* text = chars;
  // One more than the limit, for the terminator that CopyHostString writes but leaves out of its
  // returned count.
  char buffer[kMaxMessageChars + 1];
  EXPECT_EQ(CopyHostString(text, buffer), 255);
  EXPECT_EQ(buffer[255], '\0');
  EXPECT_EQ(std::string(buffer), std::string(chars, 255));
  delete[] chars;
}

TEST(HostStrings, TextAndCaptionAreCutApart) {
  MessageLog log;
  const char* text = "whole text";
  const char* caption = "short;caption continues";
  VBMSGBOX(&text, &caption);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].first, "whole text");
  EXPECT_EQ(log.messages()[0].second, "short");
}

// A message raised while another is shown (here by the handler itself) leaves the text and caption
// that the first handler call holds as they were.
TEST(HostStrings, ANestedMessageLeavesTheOneBeingShownAlone) {
  // The handler fills this through its user pointer, because a lambda that captures nothing is
  // what converts to a plain function pointer.
  struct Nesting {
    std::string outerTextAfter, outerCaptionAfter, inner;
    int depth = 0;
  } seen;
  SetMessageHandler(
      [](const char* text, const char* caption, void* user) {
        auto& s = *static_cast<Nesting*>(user);
        // The increment comes before the nested ShowMsg, so the inner call sees depth 1 and takes
        // the other branch; otherwise the handler would call itself without end.
        if (s.depth++ == 0) {
          // This enters the handler again on the same thread, so whatever keeps other threads out
          // must let the thread already inside through.
          ShowMsg("inner text;", "inner caption");
          // Copied only after the inner message has returned: a buffer shared by both calls would
          // now read "inner text".
          s.outerTextAfter = text;
          s.outerCaptionAfter = caption;
        } else {
          s.inner = std::string(caption) + ": " + text;
        }
      },
      &seen);
  const char* text = "outer text";
  const char* caption = "outer caption";
  VBMSGBOX(&text, &caption);
  // The handler holds a pointer to seen, so it is removed before seen goes out of scope.
  SetMessageHandler(nullptr, nullptr);
  EXPECT_EQ(seen.inner, "inner caption: inner text");
  EXPECT_EQ(seen.outerTextAfter, "outer text");
  EXPECT_EQ(seen.outerCaptionAfter, "outer caption");
}

TEST(CheckMsg, ShowsOnlyForAZeroCondition) {
  MessageLog log;
  // Negative values and both extremes count as true, so a test such as cond > 0 would wrongly show
  // a message for -1.
  for (int32_t cond : {1, -1, 2, 255, INT32_MIN, INT32_MAX}) CheckMsg(cond, text::kSpArray, text::kBadRegister);
  EXPECT_TRUE(log.messages().empty());
  const int32_t zero = 0;
  CheckMsg(zero, text::kSpArray, text::kBadRegister);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].first, "Bad register index");
  EXPECT_EQ(log.messages()[0].second, "spArray");
}

TEST(Warn, ShowsTheTextUnderTheCaptionEveryTime) {
  MessageLog log;
  Warn(text::kStackEq, text::kBadRegister);
  Warn(text::kStackEq, text::kBadRegister);
  ASSERT_EQ(log.messages().size(), 2u);
  for (const auto& message : log.messages()) {
    EXPECT_EQ(message.first, "Bad register index");
    EXPECT_EQ(message.second, "stackEq");
  }
}

TEST(LibraryMessages, TextsAndCaptionsByteForByte) {
  MessageLog log;
  // ErrMsg is given no caption, so "Z E L K" comes from the library. The leading space checked
  // below is part of the text.
  ErrMsg(text::kDelaySpec);
  const int32_t zero = 0;
  CheckMsg(zero, text::kLineShap, text::kNBoxes);
  CheckMsg(zero, text::kLineShap, text::kNPoints);
  ASSERT_EQ(log.messages().size(), 3u);
  EXPECT_EQ(log.messages()[0].first, " EQ: Delay spec exceeds sample length");
  EXPECT_EQ(log.messages()[0].second, "Z E L K");
  EXPECT_EQ(log.messages()[1].first, "nBoxes <= 0");
  EXPECT_EQ(log.messages()[1].second, "LineShap");
  EXPECT_EQ(log.messages()[2].first, "nPoints > 4000");
  EXPECT_EQ(log.messages()[2].second, "LineShap");
}

// Messages raised on several threads at once, outside any host call (as an operation that takes no
// call lock may raise them): the handler is entered by one thread at a time.
TEST(MessageHandler, IsNeverEnteredByTwoThreadsAtOnce) {
  struct Entry {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> calls{0};
  } entry;
  SetMessageHandler(
      [](const char*, const char*, void* user) {
        auto& e = *static_cast<Entry*>(user);
        // fetch_add returns the count before the increment, so anything but 0 means another thread
        // is still in the handler.
        if (e.inside.fetch_add(1) != 0) e.overlaps.fetch_add(1);
        // Holding the handler open gives the other threads time to run into it; an instant return
        // could hide a missing lock.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        e.inside.fetch_sub(1);
        e.calls.fetch_add(1);
      },
      &entry);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int k = 0; k < 20; ++k) ErrMsg(text::kNoMemory);
    });
  }
  // All threads must be finished before the handler is removed and entry, which they write to, is
  // destroyed.
  for (std::thread& t : threads) t.join();
  SetMessageHandler(nullptr, nullptr);
  // 8 threads times 20 messages: none may be dropped while threads wait for each other.
  EXPECT_EQ(entry.calls.load(), 160);
  EXPECT_EQ(entry.overlaps.load(), 0);
}

#if !defined(_WIN32)
// On Windows the default is the real message box, which the 32-bit host program tests.
TEST(MessageHandler, NullHandlerRestoresStandardError) {
  {
    MessageLog log;
    const char* text = "to the handler";
    const char* caption = "cap";
    VBMSGBOX(&text, &caption);
    EXPECT_EQ(log.messages().size(), 1u);
  }
  ZELK_SET_MESSAGE_HANDLER(nullptr, nullptr);
  ::testing::internal::CaptureStderr();
  const char* text = "to stderr;ignored";
  const char* caption = "Caption";
  VBMSGBOX(&text, &caption);
  // The cut at the semicolon applies on this path too, and the caption comes first.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Caption: to stderr\n");
}
#endif

}  // namespace
}  // namespace zelk
