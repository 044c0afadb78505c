// End to end over the loopback bridge: the real program in serve mode with real espeak-ng speaks previews into
// temp/previews, and exports a finished job's audio through scripted save-dialog answers, conflicts included.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "application/temp_folder.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "ipc/dispatcher_serve_client.h"
#include "application/ids.h"
#include "infrastructure/database/database.h"
#include "platform/native_speech/native_speech.h"
#include "speech/text_preparation.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace taliven {
namespace {

using testing::HttpResult;
using testing::serve_data_root;
using testing::ServedProgram;
using testing::TempFolder;

// An installed espeak-ng voice as the page names it, English when there is one.
std::string espeak_voice_id() {
  auto voices = make_espeak_native_speech()->all_voices();
  if (!voices || voices->empty()) return "";
  for (const auto& voice : *voices) {
    if (voice.language.starts_with("en")) return std::string(kWindowsNativeEngineId) + ":" + voice.id;
  }
  return std::string(kWindowsNativeEngineId) + ":" + voices->front().id;
}

std::vector<std::string> working_files(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".taliven-")) found.push_back(entry.path().filename().string());
  }
  return found;
}

std::string preview_body(const std::string& voice, const std::string& text, std::uint32_t word_pause_ms = 0) {
  json request = {{"text", text}, {"voiceId", voice}, {"locale", "en-US"}, {"rate", 1},
                  {"pitch", 0},   {"volume", 1},      {"wordPauseMs", word_pause_ms}};
  return json{{"request", request}}.dump();
}

std::string field_of(const json& error) {
  if (error.contains("safeDetails") && error["safeDetails"].is_object()) {
    return error["code"].get<std::string>() + ":" + error["safeDetails"].value("field", "");
  }
  return error["code"].get<std::string>();
}

// The raw text of every value of the answer's "waveformPeaks" array.
std::vector<std::string> peak_texts(const std::string& body) {
  std::vector<std::string> texts;
  std::size_t at = body.find("\"waveformPeaks\":[");
  if (at == std::string::npos) return texts;
  at += 17;
  std::size_t end = body.find(']', at);
  std::string list = body.substr(at, end - at);
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    texts.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return texts;
}

// The text a 32-bit float takes in its shortest round-trip form.
std::string shortest_f32(const std::string& text) {
  float value = std::strtof(text.c_str(), nullptr);
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string shortest(buffer, end);
  // The writer keeps a fraction on whole numbers, as JSON readers of floats expect.
  if (shortest.find_first_of(".e") == std::string::npos) shortest += ".0";
  return shortest;
}

class PreviewServe : public ::testing::Test {
 protected:
  void SetUp() override {
    voice = espeak_voice_id();
    if (voice.empty()) GTEST_SKIP() << "espeak-ng has no voice";
    program = std::make_unique<ServedProgram>(xdg.path());
    ASSERT_NE(program->port(), 0) << program->banner();
  }
  TempFolder xdg;
  std::string voice;
  std::unique_ptr<ServedProgram> program;
};

TEST_F(PreviewServe, SpeaksIntoPreviewsWithPeaksAndLeavesNoWorkingFile) {
  HttpResult answer = program->post("preview_voice", preview_body(voice, "Hello there."));
  ASSERT_EQ(answer.status, 200) << answer.body;
  json artifact = json::parse(answer.body);
  EXPECT_TRUE(artifact["jobId"].is_null());
  EXPECT_TRUE(artifact["projectId"].is_null());
  EXPECT_EQ(artifact["format"], "wav");
  const fs::path file = artifact["absolutePath"].get<std::string>();
  const fs::path previews = serve_data_root(xdg) / "temp" / "previews";
  EXPECT_EQ(fs::canonical(file.parent_path()), fs::canonical(previews));
  EXPECT_EQ(file.filename().string(), artifact["id"].get<std::string>() + ".wav");
  EXPECT_EQ(artifact["byteSize"].get<std::int64_t>(), static_cast<std::int64_t>(fs::file_size(file)));
  EXPECT_TRUE(working_files(previews).empty());

  std::vector<std::string> peaks = peak_texts(answer.body);
  ASSERT_EQ(peaks.size(), 96u) << answer.body;
  bool any_sound = false;
  for (const std::string& peak : peaks) {
    EXPECT_EQ(peak, shortest_f32(peak));
    any_sound = any_sound || std::strtof(peak.c_str(), nullptr) > 0.0f;
  }
  EXPECT_TRUE(any_sound);
}

TEST_F(PreviewServe, WordPauseJoinsSegmentsWithASilenceAfterEach) {
  HttpResult plain = program->post("preview_voice", preview_body(voice, "Hello there"));
  HttpResult paused = program->post("preview_voice", preview_body(voice, "Hello there", 300));
  ASSERT_EQ(plain.status, 200) << plain.body;
  ASSERT_EQ(paused.status, 200) << paused.body;
  const fs::path previews = serve_data_root(xdg) / "temp" / "previews";
  EXPECT_TRUE(working_files(previews).empty());

  auto samples = testing::read_pcm16_samples(json::parse(paused.body)["absolutePath"].get<std::string>());
  auto plain_samples = testing::read_pcm16_samples(json::parse(plain.body)["absolutePath"].get<std::string>());
  // "Hello" and "there" spoken apart with 300 ms of silence (48 kHz) between them and none after the last word:
  // a run of at least the pause's zero samples with sound on both sides.
  constexpr std::size_t kPause = 300 * 48;
  ASSERT_GT(samples.size(), plain_samples.size() + kPause);
  std::size_t first_sound = 0;
  while (first_sound < samples.size() && samples[first_sound] == 0) ++first_sound;
  std::size_t last_sound = samples.size();
  while (last_sound > 0 && samples[last_sound - 1] == 0) --last_sound;
  std::size_t longest_inner_run = 0;
  for (std::size_t i = first_sound, run = 0; i < last_sound; ++i) {
    run = samples[i] == 0 ? run + 1 : 0;
    longest_inner_run = std::max(longest_inner_run, run);
  }
  EXPECT_GE(longest_inner_run, kPause);
  // No pause follows the last segment: what silence ends the file is the engine's own closing pause, as long as the
  // one that ends the plain preview.
  std::size_t plain_last_sound = plain_samples.size();
  while (plain_last_sound > 0 && plain_samples[plain_last_sound - 1] == 0) --plain_last_sound;
  EXPECT_LT(samples.size() - last_sound, plain_samples.size() - plain_last_sound + kPause);
}

TEST_F(PreviewServe, RefusalsBeforeAnyFile) {
  struct Case {
    std::string body;
    std::string expected;
  };
  json base = json::parse(preview_body(voice, "Hi."));
  auto with = [&](const char* key, json value) {
    json b = base;
    b["request"][key] = std::move(value);
    return b.dump();
  };
  const std::vector<Case> cases = {
      {with("text", " \n\t "), "validation_failed:preview_text"},
      {with("text", std::string(10001, 'a')), "validation_failed:preview_text"},
      {with("locale", "en_US"), "validation_failed:locale"},
      {with("projectId", "no/such"), "validation_failed:identifier"},
      {with("projectId", "missing-project"), "validation_failed:project"},
      {with("rate", 3), "validation_failed:synthesis"},
      {with("voiceId", "windows-native-tts:no-such-voice"), "voice_not_installed"},
      {with("engineId", "nowhere"), "validation_failed:engine"},
  };
  for (const Case& c : cases) {
    HttpResult answer = program->post("preview_voice", c.body);
    EXPECT_EQ(answer.status, 400) << c.expected;
    if (answer.status == 400) {
      EXPECT_EQ(field_of(json::parse(answer.body)), c.expected) << answer.body;
    }
  }
  EXPECT_TRUE(fs::is_empty(serve_data_root(xdg) / "temp" / "previews"));
}

// ---- export ----

std::string ffprobe_format(const fs::path& file) {
  std::string command = "ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 '" +
                        file.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A completed job with one WAV artifact, stored through the repositories next to the running program.
std::string insert_finished_artifact(const fs::path& root, fs::path& artifact_file) {
  auto opened = open_database(root / "taliven.sqlite3");
  EXPECT_TRUE(opened.has_value());
  if (!opened) return "";
  Database database = std::move(*opened);
  const std::string project_id = new_uuid_v4();
  const std::string job_id = new_uuid_v4();
  const std::string artifact_id = new_uuid_v4();
  {
    auto lock = lock_database(database);
    EXPECT_TRUE(lock.has_value());
    EXPECT_TRUE((*lock)->execute_batch("INSERT INTO projects(id, project_type, title, status, locale, created_at, "
                                       "updated_at) VALUES ('" + project_id + "', 'tts_document', 'Take', 'active', "
                                       "'en-US', 1, 1)")
                    .has_value());
  }
  SynthesisRequest request;
  request.project_id = project_id;
  request.text = "Take one.";
  request.voice_id = "windows-native-tts:x";
  request.engine_id = kWindowsNativeEngineId;
  JobRecord job;
  job.id = job_id;
  job.project_id = project_id;
  job.label = "Take";
  job.total_units = 1;
  job.updated_at = now_ms();
  EXPECT_TRUE(enqueue_synthesis_job(database, job, "{}", request).has_value());
  EXPECT_TRUE(transition_job_status(database, job_id, {JobStatus::queued}, JobStatus::running, 0, std::nullopt, false));
  const std::string relative = "projects/" + project_id + "/generated/" + job_id + ".wav";
  artifact_file = root / relative;
  fs::create_directories(artifact_file.parent_path());
  testing::write_bytes(artifact_file, testing::wav_pcm16(1, 48000, testing::tone16(4800, 440, 0.5)));
  {
    auto lock = lock_database(database);
    EXPECT_TRUE(lock.has_value());
    EXPECT_TRUE((*lock)->execute("INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, "
                                 "sha256, created_at) VALUES (?1, ?2, 'audio', ?3, ?4, ?5, ?6)",
                                 {artifact_id, job_id, relative, static_cast<std::int64_t>(fs::file_size(artifact_file)),
                                  std::string(64, '0'), now_ms()})
                    .has_value());
  }
  EXPECT_TRUE(transition_job_status(database, job_id, {JobStatus::running}, JobStatus::completed, 1, std::nullopt,
                                    false));
  return artifact_id;
}

std::string export_body(const std::string& artifact_id, const std::string& format) {
  return json{{"request", {{"artifactId", artifact_id}, {"suggestedName", "Take"}, {"targetFormat", format}}}}.dump();
}

TEST(ExportServe, ScriptedDialogAnswersCancelCompleteAndConflicts) {
  TempFolder xdg;
  TempFolder out;
  const fs::path wav = out.path() / "take.wav";
  // One answer per dialog, in the order the calls below open them.
  std::vector<std::string> lines = {"null"};
  for (const char* name : {"take.wav", "take.ogg", "take.webm", "take.mp4", "take.wav", "take.wav", "take.wav"}) {
    lines.push_back(json((out.path() / name).string()).dump());
  }
  std::string answers;
  for (const auto& line : lines) answers += line + "\n";
  testing::write_text(xdg.path() / "answers.txt", answers);
  testing::ProgramOptions options;
  options.extra_arguments = {"--dialog-answers", (xdg.path() / "answers.txt").string()};
  ServedProgram program(xdg.path(), options);
  ASSERT_NE(program.port(), 0) << program.banner();
  ASSERT_EQ(program.post("get_job_audio", R"({"request":{"id":"none"}})").status, 200);  // set up

  fs::path artifact_file;
  const std::string artifact_id = insert_finished_artifact(serve_data_root(xdg), artifact_file);
  ASSERT_FALSE(artifact_id.empty());
  auto begin = [&](const std::string& id, const std::string& format) {
    HttpResult r = program.post("begin_audio_export", export_body(id, format));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json::parse(r.body.empty() ? "null" : r.body);
  };

  // Refused before the dialog: the first scripted answer is still there for the next call.
  HttpResult unknown = program.post("begin_audio_export", export_body("no-such-artifact", "wav"));
  ASSERT_EQ(unknown.status, 400);
  EXPECT_EQ(field_of(json::parse(unknown.body)), "validation_failed:artifact");

  EXPECT_EQ(begin(artifact_id, "wav"), json::parse(R"({"status":"cancelled","conflictToken":null,"fileName":null})"));
  EXPECT_EQ(begin(artifact_id, "wav"), json::parse(R"({"status":"completed","conflictToken":null,"fileName":"take.wav"})"));
  EXPECT_EQ(testing::read_bytes(wav), testing::read_bytes(artifact_file));
  struct Converted {
    const char* format;
    const char* probed;  // ffprobe's format name
  };
  for (const Converted& c : {Converted{"ogg", "ogg"}, Converted{"webm", "matroska,webm"},
                             Converted{"mp4", "mov,mp4,m4a,3gp,3g2,mj2"}}) {
    const std::string name = std::string("take.") + c.format;
    json done = begin(artifact_id, c.format);
    EXPECT_EQ(done["status"], "completed") << done;
    EXPECT_EQ(done["fileName"], name);
    EXPECT_EQ(ffprobe_format(out.path() / name), c.probed);
  }

  // The existing take.wav three times: each a conflict with its own token, settled three ways.
  auto conflict = [&]() {
    json parked = begin(artifact_id, "wav");
    EXPECT_EQ(parked["status"], "conflict") << parked;
    EXPECT_TRUE(parked["fileName"].is_null());
    std::string token = parked["conflictToken"].is_string() ? parked["conflictToken"].get<std::string>() : "";
    EXPECT_EQ(token.size(), 36u);
    return token;
  };
  auto resolve = [&](const std::string& token, const char* choice) {
    return program.post("resolve_audio_export",
                        json{{"request", {{"conflictToken", token}, {"choice", choice}}}}.dump());
  };
  HttpResult replaced = resolve(conflict(), "replace");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(json::parse(replaced.body)["fileName"], "take.wav");
  EXPECT_EQ(testing::read_bytes(wav), testing::read_bytes(artifact_file));

  HttpResult both = resolve(conflict(), "keep_both");
  ASSERT_EQ(both.status, 200) << both.body;
  json kept = json::parse(both.body);
  EXPECT_EQ(kept["status"], "completed");
  ASSERT_TRUE(kept["fileName"].is_string());
  EXPECT_NE(kept["fileName"], "take.wav");
  EXPECT_EQ(testing::read_bytes(out.path() / kept["fileName"].get<std::string>()), testing::read_bytes(artifact_file));

  const std::string token = conflict();
  HttpResult cancelled = resolve(token, "cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(json::parse(cancelled.body), json::parse(R"({"status":"cancelled","conflictToken":null,"fileName":null})"));
  HttpResult again = resolve(token, "replace");
  ASSERT_EQ(again.status, 400);
  EXPECT_EQ(field_of(json::parse(again.body)), "validation_failed:export_conflict");

  // The queue is used up: a further dialog counts as dismissed.
  EXPECT_EQ(begin(artifact_id, "wav")["status"], "cancelled");
}

}  // namespace
}  // namespace taliven
