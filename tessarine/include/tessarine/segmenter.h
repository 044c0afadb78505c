// The native segmenter: 10 s windows every 2 s through the powerset segmentation network on worker threads, then
// the windows' local speakers aligned and aggregated onto one time line of speech turns (up to 3 slots).
//
//   auto segmenter = NativeSegmenter::load("powerset_int8.onnx");      // or NativeSegmenter{network, path}
//   auto turns = (*segmenter)->segment(samples_16k);                    // SpeechTurns sorted by start
//   auto turns2 = decode_and_aggregate(params, window_outputs);         // the aggregation alone
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessarine/error.h"
#include "tessarine/parts.h"

namespace tessarine {

// ---- configuration ----

// Hysteresis thresholds for slot activity; absent means decisions by arg-max.
struct BinarizeConfig {
  float onset = 0.5f;
  float offset = 0.5f;
  float min_on_s = 0.0f;
  float min_off_s = 0.0f;
};

struct SegmenterConfig {
  std::uint64_t max_local_speakers = 3;
  std::optional<BinarizeConfig> binarize;
  float min_turn_s = 0.0f;
  float window_s = 10.0f;
  float hop_s = 2.0f;
  std::uint32_t sample_rate = 16000;
};

// ---- the window network ----

struct WindowLogits {
  std::vector<float> values;  // windows x frames x 7 log-probabilities
  std::uint64_t frames = 0;
};

// What the segmenter runs over a batch of windows; callable from several threads at once.
class WindowNetwork {
 public:
  virtual ~WindowNetwork() = default;
  // `samples` holds `windows` windows of `window_samples` each, window after window. The failure is a text.
  virtual std::expected<WindowLogits, std::string> forward(std::span<const float> samples, std::uint64_t windows,
                                                           std::uint64_t window_samples) const = 0;
};

// The logical processors this process may use (its affinity mask, tessarine_kernels::usable_processor_count),
// 1 when nothing answers. Every thread count of the pipeline starts from it.
std::uint64_t system_processor_count();

// ---- the segmenter ----

class NativeSegmenter final : public Segmenter {
 public:
  // The shipped segmentation network read from its model file, with the shipped configuration; a failure is
  // ModelIo with the path and the network loader's text.
  static std::expected<std::unique_ptr<NativeSegmenter>, SegmentationError> load(
      const std::filesystem::path& model_path, std::uint64_t processors = system_processor_count());

  NativeSegmenter(std::shared_ptr<const WindowNetwork> network, std::string model_path,
                  std::uint64_t processors = system_processor_count(), SegmenterConfig config = {});

  std::expected<std::vector<SpeechTurn>, SegmentationError> segment(std::span<const float> samples) const override;
  std::uint64_t max_speakers() const override { return 3; }
  bool handles_overlap() const override { return true; }

  const std::string& model_path() const { return model_path_; }
  const SegmenterConfig& config() const { return config_; }

 private:
  std::shared_ptr<const WindowNetwork> network_;
  std::string model_path_;
  std::uint64_t processors_;
  SegmenterConfig config_;
};

// ---- aggregation ----

// One window's network output, in window order.
struct WindowOutput {
  std::vector<float> logits;  // frames x 7, frame-major
  std::uint64_t frames = 0;
  float start_s = 0;
  float end_s = 0;  // nominal end, also for a zero-padded last window
};

struct DecodeParams {
  std::uint64_t max_local_speakers = 3;
  std::optional<BinarizeConfig> binarize;
  float min_turn_s = 0.0f;
};

// Turns of up to three slots on one time line, sorted by start.
std::expected<std::vector<SpeechTurn>, SegmentationError> decode_and_aggregate(const DecodeParams& params,
                                                                               std::span<const WindowOutput> windows);

// The text of a window geometry failure: win = 0, hop = 0 or hop > win (samples); empty when the geometry is sound.
std::string window_config_error(std::uint64_t win, std::uint64_t hop);

}  // namespace tessarine
