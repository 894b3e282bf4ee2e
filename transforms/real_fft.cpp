#include "transforms/real_fft.h"

#include <new>
#include <type_traits>

#include "runtime/new_array.h"
#include "runtime/platform/platform.h"
#include "transforms/four2.h"

namespace zelk {
namespace {

static_assert(std::is_standard_layout_v<Complex32> && sizeof(Complex32) == 2 * sizeof(float),
              "the scratch is handed to Four2 as an array of floats");

// The transform's own library-wide scratch buffer, zero at load: not held, no storage. It lives here
// rather than in the library state because nothing but RealFft touches it, and only during a call.
FftScratch fftScratch{nullptr, false, 1, 0};

}  // namespace

const FftScratch& RealFftScratch() { return fftScratch; }

bool RealFft(const float* x, Complex32* c, int32_t n) {
  if (fftScratch.held) {
    // Only a second call entered while one is in progress finds the buffer held.
    PlatformFatal("RealFft entered while its scratch buffer is still held by another call");
  }
  const int32_t nBins = n / 2 + 1;
  fftScratch.lowerBound = 1;
  fftScratch.count = nBins;

  // Held from before the storage is asked for, so that anything entering RealFft meanwhile is caught.
  fftScratch.held = true;
  fftScratch.storage = NewArrayOrNull<Complex32>(static_cast<std::size_t>(nBins));
  if (fftScratch.storage == nullptr) {
    fftScratch.held = false;
    return false;
  }

  // Even-numbered samples become real parts, odd-numbered ones imaginary parts: the first n floats.
  // The last two floats are written by Four2 before it reads them, so they are not cleared here.
  for (int32_t k = 0; k < n / 2; ++k) {
    fftScratch.storage[k].re = x[2 * k];
    fftScratch.storage[k].im = x[2 * k + 1];
  }

  const int32_t lengths[1] = {n};
  const int32_t positiveExponent = 1;
  Four2(reinterpret_cast<float*>(fftScratch.storage), lengths, 1, positiveExponent, FourierForm::kRealForward);

  for (int32_t k = 0; k < nBins; ++k) c[k] = fftScratch.storage[k];

  delete[] fftScratch.storage;
  fftScratch.storage = nullptr;
  fftScratch.held = false;
  return true;
}

}  // namespace zelk
