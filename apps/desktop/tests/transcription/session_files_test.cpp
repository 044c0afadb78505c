// The session and segment JSON, the recovery manifest, the chunk folder rule and the diarization WAV.
#include "transcription/session_files.h"

#include <gtest/gtest.h>

#include "infrastructure/audio/wav_fixtures.h"
#include "projects/project_command_fixture.h"
#include "records/answer_records.h"

namespace taliven::testing {
namespace {

// Compares transcription records and files with exact expected text, paths and bytes. The two JSON
// encoders are checked on records built in memory, without a database. The manifest and folder
// tests go through a fixture that stores real sessions, because writing a manifest both reads the
// segment count from the database and saves the manifest's path back to it. The WAV test writes to
// a temporary folder and checks the header and samples apart.
TEST(SttRecords, SegmentAndSessionJson) {
  TranscriptSegment segment{"s1", "sess", 3, 10, 20, "a\"b", "edited", 1.0, std::nullopt, false, 2, true};
  EXPECT_EQ(to_json(segment),
            R"({"id":"s1","sessionId":"sess","position":3,"startMs":10,"endMs":20,"originalText":"a\"b",)"
            R"("editedText":"edited","confidence":1.0,"speakerLabel":null,"uncertain":false,"revision":2,)"
            R"("deleted":true})");
  const std::vector<std::pair<std::optional<double>, std::string>> confidences = {
      {0.5, "0.5"}, {std::nullopt, "null"}, {std::nan(""), "null"}, {0.21000000834465027, "0.21000000834465027"}};
  for (const auto& [value, text] : confidences) {
    segment.confidence = value;
    EXPECT_NE(to_json(segment).find("\"confidence\":" + text + ","), std::string::npos) << text;
  }
  SttSession session;
  session.id = "i";
  session.project_id = "p";
  session.source_kind = "import";
  session.locale = "en-US";
  session.state = "ready";
  session.requested_speaker_count = 1;
  session.diarization_state = "disabled";
  EXPECT_EQ(to_json(session),
            R"({"id":"i","projectId":"p","sourceKind":"import","locale":"en-US","state":"ready","engineId":null,)"
            R"("inputDeviceId":null,"elapsedMs":0,"rawRecordingEnabled":false,"lastErrorCode":null,)"
            R"("requestedSpeakerCount":1,"detectedSpeakerCount":0,"diarizationState":"disabled",)"
            R"("diarizationErrorCode":null,"createdAt":0,"updatedAt":0})");
}

class SessionFiles : public CommandFixture {
 protected:
  // Creates a project of its own for the session. The check is EXPECT because googletest's ASSERT
  // macros need a function that returns void.
  SttSession new_session(bool raw = false) {
    auto session = create_stt_session(*state->database, create_project("stt_import"), "import", "en-US", raw, 2,
                                      std::string("whisper.cpp:tiny"), std::nullopt);
    EXPECT_TRUE(session.has_value());
    return *session;
  }
};

TEST_F(SessionFiles, ManifestLayoutCountsDeletedSegmentsAndStoresItsPath) {
  SttSession session = new_session();
  auto manifest_path = data_root() / "projects" / session.project_id / "recovery" / session.id / "manifest.json";
  ASSERT_TRUE(write_recovery_manifest(*state, session).has_value());
  // The comma belongs to the search text, so that a count such as 05 or 0.5 could not pass as 0.
  EXPECT_NE(read_text(manifest_path).find("\"committedSegments\": 0,"), std::string::npos);

  auto first = commit_transcript_segment(*state->database, session.id, "one", 0.9, 0, 10);
  ASSERT_TRUE(commit_transcript_segment(*state->database, session.id, "two", 0.9, 10, 20).has_value());
  ASSERT_TRUE(set_segment_deleted(*state->database, first->id, true).has_value());
  // Only the copy in memory changes; the row keeps its old state and time. The manifest must
  // therefore take these fields from the session passed in, while the segment count comes from the
  // database: two committed, one of them deleted, still gives 2.
  session.state = "paused";
  session.updated_at = 1234;  // the record's time, not the time of writing
  ASSERT_TRUE(write_recovery_manifest(*state, session).has_value());
  EXPECT_EQ(read_text(manifest_path), "{\n  \"version\": 1,\n  \"sessionId\": \"" + session.id +
                                          "\",\n  \"projectId\": \"" + session.project_id +
                                          "\",\n  \"locale\": \"en-US\",\n  \"state\": \"paused\",\n"
                                          "  \"committedSegments\": 2,\n  \"updatedAt\": 1234\n}");
  // The stored path is relative to the data root and uses forward slashes.
  EXPECT_EQ(text("SELECT recovery_manifest_path FROM stt_sessions WHERE id = ?1", {session.id}),
            "projects/" + session.project_id + "/recovery/" + session.id + "/manifest.json");

  // With the row gone there is nowhere to store the path, so the call has to report the missing
  // session.
  exec("DELETE FROM stt_sessions");
  auto gone = write_recovery_manifest(*state, session);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), validation_error("stt_session"));
}

TEST_F(SessionFiles, RecordingFolderFollowsRawRecordingOnly) {
  SttSession cached = new_session(false);
  SttSession raw = new_session(true);
  // The returned paths are built on the resolved root, so a temporary folder reached through a
  // link would not compare equal without this.
  auto root = std::filesystem::canonical(data_root());
  EXPECT_EQ(*stt_recording_path(*state, cached), root / "cache" / "stt-live" / cached.id);
  EXPECT_EQ(*stt_recording_path(*state, raw), root / "projects" / raw.project_id / "recordings" / raw.id);
  // Asking for the path creates the shared parent but leaves the session's own folder uncreated.
  EXPECT_TRUE(std::filesystem::is_directory(root / "cache" / "stt-live"));
  EXPECT_FALSE(std::filesystem::exists(root / "cache" / "stt-live" / cached.id));
}

TEST(PcmWav, HeaderAndRoundedClampedSamples) {
  TempFolder folder;
  auto path = folder.path() / "d.wav";
  // Samples are clamped to -1..1, scaled by 32767 and rounded: 1.5 gives 32767, -1.5 gives -32767
  // and not -32768, 0.5 gives 16383.5 and so 16384, and -0.00001 gives about -0.33 and so 0.
  const std::vector<float> samples = {1.5f, -1.5f, 0.5f, -0.00001f, -0.5f};
  ASSERT_TRUE(write_pcm_wav(path, samples).has_value());
  Bytes b = read_bytes(path);
  // Five 16-bit samples take 10 bytes, so a body of 10 zeros gives the right size fields; cutting
  // at 44 then leaves the header alone.
  Bytes expected_header = riff({{"fmt ", fmt_body(1, 1, 16000, 16)}, {"data", Bytes(10, 0)}});
  expected_header.resize(44);
  ASSERT_EQ(b.size(), 54u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 44), expected_header);
  EXPECT_EQ(read_pcm16_samples(path), (std::vector<std::int16_t>{32767, -32767, 16384, 0, -16384}));
  // Writing to the same path must replace the 54 bytes already there. Byte 4 is the low byte of
  // the RIFF size, which is the file size less 8: 44 - 8 = 36.
  ASSERT_TRUE(write_pcm_wav(path, {}).has_value());
  EXPECT_EQ(read_bytes(path).size(), 44u);
  EXPECT_EQ(read_bytes(path)[4], 36);
}

}  // namespace
}  // namespace taliven::testing
