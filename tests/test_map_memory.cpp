// The SPL map and the optimiser's evaluator (one worker pool) under an address-space limit: they run
// with as many threads as accumulators can be had, with the result of one thread, and report "Not
// enough memory for this call" only when not even one thread's accumulator fits. On Linux each case runs in a child process whose address space
// is limited to 1 GiB (setrlimit RLIMIT_AS), so the limit cannot reach the rest of the suite; a
// 32-bit Windows process has its 2 GiB of user address space as the limit. Not built with the
// sanitizers, whose shadow memory alone is larger than the limit.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "boundary/library_state.h"
#include "prediction/design/optimise.h"
#include "support/fixtures.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

#if !defined(_WIN32)
constexpr rlim_t kLimit = rlim_t{1} << 30;  // 1 GiB of address space

// Runs body in a child process under kLimit; returns its exit status and what it wrote to out.
int UnderTheLimit(int (*body)(FILE* out), std::string& report) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const rlimit limit{kLimit, kLimit};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(90);
    FILE* out = fdopen(fds[1], "w");
    const int status = body(out);
    std::fclose(out);
    _exit(status);
  }
  close(fds[1]);
  char buffer[512];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}
const char* const kLimitName = "1 GiB";
#else
// In this process: its 2 GiB of user address space are the limit.
int UnderTheLimit(int (*body)(FILE* out), std::string& report) {
  FILE* out = std::tmpfile();
  if (out == nullptr) return -1;
  const int status = body(out);
  std::rewind(out);
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) report.append(buffer, n);
  std::fclose(out);
  return status;
}
const char* const kLimitName = "the 2 GiB of a 32-bit process";
#endif

// One active point and receivers x bands x frequencies of the given size; threads as set.
struct BigMap {
  int32_t nRecv, nBands, nFreqs;
  std::vector<float> recv;
  std::vector<double> freqs;
  std::vector<double> out;
  BigMap(int32_t r, int32_t b, int32_t f) : nRecv(r), nBands(b), nFreqs(f) {
    for (int32_t i = 0; i < r; ++i) {
      recv.push_back(1.0f + 0.25f * static_cast<float>(i));
      recv.push_back(-3.0f);
    }
    freqs.resize(static_cast<std::size_t>(b) * static_cast<std::size_t>(f));
    for (std::size_t c = 0; c < freqs.size(); ++c) freqs[c] = 20.0 + 0.019 * static_cast<double>(c);
    out.assign(static_cast<std::size_t>(r) * static_cast<std::size_t>(b), -7.0);
  }
  void Run(int32_t threads) {
    Library().splThreads = threads;  // as ZELK_SET_THREADS sets it (an extension the DLL lacks)
    X_CONTOUR_SPL(&nRecv, &nBands, &nFreqs, recv.data(), freqs.data(), out.data());
  }
};

int CountMessages(testing::MessageLog& log) { return static_cast<int>(log.messages().size()); }

// 200 receivers x 1000 bands x 1000 frequencies: 128 MB of accumulator per thread. Sixteen threads
// asked for cannot all have one under the limit; the map runs with fewer and equals the one-thread map.
int FewerThreads(FILE* out) {
  testing::MessageLog log;
  testing::StoreArray(1, {testing::BoxPlan{.faceLength = 0.0}});  // one point
  BigMap many(200, 1000, 1000);
  many.Run(16);
  const SplThreadReport used = Library().lastMap;
  BigMap one(200, 1000, 1000);
  one.Run(1);
  std::fprintf(out, "%d of %d threads, %d started, %d messages", used.workers, used.workersWanted,
               used.threadsStarted, CountMessages(log));
  if (CountMessages(log) != 0) return 1;
  if (used.workersWanted != 16 || used.workers < 1 || used.workers >= 16) return 2;
  if (std::memcmp(many.out.data(), one.out.data(), many.out.size() * sizeof(double)) != 0) return 3;
  for (double level : many.out) {
    if (level == -7.0) return 4;  // a cell left unwritten
  }
  return 0;
}

// 8 receivers x 20 million cells: one accumulator alone is 2.56 GB. Reported, nothing written.
int NotEvenOne(FILE* out) {
  testing::MessageLog log;
  testing::StoreArray(1, {testing::BoxPlan{.faceLength = 0.0}});
  BigMap map(8, 20000, 1000);
  map.Run(0);
  std::fprintf(out, "%d messages", CountMessages(log));
  if (CountMessages(log) != 1) return 1;
  if (log.messages()[0].first != "Not enough memory for this call" || log.messages()[0].second != "Z E L K") return 2;
  for (double level : map.out) {
    if (level != -7.0) return 3;
  }
  return 0;
}

TEST(MapMemory, FewerThreadsWhenNotAllAccumulatorsFit) {
  std::string report;
  EXPECT_EQ(UnderTheLimit(&FewerThreads, report), 0) << report;
  std::printf("under %s: %s\n", kLimitName, report.c_str());
}

TEST(MapMemory, ReportedOnlyWhenOneThreadsAccumulatorCannotBeHad) {
  std::string report;
  EXPECT_EQ(UnderTheLimit(&NotEvenOne, report), 0) << report;
}

#if !defined(_WIN32)
// The optimiser's problem of one box (one point) and 64 audience samples (8 groups of receivers a
// design) in nBands x nFreqs cells, on `threads` threads; an accumulator is 128 bytes a cell, as
// the map's.
struct BigProblem {
  testing::PackedBoxes boxes = testing::PackBoxes({testing::BoxPlan{.faceLength = 0.0}});
  std::vector<float> xy;
  std::vector<int32_t> line;
  std::vector<double> freqs;
  const double lineWeight = 1.0, splay = 0.0, ref[2] = {0.0, 0.0}, hang[2] = {0.0, 0.0}, tiltRange[2] = {-5.0, 5.0};
  static constexpr int32_t kSamples = 64;
  const int32_t nBoxes = 1, optimise = 1;
  OptimiseProblem q{};
  ZelkOptimiseRecord record{};
  BigProblem(int32_t nBands, int32_t nFreqs, int32_t threads) {
    for (int32_t i = 0; i < kSamples; ++i) {
      xy.push_back(5.0f + 0.25f * static_cast<float>(i));
      xy.push_back(-3.0f);
      line.push_back(1);
    }
    freqs.resize(static_cast<std::size_t>(nBands) * static_cast<std::size_t>(nFreqs));
    for (std::size_t c = 0; c < freqs.size(); ++c) freqs[c] = 20.0 + 0.019 * static_cast<double>(c);
    q.speed = testing::kMetreSpeed;
    q.nArrays = 1;
    q.arrays[0] = HangArray{1, boxes.data(), hang[0], hang[1], true, tiltRange[0], tiltRange[1]};
    q.nSamples = kSamples;
    q.sampleXY = xy.data();
    q.sampleLine = line.data();
    q.nLines = 1;
    q.lineWeight = &lineWeight;
    q.nBands = nBands;
    q.nFreqs = nFreqs;
    q.bandFreqs = freqs.data();
    q.slope = -1.5;
    q.nSplays = 1;
    q.splays = &splay;
    q.threads = threads;
    // The same problem as the exports' record.
    record.version = ZELK_OPTIMISE_RECORD_VERSION;
    record.speed = q.speed;
    record.nArrays = 1;
    record.nBoxes = &nBoxes;
    record.boxes = boxes.data();
    record.hangXY = hang;
    record.optimise = &optimise;
    record.tiltRange = tiltRange;
    record.nSamples = kSamples;
    record.sampleXY = xy.data();
    record.sampleLine = line.data();
    record.nLines = 1;
    record.lineWeight = &lineWeight;
    record.refXY = ref;
    record.nBands = nBands;
    record.nFreqs = nFreqs;
    record.bandFreqs = freqs.data();
    record.slope = q.slope;
    record.nSplays = 1;
    record.splays = &splay;
    record.threads = threads;
    record.levelReferenceDb = std::nan("");
    record.maxLevelLossDb = ZELK_DEFAULT_MAX_LEVEL_LOSS_DB;
    record.tonalWeight = ZELK_DEFAULT_TONAL_WEIGHT;
    record.avoidMarginDb = ZELK_DEFAULT_AVOID_MARGIN_DB;
  }
};

// Two designs of the problem at 1000 x 1000 cells: 16 items of work, 128 MB of accumulator per
// thread. Sixteen threads asked for cannot all have one under the limit; the evaluator runs with
// fewer and gives the one-thread levels and objectives bit for bit.
int EvaluatorOnFewerThreads(FILE* out) {
  const std::vector<HangAngles> designs{HangAngles{{0.0}, {0.0}}, HangAngles{{3.0}, {0.0}}};
  std::vector<double> manyObjectives, oneObjectives, manyLevels, oneLevels;
  PoolRun used{0, 0};
  try {
    BigProblem many(1000, 1000, 16);
    DesignEvaluator evaluator(many.q);
    evaluator.Evaluate(designs, manyObjectives, &manyLevels);
    used = evaluator.lastRun();
  } catch (const std::bad_alloc&) {
    std::fprintf(out, "16 threads asked for: out of memory");
    return 1;
  }
  BigProblem one(1000, 1000, 1);
  DesignEvaluator evaluator(one.q);
  evaluator.Evaluate(designs, oneObjectives, &oneLevels);
  std::fprintf(out, "%d of 16 threads, %d started", used.workers, used.threadsStarted);
  if (used.workers < 1 || used.workers >= 16 || used.threadsStarted != used.workers - 1) return 2;
  if (evaluator.lastRun().workers != 1) return 3;
  if (manyLevels.size() != oneLevels.size() || manyLevels.empty() ||
      std::memcmp(manyLevels.data(), oneLevels.data(), manyLevels.size() * sizeof(double)) != 0) {
    return 4;
  }
  if (std::memcmp(manyObjectives.data(), oneObjectives.data(), 2 * sizeof(double)) != 0) return 5;
  for (double level : manyLevels) {
    if (level == -600.0) return 6;  // a cell the kernels never reached keeps the evaluator's floor
  }
  return 0;
}

// 20 million cells: one accumulator alone is 2.56 GB. ZELK_EVALUATE_DESIGNS reports it, gives
// ZELK_OPTIMISE_NO_MEMORY and writes nothing.
int EvaluatorNotEvenOne(FILE* out) {
  testing::MessageLog log;
  BigProblem big(20000, 1000, 0);
  const double designs[2] = {0.0, 0.0};  // the tilt, the box's splay
  const int32_t nDesigns = 1;
  double objective = -7.0;
  int32_t status = -1;
  ZELK_EVALUATE_DESIGNS(&big.record, &nDesigns, designs, &objective, &status);
  std::fprintf(out, "status %d, %d messages", status, CountMessages(log));
  if (status != ZELK_OPTIMISE_NO_MEMORY) return 1;
  if (CountMessages(log) != 1 || log.messages()[0].first != "Not enough memory for this call") return 2;
  if (objective != -7.0) return 3;
  return 0;
}

TEST(MapMemory, TheOptimisersEvaluatorRunsOnFewerThreadsWhenNotAllAccumulatorsFit) {
  std::string report;
  EXPECT_EQ(UnderTheLimit(&EvaluatorOnFewerThreads, report), 0) << report;
  std::printf("under %s: %s\n", kLimitName, report.c_str());
}

TEST(MapMemory, TheOptimisersEvaluatorReportsOnlyWhenOneAccumulatorCannotBeHad) {
  std::string report;
  EXPECT_EQ(UnderTheLimit(&EvaluatorNotEvenOne, report), 0) << report;
}
#endif

}  // namespace
}  // namespace zelk
