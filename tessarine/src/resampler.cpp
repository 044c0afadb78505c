// The frequency-domain resampler: filter design, chunk processing by overlap-add and the delay and length rules.
#include "resampler.h"

#include "huge_pages.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <new>
#include <numeric>

namespace tessarine {
namespace {

// Chunks are about this many input frames.
constexpr float kChunkTarget = 1024.0f;
// Half-width of the squared window's main lobe in cycles per sample times the filter length: the cutoff sits this
// far below the lower Nyquist frequency, so the stop band begins at it (about -49 dB there).
constexpr double kTransition = 4.0;
// Larger chunks only come from rates no recording uses (a few hertz); they would need hundreds of megabytes.
constexpr std::uint64_t kMaxChunk = std::uint64_t{1} << 20;

double blackman_harris(double x) {  // x in [0, 1]
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double p = 2.0 * std::numbers::pi * x;
  return a0 - a1 * std::cos(p) + a2 * std::cos(2 * p) - a3 * std::cos(3 * p);
}

double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); }

}  // namespace

ResamplerChunks resampler_chunks(std::uint32_t from, std::uint32_t to) {
  const std::uint32_t g = std::gcd(from, to);
  const auto k = static_cast<std::uint64_t>(std::ceil(kChunkTarget / static_cast<float>(from / g)));
  return {k * (from / g), k * (to / g)};
}

std::expected<std::unique_ptr<Resampler>, std::string> Resampler::create(std::uint32_t from, std::uint32_t to) {
  if (from == 0 || to == 0) return std::unexpected(std::string("sample rates must be above zero"));
  const ResamplerChunks chunks = resampler_chunks(from, to);
  // One chunk's transform sizes stay within the FFT library's int range.
  if (chunks.out > kMaxChunk || chunks.in > kMaxChunk) {
    return std::unexpected(std::string("chunk of ") + std::to_string(chunks.out) + " frames is too large");
  }
  // The filter: centred where the output delay of half an output chunk falls, so the delay is a whole number of
  // output frames also for odd output chunks.
  const double centre = static_cast<double>(chunks.out / 2) * static_cast<double>(chunks.in) /
                        static_cast<double>(chunks.out);
  const double nyquist = std::min<double>(from, to) / 2.0 / static_cast<double>(from);  // cycles per input frame
  const double cutoff = nyquist - kTransition / (2.0 * centre);
  const std::size_t n_in = 2 * chunks.in;
  std::vector<double> taps(n_in, 0.0);
  double sum = 0.0;
  for (std::size_t n = 0; n < chunks.in; ++n) {
    const double x = (static_cast<double>(n) - centre) / (2.0 * centre) + 0.5;
    if (x < 0.0 || x > 1.0) continue;
    const double w = blackman_harris(x);
    taps[n] = 2.0 * cutoff * sinc(2.0 * cutoff * (static_cast<double>(n) - centre)) * w * w;
    sum += taps[n];
  }
  for (auto& tap : taps) tap /= sum * static_cast<double>(n_in);  // unit gain at 0 Hz; the inverse's scale
  try {
    return std::unique_ptr<Resampler>(new Resampler(chunks, taps));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("cannot plan the chunk transforms"));
  }
}

Resampler::Resampler(ResamplerChunks chunks, const std::vector<double>& taps)
    : chunks_(chunks),
      delay_(chunks.out / 2),
      filter_(chunks.in + 1),
      forward_(2 * chunks.in),
      inverse_(2 * chunks.out),
      time_in_(2 * chunks.in),
      spectrum_in_(chunks.in + 1),
      spectrum_out_(chunks.out + 1),
      time_out_(2 * chunks.out),
      carry_(chunks.out, 0.0f) {
  pending_.reserve(chunks.in);
  for (std::size_t i = 0; i < taps.size(); ++i) time_in_[i] = static_cast<float>(taps[i]);
  forward_.forward(time_in_.data(), spectrum_in_.data());
  std::copy(spectrum_in_.data(), spectrum_in_.data() + chunks.in + 1, filter_.begin());
}

std::uint64_t Resampler::output_for(std::uint64_t input_frames) const {
  const double ratio = static_cast<double>(chunks_.out) / static_cast<double>(chunks_.in);
  return static_cast<std::uint64_t>(std::ceil(ratio * static_cast<double>(input_frames)));
}

void Resampler::reserve_for(std::uint64_t input_frames) {
  output_.reserve(output_for(input_frames) + 2 * chunks_.out);
  advise_huge_pages(output_.data(), output_.capacity() * sizeof(float));
}

void Resampler::push(std::span<const float> samples) {
  consumed_ += samples.size();
  while (!samples.empty()) {
    const std::size_t take = std::min<std::size_t>(samples.size(), chunks_.in - pending_.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + take);
    samples = samples.subspan(take);
    if (pending_.size() == chunks_.in) process_chunk();
  }
}

void Resampler::process_chunk() {
  const std::size_t in = chunks_.in;
  const std::size_t out = chunks_.out;
  std::copy(pending_.begin(), pending_.end(), time_in_.data());
  std::fill(time_in_.data() + pending_.size(), time_in_.data() + 2 * in, 0.0f);
  pending_.clear();
  forward_.forward(time_in_.data(), spectrum_in_.data());
  const std::size_t shared = std::min(in, out);
  for (std::size_t k = 0; k <= out; ++k) {
    spectrum_out_[k] = k <= shared ? spectrum_in_[k] * filter_[k] : std::complex<float>{};
  }
  inverse_.inverse(spectrum_out_.data(), time_out_.data());
  for (std::size_t i = 0; i < out; ++i) time_out_[i] += carry_[i];
  std::copy(time_out_.data() + out, time_out_.data() + 2 * out, carry_.begin());
  emit(std::span<const float>(time_out_.data(), out));
}

void Resampler::emit(std::span<const float> samples) {
  const std::size_t skip = std::min<std::uint64_t>(samples.size(), delay_ - dropped_);
  dropped_ += skip;
  output_.insert(output_.end(), samples.begin() + skip, samples.end());
}

std::vector<float> Resampler::finish() {
  const std::uint64_t wanted = output_for(consumed_);
  if (!pending_.empty()) process_chunk();
  while (output_.size() < wanted) {
    const std::size_t before = output_.size();
    process_chunk();  // a chunk of zeros drains what the filter still holds
    if (output_.size() == before && dropped_ == delay_) break;
  }
  output_.resize(wanted, 0.0f);
  return std::move(output_);
}

}  // namespace tessarine
