// A live session whose echo recogniser lags behind the WAV-fed capture, ended by SIGKILL while recording or
// closed right after a stop: the next start finds every chunk captured before on disk and recognises each once,
// through the recovered session or, for a stopped one, by itself.
#include <signal.h>

#include <algorithm>
#include <map>
#include <regex>

#include "infrastructure/audio/wav_fixtures.h"
#include "transcription_serve_fixture.h"

namespace taliven {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class LiveRecoveryServe : public testing::TranscriptionServe {
 protected:
  // The chunk files in the session's raw-recording folder by offset: true where the chunk is still marked as
  // waiting for recognition.
  std::map<std::int64_t, bool> chunks(const std::string& session) {
    static const std::regex kChunk(R"re(desktop-([0-9]+)-[0-9a-f-]{36}\.wav)re");
    const auto folder = root() / "projects" / project_ / "recordings" / session;
    std::map<std::int64_t, bool> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      std::smatch m;
      const std::string name = e.path().filename().string();
      if (std::regex_match(name, m, kChunk)) {
        found[std::stoll(m[1])] = std::filesystem::exists(folder / (".taliven-pending-" + name));
      }
    }
    return found;
  }
  std::size_t pending(const std::string& session) {
    std::size_t n = 0;
    for (const auto& [offset, waiting] : chunks(session)) n += waiting;
    return n;
  }
  testing::HttpResult session_call(const std::string& command, const std::string& session) {
    return call(command, {{"request", {{"sessionId", session}}}});
  }
  // The session's segments in order, as "start-end text".
  std::string transcript(const std::string& session) {
    return db("SELECT group_concat(start_ms || '-' || end_ms || ' ' || original_text, '|') FROM (SELECT * FROM "
              "transcript_segments WHERE session_id = '" + session + "' ORDER BY position)");
  }
  std::int64_t segment_count(const std::string& session) {
    return count("SELECT COUNT(*) FROM transcript_segments WHERE session_id = '" + session + "'");
  }
  // Chunk files and waiting markers in a folder.
  static std::pair<std::size_t, std::size_t> files_in(const std::filesystem::path& folder) {
    std::size_t chunks = 0, waiting = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      chunks += name.starts_with("desktop-");
      waiting += name.starts_with(".taliven-pending-");
    }
    return {chunks, waiting};
  }
  bool transcribing(const std::string& session) {
    auto answer = call("load_stt_workspace", {{"request", {{"projectId", project_}, {"sessionId", session}}}});
    return answer.status == 200 && json::parse(answer.body).value("transcribing", false);
  }
};

// Stopped while the recogniser holds the first of six chunks, then left up or closed at these moments, with raw
// recording on and off: after the next start every chunk is recognised once, the transcript is the one the
// program left up makes, and the page is told the stopped session is transcribing until its last chunk is done.
TEST_F(LiveRecoveryServe, AStoppedSessionIsTranscribedWholeWhateverMomentTheProgramCloses) {
  const auto wav = testing::write_bytes(folder_.path() / "talk.wav",
                                        testing::wav_pcm16(1, 16000, testing::tone16(16000 * 12, 440.0, 0.3, 1)));
  enum class Close { left_up, terminated, killed };
  struct Case {
    const char* name;
    bool raw;
    int released;  // chunks let through after the stop, before the close
    Close close;
  };
  const Case cases[] = {
      {"left up, raw recording", true, 6, Close::left_up},
      {"SIGTERM while the first chunk is held, raw recording", true, 0, Close::terminated},
      {"SIGKILL after two chunks, raw recording", true, 2, Close::killed},
      {"left up", false, 6, Close::left_up},
      {"SIGTERM while the first chunk is held", false, 0, Close::terminated},
      {"SIGKILL after two chunks", false, 2, Close::killed},
  };
  std::string left_up;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto hold = folder_.path() / ("hold-" + std::to_string(i));
    std::filesystem::create_directories(hold);
    auto release = [&](int window) { testing::write_text(hold / std::to_string(window), ""); };
    program_.reset();
    start({}, {"--stt-echo-recognizer", "--stt-echo-hold", hold.string(), "--capture-wav", wav.string(),
               "--capture-speed", "8"});
    auto started = call("start_live_stt", {{"request",
                                            {{"projectId", project_},
                                             {"locale", "en-US"},
                                             {"inputDeviceId", "system-default"},
                                             {"rawRecordingEnabled", c.raw},
                                             {"speakerCount", 1}}}});
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string session = json::parse(started.body)["id"];
    const auto chunks = c.raw ? root() / "projects" / project_ / "recordings" / session
                              : root() / "cache" / "stt-live" / session;
    // The whole recording is on disk, every chunk still waiting behind the held first one.
    ASSERT_TRUE(wait_until([&] { return files_in(chunks) == std::pair<std::size_t, std::size_t>{6, 6}; }));
    auto stopped = session_call("stop_live_stt", session);
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(json::parse(stopped.body)["state"], "completed");
    EXPECT_TRUE(transcribing(session));
    for (int window = 1; window <= c.released; ++window) release(window);
    // Each released chunk stored and no longer marked as waiting.
    ASSERT_TRUE(wait_until([&] {
      return segment_count(session) == c.released && files_in(chunks).second == 6u - c.released;
    }));
    if (c.close != Close::left_up) {
      ::kill(program_->pid(), c.close == Close::killed ? SIGKILL : SIGTERM);
      ASSERT_NE(program_->wait_exit(1min), -1);
      program_.reset();
      start({}, {"--stt-echo-recognizer", "--capture-wav", wav.string()});
      EXPECT_EQ(db("SELECT state FROM stt_sessions WHERE id = '" + session + "'"), "completed");
    }
    // Without raw recording nothing of the session's audio stays once it is recognised.
    ASSERT_TRUE(wait_until([&] {
      return files_in(chunks).second == 0 && !transcribing(session) && std::filesystem::exists(chunks) == c.raw;
    }));
    EXPECT_EQ(segment_count(session), 6);
    if (left_up.empty()) left_up = transcript(session);
    EXPECT_EQ(transcript(session), left_up);
  }
  EXPECT_EQ(left_up, "0-2000 heard|2000-4000 heard|4000-6000 heard|6000-8000 heard|8000-10000 heard|10000-12000 heard");
}

TEST_F(LiveRecoveryServe, ChunksCapturedBeforeAKillAreOnDiskAndRecognisedAfterTheNextStart) {
  const auto wav = testing::write_bytes(folder_.path() / "talk.wav",
                                        testing::wav_pcm16(1, 16000, testing::tone16(16000 * 120, 440.0, 0.3, 1)));
  // Chunks of 2 s come every half second; the recogniser needs 2 s for each.
  start({}, {"--stt-echo-recognizer", "--stt-echo-delay-ms", "2000", "--capture-wav", wav.string(),
             "--capture-speed", "4"});
  auto started = call("start_live_stt", {{"request",
                                          {{"projectId", project_},
                                           {"locale", "en-US"},
                                           {"inputDeviceId", "system-default"},
                                           {"rawRecordingEnabled", true},
                                           {"speakerCount", 1}}}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string session = json::parse(started.body)["id"];
  ASSERT_TRUE(wait_until([&] { return pending(session) >= 3; }));
  ::kill(program_->pid(), SIGKILL);
  ASSERT_NE(program_->wait_exit(1min), -1);
  const std::map<std::int64_t, bool> captured = chunks(session);

  start({}, {"--stt-echo-recognizer", "--capture-wav", wav.string(), "--capture-speed", "4"});
  EXPECT_EQ(db("SELECT state FROM stt_sessions WHERE id = '" + session + "'"), "recoverable");
  EXPECT_EQ(chunks(session), captured);  // nothing captured before the kill went missing
  ASSERT_EQ(session_call("recover_stt_session", session).status, 200);
  ASSERT_EQ(session_call("resume_live_stt", session).status, 200);
  // The echo recogniser's segment starts where its chunk starts.
  auto recognised = [&](std::int64_t offset) {
    return count("SELECT COUNT(*) FROM transcript_segments WHERE session_id = '" + session +
                 "' AND start_ms = " + std::to_string(offset)) == 1;
  };
  ASSERT_TRUE(wait_until([&] {
    return std::all_of(captured.begin(), captured.end(), [&](const auto& chunk) { return recognised(chunk.first); });
  }));
  ASSERT_EQ(session_call("stop_live_stt", session).status, 200);
  const std::map<std::int64_t, bool> after = chunks(session);
  for (const auto& [offset, waiting] : captured) {
    SCOPED_TRACE(offset);
    ASSERT_TRUE(after.contains(offset));
    EXPECT_FALSE(after.at(offset));  // taken by recognition, kept as the raw recording
  }
}

}  // namespace
}  // namespace taliven
