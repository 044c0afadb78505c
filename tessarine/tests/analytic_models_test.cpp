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
  // Short conversations of the same two voices saying other words: one utterance of each.
  static constexpr std::uint32_t kSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8};

  static void SetUpTestSuite() {
    dir = new testing::TempDir();
    conversation = new testing::Conversation(
        testing::make_conversation(dir->path(), {.speakers = 2, .seed = 31, .seconds = 40}));
    exchanges = new std::vector<testing::Conversation>();
    for (std::uint32_t seed : kSeeds) {
      exchanges->push_back(testing::make_conversation(dir->path(), {.speakers = 2, .seed = seed, .seconds = 9},
                                                      "exchange-" + std::to_string(seed)));
    }
  }
  static void TearDownTestSuite() {
    delete exchanges;
    delete conversation;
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
  static inline testing::Conversation* conversation = nullptr;
  static inline std::vector<testing::Conversation>* exchanges = nullptr;  // one per seed, in kSeeds' order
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
  // Two clips per utterance, its halves (the pipeline's clips are parts of turns), from every seed's exchange:
  // each pair of clips compared, whichever words each holds.
  struct Clip {
    std::uint32_t seed, voice;
  };
  std::vector<std::vector<float>> clips;
  std::vector<Clip> from;
  for (std::size_t n = 0; n < exchanges->size(); ++n) {
    const testing::Conversation& c = (*exchanges)[n];
    for (const LabelledTurn& r : c.reference) {
      const auto s = static_cast<std::size_t>(r.start * 16000), e = static_cast<std::size_t>(r.end * 16000);
      const std::size_t mid = (s + e) / 2;
      for (auto [a, b] : {std::pair{s, mid}, std::pair{mid, e}}) {
        clips.emplace_back(c.samples.begin() + a, c.samples.begin() + b);
        from.push_back({kSeeds[n], r.speaker});
      }
    }
  }
  auto vectors = (*embedder)->embed_batch(clips);
  ASSERT_TRUE(vectors.has_value());
  ASSERT_EQ(vectors->size(), clips.size());
  float same_min = 1, other_max = -1;
  std::pair<Clip, Clip> same_worst{}, other_worst{};
  for (std::size_t i = 0; i < vectors->size(); ++i)
    for (std::size_t j = i + 1; j < vectors->size(); ++j) {
      const float cosine = cosine_similarity((*vectors)[i], (*vectors)[j]);
      if (from[i].voice == from[j].voice && cosine < same_min) {
        same_min = cosine;
        same_worst = {from[i], from[j]};
      } else if (from[i].voice != from[j].voice && cosine > other_max) {
        other_max = cosine;
        other_worst = {from[i], from[j]};
      }
    }
  std::cout << clips.size() << " clips: same voice at least " << same_min << ", other voice at most " << other_max
            << "\n";
  // Over sixty generated conversations, whatever the words, the halves of one voice's utterances have cosines
  // above 0.97 with each other and those of the two voices below -0.96.
  EXPECT_GT(same_min, 0.9f) << "voice " << same_worst.first.voice << ", seeds " << same_worst.first.seed << " and "
                            << same_worst.second.seed;
  EXPECT_LT(other_max, -0.9f) << "seeds " << other_worst.first.seed << " and " << other_worst.second.seed;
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
  auto result = run_pipeline(*pipeline, conversation->samples, 16000);
  ASSERT_TRUE(result.has_value());
  const testing::DerScore score = testing::score_der(conversation->reference, result->turns);
  std::cout << "two voices, hand-set models" << (is_int8() ? " (int8)" : "") << ": DER " << 100.0 * score.der()
            << " % (missed " << score.missed << ", false alarm " << score.false_alarm << ", confusion "
            << score.confusion << " of " << score.reference_frames << " frames)\n";
  RecordProperty("der", std::to_string(score.der()));
  EXPECT_EQ(result->speaker_count, 2u);
  EXPECT_TRUE(score.speakers_right);
  EXPECT_LT(score.der(), 0.15);  // about 5 %: the speech the segmentation misses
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
