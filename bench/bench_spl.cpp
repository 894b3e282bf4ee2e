// SPL map benchmark: a venue-sized scene computed by the plain loop, by each fast kernel on one
// thread and by the library's own choice on every hardware thread, in one run, so that the
// ratios hold even on a machine that others share. Prints terms (receivers x active points x
// frequencies) per second. Usage: bench_spl [receivers-x receivers-y]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "arraymodel/box_record.h"
#include "boundary/library_state.h"
#include "prediction/map/spl_fast.h"
#include "prediction/map/spl_map.h"
#include "runtime/fp_environment.h"
#include "zelk/exports.h"

namespace {

using namespace zelk;

constexpr double kFeetSpeed = 1116.4000244140625;  // ft/s: the unit is the foot

// A curved hang of nBoxes boxes from (x, y), angles growing down the array.
void StoreCurvedArray(int32_t reg, int nBoxes, double x, double y, double splayDeg, double delay) {
  std::vector<unsigned char> boxes(static_cast<std::size_t>(nBoxes) * kBoxRecordSize, 0);
  for (int b = 0; b < nBoxes; ++b) {
    // Face 1.6 ft, arc growing down the hang, direction 90 + b * splay degrees, weight tapering.
    const BoxRecord box{1.6, 1.0 + 0.25 * b, 90.0 + splayDeg * b, 0.0, delay * b, 1.0 - 0.01 * b, 1};
    WriteBoxRecord(boxes.data() + static_cast<std::size_t>(b) * kBoxRecordSize, box);
  }
  const double speed = kFeetSpeed;
  X_SPARRAY(&speed, &reg, &nBoxes, boxes.data(), &x, &y);
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Best of `repeats` runs of the map with the given kernel and thread count, in seconds.
double TimeMap(SplKernel kernel, int32_t threads, const std::vector<float>& recvXY,
               const std::vector<double>& freqs, int32_t nBands, int32_t nFreqs, std::vector<double>& out,
               int repeats) {
  LibraryState& lib = Library();
  const int32_t nRecv = static_cast<int32_t>(recvXY.size() / 2);
  out.assign(static_cast<std::size_t>(nRecv) * static_cast<std::size_t>(nBands), 0.0);
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    FpEnvironmentGuard guard;  // as inside the exported operation
    const auto start = std::chrono::steady_clock::now();
    if (!ContourSplWith(kernel, threads, nRecv, nBands, nFreqs, recvXY.data(), freqs.data(), out.data(),
                        lib.registers, lib.model, lib.splTables)) {
      std::fprintf(stderr, "out of memory\n");
      std::exit(1);
    }
    best = std::min(best, Seconds(std::chrono::steady_clock::now() - start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int gridX = argc > 2 ? std::atoi(argv[1]) : 100;
  const int gridY = argc > 2 ? std::atoi(argv[2]) : 60;

  // Two hangs of 24 curved boxes (about 3000 points each) and a centre fill of 8 boxes.
  X_SPARRAYINIT();
  StoreCurvedArray(1, 24, -30.0, 45.0, -1.2, 0.0);
  StoreCurvedArray(2, 24, 30.0, 45.0, -1.2, 0.0);
  StoreCurvedArray(3, 8, 0.0, 20.0, -4.0, 2e-4);
  LibraryState& lib = Library();
  int32_t nPoints = 0;
  for (const ArrayRegister& reg : lib.registers) {
    if (reg.inUse == 0) continue;
    for (const SourcePoint& p : reg.points) nPoints += p.active != 0 ? 1 : 0;
  }

  // A receiver grid over a 200 ft x 120 ft floor; ten third-octave bands of three frequencies.
  std::vector<float> recvXY;
  for (int j = 0; j < gridY; ++j) {
    for (int i = 0; i < gridX; ++i) {
      recvXY.push_back(static_cast<float>(-100.0 + 200.0 * i / (gridX - 1)));
      recvXY.push_back(static_cast<float>(40.0 - 120.0 * j / (gridY - 1)));
    }
  }
  const int32_t nBands = 10, nFreqs = 3;
  std::vector<double> freqs(static_cast<std::size_t>(nBands * nFreqs));
  for (int b = 0; b < nBands; ++b) {
    const double centre = 125.0 * std::pow(2.0, b / 1.5);  // 125 Hz to about 8 kHz
    for (int k = 0; k < nFreqs; ++k) freqs[b + k * nBands] = centre * std::pow(2.0, (k - 1) / 9.0);
  }
  const int32_t nRecv = static_cast<int32_t>(recvXY.size() / 2);
  const double termsFull = static_cast<double>(nRecv) * nPoints * nBands * nFreqs;

  // The plain loop is slow: it runs on every 20th receiver only.
  std::vector<float> subsetXY;
  for (int32_t i = 0; i < nRecv; i += 20) {
    subsetXY.push_back(recvXY[2 * i]);
    subsetXY.push_back(recvXY[2 * i + 1]);
  }
  const double termsSubset = static_cast<double>(subsetXY.size() / 2) * nPoints * nBands * nFreqs;

  const unsigned hardware = std::thread::hardware_concurrency();
  // The library's own choice (ZELK_KERNEL in the environment names another: plain, portable,
  // avx2 or avx512) for the thread counts and the exported operation.
  const SplKernel best = SplBestKernel();
  const char* bestName = SplKernelName(best);
  std::printf("scene: %d receivers, %d active points in 3 registers, %d frequencies: %.3g terms\n", nRecv,
              nPoints, nBands * nFreqs, termsFull);
  std::printf("pointer size %d bits, hardware threads %u, best kernel %s\n", static_cast<int>(sizeof(void*) * 8),
              hardware, bestName);

  std::vector<double> plainOut, fastOnSubset, fastOne, fastAll;
  const double tPlain = TimeMap(SplKernel::kPlain, 1, subsetXY, freqs, nBands, nFreqs, plainOut, 1);
  const double plainRate = termsSubset / tPlain;
  std::printf("%-28s %10.1f Mterms/s  (%.3f s for %.3g terms)\n", "plain, 1 thread", plainRate / 1e6, tPlain,
              termsSubset);

  // The fast kernels on the plain loop's subset: the largest difference in dB.
  double maxDiff = 0.0;
  const SplKernel fastKernels[] = {SplKernel::kPortable, SplKernel::kAvx2Fma, SplKernel::kAvx512};
  for (SplKernel kernel : fastKernels) {
    if (!SplKernelSupported(kernel)) continue;
    TimeMap(kernel, 1, subsetXY, freqs, nBands, nFreqs, fastOnSubset, 1);
    for (std::size_t c = 0; c < plainOut.size(); ++c) {
      if (plainOut[c] > -500.0) maxDiff = std::max(maxDiff, std::fabs(fastOnSubset[c] - plainOut[c]));
    }
  }

  double bestOneRate = 0.0;
  double avx2Rate = 0.0, avx512Rate = 0.0;
  std::vector<double> avx2Map, avx512Map;
  for (SplKernel kernel : fastKernels) {
    if (!SplKernelSupported(kernel)) {
      std::printf("%-28s (not run: this CPU or build has no %s kernel)\n", SplKernelName(kernel), SplKernelName(kernel));
      continue;
    }
    char name[64];
    std::snprintf(name, sizeof name, "%s, 1 thread", SplKernelName(kernel));
    // The portable kernel, being slower, runs on the subset; the vector kernels on the whole scene.
    const bool full = kernel != SplKernel::kPortable || kernel == best;
    std::vector<double>& out = kernel == SplKernel::kAvx2Fma ? avx2Map : kernel == SplKernel::kAvx512 ? avx512Map : fastOne;
    const double t = TimeMap(kernel, 1, full ? recvXY : subsetXY, freqs, nBands, nFreqs, out, full ? 3 : 1);
    const double rate = (full ? termsFull : termsSubset) / t;
    if (kernel == best) {
      bestOneRate = rate;
      fastOne = out;
    }
    if (kernel == SplKernel::kAvx2Fma) avx2Rate = rate;
    if (kernel == SplKernel::kAvx512) avx512Rate = rate;
    std::printf("%-28s %10.1f Mterms/s  (%.3f s)  %6.2f x plain\n", name, rate / 1e6, t, rate / plainRate);
  }
  if (avx2Rate > 0.0 && avx512Rate > 0.0) {
    const bool same = avx2Map.size() == avx512Map.size() &&
                      std::memcmp(avx2Map.data(), avx512Map.data(), avx2Map.size() * sizeof(double)) == 0;
    std::printf("avx512 / avx2, 1 thread: %.2f x; maps identical: %s\n", avx512Rate / avx2Rate, same ? "yes" : "NO");
  }
  if (bestOneRate == 0.0) {  // the plain loop chosen: its rate on the subset
    bestOneRate = plainRate;
    TimeMap(best, 1, recvXY, freqs, nBands, nFreqs, fastOne, 1);
  }

  // How the work shares out: some thread counts below the machine's.
  for (unsigned threads = 2; threads < hardware; threads *= 2) {
    const double t = TimeMap(best, static_cast<int32_t>(threads), recvXY, freqs, nBands, nFreqs, fastAll, 3);
    char line[64];
    std::snprintf(line, sizeof line, "%s, %u threads", bestName, threads);
    std::printf("%-28s %10.1f Mterms/s  (%.3f s)  %5.2f x one thread = %.2f x threads\n", line, termsFull / t / 1e6,
                t, termsFull / t / bestOneRate, termsFull / t / bestOneRate / threads);
  }
#if !defined(_WIN32)
  const std::clock_t cpuStart = std::clock();  // processor time of all threads (Linux)
#endif
  const double tAll = TimeMap(best, 0, recvXY, freqs, nBands, nFreqs, fastAll, 5);
  const double allRate = termsFull / tAll;
  char label[64];
  std::snprintf(label, sizeof label, "%s, %u threads", bestName, hardware);
  std::printf("%-28s %10.1f Mterms/s  (%.3f s)  %6.2f x plain, %5.2f x one thread = %.2f x threads\n", label,
              allRate / 1e6, tAll, allRate / plainRate, allRate / bestOneRate, allRate / bestOneRate / hardware);
#if !defined(_WIN32)
  // Processor time per map over the one-thread time: above 1 is the threads' own overhead; a
  // wall-time ratio below the thread count with this near 1 means cores busy with other work.
  const double cpuPerMap = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC / 5.0;
  std::printf("processor time per threaded map / one-thread time: %.2f\n", cpuPerMap / (termsFull / bestOneRate));
#endif

  // The exported operation itself, on the whole scene, with the library's default threads.
  std::vector<double> viaExport(fastAll.size(), 0.0);
  double tExport = 1e300;
  for (int r = 0; r < 5; ++r) {
    const auto start = std::chrono::steady_clock::now();
    X_CONTOUR_SPL(&nRecv, &nBands, &nFreqs, recvXY.data(), freqs.data(), viaExport.data());
    tExport = std::min(tExport, Seconds(std::chrono::steady_clock::now() - start));
  }
  const bool identical = std::memcmp(viaExport.data(), fastAll.data(), fastAll.size() * sizeof(double)) == 0 &&
                         std::memcmp(fastOne.data(), fastAll.data(), fastAll.size() * sizeof(double)) == 0;
  std::printf("X_CONTOUR_SPL (whole map)    %10.3f s; maps of 1 and %u threads identical: %s\n", tExport, hardware,
              identical ? "yes" : "NO");
  std::printf("largest difference fast - plain over the subset: %.3g dB\n", maxDiff);
  // One line for scripts/bench.sh to compare builds by.
  std::printf("result: one_thread_s=%.4f all_threads_s=%.4f export_s=%.4f\n", termsFull / bestOneRate, tAll,
              tExport);
  return identical ? 0 : 1;
}
