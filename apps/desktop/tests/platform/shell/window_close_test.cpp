// The real window closed during a job, a model download, a live recording, a stopped recording's catch-up, its
// speaker detection, an import and an export, under Xvfb with a window manager: alt+F4
// typed, and the close asked of the window manager (its delete event). Each time the process ends in order, the
// data folder stays its own until its last thread ended (a second start is refused while it is held there), and
// the next start recovers the work as start-up says: the job interrupted and retried to its audio (or completed
// whole), the download resumed from its part file, the recording recoverable with its chunks, the catch-up and
// the detection run again to every chunk recognised once and every segment labelled, the import gone
// without a trace, the export whole under its name. WebKitWebDriver drives the page; dialogs answer from a script.
// Skipped when Xvfb, WebKitWebDriver, openbox, xdotool or wmctrl is missing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <sstream>

#include "application/temp_folder.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "infrastructure/provider/https_fake.h"
#include "ipc/dispatcher_serve_client.h"
#include "platform/shell/test_processes.h"
#include "support/wait_until.h"
#include "transcription/transcription_serve_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace taliven {
namespace {

using testing::Child;
using testing::find_program;
using testing::http;

// The process's state letter from /proc ('T' stopped, 'Z' ended and not yet reaped; none once it is gone).
std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return std::nullopt;
  return text[paren + 2];
}
bool process_ended(pid_t pid) {
  auto state = process_state(pid);
  return !state || *state == 'Z' || *state == 'X';
}

// A program's output, the command run through /bin/sh with the display set.
std::string run_on_display(const std::string& display, const std::string& command) {
  std::string out;
  // Bounded: a client the X server never answers must not hold the test (its caller's wait tries again).
  if (FILE* p = ::popen(("DISPLAY=" + display + " timeout 120 " + command + " 2>/dev/null").c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

enum class Closing { alt_f4, window_manager };

class WindowClose : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "WebKitWebDriver", "openbox", "xdotool", "wmctrl"}) {
      if (!find_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    display_ = std::make_unique<testing::PrivateXvfb>();
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb did not start";
    window_manager_ = Child({*find_program("openbox"), "--sm-disable"}, {"DISPLAY=" + display_->display(),
                                                                         "HOME=" + home_.path().string()});
    ASSERT_TRUE(wait_until([&] { return !run_on_display(display_->display(), "wmctrl -m").empty(); }));
  }

  fs::path xdg() const { return home_.path() / "data"; }
  fs::path root() const { return xdg() / "com.brimcote.taliven" / "TalivenData"; }
  std::string db(const std::string& sql) const { return testing::query_text(root() / "taliven.sqlite3", sql); }

  // The window harness started by WebDriver with `options`; the session's path, or "" when none started.
  std::string open_window(const std::vector<std::string>& options) {
    driver_port_ = testing::free_port();
    const fs::path cache = fs::path(TALIVEN_BINARY_PATH).parent_path() / "window-test-cache";
    fs::create_directories(cache);
    driver_ = Child({*find_program("WebKitWebDriver"), "--port=" + std::to_string(driver_port_)},
                    {"DISPLAY=" + display_->display(), "XDG_DATA_HOME=" + xdg().string(),
                     "XDG_CONFIG_HOME=" + (home_.path() / "config").string(), "HOME=" + home_.path().string(),
                     "XDG_CACHE_HOME=" + cache.string(), "PATH=/usr/bin:/bin"});
    wait_until([&] { return http(driver_port_, "GET", "/status").status == 200; });
    std::vector<std::string> args = {"--automation"};
    args.insert(args.end(), options.begin(), options.end());
    json capabilities = {{"capabilities",
                          {{"alwaysMatch",
                            {{"webkitgtk:browserOptions", {{"binary", TALIVEN_WINDOW_HARNESS_PATH}, {"args", args}}}}}}}};
    auto created = json::parse(http(driver_port_, "POST", "/session", capabilities.dump()).body, nullptr, false);
    if (!created.is_object() || !created.contains("value") || !created["value"].contains("sessionId")) return "";
    return "/session/" + created["value"]["sessionId"].get<std::string>();
  }
  // Runs an asynchronous script in the page; its value.
  json script(const std::string& session, const std::string& body) {
    auto answer = http(driver_port_, "POST", session + "/execute/async",
                       json{{"script", body}, {"args", json::array()}}.dump());
    auto value = json::parse(answer.body, nullptr, false);
    return value.is_object() && value.contains("value") ? value["value"] : json(answer.body);
  }

  void expect_second_start_refused() {
    testing::ServedProgram second(xdg());
    EXPECT_EQ(second.port(), 0) << second.banner();
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.standard_error().find("Another Taliven uses this data folder: " + root().string()),
              std::string::npos);
  }

  testing::TempFolder home_;
  std::unique_ptr<testing::PrivateXvfb> display_;
  Child window_manager_;
  Child driver_;
  int driver_port_ = 0;
};

const testing::TestCa& repository_ca() {
  static testing::TempFolder folder;
  static const testing::TestCa ca = testing::TestCa::make(folder.path(), {"models.test"});
  return ca;
}

// A page script that starts work once the bridge is there, without waiting for its answer.
std::string page_starts(const std::string& work) {
  return R"(const done = arguments[0];
    const b = window.__TALIVEN__;
    const go = async () => { )" + work + R"( done("started"); };
    const poll = () => b && document.readyState === "complete" ? go().catch((e) => done({ error: String(e) }))
                                                              : setTimeout(poll, 20);
    poll();)";
}

TEST_F(WindowClose, NoCloseOfTheWindowLeavesWorkUndoneAfterTheNextStart) {
  // The download row's repository, and the catalogue both programs read.
  testing::FakeHttpsServer server(repository_ca());
  const std::string model = testing::make_whisper_test_model({.multilingual = true});
  // The live row's recogniser: the crafted English model, installed and selected before each start.
  const std::string english = testing::make_whisper_test_model({});
  json catalogue = testing::serve_stt_catalogue({{"base-en-q5", &english}, {"small-multilingual-q5", &model}},
                                                "https://models.test/files/");
  catalogue["download"] = {{"caFile", repository_ca().ca_cert},
                           {"connectTo", {server.connect_to("models.test")}},
                           {"stallMs", 600'000}};
  const fs::path catalogue_file = home_.path() / "catalogue.json";
  testing::write_text(catalogue_file, catalogue.dump());
  const fs::path part = root() / "models" / "stt" / "ggml-small-q5_1.bin.part";
  constexpr std::size_t kPiece = 100'000;
  std::shared_ptr<testing::FakeHold> held_body;
  const fs::path wav = testing::write_bytes(home_.path() / "talk.wav",
                                            testing::wav_pcm16(1, 16000, testing::tone16(16000 * 60, 440.0, 0.3, 1)));
  const fs::path answers = home_.path() / "answers.txt";
  const fs::path exported = home_.path() / "out" / "take.wav";
  fs::create_directories(exported.parent_path());
  std::string artifact;
  auto files_in = [](const fs::path& folder, const std::string& extension) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      n += it->path().extension() == extension;
    }
    return n;
  };
  // The chunk files of live sessions under a folder of the data root.
  auto chunks_under = [&](const char* folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root() / folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      n += it->path().filename().string().starts_with("desktop-");
    }
    return n;
  };
  auto recorded_chunks = [&] { return chunks_under("projects"); };

  struct Work {
    const char* name;
    const char* stop_step;  // where the program holds itself at the moment ("": it runs on)
    std::function<std::string()> page;                  // the script that starts the work
    std::function<void(const std::string& session)> bring;  // before the page starts it
    std::function<bool()> at_moment;                    // with the program running, once it is there
    std::function<void(testing::ServedProgram&)> recovered;  // by the next start
    std::optional<fs::path> dialog_answer = std::nullopt;    // what the one dialog the work asks is answered
    std::vector<std::string> options = {};       // the window's further options
    std::vector<std::string> next_options = {};  // the next start's further options
  };
  // The live rows below the recording: the echo recogniser, held on its first window (a catch-up), or letting
  // every window through with the speaker detection held (a detection).
  const fs::path catch_up_hold = home_.path() / "hold-catch-up";
  const fs::path detection_hold = home_.path() / "hold-detection";
  fs::create_directories(catch_up_hold);
  fs::create_directories(detection_hold);
  for (int window = 1; window <= 200; ++window) testing::write_text(detection_hold / std::to_string(window), "");
  std::string current;     // the window's WebDriver session
  bool stop_sent = false;  // the live session of this window stopped from the page
  std::size_t chunks_at_stop = 0;
  auto live_folder = [&] { return root() / "cache" / "stt-live" / db("SELECT id FROM stt_sessions"); };
  auto chunk_files = [&](const std::string& prefix) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(live_folder(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      n += it->path().filename().string().starts_with(prefix);
    }
    return n;
  };
  auto live_session_page = [](int speakers) {
    return page_starts(R"(
      const project = await b.invoke("create_project",
        { request: { projectType: "stt_live", title: "Talk", locale: "en" } });
      const session = await b.invoke("start_live_stt", { request: { projectId: project.id, locale: "en-US",
        inputDeviceId: "system-default", rawRecordingEnabled: false, speakerCount: )" + std::to_string(speakers) + R"( } });
      window.__liveSession = session.id;)");
  };
  // Two chunks captured, the session stopped from the page (the answer awaited), then `settled` once the
  // stopped session's work is where the row closes the window.
  auto stopped_when = [&](std::function<bool()> settled) {
    return [&, settled] {
      if (!stop_sent) {
        if (chunk_files("desktop-") < 2) return false;
        stop_sent = true;
        EXPECT_EQ(script(current, page_starts(
                                     R"(await b.invoke("stop_live_stt", { request: { sessionId: window.__liveSession } });)")),
                  "started");
      }
      if (db("SELECT state FROM stt_sessions") != "completed" || !settled()) return false;
      chunks_at_stop = chunk_files("desktop-");
      return true;
    };
  };
  // Every chunk recognised once (the echo's segment starts where its chunk does), no chunk audio left.
  auto each_chunk_once = [&] {
    const std::string recognised = db("SELECT COUNT(*) || ' ' || COUNT(DISTINCT start_ms) FROM transcript_segments");
    EXPECT_EQ(recognised, std::to_string(chunks_at_stop) + " " + std::to_string(chunks_at_stop));
    EXPECT_FALSE(fs::exists(live_folder()));
    EXPECT_EQ(chunks_under("cache"), 0u) << "raw-off audio left behind";
  };
  const std::vector<Work> works = {
      {"a job", "job.running",
       [] { return page_starts(R"(
         const project = await b.invoke("create_project",
           { request: { projectType: "tts_document", title: "Read", locale: "en-US" } });
         const voices = await b.invoke("list_voices", { request: { engineId: "" } });
         let text = "";
         for (let i = 0; i < 40; ++i) text += "Sentence number " + i + " of the long reading. ";
         b.invoke("synthesize", { request: { projectId: project.id, text, voiceId: voices[0].id,
                                             locale: "en-US", rate: 1, pitch: 0, volume: 1 } });)"); },
       [](const std::string&) {}, nullptr,
       [&](testing::ServedProgram& next) {
         // Interrupted and retried, or rendered whole before the end: either way it ends with its audio.
         const std::string job = db("SELECT id FROM jobs");
         if (db("SELECT status FROM jobs") == "failed") {
           EXPECT_EQ(db("SELECT error_code || ' ' || retryable FROM jobs"), "app_interrupted 1");
           auto retried = next.post("retry_job", json{{"request", {{"id", job}}}}.dump());
           ASSERT_EQ(retried.status, 200) << retried.body;
         }
         ASSERT_TRUE(wait_until([&] { return db("SELECT status FROM jobs") == "completed"; }));
         const std::string output = db("SELECT relative_path FROM job_artifacts WHERE job_id = '" + job + "'");
         ASSERT_FALSE(output.empty());
         EXPECT_TRUE(fs::is_regular_file(root() / output)) << output;
       }},
      {"a model download", "",
       [] { return page_starts(R"(b.invoke("download_stt_model", { request: { modelId: "small-multilingual-q5" } });)"); },
       [&](const std::string&) {
         held_body = std::make_shared<testing::FakeHold>();
         server.push(testing::FakeReply{.status = 200, .body = model, .piece_size = kPiece, .hold_rest = held_body});
       },
       [&] {
         std::error_code ec;
         return fs::file_size(part, ec) == kPiece;
       },
       [&](testing::ServedProgram& next) {
         held_body->release();
         // The part file stayed, and the next download goes on from it.
         ASSERT_EQ(fs::file_size(part), kPiece);
         server.set_handler([&](const std::string& request) {
           if (testing::request_header(request, "Range") == "bytes=" + std::to_string(kPiece) + "-") {
             return testing::FakeReply{.status = 206, .reason = "Partial Content", .body = model.substr(kPiece)};
           }
           return testing::FakeReply{.status = 500, .reason = "Unexpected"};
         });
         auto resumed = next.post("download_stt_model", R"({"request":{"modelId":"small-multilingual-q5"}})");
         ASSERT_EQ(resumed.status, 200) << resumed.body;
         EXPECT_EQ(testing::read_text(part.parent_path() / "ggml-small-q5_1.bin"), model);
       }},
      {"a live recording", "",
       [] { return page_starts(R"(
         const project = await b.invoke("create_project",
           { request: { projectType: "stt_import", title: "Talk", locale: "en" } });
         await b.invoke("start_live_stt", { request: { projectId: project.id, locale: "en-US",
           inputDeviceId: "system-default", rawRecordingEnabled: true, speakerCount: 1 } });)"); },
       [](const std::string&) {}, [&] { return recorded_chunks() >= 2; },
       [&](testing::ServedProgram&) {
         // Recoverable, every chunk it recorded still on disk for the resume.
         EXPECT_EQ(db("SELECT state FROM stt_sessions"), "recoverable");
         EXPECT_GE(recorded_chunks(), 2u);
       }},
      {"an import's copy", "import.copy",
       [] { return page_starts(R"(
         const project = await b.invoke("create_project",
           { request: { projectType: "stt_import", title: "Talk", locale: "en" } });
         b.invoke("import_media_for_transcription",
           { request: { projectId: project.id }, locale: "en-US", speakerCount: 1 });)"); },
       [](const std::string&) {}, nullptr,
       [&](testing::ServedProgram&) {
         // Cancelled by the end: no session, no media row, no copy.
         EXPECT_EQ(db("SELECT COUNT(*) FROM stt_sessions"), "0");
         EXPECT_EQ(db("SELECT COUNT(*) FROM media_assets"), "0");
         EXPECT_EQ(files_in(root() / "projects", ".wav"), 0u);
       },
       wav},
      {"an audio export", "export.written",
       [&] { return page_starts(R"(b.invoke("begin_audio_export", { request: { artifactId: ")" + artifact +
                                R"(", suggestedName: "Take", targetFormat: "wav" } });)"); },
       [&](const std::string& session) {
         // A finished job's audio to export, made before the export begins.
         ASSERT_EQ(script(session, page_starts(R"(
           const project = await b.invoke("create_project",
             { request: { projectType: "tts_document", title: "Read", locale: "en-US" } });
           const voices = await b.invoke("list_voices", { request: { engineId: "" } });
           await b.invoke("synthesize", { request: { projectId: project.id, text: "A short take.",
             voiceId: voices[0].id, locale: "en-US", rate: 1, pitch: 0, volume: 1 } });)")), "started");
         ASSERT_TRUE(wait_until([&] { return !db("SELECT id FROM job_artifacts").empty(); }));
         artifact = db("SELECT id FROM job_artifacts");
       },
       nullptr,
       [&](testing::ServedProgram&) {
         // The ordered end let the export finish: the file is whole under its name.
         ASSERT_TRUE(fs::is_regular_file(exported));
         EXPECT_EQ(std::to_string(fs::file_size(exported)), db("SELECT byte_size FROM job_artifacts"));
       },
       exported},
      {"a catch-up", "", [&] { return live_session_page(1); }, [](const std::string&) {},
       // Stopped with every chunk still waiting behind the held first one.
       stopped_when([&] { return chunk_files(".taliven-pending-") == chunk_files("desktop-"); }),
       [&](testing::ServedProgram&) {
         ASSERT_GE(chunks_at_stop, 2u);
         ASSERT_TRUE(wait_until([&] { return !fs::exists(live_folder()); }));
         each_chunk_once();
         EXPECT_EQ(db("SELECT state FROM stt_sessions"), "completed");
       },
       std::nullopt,
       {"--stt-echo-recognizer", "--stt-echo-hold", catch_up_hold.string()},
       {"--stt-echo-recognizer"}},
      {"a speaker detection", "", [&] { return live_session_page(2); }, [](const std::string&) {},
       // Every chunk recognised, the speakers not yet found.
       stopped_when([&] {
         return chunk_files(".taliven-pending-") == 0 &&
                db("SELECT COUNT(*) FROM transcript_segments") == std::to_string(chunk_files("desktop-")) &&
                db("SELECT diarization_state FROM stt_sessions") == "running";
       }),
       [&](testing::ServedProgram&) {
         ASSERT_GE(chunks_at_stop, 2u);
         ASSERT_TRUE(wait_until([&] { return db("SELECT diarization_state FROM stt_sessions") == "completed"; }));
         EXPECT_EQ(db("SELECT COUNT(*) FROM transcript_segments WHERE speaker_label IS NULL"), "0");
         ASSERT_TRUE(wait_until([&] { return !fs::exists(live_folder()); }));
         each_chunk_once();
       },
       std::nullopt,
       {"--stt-echo-recognizer", "--stt-echo-hold", detection_hold.string(), "--stt-echo-speakers"},
       {"--stt-echo-recognizer", "--stt-echo-speakers"}},
  };

  for (const Work& work : works) {
    for (Closing closing : {Closing::alt_f4, Closing::window_manager}) {
      SCOPED_TRACE(std::string(work.name) + (closing == Closing::alt_f4 ? ", alt+F4" : ", the window manager's close"));
      fs::remove_all(root());
      fs::remove_all(exported);
      testing::write_text(answers, work.dialog_answer ? json(work.dialog_answer->string()).dump() + "\n" : "");
      testing::write_text(root() / "models" / "stt" / "ggml-base.en-q5_1.bin", english);
      testing::write_text(root() / "models" / "stt" / "active-model", "base-en-q5");
      const std::string stops = std::string(work.stop_step) + (*work.stop_step ? "|" : "") + "end.joined";
      std::vector<std::string> options = {"--file-system-fault", "stop-step:" + stops, "--stt-catalogue",
                                          catalogue_file.string(), "--capture-wav", wav.string(), "--dialog-answers",
                                          answers.string()};
      options.insert(options.end(), work.options.begin(), work.options.end());
      const std::string session = open_window(options);
      ASSERT_FALSE(session.empty());
      current = session;
      stop_sent = false;
      const std::string window =
          run_on_display(display_->display(), "xdotool search --sync --onlyvisible --name '^Taliven$'");
      ASSERT_FALSE(window.empty());
      const pid_t pid = std::stoi(run_on_display(display_->display(), "xdotool getwindowpid " + window));
      run_on_display(display_->display(), "xdotool windowactivate --sync " + window);
      work.bring(session);
      if (HasFatalFailure()) return;
      // The program may hold itself before the script's answer is out: that answer is awaited once it goes on.
      auto started = std::async(std::launch::async, [&, page = work.page()] { return script(session, page); });
      if (*work.stop_step) {
        ASSERT_TRUE(wait_until([&] { return process_state(pid) == 'T'; }));
      } else {
        ASSERT_EQ(started.get(), "started");
        ASSERT_TRUE(wait_until(work.at_moment));
      }

      // Asked while the program is held there (or as it runs on), the close reaches it as it goes on.
      const auto send_close = [&] {
        if (closing == Closing::alt_f4) {
          run_on_display(display_->display(), "xdotool key alt+F4");
        } else {
          run_on_display(display_->display(), "wmctrl -i -c " + window);
        }
      };
      send_close();
      if (*work.stop_step) ::kill(pid, SIGCONT);
      // Held once every thread has ended: the data folder is still this program's. On a busy machine the window
      // manager may drop a key that came before the window had the focus: while the window still shows, it is
      // given the focus and closed again (a second close of a window that is ending changes nothing).
      const auto held_or_ended = [&] { return process_state(pid) == 'T' || process_ended(pid); };
      for (int tries = 0; !wait_until(held_or_ended, std::chrono::seconds(30)); ++tries) {
        ASSERT_LT(tries, 60) << "the window was never closed";
        const std::string shown = run_on_display(
            display_->display(), "xdotool search --onlyvisible --name '^Taliven$'");
        if (shown.empty()) continue;
        run_on_display(display_->display(), "timeout 10 xdotool windowactivate --sync " + window);
        send_close();
      }
      ASSERT_EQ(process_state(pid), 'T') << "the window's program ended without its ordered end";
      expect_second_start_refused();
      ::kill(pid, SIGCONT);
      ASSERT_TRUE(wait_until([&] { return process_ended(pid); }));
      if (*work.stop_step) {
        // The page's call went out (the program got to its step). Its script's answer comes once the program
        // goes on, and on a busy machine the close may end the window first: then the driver answers that the
        // script's window went away, which is not a failure of the page.
        const json answer = started.get();
        EXPECT_TRUE(answer == "started" || (answer.is_object() && answer.value("error", "") == "unknown error" &&
                                            answer.value("message", "x").empty()))
            << answer.dump();
      }
      driver_ = Child();

      std::vector<std::string> next_options = {"--stt-catalogue", catalogue_file.string()};
      next_options.insert(next_options.end(), work.next_options.begin(), work.next_options.end());
      testing::ServedProgram next(xdg(), {.extra_arguments = next_options});
      ASSERT_NE(next.port(), 0) << next.standard_error();
      work.recovered(next);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace taliven
