// The fast SPL map: the same sums as SplReceiversPlain, several receivers at once in the lanes
// of a vector, and receivers shared out among threads.
//
// Each lane is one receiver, and each receiver's cells still receive their terms in the order
// register 1 to 4, point 1 to 4000, so a map does not depend on the number of threads nor on the
// lane a receiver lands in. Against the plain loop only the sine and cosine differ (within 2 ulp,
// see sincos.h); the distance, amplitude, path and phase are the same float64 operations in the
// same order, without contraction.
#pragma once

#include <cstdint>

#include <memory>

#include "prediction/map/spl_request.h"
#include "prediction/model/spl_model.h"

namespace zelk {

struct Map3dJob;  // spl_map3d.h

// Whether this build holds the kernel and this CPU (and its operating system) can run it.
bool SplKernelSupported(SplKernel kernel);

// The kernel the maps use: the fastest this CPU runs, or the one ZELK_KERNEL names in the
// environment (plain, portable, avx2 or avx512; Linux builds only, for tests and benchmarks: the
// Windows library reads no environment). A name that is unknown or that this CPU cannot run
// gives one line on standard error, once, and the fastest kernel. Found once.
SplKernel SplBestKernel();

// The fastest kernel this CPU runs, whatever the environment says.
SplKernel SplFastestKernel();

// The kernel's name as ZELK_KERNEL takes it: "plain", "portable", "avx2", "avx512", "half_turns".
const char* SplKernelName(SplKernel kernel);

// Everything the kernels read: the request, and what the prepare step made of it. Cells are
// numbered like waveNum (band index fastest); the live cells are those whose wave number is not 0,
// in that order.
struct SplFastJob {
  const SplRequest& request;
  const SplActivePoint* points;  // the request's active points: register 1 to 4, slot 1 to 4000
  int32_t nPoints;
  const double* liveNegWaveNum;  // nLive wave numbers negated, radians per length unit
  int32_t nLive;
  double maxAbsWaveNum;          // largest |liveNegWaveNum|: bounds the phases of a point
  const int32_t* liveOfCell;     // nBands * nFreqs entries: index into the live cells, or -1
  const int32_t* receivers;      // 0-based indices of the receivers that are not blank
  int32_t nReceivers;
  const ModelJob* model = nullptr;  // the extended model (spl_model.h), or null for the plain one
  const Map3dJob* map3d = nullptr;  // the arrays' places in three dimensions (spl_map3d.h; model set), or null
};

// The work arrays behind a job, for the length of one map.
struct SplFastWork {
  std::unique_ptr<int32_t[]> liveOfCell;      // 4 bytes a cell
  std::unique_ptr<double[]> liveNegWaveNum;   // 8 bytes a live cell
  std::unique_ptr<int32_t[]> receivers;       // 4 bytes a receiver
};

// Lanes per group of receivers, in every kernel.
inline constexpr int kSplLanes = 8;

// The kernels: receivers job.receivers[first ... end - 1] in groups of kSplLanes. acc holds
// 2 * kSplLanes * nLive doubles, 64-byte aligned: live cell l has its real parts at
// acc[16 l ... 16 l + 7] and its imaginary parts at acc[16 l + 8 ... 16 l + 15], one lane a receiver.
void SplGroupsPortable(const SplFastJob& job, int32_t first, int32_t end, double* acc);
void SplGroupsAvx2Fma(const SplFastJob& job, int32_t first, int32_t end, double* acc);  // AVX2 builds only
// The same for the extended model (job.model set): acc holds ModelScratchDoubles(nBands) more.
void SplModelGroupsPortable(const SplFastJob& job, int32_t first, int32_t end, double* acc);
void SplModelGroupsAvx2Fma(const SplFastJob& job, int32_t first, int32_t end, double* acc);  // AVX2 builds only
void SplGroupsAvx512(const SplFastJob& job, int32_t first, int32_t end, double* acc);       // AVX-512 builds only
void SplModelGroupsAvx512(const SplFastJob& job, int32_t first, int32_t end, double* acc);  // AVX-512 builds only
void SplGroupsHalfTurns(const SplFastJob& job, int32_t first, int32_t end, double* acc);
void SplModelGroupsHalfTurns(const SplFastJob& job, int32_t first, int32_t end, double* acc);

// The same in three dimensions (job.model and job.map3d set): acc holds Map3dScratchDoubles(nBands)
// more again.
void SplMap3dGroupsPortable(const SplFastJob& job, int32_t first, int32_t end, double* acc);
void SplMap3dGroupsAvx2Fma(const SplFastJob& job, int32_t first, int32_t end, double* acc);  // AVX2 builds only
void SplMap3dGroupsAvx512(const SplFastJob& job, int32_t first, int32_t end, double* acc);   // AVX-512 builds only
void SplMap3dGroupsHalfTurns(const SplFastJob& job, int32_t first, int32_t end, double* acc);

// The groups routine of a fast kernel (one that SplKernelSupported), for the plain or the extended
// model; kPlain gives the portable one.
using SplGroupsFn = void (*)(const SplFastJob& job, int32_t first, int32_t end, double* acc);
SplGroupsFn SplGroupsOf(SplKernel kernel, bool extendedModel);
SplGroupsFn SplMap3dGroupsOf(SplKernel kernel);

// sinOut[i] = sin(x[i]), cosOut[i] = cos(x[i]) for i < n with the given kernel's sine and cosine
// (the plain loop's are std::sin and std::cos). The kernel must be supported.
void SinCosWith(SplKernel kernel, const double* x, int32_t n, double* sinOut, double* cosOut);

// Writes the band levels of receiver recv from lane `lane` of acc, as the plain loop does.
void SplWriteLevels(const SplFastJob& job, int32_t recv, const double* acc, int lane);

// Threads for a map of `terms` terms in nGroups groups: requested (0: the hardware's count),
// but no more than the groups, and only as many as have minTermsPerThread terms each.
int32_t SplThreadCount(int32_t requested, int64_t terms, int32_t nGroups,
                       int64_t minTermsPerThread = kSplMinTermsPerThread);

// The prepare step: fills work and job (whose request is set) with the live cells, their wave
// numbers and the receivers that are not blank. Returns false when work cannot be had.
bool PrepareSplFast(SplFastJob& job, SplFastWork& work);

// The run step: the receivers of job with the given fast kernel, shared out among the workers that
// threading asks for; the caller's thread is one of them. Each worker needs an accumulator of its
// own (128 bytes a live cell): the map runs with as many workers as accumulators can be had, down
// to one, with the same result. Returns false, having written nothing, only when not even one
// accumulator can be had. report, when not null, says what was asked and used.
bool RunSplFast(const SplFastJob& job, SplKernel kernel, const SplThreading& threading, SplThreadReport* report);

// Both steps: the map of request. Returns false, having written nothing, when its work arrays
// cannot be had.
bool SplReceiversFast(const SplRequest& request, SplKernel kernel, const SplThreading& threading,
                      SplThreadReport* report);

}  // namespace zelk
