#include "prediction/map/worker_pool.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <thread>

#include "runtime/fp_environment.h"
#include "runtime/new_array.h"

namespace zelk {

namespace {

struct Shared {
  PoolItemFn run;
  const void* context;
  int64_t nItems;
  // On a cache line of its own: every worker writes it, and reads the fields above.
  alignas(64) std::atomic<int64_t> next;
};

// Takes items one at a time until none is left.
void RunWorker(Shared& shared, double* acc) {
  for (;;) {
    const int64_t item = shared.next.fetch_add(1, std::memory_order_relaxed);
    if (item >= shared.nItems) return;
    shared.run(shared.context, item, acc);
  }
}

// The first cache line boundary (64 bytes) at or after p.
double* AlignedToLine(double* p) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<double*>((at + 63) & ~static_cast<std::uintptr_t>(63));
}

}  // namespace

bool RunWorkerPool(int32_t wanted, int64_t nItems, std::size_t accDoubles, PoolItemFn run, const void* context,
                   PoolRun* used) {
  if (used != nullptr) *used = PoolRun{0, 0};
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
  wanted = 1;
#endif
  if (wanted < 1) wanted = 1;
  // Whole lines (8 doubles), and one more so that the aligned start still leaves accDoubles.
  if (accDoubles > std::numeric_limits<std::size_t>::max() / sizeof(double) - 16) return false;
  const std::size_t stride = (accDoubles + 7) / 8 * 8 + 8;
  using Block = std::unique_ptr<double[]>;
  std::unique_ptr<Block[]> blocks(NewArrayOrNull<Block>(static_cast<std::size_t>(wanted)));
  if (!blocks) return false;
  blocks[0].reset(NewArrayOrNull<double>(stride));
  if (!blocks[0]) return false;  // not even the caller's accumulator

  Shared shared;
  shared.run = run;
  shared.context = context;
  shared.nItems = nItems;
  shared.next.store(0, std::memory_order_relaxed);

  // Workers 1 ... wanted - 1 on threads of their own, joined before the return; worker 0 is the
  // caller. The threads start taking items at once.
  std::unique_ptr<std::thread[]> helpers;
  int32_t nStarted = 0;
  if (wanted > 1) helpers.reset(NewArrayOrNull<std::thread>(static_cast<std::size_t>(wanted - 1)));
  if (helpers) {
    for (int32_t w = 1; w < wanted; ++w) {
      blocks[w].reset(NewArrayOrNull<double>(stride));
      if (!blocks[w]) break;
      double* acc = AlignedToLine(blocks[w].get());
      try {
        helpers[nStarted] = std::thread([&shared, acc] {
          // A new thread does not inherit the caller's floating-point settings everywhere.
          FpEnvironmentGuard guard;
          RunWorker(shared, acc);
        });
        ++nStarted;
      } catch (const std::exception&) {  // no thread (std::system_error) or no memory for it
        blocks[w].reset();
        break;
      }
    }
  }
  RunWorker(shared, AlignedToLine(blocks[0].get()));
  for (int32_t t = 0; t < nStarted; ++t) helpers[t].join();
  if (used != nullptr) *used = PoolRun{1 + nStarted, nStarted};
  return true;
}

}  // namespace zelk
