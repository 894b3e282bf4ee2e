// The SPL kernel shared by the portable and the AVX2 code: a template over a lane type (see
// sincos_kernel.h for the operations it needs; it adds Div, Sqrt and Less).
// Only ever instantiated with Ops types of internal linkage.
#pragma once

#include "prediction/map/sincos_kernel.h"
#include "prediction/map/spl_fast.h"

namespace zelk::spl_detail {

// The sine and cosine of live cell l's phase over a path, as the plain loop forms the phase;
// Fast: every lane's phase is known to lie within the fast range of the sine and cosine.
template <class Ops, bool Fast>
inline void CellSinCos(const SplFastJob& job, int32_t l, typename Ops::Vec pathLen, typename Ops::Vec& s,
                       typename Ops::Vec& c) {
  // (-k) * pathLen is -(k * pathLen) bit for bit: rounding to nearest is symmetric in sign.
  const typename Ops::Vec theta = Ops::Mul(Ops::Set1(job.liveNegWaveNum[l]), pathLen);
  if constexpr (Fast) {
    sincos_detail::SinCosFastRange<Ops>(theta, s, c);
  } else {
    sincos_detail::SinCos<Ops>(theta, s, c);
  }
}

// Adds the term (c, s) * amp to live cell l's accumulators: cos * amp + old and sin * amp + old,
// two roundings each, in the plain loop's order.
template <class Ops>
inline void AddToCell(double* acc, int32_t l, typename Ops::Vec c, typename Ops::Vec s, typename Ops::Vec amp) {
  double* cell = acc + 2 * kSplLanes * static_cast<std::ptrdiff_t>(l);
  Ops::Store(cell, Ops::Add(Ops::Mul(c, amp), Ops::Load(cell)));
  Ops::Store(cell + kSplLanes, Ops::Add(Ops::Mul(s, amp), Ops::Load(cell + kSplLanes)));
}

// Adds one point's terms to the accumulators of a group.
template <class Ops, bool Fast>
inline void AddPointTerms(const SplFastJob& job, typename Ops::Vec pathLen, typename Ops::Vec amp, double* acc) {
  for (int32_t l = 0; l < job.nLive; ++l) {
    typename Ops::Vec s, c;
    CellSinCos<Ops, Fast>(job, l, pathLen, s, c);
    AddToCell<Ops>(acc, l, c, s, amp);
  }
}

// The receivers of one group: job.receivers[slot ...], their coordinates widened from float32. A
// short last group repeats its last receiver in the spare lanes, which are not written.
struct ReceiverGroup {
  int count;  // receivers in the group, 1 ... kSplLanes
  int32_t recv[kSplLanes];
  alignas(64) double x[kSplLanes];
  alignas(64) double y[kSplLanes];
};

inline void LoadReceiverGroup(const SplFastJob& job, int32_t slot, int32_t end, ReceiverGroup& group) {
  group.count = end - slot < kSplLanes ? end - slot : kSplLanes;
  for (int l = 0; l < kSplLanes; ++l) {
    const int32_t r = job.receivers[slot + (l < group.count ? l : group.count - 1)];
    group.recv[l] = r;
    group.x[l] = static_cast<double>(job.request.recvXY[2 * static_cast<std::ptrdiff_t>(r)]);
    group.y[l] = static_cast<double>(job.request.recvXY[2 * static_cast<std::ptrdiff_t>(r) + 1]);
  }
}

template <class Ops>
inline void SplGroups(const SplFastJob& job, int32_t first, int32_t end, double* acc) {
  using V = typename Ops::Vec;
  static_assert(Ops::kLanes == kSplLanes);
  const V minDistance = Ops::Set1(kMinDistance);
  const V unitScale = Ops::Set1(job.request.unitScale);
  const V maxAbsWaveNum = Ops::Set1(job.maxAbsWaveNum);
  const V fastLimit = Ops::Set1(kSinCosFastLimit);
  const std::ptrdiff_t accLength = 2 * kSplLanes * static_cast<std::ptrdiff_t>(job.nLive);

  ReceiverGroup group;
  for (int32_t slot = first; slot < end; slot += kSplLanes) {
    LoadReceiverGroup(job, slot, end, group);
    const V recvX = Ops::Load(group.x);
    const V recvY = Ops::Load(group.y);
    for (std::ptrdiff_t c = 0; c < accLength; ++c) acc[c] = 0.0;

    for (int32_t p = 0; p < job.nPoints; ++p) {
      const SplActivePoint& point = job.points[p];
      const V dx = Ops::Sub(Ops::Set1(point.x), recvX);
      const V dy = Ops::Sub(Ops::Set1(point.y), recvY);
      V dist = Ops::Sqrt(Ops::Add(Ops::Mul(dx, dx), Ops::Mul(dy, dy)));
      dist = Ops::Select(Ops::Less(dist, minDistance), minDistance, dist);  // NaN stays NaN
      const V amp = Ops::Mul(Ops::Div(Ops::Set1(point.weight), dist), unitScale);
      const V pathLen = Ops::Add(Ops::Set1(point.delayLength), dist);
      // |k * pathLen| <= max|k| * |pathLen| after rounding too, so one test covers every cell.
      if (Ops::AllLanes(Ops::LessEqual(Ops::Mul(Ops::Abs(pathLen), maxAbsWaveNum), fastLimit))) {
        AddPointTerms<Ops, true>(job, pathLen, amp, acc);
      } else {
        AddPointTerms<Ops, false>(job, pathLen, amp, acc);
      }
    }

    for (int l = 0; l < group.count; ++l) SplWriteLevels(job, group.recv[l], acc, l);
  }
}

}  // namespace zelk::spl_detail
