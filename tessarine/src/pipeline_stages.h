// The stages of a diarization run, each testable alone: overlap pairs, turn splitting, clip embedding, the
// local-to-global speaker map, speaker centroids, overlap turns, trimming, merging, scoring and the result.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "tessarine/pipeline.h"

namespace tessarine {

using SpeakerMap = std::map<std::uint8_t, std::uint32_t>;
using CannotLink = std::pair<std::uint8_t, std::uint8_t>;

std::vector<OverlapPair> find_overlap_pairs(std::span<const SpeechTurn> turns);
// Pieces of at most max_turn_s seconds, hop max(max_turn_s / 2, 0.05); turns of that length or less stay whole.
std::vector<SpeechTurn> split_long_turns(std::span<const SpeechTurn> turns, std::optional<float> max_turn_s);

// About 1,000 s of speech (64 MB of samples) per embedding call: enough clips to keep the embedder's workers
// busy, few enough that memory does not grow with the recording.
inline constexpr std::uint64_t kEmbedRunSamples = 16'000'000;

// The clips' turns and vectors that survived the filtering, in clip order.
struct EmbeddedClips {
  std::vector<SpeechTurn> turns;
  std::vector<std::vector<float>> vectors;
};

// Cuts the clips of the turns in order (overlaps silenced, clips under 0.2 s skipped) and embeds them in calls of
// about `run_samples` samples, so a long recording's clips are never all held at once; a clip's vector does not
// depend on the clips embedded beside it, so the vectors are those of one call on every clip. Vectors with a value
// that is not finite are dropped with their turns, the rest normalised unless `raw`. An answer shorter than its
// clips ends the embedding there, as the end of the shorter list would in one call; with no clip at all the
// embedder is still called once, on none.
std::expected<EmbeddedClips, PipelineError> embed_clips(const Embedder& embedder, std::span<const float> samples,
                                                        std::span<const SpeechTurn> turns,
                                                        std::span<const OverlapPair> pairs, std::uint32_t rate,
                                                        bool raw, std::uint64_t run_samples = kEmbedRunSamples);

std::vector<CannotLink> build_cannot_link_pairs(std::span<const OverlapPair> pairs);
SpeakerMap assign_turns_to_clusters(bool skip_mapping, bool greedy, std::span<const SpeechTurn> clip_turns,
                                    std::span<const std::uint64_t> labels, std::span<const CannotLink> cannot_link);

std::vector<SpeakerCentroid> compute_speaker_centroids(std::span<const std::vector<float>> embeddings,
                                                       std::span<const std::uint64_t> labels);
std::expected<std::vector<LabelledTurn>, PipelineError> add_overlap_turns(
    const Pipeline& pipeline, std::span<const OverlapPair> pairs, std::span<const SpeakerCentroid> centroids,
    std::span<const LabelledTurn> initial, const SpeakerMap& map, std::span<const float> samples);

void sort_turns_by_start(std::vector<LabelledTurn>& turns);
void retain_min_duration(std::vector<LabelledTurn>& turns, double min_duration_s);
float confidence_from_similarity(float similarity);
std::pair<std::vector<ScoredTurn>, std::vector<LabelledTurn>> merge_and_score_turns(
    float merge_gap_s, std::span<const LabelledTurn> turns, std::span<const SpeechTurn> clip_turns,
    std::span<const std::uint64_t> labels, std::span<const std::vector<float>> embeddings);

std::uint64_t count_distinct_speakers(std::span<const LabelledTurn> turns);
DiarizationResult build_result(std::vector<ScoredTurn> scored, std::vector<LabelledTurn> turns,
                               std::uint64_t speaker_count);
std::string speaker_label(std::uint32_t speaker);

}  // namespace tessarine
