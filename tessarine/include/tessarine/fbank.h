// Log-mel filterbank features of 16 kHz mono clips: pre-emphasis, 25 ms Hamming frames every 10 ms, a 512-point
// real FFT, 80 triangular mel filters from 20 to 7600 Hz, a floored natural log and per-band mean removal.
//
//   auto extractor = build_fbank_extractor(FbankConfig{});          // once; then shared read-only by threads
//   auto features = compute_fbank(*extractor, clip);                 // T rows of 80 values, frame-major
//   if (features) use(features->values, features->frames);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tessarine/error.h"

namespace tessarine {

class RealFft;

struct FbankConfig {
  std::uint32_t sample_rate = 16000;
  std::size_t n_fft = 512;
  std::size_t win_length = 400;  // 25 ms
  std::size_t hop_length = 160;  // 10 ms
  std::size_t n_mels = 80;
  float f_min = 20.0f;
  float f_max = 7600.0f;
  float pre_emphasis = 0.97f;
};

// One triangle, stored from its first to its last non-zero weight.
struct MelFilter {
  std::size_t start_bin = 0;
  std::vector<float> weights;
};

class FeatureError {
 public:
  struct Fft {
    std::string message;
    bool operator==(const Fft&) const = default;
  };
  struct Config {
    std::string rule;
    bool operator==(const Config&) const = default;
  };
  using Variant = std::variant<Fft, Config>;

  FeatureError(Variant value) : value(std::move(value)) {}
  std::string display() const;
  bool operator==(const FeatureError&) const = default;
  Variant value;
};

struct FbankExtractor {
  std::vector<float> window;       // symmetric Hamming, win_length values
  std::vector<MelFilter> filters;  // lowest band first
  std::shared_ptr<const RealFft> fft_plan;
  FbankConfig config;
};

struct FbankFeatures {
  std::vector<float> values;  // frames x n_mels, value (t, b) at t * n_mels + b
  std::size_t frames = 0;
};

// The extractor, or the first configuration rule broken (the system's fixed values always pass).
std::expected<FbankExtractor, FeatureError> build_fbank_extractor(const FbankConfig& config);

// Any clip, even an empty one, gives at least one frame.
std::expected<FbankFeatures, DiarizationError> compute_fbank(const FbankExtractor& extractor,
                                                             std::span<const float> samples);

// The frames compute_fbank gives for a clip of `length` samples.
std::size_t fbank_frame_count(const FbankConfig& config, std::size_t length);

}  // namespace tessarine
