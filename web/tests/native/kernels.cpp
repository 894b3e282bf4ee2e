// Times the native SPL kernels, one thread each, on a scene of the page (the replay format of
// replay.cpp, without its EQ part): the plain loop, the portable kernel and, where the CPU has
// it, the AVX2 kernel. Prints "kernel milliseconds" lines, the best of `repeat` runs.
// Usage: kernels SCENE [repeat]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "boundary/library_state.h"
#include "prediction/map/spl_fast.h"
#include "prediction/map/spl_map.h"
#include "runtime/fp_environment.h"
#include "zelk/exports.h"

namespace {

// Copies a T out of the bytes at offset `at` and moves `at` past it, so successive calls walk the
// scene in file order. It uses memcpy because a field can start at any offset, whatever T's
// alignment. The caller ensures that sizeof(T) bytes remain.
template <class T>
T Get(const std::vector<unsigned char>& bytes, std::size_t& at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  at += sizeof v;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelk;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SCENE [repeat]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  // Eight bytes cover the magic and the array count read next. A file that cannot be opened gives
  // an empty vector and ends here too.
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "ZSC1", 4) != 0) {
    std::fprintf(stderr, "kernels: not a scene file\n");
    return 1;
  }
  std::size_t at = 4;
  const int32_t nArrays = Get<int32_t>(bytes, at);
  X_SPARRAYINIT();
  for (int32_t a = 0; a < nArrays; ++a) {
    // The declarators are initialised left to right, which keeps the reads in file order; as
    // arguments of one call their order would be unspecified.
    const double speed = Get<double>(bytes, at), x = Get<double>(bytes, at), y = Get<double>(bytes, at);
    const int32_t nBoxes = Get<int32_t>(bytes, at);
    const int32_t reg = a + 1;
    X_SPARRAY(&speed, &reg, &nBoxes, bytes.data() + at, &x, &y);
    at += static_cast<std::size_t>(nBoxes) * ZELK_BOX_RECORD_SIZE;
  }
  const int32_t nRecv = Get<int32_t>(bytes, at);
  std::vector<float> recv(2 * static_cast<std::size_t>(nRecv));
  std::memcpy(recv.data(), bytes.data() + at, recv.size() * sizeof(float));
  at += recv.size() * sizeof(float);
  const int32_t nBands = Get<int32_t>(bytes, at), nFreqs = Get<int32_t>(bytes, at);
  // The cast comes before the product, so it is formed in size_t rather than int32_t. Whatever
  // follows the frequencies in the scene is not read.
  std::vector<double> freqs(static_cast<std::size_t>(nBands) * nFreqs);
  std::memcpy(freqs.data(), bytes.data() + at, freqs.size() * sizeof(double));

  const int repeat = argc > 2 ? std::stoi(argv[2]) : 3;
  // Allocated once, outside the timed region; each run writes into the same buffer.
  std::vector<double> spl(static_cast<std::size_t>(nRecv) * nBands);
  const struct {
    SplKernel kernel;
    const char* name;
  } kernels[] = {{SplKernel::kPlain, "plain"}, {SplKernel::kPortable, "portable"}, {SplKernel::kAvx2Fma, "avx2"},
                 {SplKernel::kHalfTurns, "half-turns"}};
  LibraryState& lib = Library();
  FpEnvironmentGuard guard;
  for (const auto& k : kernels) {
    if (!SplKernelSupported(k.kernel)) continue;
    // Infinity lets the first run set the best time; with repeat 0 it is printed as it stands.
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < repeat; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      ContourSplWith(k.kernel, 1, nRecv, nBands, nFreqs, recv.data(), freqs.data(), spl.data(), lib.registers,
                     lib.model, lib.splTables);
      const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - t0;
      // Keeps the minimum, since interruptions only lengthen a run: 12.4, 11.9 and 12.1 ms give
      // 11.9.
      best = ms.count() < best ? ms.count() : best;
    }
    std::printf("%s %.3f\n", k.name, best);
  }
  return 0;
}
