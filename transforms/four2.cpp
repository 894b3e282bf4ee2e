// Radix-4 Cooley-Tukey transform in place, single precision throughout.
//
// Every stored quantity is a float on purpose: the spectra this library reports are defined by
// single-precision arithmetic in this exact order (including the drift of the twiddle recurrence),
// so nothing here is widened to double except inside the sine evaluations, and no expression is
// reordered. Indices are counted from 0; a complex value at position p occupies floats 2p and 2p+1.
#include "transforms/four2.h"

#include <cmath>

namespace zelk {
namespace {

// 2 pi as the float nearest to it (6.2831854820251465), for the passes and the real fix-up alike.
constexpr float kTwoPi = 6.2831854820251465f;

// Sine of a float angle, rounded to float. Taken from the double-precision sine so that the
// rounded result is the float nearest the true sine, whichever single-precision sine the C
// library of the target offers.
float SingleSine(float angle) { return static_cast<float>(std::sin(static_cast<double>(angle))); }

// theta = (sign * 2 pi) / parts in radians: the product is stored as a float, then the quotient.
float StepAngle(int32_t sign, int32_t parts) {
  const float signedTwoPi = static_cast<float>(sign) * kTwoPi;
  const float theta = signedTwoPi / static_cast<float>(parts);  // parts is a power of two: exact as float
  return theta;
}

// The rotation by theta as the recurrence uses it: (cos theta - 1, sin theta), the first formed as
// -2 sin^2(theta / 2), which keeps its precision for small angles.
struct RecurrenceStep {
  float re;  // cos theta - 1
  float im;  // sin theta
};

RecurrenceStep StepOf(float theta) {
  const float h = SingleSine(0.5f * theta);
  const float re = -(h * 2.0f * h);
  const float im = SingleSine(theta);
  return {re, im};
}

// Float offset of the complex value at position pos of interleaved sequence seq.
inline int32_t FloatIndex(int32_t seq, int32_t nPrev, int32_t pos) { return 2 * (seq + nPrev * pos); }

// (uRe + i uIm) * (a[0] + i a[1]), stored back into a.
inline void MultiplyInPlace(float* a, float uRe, float uIm) {
  const float re = uRe * a[0] - uIm * a[1];
  const float im = uRe * a[1] + uIm * a[0];
  a[0] = re;
  a[1] = im;
}

}  // namespace

void BitReverse(float* data, int32_t nPrev, int32_t nCurr, int32_t nRem) {
  const int32_t topBit = nCurr / 2;
  int32_t reversed = 0;  // rev(q), carried along as q counts up
  for (int32_t q = 0; q < nCurr; ++q) {
    if (q < reversed) {
      for (int32_t rep = 0; rep < nRem; ++rep) {
        const int32_t base = rep * nCurr;
        for (int32_t seq = 0; seq < nPrev; ++seq) {
          float* a = data + FloatIndex(seq, nPrev, base + q);
          float* b = data + FloatIndex(seq, nPrev, base + reversed);
          const float re = a[0];
          const float im = a[1];
          a[0] = b[0];
          a[1] = b[1];
          b[0] = re;
          b[1] = im;
        }
      }
    }
    // Add one to the reversed counter: carries run from the top bit downwards.
    int32_t bit = topBit;
    while (bit >= 1 && (reversed & bit) != 0) {
      reversed &= ~bit;
      bit /= 2;
    }
    reversed |= bit;
  }
}

void RadixPasses(float* data, int32_t nPrev, int32_t nCurr, int32_t nRem, int32_t iSign) {
  // The repeats lie one after another along the dimension, so their blocks form one run of
  // nCurr * nRem positions taken in increasing order.
  const int32_t span = nCurr * nRem;

  // An odd power of two leaves a factor 2 after taking out the fours: it goes first.
  int32_t remainder = nCurr;
  while (remainder > 2) remainder /= 4;

  int32_t subLength = 1;  // length of the sub-transforms completed so far
  if (remainder == 2) {
    for (int32_t seq = 0; seq < nPrev; ++seq) {
      for (int32_t pos = 0; pos < span; pos += 2) {
        float* a = data + FloatIndex(seq, nPrev, pos);
        float* b = data + FloatIndex(seq, nPrev, pos + 1);
        const float sumRe = a[0] + b[0];
        const float sumIm = a[1] + b[1];
        const float diffRe = a[0] - b[0];
        const float diffIm = a[1] - b[1];
        a[0] = sumRe;
        a[1] = sumIm;
        b[0] = diffRe;
        b[1] = diffIm;
      }
    }
    subLength = 2;
  }

  while (subLength < nCurr) {
    const int32_t blockLength = 4 * subLength;
    const float theta = StepAngle(iSign, blockLength);
    const RecurrenceStep step = StepOf(theta);
    const int32_t quarterStride = 2 * nPrev * subLength;  // floats between q0, q1, q2 and q3

    float wRe = 1.0f;  // W = exp(i theta m), advanced by the recurrence
    float wIm = 0.0f;
    for (int32_t m = 0; m < subLength; ++m) {
      float w2Re = 0.0f;
      float w2Im = 0.0f;
      float w3Re = 0.0f;
      float w3Im = 0.0f;
      if (m > 0) {
        w2Re = wRe * wRe - wIm * wIm;
        w2Im = wRe * 2.0f * wIm;
        w3Re = w2Re * wRe - w2Im * wIm;
        w3Im = w2Re * wIm + w2Im * wRe;
      }
      for (int32_t seq = 0; seq < nPrev; ++seq) {
        for (int32_t blockStart = 0; blockStart < span; blockStart += blockLength) {
          float* a0 = data + FloatIndex(seq, nPrev, blockStart + m);
          float* a1 = a0 + quarterStride;
          float* a2 = a1 + quarterStride;
          float* a3 = a2 + quarterStride;
          // In bit-reversed order the second quarter holds the residue-2 samples and the third the
          // residue-1 samples, hence W^2 on a1 and W on a2. At m = 0 every factor is 1: no product.
          if (m > 0) {
            MultiplyInPlace(a1, w2Re, w2Im);
            MultiplyInPlace(a2, wRe, wIm);
            MultiplyInPlace(a3, w3Re, w3Im);
          }
          const float t0Re = a0[0] + a1[0];
          const float t0Im = a0[1] + a1[1];
          const float t1Re = a0[0] - a1[0];
          const float t1Im = a0[1] - a1[1];
          const float t2Re = a2[0] + a3[0];
          const float t2Im = a2[1] + a3[1];
          float t3Re = a2[0] - a3[0];
          float t3Im = a2[1] - a3[1];
          a0[0] = t0Re + t2Re;
          a0[1] = t0Im + t2Im;
          a2[0] = t0Re - t2Re;
          a2[1] = t0Im - t2Im;
          if (iSign <= 0) {
            t3Re = -t3Re;
            t3Im = -t3Im;
          }
          a1[0] = t1Re - t3Im;  // T1 + i T3
          a1[1] = t1Im + t3Re;
          a3[0] = t1Re + t3Im;  // T1 - i T3
          a3[1] = t1Im - t3Re;
        }
      }
      const float t = wRe;
      wRe = step.re * t - step.im * wIm + t;
      wIm = step.re * wIm + step.im * t + wIm;
    }
    subLength = blockLength;
  }
}

void RealFixup(float* data, const int32_t* nn, int32_t nRem, int32_t iSign, FourierForm form) {
  const int32_t iForm = static_cast<int32_t>(form);  // -1 or 0 here: the sign tests below use its value
  const int32_t n = nn[0];     // reals per column
  const int32_t half = n / 2;  // complex values per packed column
  const int32_t packedFloats = n;
  const int32_t unpackedFloats = n + 2;

  if (iForm < 0) {
    // Pack: bin `half`'s real part goes into bin 0's imaginary slot, each column moves down from
    // n + 2 to n floats. Moves go to lower places, columns in increasing order: no value is
    // overwritten before it is read.
    data[1] = data[n];
    for (int32_t col = 1; col < nRem; ++col) {
      const float* from = data + col * unpackedFloats;
      float* to = data + col * packedFloats;
      const float bin0Re = from[0];
      const float binHalfRe = from[n];
      to[0] = bin0Re;
      to[1] = binHalfRe;
      for (int32_t f = 2; f < n; ++f) to[f] = from[f];
    }
  }

  // Bin 0 (a, b) becomes (a + b, a - b): forward, the sum of the samples and, in the imaginary
  // slot, bin `half`; inverse, twice the value the following transform needs.
  for (int32_t col = 0; col < nRem; ++col) {
    float* z = data + col * packedFloats;
    const float a = z[0];
    const float b = z[1];
    z[0] = a + b;
    z[1] = a - b;
  }

  if (n > 2) {
    const float theta = StepAngle(iSign, n);
    const RecurrenceStep rotation = StepOf(theta);  // exp(i theta) = (1 + re) + i im
    // z = (1 + i exp(i theta k)) / 2 forward, (1 - i exp(i theta k)) / 2 inverse, for k = 1, 2, ...
    float zRe = (1.0f - rotation.im) * 0.5f;
    float zIm = (1.0f + rotation.re) * 0.5f;
    if (iForm < 0) {
      zRe = 1.0f - zRe;
      zIm = -zIm;
    }
    const bool negateMiddle = iSign * (2 * iForm + 1) < 0;  // forward with -1, inverse with +1
    for (int32_t k = 1; k <= n / 4; ++k) {
      const int32_t mirror = half - k;
      for (int32_t col = 0; col < nRem; ++col) {
        float* zk = data + col * packedFloats + 2 * k;
        float* zm = data + col * packedFloats + 2 * mirror;
        if (k < mirror) {
          const float difRe = zk[0] - zm[0];  // Z[k] - conj Z[mirror]
          const float difIm = zk[1] + zm[1];
          const float tempRe = difRe * zRe - difIm * zIm;
          const float tempIm = difRe * zIm + difIm * zRe;
          zk[0] = zk[0] - tempRe;
          zk[1] = zk[1] - tempIm;
          zm[0] = zm[0] + tempRe;  // Z[mirror] + conj TEMP
          zm[1] = zm[1] - tempIm;
          if (iForm < 0) {
            zk[0] = zk[0] * 2.0f;
            zk[1] = zk[1] * 2.0f;
            zm[0] = zm[0] * 2.0f;
            zm[1] = zm[1] * 2.0f;
          }
        } else {
          // The middle bin k = n/4 is its own mirror: only the sign of its imaginary part changes.
          if (negateMiddle) zk[1] = -zk[1];
          if (iForm < 0) {
            zk[0] = zk[0] * 2.0f;
            zk[1] = zk[1] * 2.0f;
          }
        }
      }
      // Rotate z - 1/2 by exp(i theta).
      const float t = zRe + (-0.5f);
      zRe = rotation.re * t - rotation.im * zIm + zRe;
      zIm = rotation.re * zIm + rotation.im * t + zIm;
    }
  }

  if (iForm >= 0) {
    // Unpack: each column grows from n to n + 2 floats, last column first, each from the top down,
    // so every move goes to a higher place after its source has been read. Bin `half` comes out of
    // bin 0's imaginary slot; both end with imaginary part 0.
    for (int32_t col = nRem - 1; col >= 0; --col) {
      const float* from = data + col * packedFloats;
      float* to = data + col * unpackedFloats;
      const float bin0Re = from[0];
      const float binHalfRe = from[1];
      to[n] = binHalfRe;
      to[n + 1] = 0.0f;
      if (col > 0) {
        for (int32_t f = n - 1; f >= 2; --f) to[f] = from[f];
      }
      to[0] = bin0Re;
      to[1] = 0.0f;
    }
  }
}

void Four2(float* data, const int32_t* nn, int32_t nDim, int32_t iSign, FourierForm form) {
  int32_t nTot = 1;
  for (int32_t d = 0; d < nDim; ++d) nTot *= nn[d];

  if (form != FourierForm::kRealInverse) {
    int32_t nRem = nTot;
    for (int32_t d = 0; d < nDim; ++d) {
      nRem /= nn[d];
      const int32_t nPrev = nTot / (nn[d] * nRem);
      int32_t nCurr = nn[d];
      const bool realFirst = d == 0 && form == FourierForm::kRealForward;
      if (realFirst) nCurr /= 2;  // n reals per column taken as n/2 complex values
      BitReverse(data, nPrev, nCurr, nRem);
      RadixPasses(data, nPrev, nCurr, nRem, iSign);
      if (realFirst) {
        RealFixup(data, nn, nRem, iSign, form);
        // The later dimensions run over the half-spectrum array, n/2 + 1 values per column.
        nTot = (nTot / nn[0]) * (nn[0] / 2 + 1);
      }
    }
  } else {
    nTot = (nTot / nn[0]) * (nn[0] / 2 + 1);
    int32_t nRem = 1;
    for (int32_t d = nDim - 1; d >= 0; --d) {
      int32_t nCurr = nn[d];
      if (d == 0) {
        nCurr = nn[0] / 2;
        RealFixup(data, nn, nRem, iSign, form);
        nTot = nn[0] * (nTot / (nn[0] / 2 + 1));
      }
      const int32_t nPrev = nTot / (nn[d] * nRem);
      BitReverse(data, nPrev, nCurr, nRem);
      RadixPasses(data, nPrev, nCurr, nRem, iSign);
      nRem *= nn[d];
    }
  }
}

}  // namespace zelk
