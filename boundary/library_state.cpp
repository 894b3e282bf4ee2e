#include "boundary/library_state.h"

namespace zelk {

namespace {
LibraryState library{};  // static storage: all zero when the library is loaded
CallLock callLock;  // constant-initialised (std::mutex has a constexpr constructor): usable from the first call
thread_local constinit bool callInProgress = false;
}  // namespace

LibraryState& Library() { return library; }

CallLock& TheCallLock() { return callLock; }

bool& CallInProgressOnThisThread() { return callInProgress; }

}  // namespace zelk
