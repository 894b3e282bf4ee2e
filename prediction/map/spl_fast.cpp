#include "prediction/map/spl_fast.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "prediction/map/sincos.h"
#include "prediction/map/spl_map3d.h"
#include "prediction/map/worker_pool.h"
#include "runtime/new_array.h"
#include "runtime/platform/platform.h"

namespace zelk {

namespace {

#if defined(ZELK_HAVE_AVX512_KERNEL)
// Whether the operating system saves the opmask and the full 512-bit registers on a switch:
// XCR0 bits 1, 2 (SSE, AVX state) and 5, 6, 7 (opmask, upper halves of ZMM0-15, ZMM16-31).
bool OsSavesZmmState() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __asm__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
  if ((ecx & (1u << 27)) == 0) return false;  // no OSXSAVE: no XGETBV
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0xE6u) == 0xE6u;
}
#endif

}  // namespace

bool SplKernelSupported(SplKernel kernel) {
  switch (kernel) {
    case SplKernel::kPlain:
    case SplKernel::kPortable:
    case SplKernel::kHalfTurns:
      return true;
    case SplKernel::kAvx2Fma:
#if defined(ZELK_HAVE_AVX2_KERNEL)
      // libgcc's CPU check also asks the operating system whether it saves the 256-bit registers.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
      return false;
#endif
    case SplKernel::kAvx512:
#if defined(ZELK_HAVE_AVX512_KERNEL)
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && OsSavesZmmState();
#else
      return false;
#endif
  }
  return false;
}

const char* SplKernelName(SplKernel kernel) {
  switch (kernel) {
    case SplKernel::kPlain: return "plain";
    case SplKernel::kPortable: return "portable";
    case SplKernel::kAvx2Fma: return "avx2";
    case SplKernel::kHalfTurns: return "half_turns";
    case SplKernel::kAvx512: return "avx512";
  }
  return "unknown";
}

SplKernel SplFastestKernel() {
#if defined(__wasm__)
  // WebAssembly's vectors have two float64 lanes and, without relaxed SIMD, no fused
  // multiply-add: every operation of the sine and cosine counts.
  return SplKernel::kHalfTurns;
#else
  // Elsewhere without AVX2 the portable kernel keeps the bits it always gave. AVX-512 gives the
  // AVX2 kernel's bits, faster.
  static const SplKernel fastest = SplKernelSupported(SplKernel::kAvx512)   ? SplKernel::kAvx512
                                   : SplKernelSupported(SplKernel::kAvx2Fma) ? SplKernel::kAvx2Fma
                                                                             : SplKernel::kPortable;
  return fastest;
#endif
}

namespace {

// The kernel ZELK_KERNEL asks for, or the fastest (with its one line when the name cannot be used).
SplKernel KernelOfSetting() {
  const SplKernel fastest = SplFastestKernel();
  const char* asked = PlatformSetting("ZELK_KERNEL");
  if (asked == nullptr || *asked == '\0') return fastest;
  const std::string name(asked, std::min<std::size_t>(std::strlen(asked), 40));
  for (SplKernel k : {SplKernel::kPlain, SplKernel::kPortable, SplKernel::kAvx2Fma, SplKernel::kAvx512}) {
    if (name != SplKernelName(k)) continue;
    if (SplKernelSupported(k)) return k;
    PlatformNotice(("ZELK_KERNEL=" + name + ": this CPU or build cannot run that kernel; using " +
                    SplKernelName(fastest)).c_str());
    return fastest;
  }
  PlatformNotice(("ZELK_KERNEL=" + name + ": expected plain, portable, avx2 or avx512; using " +
                  SplKernelName(fastest)).c_str());
  return fastest;
}

}  // namespace

SplKernel SplBestKernel() {
  static const SplKernel chosen = KernelOfSetting();
  return chosen;
}

SplGroupsFn SplGroupsOf(SplKernel kernel, bool extendedModel) {
#if defined(ZELK_HAVE_AVX512_KERNEL)
  if (kernel == SplKernel::kAvx512) return extendedModel ? &SplModelGroupsAvx512 : &SplGroupsAvx512;
#endif
#if defined(ZELK_HAVE_AVX2_KERNEL)
  if (kernel == SplKernel::kAvx2Fma) return extendedModel ? &SplModelGroupsAvx2Fma : &SplGroupsAvx2Fma;
#endif
  if (kernel == SplKernel::kHalfTurns) return extendedModel ? &SplModelGroupsHalfTurns : &SplGroupsHalfTurns;
  return extendedModel ? &SplModelGroupsPortable : &SplGroupsPortable;
}

SplGroupsFn SplMap3dGroupsOf(SplKernel kernel) {
#if defined(ZELK_HAVE_AVX512_KERNEL)
  if (kernel == SplKernel::kAvx512) return &SplMap3dGroupsAvx512;
#endif
#if defined(ZELK_HAVE_AVX2_KERNEL)
  if (kernel == SplKernel::kAvx2Fma) return &SplMap3dGroupsAvx2Fma;
#endif
  if (kernel == SplKernel::kHalfTurns) return &SplMap3dGroupsHalfTurns;
  return &SplMap3dGroupsPortable;
}

void SinCosWith(SplKernel kernel, const double* x, int32_t n, double* sinOut, double* cosOut) {
#if defined(ZELK_HAVE_AVX512_KERNEL)
  if (kernel == SplKernel::kAvx512) {
    SinCosAvx512(x, n, sinOut, cosOut);
    return;
  }
#endif
#if defined(ZELK_HAVE_AVX2_KERNEL)
  if (kernel == SplKernel::kAvx2Fma) {
    SinCosAvx2Fma(x, n, sinOut, cosOut);
    return;
  }
#endif
  if (kernel == SplKernel::kPortable) {
    SinCosPortable(x, n, sinOut, cosOut);
    return;
  }
  if (kernel == SplKernel::kHalfTurns) {
    SinCosHalfTurns(x, n, sinOut, cosOut);
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    sinOut[i] = std::sin(x[i]);
    cosOut[i] = std::cos(x[i]);
  }
}

void SplWriteLevels(const SplFastJob& job, int32_t recv, const double* acc, int lane) {
  const SplRequest& q = job.request;
  for (int32_t j = 0; j < q.nBands; ++j) {
    double s = 0.0;
    for (int32_t k = 0; k < q.nFreqs; ++k) {
      const int32_t live = job.liveOfCell[j + static_cast<std::ptrdiff_t>(k) * q.nBands];
      // A zero frequency's cell received nothing: modulus 0, added all the same, like the plain loop.
      double re = 0.0;
      double im = 0.0;
      if (live >= 0) {
        re = acc[2 * kSplLanes * static_cast<std::ptrdiff_t>(live) + lane];
        im = acc[2 * kSplLanes * static_cast<std::ptrdiff_t>(live) + kSplLanes + lane];
      }
      s = ComplexModulus(re, im) + s;
    }
    q.splOut[recv + static_cast<std::ptrdiff_t>(j) * q.nRecv] = AmpDb(s / static_cast<double>(q.nFreqs));
  }
}

int32_t SplThreadCount(int32_t requested, int64_t terms, int32_t nGroups, int64_t minTermsPerThread) {
  int64_t count = requested;
  if (count <= 0) {
    count = static_cast<int64_t>(std::thread::hardware_concurrency());
    if (count <= 0) count = 1;
  }
  const int64_t worthIt = minTermsPerThread > 0 ? terms / minTermsPerThread : terms;
  if (count > worthIt) count = worthIt;
  if (count > nGroups) count = nGroups;
  if (count < 1) count = 1;
  return static_cast<int32_t>(count);
}

namespace {

// What every worker of a map reads: the job and its kernel; an item is a group of receivers.
struct MapItems {
  const SplFastJob* job;
  SplGroupsFn groups;
};

void RunGroup(const void* context, int64_t item, double* acc) {
  const MapItems& m = *static_cast<const MapItems*>(context);
  const int32_t first = static_cast<int32_t>(item) * kSplLanes;
  const int32_t end = first + kSplLanes < m.job->nReceivers ? first + kSplLanes : m.job->nReceivers;
  m.groups(*m.job, first, end, acc);
}

}  // namespace

bool PrepareSplFast(SplFastJob& job, SplFastWork& work) {
  const SplRequest& q = job.request;
  const std::size_t nCells = static_cast<std::size_t>(q.nBands) * static_cast<std::size_t>(q.nFreqs);
  work.liveOfCell.reset(NewArrayOrNull<int32_t>(nCells));
  work.liveNegWaveNum.reset(NewArrayOrNull<double>(nCells));
  work.receivers.reset(NewArrayOrNull<int32_t>(static_cast<std::size_t>(q.nRecv)));
  if (!work.liveOfCell || !work.liveNegWaveNum || !work.receivers) return false;

  int32_t nLive = 0;
  double maxAbsWaveNum = 0.0;
  for (std::size_t c = 0; c < nCells; ++c) {
    const double k = q.waveNum[c];
    if (k == 0.0) {  // a zero frequency adds nothing, but counts in the band's mean
      work.liveOfCell[c] = -1;
      continue;
    }
    work.liveOfCell[c] = nLive;
    work.liveNegWaveNum[nLive++] = -k;
    // A NaN wave number leaves the maximum alone; its phases are NaN and fail the range test.
    if (std::fabs(k) > maxAbsWaveNum) maxAbsWaveNum = std::fabs(k);
  }

  int32_t nReceivers = 0;
  for (int32_t i = 0; i < q.nRecv; ++i) {
    if (q.recvXY[2 * static_cast<std::ptrdiff_t>(i)] >= kBlankReceiverX) work.receivers[nReceivers++] = i;
  }

  job.points = q.tables->activePoints;
  job.nPoints = q.tables->nActive;
  job.liveNegWaveNum = work.liveNegWaveNum.get();
  job.nLive = nLive;
  job.maxAbsWaveNum = maxAbsWaveNum;
  job.liveOfCell = work.liveOfCell.get();
  job.receivers = work.receivers.get();
  job.nReceivers = nReceivers;
  return true;
}

bool RunSplFast(const SplFastJob& job, SplKernel kernel, const SplThreading& threading, SplThreadReport* report) {
  SplThreadReport done{0, 0, 0};
  if (report != nullptr) *report = done;
  if (job.nReceivers == 0) return true;  // every receiver blank: nothing to write
  const int32_t nLive = job.nLive;
  const int32_t nGroups = (job.nReceivers + kSplLanes - 1) / kSplLanes;
  // Receivers x points fits easily (2^31 x 16000); times the cells it may not, so it saturates.
  const int64_t receiverPoints = static_cast<int64_t>(job.nReceivers) * job.nPoints;
  const int64_t terms = nLive > 0 && receiverPoints > std::numeric_limits<int64_t>::max() / nLive
                            ? std::numeric_limits<int64_t>::max()
                            : receiverPoints * nLive;
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
  // A WebAssembly module built without threads cannot start one (its attempt would end the module).
  (void)threading;
  (void)terms;
  const int32_t wanted = 1;
#else
  const int32_t wanted = SplThreadCount(threading.threads, terms, nGroups, threading.minTermsPerThread);
#endif
  done.workersWanted = wanted;

  // Accumulators: 2 * kSplLanes * nLive doubles per worker (the pool gives each its own, memory
  // before threads, as many workers as accumulators can be had).
  const std::size_t accDoubles = 2 * kSplLanes * static_cast<std::size_t>(nLive) +
                                 (job.model != nullptr ? ModelScratchDoubles(job.request.nBands) : 0) +
                                 (job.map3d != nullptr ? Map3dScratchDoubles(job.request.nBands) : 0);
  const MapItems items{&job, job.map3d != nullptr ? SplMap3dGroupsOf(kernel) : SplGroupsOf(kernel, job.model != nullptr)};
  PoolRun used{0, 0};
  if (!RunWorkerPool(wanted, nGroups, accDoubles, &RunGroup, &items, &used)) return false;
  done.workers = used.workers;
  done.threadsStarted = used.threadsStarted;
  if (report != nullptr) *report = done;
  return true;
}

bool SplReceiversFast(const SplRequest& request, SplKernel kernel, const SplThreading& threading,
                      SplThreadReport* report) {
  SplFastJob job{request, nullptr, 0, nullptr, 0, 0.0, nullptr, nullptr, 0};
  SplFastWork work;
  if (!PrepareSplFast(job, work)) return false;
  return RunSplFast(job, kernel, threading, report);
}

}  // namespace zelk
