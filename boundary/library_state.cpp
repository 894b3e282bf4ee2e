#include "boundary/library_state.h"

namespace zelk {

namespace {
LibraryState library{};  // static storage: all zero when the library is loaded
constinit CallLock callLock{};  // constant-initialised: usable before any constructor of the library runs
thread_local constinit bool callInProgress = false;
}  // namespace

LibraryState& Library() { return library; }

CallLock& TheCallLock() { return callLock; }

bool& CallInProgressOnThisThread() { return callInProgress; }

}  // namespace zelk
