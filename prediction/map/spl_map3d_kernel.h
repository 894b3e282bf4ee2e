// The three-dimensional map's kernel (spl_map3d.h): the extended model's loop over receivers in
// the lanes of a vector, with each array's plane placed in the room. The section's terms are
// formed by the model kernel's own routines (spl_model_kernel.h) from the receiver's coordinates
// in the array's plane; the distance takes the offset across the plane, and the horizontal
// pattern multiplies the amplitude or adds its levels to the band factors. Included by the
// files that define the lane types; only ever instantiated with Ops types of internal linkage.
#pragma once

#include <cstddef>

#include "prediction/map/spl_map3d.h"
#include "prediction/map/spl_model_kernel.h"

namespace zelk::spl_detail {

// Where a source of an array stands in the room and what can shadow its paths (solid null for
// none): (x, y) in the section's coordinates, z across.
struct SourceInRoom {
  const SolidSet* solid;
  const GroupBox* box;
  double x, y, z;
};

// One source's terms in three dimensions. (du, vy): from the source to the receivers within the
// array's plane; w2: the square of the offset across it. horizontalAmp multiplies the amplitude
// when cardioid; horizontalLevels (or null) adds the horizontal table's levels per band. The
// solid lines are tested in the room's coordinates: (recvX, recvY, recvZ) the receivers.
template <class Ops, ModelTermKind Kind>
inline void AddSource3d(const SplFastJob& job, const ModelJob& model, const ModelPoint& mp, double weight,
                        double delayLength, typename Ops::Vec du, typename Ops::Vec vy, typename Ops::Vec w2,
                        bool cardioid, typename Ops::Vec horizontalAmp, const double* horizontalLevels, double axisY,
                        bool mirrored, const double* floorLog, double* bandFactor, double* acc,
                        const SourceInRoom& at, typename Ops::Vec recvX, typename Ops::Vec recvY,
                        typename Ops::Vec recvZ) {
  using V = typename Ops::Vec;
  const V minDistance = Ops::Set1(kMinDistance);
  // The section's sum of squares first, then the offset across: with w2 = 0 the section's bits.
  const V inPlane = Ops::Add(Ops::Mul(du, du), Ops::Mul(vy, vy));
  V dist = Ops::Sqrt(Ops::Add(inPlane, w2));
  dist = Ops::Select(Ops::Less(dist, minDistance), minDistance, dist);
  V amp = Ops::Mul(Ops::Div(Ops::Set1(weight), dist), Ops::Set1(job.request.unitScale));
  V pathLen = Ops::Add(Ops::Set1(delayLength), dist);

  // The solids run along z: a path is shadowed where its projection on (x, y) crosses a line,
  // once per source and group, whatever the frequency. vx is taken in the room (at azimuth 0 it
  // is du itself, as the section's); the detour over an edge is the unfolded path's (spl_model_kernel.h).
  V blocked, detour;
  bool shadowed = false;
  if (at.solid != nullptr) {
    const V dz = Ops::Sub(recvZ, Ops::Set1(at.z));
    shadowed = ShadowOfPaths<Ops, true>(*at.solid, *at.box, at.x, at.y, recvX, recvY,
                                        Ops::Sub(recvX, Ops::Set1(at.x)), vy, dist, Ops::Mul(dz, dz), blocked,
                                        detour);
  }
  if (shadowed) {
    // A shadowed path's phase is that of the path over the edges; the others' stays as it was.
    pathLen = Ops::Select(Ops::Less(Ops::Set1(0.0), blocked),
                          Ops::Add(Ops::Set1(delayLength), Ops::Add(dist, detour)), pathLen);
  }

  // The vertical pattern over the path's projection on the array's plane.
  const auto planeDist = [&] {
    const V d = Ops::Sqrt(inPlane);
    return Ops::Select(Ops::Less(d, minDistance), minDistance, d);
  };
  amp = BoxPattern<Ops, Kind>(model, mp, du, vy, planeDist, axisY, mirrored, amp, bandFactor);
  if (cardioid) amp = Ops::Mul(amp, horizontalAmp);
  ModelBandFactors<Ops, Kind>(model, mp, mp.kind == static_cast<int32_t>(Directivity::kPolar), floorLog,
                              horizontalLevels, bandFactor);
  if (shadowed) {
    AddModelCells<Ops, Kind, true>(job, model, pathLen, amp, dist, bandFactor, acc, blocked, detour);
  } else {
    AddModelCells<Ops, Kind, false>(job, model, pathLen, amp, dist, bandFactor, acc, blocked, detour);
  }
}

template <class Ops, ModelTermKind Kind>
inline void Map3dGroupsOf(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  using V = typename Ops::Vec;
  static_assert(Ops::kLanes == kSplLanes);
  const ModelJob& model = *job.model;
  const Map3dJob& space = *job.map3d;
  const std::ptrdiff_t accLength = 2 * kSplLanes * static_cast<std::ptrdiff_t>(job.nLive);
  double* bandFactor = acc + accLength;                               // ModelScratchDoubles(nBands)
  double* horizontal = bandFactor + kSplLanes * static_cast<std::ptrdiff_t>(model.nBands);  // Map3dScratchDoubles
  const double imageBase = 2.0 * model.floorY;
  const V minDistance = Ops::Set1(kMinDistance);
  const V half = Ops::Set1(0.5);

  ReceiverGroup group;
  alignas(64) double zs[kSplLanes];
  for (int32_t slot = first; slot < end; slot += kSplLanes) {
    LoadReceiverGroup(job, slot, end, group);
    for (int l = 0; l < kSplLanes; ++l) zs[l] = static_cast<double>(space.recvZ[group.recv[l]]);
    const V recvX = Ops::Load(group.x);
    const V recvY = Ops::Load(group.y);
    const V recvZ = Ops::Load(zs);
    for (std::ptrdiff_t c = 0; c < accLength; ++c) acc[c] = 0.0;
    const GroupBox box = GroupBoxOf(group);
    const SolidSet* directSolid = model.occlusion != 0 && model.direct.nLines > 0 ? &model.direct : nullptr;
    const SolidSet* imageSolid = model.occlusion != 0 && model.image.nLines > 0 ? &model.image : nullptr;

    for (int r = 0; r < kRegisters; ++r) {
      const PreparedPlacement& pl = space.arrays[r];
      if (pl.firstPoint == pl.endPoint) continue;
      // The receivers in the array's plane: u along it (x itself at azimuth 0), w across it.
      const V ex = Ops::Sub(recvX, Ops::Set1(pl.pivotX));
      const V ez = Ops::Sub(recvZ, Ops::Set1(pl.z));
      const V u = Ops::Add(recvX, Ops::Add(Ops::Mul(ex, Ops::Set1(pl.cosAMinus1)), Ops::Mul(ez, Ops::Set1(pl.sinA))));
      const V w = Ops::Sub(Ops::Mul(ez, Ops::Set1(pl.cosA)), Ops::Mul(ex, Ops::Set1(pl.sinA)));
      const V w2 = Ops::Mul(w, w);
      const bool cardioid = pl.horizontal == static_cast<int32_t>(Directivity::kCardioid);
      const bool polar = pl.horizontal == static_cast<int32_t>(Directivity::kPolar);
      for (int32_t p = pl.firstPoint; p < pl.endPoint; ++p) {
        const SplActivePoint& point = job.points[p];
        const ModelPoint& mp = model.points[p];
        const V du = Ops::Sub(u, Ops::Set1(point.x));
        // The point in the room, as the receivers are turned (x itself and the plane's z at
        // azimuth 0, whatever the pivot): (pivotX + (px - pivotX) cos a, py, z + (px - pivotX) sin a).
        const double along = point.x - pl.pivotX;
        const double roomX = point.x + along * pl.cosAMinus1;
        const double roomZ = pl.z + along * pl.sinA;
        // The horizontal pattern at the bearing seen from above, the same for the point and its image.
        V horizontalAmp = Ops::Set1(1.0);
        if (cardioid) {
          V flat = Ops::Sqrt(Ops::Add(Ops::Mul(du, du), w2));
          flat = Ops::Select(Ops::Less(flat, minDistance), minDistance, flat);
          horizontalAmp = Ops::Add(half, Ops::Mul(half, Ops::Div(du, flat)));
        } else if (polar) {
          AddPolarLevels<Ops>(pl.polar, model.nBands, vecmath_detail::AngleDeg<Ops>(w, du), horizontal);
        }
        const double* levels = polar ? horizontal : nullptr;
        AddSource3d<Ops, Kind>(job, model, mp, point.weight, point.delayLength, du,
                               Ops::Sub(recvY, Ops::Set1(point.y)), w2, cardioid, horizontalAmp, levels, mp.axisY,
                               false, nullptr, bandFactor, acc, SourceInRoom{directSolid, &box, roomX, point.y, roomZ},
                               recvX, recvY, recvZ);
        if (model.floor != 0) {
          const double imageY = imageBase - point.y;
          AddSource3d<Ops, Kind>(job, model, mp, point.weight, point.delayLength, du, Ops::Sub(recvY, Ops::Set1(imageY)),
                                 w2, cardioid, horizontalAmp, levels, -mp.axisY, true, model.floorLog, bandFactor, acc,
                                 SourceInRoom{imageSolid, &box, roomX, imageY, roomZ}, recvX, recvY, recvZ);
        }
      }
    }
    WriteModelLevels(job, model, group, acc);
  }
}

// The entry the lane types' files instantiate.
template <class Ops>
inline void Map3dGroups(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  ForTermKind(job.model->termKind, [&](auto kind) { Map3dGroupsOf<Ops, decltype(kind)::value>(job, first, end, acc); });
}

}  // namespace zelk::spl_detail
