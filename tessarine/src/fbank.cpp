// The log-mel filterbank: configuration rules, window, mel filters and the per-clip feature computation. Every
// step is f32 in the order written, so the features match the embedding network's training front end.
#include "tessarine/fbank.h"

#include <cmath>
#include <new>
#include <optional>

#include "fft.h"
#include "text_form.h"

namespace tessarine {
namespace {

using text_form::decimal;

// Log floor: silent bands read as ln(1e-10) instead of minus infinity.
constexpr float kLogFloor = 1e-10f;
// 2 pi as the f32 the window formula uses.
constexpr float kTwoPi = 6.2831855f;

// 700 Hz gives log10(2) * 2595, about 781.2 mel, and 0 Hz gives 0; hz_of undoes the mapping, up to
// f32 rounding.
float mel_of(float hz) { return std::log10(hz / 700.0f + 1.0f) * 2595.0f; }
float hz_of(float mel) { return (std::pow(10.0f, mel / 2595.0f) + (-1.0f)) * 700.0f; }

// Returns the first broken rule, or nullopt when the config can be used. The later steps lean on
// these rules: hop_length is a divisor, and a window no longer than n_fft fits the FFT input.
std::optional<FeatureError> check_config(const FbankConfig& c) {
  auto broken = [](std::string rule) { return FeatureError{FeatureError::Config{std::move(rule)}}; };
  if (c.sample_rate == 0) return broken("FbankConfig::sample_rate must be > 0");
  if (c.n_fft == 0) return broken("FbankConfig::n_fft must be > 0");
  if (c.win_length == 0) return broken("FbankConfig::win_length must be > 0");
  if (c.hop_length == 0) return broken("FbankConfig::hop_length must be > 0");
  if (c.win_length > c.n_fft) {
    return broken("FbankConfig::win_length (" + decimal(c.win_length) + ") must be <= n_fft (" + decimal(c.n_fft) +
                  ")");
  }
  if (c.n_mels == 0) return broken("FbankConfig::n_mels must be > 0");
  if (!std::isfinite(c.f_min) || c.f_min < 0.0f) return broken("FbankConfig::f_min must be finite and non-negative");
  // Written as a negated comparison so that a NaN f_max is rejected too.
  if (!(c.f_max > c.f_min) || !std::isfinite(c.f_max)) {
    return broken("FbankConfig::f_max must be finite and greater than f_min (" + text_form::shortest(c.f_min) + ")");
  }
  return std::nullopt;
}

// Builds triangles that overlap: band m rises from edges[m] to a peak of 1 at edges[m + 1] and
// falls to 0 at edges[m + 2]. The edges are evenly spaced in mel, the slopes are linear in Hz.
std::vector<MelFilter> mel_filters(const FbankConfig& c) {
  const std::size_t half = c.n_fft / 2;
  std::vector<float> bin_hz(half + 1);
  for (std::size_t k = 0; k <= half; ++k) {
    // Centre frequency of bin k: at 16000 Hz with 512 points, bin 1 is 31.25 Hz and bin 256 is
    // 8000 Hz.
    bin_hz[k] = (static_cast<float>(k) * static_cast<float>(c.sample_rate)) / static_cast<float>(c.n_fft);
  }
  const float mel_lo = mel_of(c.f_min);
  const float mel_hi = mel_of(c.f_max);
  const float parts = static_cast<float>(c.n_mels + 1);
  // Each band needs three edges and shares two with its neighbour, so 80 bands take 82 edges, 81
  // equal mel steps apart.
  std::vector<float> edges(c.n_mels + 2);
  for (std::size_t i = 0; i <= c.n_mels; ++i) edges[i] = hz_of(static_cast<float>(i) * (mel_hi - mel_lo) / parts + mel_lo);
  edges[c.n_mels + 1] = hz_of(mel_lo + ((mel_hi - mel_lo) * parts) / parts);

  std::vector<MelFilter> filters(c.n_mels);
  std::vector<float> weights(half + 1);
  for (std::size_t m = 0; m < c.n_mels; ++m) {
    const float left = edges[m];
    const float centre = edges[m + 1];
    const float right = edges[m + 2];
    for (std::size_t k = 0; k <= half; ++k) {
      const float f = bin_hz[k];
      float w = 0.0f;
      // With edges at 100, 200 and 300 Hz, bins at 150 and 250 Hz both weigh 0.5. The width checks
      // prevent a division by zero when two edges round to the same value.
      if (left <= f && f <= centre) {
        if (centre - left > 0.0f) w = (f - left) / (centre - left);
      } else if (right - centre > 0.0f && centre < f && f <= right) {
        w = (right - f) / (right - centre);
      }
      weights[k] = w;
    }
    // half + 1 marks that no weight has been found yet; end is one past the last non-zero bin.
    std::size_t first = half + 1;
    std::size_t end = 0;
    for (std::size_t k = 0; k <= half; ++k) {
      if (weights[k] != 0.0f) {  // a NaN counts as not 0
        if (first > half) first = k;
        end = k + 1;
      }
    }
    // Keeps only the non-zero run of bins. A triangle so narrow that it falls between two bins
    // keeps no weights, and its band then reads as the log floor in every frame.
    if (first <= half) filters[m] = {first, std::vector<float>(weights.begin() + first, weights.begin() + end)};
  }
  return filters;
}

}  // namespace

std::string FeatureError::display() const {
  if (const auto* e = std::get_if<Fft>(&value)) return "fft failed: " + e->message;
  return "invalid fbank config: " + std::get<Config>(value).rule;
}

// Checks the config before anything is sized or divided by it, then prepares what compute_fbank
// reuses for every clip: window, filters and FFT plan.
std::expected<FbankExtractor, FeatureError> build_fbank_extractor(const FbankConfig& config) {
  if (auto broken = check_config(config)) return std::unexpected(*broken);
  FbankExtractor extractor;
  extractor.config = config;
  extractor.window.resize(config.win_length);
  const float denominator = static_cast<float>(config.win_length) + (-1.0f);
  for (std::size_t k = 0; k < config.win_length; ++k) {
    // Dividing by win_length - 1 makes the window symmetric: with 400 points, both window[0] and
    // window[399] come to about 0.08.
    extractor.window[k] = 0.54f - 0.46f * std::cos((static_cast<float>(k) * kTwoPi) / denominator);
  }
  extractor.filters = mel_filters(config);
  // RealFft reports a failed allocation or plan by throwing bad_alloc; here it becomes an ordinary
  // error value.
  try {
    extractor.fft_plan = std::make_shared<const RealFft>(config.n_fft);
  } catch (const std::bad_alloc&) {
    return std::unexpected(FeatureError{FeatureError::Fft{"cannot plan a " + decimal(config.n_fft) + "-point FFT"}});
  }
  return extractor;
}

// Follows the same arithmetic as compute_fbank, so the two must change together. With a 400-sample
// window and a hop of 160, 16000 samples give 15600 / 160 + 1 = 98 frames; anything shorter than
// the window gives 1. hop_length must not be 0.
std::size_t fbank_frame_count(const FbankConfig& config, std::size_t length) {
  const std::size_t padded = length < config.win_length ? config.win_length : length;
  return (padded - config.win_length) / config.hop_length + 1;
}

std::expected<FbankFeatures, DiarizationError> compute_fbank(const FbankExtractor& extractor,
                                                             std::span<const float> samples) {
  const FbankConfig& c = extractor.config;
  std::vector<float> padded;
  // A short or empty clip is padded with zeros to one full window, so there is at least one sample
  // and one frame, and the subtraction of win_length below cannot wrap. The span then points into
  // padded, which has to outlive it.
  if (samples.size() < c.win_length) {
    padded.assign(samples.begin(), samples.end());
    padded.resize(c.win_length, 0.0f);
    samples = padded;
  }
  const std::size_t n = samples.size();
  std::vector<float> y(n);
  y[0] = samples[0];
  // Pre-emphasis runs over the whole clip before framing, so a frame's first sample still depends
  // on the sample before that frame.
  for (std::size_t i = 1; i < n; ++i) y[i] = samples[i] - c.pre_emphasis * samples[i - 1];

  FbankFeatures features;
  features.frames = (n - c.win_length) / c.hop_length + 1;
  features.values.resize(features.frames * c.n_mels);
  const RealFft& fft = *extractor.fft_plan;
  RealBuffer input(c.n_fft);
  ComplexBuffer spectrum(fft.bins());
  std::vector<float> power(fft.bins());
  for (std::size_t t = 0; t < features.frames; ++t) {
    const float* frame = y.data() + t * c.hop_length;
    for (std::size_t i = 0; i < c.win_length; ++i) input[i] = frame[i] * extractor.window[i];
    // The windowed samples sit at the start of the input and zeros fill the rest, such as 112
    // zeros for a 400-sample window in 512 points.
    for (std::size_t i = c.win_length; i < c.n_fft; ++i) input[i] = 0.0f;
    fft.forward(input.data(), spectrum.data());
    for (std::size_t k = 0; k < power.size(); ++k) {
      const float re2 = spectrum[k].real() * spectrum[k].real();
      const float im2 = spectrum[k].imag() * spectrum[k].imag();
      power[k] = re2 + im2;
    }
    float* row = features.values.data() + t * c.n_mels;
    for (std::size_t b = 0; b < c.n_mels; ++b) {
      const MelFilter& filter = extractor.filters[b];
      float s = 0.0f;
      // The stored weights begin at start_bin, so weight j belongs to power bin start_bin + j.
      for (std::size_t j = 0; j < filter.weights.size(); ++j) s += filter.weights[j] * power[filter.start_bin + j];
      row[b] = std::log(s > kLogFloor ? s : kLogFloor);  // a NaN sum takes the floor too
    }
  }
  // Subtracts each band's mean over the clip, so a constant gain offset in the log domain drops
  // out: values of -2 and -4 become 1 and -1. In a clip of one frame, finite values all become 0.
  for (std::size_t b = 0; b < c.n_mels; ++b) {
    float sum = 0.0f;
    for (std::size_t t = 0; t < features.frames; ++t) sum += features.values[t * c.n_mels + b];
    const float mean = sum / static_cast<float>(features.frames);
    for (std::size_t t = 0; t < features.frames; ++t) features.values[t * c.n_mels + b] -= mean;
  }
  return features;
}

}  // namespace tessarine
