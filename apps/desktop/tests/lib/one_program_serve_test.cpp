// One program per data folder, end to end: while a first program is held at a moment of its work (an import's
// copy, its recognition, a live recording, a running job, a staged restore applied at start), a second start of
// the release program and of the harness is refused at once with the start-up failure's lines and status and
// changes nothing in the data root; the first then finishes its work whole.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "care/restore_fixture.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "platform/shell/test_processes.h"
#include "transcription/transcription_serve_fixture.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using nlohmann::json;
using testing::HttpResult;
using testing::ProgramOptions;
using testing::ServedProgram;

// Every entry under the root with what a second start could change of it: kind, size, inode and the time of its
// last change.
std::map<std::string, std::string> root_snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    if (::lstat(e.path().c_str(), &info) != 0) continue;
    entries[fs::relative(e.path(), root).string()] =
        std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " + std::to_string(info.st_ino) + " " +
        std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " " +
        std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
  }
  return entries;
}

// Waits until the process has stopped (at a stop step of its own, or stopped by the test).
bool wait_stopped(pid_t pid) {
  return wait_until([&] {
    int status = 0;
    return ::waitpid(pid, &status, WUNTRACED | WNOHANG) == pid && WIFSTOPPED(status);
  });
}

std::string refused_start_lines(const fs::path& root) {
  return "Failed to setup app: error encountered during setup hook: data_folder_in_use\n"
         "Another Taliven uses this data folder: " + root.string() + "\n";
}

class OneProgramServe : public testing::TranscriptionServe {
 protected:
  fs::path xdg() const { return folder_.path() / "xdg"; }

  // Both programs started on the data root while the first is stopped: each ends at once as a refused start,
  // and the root is as it was.
  void expect_second_starts_refused() { expect_second_starts_refused_on(xdg()); }
  static void expect_second_starts_refused_on(const fs::path& xdg) {
    const fs::path root = xdg / "com.brimcote.taliven" / "TalivenData";
    const auto before = root_snapshot(root);
    for (const char* program : {TALIVEN_BINARY_PATH, TALIVEN_SERVE_HARNESS_PATH}) {
      SCOPED_TRACE(program);
      ServedProgram second(xdg, ProgramOptions{.program = program});
      EXPECT_EQ(second.port(), 0) << second.banner();
      EXPECT_EQ(second.wait_exit(), 1);
      EXPECT_EQ(second.standard_error(), refused_start_lines(root));
    }
    EXPECT_EQ(root_snapshot(root), before);
  }

  void import_in_background() {
    pending_ = std::thread([this] { answer_ = import(1); });
  }
  // The import the held program was doing answered and was recognised, and every media row names a file that
  // is there.
  void expect_import_stored() {
    pending_.join();
    ASSERT_EQ(answer_.status, 200) << answer_.body;
    const std::string session = json::parse(answer_.body)["sessionId"];
    EXPECT_EQ(db("SELECT state FROM stt_sessions WHERE id = '" + session + "'"), "completed");
    EXPECT_GT(count("SELECT COUNT(*) FROM transcript_segments WHERE session_id = '" + session + "'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), ++imports_);
    std::stringstream paths(db("SELECT group_concat(relative_path, '|') FROM media_assets"));
    for (std::string relative; std::getline(paths, relative, '|');) {
      EXPECT_TRUE(fs::is_regular_file(root() / relative)) << relative;
    }
  }

  std::thread pending_;
  HttpResult answer_;
  std::int64_t imports_ = 0;
};

TEST_F(OneProgramServe, ASecondStartDuringTheFirstProgramsWorkChangesNothing) {
  const auto wav = testing::write_bytes(folder_.path() / "tone.wav",
                                        testing::wav_pcm16(1, 16000, testing::tone16(16000 * 4, 440.0, 0.3, 1)));
  std::string live_session;

  struct Moment {
    const char* name;
    std::vector<std::string> harness;  // the first program's options
    std::function<void()> bring;       // brings the first program to the moment, where it stops
    std::function<void()> finish;      // after it went on: its work done whole
  };
  const std::vector<Moment> moments = {
      {"import copy", {"--stt-echo-recognizer", "--file-system-fault", "stop-step:import.copy"},
       [&] { import_in_background(); }, [&] { expect_import_stored(); }},
      {"import recognition", {"--stt-echo-recognizer", "--file-system-fault", "stop-step:echo.window"},
       [&] { import_in_background(); }, [&] { expect_import_stored(); }},
      {"live recording", {"--stt-echo-recognizer", "--capture-wav", wav.string(), "--capture-speed", "4"},
       [&] {
         auto started = call("start_live_stt", {{"request",
                                                 {{"projectId", project_},
                                                  {"locale", "en-US"},
                                                  {"inputDeviceId", "system-default"},
                                                  {"rawRecordingEnabled", true},
                                                  {"speakerCount", 1}}}});
         ASSERT_EQ(started.status, 200) << started.body;
         live_session = json::parse(started.body)["id"];
         ASSERT_EQ(db("SELECT state FROM stt_sessions WHERE id = '" + live_session + "'"), "recording");
         ::kill(program_->pid(), SIGSTOP);
       },
       [&] {
         auto stopped = call("stop_live_stt", {{"request", {{"sessionId", live_session}}}});
         ASSERT_EQ(stopped.status, 200) << stopped.body;
         EXPECT_EQ(json::parse(stopped.body)["state"], "completed");
       }},
      {"running job", {"--file-system-fault", "stop-step:job.running"},
       [&] {
         auto created = call("create_project", {{"request", {{"projectType", "tts_document"}, {"title", "Read"},
                                                              {"locale", "en-US"}}}});
         ASSERT_EQ(created.status, 200) << created.body;
         auto voices = json::parse(call("list_voices", {{"request", {{"engineId", ""}}}}).body);
         ASSERT_FALSE(voices.empty());
         // The worker may stop the program before the answer is sent.
         json request = {{"request",
                          {{"projectId", json::parse(created.body)["id"]},
                           {"text", "Hello from the first program."},
                           {"voiceId", voices.front()["id"]},
                           {"locale", "en-US"},
                           {"rate", 1},
                           {"pitch", 0},
                           {"volume", 1}}}};
         pending_ = std::thread([this, request] { answer_ = call("synthesize", request); });
       },
       [&] {
         pending_.join();
         ASSERT_EQ(answer_.status, 200) << answer_.body;
         const std::string job = json::parse(answer_.body)["jobId"];
         ASSERT_TRUE(wait_until([&] { return db("SELECT status FROM jobs WHERE id = '" + job + "'") == "completed"; }));
         const std::string output = db("SELECT relative_path FROM job_artifacts WHERE job_id = '" + job + "'");
         ASSERT_FALSE(output.empty());
         EXPECT_TRUE(fs::is_regular_file(root() / output)) << output;
       }},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    start({wav}, m.harness);
    m.bring();
    ASSERT_TRUE(wait_stopped(program_->pid()));
    expect_second_starts_refused();
    ::kill(program_->pid(), SIGCONT);
    m.finish();
    if (HasFatalFailure()) return;
  }
}

// Held while it applies a staged restore at start: a second start neither applies it again nor touches what the
// first has half swapped, and the first finishes the restore.
TEST_F(OneProgramServe, ASecondStartDuringAStagedRestoreChangesNothing) {
  testing::make_migrated_database(folder_.path() / "b.sqlite3", "restored");
  testing::write_text(folder_.path() / "b.txt", "restored project");
  for (const char* step : {"restore.moved", "restore.copied"}) {
    SCOPED_TRACE(step);
    testing::TempFolder xdg;
    const fs::path root = testing::serve_data_root(xdg);
    ASSERT_TRUE(ensure_data_folders(testing::posix_files(), root));
    testing::make_migrated_database(root / "taliven.sqlite3", "previous");
    testing::stage_restore(root, {{"taliven.sqlite3", folder_.path() / "b.sqlite3"},
                                  {"projects/p2/source/b.txt", folder_.path() / "b.txt"}});
    ServedProgram first(xdg.path(), ProgramOptions{.extra_arguments = {"--file-system-fault",
                                                                       std::string("stop-step:") + step},
                                                   .wait_for_banner = false});
    ASSERT_TRUE(wait_stopped(first.pid()));
    ASSERT_TRUE(fs::exists(root / "temp" / "pending-restore.json"));
    expect_second_starts_refused_on(xdg.path());
    ::kill(first.pid(), SIGCONT);
    first.read_banner();
    ASSERT_NE(first.port(), 0) << first.standard_error();
    EXPECT_EQ(testing::read_database_note(root / "taliven.sqlite3"), "restored");
    EXPECT_EQ(testing::read_text(root / "projects" / "p2" / "source" / "b.txt"), "restored project");
    EXPECT_FALSE(fs::exists(root / "temp" / "pending-restore.json"));
  }
}

// The window: a launch on a data folder a program uses ends as a refused start does, with no window left and the
// root unchanged. Skipped without Xvfb.
TEST_F(OneProgramServe, ASecondWindowLaunchIsRefused) {
  testing::PrivateXvfb display;
  if (display.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  program_ = std::make_unique<ServedProgram>(xdg());
  ASSERT_NE(program_->port(), 0) << program_->standard_error();
  const auto before = root_snapshot(root());
  // No session bus: the toolkit finds no running window to bring forward, and starts no bus of its own.
  ServedProgram window(xdg(), ProgramOptions{.environment = {{"DISPLAY", display.display()},
                                                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
                                             .program = TALIVEN_BINARY_PATH,
                                             .arguments = std::vector<std::string>{}});
  EXPECT_EQ(window.wait_exit(), 1);
  EXPECT_NE(window.standard_error().find(refused_start_lines(root())), std::string::npos);
  EXPECT_EQ(root_snapshot(root()), before);
}

}  // namespace
}  // namespace taliven
