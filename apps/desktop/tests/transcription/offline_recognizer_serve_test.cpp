// The offline recogniser over the serve-mode bridge: the release program, which has none, refuses every
// offline path; the harness with the fake recogniser program runs a microphone session to its interruption,
// recognises desktop audio (played into a private PulseAudio daemon) chunk by chunk and imports a file through
// the per-file script.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <regex>
#include <thread>

#include "application/temp_folder.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "ipc/dispatcher_serve_client.h"
#include "platform/audio_capture/private_pulse.h"

namespace taliven {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempFolder;

class OfflineRecognizerServe : public ::testing::Test {
 protected:
  void start(testing::ProgramOptions options, const std::string& project_type = "stt_live") {
    program_.reset();  // one program per data folder: the last one ends before the next starts
    program_ = std::make_unique<testing::ServedProgram>(folder_.path() / "xdg", options);
    ASSERT_NE(program_->port(), 0);
    auto project = post("create_project", {{"request", {{"projectType", project_type}, {"title", "Talk"}, {"locale", "en"}}}});
    project_ = project["id"];
  }
  // Starts the harness with the fake recogniser: en-US installed, these continuous and per-file steps.
  void start_with_fake(const std::vector<std::string>& continuous, const std::vector<std::string>& per_file,
                       const std::vector<std::filesystem::path>& dialog_files = {},
                       const std::string& project_type = "stt_live",
                       const testing::ProgramOptions& base = {}) {
    json layer = {{"program", TALIVEN_FAKE_RECOGNIZER_PATH},
                  {"scripts", {{"installed", {"out:en-US\n"}}, {"continuous", continuous}, {"recognizeFile", per_file}}}};
    testing::write_text(folder_.path() / "recognizer.json", layer.dump());
    std::string answers;
    for (const auto& file : dialog_files) answers += json(file.string()).dump() + "\n";
    testing::write_text(folder_.path() / "answers.txt", answers);
    testing::ProgramOptions options = base;
    options.extra_arguments = {"--offline-recognizer", (folder_.path() / "recognizer.json").string(),
                               "--dialog-answers", (folder_.path() / "answers.txt").string()};
    start(options, project_type);
  }

  json post(const std::string& command, const json& body, int status = 200) {
    auto result = program_->post(command, body.dump());
    EXPECT_EQ(result.status, status) << command << " " << result.body;
    return json::parse(result.body, nullptr, false);
  }
  json start_live(const std::string& device = "system-default", bool raw_recording = false) {
    return {{"request", {{"projectId", project_}, {"locale", "en-US"}, {"inputDeviceId", device},
                         {"rawRecordingEnabled", raw_recording}, {"speakerCount", 1}}}};
  }

  TempFolder folder_;
  std::unique_ptr<testing::ServedProgram> program_;
  std::string project_;
};

TEST_F(OfflineRecognizerServe, TheReleaseProgramHasNoOfflineRecogniser) {
  testing::ProgramOptions options;
  options.program = TALIVEN_BINARY_PATH;
  start(options);
  json capability = post("get_stt_capability", {{"request", {{"locale", "en-US"}}}});
  EXPECT_EQ(capability["available"], false);
  EXPECT_EQ(capability["locales"], json::array());
  EXPECT_EQ(capability["reasonCode"], "offline_locale_not_installed");
  for (const auto& [command, body] : std::vector<std::pair<std::string, json>>{
           {"start_live_stt", start_live()},
           {"list_audio_input_devices", {{"locale", "en-US"}}},
           {"test_audio_input", {{"locale", "en-US"}}}}) {
    auto answer = program_->post(command, body.dump());
    EXPECT_NE(answer.status, 200) << command;
    EXPECT_NE(answer.body.find("offline_locale_not_installed"), std::string::npos) << command << " " << answer.body;
  }
}

TEST_F(OfflineRecognizerServe, AMicrophoneSessionCommitsUntilItsRecogniserCrashes) {
  // The recogniser crashes once the test has seen its segment and made this file.
  const auto go = folder_.path() / "go";
  start_with_fake({"out:{\"kind\":\"ready\"}\n", "out:{\"kind\":\"interim\",\"text\":\"hel\"}\n",
                   "segment:1500:700:hello", "await:" + go.string(), "crash"},
                  {});
  const int interims = testing::open_event_stream(*program_);
  const int segments = testing::open_event_stream(*program_);
  const int sessions = testing::open_event_stream(*program_);
  ASSERT_GE(sessions, 0);
  json session = post("start_live_stt", start_live());
  const std::string id = session["id"];

  auto interim = testing::read_events(interims, "stt-interim", [](const std::string&) { return true; });
  ASSERT_EQ(interim.size(), 1u);
  EXPECT_EQ(interim[0], R"({"sessionId":")" + id + R"(","text":"hel","startMs":0})");
  auto segment = testing::read_events(segments, "stt-segment", [](const std::string&) { return true; });
  ASSERT_EQ(segment.size(), 1u);
  EXPECT_EQ(json::parse(segment[0])["startMs"], 1500);
  EXPECT_EQ(json::parse(segment[0])["endMs"], 2200);
  testing::write_text(go, "");
  auto ended = testing::read_events(
      sessions, "stt-session", [](const std::string& d) { return d.find("recording_interrupted") != std::string::npos; });
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(json::parse(ended.back())["state"], "recoverable");
  for (int fd : {interims, segments, sessions}) ::close(fd);
}

// Desktop audio has no continuous recogniser: the capture is cut into 4000 ms chunk files, each recognised by
// the per-file script, whose segments land at their chunk's offset.
TEST_F(OfflineRecognizerServe, DesktopAudioIsRecognisedChunkByChunk) {
  std::unique_ptr<testing::PrivatePulse> pulse;
  if (auto reason = testing::private_pulse_skip_reason(pulse, folder_.path() / "pulse")) GTEST_SKIP() << *reason;
  testing::ProgramOptions options;
  options.environment = pulse->client_environment();
  // Two segments a file: one at 250 ms into it, and one naming the file it was given.
  start_with_fake({}, {R"(out:{"text":"desk","confidence":0.5,"startMs":250,"durationMs":500}\n)",
                       "env-segment:TALIVEN_STT_WAVE"},
                  {}, "stt_live", options);
  const int segments = testing::open_event_stream(*program_);
  ASSERT_GE(segments, 0);
  const auto played = folder_.path() / "played.wav";
  ASSERT_EQ(std::system(("espeak-ng -w " + testing::shell_quote(played.string()) +
                         " 'The desktop keeps talking about the weather, the river and the market.'")
                            .c_str()),
            0);

  json session = post("start_live_stt", start_live("desktop-default", true));
  ASSERT_EQ(session["state"], "recording") << session.dump();
  const std::string id = session["id"];
  std::atomic<bool> playing{true};
  std::thread player([&] {
    while (playing.load()) pulse->run("paplay --device=desk " + testing::shell_quote(played.string()));
  });
  std::vector<json> heard;
  testing::read_events(
      segments, "stt-segment",
      [&](const std::string& data) {
        heard.push_back(json::parse(data));
        return heard.size() == 4;  // two chunks
      });
  playing.store(false);
  player.join();
  ::close(segments);
  ASSERT_EQ(heard.size(), 4u) << json(heard).dump();

  // Raw recording keeps the chunk files in the project's recordings.
  const auto recordings = folder_.path() / "xdg" / "com.brimcote.taliven" / "TalivenData" / "projects" / project_ /
                          "recordings" / id;
  std::int64_t previous = -1;
  for (std::size_t i = 0; i < heard.size(); i += 2) {
    const json& said = heard[i];
    const std::int64_t offset = said["startMs"].get<std::int64_t>() - 250;
    SCOPED_TRACE(offset);
    EXPECT_EQ(offset % 4000, 0);
    EXPECT_GT(offset, previous);
    previous = offset;
    EXPECT_EQ(said["editedText"], "desk");
    EXPECT_EQ(said["endMs"], offset + 750);
    // The file handed to the script: this chunk's, 4000 ms of the sink's audio.
    const std::filesystem::path wave = heard[i + 1]["editedText"].get<std::string>();
    EXPECT_EQ(wave.parent_path(), recordings);
    EXPECT_TRUE(std::regex_match(wave.filename().string(),
                                 std::regex("desktop-" + std::to_string(offset) + "-[0-9a-f-]{36}\\.wav")))
        << wave;
    const auto bytes = testing::read_bytes(wave);
    ASSERT_GE(bytes.size(), 44u);
    auto field = [&](std::size_t at, int size) {
      std::uint64_t value = 0;
      for (int k = size - 1; k >= 0; --k) value = value << 8 | bytes[at + static_cast<std::size_t>(k)];
      return value;
    };
    const std::uint64_t bytes_per_second = field(22, 2) * 2 * field(24, 4);
    ASSERT_GT(bytes_per_second, 0u);
    EXPECT_EQ(field(40, 4) * 1000 / bytes_per_second, 4000u);
  }
  EXPECT_EQ(post("stop_live_stt", {{"request", {{"sessionId", id}}}})["state"], "completed");
}

TEST_F(OfflineRecognizerServe, AnImportIsRecognisedThroughThePerFileScript) {
  const auto wav = folder_.path() / "talk.wav";
  testing::write_bytes(wav, testing::wav_pcm16(1, 16000, std::vector<std::int16_t>(16000, 1000)));
  start_with_fake({}, {"env-segment:TALIVEN_STT_LOCALE"}, {wav}, "stt_import");
  json body = {{"request", {{"projectId", project_}}}, {"locale", "en-US"}, {"speakerCount", 1}};
  json summary = post("import_media_for_transcription", body);
  EXPECT_EQ(summary["segmentCount"], 1);
}

}  // namespace
}  // namespace taliven
