// The four pluggable parts of a diarization pipeline, the records that pass between them and the run, and the two
// vector helpers every stage uses. The pipeline owns each part exclusively and calls it through these interfaces.
//
//   std::expected<std::vector<SpeechTurn>, SegmentationError> turns = segmenter.segment(samples);
//   std::expected<std::vector<std::vector<float>>, DiarizationError> vectors = embedder.embed_batch(clips);
//   for (auto& v : *vectors) l2_normalize(v);
//   std::expected<std::vector<std::uint64_t>, ClusterError> labels = clusterer.cluster_weighted(*vectors, seconds);
//   float same = cosine_similarity(a, b);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tessarine/error.h"

namespace tessarine {

// ---- records ----

// Local speaker activity found by a segmenter; times in seconds.
struct SpeechTurn {
  double start = 0;
  double end = 0;
  float confidence = 0;
  std::uint8_t local_speaker = 0;  // speaker slot 0..2 of the aggregated grid
  std::uint8_t overlapped = 0;     // 1 when two slots were active
  bool operator==(const SpeechTurn&) const = default;
};

// A turn given to a global speaker.
struct LabelledTurn {
  std::optional<std::string> label;  // absent in every turn the pipeline produces
  double start = 0;
  double end = 0;
  std::uint32_t speaker = 0;  // global speaker id
  bool operator==(const LabelledTurn&) const = default;
};

struct SpeakerCentroid {
  std::vector<float> centroid;  // unit length
  std::uint32_t speaker = 0;
  bool operator==(const SpeakerCentroid&) const = default;
};

struct OverlapRegion {
  std::vector<float> embedding;  // empty when not needed
  std::optional<std::uint32_t> second_speaker;
  double start = 0;
  double end = 0;
  std::uint32_t speaker = 0;
  bool operator==(const OverlapRegion&) const = default;
};

// What a post-processor reads; every list is borrowed for the one call.
struct PostProcessInput {
  std::span<const LabelledTurn> turns;
  std::span<const SpeakerCentroid> centroids;
  std::span<const OverlapRegion> regions;
};

// A stretch the segmenter reported as overlapped for two local speakers with the same bounds.
struct OverlapPair {
  double start = 0;
  double end = 0;
  std::uint8_t speaker_a = 0;  // the smaller of the two
  std::uint8_t speaker_b = 0;
  bool operator==(const OverlapPair&) const = default;
};

// ---- errors of clustering and post-processing (no display text; they travel inside the pipeline's error) ----

class ClusterError {
 public:
  struct TooFewEmbeddings {
    std::uint64_t got = 0;
    std::uint64_t need = 0;
    bool operator==(const TooFewEmbeddings&) const = default;
  };
  struct DimensionMismatch {
    std::uint64_t expected = 0;  // length of embedding 0
    std::uint64_t actual = 0;
    std::uint64_t index = 0;
    bool operator==(const DimensionMismatch&) const = default;
  };
  struct CohortMismatch {
    std::string message;
    bool operator==(const CohortMismatch&) const = default;
  };
  using Variant = std::variant<TooFewEmbeddings, DimensionMismatch, CohortMismatch>;

  ClusterError(Variant value) : value(std::move(value)) {}
  std::string debug() const;
  bool operator==(const ClusterError&) const = default;
  Variant value;
};

class PostProcessError {
 public:
  // index: 0-based position in the centroid or region list; expected: the first centroid's length.
  struct CentroidDimMismatch {
    std::uint64_t index = 0;
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    bool operator==(const CentroidDimMismatch&) const = default;
  };
  struct RegionDimMismatch {
    std::uint64_t index = 0;
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    bool operator==(const RegionDimMismatch&) const = default;
  };
  struct UnknownSpeaker {
    std::uint32_t speaker = 0;
    bool operator==(const UnknownSpeaker&) const = default;
  };
  using Variant = std::variant<CentroidDimMismatch, RegionDimMismatch, UnknownSpeaker>;

  PostProcessError(Variant value) : value(std::move(value)) {}
  std::string debug() const;
  bool operator==(const PostProcessError&) const = default;
  Variant value;
};

// ---- part interfaces ----

// Parts are owned by one pipeline and never copied.
class Segmenter {
 public:
  Segmenter() = default;
  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;
  virtual ~Segmenter() = default;

  // Local speaker turns, sorted by start.
  virtual std::expected<std::vector<SpeechTurn>, SegmentationError> segment(std::span<const float> samples) const = 0;
  virtual std::uint64_t max_speakers() const = 0;
  virtual bool handles_overlap() const = 0;
};

class Embedder {
 public:
  Embedder() = default;
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;
  virtual ~Embedder() = default;

  virtual std::uint64_t dim() const = 0;
  virtual std::expected<std::vector<float>, DiarizationError> embed(std::span<const float> clip) const = 0;
  // One vector per clip, in clip order.
  virtual std::expected<std::vector<std::vector<float>>, DiarizationError> embed_batch(
      std::span<const std::vector<float>> clips) const = 0;
  // True when embed_batch may run on several threads at once; the run then keeps two calls going on long
  // recordings.
  virtual bool allows_concurrent_batches() const { return false; }
};

class Clusterer {
 public:
  Clusterer() = default;
  Clusterer(const Clusterer&) = delete;
  Clusterer& operator=(const Clusterer&) = delete;
  virtual ~Clusterer() = default;

  // One label per embedding.
  virtual std::expected<std::vector<std::uint64_t>, ClusterError> cluster(
      std::span<const std::vector<float>> embeddings) const = 0;
  // One weight per embedding (the clip's seconds); the built-in clusterers ignore the weights.
  virtual std::expected<std::vector<std::uint64_t>, ClusterError> cluster_weighted(
      std::span<const std::vector<float>> embeddings, std::span<const double> weights) const {
    (void)weights;
    return cluster(embeddings);
  }
  virtual std::uint64_t max_speakers() const = 0;
  // True keeps the run from L2-normalising the embeddings before clustering.
  virtual bool wants_raw_embeddings() const { return false; }
};

class TurnPostProcessor {
 public:
  TurnPostProcessor() = default;
  TurnPostProcessor(const TurnPostProcessor&) = delete;
  TurnPostProcessor& operator=(const TurnPostProcessor&) = delete;
  virtual ~TurnPostProcessor() = default;

  virtual std::expected<std::vector<LabelledTurn>, PostProcessError> process(const PostProcessInput& input) const = 0;
};

// ---- vector helpers ----

// Cosine of two vectors accumulated in f32; 0 for different lengths, a (near-)zero or overflowing norm, or a
// result that is not finite.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// Scales v to unit length in place; a vector of norm at most 1e-8 is left as it is, one whose norm overflows becomes
// all zeros.
void l2_normalize(std::span<float> v);

}  // namespace tessarine
