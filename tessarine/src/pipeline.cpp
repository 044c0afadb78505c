// Building a pipeline from its configuration and parts, and the run up to clustering; the later stages live in
// pipeline_stages.cpp.
#include "tessarine/pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <future>
#include <system_error>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "pipeline_stages.h"
#include "tessarine/embedder.h"
#include "tessarine/segmenter.h"
#include "saturating.h"

namespace tessarine {
namespace {

// Clips shorter than this are not embedded.
constexpr double kMinClipSeconds = 0.2;

// Used when segmentation finds no turns and when no clip yields a usable vector. Building from
// empty lists still fills the schema fields, and the length stays that of the input: 32000 samples
// at 16000 Hz give 2.0 s with zero speakers.
DiarizationResult empty_result(const Pipeline& pipeline, std::uint64_t n, std::uint32_t rate) {
  DiarizationResult result = build_result({}, {}, 0);
  result.duration_s = static_cast<double>(n) / rate;
  result.sample_rate = rate;
  result.profile = profile_text(pipeline.config.profile);
  return result;
}

// Zeroes the parts of a clip where two speakers talk at once.
void silence_overlaps(std::vector<float>& clip, const SpeechTurn& turn, std::span<const OverlapPair> pairs,
                      std::uint32_t rate) {
  // The clip begins at the turn's start, so every overlap is cut to the turn and then rebased to
  // it. For a turn of 10 to 14 s and a pair of 12 to 13 s at 16000 Hz, samples 32000 up to 48000
  // of the clip become zero.
  const float r = static_cast<float>(rate);
  for (const OverlapPair& pair : pairs) {
    const double lo = std::max(turn.start, pair.start);
    const double hi = std::min(turn.end, pair.end);
    // Written as a negation so that a NaN bound is skipped as well as an empty intersection.
    if (!(hi > lo)) continue;
    const float a = static_cast<float>(lo - turn.start);
    const float b = static_cast<float>(hi - turn.start);
    if (!std::isfinite(a) || !std::isfinite(b) || !(a < b)) continue;
    // Floor below and ceil above widen the silenced stretch to whole samples, and the cap at the
    // clip's size keeps the writes inside it.
    const std::uint64_t from = saturating_index(std::floor(std::max(a * r, 0.0f)));
    const std::uint64_t to = std::min<std::uint64_t>(saturating_index(std::ceil(std::max(b * r, 0.0f))), clip.size());
    for (std::uint64_t i = from; i < to; ++i) clip[i] = 0.0f;
  }
}

// Hands the pages a finished stage freed back to the system. The stages' worker threads free their network
// buffers into the allocator's per-thread pools, which otherwise keep them resident while the next stage
// allocates its own elsewhere.
void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// A null pointer means the run cannot be cancelled. The flag is only polled between stages and
// before embedding runs are started, so a model call already under way goes on to its end.
bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

std::unexpected<PipelineError> stopped_error() { return std::unexpected(PipelineError{PipelineError::Stopped{}}); }

}  // namespace

// Two runs need both an embedder that allows concurrent batches and a processor count inside the
// band, both limits included. Everything else gives one.
std::uint64_t embed_runs_in_flight(const Embedder& embedder, std::uint64_t processors) {
  const bool two = processors >= kTwoEmbedRunsMinProcessors && processors <= kTwoEmbedRunsMaxProcessors;
  return embedder.allows_concurrent_batches() && two ? 2 : 1;
}

// Cuts a clip per turn, gathers clips into runs of about `run_samples` samples and passes each run
// to `embed_batch`. Runs are collected oldest first, so the output keeps the order of `turns` even
// with two in flight, and `out.vectors[i]` belongs to `out.turns[i]` throughout. A stop or an
// embedder error discards what was gathered.
std::expected<EmbeddedClips, PipelineError> embed_clips(const Embedder& embedder, std::span<const float> samples,
                                                        std::span<const SpeechTurn> turns,
                                                        std::span<const OverlapPair> pairs, std::uint32_t rate,
                                                        bool raw, std::uint64_t run_samples, std::uint64_t in_flight,
                                                        const std::atomic<bool>* stop) {
  using Vectors = std::expected<std::vector<std::vector<float>>, DiarizationError>;
  // The member order matters: members are destroyed in reverse, so the future goes first and waits
  // for an asynchronous call that still reads `clips` through a span. With the future declared
  // before the clips, an early return could free them under the running call.
  struct EmbedRun {
    std::vector<std::vector<float>> clips;
    std::vector<SpeechTurn> turns;
    std::future<Vectors> vectors;
  };
  const std::uint64_t n = samples.size();
  EmbeddedClips out;
  EmbedRun next;
  std::deque<EmbedRun> running;  // oldest first; a future of std::async waits for its call when dropped
  std::uint64_t held = 0;
  // Remembers whether the embedder has been called at all; the last step after the loop depends on
  // it.
  bool called = false;
  auto start = [&] {
    called = true;
    // The gathered run is taken over and `next` is reset explicitly, because a moved-from struct
    // is not guaranteed to be empty.
    EmbedRun run = std::move(next);
    next = {};
    held = 0;
    // The clips' storage stays where it is when the run is moved into the list.
    const std::span<const std::vector<float>> clips(run.clips);
    auto call = [&embedder, clips] { return embedder.embed_batch(clips); };
    if (in_flight > 1) {
      try {
        // A new thread starts at once, so the caller can cut the next clips meanwhile. Failure to
        // create one throws, and the deferred form then gives the same result later.
        run.vectors = std::async(std::launch::async, call);
      } catch (const std::system_error&) {
        run.vectors = std::async(std::launch::deferred, call);  // no thread to spare: on this one
      }
    } else {
      // Deferred work runs inside `get()` in `finish`, on the calling thread, so one run and two
      // runs share the same path for results and errors.
      run.vectors = std::async(std::launch::deferred, call);
    }
    running.push_back(std::move(run));
  };
  // The oldest run's vectors kept; false when its answer was short, which ends the embedding.
  auto finish = [&]() -> std::expected<bool, PipelineError> {
    EmbedRun run = std::move(running.front());
    running.pop_front();
    // Waits for the thread, or performs the deferred call here. An exception thrown by the
    // embedder also comes out at this point.
    Vectors vectors = run.vectors.get();
    if (!vectors) return std::unexpected(PipelineError{PipelineError::Embedding{vectors.error()}});
    // Must be worked out before the clips are released on the next line. With 3 clips and 2
    // vectors, both vectors are kept, the answer is false and the caller returns what it has so
    // far.
    const bool whole = vectors->size() >= run.clips.size();
    run.clips = {};
    for (std::size_t i = 0; i < std::min(run.turns.size(), vectors->size()); ++i) {
      std::vector<float>& v = (*vectors)[i];
      // A vector holding NaN or infinity is dropped together with its turn, which keeps the two
      // output lists aligned.
      if (!std::ranges::all_of(v, [](float x) { return std::isfinite(x); })) continue;
      // Some clusterers ask for the vectors at their original length; the others get unit vectors.
      if (!raw) l2_normalize(v);
      out.vectors.push_back(std::move(v));
      out.turns.push_back(run.turns[i]);
    }
    return whole;
  };
  for (const SpeechTurn& turn : turns) {
    const std::uint64_t s = saturating_index(turn.start * rate);
    const std::uint64_t e = std::min<std::uint64_t>(saturating_index(turn.end * rate), n);
    // The test for `e <= s` comes first because the unsigned subtraction would wrap otherwise. At
    // 16000 Hz, 3200 samples are kept and 3199 are not.
    if (e <= s || static_cast<double>(e - s) / rate < kMinClipSeconds) continue;
    // A copy, since the overlaps are zeroed in it while the caller's samples stay untouched for
    // the later overlap stage.
    std::vector<float> clip(samples.begin() + s, samples.begin() + e);
    silence_overlaps(clip, turn, pairs, rate);
    held += clip.size();
    next.clips.push_back(std::move(clip));
    next.turns.push_back(turn);
    // Clips are not split between runs, so a run may exceed the limit by part of its last clip:
    // with a limit of 100, two clips of 60 go out together as 120.
    if (held < run_samples) continue;
    if (stopped(stop)) return stopped_error();
    start();
    // Collects until there is room for another run. With `in_flight` 1 each run is completed right
    // after its start; with 2, one keeps working while the loop goes on. The floor of 1 matters
    // for an `in_flight` of 0, where the condition would hold for an empty list and `finish` would
    // read its missing front.
    while (running.size() >= std::max<std::uint64_t>(in_flight, 1)) {
      auto more = finish();
      if (!more) return std::unexpected(more.error());
      if (!*more) return out;
    }
  }
  if (stopped(stop)) return stopped_error();
  // Sends the last, partly filled run. If nothing was sent before, the embedder still gets one
  // call with an empty batch, so an error it reports for that reaches the caller.
  if (!next.clips.empty() || !called) start();
  while (!running.empty()) {
    auto more = finish();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
  }
  return out;
}

const char* profile_text(PipelineProfile profile) {
  switch (profile) {
    case PipelineProfile::Mobile: return "mobile";
    case PipelineProfile::Balanced: return "balanced";
    case PipelineProfile::Fast: return "fast";
    case PipelineProfile::Custom: return "custom";
  }
  // Reached only by a value outside the four named profiles.
  return "balanced";
}

// Each setter takes ownership and returns the builder for chaining. Nothing is checked here;
// `build_pipeline` refuses these parts when the profile is not Custom.
PipelineBuilder& PipelineBuilder::set_segmenter(std::unique_ptr<Segmenter> part) {
  segmenter = std::move(part);
  return *this;
}
PipelineBuilder& PipelineBuilder::set_embedder(std::unique_ptr<Embedder> part) {
  embedder = std::move(part);
  return *this;
}
PipelineBuilder& PipelineBuilder::set_clusterer(std::unique_ptr<Clusterer> part) {
  clusterer = std::move(part);
  return *this;
}

PipelineBuilder pipeline_defaults() { return PipelineBuilder{}; }

namespace {

// The parameter takes the type of the error field itself, so registry errors, loader errors and
// plain text can all be passed.
std::unexpected<PipelineError> model_load(const char* model, decltype(PipelineError::ModelLoad::error) error) {
  return std::unexpected(PipelineError{PipelineError::ModelLoad{model, std::move(error)}});
}

// The clusterer a preset profile builds from its configuration, and the threshold it chose.
std::expected<std::pair<std::unique_ptr<Clusterer>, float>, PipelineError> preset_clusterer(
    const PipelineConfig& config, const ModelRegistry& registry) {
  if (config.clusterer_kind == ClustererKind::NmeSc) {
    return std::unexpected(PipelineError{PipelineError::UnsupportedClusterer{"nme-sc (requires the `spectral` feature)"}});
  }
  if (config.clusterer_kind != ClustererKind::Ahc) {
    return std::unexpected(PipelineError{PipelineError::UnsupportedClusterer{"vbx (requires the `vbx` feature)"}});
  }
  float threshold = config.ahc_threshold;
  // With no cohort the override's AHC threshold wins. With a cohort only its AS-norm threshold
  // counts, and if that is unset the configured value stays: a configured 0.5 with an override of
  // 0.6 for AHC alone gives 0.6 without a cohort and 0.5 with one.
  if (config.threshold_override) {
    if (!config.cohort) threshold = config.threshold_override->ahc_threshold;
    else if (config.threshold_override->asnorm_threshold) threshold = *config.threshold_override->asnorm_threshold;
  }
  std::unique_ptr<Clusterer> clusterer;
  if (!config.cohort) {
    clusterer = std::make_unique<AhcClusterer>(1, threshold, config.ahc_max_clusters);
  } else {
    std::filesystem::path file = config.cohort->value;
    if (config.cohort->kind == CohortSource::Kind::Model) {
      // The environment variable replaces the registry lookup for a cohort named as a model. A
      // cohort given as a file never looks at it.
      if (const char* from_env = std::getenv("TESSARINE_ASNORM_COHORT")) {
        file = from_env;
      } else {
        auto resolved = resolve_model_path(registry, config.cohort->value);
        if (!resolved) {
          if (std::holds_alternative<RegistryError::ModelNotFound>(resolved.error().value)) {
            return model_load("asnorm_cohort",
                              "cohort model '" + config.cohort->value +
                                  "' is not in the manifest; pass an explicit cohort file (CLI: --cohort) or set "
                                  "TESSARINE_ASNORM_COHORT");
          }
          return std::unexpected(PipelineError{PipelineError::Registry{resolved.error()}});
        }
        file = *resolved;
      }
    }
    auto cohort = read_npy_matrix(file);
    if (!cohort) return model_load("asnorm_cohort", cohort.error());
    clusterer = std::make_unique<AsNormAhcClusterer>(std::move(*cohort), config.ahc_max_clusters, config.cohort_top_n,
                                                     threshold);
  }
  // Sizes 0 and 1 need no wrapper, since a cluster has at least one member anyway.
  if (config.min_cluster_size >= 2) {
    clusterer = std::make_unique<MinClusterSizeAdapter>(std::move(clusterer), config.min_cluster_size);
  }
  return std::pair{std::move(clusterer), threshold};
}

// Both networks resolved through the registry and loaded, then the clusterer from the configuration.
std::expected<Pipeline, PipelineError> build_preset_pipeline(PipelineBuilder builder) {
  // Needs a registry to be present, which `build_pipeline` checks before it calls this.
  const ModelRegistry registry = std::move(*builder.registry);
  builder.registry.reset();
  // Both paths are resolved before either network is loaded, so an unresolvable model fails before
  // the costly work.
  auto segmentation = resolve_model_path(registry, "powerset_int8");
  if (!segmentation) return model_load("powerset_int8", segmentation.error());
  auto embedding = resolve_model_path(registry, "resnet34_int8");
  if (!embedding) return model_load("resnet34_int8", embedding.error());
  auto segmenter = NativeSegmenter::load(*segmentation);
  if (!segmenter) return model_load("powerset_int8", segmenter.error());
  auto embedder = build_native_embedder(*embedding);
  if (!embedder) return model_load("resnet34_int8", embedder.error());
  auto clusterer = preset_clusterer(builder.config, registry);
  if (!clusterer) return std::unexpected(clusterer.error());
  Pipeline pipeline;
  pipeline.config = builder.config;
  // Must follow the copy of the configuration. It makes the stored threshold the one the clusterer
  // really uses, overrides included.
  pipeline.config.ahc_threshold = clusterer->second;
  pipeline.segmenter = std::move(*segmenter);
  pipeline.embedder = std::move(*embedder);
  pipeline.clusterer = std::move(clusterer->first);
  // The one part a preset accepts from the builder; without it the default assigner is used.
  pipeline.post_processor =
      builder.post_processor ? std::move(builder.post_processor) : std::make_unique<OverlapSpeakerAssigner>(0.0f, 0.1f);
  return pipeline;
}

}  // namespace

// The two ways of building exclude each other: a preset needs a registry and refuses a segmenter,
// embedder or clusterer, while Custom needs all three and refuses a registry.
std::expected<Pipeline, PipelineError> build_pipeline(PipelineBuilder builder) {
  const PipelineConfig& config = builder.config;
  if (config.profile != PipelineProfile::Custom) {
    if (builder.segmenter) return std::unexpected(PipelineError{PipelineError::PartNotAllowed{"segmenter"}});
    if (builder.embedder) return std::unexpected(PipelineError{PipelineError::PartNotAllowed{"embedder"}});
    if (builder.clusterer) return std::unexpected(PipelineError{PipelineError::PartNotAllowed{"clusterer"}});
    if (!builder.registry) {
      return std::unexpected(PipelineError{PipelineError::RegistryRequired{static_cast<std::uint8_t>(config.profile)}});
    }
    return build_preset_pipeline(std::move(builder));
  }
  if (builder.registry) return std::unexpected(PipelineError{PipelineError::RegistryNotAllowed{}});
  // All the gaps are gathered so that one error names them together. The post-processor is not
  // among them because it has a default.
  std::vector<std::string> missing;
  if (!builder.segmenter) missing.push_back("segmenter");
  if (!builder.embedder) missing.push_back("embedder");
  if (!builder.clusterer) missing.push_back("clusterer");
  if (!missing.empty()) return std::unexpected(PipelineError{PipelineError::MissingParts{std::move(missing)}});
  Pipeline pipeline;
  pipeline.config = config;
  pipeline.segmenter = std::move(builder.segmenter);
  pipeline.embedder = std::move(builder.embedder);
  pipeline.clusterer = std::move(builder.clusterer);
  pipeline.post_processor =
      builder.post_processor ? std::move(builder.post_processor) : std::make_unique<OverlapSpeakerAssigner>(0.0f, 0.1f);
  return pipeline;
}

std::expected<DiarizationResult, PipelineError> run_pipeline(const Pipeline& pipeline, std::span<const float> samples,
                                                             std::uint32_t rate, const std::atomic<bool>* stop) {
  const PipelineConfig& config = pipeline.config;
  if (rate != config.sample_rate) return std::unexpected(PipelineError{PipelineError::SampleRateMismatch{rate}});
  const std::uint64_t n = samples.size();
  if (n > kMaxPipelineSamples) {
    return std::unexpected(PipelineError{PipelineError::AudioTooLong{n, kMaxPipelineSamples}});
  }
  if (stopped(stop)) return stopped_error();
  auto segmented = pipeline.segmenter->segment(samples);
  release_free_memory();
  if (!segmented) return std::unexpected(PipelineError{PipelineError::Segmentation{segmented.error()}});
  // Tested before the empty case, so a cancelled run reports `Stopped` and not an empty result.
  if (stopped(stop)) return stopped_error();
  if (segmented->empty()) return empty_result(pipeline, n, rate);

  // Has to come before the overlapped turns are filtered out and the list is cleared, as the pairs
  // are found among exactly those turns.
  const std::vector<OverlapPair> pairs = find_overlap_pairs(*segmented);
  std::vector<SpeechTurn> single;
  for (const SpeechTurn& turn : *segmented) {
    if (turn.overlapped == 0) single.push_back(turn);
  }
  segmented->clear();
  const std::vector<SpeechTurn> turns = split_long_turns(single, config.max_turn_s);
  // Asked before embedding, because it decides whether `embed_clips` normalizes the vectors.
  const bool raw = pipeline.clusterer->wants_raw_embeddings();

  auto embedded = embed_clips(*pipeline.embedder, samples, turns, pairs, rate, raw, kEmbedRunSamples,
                              embed_runs_in_flight(*pipeline.embedder, system_processor_count()), stop);
  if (!embedded) return std::unexpected(embedded.error());
  if (stopped(stop)) return stopped_error();
  std::vector<SpeechTurn>& kept_turns = embedded->turns;
  std::vector<std::vector<float>>& kept = embedded->vectors;
  release_free_memory();
  if (kept.empty()) return empty_result(pipeline, n, rate);

  // Each clip weighs as much as its length in seconds, with negative lengths counted as 0.
  std::vector<double> weights;
  for (const auto& t : kept_turns) weights.push_back(std::max(t.end - t.start, 0.0));
  auto labels = pipeline.clusterer->cluster_weighted(kept, weights);
  if (!labels) return std::unexpected(PipelineError{PipelineError::Clustering{labels.error()}});
  if (stopped(stop)) return stopped_error();

  std::vector<LabelledTurn> initial;
  for (std::size_t i = 0; i < std::min(kept_turns.size(), labels->size()); ++i) {
    initial.push_back({std::nullopt, kept_turns[i].start, kept_turns[i].end, static_cast<std::uint32_t>((*labels)[i])});
  }
  const auto centroids = compute_speaker_centroids(kept, *labels);
  const auto cannot_link = build_cannot_link_pairs(pairs);
  const SpeakerMap map = assign_turns_to_clusters(config.skip_speaker_mapping, config.greedy_speaker_mapping,
                                                  kept_turns, *labels, cannot_link);
  auto with_overlaps = add_overlap_turns(pipeline, pairs, centroids, initial, map, samples);
  if (!with_overlaps) return std::unexpected(with_overlaps.error());
  // The next three steps depend on their order. Merging looks only at neighbours, so the turns
  // must be sorted, and short turns must go first so they cannot separate two turns of one
  // speaker. With a minimum of 0.3 s and a merge gap of 0.5 s, A 0–2, B 2–2.1, A 2.1–4 ends as A
  // 0–4.
  sort_turns_by_start(*with_overlaps);
  retain_min_duration(*with_overlaps, static_cast<double>(config.min_turn_duration_s));
  auto [scored, final_turns] = merge_and_score_turns(config.merge_gap_s, *with_overlaps, kept_turns, *labels, kept);
  const std::uint64_t count = count_distinct_speakers(final_turns);
  DiarizationResult result = build_result(std::move(scored), std::move(final_turns), count);
  result.duration_s = static_cast<double>(n) / rate;
  result.sample_rate = rate;
  result.profile = profile_text(config.profile);
  return result;
}

}  // namespace tessarine
