// A live session with raw recording on, ended by SIGKILL while the echo recogniser lags behind the WAV-fed
// capture: the next start finds every chunk captured before the kill on disk, and resuming the recovered
// session recognises each of them.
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
};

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
