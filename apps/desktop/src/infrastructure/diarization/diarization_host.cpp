// The diarization host: model checks, the "custom" pipeline from the application's own parts, and the turns in
// milliseconds. The library's error texts stop here; callers see only the "diarization_" codes. Where the
// session's audio comes from (an imported copy, a live session's mixed chunks) is the callers' business.
#include "infrastructure/diarization/diarization_host.h"

#include <cmath>
#include <limits>
#include <system_error>

#include "infrastructure/audio/audio.h"
#include "tessarine/audio_load.h"
#include "tessarine/embedder.h"
#include "tessarine/kmeans.h"
#include "tessarine/segmenter.h"

namespace taliven {

namespace {

// The installed segmentation and embedding networks: exact sizes in bytes.
constexpr std::uint64_t kSegmentationModelBytes = 1649256;
constexpr std::uint64_t kEmbeddingModelBytes = 6765058;
// The digests of the installed files. The real files are not part of this repository (the README says how
// they are installed); until their digests are set here every installed file is refused as invalid.
constexpr const char* kSegmentationModelSha256 = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kEmbeddingModelSha256 = "0000000000000000000000000000000000000000000000000000000000000000";

constexpr int kMinSpeakers = 2;
constexpr int kMaxSpeakers = 10;
constexpr std::uint32_t kMinSampleRate = 8000;
constexpr std::uint32_t kMaxSampleRate = 192000;

AppError diarization_error(const char* code) {
  return AppError{code, kMessageDiarizationFailed, true, std::nullopt, nullptr};
}

}  // namespace

DiarizationModels release_diarization_models() {
  return DiarizationModels{{"powerset_int8.onnx", kSegmentationModelBytes, kSegmentationModelSha256},
                           {"resnet34_int8.onnx", kEmbeddingModelBytes, kEmbeddingModelSha256},
                           std::nullopt};
}

Result<std::filesystem::path> verify_diarization_model(const std::filesystem::path& models_dir,
                                                       const DiarizationModelFile& expected) {
  const std::filesystem::path path = models_dir / expected.name;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size != expected.size) {
    return fail(AppError{kCodeDiarizationModelMissing, kMessageDiarizationFailed, true, std::nullopt, nullptr});
  }
  auto digest = sha256_of_file(path);
  if (!digest) return fail(digest.error());
  if (*digest != expected.sha256) return fail(diarization_error(kCodeDiarizationModelInvalid));
  return path;
}

std::expected<std::vector<std::uint64_t>, tessarine::ClusterError> FixedSpeakerCountClusterer::cluster(
    std::span<const std::vector<float>> embeddings) const {
  if (embeddings.empty()) return std::unexpected(tessarine::ClusterError{tessarine::ClusterError::TooFewEmbeddings{0, 1}});
  return tessarine::kmeans_cluster(embeddings, speaker_count);
}

std::int64_t seconds_to_ms(double seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (!std::isfinite(seconds) || !(seconds > 0.0)) return 0;
  if (seconds >= 18446744073709551616.0) return kMax;  // 2^64 s
  const double whole = std::floor(seconds);
  auto whole_s = static_cast<unsigned __int128>(static_cast<std::uint64_t>(whole));
  // The default rounding mode rounds ties to even.
  auto nanos = static_cast<std::uint64_t>(std::nearbyint((seconds - whole) * 1e9));
  if (nanos >= 1000000000ULL) {
    whole_s += 1;
    nanos -= 1000000000ULL;
  }
  const unsigned __int128 ms = whole_s * 1000 + nanos / 1000000ULL;
  if (ms > static_cast<unsigned __int128>(kMax)) return kMax;
  return static_cast<std::int64_t>(ms);
}

std::vector<SpeakerTurnMs> collect_speaker_turns(std::span<const tessarine::LabelledTurn> turns) {
  std::vector<SpeakerTurnMs> out;
  out.reserve(turns.size());
  for (const tessarine::LabelledTurn& turn : turns) {
    const std::int64_t start = seconds_to_ms(turn.start);
    const std::int64_t end = seconds_to_ms(turn.end);
    if (end > start) out.push_back(SpeakerTurnMs{start, end, turn.speaker});
  }
  return out;
}

Result<tessarine::DiarizationResult> map_diarization_outcome(
    std::expected<tessarine::DiarizationResult, tessarine::PipelineError> outcome) {
  if (!outcome) return fail(diarization_error(kCodeDiarizationFailed));
  return std::move(*outcome);
}

Result<std::vector<SpeakerTurnMs>> run_diarization(const std::filesystem::path& audio,
                                                   const std::filesystem::path& models_dir, int speaker_count,
                                                   const DiarizationModels& models, const std::atomic<bool>* stop) {
  if (speaker_count < kMinSpeakers || speaker_count > kMaxSpeakers) return fail(validation_error("speaker_count"));
  auto segmentation_path = verify_diarization_model(models_dir, models.segmentation);
  if (!segmentation_path) return fail(segmentation_path.error());
  auto embedding_path = verify_diarization_model(models_dir, models.embedding);
  if (!embedding_path) return fail(embedding_path.error());

  auto loaded = tessarine::load_audio_mono_16k(audio);
  if (!loaded) return fail(diarization_error(kCodeDiarizationAudioInvalid));
  if (loaded->samples.empty()) return fail(diarization_error(kCodeDiarizationAudioEmpty));
  if (loaded->sample_rate < kMinSampleRate || loaded->sample_rate > kMaxSampleRate) {
    return fail(diarization_error(kCodeDiarizationAudioInvalid));
  }

  tessarine::PipelineBuilder builder = tessarine::pipeline_defaults();
  builder.config.profile = tessarine::PipelineProfile::Custom;
  builder.config.ahc_max_clusters = static_cast<std::uint8_t>(speaker_count);
  auto segmenter = tessarine::NativeSegmenter::load(*segmentation_path);
  if (!segmenter) return fail(diarization_error(kCodeDiarizationModelInvalid));
  builder.set_segmenter(std::move(*segmenter));
  auto embedder = tessarine::build_native_embedder(*embedding_path);
  if (!embedder) return fail(diarization_error(kCodeDiarizationModelInvalid));
  builder.set_embedder(std::move(*embedder));
  builder.set_clusterer(std::make_unique<FixedSpeakerCountClusterer>(static_cast<std::uint64_t>(speaker_count)));
  auto pipeline = tessarine::build_pipeline(std::move(builder));
  if (!pipeline) return fail(diarization_error(kCodeDiarizationModelInvalid));

  auto result = map_diarization_outcome(tessarine::run_pipeline(*pipeline, loaded->samples, loaded->sample_rate, stop));
  loaded->samples = {};
  if (!result) return fail(result.error());
  return collect_speaker_turns(result->turns);
}

}  // namespace taliven
