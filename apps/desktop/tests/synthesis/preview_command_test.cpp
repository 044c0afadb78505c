// The voice preview and the one-text engine dispatch on the scripted system synthesizer: what a failure leaves
// behind (nothing), refusals of the dispatch, and the project rules of a preview.
#include "synthesis/preview_command.h"

#include <gtest/gtest.h>

#include "job_worker_fixture.h"
#include "synthesis/engine_dispatch.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

std::string describe(const AppError& e) {
  std::string text = e.code;
  if (e.safe_details && e.safe_details->count("field")) text += ":" + e.safe_details->at("field");
  return text;
}

class PreviewCommand : public testing::WorkerFixture {
 protected:
  PreviewRequest preview_of(std::string text, std::uint32_t word_pause_ms = 0) const {
    PreviewRequest r;
    r.text = std::move(text);
    r.voice_id = "windows-native-tts:v1";
    r.locale = "en-US";
    r.word_pause_ms = word_pause_ms;
    return r;
  }
  fs::path previews() const { return data_root / "temp" / "previews"; }
  bool previews_empty() const { return !fs::exists(previews()) || fs::is_empty(previews()); }
};

TEST_F(PreviewCommand, DispatchRefusals) {
  fs::create_directories(previews());
  const fs::path taken = previews() / "taken.wav";
  testing::write_text(taken, "keep me");
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  auto clear = std::make_shared<std::atomic<bool>>(false);
  struct Case {
    std::string text;
    std::string engine_id;
    fs::path output;
    CancelFlag cancel;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" \n ", kWindowsNativeEngineId, previews() / "blank.wav", clear, "validation_failed:text"},
      {"Hello", kWindowsNativeEngineId, taken, clear, "filesystem_operation_failed"},
      {"Hello", kWindowsNativeEngineId, previews() / "stopped.wav", cancelled, "job_cancelled"},
      {"Hello", "azure", previews() / "cloud.wav", clear, "provider_not_connected"},
  };
  for (const Case& c : cases) {
    SynthesisRequest segment = request_of(c.text);
    segment.engine_id = c.engine_id;
    auto r = synthesize_text_with_engine(*state, segment, c.output, c.cancel);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(describe(r.error()), c.expected);
  }
  EXPECT_TRUE(scripted->spoken_texts().empty());
  EXPECT_EQ(testing::read_text(taken), "keep me");
  EXPECT_FALSE(fs::exists(previews() / "blank.wav"));
  EXPECT_FALSE(fs::exists(previews() / "cloud.wav"));
}

// The same refusal as synthesize's: an effect on nothing but characters no markup can carry.
TEST_F(PreviewCommand, AnEffectOnDroppedCharactersAloneIsRefusedBeforeAnythingIsWritten) {
  PreviewRequest r = preview_of("ab\x01\x02" "cd ef.");
  r.text_effects = {TtsTextEffect{2, 4, TextEffectKind::emphasis, "strong", std::nullopt}};
  auto artifact = preview_voice(*state, r);
  ASSERT_FALSE(artifact);
  EXPECT_EQ(describe(artifact.error()), "validation_failed:text_effects");
  EXPECT_TRUE(scripted->spoken_texts().empty());
  EXPECT_TRUE(previews_empty());
}

TEST_F(PreviewCommand, FailingSecondSegmentLeavesNoFile) {
  ScriptedWav first;
  first.data_bytes = 960;
  scripted->push_chunk(ScriptedChunk::stream(build_scripted_wav(first)));
  scripted->push_chunk(ScriptedChunk::failing(native_speech_error()));
  auto r = preview_voice(*state, preview_of("Hello there", 300));
  ASSERT_FALSE(r);
  EXPECT_EQ(describe(r.error()), "windows_speech_failed");
  EXPECT_EQ(scripted->spoken_texts().size(), 2u);
  EXPECT_TRUE(previews_empty());
}

TEST_F(PreviewCommand, ProjectsAndAnswer) {
  exec("INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) VALUES "
       "('old-one', 'tts_document', 'Old', 'archived', 'en-US', 1, 1)");
  PreviewRequest archived = preview_of("Hello");
  archived.project_id = "old-one";
  auto refused = preview_voice(*state, archived);
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe(refused.error()), "validation_failed:project");

  PreviewRequest active = preview_of("Hello");
  active.project_id = project_id;
  auto heard = preview_voice(*state, active);
  ASSERT_TRUE(heard) << describe(heard.error());
  EXPECT_EQ(heard->project_id, project_id);
  EXPECT_FALSE(heard->job_id);
  EXPECT_EQ(heard->waveform_peaks.size(), 96u);
  EXPECT_EQ(fs::path(heard->absolute_path), previews() / (heard->id + ".wav"));
  EXPECT_EQ(heard->byte_size, static_cast<std::int64_t>(fs::file_size(heard->absolute_path)));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history_events"), 0);
  EXPECT_TRUE(shell->events().empty());
}

}  // namespace
}  // namespace taliven
