// The pipeline's builder and run with recording stub parts, and each later stage alone: the speaker map, the overlap
// turns, trimming, merging and scoring, and the result.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include "pipeline_stages.h"
#include "tessarine/pipeline.h"

namespace tessarine {
namespace {

// Drives the pipeline with stub parts that return scripted answers and record what reaches them,
// then calls the later stages directly with small hand-computed inputs. In a full run the scripted
// turns are cut into clips, the clips go to the recording embedder, and its vectors go on to the
// recording clusterer, so the tests can inspect each hand-over. The pipeline owns the stubs while
// the tests keep plain pointers to them, which is why the pipeline must outlive every look at a
// record. Times are in seconds at 16,000 samples per second, so 0.2 s is 3,200 samples.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using Clips = std::vector<std::vector<float>>;

class ScriptedSegmenter final : public Segmenter {
 public:
  explicit ScriptedSegmenter(std::vector<SpeechTurn> turns) : turns_(std::move(turns)) {}
  // The audio is ignored, so a test's turns need not match any sound in its samples.
  std::expected<std::vector<SpeechTurn>, SegmentationError> segment(std::span<const float>) const override {
    return turns_;
  }
  std::uint64_t max_speakers() const override { return 3; }
  bool handles_overlap() const override { return true; }

 private:
  std::vector<SpeechTurn> turns_;
};

// Answers each clip with vector_of(clip) and keeps every clip it was given (batches may come from several threads
// when `concurrent` says they may).
class RecordingEmbedder final : public Embedder {
 public:
  using VectorOf = std::function<std::vector<float>(std::span<const float>)>;
  explicit RecordingEmbedder(VectorOf vector_of) : vector_of_(std::move(vector_of)) {}
  std::uint64_t dim() const override { return 2; }
  // Single clips go to their own list and take no lock. A test can thus tell the embedding of one
  // overlap region from the batched embedding of turns.
  std::expected<std::vector<float>, DiarizationError> embed(std::span<const float> clip) const override {
    singles.emplace_back(clip.begin(), clip.end());
    return vector_of_(clip);
  }
  std::expected<std::vector<std::vector<float>>, DiarizationError> embed_batch(
      std::span<const std::vector<float>> clips) const override {
    // The lock is held for the whole call, so the records stay whole and vector_of_ runs for one
    // clip at a time even when batches come from several threads. A callback may therefore change
    // captured state, but it must not take this lock itself.
    std::lock_guard guard(lock);
    // Counted before the clips are answered, so a callback that reads batch_calls sees the number
    // of the call it is in, starting at 1.
    ++batch_calls;
    call_sizes.push_back(clips.size());
    Clips out;
    for (const auto& clip : clips) {
      batches.push_back(clip);
      out.push_back(vector_of_(clip));
    }
    return out;
  }
  // The records are mutable because the interface's methods are const. Read them after the run has
  // returned, as reads from the tests take no lock.
  mutable Clips batches;
  mutable Clips singles;
  bool allows_concurrent_batches() const override { return concurrent; }
  mutable int batch_calls = 0;
  mutable std::vector<std::size_t> call_sizes;
  mutable std::mutex lock;
  bool concurrent = false;

 private:
  VectorOf vector_of_;
};

// Labels by the sign of the first element; keeps what it was given.
class RecordingClusterer final : public Clusterer {
 public:
  explicit RecordingClusterer(bool raw = false) : raw_(raw) {}
  std::expected<std::vector<std::uint64_t>, ClusterError> cluster(
      std::span<const std::vector<float>> embeddings) const override {
    // assign replaces the earlier contents, so after several calls the record holds the last
    // call's embeddings.
    seen.assign(embeddings.begin(), embeddings.end());
    std::vector<std::uint64_t> labels;
    // Reads the first element unchecked, so each embedding needs at least one value. A NaN there
    // would fail the comparison and get label 1.
    for (const auto& e : embeddings) labels.push_back(e[0] >= 0 ? 0 : 1);
    return labels;
  }
  std::expected<std::vector<std::uint64_t>, ClusterError> cluster_weighted(
      std::span<const std::vector<float>> embeddings, std::span<const double> w) const override {
    // The weights are recorded but do not affect the labels. They stay empty when cluster is
    // called directly, so a filled list shows that the weighted path was taken.
    weights.assign(w.begin(), w.end());
    return cluster(embeddings);
  }
  std::uint64_t max_speakers() const override { return 2; }
  bool wants_raw_embeddings() const override { return raw_; }
  mutable Clips seen;
  mutable std::vector<double> weights;

 private:
  bool raw_;
};

// The two pointers borrow from parts that the pipeline owns. Moving a Run keeps them valid,
// because the parts live on the heap and do not move; destroying or replacing the pipeline leaves
// them dangling.
struct Run {
  RecordingEmbedder* embedder;
  RecordingClusterer* clusterer;
  Pipeline pipeline;
};

Run make_run(std::vector<SpeechTurn> turns, RecordingEmbedder::VectorOf vector_of, PipelineConfig config = {},
             bool raw = false) {
  PipelineBuilder builder = pipeline_defaults();
  builder.config = config;
  // Set after the caller's config is copied in, so it overrides any profile given there. The
  // custom profile is the one that takes all three parts without a registry.
  builder.config.profile = PipelineProfile::Custom;
  auto embedder = std::make_unique<RecordingEmbedder>(std::move(vector_of));
  auto clusterer = std::make_unique<RecordingClusterer>(raw);
  // The plain pointers must be taken before the moves below, which leave both unique_ptrs null.
  Run run{embedder.get(), clusterer.get(), {}};
  builder.set_segmenter(std::make_unique<ScriptedSegmenter>(std::move(turns)))
      .set_embedder(std::move(embedder))
      .set_clusterer(std::move(clusterer));
  // value() throws if the build fails, so a bad set-up ends the test instead of handing back a
  // half-filled Run.
  run.pipeline = build_pipeline(std::move(builder)).value();
  return run;
}

// The norm of {3, 4} is 5, so the normalised form is {0.6, 0.8} and differs clearly from the raw
// one.
std::vector<float> constant_vector(std::span<const float>) { return {3.0f, 4.0f}; }

TEST(BuildPipeline, ChecksInOrder) {
  struct Case {
    const char* name;
    PipelineProfile profile;
    bool segmenter, embedder, clusterer, registry;
    ClustererKind kind;
    std::optional<PipelineError::Variant> error;  // none: builds
  };
  using E = PipelineError;
  // Some rows break more than one rule to pin which is reported. Balanced with an embedder and a
  // clusterer also lacks a registry, yet the error is the part, and it names the embedder first.
  // Missing parts are listed together, in the order segmenter, embedder, clusterer.
  const std::vector<Case> cases = {
      {"custom, only an embedder", PipelineProfile::Custom, false, true, false, false, ClustererKind::Ahc,
       E::MissingParts{{"segmenter", "clusterer"}}},
      {"custom, no parts", PipelineProfile::Custom, false, false, false, false, ClustererKind::Ahc,
       E::MissingParts{{"segmenter", "embedder", "clusterer"}}},
      {"custom with a registry", PipelineProfile::Custom, true, true, true, true, ClustererKind::Ahc,
       E::RegistryNotAllowed{}},
      {"custom, kind vbx is not checked", PipelineProfile::Custom, true, true, true, false, ClustererKind::Vbx,
       std::nullopt},
      {"balanced with an embedder and a clusterer", PipelineProfile::Balanced, false, true, true, false,
       ClustererKind::Ahc, E::PartNotAllowed{"embedder"}},
      {"balanced without a registry", PipelineProfile::Balanced, false, false, false, false, ClustererKind::NmeSc,
       E::RegistryRequired{1}},
  };
  for (const auto& c : cases) {
    PipelineBuilder builder = pipeline_defaults();
    builder.config.profile = c.profile;
    builder.config.clusterer_kind = c.kind;
    if (c.segmenter) builder.set_segmenter(std::make_unique<ScriptedSegmenter>(std::vector<SpeechTurn>{}));
    if (c.embedder) builder.set_embedder(std::make_unique<RecordingEmbedder>(constant_vector));
    if (c.clusterer) builder.set_clusterer(std::make_unique<RecordingClusterer>());
    // An empty registry is enough: the custom profile refuses its presence, whatever it holds.
    if (c.registry) builder.registry = ModelRegistry{};
    auto built = build_pipeline(std::move(builder));
    if (!c.error) {
      EXPECT_TRUE(built.has_value()) << c.name;
      continue;
    }
    // error() may be read only when there is no value, so a build that succeeded by mistake has to
    // stop here.
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error(), PipelineError{*c.error}) << c.name;
  }
}

TEST(RunPipeline, InputChecksAndTheEmptyResult) {
  auto run = make_run({}, constant_vector);
  const std::vector<float> second(16000, 0.1f);
  EXPECT_EQ(run_pipeline(run.pipeline, second, 44100).error(), (PipelineError{PipelineError::SampleRateMismatch{44100}}));
  // With no turns from the segmenter the run still succeeds, and the result keeps its audio facts:
  // 16,000 samples at 16,000 per second give exactly 1.0 s.
  auto empty = run_pipeline(run.pipeline, second, 16000).value();
  EXPECT_TRUE(empty.turns.empty());
  EXPECT_EQ(empty.speaker_count, 0u);
  EXPECT_EQ(empty.duration_s, 1.0);
  EXPECT_EQ(empty.sample_rate, 16000u);
  EXPECT_EQ(empty.profile, "custom");
  EXPECT_EQ(empty.schema, "diarization-result-v1");
  EXPECT_EQ(empty.version, "0.21.0");
  // One sample over the limit is refused. Removing that sample leaves exactly the limit, which is
  // accepted, so the bound is inclusive.
  std::vector<float> hour(kMaxPipelineSamples + 1, 0.0f);
  EXPECT_EQ(run_pipeline(run.pipeline, hour, 16000).error(),
            (PipelineError{PipelineError::AudioTooLong{kMaxPipelineSamples + 1, kMaxPipelineSamples}}));
  hour.pop_back();
  EXPECT_TRUE(run_pipeline(run.pipeline, hour, 16000).has_value());
}

TEST(RunPipeline, ClipsOverlapsAndFilters) {
  // A single-speaker turn [10, 12] and an overlapped pair over [11, 11.5]: that half second of the clip is silent.
  const std::vector<float> ones(16000 * 14, 1.0f);
  // Five turns give two clips, since the overlapped turns are not embedded themselves. In the
  // first clip the overlap starts 1 s in and lasts 0.5 s, which makes samples 16,000 up to but not
  // including 24,000 silent.
  auto run = make_run({{10.0, 12.0, 0.9f, 0, 0},
                       {11.0, 11.5, 0.9f, 0, 1},
                       {11.0000005, 11.5, 0.9f, 2, 1},
                       {1.0, 1.2, 0.9f, 1, 0},          // exactly 3,200 samples: embedded
                       {2.0, 2.0 + 0.1999375, 0.9f, 1, 0}},  // 3,199 samples: not
                      constant_vector);
  auto result = run_pipeline(run.pipeline, ones, 16000);
  ASSERT_TRUE(result.has_value());
  const Clips& clips = run.embedder->batches;
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].size(), 32000u);
  for (std::size_t i = 0; i < clips[0].size(); ++i) {
    EXPECT_EQ(clips[0][i], i >= 16000 && i < 24000 ? 0.0f : 1.0f) << i;
    // Stops at the first wrong sample; otherwise one shifted edge could print thousands of
    // failures.
    if (clips[0][i] != (i >= 16000 && i < 24000 ? 0.0f : 1.0f)) break;
  }
  EXPECT_EQ(clips[1].size(), 3200u);
  // The weights are clip lengths in seconds and are compared exactly. The second is written as 1.2
  // - 1.0 because that double subtraction does not give the same value as the literal 0.2.
  EXPECT_EQ(run.clusterer->weights, (std::vector<double>{2.0, 1.2 - 1.0}));
  // normalised before clustering
  EXPECT_EQ(run.clusterer->seen[0], (std::vector<float>{0.6f, 0.8f}));

  // Starts 1.0 and 1.1: no pair, and both overlapped turns still drop out.
  EXPECT_EQ(find_overlap_pairs(std::vector<SpeechTurn>{{1.0, 2.0, 1, 2, 1}, {1.1, 2.0, 1, 0, 1}}).size(), 0u);
  // Starts half a microsecond apart count as the same moment. The pair lists local speaker 0
  // before 2, although the turn of speaker 2 comes first in the input.
  EXPECT_EQ(find_overlap_pairs(std::vector<SpeechTurn>{{1.0, 2.0, 1, 2, 1}, {1.0000005, 2.0, 1, 0, 1}}),
            (std::vector<OverlapPair>{{1.0, 2.0, 0, 2}}));
}

TEST(RunPipeline, NaNVectorsRawEmbeddingsAndNothingToEmbed) {
  const std::vector<float> audio(16000 * 10, 0.5f);
  const std::vector<SpeechTurn> turns = {{0.0, 2.0, 1, 0, 0}, {3.0, 5.0, 1, 1, 0}};
  // The first clip gets a NaN: only it is lost.
  int calls = 0;
  // The counter is captured by reference and outlives the run. It picks out the first clip only
  // because the clips are answered one by one in turn order.
  auto run = make_run(turns, [&](std::span<const float>) {
    return calls++ == 0 ? std::vector<float>{kNaN, 1.0f} : std::vector<float>{-3.0f, 4.0f};
  });
  auto result = run_pipeline(run.pipeline, audio, 16000).value();
  // The lost vector must take its turn with it: if vectors and turns fell out of step, the label
  // for the second turn would land on the one starting at 0.0.
  ASSERT_EQ(run.clusterer->seen.size(), 1u);
  ASSERT_EQ(result.turns.size(), 1u);
  EXPECT_EQ(result.turns[0].start, 3.0);

  // Losing every vector is not an error; the run succeeds with no turns.
  auto all_nan = make_run(turns, [](std::span<const float>) { return std::vector<float>{kNaN, kNaN}; });
  EXPECT_TRUE(run_pipeline(all_nan.pipeline, audio, 16000).value().turns.empty());

  // With a clusterer that wants raw embeddings the vectors skip normalisation, so {3, 4} arrives
  // unscaled.
  auto raw = make_run(turns, constant_vector, {}, true);
  ASSERT_TRUE(run_pipeline(raw.pipeline, audio, 16000).has_value());
  EXPECT_EQ(raw.clusterer->seen[0], (std::vector<float>{3.0f, 4.0f}));

  // Every turn overlapped or too short: embed_batch still runs, on no clips.
  auto nothing = make_run({{0.0, 0.1, 1, 0, 0}, {1.0, 2.0, 1, 0, 1}, {1.0, 2.0, 1, 1, 1}}, constant_vector);
  EXPECT_TRUE(run_pipeline(nothing.pipeline, audio, 16000).value().turns.empty());
  EXPECT_EQ(nothing.embedder->batch_calls, 1);
  EXPECT_TRUE(nothing.embedder->batches.empty());
}

TEST(EmbedClips, LongRecordingsGoThroughBoundedCallsInClipOrder) {
  // Ten one-second turns over a recording whose every second holds its own value; calls of 2 s of clips each.
  std::vector<float> audio(16000 * 10);
  // The integer division gives each sample the number of its second, so a clip's first value tells
  // which turn it was cut from.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i / 16000);
  std::vector<SpeechTurn> turns;
  for (int t = 0; t < 10; ++t) turns.push_back({double(t), t + 1.0, 1, 0, 0});
  const auto second_of = [](std::span<const float> clip) {
    // Second 3 answers a NaN: only its turn is lost.
    return clip[0] == 3.0f ? std::vector<float>{kNaN, 1.0f} : std::vector<float>{clip[0], 1.0f};
  };
  RecordingEmbedder embedder(second_of);
  // The limit of 32,000 samples holds two one-second clips, so ten clips make five calls. With
  // true passed before it, the vectors come back as the embedder gave them, such as {2, 1}, and
  // not scaled to unit length.
  auto embedded = embed_clips(embedder, audio, turns, {}, 16000, true, 32000).value();
  EXPECT_EQ(embedder.call_sizes, (std::vector<std::size_t>{2, 2, 2, 2, 2}));
  ASSERT_EQ(embedder.batches.size(), 10u);
  for (std::size_t c = 0; c < 10; ++c) EXPECT_EQ(embedder.batches[c], std::vector<float>(16000, float(c))) << c;
  ASSERT_EQ(embedded.turns.size(), 9u);
  for (std::size_t k = 0; k < 9; ++k) {
    // The turn of second 3 is missing, so positions 0 to 2 map to seconds 0 to 2 and positions 3
    // to 8 map to seconds 4 to 9.
    const float second = static_cast<float>(k < 3 ? k : k + 1);
    EXPECT_EQ(embedded.turns[k].start, second) << k;
    EXPECT_EQ(embedded.vectors[k], (std::vector<float>{second, 1.0f})) << k;
  }

  // The same clips in one call, or in calls two at a time, give the same turns and vectors.
  RecordingEmbedder whole(second_of);
  // Without a limit argument all ten clips, 160,000 samples, fit in one call.
  auto at_once = embed_clips(whole, audio, turns, {}, 16000, true).value();
  EXPECT_EQ(whole.call_sizes, (std::vector<std::size_t>{10}));
  EXPECT_EQ(at_once.turns, embedded.turns);
  EXPECT_EQ(at_once.vectors, embedded.vectors);
  RecordingEmbedder beside(second_of);
  beside.concurrent = true;
  auto two_at_a_time = embed_clips(beside, audio, turns, {}, 16000, true, 32000, 2).value();
  // Just the number of calls is checked here, not the recorded order, because two threads may
  // reach the embedder in either order. The results must still come back in clip order.
  EXPECT_EQ(beside.batch_calls, 5);
  EXPECT_EQ(two_at_a_time.turns, embedded.turns);
  EXPECT_EQ(two_at_a_time.vectors, embedded.vectors);

  // Two calls at once only for an embedder that allows it, from 8 processors up to where one call alone starts
  // more than 4 workers.
  EXPECT_EQ(embed_runs_in_flight(whole, 64), 1u);
  EXPECT_EQ(embed_runs_in_flight(whole, 8), 1u);
  // The pairs 7 and 8, and 14 and 15, sit on the two edges of the range where two calls run at
  // once.
  EXPECT_EQ(embed_runs_in_flight(beside, 7), 1u);
  EXPECT_EQ(embed_runs_in_flight(beside, 8), 2u);
  EXPECT_EQ(embed_runs_in_flight(beside, 14), 2u);
  EXPECT_EQ(embed_runs_in_flight(beside, 15), 1u);
  EXPECT_EQ(embed_runs_in_flight(beside, 64), 1u);
}

TEST(RunPipeline, AStopEndsTheRunBeforeItsNextStageOrEmbeddingCall) {
  const std::vector<float> audio(16000 * 10, 0.5f);
  std::vector<SpeechTurn> turns;
  for (int t = 0; t < 10; ++t) turns.push_back({double(t), t + 1.0, 1, 0, 0});
  const PipelineError stopped{PipelineError::Stopped{}};
  // Calls of two clips each: a stop asked for inside call k lets no further call start.
  struct Case {
    int stop_in_call;  // 0: set before the embedding
    int calls;
  };
  // In the last row the stop comes during the fifth and final call. Nothing is left to embed, yet
  // the answer is still Stopped and not the finished vectors.
  for (const Case& c : std::vector<Case>{{0, 0}, {1, 1}, {3, 3}, {5, 5}}) {
    std::atomic<bool> stop{c.stop_in_call == 0};
    // The callback needs the embedder that is being constructed with it, so it goes through this
    // pointer. It must be set before embed_clips runs, or the first clip would dereference null.
    const RecordingEmbedder* seen = nullptr;
    RecordingEmbedder embedder([&](std::span<const float>) {
      if (seen->batch_calls == c.stop_in_call) stop.store(true);
      return std::vector<float>{1.0f, 0.0f};
    });
    seen = &embedder;
    // One call at a time makes the call count exact; with two in flight, another call could
    // already have started when the stop was set.
    auto embedded = embed_clips(embedder, audio, turns, {}, 16000, false, 32000, 1, &stop);
    ASSERT_FALSE(embedded.has_value()) << c.stop_in_call;
    EXPECT_EQ(embedded.error(), stopped) << c.stop_in_call;
    EXPECT_EQ(embedder.batch_calls, c.calls) << c.stop_in_call;
  }
  // The whole run: stopped before segmentation nothing is embedded; stopped during the embedding nothing is
  // clustered.
  for (bool before : {true, false}) {
    std::atomic<bool> stop{before};
    // The callback sets the stop on the first clip, so in the second round it comes during the
    // single embedding call. In the first round the stop is already set and the callback is never
    // reached.
    auto run = make_run(turns, [&](std::span<const float>) {
      stop.store(true);
      return std::vector<float>{1.0f, 0.0f};
    });
    auto result = run_pipeline(run.pipeline, audio, 16000, &stop);
    ASSERT_FALSE(result.has_value()) << before;
    EXPECT_EQ(result.error(), stopped) << before;
    EXPECT_EQ(run.embedder->batch_calls, before ? 0 : 1) << before;
    EXPECT_TRUE(run.clusterer->seen.empty()) << before;
  }
}

// Answers every call with one vector fewer than it was given clips.
class ShortAnswerEmbedder final : public Embedder {
 public:
  std::uint64_t dim() const override { return 2; }
  std::expected<std::vector<float>, DiarizationError> embed(std::span<const float>) const override {
    return std::vector<float>{1.0f, 0.0f};
  }
  std::expected<std::vector<std::vector<float>>, DiarizationError> embed_batch(
      std::span<const std::vector<float>> clips) const override {
    // The counter is atomic because two calls may run at once and this stub takes no lock.
    ++calls;
    // The size is unsigned, so without the test for no clips 0 - 1 would wrap round to a huge
    // count.
    return Clips(clips.empty() ? 0 : clips.size() - 1, std::vector<float>{1.0f, 0.0f});
  }
  mutable std::atomic<int> calls = 0;
};

TEST(EmbedClips, AShortAnswerEndsTheEmbedding) {
  const std::vector<float> audio(16000 * 6, 0.5f);
  std::vector<SpeechTurn> turns;
  for (int t = 0; t < 6; ++t) turns.push_back({double(t), t + 1.0, 1, 0, 0});
  // The first call answers one of its two clips; nothing after it is kept, as one call's shorter list. With two
  // calls at a time the second was already going and its answer is dropped.
  for (std::uint64_t in_flight : {1u, 2u}) {
    ShortAnswerEmbedder embedder;
    // Six one-second turns make three calls of two clips. The first answer holds one vector, so
    // the turn at 0.0 is kept and the third call is never started.
    auto embedded = embed_clips(embedder, audio, turns, {}, 16000, false, 32000, in_flight).value();
    EXPECT_EQ(embedder.calls, static_cast<int>(in_flight)) << in_flight;
    ASSERT_EQ(embedded.turns.size(), 1u) << in_flight;
    EXPECT_EQ(embedded.turns[0].start, 0.0) << in_flight;
  }
}

TEST(EmbedClips, TheFirstFailingCallInClipOrderIsTheError) {
  // Seconds 2-3 and 6-7 form the second and fourth calls; both fail, naming their first clip's value.
  std::vector<float> audio(16000 * 10);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i / 16000);
  std::vector<SpeechTurn> turns;
  for (int t = 0; t < 10; ++t) turns.push_back({double(t), t + 1.0, 1, 0, 0});
  class FailingEmbedder final : public Embedder {
   public:
    std::uint64_t dim() const override { return 2; }
    std::expected<std::vector<float>, DiarizationError> embed(std::span<const float>) const override { return {}; }
    std::expected<Clips, DiarizationError> embed_batch(std::span<const std::vector<float>> clips) const override {
      // Needs a non-empty first clip. That holds here, as each call gets two clips of one second
      // each.
      const float first = clips.front().front();
      if (first == 2.0f || first == 6.0f) {
        return std::unexpected(DiarizationError{DiarizationError::InferenceFailed{std::to_string(int(first))}});
      }
      return Clips(clips.size(), std::vector<float>{1.0f, 0.0f});
    }
    bool allows_concurrent_batches() const override { return true; }
  };
  for (std::uint64_t in_flight : {1u, 2u}) {
    FailingEmbedder embedder;
    auto embedded = embed_clips(embedder, audio, turns, {}, 16000, false, 32000, in_flight);
    ASSERT_FALSE(embedded.has_value()) << in_flight;
    // The error must name second 2 for both settings. The failure of the later call, which would
    // name 6, must not replace it, whatever order the threads finish in.
    EXPECT_EQ(embedded.error(),
              (PipelineError{PipelineError::Embedding{DiarizationError{DiarizationError::InferenceFailed{"2"}}}}))
        << in_flight;
  }
}

TEST(SplitLongTurns, Pieces) {
  auto bounds = [](std::optional<float> x, double end) {
    std::vector<std::pair<double, double>> out;
    for (const auto& t : split_long_turns(std::vector<SpeechTurn>{{0.0, end, 1, 0, 0}}, x)) out.emplace_back(t.start, t.end);
    return out;
  };
  using B = std::vector<std::pair<double, double>>;
  // Pieces of 4 s start 2 s apart, half their length, and stop once one reaches the end: 6 + 4 =
  // 10. No value, a length of zero and a turn no longer than one piece all leave the turn whole.
  EXPECT_EQ(bounds(4.0f, 10.0), (B{{0, 4}, {2, 6}, {4, 8}, {6, 10}}));
  EXPECT_EQ(bounds(std::nullopt, 10.0), (B{{0, 10}}));
  EXPECT_EQ(bounds(0.0f, 10.0), (B{{0, 10}}));
  EXPECT_EQ(bounds(4.0f, 4.0), (B{{0, 4}}));
  // Half of 0.08 would be a hop of 0.04, which is raised to 0.05.
  const auto tiny = bounds(0.08f, 0.2);
  ASSERT_GE(tiny.size(), 2u);
  EXPECT_NEAR(tiny[1].first - tiny[0].first, 0.05, 1e-12);  // the hop never goes below 0.05
}

TEST(SpeakerMap, AssignTurnsToClusters) {
  struct Case {
    const char* name;
    bool skip, greedy;
    std::vector<SpeechTurn> clips;
    std::vector<std::uint64_t> labels;
    std::vector<CannotLink> cannot_link;
    SpeakerMap expected;
  };
  // Each clip starts at 0 because only its length and its local speaker matter to the mapping.
  auto clip = [](double seconds, std::uint8_t local) { return SpeechTurn{0.0, seconds, 1, local, 0}; };
  // The weight of a local speaker on a cluster is the total length of its clips there. In the
  // first hungarian row, speaker 0 on cluster 0 and speaker 1 on cluster 1 give 10 + 1 = 11; the
  // other way round gives 0 + 4. With three speakers on two clusters, 5 + 4 wins the matching and
  // speaker 2 then takes cluster 0, where it has 3 s against 1 s.
  const std::vector<Case> cases = {
      {"skip wins", true, true, {clip(1, 0)}, {0}, {}, {}},
      {"zero durations give nothing", false, false, {clip(0, 0), clip(0, 1)}, {0, 1}, {}, {}},
      {"hungarian: 10 + 1 beats 4", false, false, {clip(10, 0), clip(4, 1), clip(1, 1)}, {0, 0, 1}, {},
       {{0, 0}, {1, 1}}},
      {"three locals on two clusters: the third takes its heaviest", false, false,
       {clip(5, 0), clip(4, 1), clip(3, 2), clip(1, 2)}, {0, 1, 0, 1}, {}, {{0, 0}, {1, 1}, {2, 0}}},
      {"greedy shares a cluster and ignores cannot-link", false, true, {clip(5, 0), clip(4, 1)}, {3, 3}, {{0, 1}},
       {{0, 3}, {1, 3}}},
      {"greedy: equal weights go to the lowest cluster", false, true, {clip(2, 0), clip(2, 0)}, {7, 4}, {}, {{0, 4}}},
      // 0 and 1 both end on cluster 3 with 5 s each: 0 moves; its only other cluster, 8, is used by 2, so it
      // takes 8 anyway
      {"cannot-link moves the lower speaker on equal weights", false, false,
       {clip(5, 0), clip(5, 1), clip(1, 0), clip(9, 2)}, {3, 3, 8, 8}, {{0, 1}}, {{0, 8}, {1, 3}, {2, 8}}},
      {"without the pair both stay on 3", false, false, {clip(5, 0), clip(5, 1), clip(1, 0), clip(9, 2)},
       {3, 3, 8, 8}, {}, {{0, 3}, {1, 3}, {2, 8}}},
      {"a pair naming an unmapped speaker is skipped", false, false, {clip(5, 0)}, {1}, {{0, 2}}, {{0, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assign_turns_to_clusters(c.skip, c.greedy, c.clips, c.labels, c.cannot_link), c.expected) << c.name;
  }
}

TEST(OverlapTurns, AddOverlapTurnsAndTheAssigner) {
  const std::vector<SpeakerCentroid> two = {{{1, 0}, 1}, {{0, 1}, 2}};
  const std::vector<float> audio(16000 * 30, 0.25f);
  // {0.1, 1} points almost straight at the centroid of speaker 2, so an embedded region is matched
  // to speaker 2.
  auto run = make_run({}, [](std::span<const float>) { return std::vector<float>{0.1f, 1.0f}; });
  const std::vector<LabelledTurn> initial = {{std::nullopt, 0, 5, 1}, {std::nullopt, 9, 12, 2}};
  // both mapped: 1 and 2 give two turns; 2 and 2 one; never embedded even when short
  auto both = add_overlap_turns(run.pipeline, std::vector<OverlapPair>{{6.0, 6.15, 0, 1}}, two, initial,
                                SpeakerMap{{0, 1}, {1, 2}}, audio).value();
  EXPECT_EQ(both.size(), 4u);
  // Both local speakers map to speaker 2, so the pair adds one turn to the two initial ones
  // instead of two equal turns.
  auto same = add_overlap_turns(run.pipeline, std::vector<OverlapPair>{{6.0, 6.15, 0, 1}}, two, initial,
                                SpeakerMap{{0, 2}, {1, 2}}, audio).value();
  EXPECT_EQ(same.size(), 3u);
  EXPECT_TRUE(run.embedder->singles.empty());
  // one known, 0.15 s: too short to embed, nothing added
  EXPECT_EQ(add_overlap_turns(run.pipeline, std::vector<OverlapPair>{{6.0, 6.15, 0, 1}}, two, initial,
                              SpeakerMap{{0, 1}}, audio).value().size(), 2u);
  // neither known, between [0, 5] and [9, 12]: equal distances, the first turn's speaker (1) is primary and the
  // embedding (nearer to speaker 2's centroid) adds speaker 2
  auto between = add_overlap_turns(run.pipeline, std::vector<OverlapPair>{{6.0, 7.0, 0, 1}}, two, initial,
                                   SpeakerMap{}, audio).value();
  // The midpoints of the initial turns, 2.5 and 10.5, are both 4 s from the pair's midpoint at
  // 6.5, which makes the tie. One turn is added, for speaker 2, and it sits at index 1 because the
  // result is sorted by start.
  ASSERT_EQ(between.size(), 3u);
  EXPECT_EQ(between[1], (LabelledTurn{std::nullopt, 6.0, 7.0, 2}));
  EXPECT_EQ(run.embedder->singles.size(), 1u);
  EXPECT_EQ(run.embedder->singles[0].size(), 16000u);
  // one centroid: the initial turns come back sorted, no region
  const std::vector<LabelledTurn> unsorted = {initial[1], initial[0]};
  EXPECT_EQ(add_overlap_turns(run.pipeline, std::vector<OverlapPair>{{6.0, 7.0, 0, 1}},
                              std::vector<SpeakerCentroid>{two[0]}, unsorted, SpeakerMap{}, audio).value(),
            initial);

  const OverlapSpeakerAssigner assigner;
  auto region = [](std::vector<float> e, std::uint32_t speaker, double length) {
    return OverlapRegion{std::move(e), std::nullopt, 1.0, 1.0 + length, speaker};
  };
  // This region is too short as well, yet the unknown speaker is what gets reported, so that check
  // comes before the length filter.
  std::vector<OverlapRegion> regions = {region({1, 0}, 5, 0.05)};
  EXPECT_EQ(assigner.process({{}, two, regions}).error(), (PostProcessError{PostProcessError::UnknownSpeaker{5}}));
  regions = {region({1, 0}, 1, 0.05)};
  EXPECT_TRUE(assigner.process({{}, two, regions}).value().empty()) << "too short";
  regions = {region({1, 0}, 1, 1.0)};  // cosine with speaker 2 exactly 0: not above min_similarity 0
  EXPECT_TRUE(assigner.process({{}, two, regions}).value().empty());
  // The cosine with speaker 2 is now about 0.0001, just above 0, and that is enough for a turn.
  regions = {region({1, 0.0001f}, 1, 1.0)};
  EXPECT_EQ(assigner.process({{}, two, regions}).value().size(), 1u);
  regions = {region({1, 0, 0}, 1, 1.0)};
  EXPECT_EQ(assigner.process({{}, two, regions}).error(),
            (PostProcessError{PostProcessError::RegionDimMismatch{0, 2, 3}}));
}

TEST(MergeAndScore, Table) {
  struct Case {
    const char* name;
    std::vector<LabelledTurn> turns;
    std::vector<std::pair<double, double>> expected;  // merged bounds
  };
  auto t = [](double start, double end, std::uint32_t speaker) { return LabelledTurn{std::nullopt, start, end, speaker}; };
  const std::vector<Case> cases = {
      {"gap 0.3", {t(0, 2, 0), t(2.3, 4, 0)}, {{0, 4}}},
      {"gap 0.5 exactly", {t(0, 2, 0), t(2.5, 4, 0)}, {{0, 4}}},
      {"gap 0.6", {t(0, 2, 0), t(2.6, 4, 0)}, {{0, 2}, {2.6, 4}}},
      {"only neighbours merge", {t(0, 2, 0), t(2.1, 3, 1), t(3.2, 4, 0)}, {{0, 2}, {2.1, 3}, {3.2, 4}}},
      // the larger end: A [0, 10] then A [2, 5] keeps its 10 s
      {"a turn inside the current one", {t(0, 10, 0), t(2, 5, 0)}, {{0, 10}}},
  };
  for (const auto& c : cases) {
    // With no clips or embeddings there is nothing to score, so this table checks the merged
    // bounds alone.
    auto [scored, final_turns] = merge_and_score_turns(0.5f, c.turns, {}, {}, {});
    std::vector<std::pair<double, double>> bounds;
    for (const auto& s : final_turns) bounds.emplace_back(s.start, s.end);
    EXPECT_EQ(bounds, c.expected) << c.name;
  }
  // confidence: a turn without clip midpoints has none; merged with a turn of confidence sigmoid(5) it keeps that
  const std::vector<SpeechTurn> clips = {{0.5, 1.5, 1, 0, 0}};
  const Clips embeddings = {{1.0f, 0.0f}};
  // The clip's midpoint, 1.0, lies in [0, 2] but not in [2.2, 3]. The gap of 0.2 merges the two
  // turns. The sole embedding is its own centroid, so the similarity is 1.
  auto [scored, final_turns] =
      merge_and_score_turns(0.5f, std::vector{t(0, 2, 0), t(2.2, 3, 0)}, clips, std::vector<std::uint64_t>{0}, embeddings);
  ASSERT_EQ(scored.size(), 1u);
  EXPECT_FLOAT_EQ(*scored[0].confidence, confidence_from_similarity(1.0f));
  auto [lone, lone_turns] = merge_and_score_turns(0.5f, std::vector{t(5, 6, 0)}, clips, std::vector<std::uint64_t>{0}, embeddings);
  EXPECT_FALSE(lone[0].confidence.has_value());
  // unsorted midpoints (5.0 then 1.5) give the same answer as a search
  const std::vector<SpeechTurn> unsorted = {{0.0, 10.0, 1, 0, 0}, {1.0, 2.0, 1, 1, 0}};
  // The midpoint 5.0 has label 0 and falls in [4, 10], while 1.5 has label 1 and falls in [0, 3].
  // A search that relied on sorted midpoints could miss one of them and leave its turn without a
  // confidence.
  auto [u, u_turns] = merge_and_score_turns(0.0f, std::vector{t(0, 3, 1), t(4, 10, 0)}, unsorted,
                                            std::vector<std::uint64_t>{0, 1}, Clips{{1, 0}, {0, 1}});
  EXPECT_TRUE(u[0].confidence.has_value());
  EXPECT_TRUE(u[1].confidence.has_value());

  // The expected values fit sigmoid(10 * (s - 0.5)): 0.5 gives 0.5, 1 gives sigmoid(5), about
  // 0.9933, and -1 gives sigmoid(-15). NaN is scored like -1, the lowest similarity, so it does
  // not spread into the result.
  EXPECT_FLOAT_EQ(confidence_from_similarity(0.5f), 0.5f);
  EXPECT_NEAR(confidence_from_similarity(1.0f), 0.9933f, 1e-4f);
  EXPECT_FLOAT_EQ(confidence_from_similarity(-1.0f), 1.0f / (1.0f + std::exp(15.0f)));
  EXPECT_FLOAT_EQ(confidence_from_similarity(kNaN), 1.0f / (1.0f + std::exp(15.0f)));

  // A length of exactly 0.25 s stays, and these bounds are exact in binary, so no rounding blurs
  // the edge. The turn that ends before it starts has a negative length and is dropped.
  std::vector<LabelledTurn> short_ones = {t(1.0, 1.25, 0), t(1.0, 1.2499, 0), t(2, 1, 0)};
  retain_min_duration(short_ones, 0.25);
  EXPECT_EQ(short_ones, (std::vector{t(1.0, 1.25, 0)}));
}

TEST(Result, SpeakersAndLabels) {
  auto t = [](double start, double end, std::uint32_t speaker) { return LabelledTurn{std::nullopt, start, end, speaker}; };
  // The last turn ends before it starts. It counts as a turn of speaker 3 but adds no time, which
  // gives 2 turns and 1.0 s. Speaker 3 comes first here, yet the summaries are ordered by speaker
  // number.
  const std::vector<LabelledTurn> turns = {t(0, 1, 3), t(1, 3, 0), t(4, 3, 3)};
  auto result = build_result({}, turns, count_distinct_speakers(turns));
  ASSERT_EQ(result.speakers.size(), 2u);
  EXPECT_EQ(result.speakers[0], (SpeakerSummary{0, "SPEAKER_00", 2.0, 1, std::nullopt}));
  EXPECT_EQ(result.speakers[1], (SpeakerSummary{3, "SPEAKER_03", 1.0, 2, std::nullopt}));
  EXPECT_EQ(result.speaker_count, 2u);
  // The number is padded to at least two digits, and longer ones are kept whole.
  EXPECT_EQ(speaker_label(7), "SPEAKER_07");
  EXPECT_EQ(speaker_label(100), "SPEAKER_100");
}

}  // namespace
}  // namespace tessarine
