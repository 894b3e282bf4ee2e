// What a fuzz target needs to act as the host and to see what a call did: host arrays of exactly
// the length a call may use, the caller's floating-point environment, a record of the messages,
// and a byte-for-byte watch over the library-wide state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "boundary/library_state.h"

namespace zelk::fuzz {

// Reports a broken promise and aborts, so that the fuzzer keeps the input.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
#define ZELK_FUZZ_REQUIRE(cond, ...) \
  do {                               \
    if (!(cond)) ::zelk::fuzz::Fail(__VA_ARGS__); \
  } while (0)

// A host array of exactly n elements on the heap: the sanitizer sees any access beyond it. A
// zero-length array is a real allocation that no access may touch.
template <typename T>
class HostArray {
 public:
  explicit HostArray(std::size_t n) : size_(n), data_(new T[n]()) {}
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  std::size_t size_;
  std::unique_ptr<T[]> data_;
};

// A host scalar passed by reference: one element on the heap.
template <typename T>
HostArray<T> HostCell(const T& value) {
  HostArray<T> cell(1);
  cell[0] = value;
  return cell;
}

// ---- Messages ------------------------------------------------------------------------------

struct Message {
  std::string text;
  std::string caption;
  bool operator==(const Message& other) const = default;
};

// Installs the recording handler; the handler itself checks that both strings are cut. With
// callBack the handler also calls into the library during every message, as a host's handler or
// window procedure may, one operation after another: each such call must be refused with its own
// message (which is checked there and not recorded) and write nothing into its arrays; the checks
// of the outer call then show that it changed nothing either.
void InstallMessageRecorder(bool callBack);
// Calls made from inside a message since the recorder was installed.
long CallsFromMessages();
// Messages raised since the last call of TakeMessages, in order.
std::vector<Message> TakeMessages();
// Requires `got` to equal `expected` exactly (texts and captions byte for byte).
void RequireMessages(const char* call, const std::vector<Message>& got, const std::vector<Message>& expected);
// A host string as the library shows it: up to its first ';' or NUL, at most 255 characters.
std::string CutHostString(const std::string& s);

// The library's own messages, byte for byte as the user sees them.
namespace shown {
inline const Message kNoBoxes{"nBoxes <= 0", "LineShap"};
inline const Message kTooManyPoints{"nPoints > 4000", "LineShap"};
inline const Message kBadRegisterArray{"Bad register index", "spArray"};
inline const Message kBadRegisterEq{"Bad register index", "stackEq"};
inline const Message kLateArrival{" EQ: Delay spec exceeds sample length", "Z E L K"};
inline const Message kCallRefused{"Call refused: another call is in progress on this thread", "Z E L K"};
}  // namespace shown

// ---- Floating-point environment ------------------------------------------------------------

// Runs call() under the caller's environment described by bits (CallerFpBits), then requires the
// environment to be byte for byte what it was before the call, and returns to the default.
void CallAsHost(uint8_t fpBits, const char* callName, void (*call)(void*), void* context);
template <typename F>
void CallAsHost(uint8_t fpBits, const char* callName, F&& f) {
  using Call = std::remove_reference_t<F>;
  CallAsHost(fpBits, callName, [](void* c) { (*static_cast<Call*>(c))(); }, &f);
}

// ---- Library-wide state --------------------------------------------------------------------

// A byte range of LibraryState that a call may change.
struct StateSpan {
  std::size_t offset;
  std::size_t size;
};

// Spans of the library's fields.
StateSpan RegisterSpan(int index0);       // the whole register, index 0 ... 3
StateSpan RegisterFlagSpan(int index0);   // its inUse flag only
StateSpan ModelSpan();                    // speed, unit and spacing
StateSpan SoundSpeedSpan();
StateSpan PointScratchSpan();
StateSpan SplTablesSpan();
StateSpan LastMapSpan();                  // what the latest map did about threads
StateSpan ArrivalHistSpan();
StateSpan SpectrumSpan();
StateSpan EqWorkSpan();

// Copies the whole library-wide state aside.
void SnapshotState();
// The copy taken by the last SnapshotState.
const LibraryState& StateBefore();
// Requires every byte outside `allowed` to be as it was at the last snapshot.
void RequireStateUnchangedExcept(const char* call, std::vector<StateSpan> allowed);

}  // namespace zelk::fuzz
