// The fixed-ratio resampler of the audio loader: overlap-add in the frequency domain on chunks of a size set by the
// two rates, with a windowed-sinc low-pass (squared Blackman-Harris) just below the lower Nyquist frequency. It is
// fed block by block, removes its own delay and yields exactly ceil(n x out / in) samples for n input samples.
#pragma once

#include <complex>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fft.h"

namespace tessarine {

struct ResamplerChunks {
  std::uint64_t in = 0;   // input frames per chunk
  std::uint64_t out = 0;  // output frames per chunk
};

// k = ceil(1024 / (from / g)) with g = gcd(from, to); chunks of k x from / g in, k x to / g out.
ResamplerChunks resampler_chunks(std::uint32_t from, std::uint32_t to);

class Resampler {
 public:
  // The resampler's own failure text when the rates cannot be served.
  static std::expected<std::unique_ptr<Resampler>, std::string> create(std::uint32_t from, std::uint32_t to);

  // Room for the output of `input_frames` frames, so a long file does not grow the output by doubling.
  void reserve_for(std::uint64_t input_frames);
  void push(std::span<const float> samples);
  // Flushes with zeros and returns the whole output.
  std::vector<float> finish();

 private:
  Resampler(ResamplerChunks chunks, const std::vector<double>& taps);
  void process_chunk();
  void emit(std::span<const float> samples);
  std::uint64_t output_for(std::uint64_t input_frames) const;

  ResamplerChunks chunks_;
  std::uint64_t delay_;  // output frames dropped from the start
  std::vector<std::complex<float>> filter_;  // the low-pass over 2 x in points, scaled by 1 / (2 x in)
  RealFft forward_;
  RealFft inverse_;
  RealBuffer time_in_;
  ComplexBuffer spectrum_in_;
  ComplexBuffer spectrum_out_;
  RealBuffer time_out_;
  std::vector<float> pending_;  // input not yet making a whole chunk
  std::vector<float> carry_;    // second half of the last chunk's output
  std::vector<float> output_;
  std::uint64_t consumed_ = 0;  // input frames pushed
  std::uint64_t dropped_ = 0;   // delay frames dropped so far
};

}  // namespace tessarine
