// The 96 peak values that the page draws as a file's waveform.
#include <algorithm>
#include <cmath>
#include <limits>

#include "infrastructure/audio/audio.h"

namespace taliven {

namespace {
// Splits a file's frames into kWaveformPeakCount equal spans and keeps the largest absolute sample
// of each across all channels. The peaks are then divided by the loudest and square-rooted, which
// lifts quiet passages: a quarter of the loudest becomes 0.5.
constexpr float kTinyPeak = 1.0f / 8388608.0f;  // 2^-23: below this the file counts as silent

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}
}  // namespace

Result<std::vector<float>> compute_waveform_peaks(const std::filesystem::path& path) {
  auto buffer = read_conversion_source(path);
  if (!buffer) return fail(buffer.error());
  std::vector<float> peaks(kWaveformPeakCount, 0.0f);
  const std::size_t channels = buffer->channels;
  if (buffer->samples.size() < channels) return peaks;
  const std::uint64_t frames = buffer->samples.size() / channels;
  for (std::uint64_t i = 0; i < kWaveformPeakCount; ++i) {
    std::uint64_t start = saturating_mul(i, frames) / kWaveformPeakCount;
    // Every span covers at least one frame, so short files repeat frames instead of leaving gaps:
    // with 48 frames and 96 spans, spans 0 and 1 both read frame 0.
    std::uint64_t end = std::max(saturating_mul(i + 1, frames) / kWaveformPeakCount, start + 1);
    end = std::min(end, frames);
    float peak = 0.0f;
    for (std::uint64_t f = start; f < end; ++f) {
      for (std::size_t c = 0; c < channels; ++c) peak = std::max(peak, std::fabs(buffer->samples[f * channels + c]));
    }
    peaks[i] = peak;
  }
  float loudest = *std::max_element(peaks.begin(), peaks.end());
  // Silent files keep their raw peaks, which also avoids dividing by zero.
  if (loudest > kTinyPeak) {
    for (float& p : peaks) p = std::min(1.0f, std::sqrt(p / loudest));
  }
  return peaks;
}

}  // namespace taliven
