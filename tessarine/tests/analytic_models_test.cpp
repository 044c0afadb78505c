// The hand-set model files on generated two-voice conversations: the segmentation network marks speech where the
// voices are, the embedding network separates the two voices whatever words they say, and the whole pipeline with a
// k-means clusterer for two speakers finds both.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <tuple>

#include "support/conversation.h"
#include "support/der.h"
#include "support/isa_cap.h"
#include "support/onnx_writer.h"
#include "support/resnet34_model.h"
#include "support/segmentation_model.h"
#include "support/stand_in_parts.h"
#include "support/temp_dir.h"
#include "tessarine/embedder.h"
#include "tessarine/pipeline.h"
#include "tessarine/segmenter.h"

namespace tessarine {
namespace {

namespace kt = tessarine_kernels::test;

double covered(std::span<const LabelledTurn> turns, double from, double to) {
  double total = 0;
  for (const LabelledTurn& t : turns) total += std::max(0.0, std::min(to, t.end) - std::max(from, t.start));
  return total;
}

// Each file on every path this processor has: a user's machine may take any of them.
class AnalyticModels : public ::testing::TestWithParam<std::tuple<bool, tessarine_kernels::IsaLevel>> {
 protected:
  // The same two voices saying other words in each conversation.
  static constexpr std::uint32_t kSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8, 31};

  static void SetUpTestSuite() {
    dir = new testing::TempDir();
    conversations = new std::vector<testing::Conversation>();
    for (std::uint32_t seed : kSeeds) {
      conversations->push_back(testing::make_conversation(dir->path(), {.speakers = 2, .seed = seed, .seconds = 40},
                                                          "conversation-" + std::to_string(seed)));
    }
    conversation = &conversations->back();
  }
  static void TearDownTestSuite() {
    delete conversations;
    delete dir;
  }
  void SetUp() override {
    cap.emplace(std::get<1>(GetParam()));  // before loading: some ways are chosen when a file is read
    const bool int8 = is_int8();
    segmentation_file = kt_file("seg", kt::make_speech_marking_segmentation_model(int8).bytes);
    embedding_file = kt_file("emb", kt::make_spectral_resnet34_model(int8).bytes);
  }
  void TearDown() override { cap.reset(); }
  static bool is_int8() { return std::get<0>(GetParam()); }
  std::filesystem::path kt_file(const std::string& name, const std::string& bytes) {
    const auto path = files / (name + (is_int8() ? "_int8.onnx" : ".onnx"));
    kt::write_file(path, bytes);
    return path;
  }

  static inline testing::TempDir* dir = nullptr;
  static inline std::vector<testing::Conversation>* conversations = nullptr;  // one per seed, in kSeeds' order
  static inline const testing::Conversation* conversation = nullptr;        // the last one's, for the other tests
  std::optional<kt::ScopedIsaCap> cap;
  testing::TempDir files;
  std::filesystem::path segmentation_file, embedding_file;
};

TEST_P(AnalyticModels, SegmentationMarksTheVoicedStretches) {
  auto segmenter = NativeSegmenter::load(segmentation_file);
  ASSERT_TRUE(segmenter.has_value());
  auto turns = (*segmenter)->segment(conversation->samples);
  ASSERT_TRUE(turns.has_value());
  std::vector<LabelledTurn> speech;
  for (const SpeechTurn& t : *turns) {
    EXPECT_EQ(t.local_speaker, 0);
    EXPECT_EQ(t.overlapped, 0);
    speech.push_back(LabelledTurn{std::nullopt, t.start, t.end, 0});
  }
  double reference_s = 0, hit_s = 0;
  for (const LabelledTurn& r : conversation->reference) {
    reference_s += r.end - r.start;
    hit_s += covered(speech, r.start, r.end);
  }
  double speech_s = 0;
  for (const LabelledTurn& s : speech) speech_s += s.end - s.start;
  const double recall = hit_s / reference_s, precision = hit_s / speech_s;
  std::cout << "speech marked: recall " << recall << ", precision " << precision << "\n";
  // Word gaps and soft onsets are lost; what is marked is nearly all speech.
  EXPECT_GE(recall, 0.9);
  EXPECT_GE(precision, 0.95);
}

TEST_P(AnalyticModels, EmbeddingsSeparateTheTwoVoices) {
  auto embedder = build_native_embedder(embedding_file);
  ASSERT_TRUE(embedder.has_value());
  for (std::size_t n = 0; n < conversations->size(); ++n) {
    const testing::Conversation& c = (*conversations)[n];
    std::vector<std::vector<float>> clips;
    std::vector<std::uint32_t> voice;
    for (const LabelledTurn& r : c.reference) {
      const auto s = static_cast<std::size_t>(r.start * 16000), e = static_cast<std::size_t>(r.end * 16000);
      // Two clips per utterance: its halves, as the pipeline's clips are parts of turns.
      const std::size_t mid = (s + e) / 2;
      for (auto [a, b] : {std::pair{s, mid}, std::pair{mid, e}}) {
        clips.emplace_back(c.samples.begin() + a, c.samples.begin() + b);
        voice.push_back(r.speaker);
      }
    }
    auto vectors = (*embedder)->embed_batch(clips);
    ASSERT_TRUE(vectors.has_value());
    float same_min = 1, other_max = -1;
    for (std::size_t i = 0; i < vectors->size(); ++i)
      for (std::size_t j = i + 1; j < vectors->size(); ++j) {
        const float cosine = cosine_similarity((*vectors)[i], (*vectors)[j]);
        if (voice[i] == voice[j]) same_min = std::min(same_min, cosine);
        else other_max = std::max(other_max, cosine);
      }
    std::cout << "seed " << kSeeds[n] << ": same voice at least " << same_min << ", other voice at most "
              << other_max << "\n";
    // Over sixty generated conversations the clips of one voice lie within about 12 degrees of each other and
    // those of the two voices about opposite.
    EXPECT_GT(same_min, 0.9f) << "seed " << kSeeds[n];
    EXPECT_LT(other_max, -0.9f) << "seed " << kSeeds[n];
  }
}

TEST_P(AnalyticModels, PipelineWithTwoMeansFindsBothVoices) {
  auto segmenter = NativeSegmenter::load(segmentation_file);
  auto embedder = build_native_embedder(embedding_file);
  ASSERT_TRUE(segmenter.has_value() && embedder.has_value());
  PipelineBuilder builder = pipeline_defaults();
  builder.config.profile = PipelineProfile::Custom;
  builder.set_segmenter(std::move(*segmenter));
  builder.set_embedder(std::move(*embedder));
  builder.set_clusterer(std::make_unique<testing::KMeansClusterer>(2));
  auto pipeline = build_pipeline(std::move(builder));
  ASSERT_TRUE(pipeline.has_value());
  double worst = 0;
  for (std::size_t n = 0; n < conversations->size(); ++n) {
    const testing::Conversation& c = (*conversations)[n];
    auto result = run_pipeline(*pipeline, c.samples, 16000);
    ASSERT_TRUE(result.has_value());
    const testing::DerScore score = testing::score_der(c.reference, result->turns);
    std::cout << "seed " << kSeeds[n] << ", two voices, hand-set models" << (is_int8() ? " (int8)" : "") << ": DER "
              << 100.0 * score.der() << " % (missed " << score.missed << ", false alarm " << score.false_alarm
              << ", confusion " << score.confusion << " of " << score.reference_frames << " frames)\n";
    worst = std::max(worst, score.der());
    EXPECT_EQ(result->speaker_count, 2u) << "seed " << kSeeds[n];
    EXPECT_TRUE(score.speakers_right) << "seed " << kSeeds[n];
    EXPECT_LT(score.der(), 0.15) << "seed " << kSeeds[n];  // about 5 %: the speech the segmentation misses
  }
  RecordProperty("der", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Files, AnalyticModels,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::ValuesIn(kt::available_isa_levels())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Int8" : "Float") + "_" +
                                  kt::isa_level_label(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace tessarine
