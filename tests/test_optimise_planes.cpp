// The optimiser over planes: the record's plane samples (an audience in three dimensions) in the
// objective. An empty plane list is the record without planes bit for bit; a plane's sample in an
// array's own plane counts as the same point on a line does; the planes' levels are the 3-D map's;
// a left and right pair optimised over a floor; and the records refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "prediction/design/optimise.h"
#include "support/fixtures.h"
#include "support/model_maps.h"
#include "zelk/exports.h"

namespace zelk {
namespace {

using testing::BoxPlan;
using testing::kMetreSpeed;
using testing::PackBoxes;

// A problem in metres as the export's record: hangs of equal boxes, audience lines (x, y pairs
// at ear height 1.2 above each segment) and planes' samples (x, y, z), every array over registers
// 1, 2, ... in order. The record points into the vectors: fill it (Record) after the last change.
struct Problem {
  std::vector<unsigned char> boxes;
  std::vector<int32_t> nBoxes, optimise, line, planeLine;
  std::vector<double> hang, tiltRange, weight, tilt, splay, ref;
  std::vector<double> splays{0.0, 2.0, 4.0, 6.0};
  // Two octaves around 1 and 2 kHz, three frequencies each, band index fastest.
  std::vector<double> bandFreqs{891.0, 1782.0, 1000.0, 2000.0, 1122.0, 2245.0};
  std::vector<float> xy, xyz;
  ZelkMap3d map3d = testing::PlainMap3d();
  double refZ = 0.0;
  ZelkOptimiseRecord r{};

  Problem() = default;
  Problem(const Problem&) = delete;
  Problem& operator=(const Problem&) = delete;

  // An optimised hang of n boxes of 0.35 m with its top at (x, y), placed at z and turned by azimuth.
  void AddArray(int n, double x, double y, double z, double azimuthDeg, int32_t horizontal = ZELK_OMNI) {
    const testing::PackedBoxes packed = PackBoxes(std::vector<BoxPlan>(static_cast<std::size_t>(n), BoxPlan{0.35}));
    boxes.insert(boxes.end(), packed.data(), packed.data() + static_cast<std::size_t>(n) * ZELK_BOX_RECORD_SIZE);
    const std::size_t a = nBoxes.size();
    nBoxes.push_back(n);
    optimise.push_back(1);
    hang.insert(hang.end(), {x, y});
    tiltRange.insert(tiltRange.end(), {-2.0, 6.0});
    tilt.push_back(2.0);
    splay.insert(splay.end(), static_cast<std::size_t>(n), 2.0);
    map3d.arrays[a] = ZelkPlacement{z, azimuthDeg, x, horizontal, 0, nullptr, nullptr};
    if (a == 0) {
      ref = {x, y};
      refZ = z;
    }
  }
  // A new line (weight 1) sampled every `step` m from (x0, y0) to (x1, y1), ear height 1.2.
  void AddLine(double x0, double y0, double x1, double y1, double step) {
    weight.push_back(1.0);
    for (const std::vector<float>& p : SegmentSamples(x0, y0, x1, y1, step)) {
      xy.insert(xy.end(), {p[0], p[1]});
      line.push_back(static_cast<int32_t>(weight.size()));
    }
  }
  // The same segment's samples as a plane's at lateral position z (one more "line" of weight 1).
  void AddPlaneSegment(double x0, double y0, double x1, double y1, double step, float z) {
    weight.push_back(1.0);
    for (const std::vector<float>& p : SegmentSamples(x0, y0, x1, y1, step)) {
      xyz.insert(xyz.end(), {p[0], p[1], z});
      planeLine.push_back(static_cast<int32_t>(weight.size()));
    }
  }
  // A flat floor of ear height 1.2 over [x0, x1] x [z0, z1], sampled every `step` m: one plane.
  void AddFloorPlane(double x0, double x1, double z0, double z1, double step) {
    weight.push_back(1.0);
    for (double x = x0; x <= x1 + 1e-9; x += step)
      for (double z = z0; z <= z1 + 1e-9; z += step) {
        xyz.insert(xyz.end(), {static_cast<float>(x), 1.2f, static_cast<float>(z)});
        planeLine.push_back(static_cast<int32_t>(weight.size()));
      }
  }
  static std::vector<std::vector<float>> SegmentSamples(double x0, double y0, double x1, double y1, double step) {
    const int n = static_cast<int>(std::hypot(x1 - x0, y1 - y0) / step) + 1;
    std::vector<std::vector<float>> out;
    for (int i = 0; i < n; ++i) {
      const double t = n > 1 ? static_cast<double>(i) / (n - 1) : 0.0;
      out.push_back({static_cast<float>(x0 + t * (x1 - x0)), static_cast<float>(y0 + t * (y1 - y0) + 1.2)});
    }
    return out;
  }

  ZelkOptimiseRecord& Record() {
    r = ZelkOptimiseRecord{};
    r.version = ZELK_OPTIMISE_RECORD_VERSION;
    r.speed = kMetreSpeed;
    r.nArrays = static_cast<int32_t>(nBoxes.size());
    r.nBoxes = nBoxes.data();
    r.boxes = boxes.data();
    r.hangXY = hang.data();
    r.optimise = optimise.data();
    r.tiltRange = tiltRange.data();
    r.nSamples = static_cast<int32_t>(line.size());
    r.sampleXY = xy.data();
    r.sampleLine = line.data();
    r.nLines = static_cast<int32_t>(weight.size());
    r.lineWeight = weight.data();
    r.refXY = ref.data();
    r.nBands = 2;
    r.nFreqs = 3;
    r.bandFreqs = bandFreqs.data();
    r.slope = -1.5;
    r.nSplays = static_cast<int32_t>(splays.size());
    r.splays = splays.data();
    r.threads = 4;
    r.maxEvaluations = 400;
    r.levelReferenceDb = std::nan("");
    r.maxLevelLossDb = ZELK_DEFAULT_MAX_LEVEL_LOSS_DB;
    r.tonalWeight = ZELK_DEFAULT_TONAL_WEIGHT;
    r.avoidMarginDb = ZELK_DEFAULT_AVOID_MARGIN_DB;
    r.monotone = 1;
    r.map3d = &map3d;
    r.nPlaneSamples = static_cast<int32_t>(planeLine.size());
    r.planeSampleXYZ = xyz.empty() ? nullptr : xyz.data();
    r.planeSampleLine = planeLine.empty() ? nullptr : planeLine.data();
    r.refZ = refZ;
    return r;
  }
};

// What ZELK_OPTIMISE_RUN wrote.
struct SearchOutput {
  std::vector<double> tilt, splay, objectives;
  int32_t evaluations = -1, status = -1;
  bool operator==(const SearchOutput& o) const {
    return tilt == o.tilt && splay == o.splay && objectives == o.objectives && evaluations == o.evaluations &&
           status == o.status;
  }
};

SearchOutput RunSearch(const ZelkOptimiseRecord* r, const Problem& p) {
  SearchOutput o{p.tilt, p.splay, std::vector<double>(5, -1.0)};
  ZELK_OPTIMISE_RUN(r, o.tilt.data(), o.splay.data(), nullptr, nullptr, o.objectives.data(), &o.evaluations,
                    &o.status);
  return o;
}

// The 7 terms of each design (tilts, then splays).
std::vector<double> Terms(const ZelkOptimiseRecord* r, const std::vector<double>& designs, int32_t nDesigns,
                          int32_t* status) {
  std::vector<double> terms(static_cast<std::size_t>(nDesigns) * ZELK_TERM_COUNT, -1.0);
  ZELK_OPTIMISE_TERMS(r, &nDesigns, designs.data(), terms.data(), status);
  return terms;
}

// Three designs of one array of 6 boxes: the start, a straight hang and a curved one.
const std::vector<double> kSixBoxDesigns{2.0, 2, 2, 2, 2, 2, 2,  //
                                         0.0, 0, 0, 0, 0, 0, 0,  //
                                         4.5, 1, 2, 3, 4, 5, 6};

// Cardioid boxes over a reflecting floor, for the tests that take the extended model.
struct FloorModel {
  double reflection[2] = {0.8, 0.6};
  std::vector<double> axes = std::vector<double>(16, 0.0);
  ZelkModel m = testing::PlainModel();
  FloorModel() {
    m.floor = 1;
    m.floorReflection = reflection;
    m.registers[0] = ZelkRegisterModel{ZELK_CARDIOID, 6, axes.data(), nullptr, 0, nullptr, nullptr};
  }
};

TEST(OptimisePlanes, NoPlaneSamplesGiveTheVersion2RecordsBits) {
  FloorModel floor;
  for (const bool extended : {false, true}) {
    Problem p;
    p.AddArray(6, 0.0, 8.0, 0.0, 0.0);
    p.AddLine(3, 0, 16, 0, 1.0);
    p.AddLine(17, 0.5, 30, 6, 1.0);
    ZelkOptimiseRecord& v3 = p.Record();
    if (extended) v3.model = &floor.m;
    // Without plane samples the planes' fields are not read: these would be refused.
    ZelkMap3d unusable = testing::PlainMap3d();
    unusable.version = 99;
    v3.map3d = &unusable;
    v3.refZ = std::nan("");
    // A version 2 host's record ends before the planes' fields: in a buffer of exactly that size,
    // a read beyond it is a sanitizer's finding.
    const std::size_t v2Size = offsetof(ZelkOptimiseRecord, map3d);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[v2Size]);
    std::memcpy(buffer.get(), &v3, v2Size);
    ZelkOptimiseRecord* v2 = reinterpret_cast<ZelkOptimiseRecord*>(buffer.get());
    v2->version = 2;

    const SearchOutput three = RunSearch(&v3, p);
    ASSERT_TRUE(three.status == ZELK_OPTIMISE_DONE || three.status == ZELK_OPTIMISE_STOPPED) << extended;
    EXPECT_EQ(RunSearch(v2, p), three) << extended;
    int32_t s2 = -1, s3 = -1;
    const std::vector<double> t2 = Terms(v2, kSixBoxDesigns, 3, &s2), t3 = Terms(&v3, kSixBoxDesigns, 3, &s3);
    ASSERT_EQ(s2, ZELK_OPTIMISE_DONE);
    ASSERT_EQ(s3, ZELK_OPTIMISE_DONE);
    EXPECT_EQ(std::memcmp(t2.data(), t3.data(), t2.size() * sizeof(double)), 0) << extended;
  }
}

// A plane's sample in the array's own vertical plane (z the array's, not turned, horizontally
// omni) is the same point as a line's sample: the 3-D map gives the section's level bit for bit,
// its distance in three dimensions is the section's (the offset across is 0, added exactly), and it
// comes after the line samples in the sums as the line it stands for does (here the last line):
// the same terms, bit for bit.
TEST(OptimisePlanes, ASampleInAnArraysOwnPlaneCountsAsTheSamePointOnALine) {
  FloorModel floor;
  testing::SolidRecord solid({{12.0, 5.0, 26.0, 5.0}});  // a balcony deck over the floor's far end
  solid.m.floor = 1;
  solid.m.floorReflection = floor.reflection;
  struct Case {
    const char* what;
    const ZelkModel* model;
  } cases[] = {{"the plain model", nullptr}, {"cardioid boxes over a floor", &floor.m},
               {"a floor and a solid line", &solid.m}};
  for (const Case& c : cases) {
    for (const float z : {0.0f, -3.5f}) {
      Problem lines, planes;
      for (Problem* p : {&lines, &planes}) {
        p->AddArray(6, 0.0, 8.0, z, 0.0);
        p->AddLine(3, 0, 16, 0, 1.0);
      }
      lines.AddLine(17, 0.5, 30, 6, 1.0);
      planes.AddPlaneSegment(17, 0.5, 30, 6, 1.0, z);
      ZelkOptimiseRecord& a = lines.Record();
      ZelkOptimiseRecord& b = planes.Record();
      a.model = b.model = c.model;
      ASSERT_GT(b.nPlaneSamples, 10);
      int32_t sa = -1, sb = -1;
      const std::vector<double> ta = Terms(&a, kSixBoxDesigns, 3, &sa), tb = Terms(&b, kSixBoxDesigns, 3, &sb);
      ASSERT_EQ(sa, ZELK_OPTIMISE_DONE) << c.what;
      ASSERT_EQ(sb, ZELK_OPTIMISE_DONE) << c.what;
      EXPECT_EQ(std::memcmp(ta.data(), tb.data(), ta.size() * sizeof(double)), 0) << c.what << " at z " << z;
      // The search's start: the file as given and the baselines of the file's angles and of a
      // constant splay are the same designs, with the same objectives. Geometric aiming aims the
      // boxes at the lines' samples alone (a plane is no line to share out), so it differs here,
      // and with it the level's reference its loudest baseline may set: both take a's.
      int32_t st = -1;
      ZELK_OPTIMISE_REFERENCE(&a, lines.tilt.data(), lines.splay.data(), nullptr, nullptr, &a.levelReferenceDb, &st);
      ASSERT_EQ(st, ZELK_OPTIMISE_DONE);
      b.levelReferenceDb = a.levelReferenceDb;
      const SearchOutput withLines = RunSearch(&a, lines), withPlanes = RunSearch(&b, planes);
      for (int k = 0; k < 3; ++k)
        EXPECT_EQ(withPlanes.objectives[k], withLines.objectives[k]) << c.what << " at z " << z << ": " << k;
    }
  }
}

// The evaluator's levels at the planes' samples are ZELK_CONTOUR_SPL_3D's for the same design
// (two turned hangs, one with a cardioid horizontal pattern), on any thread count.
TEST(OptimisePlanes, PlaneLevelsAreTheThreeDimensionalMapsLevels) {
  Problem p;
  p.AddArray(5, 0.0, 9.0, -6.0, 8.0, ZELK_CARDIOID);
  p.AddArray(5, 0.0, 9.0, 6.0, -8.0);
  p.AddLine(3, 0, 30, 0, 1.5);
  p.AddFloorPlane(4.0, 28.0, -10.0, 10.0, 3.0);
  const ZelkOptimiseRecord& r = p.Record();

  Placements placements{};
  for (int a = 0; a < 2; ++a) {
    const ZelkPlacement& in = p.map3d.arrays[a];
    placements.arrays[a] = ArrayPlacement{in.z, in.azimuthDeg, in.pivotX, static_cast<Directivity>(in.horizontal),
                                          0, nullptr, nullptr};
  }
  OptimiseProblem q{};
  q.speed = r.speed;
  q.nArrays = 2;
  q.arrays[0] = HangArray{5, p.boxes.data(), 0.0, 9.0, true, -2.0, 6.0};
  q.arrays[1] = HangArray{5, p.boxes.data() + 5 * ZELK_BOX_RECORD_SIZE, 0.0, 9.0, true, -2.0, 6.0};
  q.nSamples = r.nSamples;
  q.sampleXY = r.sampleXY;
  q.sampleLine = r.sampleLine;
  q.nLines = r.nLines;
  q.lineWeight = r.lineWeight;
  q.refX = 0.0;
  q.refY = 9.0;
  q.nBands = 2;
  q.nFreqs = 3;
  q.bandFreqs = r.bandFreqs;
  q.slope = r.slope;
  q.nSplays = r.nSplays;
  q.splays = r.splays;
  q.nPlaneSamples = r.nPlaneSamples;
  q.planeXYZ = r.planeSampleXYZ;
  q.planeLine = r.planeSampleLine;
  q.placements = &placements;
  q.refZ = -6.0;
  const HangAngles design{{1.5, 3.0}, {0, 1, 2, 3, 4, 2, 2, 4, 4, 6}};

  std::vector<double> first;
  for (const int32_t threads : {1, 3, 15}) {
    q.threads = threads;
    DesignEvaluator evaluator(q);
    std::vector<double> objective, levels;
    evaluator.Evaluate({design, design}, objective, &levels);
    const std::size_t section = static_cast<std::size_t>(q.nSamples) * 2;
    const std::size_t planeCells = static_cast<std::size_t>(q.nPlaneSamples) * 2;
    ASSERT_EQ(levels.size(), 2 * (section + planeCells));
    if (first.empty()) first = levels;
    EXPECT_EQ(levels, first) << threads << " threads";
    EXPECT_EQ(objective[0], objective[1]);
  }

  testing::ResetLibrary();
  X_SPARRAYINIT();
  std::vector<unsigned char> records(5 * ZELK_BOX_RECORD_SIZE);
  for (int32_t a = 0; a < 2; ++a) {
    AimRecords(q.arrays[a], design.tilt[a], design.splay.data() + 5 * a, records.data());
    const int32_t reg = a + 1, n = 5;
    const double x = 0.0, y = 9.0;
    X_SPARRAY(&q.speed, &reg, &n, records.data(), &x, &y);
  }
  const std::vector<double> mapped = testing::Map3d(p.map3d, p.xyz, p.bandFreqs, 2, 3);
  const std::size_t section = static_cast<std::size_t>(q.nSamples) * 2;
  ASSERT_EQ(first.size(), 2 * (section + mapped.size()));
  for (std::size_t c = 0; c < mapped.size(); ++c) ASSERT_EQ(first[section + c], mapped[c]) << "cell " << c;
}

// A left and a right hang, turned in by 8 degrees, optimised over a floor plane and the centre
// line: the search improves on its baselines and keeps to the rigging, the planes' terms improve,
// and the result is the same for any thread count and with the descents run elsewhere.
struct Elsewhere {
  ZelkOptimiseRecord record;  // the problem without the callbacks
  int32_t calls = 0;
  static int32_t Descend(int32_t n, int32_t length, const double* starts, const int32_t* caps, double* ends,
                         double* objectives, int32_t* evaluations, void* user) {
    Elsewhere& e = *static_cast<Elsewhere*>(user);
    ++e.calls;
    (void)length;
    int32_t status = -1;
    ZELK_OPTIMISE_DESCEND(&e.record, &n, starts, caps, ends, objectives, evaluations, &status);
    return status == ZELK_OPTIMISE_DONE ? 0 : 1;
  }
};

TEST(OptimisePlanes, ALeftRightPairOverAFloorPlane) {
  Problem p;
  p.AddArray(6, 0.0, 8.0, -5.0, 8.0);
  p.AddArray(6, 0.0, 8.0, 5.0, -8.0);
  p.AddLine(3, 0, 30, 0, 1.0);
  p.AddFloorPlane(3.0, 29.0, -12.0, 12.0, 2.0);
  ZelkOptimiseRecord& r = p.Record();
  r.maxEvaluations = 600;
  r.threads = 1;
  const SearchOutput one = RunSearch(&r, p);
  ASSERT_TRUE(one.status == ZELK_OPTIMISE_DONE || one.status == ZELK_OPTIMISE_STOPPED) << one.status;
  for (int b = 1; b <= 3; ++b) EXPECT_LE(one.objectives[4], one.objectives[b]) << "baseline " << b;
  EXPECT_LT(one.objectives[4], one.objectives[0]);
  for (int32_t a = 0; a < 2; ++a)
    for (int i = 2; i < 6; ++i) EXPECT_GE(one.splay[6 * a + i], one.splay[6 * a + i - 1]) << "array " << a;
  for (const int32_t threads : {7}) {
    r.threads = threads;
    EXPECT_EQ(RunSearch(&r, p), one) << threads << " threads";
  }

  // The plane alone (the line's weight 0): its homogeneity and level after against before.
  std::vector<double> designs{2.0, 2.0};
  designs.insert(designs.end(), p.splay.begin(), p.splay.end());
  designs.insert(designs.end(), one.tilt.begin(), one.tilt.end());
  designs.insert(designs.end(), one.splay.begin(), one.splay.end());
  std::vector<double> planeOnly{0.0, 1.0};
  ZelkOptimiseRecord alone = r;
  alone.lineWeight = planeOnly.data();
  int32_t status = -1;
  const std::vector<double> terms = Terms(&alone, designs, 2, &status);
  ASSERT_EQ(status, ZELK_OPTIMISE_DONE);
  EXPECT_LT(terms[ZELK_TERM_COUNT + ZELK_TERM_HOMOGENEITY], terms[ZELK_TERM_HOMOGENEITY]);
  EXPECT_GT(terms[ZELK_TERM_COUNT + ZELK_TERM_MEAN_DB], terms[ZELK_TERM_MEAN_DB] - 3.0);

  // A cluster's way: each round of descents handed out, the same design bit for bit.
  r.threads = 4;
  int32_t refStatus = -1;
  ZELK_OPTIMISE_REFERENCE(&r, p.tilt.data(), p.splay.data(), nullptr, nullptr, &r.levelReferenceDb, &refStatus);
  ASSERT_EQ(refStatus, ZELK_OPTIMISE_DONE);
  const SearchOutput here = RunSearch(&r, p);
  EXPECT_EQ(here, one);  // the reference given is the one the search takes itself
  Elsewhere e{r};
  r.descend = &Elsewhere::Descend;
  r.descendUser = &e;
  EXPECT_EQ(RunSearch(&r, p), here);
  EXPECT_GT(e.calls, 0);
}

TEST(OptimisePlanes, RefusesWhatCannotBeUsedAndWritesNothing) {
  struct Case {
    const char* what;
    void (*spoil)(ZelkOptimiseRecord&, Problem&);
  } cases[] = {
      {"a sample's x that is not a number", [](ZelkOptimiseRecord&, Problem& p) { p.xyz[3] = std::nanf(""); }},
      {"a sample's z that is infinite", [](ZelkOptimiseRecord&, Problem& p) { p.xyz[5] = HUGE_VALF; }},
      {"a sample marked blank", [](ZelkOptimiseRecord&, Problem& p) { p.xyz[0] = -2.0e6f; }},
      {"a plane line of 0", [](ZelkOptimiseRecord&, Problem& p) { p.planeLine[1] = 0; }},
      {"a plane line beyond the weights", [](ZelkOptimiseRecord&, Problem& p) { p.planeLine.back() = 3; }},
      {"a negative count", [](ZelkOptimiseRecord& r, Problem&) { r.nPlaneSamples = -1; }},
      {"no samples' positions", [](ZelkOptimiseRecord& r, Problem&) { r.planeSampleXYZ = nullptr; }},
      {"no samples' planes", [](ZelkOptimiseRecord& r, Problem&) { r.planeSampleLine = nullptr; }},
      {"no placements", [](ZelkOptimiseRecord& r, Problem&) { r.map3d = nullptr; }},
      {"a placement record of another version", [](ZelkOptimiseRecord&, Problem& p) { p.map3d.version = 2; }},
      {"a lateral position that is not a number",
       [](ZelkOptimiseRecord&, Problem& p) { p.map3d.arrays[1].z = std::nan(""); }},
      {"an infinite azimuth", [](ZelkOptimiseRecord&, Problem& p) { p.map3d.arrays[0].azimuthDeg = HUGE_VAL; }},
      {"an unknown horizontal pattern", [](ZelkOptimiseRecord&, Problem& p) { p.map3d.arrays[0].horizontal = 7; }},
      {"a horizontal table without rows",
       [](ZelkOptimiseRecord&, Problem& p) { p.map3d.arrays[1].horizontal = ZELK_POLAR; }},
      {"a reference height that is not a number", [](ZelkOptimiseRecord& r, Problem&) { r.refZ = std::nan(""); }},
  };
  for (const Case& c : cases) {
    Problem p;
    p.AddArray(4, 0.0, 8.0, -4.0, 5.0);
    p.AddArray(4, 0.0, 8.0, 4.0, -5.0);
    p.AddLine(3, 0, 20, 0, 2.0);
    p.AddFloorPlane(4.0, 20.0, -8.0, 8.0, 4.0);
    ZelkOptimiseRecord& r = p.Record();
    c.spoil(r, p);
    const SearchOutput before{p.tilt, p.splay, std::vector<double>(5, -1.0), 0, -1};
    SearchOutput o = RunSearch(&r, p);
    EXPECT_EQ(o.status, ZELK_OPTIMISE_BAD_INPUT) << c.what;
    o.status = -1;
    EXPECT_EQ(o, before) << c.what;
    int32_t status = -1;
    std::vector<double> designs{2.0, 2.0};
    designs.insert(designs.end(), p.splay.begin(), p.splay.end());
    const std::vector<double> terms = Terms(&r, designs, 1, &status);
    EXPECT_EQ(status, ZELK_OPTIMISE_BAD_INPUT) << c.what;
    EXPECT_EQ(terms, std::vector<double>(ZELK_TERM_COUNT, -1.0)) << c.what;
  }
}

}  // namespace
}  // namespace zelk
