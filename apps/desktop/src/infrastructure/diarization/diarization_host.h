// The application's one entry into the diarization library: the two model files checked by size and digest,
// the audio loaded, a "custom" pipeline built from the native segmenter, the native embedder and a k-means
// clusterer for exactly the requested count, run, and its turns handed back in whole milliseconds.
//
//   auto models = release_diarization_models();                       // or a test's generated set
//   auto turns = run_diarization(audio_path, models_dir, 2, models);  // SpeakerTurnMs list, or an AppError
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "application/app_error.h"
#include "infrastructure/diarization/diarization_codes.h"
#include "tessarine/parts.h"
#include "tessarine/pipeline.h"

namespace taliven {

// ---- the model files ----

// One installed model file as the application expects it.
struct DiarizationModelFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hexadecimal characters
};

// The two files a run checks and loads. `folder`: where they lie; none means the program folder's "diarization"
// (a test points it at its own generated files).
struct DiarizationModels {
  DiarizationModelFile segmentation;
  DiarizationModelFile embedding;
  std::optional<std::filesystem::path> folder;
};

// The files installed with the program: their names, exact sizes and digests.
DiarizationModels release_diarization_models();

// The path of the checked file: its size from the metadata first (no byte read when it differs), then its
// SHA-256 streamed through one 64 KiB buffer.
Result<std::filesystem::path> verify_diarization_model(const std::filesystem::path& models_dir,
                                                       const DiarizationModelFile& expected);

// ---- the run ----

// One turn in whole milliseconds from the start of the audio; end_ms > start_ms.
struct SpeakerTurnMs {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::uint32_t speaker = 0;
  bool operator==(const SpeakerTurnMs&) const = default;
};

// Always exactly `speaker_count` clusters (k-means); the weights are ignored.
class FixedSpeakerCountClusterer final : public tessarine::Clusterer {
 public:
  explicit FixedSpeakerCountClusterer(std::uint64_t speaker_count) : speaker_count(speaker_count) {}
  std::expected<std::vector<std::uint64_t>, tessarine::ClusterError> cluster(
      std::span<const std::vector<float>> embeddings) const override;
  std::uint64_t max_speakers() const override { return speaker_count; }
  bool wants_raw_embeddings() const override { return false; }

  std::uint64_t speaker_count;
};

// Seconds to milliseconds: not finite or not above 0 gives 0; rounded to the nanosecond, then truncated; too
// large for signed 64-bit milliseconds gives the largest value.
std::int64_t seconds_to_ms(double seconds);
// The result's turns in order, those with end <= start after conversion left out.
std::vector<SpeakerTurnMs> collect_speaker_turns(std::span<const tessarine::LabelledTurn> turns);
// Any pipeline error becomes "diarization_failed"; its text goes nowhere.
Result<tessarine::DiarizationResult> map_diarization_outcome(
    std::expected<tessarine::DiarizationResult, tessarine::PipelineError> outcome);

// Speaker count 2..10, both models checked, the audio loaded, the pipeline built and run. Runs on the caller's
// thread (a blocking worker); nothing is kept between calls. A set `stop` ends the run before its next stage
// or embedding call with "diarization_failed"; the caller that set it knows why.
Result<std::vector<SpeakerTurnMs>> run_diarization(const std::filesystem::path& audio,
                                                   const std::filesystem::path& models_dir, int speaker_count,
                                                   const DiarizationModels& models,
                                                   const std::atomic<bool>* stop = nullptr);

}  // namespace taliven
