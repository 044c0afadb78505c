// A real FFT of 1024 points and its inverse in single precision, neither scaled (a forward and an inverse in
// a row multiply by 1024). Our own, built on one 512-point complex transform. Private to infrastructure/audio.
#pragma once

#include <array>
#include <cstddef>

namespace taliven::audio_detail {

inline constexpr std::size_t kFftSize = 1024;
inline constexpr std::size_t kFftBins = kFftSize / 2 + 1;  // 513 bins from DC to Nyquist

class RealFft1024 {
 public:
  RealFft1024();
  // X[k] = sum_n x[n] e^(-2 pi i k n / 1024) for k = 0..512.
  void forward(const float* input, float* re, float* im);
  // y[n] = sum over the Hermitian spectrum of Y[k] e^(+2 pi i k n / 1024); the imaginary parts of bins 0 and
  // 512 are taken as 0.
  void inverse(const float* re, const float* im, float* output);

 private:
  static constexpr std::size_t kHalf = kFftSize / 2;
  void complex_fft(bool inverse_sign);

  std::array<float, kHalf / 2> tw_cos_{};  // e^(-2 pi i k / 512), k < 256
  std::array<float, kHalf / 2> tw_sin_{};
  std::array<float, kHalf + 1> split_cos_{};  // e^(-2 pi i k / 1024), k <= 512
  std::array<float, kHalf + 1> split_sin_{};
  std::array<std::size_t, kHalf> bit_reverse_{};
  std::array<float, kHalf> zr_{};
  std::array<float, kHalf> zi_{};
};

}  // namespace taliven::audio_detail
