// The offline recogniser's microphone sessions in process, with the recogniser layer over the fake recogniser
// program: the reader's line rules on a pipe of our own, a session's run from start to stop, crash and broken
// output, a late reader after a resume, the phrase-audio folder, and the input-device commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "projects/project_command_fixture.h"
#include "application/paths.h"
#include "infrastructure/stt/fake_recognizer_layer.h"
#include "transcription/live_pipeline.h"

namespace taliven::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The step prints a line on the fake recogniser's output; each session script in these tests
// begins with it, before any segment.
const std::string kReady = "out:{\"kind\":\"ready\"}\n";

// The recogniser layer is the fake one, shared with the fixture: a test changes its steps between
// commands, and the next process launched follows the new ones. Sessions run through the app's
// commands and reader threads, so tests wait for results with wait_until rather than reading them
// at once.
class ContinuousRecognizer : public CommandFixture {
 protected:
  PlatformLayers platform_layers() override {
    PlatformLayers layers{vault};
    layers.offline_recognizer = recognizer;
    return layers;
  }

  void SetUp() override {
    CommandFixture::SetUp();
    project = create_project("stt_live");
  }

  void TearDown() override {
    {
      // Taken out under the lock, as a stop does, so their readers end quietly.
      auto processes = state->recognizer_processes.lock(kCodeRecognizerLockFailed);
      // The lock is held only in this block. The wait for the threads must come after it is
      // released, since a reader that ends needs the same lock to look for its entry.
      ASSERT_TRUE(processes);
      for (auto& [id, entry] : **processes) entry->process->terminate();
      (*processes)->clear();
    }
    wait_until([&] { return threads->running() == 0; });
    CommandFixture::TearDown();
  }

  // Starts a microphone session whose recogniser runs these steps; its id, "" when refused.
  std::string start(std::vector<std::string> steps, bool raw = false, int speakers = 1) {
    recognizer->steps[OfflineScript::continuous] = std::move(steps);
    CallAnswer a = call("start_live_stt", R"({"request":{"projectId":")" + project +
                                              R"(","locale":"en-US","inputDeviceId":"system-default","rawRecordingEnabled":)" +
                                              (raw ? "true" : "false") + R"(,"speakerCount":)" +
                                              std::to_string(speakers) + "}}");
    EXPECT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
    // The answer begins with {"id":" which is seven characters, and the id takes the next 36.
    return a.kind == CallAnswer::Kind::ok ? a.json.substr(7, 36) : "";
  }
  CallAnswer session_call(const char* command, const std::string& id) {
    return call(command, R"({"request":{"sessionId":")" + id + "\"}}");
  }

  std::string state_of(const std::string& id) {
    return text("SELECT state || ' ' || coalesce(last_error_code, '-') FROM stt_sessions WHERE id = ?1", {id})
        .value_or("none");
  }
  // "text start-end" of every stored segment in order.
  std::vector<std::string> segments(const std::string& id) {
    // The database lock is declared before the statement, so the statement is destroyed first and
    // does not outlive the lock. A failed query or step ends the loop and looks to the caller like
    // a shorter list.
    std::vector<std::string> out;
    auto lock = lock_database(*state->database);
    auto st = (*lock)->query(
        "SELECT edited_text || ' ' || start_ms || '-' || end_ms FROM transcript_segments WHERE session_id = ?1 "
        "ORDER BY position", {id});
    while (st && st->step().value_or(false)) out.push_back(st->row().optional_text(0).value_or(std::nullopt).value_or(""));
    return out;
  }
  std::vector<std::string> events_named(const std::string& name) { return shell.event_payloads(name); }
  std::string manifest_state(const std::string& id) { return recovery_state(project, id); }
  std::size_t registered() { return state->recognizer_processes.lock(kCodeRecognizerLockFailed).value()->size(); }
  std::string registered_run(const std::string& id) {
    auto processes = state->recognizer_processes.lock(kCodeRecognizerLockFailed).value();
    auto it = processes->find(id);
    return it == processes->end() ? "" : it->second->run_id;
  }

  // Runs the reader over this output on the test's thread, as run "test" of the session.
  void read_output(const std::string& id, const std::string& output, std::int64_t base_offset) {
    // The output is written from a second thread because a pipe holds only a limited amount:
    // writing it all before reading could block for good. Closing the write end is what gives the
    // reader its end of file.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&] {
      (void)!::write(fds[1], output.data(), output.size());
      ::close(fds[1]);
    });
    read_recognizer_output(*state, shell.emitter(), id, "test", fds[0], base_offset);
    writer.join();
  }

  std::shared_ptr<FakeRecognizerLayer> recognizer = fake_recognizer_with("en-US\n");
  std::string project;
};

TEST_F(ContinuousRecognizer, ReaderLineRules) {
  // A session whose own recogniser only says it is ready; the lines go through a reader of another run.
  const std::string id = start({kReady, "hang"});
  ASSERT_FALSE(id.empty());
  // The base offset 10000 is added to segment times: hello starts at 1500 for 700, giving
  // 11500-12200. early starts at -20, is held at 10000 and, as that lies before the end of hello,
  // moves to 12200-12300. The array is read by position as kind, text, confidence, start and
  // duration: 14000-14500. last has neither a duration nor a line end and is still stored, as
  // 16000-16000. A null text, a start that is no number, a line without kind and plain text are
  // skipped, and reading goes on.
  read_output(id,
              "{\"kind\":\"ready\"}\r\n"
              "{\"kind\":\"interim\",\"text\":\" hel\"}\n"
              "{\"kind\":\"interim\",\"text\":\"   \",\"startMs\":5}\n"
              "{\"kind\":\"interim\",\"text\":\"hello\",\"startMs\":250,\"extra\":1}\n"
              "Recognizing...\n"
              "{\"kind\":\"segment\",\"text\":\"hello\",\"confidence\":0.5,\"startMs\":1500,\"durationMs\":700}\n"
              "{\"kind\":\"segment\",\"text\":null,\"startMs\":3000,\"durationMs\":100}\n"
              "{\"kind\":\"segment\",\"text\":\"early\",\"confidence\":0.5,\"startMs\":-20,\"durationMs\":100}\n"
              "{\"kind\":\"segment\",\"text\":\"bad\",\"startMs\":\"x\",\"durationMs\":100}\n"
              "[\"segment\",\"array\",null,4000,500]\n"
              "{\"text\":\"no kind\",\"startMs\":1,\"durationMs\":1}\n"
              "{\"kind\":\"segment\",\"text\":\"last\",\"confidence\":1,\"startMs\":6000}",
              10000);
  // Interim times stay as sent, without the base offset: 250 remains 250, and an absent start
  // becomes 0. The blank interim sends nothing.
  EXPECT_EQ(events_named("stt-interim"),
            (std::vector<std::string>{R"({"sessionId":")" + id + R"(","text":" hel","startMs":0})",
                                      R"({"sessionId":")" + id + R"(","text":"hello","startMs":250})"}));
  // "early" starts at the base offset and is then moved behind "hello" by the commit.
  EXPECT_EQ(segments(id), (std::vector<std::string>{"hello 11500-12200", "early 12200-12300", "array 14000-14500",
                                                    "last 16000-16000"}));
  EXPECT_EQ(events_named("stt-segment").size(), 4u);
  // Not its run: the session's own recogniser stays registered and recording.
  EXPECT_EQ(registered(), 1u);
  EXPECT_EQ(state_of(id), "recording -");
}

// A stop removes the entry before it answers, so the reader that then sees the output end finds no
// entry of its run and reports no interruption.
TEST_F(ContinuousRecognizer, SessionCommitsFromItsRecogniserAndAStopEndsItQuietly) {
  const std::string id = start({kReady, "segment:100:400:one", "out:{\"kind\":\"interim\",\"text\":\"tw\"}\n", "hang"});
  ASSERT_TRUE(wait_until([&] { return segments(id).size() == 1 && events_named("stt-interim").size() == 1; }));
  EXPECT_EQ(segments(id), std::vector<std::string>{"one 100-500"});
  const std::size_t session_events = events_named("stt-session").size();
  ASSERT_EQ(session_call("stop_live_stt", id).kind, CallAnswer::Kind::ok);
  EXPECT_EQ(registered(), 0u);
  ASSERT_TRUE(wait_until([&] { return threads->running() == 0; }));
  EXPECT_EQ(state_of(id), "completed -");
  EXPECT_EQ(events_named("stt-session").size(), session_events);
  // Neither raw recording nor speakers asked for phrase audio.
  EXPECT_FALSE(fs::exists(data_root() / "cache" / "stt-live" / id));
}

// Both endings lead to the same recoverable state, in the session row, in the manifest and in one
// event. With broken UTF-8 the recogniser does not exit by itself and has a good segment to print
// afterwards; that segment must not be stored, and the entry must go as well.
TEST_F(ContinuousRecognizer, ARecogniserThatEndsOrBreaksItsOutputInterruptsTheSession) {
  // The recogniser breaks only once the start has answered and the test made this file.
  const fs::path go = folder.path() / "go";
  const std::string await_go = "await:" + go.string();
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> segments;
  } cases[] = {
      {"a crash", {kReady, "segment:0:300:kept", await_go, "crash"}, {"kept 0-300"}},
      {"broken UTF-8", {kReady, await_go, "out:{\"kind\":\"segment\",\"text\":\"\xff\"}\n",
                        "segment:0:300:after", "hang"}, {}},
  };
  for (const auto& c : cases) {
    const std::size_t session_events = events_named("stt-session").size();
    // The file of the previous case would let the recogniser break at once, before its start has
    // answered.
    fs::remove(go);
    const std::string id = start(c.steps);
    write_text(go, "");
    ASSERT_TRUE(wait_until([&] { return state_of(id) != "recording -"; })) << c.name;
    // The state may change before the reader is done, so the entry and the event are checked only
    // after its thread has ended.
    ASSERT_TRUE(wait_until([&] { return threads->running() == 0; })) << c.name;
    EXPECT_EQ(state_of(id), "recoverable recording_interrupted") << c.name;
    EXPECT_EQ(manifest_state(id), "recoverable") << c.name;
    EXPECT_EQ(segments(id), c.segments) << c.name;
    EXPECT_EQ(registered(), 0u) << c.name;  // removed and reaped (the fixture's teardown finds nothing)
    auto sessions = events_named("stt-session");
    ASSERT_EQ(sessions.size(), session_events + 1) << c.name;
    EXPECT_NE(sessions.back().find("\"recording_interrupted\""), std::string::npos) << c.name;
  }
}

// Entries are kept by session id, so a resumed run takes the same key as the one before it. The
// run id test passed by read_output matches no entry, which is why the reader leaves the current
// one registered and the state recording.
TEST_F(ContinuousRecognizer, AResumedRunKeepsItsEntryWhenAnOlderReaderEnds) {
  const std::string id = start({kReady, "hang"});
  ASSERT_EQ(session_call("pause_live_stt", id).kind, CallAnswer::Kind::ok);
  ASSERT_EQ(session_call("resume_live_stt", id).kind, CallAnswer::Kind::ok);
  const std::string run = registered_run(id);
  ASSERT_FALSE(run.empty());
  // An older run's reader reaching its end now (its output closed) must leave the new run alone.
  read_output(id, "{\"kind\":\"ready\"}\n", 0);
  EXPECT_EQ(registered_run(id), run);
  EXPECT_EQ(state_of(id), "recording -");
  ASSERT_EQ(session_call("stop_live_stt", id).kind, CallAnswer::Kind::ok);
  EXPECT_EQ(registered(), 0u);
}

TEST_F(ContinuousRecognizer, AResumedSessionCommitsFromItsElapsedTime) {
  const std::string id = start({kReady, "hang"});
  ASSERT_EQ(session_call("pause_live_stt", id).kind, CallAnswer::Kind::ok);
  // Set while paused, in place of a minute of recording: the resumed run counts its times from 0
  // again, and 60000 + 1500 gives 61500, with 700 more 62200.
  exec("UPDATE stt_sessions SET elapsed_ms = 60000 WHERE id = '" + id + "'");
  recognizer->steps[OfflineScript::continuous] = {kReady, "segment:1500:700:later", "hang"};
  ASSERT_EQ(session_call("resume_live_stt", id).kind, CallAnswer::Kind::ok);
  ASSERT_TRUE(wait_until([&] { return !segments(id).empty(); }));
  EXPECT_EQ(segments(id), std::vector<std::string>{"later 61500-62200"});
}

TEST_F(ContinuousRecognizer, PhraseAudioOnlyWithRawRecordingOrSpeakers) {
  struct Case {
    bool raw;
    int speakers;
    bool folder;
  } cases[] = {{false, 1, false}, {true, 1, true}, {false, 2, true}};
  for (const auto& c : cases) {
    const std::string id = start({kReady, "env:TALIVEN_STT_RAW_DIR", "segment:0:100:x", "hang"}, c.raw, c.speakers);
    ASSERT_TRUE(wait_until([&] { return segments(id).size() == 1; }));
    // Raw recording keeps the phrases in the project's own recordings folder; speakers alone put
    // them in the cache. The path looked at follows that choice, so the case without phrase audio
    // checks that the cache folder was not made.
    const fs::path folder = c.raw ? project_folder(project) / "recordings" / id : data_root() / "cache" / "stt-live" / id;
    EXPECT_EQ(fs::exists(folder), c.folder) << c.raw << c.speakers;
    std::size_t phrases = 0;
    if (fs::exists(folder)) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(std::regex_match(name, std::regex("chunk-0-100-[0-9a-f-]{36}\\.wav"))) << name;
        ++phrases;
      }
    }
    EXPECT_EQ(phrases, c.folder ? 1u : 0u);
    ASSERT_EQ(session_call("cancel_live_stt", id).kind, CallAnswer::Kind::ok);
  }
}

TEST_F(ContinuousRecognizer, InputDeviceCommandsOnTheOfflinePath) {
  // The installed locale is spelled en-US, so this also needs a match without regard to case.
  const std::string en = R"({"locale":"en-us"})";
  CallAnswer listed = call("list_audio_input_devices", en);
  ASSERT_EQ(listed.kind, CallAnswer::Kind::ok) << listed.json;
  EXPECT_EQ(listed.json, R"([{"id":"system-default","label":"System default microphone","isDefault":true,"channels":0,"sampleRate":0}])");

  // A probe that exits with 1 becomes the device error; one that prints 2|44100 gives 2 channels
  // at 44100. The listing above shows 0 for both.
  recognizer->steps[OfflineScript::microphone_probe] = {"env:TALIVEN_STT_LOCALE", "exit:1"};
  EXPECT_NE(call("test_audio_input", en).json.find("microphone_permission_or_device_unavailable"), std::string::npos);
  recognizer->steps[OfflineScript::microphone_probe] = {"out:2|44100\n"};
  CallAnswer tested = call("test_audio_input", en);
  ASSERT_EQ(tested.kind, CallAnswer::Kind::ok) << tested.json;
  EXPECT_EQ(tested.json, R"({"id":"system-default","label":"System default microphone","isDefault":true,"channels":2,"sampleRate":44100})");

  // The probe steps still hold the good answer, so this refusal comes from the locale and not from
  // the microphone.
  for (const char* command : {"list_audio_input_devices", "test_audio_input"}) {
    CallAnswer refused = call(command, R"({"locale":"de-DE"})");
    EXPECT_NE(refused.kind, CallAnswer::Kind::ok);
    EXPECT_NE(refused.json.find("offline_locale_not_installed"), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace taliven::testing
