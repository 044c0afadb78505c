// The engine, capability and audio-file commands through the command handler: the engine list, capability
// records, discarding previews, the newest audio of a project or a job, and settling an export conflict.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "job_worker_fixture.h"
#include "support/infrastructure/provider/credential_vault_memory.h"
#include "synthesis/audio_artifact.h"
#include "synthesis/audio_export.h"

namespace taliven {
namespace {

std::string field_error(const char* field) { return serialize_app_error(validation_error(field)); }

class EngineCommandsTest : public testing::WorkerFixture {
 protected:
  CallAnswer call(const std::string& command, const std::string& arguments = "") {
    return shell->call(command, arguments);
  }
  CallAnswer call_id(const std::string& command, const std::string& id) {
    return call(command, R"({"request":{"id":")" + id + "\"}}");
  }

  // A completed job with its WAV artifact, made by the worker.
  std::string completed_job(const std::string& text = "Hello there.") {
    const std::string id = enqueue(request_of(text));
    run_worker();
    EXPECT_EQ(job(id).status, JobStatus::completed);
    return id;
  }
};

TEST_F(EngineCommandsTest, EngineListHasTheSystemSynthesizerThenTheFiveProviders) {
  auto vault = std::make_shared<MemoryCredentialVault>();
  state->credential_vault = vault;
  ProviderConnection connection;
  connection.credential_reference = "provider:ibm:" + new_uuid_v4();
  ASSERT_TRUE(save_provider_profile(*database, "ibm", connection));
  vault->put(connection.credential_reference, R"({"credential":"k","secret":null,"sessionToken":null})");

  CallAnswer a = call("list_tts_engines");
  ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
  EXPECT_TRUE(a.json.starts_with(
      R"([{"id":"windows-native-tts","label":"windows-native-tts","location":"local","connected":true,)"
      R"("provider":null,"acknowledged":true},{"id":"azure",)"))
      << a.json;
  std::vector<std::string> ids;
  static const std::regex kEntry(R"re(\{"id":"([a-z-]+)","label":"[^"]*","location":"(local|cloud)","connected":(true|false),"provider":(null|"[a-z]+"),"acknowledged":(true|false)\})re");
  std::map<std::string, std::string> connected;
  for (auto it = std::sregex_iterator(a.json.begin(), a.json.end(), kEntry); it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1]);
    connected[(*it)[1]] = std::string((*it)[3]) + "/" + std::string((*it)[5]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"windows-native-tts", "azure", "amazon", "google", "ibm", "openai"}));
  EXPECT_EQ(connected["ibm"], "true/true");
  EXPECT_EQ(connected["azure"], "false/false");

  // The secret deleted outside the program: listed as not connected.
  vault->remove(connection.credential_reference);
  a = call("list_tts_engines");
  EXPECT_NE(a.json.find(R"("id":"ibm","label":"IBM Watson Text to Speech","location":"cloud","connected":false)"),
            std::string::npos)
      << a.json;
}

TEST_F(EngineCommandsTest, CapabilityRecordsByEngineId) {
  const std::string windows =
      R"({"engineId":"windows-native-tts","location":"local","supportsRate":true,"supportsPitch":true,)"
      R"("supportsVolume":true,"supportsSsml":false,"supportsTiming":false,"supportsStyles":false,)"
      R"("supportsEmphasis":false,"supportsSayAs":false,"supportsTextEffects":false,"supportsVoiceEffects":false,)"
      R"("outputFormats":["wav"],"maxInputChars":1000000})";
  const std::string ibm =
      R"({"engineId":"ibm","location":"cloud","supportsRate":true,"supportsPitch":true,"supportsVolume":false,)"
      R"("supportsSsml":true,"supportsTiming":false,"supportsStyles":true,"supportsEmphasis":true,)"
      R"("supportsSayAs":true,"supportsTextEffects":false,"supportsVoiceEffects":false,)"
      R"("outputFormats":["wav","mp3","ogg","webm"],"maxInputChars":4800})";
  struct Case {
    const char* engine_id;
    CallAnswer::Kind kind;
    std::string json;
  };
  for (const Case& c : {Case{"", CallAnswer::Kind::ok, windows}, Case{"windows-native-tts", CallAnswer::Kind::ok, windows},
                        Case{"ibm", CallAnswer::Kind::ok, ibm},
                        Case{"polly", CallAnswer::Kind::error, field_error("engine")},
                        Case{"Windows-Native-TTS", CallAnswer::Kind::error, field_error("engine")}}) {
    CallAnswer a = call("get_tts_capabilities", R"({"request":{"engineId":")" + std::string(c.engine_id) + "\"}}");
    EXPECT_EQ(a.kind, c.kind) << c.engine_id;
    EXPECT_EQ(a.json, c.json) << c.engine_id;
  }
  // With a voice, the record is what that voice honours, under the same field names.
  struct VoiceCase {
    const char* engine_id;
    const char* voice_id;
    const char* expected;  // a part of the record
  };
  for (const VoiceCase& c : {VoiceCase{"amazon", "amazon:neural:Joanna", R"("supportsRate":true,"supportsPitch":false,)"},
                             VoiceCase{"amazon", "amazon:standard:Joanna", R"("supportsRate":true,"supportsPitch":true,)"},
                             VoiceCase{"google", "google:en-US-Chirp3-HD-Charon",
                                       R"("supportsPitch":false,"supportsVolume":true,"supportsSsml":false,)"},
                             VoiceCase{"openai", "openai:gpt-4o-mini-tts:alloy", R"("supportsRate":false,)"}}) {
    CallAnswer a = call("get_tts_capabilities", R"({"request":{"engineId":")" + std::string(c.engine_id) +
                                                    R"(","voiceId":")" + c.voice_id + "\"}}");
    ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << c.voice_id << a.json;
    EXPECT_NE(a.json.find(c.expected), std::string::npos) << c.voice_id << " " << a.json;
  }
}

TEST_F(EngineCommandsTest, DiscardPreviewDeletesOnlyAPreviewFile) {
  const auto previews = data_root / "temp" / "previews";
  std::filesystem::create_directories(previews);
  const std::string id = new_uuid_v4();
  testing::write_text(previews / (id + ".wav"), "RIFF");
  struct Case {
    std::string id;
    CallAnswer::Kind kind;
    std::string json;
  };
  for (const Case& c : {Case{id, CallAnswer::Kind::ok, "null"}, Case{id, CallAnswer::Kind::ok, "null"},
                        Case{"a/b", CallAnswer::Kind::error, field_error("identifier")},
                        Case{std::string(65, 'a'), CallAnswer::Kind::error, field_error("identifier")}}) {
    CallAnswer a = call_id("discard_preview", c.id);
    EXPECT_EQ(a.kind, c.kind) << c.id;
    EXPECT_EQ(a.json, c.json) << c.id;
  }
  EXPECT_FALSE(std::filesystem::exists(previews / (id + ".wav")));
}

TEST_F(EngineCommandsTest, JobAudioAnswersTheArtifactWithItsPeaks) {
  const std::string id = completed_job();
  CallAnswer a = call_id("get_job_audio", id);
  ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
  const std::string artifact_id = *text("SELECT id FROM job_artifacts WHERE job_id = ?1", {id});
  const auto path = data_root / "projects" / project_id / "generated" / (id + ".wav");
  const std::int64_t size = scalar("SELECT byte_size FROM job_artifacts WHERE job_id = ?1", {id});
  const std::int64_t created = scalar("SELECT created_at FROM job_artifacts WHERE job_id = ?1", {id});
  const std::string head = R"({"id":")" + artifact_id + R"(","jobId":")" + id + R"(","projectId":")" + project_id +
                           R"(","absolutePath":")" + std::filesystem::canonical(path).string() +
                           R"(","byteSize":)" + std::to_string(size) + R"(,"createdAt":)" +
                           std::to_string(created) + R"(,"format":"wav","waveformPeaks":[)";
  EXPECT_TRUE(a.json.starts_with(head)) << a.json;
  const std::string peaks = a.json.substr(head.size(), a.json.size() - head.size() - 2);
  EXPECT_EQ(std::count(peaks.begin(), peaks.end(), ',') + 1, 96) << peaks;
  EXPECT_NE(peaks.find("1.0"), std::string::npos);  // the loudest range
}

TEST_F(EngineCommandsTest, JobAudioIsNullForJobsThatAreNotCompleted) {
  const std::string queued = enqueue(request_of("Waiting."));
  scripted->push_chunk(ScriptedChunk::failing(native_speech_error()));
  const std::string failed = enqueue(request_of("Failing."));
  ASSERT_TRUE(transition_job_status(*database, queued, {JobStatus::queued}, JobStatus::cancelled, 0, std::nullopt,
                                    false));
  run_worker();
  ASSERT_EQ(job(failed).status, JobStatus::failed);
  // Even an artifact row does not make a cancelled job's file audible.
  exec("INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, sha256, created_at) "
       "VALUES ('x', '" + queued + "', 'audio', 'projects/" + project_id + "/generated/x.wav', 0, NULL, 1)");
  struct Case {
    std::string id;
    CallAnswer::Kind kind;
    std::string json;
  };
  for (const Case& c : {Case{queued, CallAnswer::Kind::ok, "null"}, Case{failed, CallAnswer::Kind::ok, "null"},
                        Case{new_uuid_v4(), CallAnswer::Kind::ok, "null"},
                        Case{std::string(65, 'a'), CallAnswer::Kind::error, field_error("identifier")},
                        Case{"job id", CallAnswer::Kind::error, field_error("identifier")}}) {
    CallAnswer a = call_id("get_job_audio", c.id);
    EXPECT_EQ(a.kind, c.kind) << c.id;
    EXPECT_EQ(a.json, c.json) << c.id;
  }
}

TEST_F(EngineCommandsTest, ProjectAudioAnswersTheNewestCompletedArtifact) {
  EXPECT_EQ(call_id("get_project_audio", project_id).json, "null");
  const std::string older = completed_job("First take.");
  const std::string newer = completed_job("Second take.");
  exec("UPDATE job_artifacts SET created_at = 100 WHERE job_id = '" + older + "'");
  exec("UPDATE job_artifacts SET created_at = 200 WHERE job_id = '" + newer + "'");
  CallAnswer a = call_id("get_project_audio", project_id);
  ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
  EXPECT_NE(a.json.find(R"("jobId":")" + newer + "\""), std::string::npos) << a.json;
  EXPECT_EQ(call_id("get_project_audio", new_uuid_v4()).json, "null");
  EXPECT_EQ(call_id("get_project_audio", "../x").json, field_error("identifier"));

  // The newest file gone: the answer is the file failure, not null.
  std::filesystem::remove(generated_folder() / (newer + ".wav"));
  a = call_id("get_project_audio", project_id);
  EXPECT_EQ(a.kind, CallAnswer::Kind::error);
  EXPECT_NE(a.json.find("filesystem_operation_failed"), std::string::npos) << a.json;
}

TEST(LoadAudioArtifact, FormatPeaksAndProjectFollowTheRow) {
  testing::TempFolder folder;
  const auto root = folder.path();
  const auto generated = root / "projects" / "p" / "generated";
  std::filesystem::create_directories(generated);
  std::ofstream(generated / "a.mp3", std::ios::binary) << "ID3\x04" << std::string(64, '\0');
  ScriptedWav loud;
  loud.data_bytes = 9600;
  const auto wav = build_scripted_wav(loud);
  std::ofstream(generated / "b.WAV", std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), wav.size());

  auto mp3 = load_audio_artifact(root, {"a", "j", std::nullopt, "projects/p/generated/a.mp3", 68, 5});
  ASSERT_TRUE(mp3.has_value()) << mp3.error();
  EXPECT_EQ(serialize_audio_artifact(*mp3),
            R"({"id":"a","jobId":"j","projectId":null,"absolutePath":")" +
                std::filesystem::canonical(generated / "a.mp3").string() +
                R"(","byteSize":68,"createdAt":5,"format":"mp3","waveformPeaks":[]})");

  auto upper = load_audio_artifact(root, {"b", "j", "p", "projects/p/generated/b.WAV", 1, 1});
  ASSERT_TRUE(upper.has_value()) << upper.error();
  EXPECT_EQ(upper->format, AudioFormat::wav);
  EXPECT_EQ(upper->waveform_peaks.size(), 96u);

  struct Case {
    const char* relative;
    const char* code;
  };
  for (const Case& c : {Case{"../outside.wav", kCodeValidationFailed}, Case{"projects/p/generated/a", kCodeValidationFailed},
                        Case{"projects/p/generated/missing.wav", kCodeFilesystemFailed}}) {
    auto r = load_audio_artifact(root, {"c", "j", "p", c.relative, 1, 1});
    ASSERT_FALSE(r.has_value()) << c.relative;
    EXPECT_STREQ(r.error().code, c.code) << c.relative;
  }
}

TEST_F(EngineCommandsTest, ExportConflictTokenServesOnce) {
  const std::string id = completed_job();
  const std::string artifact_id = *text("SELECT id FROM job_artifacts WHERE job_id = ?1", {id});
  const auto target = folder.path() / "Take.wav";
  testing::write_text(target, "old");
  auto register_pending = [&](std::int64_t expires_at) {
    auto token = register_pending_audio_export(*state, {artifact_id, target, expires_at, AudioFormat::wav});
    EXPECT_TRUE(token.has_value());
    return token.value_or("");
  };
  auto resolve = [&](const std::string& token, const char* choice) {
    return call("resolve_audio_export",
                R"({"request":{"conflictToken":")" + token + R"(","choice":")" + choice + "\"}}");
  };

  const std::string cancelled = register_pending(now_ms() + kPendingExportLifetimeMs);
  EXPECT_EQ(resolve(cancelled, "cancel").json, R"({"status":"cancelled","conflictToken":null,"fileName":null})");
  EXPECT_EQ(resolve(cancelled, "cancel").json, field_error("export_conflict"));
  EXPECT_EQ(resolve(register_pending(now_ms() - 1), "replace").json, field_error("export_conflict"));
  EXPECT_EQ(resolve("not a token", "replace").json, field_error("identifier"));
  EXPECT_EQ(testing::read_text(target), "old");

  CallAnswer replaced = resolve(register_pending(now_ms() + kPendingExportLifetimeMs), "replace");
  EXPECT_EQ(replaced.json, R"({"status":"completed","conflictToken":null,"fileName":"Take.wav"})");
  EXPECT_NE(testing::read_text(target), "old");
}

}  // namespace
}  // namespace taliven
