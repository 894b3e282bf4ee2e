// Host calls that arrive while another is in progress: from a message handler on the same thread
// (refused, the outer call completes as if it had not been made) and from other threads (they wait,
// and every result is that of the same calls made one after another).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "boundary/library_state.h"
#include "runtime/messages.h"
#include "support/fixtures.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

using testing::BoxPlan;
using testing::kFeetSpeed;
using testing::PackBoxes;
using testing::PackedBoxes;
using testing::ResetLibrary;
using testing::StoreArray;

using Message = std::pair<std::string, std::string>;  // (text, caption)

const Message kRefused{"Call refused: another call is in progress on this thread", "Z E L K"};
constexpr double kSentinel = -12345.5;

std::vector<unsigned char> StateBytes() {
  const auto* at = reinterpret_cast<const unsigned char*>(&Library());
  return std::vector<unsigned char>(at, at + sizeof(LibraryState));
}

// The library before every outer call: a curved array in register 1, a late one in register 3
// (its arrivals miss the histogram), one SPL thread.
void Scene() {
  ResetLibrary();
  SetMessageHandler(nullptr, nullptr);
  StoreArray(1, {BoxPlan{.faceLength = 1.0, .arcAngle = 10.0}, BoxPlan{.faceLength = 1.0, .angleTerm2 = 8.0}},
             kFeetSpeed, 0.0, 20.0);
  StoreArray(3, {BoxPlan{.faceLength = 0.5}, BoxPlan{.faceLength = 0.5, .boxDelay = 0.1}}, kFeetSpeed, 5.0, 10.0);
  Library().splThreads = 1;
}

// ---- The outer calls: each raises one of the library's messages ---------------------------

struct OuterCall {
  const char* name;
  std::function<std::vector<double>()> run;  // returns the call's outputs
};

std::vector<double> StackEq(int32_t reg) {
  const int32_t n = 40, smooth = 3;
  const double speed = kFeetSpeed;
  const double listen[3] = {30.0, 0.0, 2.0};
  std::vector<double> freqs(n), out(n, kSentinel);
  for (int32_t i = 0; i < n; ++i) freqs[i] = 50.0 * (i + 1);
  X_STACKEQ(&reg, &n, &smooth, &speed, listen, freqs.data(), out.data());
  return out;
}

std::vector<double> Store(int32_t reg, const std::vector<BoxPlan>& boxes) {
  StoreArray(reg, boxes, kFeetSpeed, 1.0, 2.0);
  return {};
}

const OuterCall kOuterCalls[] = {
    {"no_boxes", [] { return Store(2, {}); }},
    // 2 x 2401 points: more than a list holds.
    {"too_many_points", [] { return Store(1, {BoxPlan{.faceLength = 30.0}, BoxPlan{.faceLength = 30.0}}); }},
    {"bad_register_store", [] { return Store(7, {BoxPlan{}}); }},
    {"bad_register_curve", [] { return StackEq(0); }},
    {"late_arrival", [] { return StackEq(3); }},
    {"no_memory", [] {
       // More cells than the wave numbers can be had for: refused before anything is read.
       const int32_t nRecv = 1, nBands = INT32_MAX, nFreqs = INT32_MAX;
       const float recv[2] = {0.0f, 0.0f};
       const double freq = 1000.0;
       std::vector<double> out(1, kSentinel);
       X_CONTOUR_SPL(&nRecv, &nBands, &nFreqs, recv, &freq, out.data());
       return out;
     }},
    {"host_message", [] {
       const char* text = "host text";
       const char* caption = "host caption";
       VBMSGBOX(&text, &caption);
       return std::vector<double>{};
     }},
};

// ---- The inner calls, made from the handler during the outer call's first message ---------

struct InnerCall {
  const char* name;
  std::function<bool()> run;  // makes the call; true when it wrote no output
};

bool AllSentinel(const std::vector<double>& v) {
  for (double x : v) {
    if (x != kSentinel) return false;
  }
  return true;
}

std::vector<InnerCall> InnerCalls() {
  std::vector<InnerCall> calls = {
      {"init", [] { X_SPARRAYINIT(); return true; }},
      {"store", [] {
         StoreArray(1, {BoxPlan{.faceLength = 3.0}});
         return true;
       }},
      {"map", [] {
         const int32_t nRecv = 2, nBands = 1, nFreqs = 2;
         const float recv[4] = {10.0f, 0.0f, 20.0f, 5.0f};
         const double freqs[2] = {500.0, 1000.0};
         std::vector<double> out(2, kSentinel);
         X_CONTOUR_SPL(&nRecv, &nBands, &nFreqs, recv, freqs, out.data());
         return AllSentinel(out);
       }},
      {"curve", [] { return AllSentinel(StackEq(1)); }},
      {"message_box", [] {
         const char* text = "inner text";
         const char* caption = "inner caption";
         VBMSGBOX(&text, &caption);
         return true;
       }},
  };
#if !defined(_WIN32)
  calls.push_back({"threads", [] {
                     const int32_t count = 5;
                     ZELK_SET_THREADS(&count);
                     return true;
                   }});
  calls.push_back({"handler", [] {
                     ZELK_SET_MESSAGE_HANDLER(nullptr, nullptr);
                     return true;
                   }});
  calls.push_back({"read_back", [] {
                     const int32_t reg = 1;
                     int32_t inUse = 77;
                     std::vector<double> x(kPointSlots, kSentinel), y = x, w = x, d = x;
                     std::vector<int32_t> box(kPointSlots, 77), active(kPointSlots, 77);
                     ZELK_GET_REGISTER(&reg, &inUse, x.data(), y.data(), w.data(), d.data(), box.data(),
                                       active.data());
                     return inUse == 77 && AllSentinel(x) && AllSentinel(d) && box[0] == 77 && active[0] == 77;
                   }});
#endif
  return calls;
}

// Records every message; during the first one, makes the inner call (if any).
struct Probe {
  std::vector<Message> messages;
  const InnerCall* inner = nullptr;
  bool innerWroteNothing = false;
  int depth = 0;

  static void Handle(const char* text, const char* caption, void* user) {
    auto& p = *static_cast<Probe*>(user);
    p.messages.emplace_back(text, caption);
    if (p.inner != nullptr && p.depth == 0) {
      ++p.depth;
      const InnerCall* inner = p.inner;
      p.inner = nullptr;  // once per outer call
      p.innerWroteNothing = inner->run();
      --p.depth;
    }
  }
};

struct Outcome {
  std::vector<double> outputs;
  std::vector<Message> messages;
  std::vector<unsigned char> state;
  bool innerWroteNothing = false;
};

Outcome RunOuter(const OuterCall& outer, const InnerCall* inner) {
  Scene();
  Probe probe;
  probe.inner = inner;
  SetMessageHandler(&Probe::Handle, &probe);
  Outcome o;
  o.outputs = outer.run();
  SetMessageHandler(nullptr, nullptr);
  o.messages = probe.messages;
  o.state = StateBytes();
  o.innerWroteNothing = probe.innerWroteNothing;
  return o;
}

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Every inner call in every message of every outer call: the inner call is refused with its own
// message (shown inside the outer one), writes nothing, and the outer call's outputs, messages and
// the library state after it are those of the outer call alone.
TEST(ReentrantCall, IsRefusedAndTheOuterCallCompletesAsAlone) {
  const std::vector<InnerCall> inners = InnerCalls();
  for (const OuterCall& outer : kOuterCalls) {
    const Outcome alone = RunOuter(outer, nullptr);
    ASSERT_FALSE(alone.messages.empty()) << outer.name << " raises no message";
    for (const InnerCall& inner : inners) {
      SCOPED_TRACE(std::string(outer.name) + " with " + inner.name + " inside");
      const Outcome nested = RunOuter(outer, &inner);
      EXPECT_TRUE(SameBits(nested.outputs, alone.outputs));
      EXPECT_TRUE(nested.state == alone.state) << "the library state differs";
      std::vector<Message> expected = alone.messages;
      expected.insert(expected.begin() + 1, kRefused);
      EXPECT_EQ(nested.messages, expected);
      EXPECT_TRUE(nested.innerWroteNothing);
    }
  }
}

// The handler that calls back again on the refusal itself: refused without a second refusal, so
// there is no end-less recursion, and the outer call is unchanged.
TEST(ReentrantCall, ACallDuringTheRefusalIsRefusedQuietly) {
  const Outcome alone = RunOuter(kOuterCalls[1], nullptr);
  Scene();
  struct Echo {
    std::vector<Message> messages;
    int calls = 0;
  } echo;
  SetMessageHandler(
      [](const char* text, const char* caption, void* user) {
        auto& e = *static_cast<Echo*>(user);
        e.messages.emplace_back(text, caption);
        if (++e.calls < 50) X_SPARRAYINIT();  // on every message, the refusal included
      },
      &echo);
  const std::vector<double> outputs = kOuterCalls[1].run();
  SetMessageHandler(nullptr, nullptr);
  EXPECT_EQ(echo.messages, (std::vector<Message>{alone.messages[0], kRefused}));
  EXPECT_TRUE(SameBits(outputs, alone.outputs));
  EXPECT_TRUE(StateBytes() == alone.state);
}

// A handler that throws a C++ exception: it leaves through the operation, which releases the lock
// and hands the floating-point environment back; the library then works on every thread as before.
TEST(ReentrantCall, AnExceptionFromTheHandlerLeavesTheLibraryUsable) {
  Scene();
  SetMessageHandler([](const char*, const char*, void*) { throw std::runtime_error("from the handler"); }, nullptr);
  bool caught = false;
  try {
    Store(1, {BoxPlan{.faceLength = 30.0}, BoxPlan{.faceLength = 30.0}});
  } catch (const std::runtime_error&) {
    caught = true;
  }
  SetMessageHandler(nullptr, nullptr);
  EXPECT_TRUE(caught);

  // Not refused on this thread, not blocked on another: the same curve as in a library that never saw it.
  const std::vector<double> here = StackEq(1);
  std::vector<double> there;
  std::thread other([&there] { there = StackEq(1); });
  other.join();
  Scene();
  const std::vector<double> fresh = StackEq(1);
  EXPECT_TRUE(SameBits(here, fresh));
  EXPECT_TRUE(SameBits(there, fresh));
}

// ---- Calls from several host threads at once ------------------------------------------------

// What one thread's round of calls gives.
struct Round {
  std::vector<double> map;
  std::vector<double> curve;
  std::vector<double> readBack;  // register 1 as read back (x and delay of every slot)
  std::vector<Message> messages;
};

const std::vector<BoxPlan> kHang = {BoxPlan{.faceLength = 1.5, .arcAngle = 6.0},
                                    BoxPlan{.faceLength = 1.5, .angleTerm2 = 5.0, .boxDelay = 1e-4},
                                    BoxPlan{.faceLength = 1.0, .angleTerm2 = 11.0, .boxWeight = 0.5}};
const std::vector<BoxPlan> kFill = {BoxPlan{.faceLength = 0.8, .angleTerm1 = 90.0}};

Round CallEverything(int thread) {
  Round r;
  StoreArray(1, kHang, kFeetSpeed, 0.0, 30.0);
  StoreArray(2, kFill, kFeetSpeed, 10.0, 5.0);
  std::vector<float> recv;
  for (int i = 0; i < 48; ++i) {
    recv.push_back(2.0f + 1.5f * static_cast<float>(i % 12));
    recv.push_back(-1.0f - 3.0f * static_cast<float>(i / 12));
  }
  r.map = testing::SplMap(recv, {125.0, 1000.0, 160.0, 1250.0, 200.0, 1600.0}, 2, 3);
  r.curve = StackEq(1);
  const std::string text = "thread " + std::to_string(thread);
  const char* chars = text.c_str();
  const char* caption = "host";
  VBMSGBOX(&chars, &caption);
#if !defined(_WIN32)
  const int32_t reg = 1, threads = 2;
  ZELK_SET_THREADS(&threads);
  int32_t inUse = 0;
  std::vector<double> x(kPointSlots), y(kPointSlots), w(kPointSlots), d(kPointSlots);
  std::vector<int32_t> box(kPointSlots), active(kPointSlots);
  ZELK_GET_REGISTER(&reg, &inUse, x.data(), y.data(), w.data(), d.data(), box.data(), active.data());
  r.readBack = x;
  r.readBack.insert(r.readBack.end(), d.begin(), d.end());
  r.readBack.push_back(inUse);
#endif
  return r;
}

// The handler is only ever called inside a call, which holds the lock: never by two threads at once.
struct SharedLog {
  std::vector<Message> messages;
  static void Record(const char* text, const char* caption, void* user) {
    static_cast<SharedLog*>(user)->messages.emplace_back(text, caption);
  }
};

class HostThreads : public ::testing::TestWithParam<int> {};

TEST_P(HostThreads, CallingEveryOperationAtOnceGivesTheSerialResults) {
  const int nThreads = GetParam();
  ResetLibrary();
  SharedLog log;
  SetMessageHandler(&SharedLog::Record, &log);
  Library().splThreads = 2;
  const Round serial = CallEverything(0);

  constexpr int kRounds = 3;
  std::vector<std::vector<Round>> rounds(static_cast<std::size_t>(nThreads));
  std::vector<std::thread> threads;
  for (int t = 0; t < nThreads; ++t) {
    threads.emplace_back([t, &rounds] {
      for (int k = 0; k < kRounds; ++k) rounds[static_cast<std::size_t>(t)].push_back(CallEverything(t + 1));
    });
  }
  for (std::thread& t : threads) t.join();
  SetMessageHandler(nullptr, nullptr);

  for (int t = 0; t < nThreads; ++t) {
    for (const Round& r : rounds[static_cast<std::size_t>(t)]) {
      EXPECT_TRUE(SameBits(r.map, serial.map)) << "thread " << t + 1;
      EXPECT_TRUE(SameBits(r.curve, serial.curve)) << "thread " << t + 1;
      EXPECT_TRUE(SameBits(r.readBack, serial.readBack)) << "thread " << t + 1;
    }
  }
  // Every thread's own message, each whole: one per round, none mixed with another.
  ASSERT_EQ(log.messages.size(), static_cast<std::size_t>(1 + nThreads * kRounds));
  std::vector<int> perThread(static_cast<std::size_t>(nThreads + 1), 0);
  for (const Message& m : log.messages) {
    ASSERT_EQ(m.second, "host");
    ASSERT_EQ(m.first.rfind("thread ", 0), 0u) << m.first;
    ++perThread.at(static_cast<std::size_t>(std::stoi(m.first.substr(7))));
  }
  for (int t = 1; t <= nThreads; ++t) EXPECT_EQ(perThread[static_cast<std::size_t>(t)], kRounds) << t;

  // All at once, emptying the registers: afterwards every map is the floor and every curve flat.
  threads.clear();
  std::vector<std::vector<double>> maps(static_cast<std::size_t>(nThreads)), curves = maps;
  for (int t = 0; t < nThreads; ++t) {
    threads.emplace_back([t, &maps, &curves] {
      X_SPARRAYINIT();
      maps[static_cast<std::size_t>(t)] = testing::SplMap({5.0f, -2.0f, 9.0f, -4.0f}, {500.0}, 1, 1);
      curves[static_cast<std::size_t>(t)] = StackEq(1);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < nThreads; ++t) {
    EXPECT_EQ(maps[static_cast<std::size_t>(t)], (std::vector<double>{-600.0, -600.0})) << t;
    for (double v : curves[static_cast<std::size_t>(t)]) EXPECT_EQ(v, 0.0) << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, HostThreads, ::testing::Values(2, 8));

}  // namespace
}  // namespace zelk
