// The diarization pipeline: a configuration, four parts (segmenter, embedder, clusterer, post-processor) checked
// into a runnable Pipeline, and the run that turns a 16 kHz mono waveform into labelled, merged and scored turns.
//
//   PipelineBuilder builder = pipeline_defaults();
//   builder.config.profile = PipelineProfile::Custom;
//   builder.set_segmenter(std::move(seg)).set_embedder(std::move(emb)).set_clusterer(std::move(clu));
//   auto pipeline = build_pipeline(std::move(builder));           // or a PipelineError
//   auto result = run_pipeline(*pipeline, samples, 16000);         // DiarizationResult: turns, speakers, ...
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tessarine/clustering.h"
#include "tessarine/error.h"
#include "tessarine/parts.h"
#include "tessarine/registry.h"

namespace tessarine {

// ---- configuration ----

enum class PipelineProfile : std::uint8_t { Mobile = 0, Balanced = 1, Fast = 2, Custom = 3 };
const char* profile_text(PipelineProfile profile);

enum class ClustererKind : std::uint32_t { NmeSc = 0, Ahc = 1, Vbx = 2 };

struct ThresholdOverride {
  std::optional<float> asnorm_threshold;
  float ahc_threshold = 0.45f;
};

struct CohortSource {
  enum class Kind { Path, Model } kind = Kind::Path;
  std::string value;  // a file path, or a model id
};

struct PipelineConfig {
  PipelineProfile profile = PipelineProfile::Balanced;
  std::uint32_t sample_rate = 16000;
  ClustererKind clusterer_kind = ClustererKind::Ahc;
  float ahc_threshold = 0.45f;
  std::uint8_t ahc_max_clusters = 20;
  std::optional<ThresholdOverride> threshold_override;
  std::optional<CohortSource> cohort;
  std::uint64_t cohort_top_n = 0;
  std::uint64_t min_cluster_size = 1;
  std::optional<float> max_turn_s;
  float min_turn_duration_s = 0.25f;
  float merge_gap_s = 0.5f;
  bool overlap_turns = true;
  bool skip_speaker_mapping = false;
  bool greedy_speaker_mapping = false;
};

// ---- errors of building and running ----

class PipelineError {
 public:
  struct Registry {
    RegistryError error;
    bool operator==(const Registry&) const = default;
  };
  struct RegistryRequired {
    std::uint8_t profile = 0;
    bool operator==(const RegistryRequired&) const = default;
  };
  struct PartNotAllowed {
    std::string part;
    bool operator==(const PartNotAllowed&) const = default;
  };
  struct RegistryNotAllowed {
    bool operator==(const RegistryNotAllowed&) const = default;
  };
  struct MissingParts {
    std::vector<std::string> parts;
    bool operator==(const MissingParts&) const = default;
  };
  struct UnsupportedClusterer {
    std::string text;
    bool operator==(const UnsupportedClusterer&) const = default;
  };
  struct ModelLoad {
    std::string model;
    std::variant<RegistryError, SegmentationError, DiarizationError, AsNormError, std::string> error;
    bool operator==(const ModelLoad&) const = default;
  };
  struct SampleRateMismatch {
    std::uint32_t rate = 0;
    bool operator==(const SampleRateMismatch&) const = default;
  };
  struct AudioTooLong {
    std::uint64_t samples = 0;
    std::uint64_t limit = 0;
    bool operator==(const AudioTooLong&) const = default;
  };
  struct Segmentation {
    SegmentationError error;
    bool operator==(const Segmentation&) const = default;
  };
  struct Embedding {
    DiarizationError error;
    bool operator==(const Embedding&) const = default;
  };
  struct Clustering {
    ClusterError error;
    bool operator==(const Clustering&) const = default;
  };
  struct PostProcess {
    PostProcessError error;
    bool operator==(const PostProcess&) const = default;
  };
  // The caller's stop was seen between two stages or two embedding runs.
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  using Variant = std::variant<Registry, RegistryRequired, PartNotAllowed, RegistryNotAllowed, MissingParts,
                               UnsupportedClusterer, ModelLoad, SampleRateMismatch, AudioTooLong, Segmentation,
                               Embedding, Clustering, PostProcess, Stopped>;

  PipelineError(Variant value) : value(std::move(value)) {}
  bool operator==(const PipelineError&) const = default;
  Variant value;
};

// ---- the default post-processor ----

// Gives overlapped stretches their second speaker: both mapped speakers, or the centroid nearest to the stretch's
// embedding among the other speakers.
class OverlapSpeakerAssigner final : public TurnPostProcessor {
 public:
  OverlapSpeakerAssigner(float min_similarity = 0.0f, float min_duration_s = 0.1f)
      : min_similarity(min_similarity), min_duration_s(min_duration_s) {}
  std::expected<std::vector<LabelledTurn>, PostProcessError> process(const PostProcessInput& input) const override;

  float min_similarity;
  float min_duration_s;
};

// ---- building ----

struct PipelineBuilder {
  PipelineConfig config;
  std::optional<ModelRegistry> registry;  // where preset profiles find their model files; absent by default
  std::unique_ptr<Segmenter> segmenter;
  std::unique_ptr<Embedder> embedder;
  std::unique_ptr<Clusterer> clusterer;
  std::unique_ptr<TurnPostProcessor> post_processor;

  PipelineBuilder& set_segmenter(std::unique_ptr<Segmenter> part);
  PipelineBuilder& set_embedder(std::unique_ptr<Embedder> part);
  PipelineBuilder& set_clusterer(std::unique_ptr<Clusterer> part);
};

PipelineBuilder pipeline_defaults();

struct Pipeline {
  PipelineConfig config;
  std::unique_ptr<Segmenter> segmenter;
  std::unique_ptr<Embedder> embedder;
  std::unique_ptr<Clusterer> clusterer;
  std::unique_ptr<TurnPostProcessor> post_processor;
};

std::expected<Pipeline, PipelineError> build_pipeline(PipelineBuilder builder);

// ---- running ----

struct ScoredTurn {
  std::optional<std::uint32_t> speaker;
  std::optional<float> confidence;  // absent when no clip supported the turn
  double start = 0;
  double end = 0;
  bool operator==(const ScoredTurn&) const = default;
};

struct SpeakerSummary {
  std::uint32_t speaker = 0;
  std::string label;  // "SPEAKER_07"
  double total_s = 0;
  std::uint64_t turn_count = 0;
  std::optional<std::vector<float>> centroid;  // always absent
  bool operator==(const SpeakerSummary&) const = default;
};

struct DiarizationResult {
  std::vector<ScoredTurn> scored_turns;
  std::vector<LabelledTurn> turns;
  std::string schema;
  std::string version;
  std::string profile;
  std::vector<SpeakerSummary> speakers;
  std::uint64_t speaker_count = 0;
  double duration_s = 0;
  std::uint32_t sample_rate = 0;
};

// The longest input a run takes: an hour at 16 kHz.
inline constexpr std::uint64_t kMaxPipelineSamples = 57600000;

// `stop`, when given, is looked at before each stage and each embedding run; once set, the run ends there with
// Stopped and answers nothing else.
std::expected<DiarizationResult, PipelineError> run_pipeline(const Pipeline& pipeline, std::span<const float> samples,
                                                             std::uint32_t sample_rate,
                                                             const std::atomic<bool>* stop = nullptr);

}  // namespace tessarine
