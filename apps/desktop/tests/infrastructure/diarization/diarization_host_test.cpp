// The diarization host: the request and model checks in their order, the audio checks, the clusterer, the
// millisecond conversion of turns, and whole runs on generated model files.
#include "infrastructure/diarization/diarization_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "application/temp_folder.h"
#include "infrastructure/diarization/diarization_models_fixture.h"
#include "support/segmentation_model.h"
#include "tessarine/kmeans.h"
#include "transcription/session_files.h"

namespace taliven::testing {
namespace {

// Ceiling the conversion cases expect once a time no longer fits in signed 64-bit milliseconds.
constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();

std::vector<float> speech_like(std::size_t samples, std::uint32_t seed) {
  std::vector<float> v = tessarine_kernels::test::test_waveform(samples, seed);
  for (float& x : v) x *= 0.5f;
  return v;
}

// Holds one model set and one 14-second recording per test. SetUp is written to be repeatable,
// because the failure test calls it again before each of its cases to undo the damage the previous
// case did.
class DiarizationHost : public ::testing::Test {
 protected:
  void SetUp() override {
    models = write_generated_models(folder.path() / "models");
    audio = folder.path() / "audio.wav";
    // 16000 x 14 = 224000 samples, which is 14 s at 16 samples per millisecond. The run test's
    // upper limit of 14000 ms depends on this length, so change the two together.
    ASSERT_TRUE(write_pcm_wav(audio, speech_like(16000 * 14, 3)).has_value());
  }
  // Dereferences models.folder, so SetUp must have filled it. Deleting the directory on disk
  // leaves that path set, which is how the cases with no model folder still reach the host. The
  // default count of 2 is one the host accepts.
  Result<std::vector<SpeakerTurnMs>> run(int count = 2) { return run_diarization(audio, *models.folder, count, models); }
  std::string code_of(const Result<std::vector<SpeakerTurnMs>>& r) { return r ? "ok" : r.error().code; }
  std::filesystem::path model_path(const DiarizationModelFile& file) { return *models.folder / file.name; }

  TempFolder folder;
  DiarizationModels models;
  std::filesystem::path audio;
};

TEST_F(DiarizationHost, RequestAndModelFailuresInTheirOrder) {
  // Copied before any case damages the file. The generated bytes are static in the fixture header,
  // so this copy matches the file again after every SetUp.
  const std::string segmentation = read_text(model_path(models.segmentation));
  struct Case {
    const char* name;
    // Runs after SetUp and captures by reference, so it can alter the files on disk as well as the
    // expected sizes and digests in the fixture's models.
    std::function<void()> prepare;
    int count;
    const char* code;
    const char* message_key;
  };
  const std::vector<Case> cases = {
      // The count is refused before any file is looked at, even with no models at all.
      {"count 1, empty folder", [&] { std::filesystem::remove_all(*models.folder); }, 1, "validation_failed",
       "error.validation"},
      {"count 11, empty folder", [&] { std::filesystem::remove_all(*models.folder); }, 11, "validation_failed",
       "error.validation"},
      {"no model folder", [&] { std::filesystem::remove_all(*models.folder); }, 2, "diarization_model_missing",
       "stt.diarizationFailed"},
      // The embedding file is gone too: the segmentation file's fault is the one reported.
      {"segmentation one byte short",
       [&] {
         // The expected size still names the full length, so this file is one byte short of it. A
         // wrong size is reported as a missing model, not an invalid one.
         write_model_bytes(model_path(models.segmentation), segmentation.substr(0, segmentation.size() - 1));
         std::filesystem::remove(model_path(models.embedding));
       },
       2, "diarization_model_missing", "stt.diarizationFailed"},
      {"segmentation one byte changed",
       [&] {
         std::string changed = segmentation;
         // Flips the lowest bit of the middle byte. The length stays as expected, so the size
         // check passes and the digest is what differs, which turns the answer from missing to
         // invalid.
         changed[changed.size() / 2] ^= 1;
         write_model_bytes(model_path(models.segmentation), changed);
         std::filesystem::remove(model_path(models.embedding));
       },
       2, "diarization_model_invalid", "stt.diarizationFailed"},
      {"embedding one byte long",
       [&] { write_model_bytes(model_path(models.embedding), read_text(model_path(models.embedding)) + "x"); },
       2, "diarization_model_missing", "stt.diarizationFailed"},
      {"a folder in place of a model",
       [&] {
         std::filesystem::remove(model_path(models.embedding));
         // The path exists again but is a directory, so a plain existence check would not be
         // enough to answer "missing" here.
         std::filesystem::create_directory(model_path(models.embedding));
       },
       2, "diarization_model_missing", "stt.diarizationFailed"},
      // Size and digest as expected, but not a network the loader reads.
      {"matching digest, not a network",
       [&] {
         const std::string junk(4096, 'j');
         write_model_bytes(model_path(models.segmentation), junk);
         // Size and digest are made to describe the junk, so both checks pass and the failure has
         // to come from loading the network. The next SetUp replaces these altered values.
         models.segmentation.size = junk.size();
         models.segmentation.sha256 = sha256_hex(junk);
       },
       2, "diarization_model_invalid", "stt.diarizationFailed"},
      {"audio that is not audio", [&] { write_model_bytes(audio, "not a wav file at all"); }, 2,
       "diarization_audio_invalid", "stt.diarizationFailed"},
      {"audio without samples", [&] { ASSERT_TRUE(write_pcm_wav(audio, {}).has_value()); }, 2,
       "diarization_audio_empty", "stt.diarizationFailed"},
  };
  for (const Case& c : cases) {
    // Clears what the last case left behind. The directory standing in for the embedding model,
    // for example, could not be overwritten by opening a file of the same name. SetUp then
    // restores both models, their expected sizes and digests, and the audio.
    std::filesystem::remove_all(*models.folder);
    SetUp();
    c.prepare();
    auto got = run(c.count);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(std::string(got.error().code), c.code) << c.name;
    EXPECT_EQ(std::string(got.error().message_key), c.message_key) << c.name;
    // Among these failures, a refused count is the one that retrying cannot cure. The code is
    // wrapped in std::string so that text is compared and not pointers.
    EXPECT_EQ(got.error().retryable, std::string(c.code) != "validation_failed") << c.name;
  }
}

TEST_F(DiarizationHost, RunsOnGeneratedModelsTheSameWayTwice) {
  auto first = run(3);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = run(3);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*first, *second);
  for (const SpeakerTurnMs& turn : *first) {
    EXPECT_GT(turn.end_ms, turn.start_ms);
    EXPECT_LE(turn.end_ms, 14000);
    // Speaker indices start at 0, so a request for 3 speakers allows 0, 1 and 2.
    EXPECT_LT(turn.speaker, 3u);
  }
}

TEST(DiarizationHostTurns, SecondsToWholeMilliseconds) {
  // Infinity gives 0, like NaN and negative times, while a finite time that is too large gives the
  // ceiling. 1e300 s checks that difference: in nanoseconds it would be 1e309, beyond what a
  // double holds, and still it must not be taken for an infinite input.
  const std::vector<std::pair<double, std::int64_t>> cases = {
      {std::nan(""), 0},
      {-1.0, 0},
      {0.0, 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {1.0004, 1000},
      {1.0009, 1000},
      {0.0019999999999, 2},  // rounded to the nanosecond (2,000,000 ns) before truncating
      {2.5, 2500},
      {9.2e15, 9200000000000000000},  // below 2^63 ms
      {9.3e15, kMaxMs},               // past 2^63 ms
      {18446744073709551616.0, kMaxMs},           // 2^64 s
      {1e300, kMaxMs},
  };
  for (const auto& [seconds, ms] : cases) EXPECT_EQ(seconds_to_ms(seconds), ms) << seconds;

  // The NaN start becomes 0, so that turn survives as 0 to 750 ms. The third runs backwards, 2000
  // to 1000 ms, and is dropped. The survivors keep their input order and their speaker numbers.
  const std::vector<tessarine::LabelledTurn> turns = {
      {std::nullopt, 1.0004, 1.0009, 4},  // 1000 ms to 1000 ms: dropped
      {std::nullopt, std::nan(""), 0.75, 1},
      {std::nullopt, 2.0, 1.0, 2},
      {std::nullopt, 3.0, 4.5, 0},
  };
  EXPECT_EQ(collect_speaker_turns(turns), (std::vector<SpeakerTurnMs>{{0, 750, 1}, {3000, 4500, 0}}));
}

TEST(DiarizationHostClusterer, AlwaysTheRequestedCount) {
  FixedSpeakerCountClusterer three(3);
  EXPECT_EQ(three.max_speakers(), 3u);
  EXPECT_FALSE(three.wants_raw_embeddings());
  // Three pairs of vectors pointing in nearly the same direction, so three clusters is the natural
  // split.
  const std::vector<std::vector<float>> embeddings = {{1, 0}, {0.9f, 0.1f}, {0, 1}, {0.1f, 0.9f}, {-1, 0}, {-0.9f, -0.1f}};
  auto labels = three.cluster(embeddings);
  ASSERT_TRUE(labels.has_value());
  EXPECT_EQ(*labels, tessarine::kmeans_cluster(embeddings, 3));
  // Equal weights must not change the labels, so the weighted call has to agree with the plain
  // one.
  const std::vector<double> weights(embeddings.size(), 9.0);
  EXPECT_EQ(three.cluster_weighted(embeddings, weights), labels);
  // No embeddings is an error, not an empty list of labels.
  EXPECT_EQ(three.cluster({}), std::unexpected(tessarine::ClusterError{tessarine::ClusterError::TooFewEmbeddings{0, 1}}));
}

}  // namespace
}  // namespace taliven::testing
