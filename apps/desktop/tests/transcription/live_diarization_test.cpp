// The live-session diarization task on the real host and generated model files: the chunk folder mixed and
// diarized, the outcome stored and announced, the temporary file always gone, the chunk folder removed only
// after a success without raw recording, and a failure that cannot be stored leaving "running" and no event.
#include <gtest/gtest.h>

#include "infrastructure/diarization/diarization_models_fixture.h"
#include "projects/project_command_fixture.h"
#include "support/segmentation_model.h"
#include "transcription/diarization_handoff.h"
#include "transcription/session_files.h"

namespace taliven::testing {
namespace {

// Each test builds a finished session with finished_session, damages or adds something if it needs
// to, runs the worker directly on the test's thread, and then reads the database, the shell's
// events and the chunk folder. No waiting is needed, because the worker has ended when the call
// returns.
class LiveDiarization : public CommandFixture {
 protected:
  PlatformLayers platform_layers() override {
    PlatformLayers layers{vault};
    // The state holds the description of the files as they were generated, so a test that later
    // changes a file in this folder makes it differ from what the state expects.
    layers.diarization_models = std::make_shared<const DiarizationModels>(write_generated_models(models_folder()));
    return layers;
  }
  std::filesystem::path models_folder() const { return folder.path() / "models"; }

  // A completed live session with two requested speakers, segments every 2 s over 12 s, diarization "running",
  // and 12 s of audio in 2 s chunks in its folder.
  SttSession finished_session(bool raw_recording) {
    const std::string project = create_project("stt_live");
    auto session = create_stt_session(*state->database, project, "live", "en-US", raw_recording, 2, std::nullopt,
                                      std::nullopt);
    EXPECT_TRUE(session.has_value());
    // Segments start at 0, 2000 and so on to 10000 and last 1900 ms, so the last one ends at
    // 11900, inside the 12 s of audio.
    for (std::int64_t at = 0; at < 12000; at += 2000) {
      EXPECT_TRUE(commit_transcript_segment(*state->database, session->id, "words", 0.9, at, at + 1900).has_value());
    }
    EXPECT_TRUE(set_stt_session_state(*state->database, session->id, "completed", std::nullopt).has_value());
    auto running = set_diarization_state(*state->database, session->id, "running", std::nullopt);
    EXPECT_TRUE(running.has_value());
    // Points at the folder of the latest session made; the checks after a run read this member, so
    // a second call to finished_session redirects them.
    chunk_folder = *stt_recording_path(*state, *running);
    const std::vector<float> audio = tessarine_kernels::test::test_waveform(16000 * 12, 5);
    // 192000 samples in steps of 32000 give six chunks, with no remainder.
    for (std::size_t at = 0; at < audio.size(); at += 32000) {
      const std::span<const float> piece(audio.data() + at, 32000);
      // The name carries the chunk's place in milliseconds: at 16 samples per millisecond, sample
      // 64000 becomes "desktop-4000-".
      const std::string name = "desktop-" + std::to_string(at / 16) + "-" + new_uuid_v4() + ".wav";
      std::filesystem::create_directories(chunk_folder);
      EXPECT_TRUE(write_pcm_wav(chunk_folder / name, piece).has_value());
    }
    return *running;
  }

  // Joins state, error code and speaker count into one string, such as "failed
  // diarization_audio_empty 0", with "-" for no error and "?" when the session has no row.
  std::string diarization_of(const std::string& session_id) {
    return text("SELECT diarization_state || ' ' || COALESCE(diarization_error_code, '-') || ' ' || "
                "detected_speaker_count FROM stt_sessions WHERE id = ?1",
                {session_id})
        .value_or("?");
  }
  std::vector<std::string> session_events() {
    std::vector<std::string> out;
    for (const auto& e : shell.events()) {
      if (e.name == "stt-session") out.push_back(e.payload);
    }
    return out;
  }
  bool temporary_file_left() const {
    std::error_code ec;
    // With the error code, a folder that does not exist yields no entries instead of throwing, so
    // the answer is then false.
    for (const auto& entry : std::filesystem::directory_iterator(chunk_folder, ec)) {
      if (entry.path().filename().string().starts_with("diarization-")) return true;
    }
    return false;
  }

  std::filesystem::path chunk_folder;
};

TEST_F(LiveDiarization, CompletesAndRemovesTheCacheFolderWithoutRawRecording) {
  SttSession session = finished_session(false);
  run_diarization_worker(*state, shell.emitter(), session);
  // Twelve characters cover the state and the "-" of no error; the speaker count after them is
  // left open, since it depends on what the models find.
  EXPECT_EQ(diarization_of(session.id).substr(0, 12), "completed - ");
  EXPECT_GE(scalar("SELECT COUNT(*) FROM transcript_segments WHERE speaker_label GLOB 'Speaker [12]'"), 1);
  // Neither count is limited to a session, which works because this test creates only one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stt_speakers"),
            scalar("SELECT detected_speaker_count FROM stt_sessions"));
  EXPECT_FALSE(std::filesystem::exists(chunk_folder));
  ASSERT_EQ(session_events().size(), 1u);
  EXPECT_NE(session_events()[0].find(R"("diarizationState":"completed")"), std::string::npos);
}

// A chunk the recognition set aside (here one a kill left half-written, beside its note) is no input: the
// speakers of every other chunk are still found.
TEST_F(LiveDiarization, ASetAsideChunkCostsOnlyItsOwnAudio) {
  SttSession session = finished_session(false);
  // The six sound chunks end at 12000, so this one lies after them and hides none of their audio.
  const std::string half = "desktop-12000-" + new_uuid_v4() + ".wav";
  write_text(chunk_folder / half, std::string(100, '\0'));
  write_text(chunk_folder / (".taliven-set-aside-" + half), "shorter than its header says\n");
  run_diarization_worker(*state, shell.emitter(), session);
  EXPECT_EQ(diarization_of(session.id).substr(0, 12), "completed - ");
  EXPECT_GE(scalar("SELECT COUNT(*) FROM transcript_segments WHERE speaker_label GLOB 'Speaker [12]'"), 1);
}

TEST_F(LiveDiarization, RawRecordingKeepsTheChunks) {
  SttSession session = finished_session(true);
  run_diarization_worker(*state, shell.emitter(), session);
  EXPECT_EQ(diarization_of(session.id).substr(0, 10), "completed ");
  // Every entry in the folder is counted, so six means that all chunks stayed and nothing was
  // added.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(chunk_folder), {}), 6);
  EXPECT_FALSE(temporary_file_left());
}

TEST_F(LiveDiarization, FailuresAreStoredAndTheCachedChunksGo) {
  struct Case {
    const char* name;
    // Runs after the session and its chunks exist and before the worker starts, so a case can
    // spoil the models, the audio or the segments.
    std::function<void(const SttSession&)> prepare;
    const char* stored;
  };
  const auto truncate_model = [this](const SttSession&) {
    const auto path = models_folder() / "powerset_int8.onnx";
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
  };
  const std::vector<Case> cases = {
      {"a model one byte short", truncate_model, "failed diarization_model_missing 0"},
      {"a model byte changed",
       [this](const SttSession&) {
         const auto path = models_folder() / "resnet34_int8.onnx";
         std::string bytes = read_text(path);
         // Flipping one bit changes the content but not the length, which is why this case ends as
         // invalid while the shortened file above counts as missing.
         bytes[bytes.size() / 3] ^= 0x10;
         write_model_bytes(path, bytes);
       },
       "failed diarization_model_invalid 0"},
      {"no chunk, only an old temporary file",
       [this](const SttSession&) {
         std::filesystem::remove_all(chunk_folder);
         // A file with the temporary prefix is not taken as a chunk, so the run reports empty
         // audio instead of trying to read this text.
         write_text(chunk_folder / "diarization-0c1d2e3f.wav", "left over");
       },
       "failed diarization_audio_empty 0"},
      {"no segment where anyone speaks",
       [this](const SttSession& s) {
         // Moved by 100 s, the first segment covers 100000 to 101900, far past the 12 s of audio,
         // so no speaker's turn can overlap any segment.
         exec("UPDATE transcript_segments SET start_ms = start_ms + 100000, end_ms = end_ms + 100000 WHERE session_id = '" +
                s.id + "'");
       },
       "failed diarization_no_speech 0"},
  };
  for (const Case& c : cases) {
    write_generated_models(models_folder());  // the files as the state expects them again
    // Sessions and events pile up over the cases, so the checks below select the row by its id and
    // look at the last event only.
    SttSession session = finished_session(false);
    c.prepare(session);
    run_diarization_worker(*state, shell.emitter(), session);
    EXPECT_EQ(diarization_of(session.id), c.stored) << c.name;
    // Without raw recording the chunks were kept for this run only: a failure ends it as a success does.
    EXPECT_FALSE(std::filesystem::exists(chunk_folder)) << c.name;
    ASSERT_FALSE(session_events().empty()) << c.name;
    EXPECT_NE(session_events().back().find(R"("diarizationState":"failed")"), std::string::npos) << c.name;
  }
}

TEST_F(LiveDiarization, AFailureThatCannotBeStoredLeavesRunningAndSendsNothing) {
  SttSession session = finished_session(false);
  // The missing model makes the run fail, which is the outcome the trigger below refuses to store.
  std::filesystem::remove(models_folder() / "powerset_int8.onnx");
  // The trigger fires only when the new state is "failed", and ABORT undoes that update, so the
  // row keeps its earlier values. It has to come after finished_session only in the sense that
  // nothing there sets "failed".
  exec("CREATE TRIGGER refuse_failed BEFORE UPDATE OF diarization_state ON stt_sessions "
       "WHEN NEW.diarization_state = 'failed' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  run_diarization_worker(*state, shell.emitter(), session);
  EXPECT_EQ(diarization_of(session.id), "running - 0");
  EXPECT_TRUE(session_events().empty());
  // Raw recording is off, yet the chunks stay: they are removed only once an outcome has been
  // stored.
  EXPECT_TRUE(std::filesystem::exists(chunk_folder));
}

}  // namespace
}  // namespace taliven::testing
