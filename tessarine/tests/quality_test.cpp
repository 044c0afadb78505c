// Diarization quality on generated conversations, measured by the diarization error rate. The run is the real
// pipeline around the real NativeSegmenter; the window network and the embedder are stand-ins that answer from the
// reference turns, so what is measured is everything between them: windowing, aggregation, clip cutting,
// clustering, speaker mapping, overlap turns, trimming and merging.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <set>

#include "support/conversation.h"
#include "support/der.h"
#include "support/stand_in_parts.h"
#include "support/temp_dir.h"
#include "tessarine/clustering.h"
#include "tessarine/pipeline.h"

namespace tessarine {
namespace {

using testing::Conversation;
using testing::ConversationSpec;

Pipeline stand_in_pipeline(const Conversation& c, std::uint64_t seed) {
  auto locator = std::make_shared<testing::SampleLocator>(c.samples);
  PipelineBuilder builder = pipeline_defaults();
  builder.config.profile = PipelineProfile::Custom;
  builder.set_segmenter(std::make_unique<NativeSegmenter>(
      std::make_shared<testing::ReferenceWindowNetwork>(locator, c.reference, seed), "stand-in"));
  builder.set_embedder(std::make_unique<testing::ReferenceEmbedder>(locator, c.reference, seed + 1));
  // The preset profiles' clusterer: the speaker count has to come out of the data.
  builder.set_clusterer(std::make_unique<AhcClusterer>(1, 0.45f, 20));
  auto pipeline = build_pipeline(std::move(builder));
  if (!pipeline) throw std::runtime_error("stand-in pipeline did not build");
  return std::move(*pipeline);
}

// Stretches where two reference speakers talk at once, at least `min_s` long.
std::vector<std::pair<LabelledTurn, LabelledTurn>> reference_overlaps(std::span<const LabelledTurn> ref, double min_s) {
  std::vector<std::pair<LabelledTurn, LabelledTurn>> out;
  for (std::size_t i = 0; i < ref.size(); ++i)
    for (std::size_t j = i + 1; j < ref.size(); ++j) {
      const double s = std::max(ref[i].start, ref[j].start), e = std::min(ref[i].end, ref[j].end);
      if (ref[i].speaker != ref[j].speaker && e - s >= min_s)
        out.push_back({LabelledTurn{std::nullopt, s, e, ref[i].speaker}, LabelledTurn{std::nullopt, s, e, ref[j].speaker}});
    }
  return out;
}

bool speaks_at(std::span<const LabelledTurn> hyp, const testing::DerScore& score, std::uint32_t ref_speaker, double t) {
  for (const LabelledTurn& h : hyp) {
    auto it = score.matched.find(h.speaker);
    if (it != score.matched.end() && it->second == ref_speaker && h.start <= t && t < h.end) return true;
  }
  return false;
}

class StandInQuality : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

TEST_F(StandInQuality, ConversationsWithoutOverlapScoreAtMostTwoPercent) {
  const std::vector<ConversationSpec> cases = {{.speakers = 2, .seed = 11, .seconds = 30},
                                               {.speakers = 3, .seed = 12, .seconds = 45},
                                               {.speakers = 4, .seed = 13, .seconds = 60}};
  for (const ConversationSpec& spec : cases) {
    SCOPED_TRACE(std::to_string(spec.speakers) + " speakers");
    const Conversation conversation = testing::make_conversation(dir.path(), spec);
    const Pipeline pipeline = stand_in_pipeline(conversation, spec.seed);
    auto result = run_pipeline(pipeline, conversation.samples, 16000);
    ASSERT_TRUE(result.has_value());
    const testing::DerScore score = testing::score_der(conversation.reference, result->turns);
    std::cout << spec.speakers << " speakers, " << spec.seconds << " s: DER " << 100.0 * score.der() << " %\n";
    RecordProperty("der_" + std::to_string(spec.speakers) + "_speakers", std::to_string(score.der()));
    EXPECT_LE(score.der(), 0.02);
    EXPECT_TRUE(score.speakers_right) << score.hypothesis_speakers << " found";
    EXPECT_EQ(result->speaker_count, static_cast<std::uint64_t>(spec.speakers));
  }
}

TEST_F(StandInQuality, OverlappedSpeechGetsBothSpeakers) {
  // Both local speakers of an overlapped stretch get a turn there. Which global speakers those are comes from the
  // one local-to-global map of the whole recording; with three speakers the aggregation gives a slot to different
  // speakers over time, so there the right pair is only reported.
  struct Case {
    ConversationSpec spec;
    bool pairs_right;
  };
  const std::vector<Case> cases = {{{.speakers = 2, .seed = 21, .seconds = 60, .overlaps = true}, true},
                                   {{.speakers = 3, .seed = 21, .seconds = 60, .overlaps = true}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.spec.speakers) + " speakers");
    const Conversation conversation = testing::make_conversation(dir.path(), c.spec);
    const auto overlaps = reference_overlaps(conversation.reference, 0.3);
    ASSERT_GE(overlaps.size(), 2u) << "the generator placed too few overlaps for this seed";
    const Pipeline pipeline = stand_in_pipeline(conversation, c.spec.seed);
    auto result = run_pipeline(pipeline, conversation.samples, 16000);
    ASSERT_TRUE(result.has_value());
    const testing::DerScore score = testing::score_der(conversation.reference, result->turns);
    EXPECT_TRUE(score.speakers_right);
    std::size_t both_right = 0;
    for (const auto& [a, b] : overlaps) {
      const double mid = 0.5 * (a.start + a.end);
      std::set<std::uint32_t> there;
      for (const LabelledTurn& h : result->turns)
        if (h.start <= mid && mid < h.end) there.insert(h.speaker);
      EXPECT_EQ(there.size(), 2u) << "overlap [" << a.start << ", " << a.end << "]";
      const bool right = speaks_at(result->turns, score, a.speaker, mid) && speaks_at(result->turns, score, b.speaker, mid);
      both_right += right;
      if (c.pairs_right) {
        EXPECT_TRUE(right) << "overlap [" << a.start << ", " << a.end << "]";
      }
    }
    std::cout << c.spec.speakers << " speakers with " << overlaps.size() << " overlaps: DER " << 100.0 * score.der()
              << " %, " << both_right << " overlaps with both speakers right\n";
    RecordProperty("der_overlaps_" + std::to_string(c.spec.speakers) + "_speakers", std::to_string(score.der()));
  }
}

}  // namespace
}  // namespace tessarine
