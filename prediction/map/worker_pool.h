// The worker pool of the SPL map and of the optimiser's evaluator: items of work handed out one at
// a time to the caller's thread and helper threads started and joined within one call, each worker
// with an accumulator of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk {

// One item of work: item is 0 ... nItems - 1, acc the worker's accumulator (its accDoubles
// doubles, starting on a 64-byte line, contents left by the worker's previous item). context is
// the caller's. Items may run in any order and on any worker; each runs exactly once.
using PoolItemFn = void (*)(const void* context, int64_t item, double* acc);

struct PoolRun {
  int32_t workers;         // the caller's thread and the helpers that ran
  int32_t threadsStarted;  // helpers started
};

// Runs items 0 ... nItems - 1 on up to `wanted` workers: the caller's thread is worker 0, each
// further worker a thread of its own that runs with the library's floating-point environment
// (FpEnvironmentGuard) and takes items from a shared atomic counter until none is left.
// Accumulators: each worker's accDoubles doubles in a block of its own, rounded up to whole 64-byte
// lines with a line to spare for the alignment, so that no two workers write into one cache line
// (they would take it from each other at every term). Memory comes before threads: the caller's
// block first (without it nothing runs), then for each further worker its block and then its
// thread, so that a thread's stack still finds room; the first block or thread that cannot be had
// ends the list, and the workers that have both share the items, down to the caller alone. The
// result of each item must not depend on the worker that runs it, so that fewer workers give the
// same result. Returns false, having run nothing, only when the caller's block cannot be had.
// used, when not null, gets the workers that ran. A WebAssembly module built without threads runs
// every item on the caller's thread (starting a thread would end the module).
bool RunWorkerPool(int32_t wanted, int64_t nItems, std::size_t accDoubles, PoolItemFn run, const void* context,
                   PoolRun* used = nullptr);

}  // namespace zelk
