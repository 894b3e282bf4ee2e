#include "prediction/eq/arrival_spectrum.h"

#include <cmath>

#include "prediction/map/spl_request.h"
#include "runtime/messages.h"
#include "transforms/real_fft.h"

namespace zelk {

namespace {

// Distance from the listening position, formed in float64 and kept as float32.
float SlotDistance(const SourcePoint& point, double x, double y) {
  const double dx = point.xPos - x;
  const double dy = point.yPos - y;
  float d = static_cast<float>(std::sqrt(dx * dx + dy * dy));
  // On a point the contribution would divide by zero; the SPL map's floor keeps it finite.
  if (d < static_cast<float>(kMinDistance)) d = static_cast<float>(kMinDistance);
  return d;
}

}  // namespace

bool ArrivalSpectrum(double x, double y, const SourcePoint (&points)[kPointSlots], const ModelState& model,
                     float (&hist)[kArrivalSamples], Complex32 (&spectrum)[kArrivalBins]) {
  for (float& cell : hist) cell = 0.0f;

  // The reference distance: the nearest active point. Inactive slots hold stale coordinates of
  // an earlier list (or zeros) and must not move the arrivals.
  float minDist = 1e10f;
  for (const SourcePoint& point : points) {
    if (point.active == 0) continue;
    const float d = SlotDistance(point, x, y);
    if (d < minDist) minDist = d;
  }

  bool lateReported = false;
  for (const SourcePoint& point : points) {
    if (point.active == 0) continue;
    const float d = SlotDistance(point, x, y);
    // Travel time beyond that over minDist, seconds, kept as float32.
    const float t = static_cast<float>((static_cast<double>(d) - static_cast<double>(minDist)) / model.soundSpeed);
    const double sample = (static_cast<double>(t) + point.delay) * kSampleRate;
    if (std::isnan(sample)) continue;
    // Cell b holds the arrivals whose sample number truncates to b (1-based).
    int cell;
    if (sample >= kArrivalSamples + 1.0) {
      // Later than the histogram: reported once, left out, and the call goes on.
      if (!lateReported) {
        ErrMsg(text::kDelaySpec);
        lateReported = true;
      }
      continue;
    } else if (sample < 1.0) {
      cell = 1;  // within the first sample after the reference, or earlier
    } else {
      cell = static_cast<int>(sample);  // truncation toward zero
    }
    // weight / distance in feet, formed in float64 from float32 operands, kept as float32.
    const float w = static_cast<float>(static_cast<double>(static_cast<float>(point.weight)) /
                                       static_cast<double>(d) * model.unitScale);
    hist[cell - 1] = hist[cell - 1] + w;
  }

  if (!RealFft(hist, spectrum, kArrivalSamples)) return false;
  for (Complex32& bin : spectrum) {
    bin.re = bin.re * kSpectrumScale;
    bin.im = bin.im * kSpectrumScale;
  }
  // Bin 0 (the plain sum of the contributions) is not kept: it carries bin 1 from now on.
  spectrum[0] = spectrum[1];
  return true;
}

}  // namespace zelk
