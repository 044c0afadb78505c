// The stages of a diarization run, each testable alone: overlap pairs, turn splitting, clip embedding, the
// local-to-global speaker map, speaker centroids, overlap turns, trimming, merging, scoring and the result.
#pragma once

#include <atomic>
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

// About 250 s of speech (16 MB of samples) per embedding call: enough clips to keep the embedder's workers
// busy, few enough that memory does not grow with the recording.
inline constexpr std::uint64_t kEmbedRunSamples = 4'000'000;
// One batch call keeps at most 4 workers busy below 15 processors; from 8 a second call beside it uses the rest.
// From 15 one call starts more than 4 (up to 8): a second beside it would hold twice the workers' clips and
// network buffers, and the embedding's memory would grow with the processor count.
inline constexpr std::uint64_t kTwoEmbedRunsMinProcessors = 8;
inline constexpr std::uint64_t kTwoEmbedRunsMaxProcessors = 14;

// The clips' turns and vectors that survived the filtering, in clip order.
struct EmbeddedClips {
  std::vector<SpeechTurn> turns;
  std::vector<std::vector<float>> vectors;
};

// How many embedding calls embed_clips keeps going at once: 2 for an embedder that allows concurrent batches on
// kTwoEmbedRunsMinProcessors to kTwoEmbedRunsMaxProcessors processors, else 1.
std::uint64_t embed_runs_in_flight(const Embedder& embedder, std::uint64_t processors);

// Cuts the clips of the turns in order (overlaps silenced, clips under 0.2 s skipped) and embeds them in calls of
// about `run_samples` samples, up to `in_flight` calls at once (the later ones on threads of their own), so a long
// recording's clips are never all held at once. A clip's vector does not depend on the clips embedded beside it,
// so the vectors are those of one call on every clip. Answers are taken in call order: vectors with a value that
// is not finite are dropped with their turns, the rest normalised unless `raw`; the first error is the result; an
// answer shorter than its clips ends the embedding there, as the end of the shorter list would in one call. With
// no clip at all the embedder is still called once, on none. A set `stop` ends it with Stopped before the next
// call starts.
std::expected<EmbeddedClips, PipelineError> embed_clips(const Embedder& embedder, std::span<const float> samples,
                                                        std::span<const SpeechTurn> turns,
                                                        std::span<const OverlapPair> pairs, std::uint32_t rate,
                                                        bool raw, std::uint64_t run_samples = kEmbedRunSamples,
                                                        std::uint64_t in_flight = 1,
                                                        const std::atomic<bool>* stop = nullptr);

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
