// One host call at a time. Every exported operation that reads or changes the library-wide state
// opens a HostCall first:
//  - a call from another thread while one is in progress waits until that call has returned
//    (one library-wide lock): calls are serialised, never interleaved;
//  - a call that arrives on the thread whose call is in progress (from a message handler, or from
//    a window procedure while the message box runs its loop) is refused: it shows "Call refused:
//    another call is in progress on this thread" under "Z E L K" and the operation returns at once,
//    writing no output and changing no state, so that the call in progress completes as if it had
//    not been made. A call refused while that message is being shown is refused without a word,
//    so a handler that calls back on every message cannot recurse without end.
// The lock is held until the operation returns, also when a handler's C++ exception leaves it.
#pragma once

namespace zelk {

class HostCall {
 public:
  HostCall();   // waits for the lock, or refuses a nested call
  ~HostCall();  // releases the lock it holds
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;

  // The operation must return at once, writing nothing.
  bool refused() const { return refused_; }

 private:
  bool refused_;
};

}  // namespace zelk
