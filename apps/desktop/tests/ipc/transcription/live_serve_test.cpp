// Live sessions end to end: the harness in serve mode against a private PulseAudio daemon, with a null sink
// "desk" as the default output and a FIFO-fed pipe source as the default microphone; espeak-ng speech is
// written into the FIFO or played into "desk". The harness's echo recogniser stands in for whisper.cpp.
// Skipped, with the reason, where no PulseAudio daemon can be started.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "application/temp_folder.h"
#include "infrastructure/whisper/whisper_fixtures.h"
#include "ipc/dispatcher_serve_client.h"

namespace taliven {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::TempFolder;

// Speech goes from FifoFeeder through the FIFO and the private daemon into the served program,
// which reports segments and session states as server-sent events. EventLog gathers these on its
// own thread, and the tests poll it with wait_until while they steer the session by HTTP commands
// and look at the chunk files on disk. LiveServe must bring the parts up in order: daemon, model
// and catalogue files, program, project, event log. Both tests have the DISABLED_ prefix, so
// googletest runs them only when told to include disabled tests.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The output of a command line, and whether it succeeded.
std::pair<bool, std::string> run_capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {false, out};
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // Success means exit status 0 of the shell; for a pipeline that is normally the status of its
  // last command alone.
  return {::pclose(pipe) == 0, out};
}

// A PulseAudio daemon of this test alone, in its own runtime folder.
class PrivatePulse {
 public:
  explicit PrivatePulse(const fs::path& dir) : dir_(dir), runtime_(dir / "run"), fifo_(dir / "mic.fifo") {
    fs::create_directories(runtime_);
    // Replacing the mode drops whatever group and other bits the umask left, as a runtime folder
    // must belong to its owner alone.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    // This prefix goes before each command, so that pactl and paplay find this daemon through the
    // same runtime folder.
    env_ = "XDG_RUNTIME_DIR=" + shell_quote(runtime_) + " HOME=" + shell_quote(dir_) + " ";
    // With -n the default script is not loaded, so "desk" is the only sink asked for, and the idle
    // time of -1 keeps the daemon alive while no client is connected.
    started_ = run("pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n "
                   "--load=module-native-protocol-unix --load='module-null-sink sink_name=desk' 2>/dev/null");
    if (!started_) return;
    // The format must match what speech_pcm produces, since a raw FIFO carries no header to tell
    // the rate or sample size.
    auto [ok, index] = run_capture(env_ + "pactl load-module module-pipe-source source_name=mic file=" +
                                   shell_quote(fifo_) + " format=s16le rate=16000 channels=1");
    // pactl prints the index of the new module; it is kept without its newline so that a test can
    // unload just this source.
    mic_module_ = index.substr(0, index.find('\n'));
    ready_ = ok && run("pactl set-default-sink desk") && run("pactl set-default-source mic");
  }
  ~PrivatePulse() {
    // Depends on started_ and not ready_: a daemon that came up but failed a later step must still
    // be ended.
    if (started_) run("pulseaudio --kill");
  }

  bool ready() const { return ready_; }
  bool run(const std::string& command) { return std::system((env_ + command).c_str()) == 0; }
  const fs::path& runtime() const { return runtime_; }
  const fs::path& fifo() const { return fifo_; }
  const std::string& mic_module() const { return mic_module_; }

 private:
  fs::path dir_, runtime_, fifo_;
  std::string env_;
  std::string mic_module_;
  bool started_ = false;
  bool ready_ = false;
};

// espeak-ng speech as 16 kHz mono signed 16-bit samples.
std::string speech_pcm(const std::string& words) {
  // Errors are not reported here; a missing tool shows only as empty or short output, so a caller
  // that depends on the length checks it.
  return run_capture("espeak-ng --stdout " + shell_quote(words) +
                     " | sox -t wav - -t raw -r 16000 -c 1 -e signed-integer -b 16 - 2>/dev/null")
      .second;
}

// Writes speech into the FIFO at real pace, over and over, until stopped.
class FifoFeeder {
 public:
  // The path is captured by value because the thread outlives the constructor's reference
  // parameter.
  FifoFeeder(const fs::path& fifo, std::string pcm) : pcm_(std::move(pcm)) {
    thread_ = std::thread([this, fifo] {
      // A non-blocking open for writing fails at once when nobody reads the FIFO, where a blocking
      // one would hang the thread. Blocking mode is restored next, so that writes wait for room.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, 0);
      // 16000 samples a second of 2 bytes make 32000 bytes a second, so 640 bytes last 20 ms.
      constexpr std::size_t kBlock = 640;  // 20 ms
      auto next = std::chrono::steady_clock::now();
      // Only whole blocks are used, and the speech must hold at least one. With 100000 bytes the
      // last 160 are left out and the offset wraps to 0 at 99840, so no write runs past the end.
      for (std::size_t at = 0; !stop_.load(); at = (at + kBlock) % (pcm_.size() - pcm_.size() % kBlock)) {
        // Fails once the source is unloaded; this relies on SetUp ignoring SIGPIPE, which would
        // otherwise end the test process.
        if (::write(fd, pcm_.data() + at, kBlock) < 0) break;
        // The next time is counted from the schedule and not from now, so late wake-ups do not add
        // up to a slower pace.
        next += 20ms;
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
  }
  ~FifoFeeder() {
    // The flag must be set before the join, or the loop would keep feeding and the join would not
    // return.
    stop_.store(true);
    thread_.join();
  }

 private:
  std::string pcm_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The server-sent events of the bridge, read on a thread of their own.
class EventLog {
 public:
  explicit EventLog(testing::ServedProgram& program) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(program.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without a connection no reader thread is started and the log stays empty, so the waits on it
    // run out.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.port()) +
                                "\r\nCookie: taliven_token=" + program.token() + "\r\n\r\n";
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] { read(); });
  }
  // The shutdown wakes a reader blocked in recv. The descriptor is closed only after the join, so
  // the thread cannot touch a number that was already reused.
  ~EventLog() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  // Returns parsed copies in order of arrival, so callers can go through them without the lock
  // while the reader appends more.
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
      // One recv may bring half a frame or several. Complete frames are taken out and the rest
      // waits for more bytes: "event: a\ndata: 1\n\neve" leaves "eve".
      while ((end = buffer.find("\n\n")) != std::string::npos) {
        std::string frame = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        std::smatch m;
        // The response headers end in "\r\n\r\n", which holds no "\n\n", so they stay in front of
        // the first frame; hence a search and not a full match. Frames without an event name, such
        // as comments, are dropped.
        if (std::regex_search(frame, m, std::regex("event: ([a-z-]+)\ndata: (.*)"))) {
          std::lock_guard lock(mutex_);
          events_.emplace_back(m[1], m[2]);
        }
      }
    }
  }

  int fd_ = -1;
  // Started in the constructor's body, when the mutex and the list below already exist, and joined
  // before they are destroyed.
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// The condition is tested before the time limit, so one that already holds succeeds at once. The
// limit does not interrupt a condition that itself blocks.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class LiveServe : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // the FIFO's reader goes away when its source is unloaded
    if (!run_capture("command -v pulseaudio pactl paplay espeak-ng sox").first) {
      GTEST_SKIP() << "pulseaudio, pulseaudio-utils, espeak-ng or sox is not installed";
    }
    pulse_ = std::make_unique<PrivatePulse>(folder_.path() / "pulse");
    // A skip in SetUp returns at once and the test body does not run, so the members left null
    // below are not used.
    if (!pulse_->ready()) GTEST_SKIP() << "a private PulseAudio daemon could not be started here";

    // The catalogue gets the hash and size of these very bytes, and the same bytes are written as
    // the model file, so the entry and the file agree without a download.
    const std::string model = "synthetic model bytes";
    json catalogue = {{"repositoryHost", "models.test"},
                      {"downloadDomain", "dl.test"},
                      {"models",
                       {{"base-en-q5",
                         {{"url", "https://models.test/base"}, {"sha256", testing::sha256_hex(model)}, {"byteSize", model.size()}}}}}};
    const fs::path catalogue_file = folder_.path() / "catalogue.json";
    testing::write_text(catalogue_file, catalogue.dump());
    const fs::path models = folder_.path() / "xdg" / "com.brimcote.taliven" / "TalivenData" / "models" / "stt";
    fs::create_directories(models);
    testing::write_text(models / "ggml-base.en-q5_1.bin", model);
    testing::ProgramOptions options;
    options.extra_arguments = {"--stt-catalogue", catalogue_file, "--stt-echo-recognizer"};
    // The program must reach the same daemon as the pactl commands. PULSE_SERVER would take
    // precedence over the runtime folder, so it is given no value.
    options.environment = {{"XDG_RUNTIME_DIR", pulse_->runtime().string()},
                           {"HOME", (folder_.path() / "pulse").string()},
                           {"PULSE_SERVER", std::nullopt}};
    program_ = std::make_unique<testing::ServedProgram>(folder_.path() / "xdg", options);
    ASSERT_NE(program_->port(), 0);
    call("select_stt_model", {{"request", {{"modelId", "base-en-q5"}}}});
    json project = call("create_project", {{"request", {{"projectType", "stt_live"}, {"title", "Live"}, {"locale", "en-US"}}}});
    project_ = project["id"];
    // Opened before a test starts its session, as the tests count session events from the
    // beginning of this log.
    events_ = std::make_unique<EventLog>(*program_);
  }

  json call(const std::string& command, const json& body, int expected_status = 200) {
    auto result = program_->post(command, body.dump());
    EXPECT_EQ(result.status, expected_status) << command << " " << result.body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value; a wrong
    // status is reported but does not stop the test.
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
    // The error code keeps a folder that does not exist from throwing; the loop is then empty and
    // the result stays -1.
    for (auto& e : fs::directory_iterator(chunk_folder(id), ec)) {
      std::smatch m;
      // The match keeps iterators into this string, so it needs a name of its own that lives as
      // long as m.
      const std::string name = e.path().filename().string();
      // The whole name must match: "desktop-1500-", 36 hex digits or dashes, then ".wav" gives
      // 1500. Other files are ignored.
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

  // Destruction runs from the bottom up: the event connection closes first, then the program ends,
  // then the daemon, and the folder they all use goes last.
  TempFolder folder_;
  std::unique_ptr<PrivatePulse> pulse_;
  std::unique_ptr<testing::ServedProgram> program_;
  std::unique_ptr<EventLog> events_;
  std::string project_;
};

TEST_F(LiveServe, DISABLED_MicrophoneThenDesktopAudioWithPauseResumeAndStop) {
  const std::string speech = speech_pcm("The quick brown fox jumps over the lazy dog, again and again.");
  // More than one second of sound at 32000 bytes a second, which also shows that espeak-ng and sox
  // really delivered.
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
  // Taken once the pause has been answered, so a larger offset after the resume proves that new
  // audio was captured.
  const std::int64_t paused_at = latest_chunk(id);
  EXPECT_EQ(session_call("resume_live_stt", id)["state"], "recording");
  ASSERT_TRUE(wait_until([&] { return latest_chunk(id) > paused_at; }));

  // The desktop audio: espeak-ng played into "desk", captured from its monitor.
  const fs::path played = folder_.path() / "played.wav";
  ASSERT_TRUE(run_capture("espeak-ng -w " + shell_quote(played) + " 'Now the desktop speaks for a while, on and on.'").first);
  // Counted before the switch, because exactly one more session event is expected from it.
  const std::size_t before_switch = events_->named("stt-session").size();
  json switched = call("switch_live_stt_source", {{"request", {{"sessionId", id}, {"inputDeviceId", "desktop-default"}}}});
  EXPECT_EQ(switched["inputDeviceId"], "desktop-default");
  EXPECT_EQ(switched["state"], "recording");
  EXPECT_TRUE(wait_until([&] { return events_->named("stt-session").size() == before_switch + 1; }));
  // Counted after the switch, so that the microphone's earlier segments do not pass for desktop
  // audio.
  const std::size_t before_desktop = segments_of(id);
  // paplay returns only when the sound has ended, so it plays on its own thread while this one
  // watches for segments.
  std::thread player([&] {
    for (int i = 0; i < 3; ++i) pulse_->run("paplay --device=desk " + shell_quote(played));
  });
  // Kept in a variable and checked after the join: an ASSERT here could leave the test with the
  // thread still joinable, which ends the process.
  const bool desktop_heard = wait_until([&] { return segments_of(id) > before_desktop; });
  player.join();
  EXPECT_TRUE(desktop_heard);

  json stopped = session_call("stop_live_stt", id);
  EXPECT_EQ(stopped["state"], "completed");
  EXPECT_EQ(stopped["diarizationState"], "running");
  // Stopping answers while diarization still runs; its outcome arrives later as a session event.
  // It fails because the fixture supplies only a speech model.
  ASSERT_TRUE(wait_until([&] {
    auto sessions = events_->named("stt-session");
    return !sessions.empty() && sessions.back()["diarizationState"] == "failed";
  }));
  EXPECT_EQ(events_->named("stt-session").back()["diarizationErrorCode"], "diarization_model_missing");
}

TEST_F(LiveServe, DISABLED_AKilledSourceFailsTheSessionAndNoSinkRefusesDesktopAudio) {
  FifoFeeder feeder(pulse_->fifo(), speech_pcm("Hello there, this is the microphone."));
  json session = start("system-default", 1);
  const std::string id = session["id"];
  // A first segment proves that capture works before its source is taken away.
  ASSERT_TRUE(wait_until([&] { return segments_of(id) >= 1; }));
  ASSERT_TRUE(pulse_->run("pactl unload-module " + pulse_->mic_module()));
  ASSERT_TRUE(wait_until([&] { return !events_->named("stt-session").empty(); }));
  auto sessions = events_->named("stt-session");
  // The failure must be the only session event, so an event sent for the start would break this
  // count as well.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["state"], "failed");
  EXPECT_EQ(sessions[0]["lastErrorCode"], "desktop_audio_capture_failed");

  // Unloading by module name removes "desk", the sink whose monitor would supply the desktop
  // audio.
  ASSERT_TRUE(pulse_->run("pactl unload-module module-null-sink"));
  json refused = start("desktop-default", 1, 400);
  EXPECT_EQ(refused["code"], "desktop_audio_output_unavailable");
}

}  // namespace
}  // namespace taliven
