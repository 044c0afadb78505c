// The native speaker embedder: log-mel features of each clip through the speaker network to a unit vector of 256
// values. A list of clips is spread over short-lived worker threads, and clips of equal frame count go through the
// network's convolutions together, up to 8 at a time; every clip's vector is what it would be alone.
//
//   auto embedder = build_native_embedder("resnet34_int8.onnx");      // or NativeEmbedder{network, fbank, path}
//   auto one = (*embedder)->embed(clip);                               // 256 values, unit length
//   auto all = (*embedder)->embed_batch(clips);                        // one vector per clip, in clip order
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessarine/fbank.h"
#include "tessarine/parts.h"

namespace tessarine {

inline constexpr std::uint64_t kEmbeddingDim = 256;

// What the embedder runs its features through; callable from several threads at once. Failures are the network's
// own texts.
class SpeakerNetwork {
 public:
  virtual ~SpeakerNetwork() = default;
  // One clip: `frames` rows of 80 values, frame-major.
  virtual std::expected<std::vector<float>, std::string> forward(std::span<const float> features,
                                                                 std::uint64_t frames) const = 0;
  // `clips` clips of one frame count as a tensor clips x 1 x 80 x frames (each clip's features transposed to bands
  // x frames): one vector per clip, each the one forward gives for that clip alone.
  virtual std::expected<std::vector<std::vector<float>>, std::string> forward_batch(std::span<const float> tensor,
                                                                                     std::uint64_t clips,
                                                                                     std::uint64_t frames) const = 0;
  // Clips of more frames than this go through forward one at a time; 0 means no bound.
  virtual std::uint64_t max_batch_frames() const { return 0; }
};

class NativeEmbedder final : public Embedder {
 public:
  // `processors` is the count the thread choice starts from (the system's by default).
  NativeEmbedder(std::shared_ptr<const SpeakerNetwork> network, FbankExtractor fbank, std::string model_path,
                 std::uint64_t processors = 0);

  std::uint64_t dim() const override { return kEmbeddingDim; }
  std::expected<std::vector<float>, DiarizationError> embed(std::span<const float> clip) const override {
    return embed_clip(clip);
  }
  std::expected<std::vector<std::vector<float>>, DiarizationError> embed_batch(
      std::span<const std::vector<float>> clips) const override;
  bool allows_concurrent_batches() const override { return true; }

  std::expected<std::vector<float>, DiarizationError> embed_clip(std::span<const float> clip) const;
  const std::string& model_path() const { return model_path_; }

 private:
  std::shared_ptr<const SpeakerNetwork> network_;
  FbankExtractor fbank_;
  std::string model_path_;
  std::uint64_t processors_;
};

// The shipped speaker network read from its model file, paired with the default filterbank; a failure is ModelIo
// with the path and the network loader's text.
std::expected<std::unique_ptr<NativeEmbedder>, DiarizationError> build_native_embedder(
    const std::filesystem::path& model_path, std::uint64_t processors = 0);

// The worker count of a batch embedding: `embed_threads` is TESSARINE_EMBED_THREADS when set.
std::uint64_t embed_worker_count(std::optional<std::string> embed_threads, std::uint64_t jobs, std::uint64_t singles,
                                 std::uint64_t processors);

}  // namespace tessarine
