#include "boundary/host_call.h"

#include "boundary/library_state.h"
#include "runtime/messages.h"

namespace zelk {

HostCall::HostCall() : refused_(false) {
  CallLock& lock = TheCallLock();
  bool& inProgress = CallInProgressOnThisThread();
  if (inProgress) {
    // This thread holds the lock already: the refusal may use what the lock guards.
    refused_ = true;
    if (!lock.refusalShown) {
      lock.refusalShown = true;
      struct Reset {
        bool& flag;
        ~Reset() { flag = false; }  // also when the handler throws
      } reset{lock.refusalShown};
      ErrMsg(text::kCallRefused);
    }
    return;
  }
  lock.mutex.lock();
  inProgress = true;
}

HostCall::~HostCall() {
  if (refused_) return;
  CallInProgressOnThisThread() = false;
  TheCallLock().mutex.unlock();
}

}  // namespace zelk
