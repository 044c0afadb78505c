// The 1024-point real FFT: a radix-2 complex transform of 512 points on the even and odd samples packed as
// real and imaginary parts, then the split into the 513 bins (and the same steps backwards for the inverse).
#include "infrastructure/audio/real_fft.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace taliven::audio_detail {

// Fills the tables both directions share. The sines are stored negated, as the forward transform
// needs them; the inverse flips the sign when it reads them.
RealFft1024::RealFft1024() {
  const double tau = 2.0 * std::numbers::pi;
  for (std::size_t k = 0; k < kHalf / 2; ++k) {
    tw_cos_[k] = static_cast<float>(std::cos(tau * static_cast<double>(k) / kHalf));
    tw_sin_[k] = static_cast<float>(-std::sin(tau * static_cast<double>(k) / kHalf));
  }
  // Runs through kHalf itself because forward also computes bin 512, where the factor is -1.
  for (std::size_t k = 0; k <= kHalf; ++k) {
    split_cos_[k] = static_cast<float>(std::cos(tau * static_cast<double>(k) / kFftSize));
    split_sin_[k] = static_cast<float>(-std::sin(tau * static_cast<double>(k) / kFftSize));
  }
  std::size_t bits = 0;
  while ((std::size_t{1} << bits) < kHalf) ++bits;
  for (std::size_t i = 0; i < kHalf; ++i) {
    std::size_t r = 0;
    // With 512 points there are 9 bits, so index 1 maps to 256 and 3 to 384.
    for (std::size_t b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
    bit_reverse_[i] = r;
  }
}

// Works in place on zr_ and zi_, which forward and inverse both overwrite, so one object cannot
// serve two calls at once. The result is not scaled in either direction.
void RealFft1024::complex_fft(bool inverse_sign) {
  for (std::size_t i = 0; i < kHalf; ++i) {
    std::size_t j = bit_reverse_[i];
    // Swapping only when i < j handles each pair once; a second swap would undo the first.
    if (i < j) {
      std::swap(zr_[i], zr_[j]);
      std::swap(zi_[i], zi_[j]);
    }
  }
  const float sign = inverse_sign ? -1.0f : 1.0f;
  for (std::size_t len = 2; len <= kHalf; len <<= 1) {
    const std::size_t half = len / 2;
    // Shorter stages stride through the same table: length 2 uses step 256, length 512 step 1, and
    // k * step stays below 256.
    const std::size_t step = kHalf / len;
    for (std::size_t start = 0; start < kHalf; start += len) {
      for (std::size_t k = 0; k < half; ++k) {
        const float wr = tw_cos_[k * step];
        const float wi = sign * tw_sin_[k * step];
        const std::size_t a = start + k;
        const std::size_t b = a + half;
        const float tr = zr_[b] * wr - zi_[b] * wi;
        const float ti = zr_[b] * wi + zi_[b] * wr;
        // The b element is written first because it needs the old value of a.
        zr_[b] = zr_[a] - tr;
        zi_[b] = zi_[a] - ti;
        zr_[a] += tr;
        zi_[a] += ti;
      }
    }
  }
}

void RealFft1024::forward(const float* input, float* re, float* im) {
  for (std::size_t n = 0; n < kHalf; ++n) {
    zr_[n] = input[2 * n];
    zi_[n] = input[2 * n + 1];
  }
  complex_fft(false);
  for (std::size_t k = 0; k <= kHalf; ++k) {
    // Bins 0 and 512 both read Z[0]: the split factor is 1 for the first and -1 for the second,
    // giving the sum and the difference of the even and odd totals.
    const std::size_t a = k % kHalf;
    const std::size_t b = (kHalf - k) % kHalf;
    // Even part (Z[k] + conj Z[-k]) / 2 and odd part (Z[k] - conj Z[-k]) / 2i.
    const float er = 0.5f * (zr_[a] + zr_[b]);
    const float ei = 0.5f * (zi_[a] - zi_[b]);
    const float orr = 0.5f * (zi_[a] + zi_[b]);
    const float oi = -0.5f * (zr_[a] - zr_[b]);
    const float wr = split_cos_[k];
    const float wi = split_sin_[k];
    re[k] = er + (orr * wr - oi * wi);
    im[k] = ei + (orr * wi + oi * wr);
  }
}

// Leaves out the halving that forward does and the division by 512, so forward followed by inverse
// returns each sample times 1024.
void RealFft1024::inverse(const float* re, const float* im, float* output) {
  for (std::size_t k = 0; k < kHalf; ++k) {
    const float yr = re[k];
    // The imaginary parts of bins 0 and 512 are taken as zero, as they are for real input, and im
    // is not read there.
    const float yi = k == 0 ? 0.0f : im[k];
    const float mr = re[kHalf - k];  // conj of Y[512 - k] stands for Y[512 + k]
    const float mi = (kHalf - k == kHalf) ? 0.0f : -im[kHalf - k];
    const float ar = yr + mr;
    const float ai = yi + mi;
    const float dr = yr - mr;
    const float di = yi - mi;
    const float wr = split_cos_[k];
    const float wi = -split_sin_[k];  // e^(+2 pi i k / 1024)
    const float br = dr * wr - di * wi;
    const float bi = dr * wi + di * wr;
    // Packs even + i * odd, so the real parts come out as the even samples and the imaginary parts
    // as the odd ones.
    zr_[k] = ar - bi;
    zi_[k] = ai + br;
  }
  complex_fft(true);
  for (std::size_t n = 0; n < kHalf; ++n) {
    output[2 * n] = zr_[n];
    output[2 * n + 1] = zi_[n];
  }
}

}  // namespace taliven::audio_detail
