// The fast SPL map against the plain reference loop: random scenes and the map's edge cases on
// every kernel the CPU runs, and maps that are identical bit for bit for any number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "boundary/library_state.h"
#include "prediction/map/spl_fast.h"
#include "prediction/map/spl_map.h"
#include "support/fixtures.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

using testing::BoxPlan;
using testing::kFeetSpeed;

// What a blank receiver's cells hold before and after the call.
constexpr double kUntouched = 12345.678;
// Cells this far below the loudest of the map are compared no more (they may be cancellations).
constexpr double kComparedRangeDb = 100.0;
constexpr double kToleranceDb = 1e-9;

struct Scene {
  struct Registers {
    ArrayRegister r[kRegisters];
  };
  std::unique_ptr<Registers> registers = std::make_unique<Registers>();
  ModelState model{kFeetSpeed, 1.0, 0.0125};
  std::vector<float> recvXY;
  std::vector<double> bandFreqs;
  int32_t nBands = 1;
  int32_t nFreqs = 1;

  int32_t nRecv() const { return static_cast<int32_t>(recvXY.size() / 2); }
  SourcePoint& point(int reg, int slot) { return registers->r[reg].points[slot]; }
};

std::vector<double> Map(const Scene& scene, SplKernel kernel, int32_t threads) {
  static SplPointTables tables;  // 700 kB: kept off the stack
  std::vector<double> out(static_cast<std::size_t>(scene.nRecv()) * static_cast<std::size_t>(scene.nBands),
                          kUntouched);
  EXPECT_TRUE(ContourSplWith(kernel, threads, scene.nRecv(), scene.nBands, scene.nFreqs, scene.recvXY.data(),
                             scene.bandFreqs.data(), out.data(), scene.registers->r, scene.model, tables));
  return out;
}

// Every cell within kComparedRangeDb of the loudest agrees within kToleranceDb, every other cell
// is below that range in both maps or equal, and blank cells are equal bit for bit.
void ExpectSameMap(const std::vector<double>& plain, const std::vector<double>& fast, const char* what) {
  ASSERT_EQ(plain.size(), fast.size());
  double loudest = -std::numeric_limits<double>::infinity();
  for (double v : plain) {
    if (v != kUntouched && v > loudest) loudest = v;
  }
  int compared = 0;
  for (std::size_t c = 0; c < plain.size(); ++c) {
    if (plain[c] == kUntouched || std::isnan(plain[c])) {
      EXPECT_EQ(std::memcmp(&plain[c], &fast[c], sizeof(double)), 0) << what << ", cell " << c;
    } else if (plain[c] >= loudest - kComparedRangeDb) {
      EXPECT_NEAR(fast[c], plain[c], kToleranceDb) << what << ", cell " << c;
      ++compared;
    } else {
      EXPECT_LT(fast[c], loudest - kComparedRangeDb + 1.0) << what << ", cell " << c;
    }
  }
  EXPECT_GT(compared, 0) << what << ": no cell was compared";
}

std::vector<SplKernel> FastKernels() {
  std::vector<SplKernel> kernels = {SplKernel::kPortable, SplKernel::kHalfTurns};
  if (SplKernelSupported(SplKernel::kAvx2Fma)) kernels.push_back(SplKernel::kAvx2Fma);
  if (SplKernelSupported(SplKernel::kAvx512)) kernels.push_back(SplKernel::kAvx512);
  return kernels;
}

// Random points around the origin in some registers, receivers around them (a few blank), bands
// with the odd zero frequency.
Scene RandomScene(uint32_t seed, int nRecv, int pointsPerRegister) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Scene scene;
  for (int r = 0; r < kRegisters; ++r) {
    scene.registers->r[r].inUse = unit(rng) < 0.75 ? 1 : 0;
    const double x0 = 40.0 * unit(rng) - 20.0, y0 = 40.0 * unit(rng) - 20.0;
    for (int p = 0; p < kPointSlots; ++p) {
      SourcePoint& pt = scene.point(r, p);
      pt.xPos = x0 + 3.0 * unit(rng);
      pt.yPos = y0 + 3.0 * unit(rng);
      pt.weight = 0.1 + unit(rng);
      pt.delay = 0.01 * unit(rng) - 0.002;
      pt.boxNumber = 1 + p / 100;
      // Slots after the list's end keep stale coordinates but are inactive.
      pt.active = p < pointsPerRegister && unit(rng) < 0.9 ? 1 + static_cast<int32_t>(unit(rng) * 200) : 0;
    }
  }
  scene.registers->r[0].inUse = 1;
  for (int i = 0; i < nRecv; ++i) {
    const bool blank = unit(rng) < 0.1;
    scene.recvXY.push_back(blank ? -2e6f : static_cast<float>(200.0 * unit(rng) - 100.0));
    scene.recvXY.push_back(static_cast<float>(200.0 * unit(rng) - 100.0));
  }
  scene.nBands = 2 + static_cast<int32_t>(unit(rng) * 4);
  scene.nFreqs = 1 + static_cast<int32_t>(unit(rng) * 3);
  for (int c = 0; c < scene.nBands * scene.nFreqs; ++c) {
    scene.bandFreqs.push_back(unit(rng) < 0.1 ? 0.0 : std::exp2(5.0 + 9.5 * unit(rng)));
  }
  return scene;
}

class SplFastTest : public ::testing::TestWithParam<SplKernel> {};

TEST_P(SplFastTest, RandomScenesMatchThePlainLoop) {
  if (!SplKernelSupported(GetParam())) GTEST_SKIP() << "this CPU lacks the instructions";
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    const Scene scene = RandomScene(seed, 37 + static_cast<int>(seed), 300 + 25 * static_cast<int>(seed));
    const std::string what = "seed " + std::to_string(seed);
    ExpectSameMap(Map(scene, SplKernel::kPlain, 1), Map(scene, GetParam(), 1), what.c_str());
  }
}

// One point at the origin, receivers at known places: the scene for the edge cases.
Scene OnePointScene() {
  Scene scene;
  scene.registers->r[0].inUse = 1;
  scene.point(0, 0) = SourcePoint{0.0, 0.0, 1.0, 0.001, 1, 1};
  scene.recvXY = {10.0f, 0.0f, 3.0f, 4.0f, 0.0f, -7.5f};
  scene.bandFreqs = {500.0};
  return scene;
}

struct EdgeCase {
  const char* name;
  void (*prepare)(Scene&);
};

const EdgeCase kEdgeCases[] = {
    {"blank_receivers",
     [](Scene& s) {
       // Below -1e6 and NaN are blank; exactly -1e6 is computed; a blank's y is never read.
       s.recvXY = {-1000000.5f, 5.0f, -1000000.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f,
                   -3e30f, std::numeric_limits<float>::quiet_NaN(), 2.0f, 2.0f};
     }},
    {"every_receiver_blank", [](Scene& s) { s.recvXY = {-2e6f, 0.0f, -2e6f, 1.0f}; }},
    {"zero_frequencies",
     [](Scene& s) {
       // Band 1 all zero (the floor), band 2 one zero of two, band 3 none.
       s.nBands = 3;
       s.nFreqs = 2;
       s.bandFreqs = {0.0, 0.0, 250.0, 0.0, 1000.0, 4000.0};
     }},
    {"receiver_on_a_point",
     [](Scene& s) {
       s.recvXY = {0.0f, 0.0f, 1e-7f, 0.0f, 10.0f, 0.0f};
       s.point(0, 1) = SourcePoint{10.0, 20.0, 0.5, 0.0, 1, 1};
     }},
    {"no_register_in_use", [](Scene& s) { s.registers->r[0].inUse = 0; }},
    {"register_in_use_without_active_points",
     [](Scene& s) {
       s.registers->r[2].inUse = 1;  // all 4000 slots inactive
       s.registers->r[3].inUse = 0;  // not in use: its active points are ignored
       for (int p = 0; p < 50; ++p) s.point(3, p) = SourcePoint{1.0 + p, 2.0, 1.0, 0.0, 1, 1};
     }},
    {"all_16000_slots_active",
     [](Scene& s) {
       for (int r = 0; r < kRegisters; ++r) {
         s.registers->r[r].inUse = 1;
         for (int p = 0; p < kPointSlots; ++p) {
           s.point(r, p) = SourcePoint{-20.0 + 10.0 * r + 0.0125 * (p % 800), -25.0 + 0.01 * (p / 800) * r,
                                       1.0 / (1 + r), 0.0005 * r, 1 + p / 80, 1};
         }
       }
       s.nBands = 3;
       s.nFreqs = 2;
       s.bandFreqs = {63.0, 1000.0, 8000.0, 80.0, 1250.0, 10000.0};
     }},
    {"phases_beyond_the_fast_range",
     [](Scene& s) {
       // 900 ft at up to 1 MHz and a 2 s delay: phases up to some 2e7 rad, past 2^20 in some cells.
       s.point(0, 1) = SourcePoint{900.0, 0.0, 1.0, 2.0, 1, 1};
       s.nBands = 2;
       s.nFreqs = 2;
       s.bandFreqs = {100.0, 1e6, 20000.0, 3e5};
     }},
    {"receiver_y_not_a_number",
     [](Scene& s) { s.recvXY = {1.0f, std::numeric_limits<float>::quiet_NaN(), 4.0f, 4.0f}; }},
    {"metre_unit",
     [](Scene& s) {
       s.model = ModelState{testing::kMetreSpeed, 0.3048, 0.0125 * 0.3048};
       s.bandFreqs = {2000.0};
     }},
};

TEST_P(SplFastTest, EdgeCasesMatchThePlainLoop) {
  if (!SplKernelSupported(GetParam())) GTEST_SKIP() << "this CPU lacks the instructions";
  for (const EdgeCase& edge : kEdgeCases) {
    Scene scene = OnePointScene();
    edge.prepare(scene);
    const std::vector<double> plain = Map(scene, SplKernel::kPlain, 1);
    const std::vector<double> fast = Map(scene, GetParam(), 1);
    bool anyComputed = false;
    for (double v : plain) anyComputed = anyComputed || (v != kUntouched && v > -600.0);
    if (anyComputed) {
      ExpectSameMap(plain, fast, edge.name);
    } else {
      // Blank cells and the floor: nothing to round, so the maps are equal bit for bit.
      ASSERT_EQ(plain.size(), fast.size());
      EXPECT_EQ(std::memcmp(plain.data(), fast.data(), plain.size() * sizeof(double)), 0) << edge.name;
    }
  }
}

TEST_P(SplFastTest, EdgeCasesGiveTheDocumentedLevels) {
  if (!SplKernelSupported(GetParam())) GTEST_SKIP() << "this CPU lacks the instructions";
  auto run = [&](const char* name) {
    Scene scene = OnePointScene();
    for (const EdgeCase& edge : kEdgeCases) {
      if (std::strcmp(edge.name, name) == 0) edge.prepare(scene);
    }
    return Map(scene, GetParam(), 1);
  };
  const std::vector<double> blank = run("blank_receivers");
  for (int i : {0, 2, 3}) EXPECT_EQ(blank[i], kUntouched) << i;
  EXPECT_NEAR(blank[1], 20.0 * std::log10(1.0 / 1e6), 1e-9);                   // x = -1e6 is computed
  EXPECT_NEAR(blank[4], 20.0 * std::log10(1.0 / std::sqrt(8.0)), 1e-9);

  const std::vector<double> zeros = run("zero_frequencies");  // receivers at 10, 5, 7.5 ft
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zeros[i], -600.0);
  EXPECT_NEAR(zeros[3], 20.0 * std::log10(0.5 / 10.0), 1e-9);
  EXPECT_NEAR(zeros[6], 20.0 * std::log10(1.0 / 10.0), 1e-9);

  const std::vector<double> none = run("no_register_in_use");
  for (double v : none) EXPECT_EQ(v, -600.0);

  const std::vector<double> onPoint = run("receiver_on_a_point");
  // Taken at 1e-6 units from the point: 120 dB, plus a little from the second point.
  EXPECT_NEAR(onPoint[0], 120.0, 1e-4);
  EXPECT_NEAR(onPoint[1], 120.0, 1e-4);

  const std::vector<double> nanY = run("receiver_y_not_a_number");
  EXPECT_EQ(nanY[0], -600.0);
}

INSTANTIATE_TEST_SUITE_P(Kernels, SplFastTest,
                         ::testing::Values(SplKernel::kPortable, SplKernel::kAvx2Fma, SplKernel::kHalfTurns,
                                           SplKernel::kAvx512),
                         [](const ::testing::TestParamInfo<SplKernel>& info) {
                           return info.param == SplKernel::kPortable   ? "portable"
                                  : info.param == SplKernel::kAvx2Fma ? "avx2_fma"
                                  : info.param == SplKernel::kAvx512  ? "avx512"
                                                                       : "half_turns";
                         });

}

// A map just big enough for three threads: two full registers, 10 cells, 96 receivers.
Scene ThreadedScene() {
  Scene scene = RandomScene(99, 96, kPointSlots);
  for (int r = 0; r < kRegisters; ++r) scene.registers->r[r].inUse = r < 2 ? 1 : 0;
  scene.nBands = 5;
  scene.nFreqs = 2;
  scene.bandFreqs.assign(10, 0.0);
  for (int c = 0; c < 10; ++c) scene.bandFreqs[c] = 100.0 * (c + 1);
  return scene;
}

TEST(SplFastThreads, MapIsIdenticalForAnyNumberOfThreads) {
  const Scene scene = ThreadedScene();
  int32_t nReceivers = 0;
  for (int i = 0; i < scene.nRecv(); ++i) nReceivers += scene.recvXY[2 * i] >= kBlankReceiverX ? 1 : 0;
  const int64_t terms = static_cast<int64_t>(nReceivers) * 7000 * 10;  // at least 7000 active points
  const int32_t nGroups = (nReceivers + kSplLanes - 1) / kSplLanes;
  // The scene is large enough that 2 and 3 threads are really started, and so is more than one
  // by default.
  ASSERT_EQ(SplThreadCount(3, terms, nGroups), 3);
  if (std::thread::hardware_concurrency() > 1) ASSERT_GE(SplThreadCount(0, terms, nGroups), 2);

  for (SplKernel kernel : FastKernels()) {
    const std::vector<double> one = Map(scene, kernel, 1);
    for (int32_t threads : {2, 3, 0}) {
      const std::vector<double> many = Map(scene, kernel, threads);
      ASSERT_EQ(one.size(), many.size());
      EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(double)), 0)
          << "threads " << threads << ", kernel " << static_cast<int>(kernel);
    }
  }
}

TEST(SplFastThreads, ThreadCountFollowsTheWork) {
  struct Case {
    int32_t requested;
    int64_t terms;
    int32_t groups;
    int32_t expected;
  };
  const int64_t unit = kSplMinTermsPerThread;
  for (const Case c : {Case{1, 100 * unit, 100, 1}, Case{8, 100 * unit, 100, 8}, Case{8, 3 * unit, 100, 3},
                       Case{8, unit - 1, 100, 1}, Case{8, 0, 0, 1}, Case{8, 100 * unit, 2, 2},
                       Case{-5, unit, 100, 1}}) {
    EXPECT_EQ(SplThreadCount(c.requested, c.terms, c.groups), c.expected)
        << c.requested << " " << c.terms << " " << c.groups;
  }
  const int32_t hardware = static_cast<int32_t>(std::thread::hardware_concurrency());
  EXPECT_EQ(SplThreadCount(0, 1000 * unit, 1000), hardware > 0 ? hardware : 1);
}

// The exported operation on a curved two-register design, against the plain loop on the same
// library state.
TEST(SplFastExport, CurvedArraysThroughTheExportMatchThePlainLoop) {
  testing::ResetLibrary();
  std::vector<BoxPlan> boxes;
  for (int b = 0; b < 12; ++b) {
    boxes.push_back(BoxPlan{.faceLength = 1.3, .arcAngle = 2.0 + b, .angleTerm1 = 3.0 * b, .boxDelay = 1e-4 * b});
  }
  testing::StoreArray(1, boxes, kFeetSpeed, -10.0, 40.0);
  testing::StoreArray(2, boxes, kFeetSpeed, 10.0, 40.0);
  std::vector<float> recvXY;
  for (int i = 0; i < 30; ++i) {
    for (int j = 0; j < 7; ++j) {
      recvXY.push_back(-60.0f + 4.0f * i);
      recvXY.push_back(-20.0f - 9.0f * j);
    }
  }
  const std::vector<double> freqs = {80.0, 800.0, 8000.0, 100.0, 1000.0, 10000.0, 125.0, 1250.0, 12500.0};
  const std::vector<double> viaExport = testing::SplMap(recvXY, freqs, 3, 3, kUntouched);

  LibraryState& lib = Library();
  const int32_t nRecv = static_cast<int32_t>(recvXY.size() / 2), nBands = 3, nFreqs = 3;
  std::vector<double> plain(viaExport.size(), kUntouched);
  ASSERT_TRUE(ContourSplWith(SplKernel::kPlain, 1, nRecv, nBands, nFreqs, recvXY.data(), freqs.data(),
                             plain.data(), lib.registers, lib.model, lib.splTables));
  ExpectSameMap(plain, viaExport, "curved arrays");
}

#if !defined(_WIN32)
TEST(SplFastExport, ThreadSettingDoesNotChangeTheMap) {
  testing::ResetLibrary();
  std::vector<BoxPlan> boxes(30, BoxPlan{.faceLength = 1.5, .arcAngle = 3.0});
  testing::StoreArray(1, boxes);
  testing::StoreArray(3, boxes, kFeetSpeed, 30.0, 0.0);
  std::vector<float> recvXY;
  for (int i = 0; i < 200; ++i) {
    recvXY.push_back(5.0f + 0.5f * static_cast<float>(i % 20));
    recvXY.push_back(-50.0f + 2.0f * static_cast<float>(i / 20));
  }
  const std::vector<double> freqs = {100.0, 1000.0, 160.0, 1600.0, 250.0, 2500.0};
  std::vector<std::vector<double>> maps;
  for (int32_t threads : {1, 2, 0}) {
    ZELK_SET_THREADS(&threads);
    maps.push_back(testing::SplMap(recvXY, freqs, 2, 3));
  }
  const int32_t defaults = 0;
  ZELK_SET_THREADS(&defaults);
  for (std::size_t m = 1; m < maps.size(); ++m) {
    EXPECT_EQ(std::memcmp(maps[0].data(), maps[m].data(), maps[0].size() * sizeof(double)), 0) << m;
  }
}
#endif

// The AVX-512 kernel does the AVX2 kernel's lane operations in the same order: its maps are the
// AVX2 kernel's bit for bit, on every scene of the tests above, at one thread and at several.
TEST(SplAvx512Kernel, MapsAreTheAvx2KernelsBitForBit) {
  if (!SplKernelSupported(SplKernel::kAvx512)) {
    GTEST_SKIP() << "skipped: this CPU (or its operating system) has no AVX-512F/DQ with the ZMM state saved";
  }
  ASSERT_TRUE(SplKernelSupported(SplKernel::kAvx2Fma));
  std::vector<Scene> scenes;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    scenes.push_back(RandomScene(seed, 37 + static_cast<int>(seed), 300 + 25 * static_cast<int>(seed)));
  }
  scenes.push_back(OnePointScene());
  scenes.push_back(ThreadedScene());
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    for (int32_t threads : {1, 3}) {
      const std::vector<double> avx2 = Map(scenes[i], SplKernel::kAvx2Fma, threads);
      const std::vector<double> avx512 = Map(scenes[i], SplKernel::kAvx512, threads);
      ASSERT_EQ(avx2.size(), avx512.size());
      EXPECT_EQ(0, std::memcmp(avx2.data(), avx512.data(), avx2.size() * sizeof(double)))
          << "scene " << i << ", " << threads << " threads";
    }
  }

}  // namespace
}  // namespace zelk
