// The extended SPL map's kernel (spl_model.h): the plain kernel's loop over receivers in the
// lanes of a vector, with each term's amplitude widened by the model's factors inside the same
// vector loop. Included by the files that define the lane types; only ever instantiated with
// Ops types of internal linkage.
#pragma once

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "prediction/map/spl_fast.h"
#include "prediction/map/spl_kernel.h"
#include "prediction/map/vector_math_kernel.h"
#include "prediction/model/spl_model.h"

namespace zelk::spl_detail {

// The barrier term's 20 / lambda from a wave number: 20 k / (2 pi), with the float32 2 pi the
// wave numbers are formed with (so that it is 20 f / c).
inline constexpr double kBarrierPerWaveNum = 20.0 / kTwoPiSingle;

// The box around a group's receivers: a solid line outside the box around it and a source
// cannot meet any of the group's paths from that source.
struct GroupBox {
  double minX, maxX, minY, maxY;
};

inline GroupBox GroupBoxOf(const ReceiverGroup& group) {
  GroupBox box{group.x[0], group.x[0], group.y[0], group.y[0]};
  for (int l = 1; l < kSplLanes; ++l) {
    box.minX = group.x[l] < box.minX ? group.x[l] : box.minX;
    box.maxX = group.x[l] > box.maxX ? group.x[l] : box.maxX;
    box.minY = group.y[l] < box.minY ? group.y[l] : box.minY;
    box.maxY = group.y[l] > box.maxY ? group.y[l] : box.maxY;
  }
  return box;
}

// How the solid lines shadow the paths from a source at (px, py) to the lanes' receivers, at
// (vx, vy) from it and dist away: per lane, blocked counts the lines the path crosses (0: in
// view) and detour sums, over those lines, the least detour over either of the line's ends. It
// does not depend on the frequency: once per source and group. Returns false when no lane is
// shadowed (blocked and detour are then zero).
//
// Lateral (the map in three dimensions): each line stands for a solid running across the room
// (along z), the receivers lie dz from the source across the section (dz2 = dz^2 per lane) and
// dist is the path's length in three dimensions. The path crosses the solid exactly where its
// projection on (x, y) crosses the line, and its shortest way over the edge (the line through an
// end parallel to z) unfolds to sqrt((|S E| + |E R|)^2 + dz^2), both legs projected on (x, y).
// With dz2 = 0 that is |S E| + |E R| itself: the square root of a rounded square is the number
// again in binary floating point (no overflow), so the section's paths get the section's bits.
template <class Ops, bool Lateral>
inline bool ShadowOfPaths(const SolidSet& set, const GroupBox& box, double px, double py, typename Ops::Vec recvX,
                          typename Ops::Vec recvY, typename Ops::Vec vx, typename Ops::Vec vy, typename Ops::Vec dist,
                          typename Ops::Vec dz2, typename Ops::Vec& blocked, typename Ops::Vec& detour) {
  using V = typename Ops::Vec;
  const V zero = Ops::Set1(0.0);
  const V one = Ops::Set1(1.0);
  const V tLow = Ops::Set1(kPathEndTolerance);
  const V tHigh = Ops::Set1(1.0 - kPathEndTolerance);
  blocked = zero;
  detour = zero;
  bool any = false;
  const double loX = px < box.minX ? px : box.minX, hiX = px > box.maxX ? px : box.maxX;
  const double loY = py < box.minY ? py : box.minY, hiY = py > box.maxY ? py : box.maxY;
  for (int32_t k = 0; k < set.nLines; ++k) {
    const SolidLine& line = set.lines[k];
    if (line.maxX < loX || line.minX > hiX || line.maxY < loY || line.minY > hiY) continue;
    V hit = zero;
    for (int32_t i = 0; i < line.nSegments; ++i) {
      // The path p + t v meets the segment a + u e where t = (w x e) / (v x e) and u = (w x v) /
      // (v x e), w = a - p: a crossing for t strictly inside (0, 1) and u in [0, 1]. A path
      // parallel to the segment (v x e = 0) gives infinite or NaN t and u, and no crossing.
      const double* g = set.segments + 4 * static_cast<std::ptrdiff_t>(line.firstSegment + i);
      const double wx = g[0] - px, wy = g[1] - py, ex = g[2], ey = g[3];
      const V inverse = Ops::Div(one, Ops::Sub(Ops::Mul(vx, Ops::Set1(ey)), Ops::Mul(vy, Ops::Set1(ex))));
      const V t = Ops::Mul(Ops::Set1(wx * ey - wy * ex), inverse);
      const V u = Ops::Mul(Ops::Sub(Ops::Mul(Ops::Set1(wx), vy), Ops::Mul(Ops::Set1(wy), vx)), inverse);
      V crosses = Ops::Select(Ops::Less(tLow, t), one, zero);
      crosses = Ops::Select(Ops::Less(t, tHigh), crosses, zero);
      crosses = Ops::Select(Ops::LessEqual(zero, u), crosses, zero);
      crosses = Ops::Select(Ops::LessEqual(u, one), crosses, zero);
      hit = Ops::Select(Ops::Less(hit, crosses), crosses, hit);
    }
    if (Ops::AllLanes(Ops::LessEqual(hit, zero))) continue;
    any = true;
    // The path over the nearer end: |source end| + |end receiver|, less the straight path.
    V over = zero;
    for (int e = 0; e < 2; ++e) {
      const double sx = line.endX[e] - px, sy = line.endY[e] - py;
      const V fromSource = Ops::Set1(std::sqrt(sx * sx + sy * sy));
      const V rx = Ops::Sub(recvX, Ops::Set1(line.endX[e]));
      const V ry = Ops::Sub(recvY, Ops::Set1(line.endY[e]));
      V path = Ops::Add(fromSource, Ops::Sqrt(Ops::Add(Ops::Mul(rx, rx), Ops::Mul(ry, ry))));
      if constexpr (Lateral) path = Ops::Sqrt(Ops::Add(Ops::Mul(path, path), dz2));
      over = e == 0 ? path : Ops::Select(Ops::Less(path, over), path, over);
    }
    V extra = Ops::Sub(over, dist);
    extra = Ops::Select(Ops::Less(extra, zero), zero, extra);  // a grazing path's rounding
    const V blocks = Ops::Less(zero, hit);
    detour = Ops::Add(detour, Ops::Select(blocks, extra, zero));
    blocked = Ops::Add(blocked, hit);
  }
  return any;
}

// The section's paths: every receiver in the source's plane.
template <class Ops>
inline bool ShadowOf(const SolidSet& set, const GroupBox& box, double px, double py, typename Ops::Vec recvX,
                     typename Ops::Vec recvY, typename Ops::Vec vx, typename Ops::Vec vy, typename Ops::Vec dist,
                     typename Ops::Vec& blocked, typename Ops::Vec& detour) {
  return ShadowOfPaths<Ops, false>(set, box, px, py, recvX, recvY, vx, vy, dist, Ops::Set1(0.0), blocked, detour);
}

// Adds the terms of one source (a point or its image) at distance dist to the accumulators.
// amp is w / d * unitScale times the source's directivity factor; bandFactor holds, per band,
// kSplLanes lanes of 2^G_j (kBand) or G_j (kAir). Shadowed: some lane's path is blocked (blocked
// > 0), and its term takes the barrier factor of its detour per frequency; in the other lanes the
// factor is exactly 1.
template <class Ops, ModelTermKind Kind, bool Fast, bool Clamp, bool Shadowed>
inline void AddModelTerms(const SplFastJob& job, const ModelJob& model, typename Ops::Vec pathLen,
                          typename Ops::Vec amp, typename Ops::Vec dist, const double* bandFactor, double* acc,
                          typename Ops::Vec blocked, typename Ops::Vec detour) {
  using V = typename Ops::Vec;
  const V zero = Ops::Set1(0.0);
  const V one = Ops::Set1(1.0);
  const V three = Ops::Set1(3.0);
  // The barrier term's cap: 20 dB for one line, 25 dB for more.
  const V capped = Ops::Select(Ops::Less(Ops::Set1(1.5), blocked), Ops::Set1(kBarrierFloorMultiple),
                               Ops::Set1(kBarrierFloorSingle));
  const auto shadowed = Ops::Less(zero, blocked);
  for (int32_t l = 0; l < job.nLive; ++l) {
    V s, c;
    CellSinCos<Ops, Fast>(job, l, pathLen, s, c);  // the phase exactly as the plain model forms it
    V a = amp;
    if constexpr (Kind == ModelTermKind::kBand) {
      a = Ops::Mul(amp, Ops::Load(bandFactor + kSplLanes * static_cast<std::ptrdiff_t>(model.liveBand[l])));
    } else if constexpr (Kind == ModelTermKind::kAir) {
      // 2^(G_j - beta d): the air's loss over this path with the band's gains (base-2 logs of
      // amplitude). With G = 0 and beta = 0 the factor is exactly 1: the plain model's term.
      const V gain = Ops::Load(bandFactor + kSplLanes * static_cast<std::ptrdiff_t>(model.liveBand[l]));
      a = Ops::Mul(amp, vecmath_detail::Exp2<Ops, Clamp>(Ops::Sub(gain, Ops::Mul(Ops::Set1(model.liveBeta[l]), dist))));
    }
    if constexpr (Shadowed) {
      // 10^(-Dz / 20) = (3 + 20 z / lambda)^(-1/2), no less than the cap.
      const double k = job.liveNegWaveNum[l];
      const V n = Ops::Mul(detour, Ops::Set1((k < 0.0 ? -k : k) * kBarrierPerWaveNum));
      V f = Ops::Div(one, Ops::Sqrt(Ops::Add(three, n)));
      f = Ops::Select(Ops::Less(f, capped), capped, f);
      a = Ops::Mul(a, Ops::Select(shadowed, f, one));
    }
    AddToCell<Ops>(acc, l, c, s, a);
  }
}

// The polar table's level (as log2 of an amplitude factor) at each lane's angle, added band by
// band into bandFactor: one lookup per lane and source, shared by all the cells of the source.
template <class Ops>
inline void AddPolarLevels(const ModelPolar& polar, int32_t nBands, typename Ops::Vec angleDeg, double* bandFactor) {
  using V = typename Ops::Vec;
  const V t = Ops::Mul(Ops::Add(angleDeg, Ops::Set1(180.0)), Ops::Set1(polar.perStep));
  V n = vecmath_detail::Floor<Ops>(t);
  const V zero = Ops::Set1(0.0);
  const V last = Ops::Set1(static_cast<double>(polar.nGrid - 2));
  // Clamped into the table so that NaN takes row 0 too: an angle that is not a number (a receiver
  // or point whose position is not finite, a path of infinite length) must never become an index
  // (its conversion to an integer gives INT_MIN). Its NaN still reaches the level through frac,
  // and the cell reads -600 as in the plain map.
  n = Ops::Select(Ops::LessEqual(zero, n), n, zero);
  n = Ops::Select(Ops::Less(last, n), last, n);
  const V frac = Ops::Sub(t, n);
  const auto index = Ops::ToIndex(n);
  for (int32_t j = 0; j < nBands; ++j) {
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(j) * polar.nGrid;
    const V level = Ops::MulAdd(frac, Ops::Gather(polar.slope + row, index), Ops::Gather(polar.base + row, index));
    Ops::Store(bandFactor + kSplLanes * j, level);
  }
}

// The cells of one source, with the sine and cosine and the exponential each in the cheapest
// form that holds for every lane.
template <class Ops, ModelTermKind Kind, bool Shadowed>
inline void AddModelCells(const SplFastJob& job, const ModelJob& model, typename Ops::Vec pathLen,
                          typename Ops::Vec amp, typename Ops::Vec dist, const double* bandFactor, double* acc,
                          typename Ops::Vec blocked, typename Ops::Vec detour) {
  const typename Ops::Vec maxAbsWaveNum = Ops::Set1(job.maxAbsWaveNum);
  const bool fast =
      Ops::AllLanes(Ops::LessEqual(Ops::Mul(Ops::Abs(pathLen), maxAbsWaveNum), Ops::Set1(kSinCosFastLimit)));
  // The exponential's argument G - beta d is at least -2 kModelGainLimit - maxBeta d: when that
  // cannot fall below its range in any lane, it needs no clamp.
  const bool inRange = Ops::AllLanes(Ops::LessEqual(
      Ops::Mul(dist, Ops::Set1(model.maxBeta)), Ops::Set1(-vecmath_detail::kExp2Low - 2.0 * kModelGainLimit)));
  if (fast && inRange) {
    AddModelTerms<Ops, Kind, true, false, Shadowed>(job, model, pathLen, amp, dist, bandFactor, acc, blocked, detour);
  } else if (fast) {
    AddModelTerms<Ops, Kind, true, true, Shadowed>(job, model, pathLen, amp, dist, bandFactor, acc, blocked, detour);
  } else {
    AddModelTerms<Ops, Kind, false, true, Shadowed>(job, model, pathLen, amp, dist, bandFactor, acc, blocked, detour);
  }
}

// The band factors of a source: its box's calibration, the floor's factor (floorLog, images),
// the vertical polar's levels already in bandFactor (polar) and more levels per band and lane
// (extra: the horizontal polar's, or null), as 2^G_j (kBand) or G_j (kAir).
template <class Ops, ModelTermKind Kind>
inline void ModelBandFactors(const ModelJob& model, const ModelPoint& mp, bool polar, const double* floorLog,
                             const double* extra, double* bandFactor) {
  using V = typename Ops::Vec;
  if constexpr (Kind != ModelTermKind::kPlain) {
    const double* gain = mp.gainRow >= 0 ? model.gainLog + static_cast<std::ptrdiff_t>(mp.gainRow) * model.nBands
                                         : nullptr;
    for (int32_t j = 0; j < model.nBands; ++j) {
      double g = gain ? gain[j] : 0.0;
      if (floorLog) g += floorLog[j];
      // Gains and the polars' levels are within kModelGainLimit each: the exponential's argument
      // stays within its range.
      double* f = bandFactor + kSplLanes * j;
      V v = Ops::Set1(g);
      if (polar) v = Ops::Add(Ops::Load(f), v);
      if (extra) v = Ops::Add(v, Ops::Load(extra + kSplLanes * j));
      if constexpr (Kind == ModelTermKind::kBand) v = vecmath_detail::Exp2<Ops>(v);
      Ops::Store(f, v);
    }
  }
}

// The box's own pattern toward (vx, vy) (from the source, in the plane of its axis): amp times
// the cardioid factor, returned, or the polar's levels stored in bandFactor. planeDist() gives
// the length of (vx, vy), at least kMinDistance (asked for by the cardioid only).
template <class Ops, ModelTermKind Kind, class PlaneDist>
inline typename Ops::Vec BoxPattern(const ModelJob& model, const ModelPoint& mp, typename Ops::Vec vx,
                                    typename Ops::Vec vy, PlaneDist&& planeDist, double axisY, bool mirrored,
                                    typename Ops::Vec amp, double* bandFactor) {
  using V = typename Ops::Vec;
  if (mp.kind == static_cast<int32_t>(Directivity::kOmni)) return amp;
  const V ax = Ops::Set1(mp.axisX);
  const V ay = Ops::Set1(axisY);
  const V cosTerm = Ops::Add(Ops::Mul(ax, vx), Ops::Mul(ay, vy));  // |v| cos phi
  if (mp.kind == static_cast<int32_t>(Directivity::kCardioid)) {
    const V half = Ops::Set1(0.5);
    return Ops::Mul(amp, Ops::Add(half, Ops::Mul(half, Ops::Div(cosTerm, planeDist()))));
  }
  if constexpr (Kind != ModelTermKind::kPlain) {
    V sinTerm = Ops::Sub(Ops::Mul(ax, vy), Ops::Mul(ay, vx));  // |v| sin phi
    if (mirrored) sinTerm = Ops::Sub(Ops::Set1(0.0), sinTerm);
    AddPolarLevels<Ops>(model.polar[mp.polar], model.nBands, vecmath_detail::AngleDeg<Ops>(sinTerm, cosTerm),
                        bandFactor);
  }
  return amp;
}

// Where a source lies and what can shadow its paths: solid null for none.
struct SourceView {
  const SolidSet* solid;
  const GroupBox* box;
  double x, y;
};

// One source's terms: its directivity toward the receivers, its band factors, then the cells.
// (vx, vy): from the source to the receivers at (recvX, recvY); (axisX, axisY): its axis;
// mirrored: an image, whose angles turn the other way.
template <class Ops, ModelTermKind Kind>
inline void AddModelSource(const SplFastJob& job, const ModelJob& model, const ModelPoint& mp, double weight,
                           double delayLength, typename Ops::Vec vx, typename Ops::Vec vy, double axisY,
                           bool mirrored, const double* floorLog, double* bandFactor, double* acc,
                           const SourceView& view, typename Ops::Vec recvX, typename Ops::Vec recvY) {
  using V = typename Ops::Vec;
  V dist = Ops::Sqrt(Ops::Add(Ops::Mul(vx, vx), Ops::Mul(vy, vy)));
  const V minDistance = Ops::Set1(kMinDistance);
  dist = Ops::Select(Ops::Less(dist, minDistance), minDistance, dist);
  // The plain model's amplitude and path, the same operations in the same order.
  V amp = Ops::Mul(Ops::Div(Ops::Set1(weight), dist), Ops::Set1(job.request.unitScale));
  V pathLen = Ops::Add(Ops::Set1(delayLength), dist);
  V blocked, detour;
  const bool shadowed = view.solid != nullptr && ShadowOf<Ops>(*view.solid, *view.box, view.x, view.y, recvX, recvY,
                                                               vx, vy, dist, blocked, detour);
  if (shadowed) {
    // A shadowed path's phase is that of the path over the edges; the others' stays as it was.
    pathLen = Ops::Select(Ops::Less(Ops::Set1(0.0), blocked),
                          Ops::Add(Ops::Set1(delayLength), Ops::Add(dist, detour)), pathLen);
  }

  amp = BoxPattern<Ops, Kind>(model, mp, vx, vy, [&] { return dist; }, axisY, mirrored, amp, bandFactor);
  ModelBandFactors<Ops, Kind>(model, mp, mp.kind == static_cast<int32_t>(Directivity::kPolar), floorLog, nullptr,
                              bandFactor);
  if (shadowed) {
    AddModelCells<Ops, Kind, true>(job, model, pathLen, amp, dist, bandFactor, acc, blocked, detour);
  } else {
    AddModelCells<Ops, Kind, false>(job, model, pathLen, amp, dist, bandFactor, acc, blocked, detour);
  }
}

// Writes the levels of a group's receivers from the accumulators.
inline void WriteModelLevels(const SplFastJob& job, const ModelJob& model, const ReceiverGroup& group,
                             const double* acc) {
  for (int l = 0; l < group.count; ++l) {
    if (model.floor != 0 && group.y[l] < model.floorY) {
      // Below the floor is inside the ground: no sound there.
      for (int32_t j = 0; j < job.request.nBands; ++j) {
        job.request.splOut[group.recv[l] + static_cast<std::ptrdiff_t>(j) * job.request.nRecv] = -600.0;
      }
      continue;
    }
    SplWriteLevels(job, group.recv[l], acc, l);
  }
}

template <class Ops, ModelTermKind Kind>
inline void ModelGroupsOf(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  using V = typename Ops::Vec;
  static_assert(Ops::kLanes == kSplLanes);
  const ModelJob& model = *job.model;
  const std::ptrdiff_t accLength = 2 * kSplLanes * static_cast<std::ptrdiff_t>(job.nLive);
  double* bandFactor = acc + accLength;  // ModelScratchDoubles(nBands) after the accumulators
  const double imageBase = 2.0 * model.floorY;

  ReceiverGroup group;
  for (int32_t slot = first; slot < end; slot += kSplLanes) {
    LoadReceiverGroup(job, slot, end, group);
    const V recvX = Ops::Load(group.x);
    const V recvY = Ops::Load(group.y);
    for (std::ptrdiff_t c = 0; c < accLength; ++c) acc[c] = 0.0;
    const GroupBox box = GroupBoxOf(group);
    const SolidSet* directSolid = model.occlusion != 0 && model.direct.nLines > 0 ? &model.direct : nullptr;
    const SolidSet* imageSolid = model.occlusion != 0 && model.image.nLines > 0 ? &model.image : nullptr;

    for (int32_t p = 0; p < job.nPoints; ++p) {
      const SplActivePoint& point = job.points[p];
      const ModelPoint& mp = model.points[p];
      // From the point to the receivers: the plain loop's point - receiver, negated exactly.
      const V px = Ops::Set1(point.x);
      const V vx = Ops::Sub(recvX, px);
      AddModelSource<Ops, Kind>(job, model, mp, point.weight, point.delayLength, vx,
                                Ops::Sub(recvY, Ops::Set1(point.y)), mp.axisY, false, nullptr, bandFactor, acc,
                                SourceView{directSolid, &box, point.x, point.y}, recvX, recvY);
      if (model.floor != 0) {
        // The image in the floor: the point mirrored, its axis mirrored, the floor's reflection.
        const double imageY = imageBase - point.y;
        AddModelSource<Ops, Kind>(job, model, mp, point.weight, point.delayLength, vx,
                                  Ops::Sub(recvY, Ops::Set1(imageY)), -mp.axisY, true, model.floorLog,
                                  bandFactor, acc, SourceView{imageSolid, &box, point.x, imageY}, recvX, recvY);
      }
    }

    WriteModelLevels(job, model, group, acc);
  }
}

// Calls run(std::integral_constant<ModelTermKind, kind>{}): a loop compiled for each term kind.
template <class Run>
inline void ForTermKind(ModelTermKind kind, Run&& run) {
  switch (kind) {
    case ModelTermKind::kPlain:
      run(std::integral_constant<ModelTermKind, ModelTermKind::kPlain>{});
      return;
    case ModelTermKind::kBand:
      run(std::integral_constant<ModelTermKind, ModelTermKind::kBand>{});
      return;
    case ModelTermKind::kAir:
      run(std::integral_constant<ModelTermKind, ModelTermKind::kAir>{});
      return;
  }
}

// The entry the lane types' files instantiate.
template <class Ops>
inline void ModelGroups(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  ForTermKind(job.model->termKind, [&](auto kind) { ModelGroupsOf<Ops, decltype(kind)::value>(job, first, end, acc); });
}

}  // namespace zelk::spl_detail
