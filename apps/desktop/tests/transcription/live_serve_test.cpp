// Live sessions end to end: the harness in serve mode against a private PulseAudio daemon, with a null sink
// "desk" as the default output and a FIFO-fed pipe source as the default microphone; espeak-ng speech is
// written into the FIFO or played into "desk". The harness's echo recogniser stands in for whisper.cpp, except
// where a test runs the real engine on the crafted model.
// Skipped, with the reason, where no PulseAudio daemon can be started.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "application/temp_folder.h"
#include "infrastructure/whisper/whisper.h"
#include "infrastructure/whisper/whisper_fixtures.h"
#include "ipc/dispatcher_serve_client.h"
#include "platform/audio_capture/private_pulse.h"

namespace taliven {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::FifoFeeder;
using testing::PrivatePulse;
using testing::run_capture;
using testing::shell_quote;
using testing::TempFolder;

// espeak-ng speech as 16 kHz mono signed 16-bit samples.
std::string speech_pcm(const std::string& words) {
  return run_capture("espeak-ng --stdout " + shell_quote(words) +
                     " | sox -t wav - -t raw -r 16000 -c 1 -e signed-integer -b 16 - 2>/dev/null")
      .second;
}

// The server-sent events of the bridge, read on a thread of their own.
class EventLog {
 public:
  explicit EventLog(testing::ServedProgram& program) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(program.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.port()) +
                                "\r\nCookie: taliven_token=" + program.token() + "\r\n\r\n";
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] { read(); });
  }
  ~EventLog() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  std::vector<json> named(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& [n, data] : events_) {
      if (n == name) out.push_back(json::parse(data));
    }
    return out;
  }

 private:
  void read() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = buffer.find("\n\n")) != std::string::npos) {
        std::string frame = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        std::smatch m;
        if (std::regex_search(frame, m, std::regex("event: ([a-z-]+)\ndata: (.*)"))) {
          std::lock_guard lock(mutex_);
          events_.emplace_back(m[1], m[2]);
        }
      }
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class LiveServe : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // the FIFO's reader goes away when its source is unloaded
    if (auto reason = testing::private_pulse_skip_reason(pulse_, folder_.path() / "pulse")) GTEST_SKIP() << *reason;

    const fs::path models = folder_.path() / "xdg" / "com.brimcote.taliven" / "TalivenData" / "models" / "stt";
    fs::create_directories(models);
    testing::ProgramOptions options;
    options.environment = pulse_->client_environment();
    if (release_program_) {
      // The release catalogue's first model, selected: a file of its length (the selection checks no more).
      const SttCatalogue catalogue = release_stt_catalogue();
      const SttModel& entry = catalogue.models.front();
      std::ofstream(models / entry.file_name, std::ios::binary).close();
      fs::resize_file(models / entry.file_name, entry.byte_size);
      testing::write_text(models / "active-model", entry.id);
      options.program = TALIVEN_BINARY_PATH;
    } else {
      // The echo recogniser by default; the crafted Whisper model through the real engine where asked.
      const std::string model =
          echo_recognizer_ ? std::string("synthetic model bytes") : testing::make_whisper_test_model({});
      const fs::path catalogue_file = folder_.path() / "catalogue.json";
      testing::write_text(catalogue_file, testing::serve_stt_catalogue({{"base-en-q5", &model}}).dump());
      testing::write_binary(models / "ggml-base.en-q5_1.bin", model);
      options.extra_arguments = {"--stt-catalogue", catalogue_file};
      if (echo_recognizer_) options.extra_arguments.push_back("--stt-echo-recognizer");
    }
    program_ = std::make_unique<testing::ServedProgram>(folder_.path() / "xdg", options);
    ASSERT_NE(program_->port(), 0);
    if (!release_program_) call("select_stt_model", {{"request", {{"modelId", "base-en-q5"}}}});
    json project = call("create_project", {{"request", {{"projectType", "stt_live"}, {"title", "Live"}, {"locale", "en-US"}}}});
    project_ = project["id"];
    events_ = std::make_unique<EventLog>(*program_);
  }

  json call(const std::string& command, const json& body, int expected_status = 200) {
    auto result = program_->post(command, body.dump());
    EXPECT_EQ(result.status, expected_status) << command << " " << result.body;
    return json::parse(result.body, nullptr, false);
  }
  json start(const std::string& device, int speakers, int expected_status = 200) {
    return call("start_live_stt", {{"request",
                                    {{"projectId", project_},
                                     {"locale", "en-US"},
                                     {"inputDeviceId", device},
                                     {"rawRecordingEnabled", false},
                                     {"speakerCount", speakers}}}},
                expected_status);
  }
  json session_call(const std::string& command, const std::string& id) {
    return call(command, {{"request", {{"sessionId", id}}}});
  }
  fs::path chunk_folder(const std::string& id) {
    return folder_.path() / "xdg" / "com.brimcote.taliven" / "TalivenData" / "cache" / "stt-live" / id;
  }
  // The largest chunk offset in the folder, or -1.
  std::int64_t latest_chunk(const std::string& id) {
    std::int64_t latest = -1;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(chunk_folder(id), ec)) {
      std::smatch m;
      const std::string name = e.path().filename().string();
      if (std::regex_match(name, m, std::regex("desktop-([0-9]+)-[0-9a-f-]{36}\\.wav"))) {
        latest = std::max<std::int64_t>(latest, std::stoll(m[1]));
      }
    }
    return latest;
  }
  std::size_t segments_of(const std::string& id) {
    std::size_t n = 0;
    for (const json& s : events_->named("stt-segment")) n += s["sessionId"] == id;
    return n;
  }

  bool echo_recognizer_ = true;
  bool release_program_ = false;
  TempFolder folder_;
  std::unique_ptr<PrivatePulse> pulse_;
  std::unique_ptr<testing::ServedProgram> program_;
  std::unique_ptr<EventLog> events_;
  std::string project_;
};

TEST_F(LiveServe, MicrophoneThenDesktopAudioWithPauseResumeAndStop) {
  const std::string speech = speech_pcm("The quick brown fox jumps over the lazy dog, again and again.");
  ASSERT_GT(speech.size(), 32000u);
  FifoFeeder feeder(pulse_->fifo(), speech);
  json session = start("system-default", 2);
  const std::string id = session["id"];
  EXPECT_EQ(session["state"], "recording");
  ASSERT_TRUE(wait_until([&] { return segments_of(id) >= 2; }));
  auto segments = events_->named("stt-segment");
  EXPECT_LT(segments[0]["startMs"].get<std::int64_t>(), segments[1]["startMs"].get<std::int64_t>());
  EXPECT_GE(latest_chunk(id), 0);  // two speakers: the chunk files stay

  EXPECT_EQ(session_call("pause_live_stt", id)["state"], "paused");
  const std::int64_t paused_at = latest_chunk(id);
  EXPECT_EQ(session_call("resume_live_stt", id)["state"], "recording");
  ASSERT_TRUE(wait_until([&] { return latest_chunk(id) > paused_at; }));

  // The desktop audio: espeak-ng played into "desk", captured from its monitor.
  const fs::path played = folder_.path() / "played.wav";
  ASSERT_TRUE(run_capture("espeak-ng -w " + shell_quote(played) + " 'Now the desktop speaks for a while, on and on.'").first);
  const std::size_t before_switch = events_->named("stt-session").size();
  json switched = call("switch_live_stt_source", {{"request", {{"sessionId", id}, {"inputDeviceId", "desktop-default"}}}});
  EXPECT_EQ(switched["inputDeviceId"], "desktop-default");
  EXPECT_EQ(switched["state"], "recording");
  EXPECT_TRUE(wait_until([&] { return events_->named("stt-session").size() == before_switch + 1; }));
  const std::size_t before_desktop = segments_of(id);
  std::thread player([&] {
    for (int i = 0; i < 3; ++i) pulse_->run("paplay --device=desk " + shell_quote(played));
  });
  const bool desktop_heard = wait_until([&] { return segments_of(id) > before_desktop; });
  player.join();
  EXPECT_TRUE(desktop_heard);

  json stopped = session_call("stop_live_stt", id);
  EXPECT_EQ(stopped["state"], "completed");
  EXPECT_EQ(stopped["diarizationState"], "running");
  ASSERT_TRUE(wait_until([&] {
    auto sessions = events_->named("stt-session");
    return !sessions.empty() && sessions.back()["diarizationState"] == "failed";
  }));
  EXPECT_EQ(events_->named("stt-session").back()["diarizationErrorCode"], "diarization_model_missing");
}

TEST_F(LiveServe, AKilledSourceFailsTheSessionAndNoSinkRefusesDesktopAudio) {
  FifoFeeder feeder(pulse_->fifo(), speech_pcm("Hello there, this is the microphone."));
  json session = start("system-default", 1);
  const std::string id = session["id"];
  ASSERT_TRUE(wait_until([&] { return segments_of(id) >= 1; }));
  ASSERT_TRUE(pulse_->run("pactl unload-module " + pulse_->mic_module()));
  ASSERT_TRUE(wait_until([&] { return !events_->named("stt-session").empty(); }));
  auto sessions = events_->named("stt-session");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["state"], "failed");
  EXPECT_EQ(sessions[0]["lastErrorCode"], "desktop_audio_capture_failed");

  // Other sessions' chunk folders: the refused start made its own before it looked for the device.
  const auto others = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(chunk_folder(id).parent_path(), ec)) n += e.path().filename() != id;
    return n;
  };
  const std::size_t before = others();
  ASSERT_TRUE(pulse_->run("pactl unload-module module-null-sink"));
  json refused = start("desktop-default", 1, 400);
  EXPECT_EQ(refused["code"], "desktop_audio_output_unavailable");
  EXPECT_EQ(others(), before + 1);
}

class LiveServeWhisper : public LiveServe {
 protected:
  LiveServeWhisper() { echo_recognizer_ = false; }
};

TEST_F(LiveServeWhisper, MicrophoneSpeechIsRecognisedByTheSelectedModel) {
  FifoFeeder feeder(pulse_->fifo(), speech_pcm("Speech for the real engine, read again and again."));
  json session = start("system-default", 1);
  const std::string id = session["id"];
  // The real engine on a loaded machine can take tens of seconds a chunk: it is waited for.
  ASSERT_TRUE(wait_until([&] { return segments_of(id) >= 2; }));
  // The crafted model's one segment for any speech, placed at its chunk's offset on the session's timeline.
  auto segments = events_->named("stt-segment");
  for (const json& segment : segments) EXPECT_EQ(segment["editedText"], "w1000 w2000 w3000") << segment;
  const std::int64_t first = segments[0]["startMs"], second = segments[1]["startMs"];
  EXPECT_EQ(first % 2000, 0);
  EXPECT_GE(second - first, 2000);
  EXPECT_EQ(session_call("stop_live_stt", id)["state"], "completed");
}

// The release program, as installed, with a model selected: the device commands measure the daemon's default
// source each time they are asked.
class LiveServeRelease : public LiveServe {
 protected:
  LiveServeRelease() { release_program_ = true; }
};

TEST_F(LiveServeRelease, DeviceCommandsReportTheDefaultSourcesFormat) {
  struct Case {
    const char* source;
    std::string make_default;  // pactl lines run first
    int channels;
    int rate;
  };
  const std::string stereo_fifo = shell_quote((folder_.path() / "pulse" / "stereo.fifo").string());
  const std::vector<Case> cases = {
      {"the pipe source", "", 1, 16000},
      {"a stereo source at 44.1 kHz made the default",
       ("pactl load-module module-pipe-source source_name=stereo file=" + stereo_fifo +
        " format=s16le rate=44100 channels=2 >/dev/null && pactl set-default-source stereo"),
       2, 44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    if (!c.make_default.empty()) {
      ASSERT_TRUE(pulse_->run(c.make_default));
    }
    const json expected = {{"id", "system-default"}, {"label", "System default microphone"}, {"isDefault", true},
                           {"channels", c.channels}, {"sampleRate", c.rate}};
    EXPECT_EQ(call("list_audio_input_devices", {{"locale", "en-US"}}), json::array({expected}));
    EXPECT_EQ(call("test_audio_input", {{"locale", "en-US"}}), expected);
  }
}

}  // namespace
}  // namespace taliven
