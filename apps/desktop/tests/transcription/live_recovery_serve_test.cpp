// A live session whose echo recogniser lags behind the WAV-fed capture, ended by SIGKILL while recording or
// closed right after a stop: the next start finds every chunk captured before on disk and recognises each once,
// through the recovered session or, for a stopped one, by itself; and whatever the user does while it catches
// up (pause, resume, switch the source, back up and restore, delete the project or discard the recovery),
// nothing captured is lost, nothing is stored twice and without raw recording no chunk audio stays.
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <future>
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
  bool transcribing(const std::string& session, const std::string& project = "") {
    auto answer = call("load_stt_workspace",
                       {{"request", {{"projectId", project.empty() ? project_ : project}, {"sessionId", session}}}});
    return answer.status == 200 && json::parse(answer.body).value("transcribing", false);
  }

  // The harness with the echo recogniser holding each window until its file is in `hold`, playing `wav` at
  // eight times its pace, with `extra` options.
  void start_held(const std::filesystem::path& hold, const std::filesystem::path& wav,
                  std::vector<std::string> extra = {}, const std::vector<std::optional<std::filesystem::path>>& answers = {}) {
    std::filesystem::create_directories(hold);
    std::vector<std::string> options = {"--stt-echo-recognizer", "--stt-echo-hold", hold.string(), "--capture-wav",
                                        wav.string(), "--capture-speed", "8"};
    options.insert(options.end(), extra.begin(), extra.end());
    start(answers, options);
  }
  // A live session of the project, one speaker; its id, or "".
  std::string start_session(bool raw, const std::string& project = "") {
    auto started = call("start_live_stt", {{"request",
                                            {{"projectId", project.empty() ? project_ : project},
                                             {"locale", "en-US"},
                                             {"inputDeviceId", "system-default"},
                                             {"rawRecordingEnabled", raw},
                                             {"speakerCount", 1}}}});
    EXPECT_EQ(started.status, 200) << started.body;
    return started.status == 200 ? json::parse(started.body).value("id", "") : "";
  }
  std::filesystem::path chunk_folder(const std::string& session, bool raw, const std::string& project = "") const {
    return raw ? root() / "projects" / (project.empty() ? project_ : project) / "recordings" / session
               : root() / "cache" / "stt-live" / session;
  }
  // Chunk audio of sessions without raw recording, which lives nowhere else.
  std::size_t chunk_audio_left() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root() / "cache", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      n += it->path().filename().string().starts_with("desktop-");
    }
    return n;
  }
  // A recognised chunk's name (no marker beside it).
  static std::string recognised_chunk_name() { return "desktop-0-" + new_uuid_v4() + ".wav"; }
  // "0-2000 heard|2000-4000 heard|..." for `chunks` chunks of 2 s from the start.
  static std::string echoed(int chunks) {
    std::string out;
    for (int i = 0; i < chunks; ++i) {
      out += (i ? "|" : "") + std::to_string(2000 * i) + "-" + std::to_string(2000 * (i + 1)) + " heard";
    }
    return out;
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
      {"SIGKILL while the first chunk is held", false, 0, Close::killed},
      {"SIGTERM after two chunks", false, 2, Close::terminated},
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
      // SIGTERM goes through the program's ordered end; SIGKILL cuts it off wherever it is.
      EXPECT_EQ(program_->wait_exit(1min), c.close == Close::killed ? 128 + SIGKILL : 0);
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

// The recogniser holds the first of six chunks when the user acts; then every window is let through. Each
// chunk captured, before the act and after it, is recognised once and in order, and without raw recording no
// chunk audio is left once the session is done with (or gone).
TEST_F(LiveRecoveryServe, ACatchUpKeepsEveryChunkWhateverTheUserDoesMeanwhile) {
  const auto wav = testing::write_bytes(folder_.path() / "talk.wav",
                                        testing::wav_pcm16(1, 16000, testing::tone16(16000 * 12, 440.0, 0.3, 1)));
  enum class Act { pause, resume, switch_source, back_up_and_restore, delete_project, discard_recovery };
  struct Case {
    const char* name;
    Act act;
    bool raw;
  };
  const Case cases[] = {
      {"pause", Act::pause, false},
      {"resume", Act::resume, false},
      {"resume, raw recording", Act::resume, true},
      {"source switch", Act::switch_source, false},
      {"source switch, raw recording", Act::switch_source, true},
      {"backup, then its restore", Act::back_up_and_restore, false},
      {"backup, then its restore, raw recording", Act::back_up_and_restore, true},
      {"project deleted", Act::delete_project, false},
      {"project deleted, raw recording", Act::delete_project, true},
      {"recovery discarded", Act::discard_recovery, false},
      {"recovery discarded, raw recording", Act::discard_recovery, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto hold = folder_.path() / ("catch-up-" + std::to_string(i));
    int released = 0;
    auto release_up_to = [&](int window) {
      for (; released < window; ++released) testing::write_text(hold / std::to_string(released + 1), "");
    };
    program_.reset();
    start_held(hold, wav);
    std::string project = project_;
    if (c.act == Act::delete_project) {
      auto made = call("create_project", {{"request", {{"projectType", "stt_live"}, {"title", "Gone"}, {"locale", "en"}}}});
      ASSERT_EQ(made.status, 200) << made.body;
      project = json::parse(made.body)["id"];
    }
    const std::string session = start_session(c.raw, project);
    ASSERT_FALSE(session.empty());
    const auto chunks = chunk_folder(session, c.raw, project);
    ASSERT_TRUE(wait_until([&] { return files_in(chunks) == std::pair<std::size_t, std::size_t>{6, 6}; }));
    int captured = 6;
    switch (c.act) {
      case Act::pause:
        ASSERT_EQ(session_call("pause_live_stt", session).status, 200);
        break;
      case Act::resume:
        ASSERT_EQ(session_call("pause_live_stt", session).status, 200);
        ASSERT_EQ(session_call("resume_live_stt", session).status, 200);
        captured = 12;  // the capture plays the recording again
        break;
      case Act::switch_source: {
        auto switched = call("switch_live_stt_source",
                             {{"request", {{"sessionId", session}, {"inputDeviceId", "desktop-default"}}}});
        ASSERT_EQ(switched.status, 200) << switched.body;
        captured = 12;
        break;
      }
      case Act::back_up_and_restore: {
        ASSERT_EQ(session_call("stop_live_stt", session).status, 200);
        // Its transcript is not whole yet: refused, in words that say it ends on its own.
        auto refused = call("create_backup", json::object());
        EXPECT_EQ(refused.status, 400) << refused.body;
        EXPECT_NE(refused.body.find("backup_active_work"), std::string::npos) << refused.body;
        EXPECT_NE(refused.body.find("error.recordingStillTranscribing"), std::string::npos) << refused.body;
        break;
      }
      case Act::delete_project: {
        ASSERT_EQ(session_call("stop_live_stt", session).status, 200);
        ASSERT_EQ(call("update_project_status", {{"request", {{"id", project}, {"status", "trashed"}}}}).status, 200);
        // Answered while the recogniser still holds the first chunk: the catch-up is told to end.
        auto answer = call("permanently_delete_project", {{"request", {{"id", project}}}});
        ASSERT_EQ(answer.status, 200) << answer.body;
        break;
      }
      case Act::discard_recovery:
        ::kill(program_->pid(), SIGKILL);
        ASSERT_NE(program_->wait_exit(1min), -1);
        program_.reset();
        start({}, {"--stt-echo-recognizer", "--capture-wav", wav.string()});
        ASSERT_EQ(db("SELECT state FROM stt_sessions WHERE id = '" + session + "'"), "recoverable");
        ASSERT_EQ(session_call("delete_stt_recovery", session).status, 200);
        break;
    }
    release_up_to(captured + 1);
    if (c.act == Act::delete_project || c.act == Act::discard_recovery) {
      // Nothing of it comes back, not even after a restart.
      program_.reset();
      start({}, {"--stt-echo-recognizer", "--capture-wav", wav.string()});
      EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions WHERE id = '" + session + "'"), 0);
      EXPECT_FALSE(std::filesystem::exists(root() / "cache" / "stt-live" / session));
      EXPECT_FALSE(std::filesystem::exists(root() / "projects" / project / "recovery" / session));
      if (c.act == Act::delete_project) {
        EXPECT_FALSE(std::filesystem::exists(root() / "projects" / project));
      }
      EXPECT_EQ(chunk_audio_left(), 0u);
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return segment_count(session) == captured; }));
    if (c.act != Act::back_up_and_restore) {
      ASSERT_EQ(session_call("stop_live_stt", session).status, 200);
    }
    ASSERT_TRUE(wait_until([&] { return files_in(chunks).second == 0 && !transcribing(session); }));
    EXPECT_EQ(transcript(session), echoed(captured));
    EXPECT_EQ(std::filesystem::exists(chunks), c.raw);
    if (c.act == Act::back_up_and_restore) {
      auto made = call("create_backup", json::object());
      ASSERT_EQ(made.status, 200) << made.body;
      const std::filesystem::path backup = json::parse(made.body).get<std::string>();
      program_.reset();
      start({backup}, {"--stt-echo-recognizer", "--capture-wav", wav.string()});
      auto inspected = call("inspect_restore_backup", json::object());
      ASSERT_EQ(inspected.status, 200) << inspected.body;
      auto staged = call("stage_restore_backup", {{"request", {{"token", json::parse(inspected.body)["token"]}}}});
      ASSERT_EQ(staged.status, 200) << staged.body;
      program_.reset();
      start({}, {"--stt-echo-recognizer", "--capture-wav", wav.string()});
      EXPECT_EQ(db("SELECT state FROM stt_sessions WHERE id = '" + session + "'"), "completed");
      EXPECT_EQ(transcript(session), echoed(captured));
      EXPECT_FALSE(transcribing(session));
    }
    if (!c.raw) {
      EXPECT_EQ(chunk_audio_left(), 0u) << "raw-off audio left behind";
    }
  }
}

// A recogniser answering three segments for each chunk, the program killed at each point of storing the first
// chunk's: after the next start each segment of each chunk is stored exactly once, as when it is left up.
TEST_F(LiveRecoveryServe, EverySegmentOfAChunkIsStoredOnceWhereverAKillFalls) {
  const auto wav = testing::write_bytes(folder_.path() / "talk.wav",
                                        testing::wav_pcm16(1, 16000, testing::tone16(16000 * 6, 440.0, 0.3, 1)));
  const char* const points[] = {nullptr, "live.segment.1", "live.segment.2", "live.segment.3", "live.chunk-stored"};
  std::string left_up;
  for (std::size_t i = 0; i < std::size(points); ++i) {
    SCOPED_TRACE(points[i] ? points[i] : "left up");
    const bool raw = i % 2 == 1;
    const auto hold = folder_.path() / ("segments-" + std::to_string(i));
    program_.reset();
    std::vector<std::string> extra = {"--stt-echo-segments", "3"};
    if (points[i]) extra.insert(extra.end(), {"--file-system-fault", std::string("kill-step:") + points[i]});
    start_held(hold, wav, extra);
    const std::string session = start_session(raw);
    ASSERT_FALSE(session.empty());
    const auto chunks = chunk_folder(session, raw);
    ASSERT_TRUE(wait_until([&] { return files_in(chunks) == std::pair<std::size_t, std::size_t>{3, 3}; }));
    ASSERT_EQ(session_call("stop_live_stt", session).status, 200);
    for (int window = 1; window <= 3; ++window) testing::write_text(hold / std::to_string(window), "");
    if (points[i]) {
      ASSERT_NE(program_->wait_exit(1min), -1);
      program_.reset();
      start({}, {"--stt-echo-recognizer", "--stt-echo-segments", "3", "--capture-wav", wav.string()});
    }
    ASSERT_TRUE(wait_until([&] { return files_in(chunks).second == 0 && !transcribing(session); }));
    EXPECT_EQ(segment_count(session), 9);
    if (left_up.empty()) left_up = transcript(session);
    EXPECT_EQ(transcript(session), left_up);
  }
  EXPECT_EQ(left_up,
            "0-666 heard 1|666-1332 heard 2|1333-1999 heard 3|2000-2666 heard 1|2666-3332 heard 2|"
            "3333-3999 heard 3|4000-4666 heard 1|4666-5332 heard 2|5333-5999 heard 3");
}

// Each command answers while the recogniser holds the first of six chunks of a stopped or paused session (a
// command that waited behind recognition would never answer); then every window is let through: each chunk is
// recognised once, or the session is gone with its files, and no raw-off chunk audio is left.
TEST_F(LiveRecoveryServe, CommandsAnswerWhileAChunkIsHeldAndLoseNoChunk) {
  const auto wav = testing::write_bytes(folder_.path() / "talk.wav",
                                        testing::wav_pcm16(1, 16000, testing::tone16(16000 * 12, 440.0, 0.3, 1)));
  enum class Act { delete_project, delete_session, backup, restore, retention, remove_model, resume, switch_source, cancel };
  struct Case {
    const char* name;
    Act act;
    int stored;  // segments once every window is through
  };
  const Case cases[] = {
      {"delete the project", Act::delete_project, 0},
      {"delete the session", Act::delete_session, 6},
      {"back up", Act::backup, 6},
      {"restore", Act::restore, 6},
      {"retention preview and apply", Act::retention, 6},
      {"remove the model", Act::remove_model, 6},
      {"resume", Act::resume, 12},
      {"switch the source", Act::switch_source, 6},
      {"cancel", Act::cancel, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto hold = folder_.path() / ("held-" + std::to_string(i));
    program_.reset();
    start_held(hold, wav);
    std::string project = project_;
    if (c.act == Act::delete_project) {
      auto made = call("create_project", {{"request", {{"projectType", "stt_live"}, {"title", "Gone"}, {"locale", "en"}}}});
      ASSERT_EQ(made.status, 200) << made.body;
      project = json::parse(made.body)["id"];
    }
    const std::string session = start_session(false, project);
    ASSERT_FALSE(session.empty());
    const auto chunks = chunk_folder(session, false, project);
    ASSERT_TRUE(wait_until([&] { return files_in(chunks) == std::pair<std::size_t, std::size_t>{6, 6}; }));
    const bool paused = c.act == Act::resume || c.act == Act::switch_source;
    if (c.act != Act::cancel) {
      ASSERT_EQ(session_call(paused ? "pause_live_stt" : "stop_live_stt", session).status, 200);
    }
    auto refused_in_words = [](const testing::HttpResult& answer, const char* code) {
      EXPECT_EQ(answer.status, 400) << answer.body;
      EXPECT_NE(answer.body.find(code), std::string::npos) << answer.body;
      EXPECT_NE(answer.body.find("error.recordingStillTranscribing"), std::string::npos) << answer.body;
    };
    switch (c.act) {
      case Act::delete_project:
        ASSERT_EQ(call("update_project_status", {{"request", {{"id", project}, {"status", "trashed"}}}}).status, 200);
        ASSERT_EQ(call("permanently_delete_project", {{"request", {{"id", project}}}}).status, 200);
        break;
      case Act::delete_session: {
        // Only a recovery is discarded: a stopped session's catch-up goes on, its chunks untouched.
        auto refused = session_call("delete_stt_recovery", session);
        EXPECT_EQ(refused.status, 400) << refused.body;
        EXPECT_EQ(files_in(chunks), (std::pair<std::size_t, std::size_t>{6, 6}));
        break;
      }
      case Act::backup:
        refused_in_words(call("create_backup", json::object()), "backup_active_work");
        break;
      case Act::restore: {
        // Refused before the token is even looked at.
        refused_in_words(call("stage_restore_backup", {{"request", {{"token", new_uuid_v4()}}}}), "restore_active_work");
        break;
      }
      case Act::retention: {
        // Chunks older than every period: the preview leaves them, they still wait for recognition.
        for (const auto& e : std::filesystem::directory_iterator(chunks)) {
          std::filesystem::last_write_time(e.path(), std::filesystem::file_time_type::clock::now() - 24h * 400);
        }
        auto preview = call("preview_retention", json::object());
        ASSERT_EQ(preview.status, 200) << preview.body;
        EXPECT_NE(preview.body.find(R"({"category":"cache","itemCount":0,)"), std::string::npos) << preview.body;
        const std::string token = json::parse(preview.body).value("previewToken", "");
        refused_in_words(call("apply_retention", {{"request", {{"previewToken", token}}}}), "retention_active_work");
        break;
      }
      case Act::remove_model: {
        auto removed = call("remove_stt_model", {{"request", {{"modelId", "base-en-q5"}}}});
        EXPECT_EQ(removed.status, 400) << removed.body;
        EXPECT_NE(removed.body.find("stt_model_needed"), std::string::npos) << removed.body;
        EXPECT_TRUE(std::filesystem::exists(root() / "models" / "stt" / "ggml-base.en-q5_1.bin"));
        break;
      }
      case Act::resume:
        ASSERT_EQ(session_call("resume_live_stt", session).status, 200);
        break;
      case Act::switch_source: {
        auto switched = call("switch_live_stt_source",
                             {{"request", {{"sessionId", session}, {"inputDeviceId", "desktop-default"}}}});
        ASSERT_EQ(switched.status, 200) << switched.body;
        break;
      }
      case Act::cancel:
        ASSERT_EQ(session_call("cancel_live_stt", session).status, 200);
        break;
    }
    for (int window = 1; window <= 13; ++window) testing::write_text(hold / std::to_string(window), "");
    if (c.act == Act::delete_project) {
      ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(root() / "projects" / project) && !std::filesystem::exists(chunks); }));
      EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions WHERE id = '" + session + "'"), 0);
    } else {
      ASSERT_TRUE(wait_until([&] { return segment_count(session) == c.stored && !transcribing(session); }));
      if (c.act == Act::resume) {
        ASSERT_EQ(session_call("stop_live_stt", session).status, 200);
      }
      if (c.act == Act::switch_source) {
        ASSERT_EQ(session_call("stop_live_stt", session).status, 200);
      }
      ASSERT_TRUE(wait_until([&] { return !transcribing(session); }));
      if (c.stored > 0) {
        EXPECT_EQ(transcript(session), echoed(c.stored));
      }
    }
    ASSERT_TRUE(wait_until([&] { return chunk_audio_left() == 0; })) << "raw-off audio left behind";
  }
}

// Speakers asked for, and the program ended while the detection runs, while the catch-up the stop waited for
// still holds a chunk (the detection not begun), or in the stop's own wait: after one start every segment has
// its speaker and no raw-off chunk audio is left.
TEST_F(LiveRecoveryServe, AnInterruptedSpeakerDetectionRunsAgainAtTheNextStart) {
  const auto wav = testing::write_bytes(folder_.path() / "talk.wav",
                                        testing::wav_pcm16(1, 16000, testing::tone16(16000 * 6, 440.0, 0.3, 1)));
  enum class When { detection, catch_up, stop_wait };
  struct Case {
    const char* name;
    int signal;
    When when;  // the detection held; the catch-up the stop waited for; the stop's own wait
  };
  const Case cases[] = {
      {"SIGKILL during the detection", SIGKILL, When::detection},
      {"SIGTERM during the detection", SIGTERM, When::detection},
      {"SIGKILL during the catch-up", SIGKILL, When::catch_up},
      {"SIGTERM during the catch-up", SIGTERM, When::catch_up},
      {"SIGKILL during the stop's wait", SIGKILL, When::stop_wait},
      {"SIGTERM during the stop's wait", SIGTERM, When::stop_wait},
  };
  std::map<When, std::string> outcomes;  // the first row's outcome at each moment
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto hold = folder_.path() / ("speakers-" + std::to_string(i));
    program_.reset();
    start_held(hold, wav, {"--stt-echo-speakers"});
    auto started = call("start_live_stt", {{"request",
                                            {{"projectId", project_},
                                             {"locale", "en-US"},
                                             {"inputDeviceId", "system-default"},
                                             {"rawRecordingEnabled", false},
                                             {"speakerCount", 2}}}});
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string session = json::parse(started.body)["id"];
    const auto chunks = chunk_folder(session, false);
    ASSERT_TRUE(wait_until([&] { return files_in(chunks) == std::pair<std::size_t, std::size_t>{3, 3}; }));
    std::future<testing::HttpResult> stopping;
    if (c.when == When::stop_wait) {
      // The stop stores "completed" first, then waits for the held worker: the end comes in that wait.
      stopping = std::async(std::launch::async, [&] { return session_call("stop_live_stt", session); });
      ASSERT_TRUE(wait_until([&] { return db("SELECT state FROM stt_sessions WHERE id = '" + session + "'") == "completed"; }));
    } else {
      ASSERT_EQ(session_call("stop_live_stt", session).status, 200);
    }
    if (c.when == When::detection) {
      for (int window = 1; window <= 3; ++window) testing::write_text(hold / std::to_string(window), "");
      ASSERT_TRUE(wait_until([&] { return segment_count(session) == 3 && !transcribing(session); }));
    }
    ::kill(program_->pid(), c.signal);
    // SIGTERM goes through the program's ordered end; SIGKILL cuts it off wherever it is.
    EXPECT_EQ(program_->wait_exit(1min), c.signal == SIGTERM ? 0 : 128 + SIGKILL);
    if (stopping.valid()) stopping.wait();  // answered or cut off, either way
    program_.reset();
    const auto next = folder_.path() / ("speakers-next-" + std::to_string(i));
    std::filesystem::create_directories(next);
    testing::write_text(next / "speakers", "");
    start({}, {"--stt-echo-recognizer", "--stt-echo-speakers", "--stt-echo-hold", next.string()});
    for (int window = 1; window <= 3; ++window) testing::write_text(next / std::to_string(window), "");
    ASSERT_TRUE(wait_until([&] {
      return db("SELECT diarization_state FROM stt_sessions WHERE id = '" + session + "'") == "completed";
    }));
    EXPECT_EQ(segment_count(session), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments WHERE session_id = '" + session +
                    "' AND speaker_label IS NULL"), 0);
    ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(chunks); }));
    EXPECT_EQ(chunk_audio_left(), 0u);
    // The ordered end and a kill at the same moment leave the same transcript and speakers after one start.
    const std::string outcome = db("SELECT group_concat(start_ms || '-' || end_ms || ' ' || original_text || ' ' || "
                                   "speaker_label, '|') FROM (SELECT * FROM transcript_segments WHERE session_id = '" +
                                   session + "' ORDER BY position)");
    auto [first, added] = outcomes.emplace(c.when, outcome);
    if (!added) {
      EXPECT_EQ(outcome, first->second);
    }
  }
}

// While the speakers of a stopped session are being found (the detection held until the test lets it go),
// each command answers at once; once it is let go every segment has its speaker, or the session is gone with
// its files, and no raw-off chunk audio is left.
TEST_F(LiveRecoveryServe, CommandsAnswerWhileASpeakerDetectionIsHeld) {
  const auto wav = testing::write_bytes(folder_.path() / "talk.wav",
                                        testing::wav_pcm16(1, 16000, testing::tone16(16000 * 6, 440.0, 0.3, 1)));
  enum class Act { delete_project, delete_session, backup, restore, retention, remove_model, resume, switch_source, cancel };
  const std::pair<const char*, Act> cases[] = {
      {"delete the project", Act::delete_project}, {"delete the session", Act::delete_session},
      {"back up", Act::backup}, {"restore", Act::restore},
      {"retention preview and apply", Act::retention}, {"remove the model", Act::remove_model},
      {"resume", Act::resume}, {"switch the source", Act::switch_source}, {"cancel", Act::cancel},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [name, act] = cases[i];
    SCOPED_TRACE(name);
    const auto hold = folder_.path() / ("detection-" + std::to_string(i));
    program_.reset();
    start_held(hold, wav, {"--stt-echo-speakers"});
    std::string project = project_;
    if (act == Act::delete_project) {
      auto made = call("create_project", {{"request", {{"projectType", "stt_live"}, {"title", "Gone"}, {"locale", "en"}}}});
      ASSERT_EQ(made.status, 200) << made.body;
      project = json::parse(made.body)["id"];
    }
    auto started = call("start_live_stt", {{"request",
                                            {{"projectId", project},
                                             {"locale", "en-US"},
                                             {"inputDeviceId", "system-default"},
                                             {"rawRecordingEnabled", false},
                                             {"speakerCount", 2}}}});
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string session = json::parse(started.body)["id"];
    const auto chunks = chunk_folder(session, false, project);
    ASSERT_TRUE(wait_until([&] { return files_in(chunks) == std::pair<std::size_t, std::size_t>{3, 3}; }));
    for (int window = 1; window <= 3; ++window) testing::write_text(hold / std::to_string(window), "");
    ASSERT_EQ(session_call("stop_live_stt", session).status, 200);
    ASSERT_TRUE(wait_until([&] { return segment_count(session) == 3 && !transcribing(session, project); }));
    EXPECT_EQ(db("SELECT diarization_state FROM stt_sessions WHERE id = '" + session + "'"), "running");
    auto refused_in_words = [](const testing::HttpResult& answer, const char* code) {
      EXPECT_EQ(answer.status, 400) << answer.body;
      EXPECT_NE(answer.body.find(code), std::string::npos) << answer.body;
      EXPECT_NE(answer.body.find("error.recordingStillTranscribing"), std::string::npos) << answer.body;
    };
    switch (act) {
      case Act::delete_project:
        ASSERT_EQ(call("update_project_status", {{"request", {{"id", project}, {"status", "trashed"}}}}).status, 200);
        ASSERT_EQ(call("permanently_delete_project", {{"request", {{"id", project}}}}).status, 200);
        break;
      case Act::backup:
        refused_in_words(call("create_backup", json::object()), "backup_active_work");
        break;
      case Act::restore:
        refused_in_words(call("stage_restore_backup", {{"request", {{"token", new_uuid_v4()}}}}), "restore_active_work");
        break;
      case Act::retention: {
        for (const auto& e : std::filesystem::directory_iterator(chunks)) {
          std::filesystem::last_write_time(e.path(), std::filesystem::file_time_type::clock::now() - 24h * 400);
        }
        auto preview = call("preview_retention", json::object());
        ASSERT_EQ(preview.status, 200) << preview.body;
        EXPECT_NE(preview.body.find(R"({"category":"cache","itemCount":0,)"), std::string::npos) << preview.body;
        const std::string token = json::parse(preview.body).value("previewToken", "");
        refused_in_words(call("apply_retention", {{"request", {{"previewToken", token}}}}), "retention_active_work");
        break;
      }
      case Act::remove_model:
        // Every chunk is recognised: the detection needs no speech model.
        EXPECT_EQ(call("remove_stt_model", {{"request", {{"modelId", "base-en-q5"}}}}).status, 200);
        break;
      case Act::delete_session:
      case Act::resume:
      case Act::cancel: {
        // A stopped session is neither a recovery to discard nor a run to go on or cancel: refused at once,
        // its detection untouched.
        const char* command = act == Act::delete_session ? "delete_stt_recovery"
                              : act == Act::resume       ? "resume_live_stt"
                                                         : "cancel_live_stt";
        EXPECT_EQ(session_call(command, session).status, 400);
        break;
      }
      case Act::switch_source: {
        auto switched = call("switch_live_stt_source",
                             {{"request", {{"sessionId", session}, {"inputDeviceId", "desktop-default"}}}});
        EXPECT_EQ(switched.status, 400) << switched.body;
        break;
      }
    }
    if (act != Act::delete_project) {
      EXPECT_EQ(db("SELECT state || ' ' || diarization_state FROM stt_sessions WHERE id = '" + session + "'"),
                "completed running");
      EXPECT_EQ(files_in(chunks).first, 3u);  // the detection's audio, kept until it has the speakers
    }
    testing::write_text(hold / "speakers", "");
    if (act == Act::delete_project) {
      ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(root() / "projects" / project) && !std::filesystem::exists(chunks); }));
      EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions WHERE id = '" + session + "'"), 0);
    } else {
      ASSERT_TRUE(wait_until([&] {
        return db("SELECT diarization_state FROM stt_sessions WHERE id = '" + session + "'") == "completed";
      }));
      EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments WHERE session_id = '" + session +
                      "' AND speaker_label IS NULL"), 0);
    }
    ASSERT_TRUE(wait_until([&] { return chunk_audio_left() == 0; })) << "raw-off audio left behind";
  }
}

// The chunk folders on a small file system that fills while the recogniser holds the first chunk: the chunks
// that could not be written are reported (the live view says so), and every chunk that was written is
// recognised. Needs a tmpfs mount, so it runs only where the test may mount one.
TEST_F(LiveRecoveryServe, AFullDiskIsReportedAndWhatWasWrittenIsRecognised) {
  const auto wav = testing::write_bytes(folder_.path() / "talk.wav",
                                        testing::wav_pcm16(1, 16000, testing::tone16(16000 * 12, 440.0, 0.3, 1)));
  const auto cache = root() / "cache" / "stt-live";
  std::filesystem::create_directories(cache);
  // Room for two chunks of 2 s (64 KB each) and no third.
  if (::mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=160k") != 0) GTEST_SKIP() << "no tmpfs mount here";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{cache};
  const auto hold = folder_.path() / "full";
  start_held(hold, wav);
  const std::string session = start_session(false);
  ASSERT_FALSE(session.empty());
  auto said = [&] {
    auto answer = call("load_stt_workspace", {{"request", {{"projectId", project_}, {"sessionId", session}}}});
    return answer.status == 200 && json::parse(answer.body).value("chunkNotWritten", false);
  };
  ASSERT_TRUE(wait_until(said));
  const std::size_t written = files_in(chunk_folder(session, false)).first;
  EXPECT_GE(written, 1u);
  EXPECT_LT(written, 6u);
  ASSERT_EQ(session_call("stop_live_stt", session).status, 200);
  for (int window = 1; window <= 6; ++window) testing::write_text(hold / std::to_string(window), "");
  ASSERT_TRUE(wait_until([&] { return !transcribing(session); }));
  EXPECT_EQ(segment_count(session), static_cast<std::int64_t>(written));
  EXPECT_TRUE(said());
  EXPECT_EQ(chunk_audio_left(), 0u);
}

// At start-up a chunk folder under the cache goes when nothing will read it again: its session is gone, keeps
// its audio elsewhere, or is done with it; it stays while its session may still be resumed or recovered, or its
// speakers still need the audio.
TEST_F(LiveRecoveryServe, StartUpRemovesCachedChunkFoldersNothingWillReadAgain) {
  struct Case {
    const char* name;
    const char* state;  // none: no session row
    bool raw;
    int speakers;
    const char* diarization;
    bool kept;
  };
  const Case cases[] = {
      {"session gone", nullptr, false, 1, "disabled", false},
      {"completed", "completed", false, 1, "disabled", false},
      {"cancelled", "cancelled", false, 1, "disabled", false},
      {"records its audio in the project", "paused", true, 1, "disabled", false},
      {"completed, speakers found", "completed", false, 2, "completed", false},
      {"paused", "paused", false, 1, "disabled", true},
      {"left recording", "recording", false, 1, "disabled", true},
      {"completed, speakers failed", "completed", false, 2, "failed", false},
  };
  std::vector<std::string> ids;
  prepare([&](Database& database) {
    for (const Case& c : cases) {
      std::string id = new_uuid_v4();
      if (c.state) {
        auto session = create_stt_session(database, project_, "live", "en-US", c.raw, c.speakers,
                                          std::string("whisper.cpp:base-en-q5"), std::string("system-default"));
        ASSERT_TRUE(session.has_value());
        id = session->id;
        execute(database, "UPDATE stt_sessions SET state = '" + std::string(c.state) + "', diarization_state = '" +
                              c.diarization + "' WHERE id = '" + id + "'");
      }
      testing::write_text(root() / "cache" / "stt-live" / id / recognised_chunk_name(), "chunk");
      ids.push_back(id);
    }
  });
  start({}, {"--stt-echo-recognizer"});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(std::filesystem::exists(root() / "cache" / "stt-live" / ids[i]), cases[i].kept);
  }
}

}  // namespace
}  // namespace taliven
