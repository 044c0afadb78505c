// The program's end in serve mode, end to end: SIGTERM or SIGKILL at a moment of each kind of background work (a
// running job, an import's copy, an export about to take its name, a model download, a live recording). After
// SIGTERM the program ends in order and exits 0, and while it is held after its last thread ended a second start
// is still refused; after either, the next start recovers the work as start-up says: a job retried to its audio,
// an import gone without a trace, an export whole or absent, a download resumed from its part file, a recording
// recoverable with what it had recognised.
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <future>
#include <thread>

#include "infrastructure/audio/wav_fixtures.h"
#include "infrastructure/provider/https_fake.h"
#include "transcription/transcription_serve_fixture.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using nlohmann::json;
using testing::FakeReply;
using testing::HttpResult;
using testing::ProgramOptions;
using testing::ServedProgram;

enum class Close { terminated, killed };

const testing::TestCa& repository_ca() {
  static testing::TempFolder folder;
  static const testing::TestCa ca = testing::TestCa::make(folder.path(), {"models.test"});
  return ca;
}

bool wait_stopped(pid_t pid) {
  return wait_until([&] {
    int status = 0;
    return ::waitpid(pid, &status, WUNTRACED | WNOHANG) == pid && WIFSTOPPED(status);
  });
}

// Regular files under the folder whose name starts with the prefix.
std::size_t files_named(const fs::path& folder, const std::string& prefix) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    n += it->is_regular_file() && it->path().filename().string().starts_with(prefix);
  }
  return n;
}

class ProgramEndServe : public testing::TranscriptionServe {
 protected:
  fs::path xdg() const { return folder_.path() / "xdg"; }

  void expect_second_start_refused() {
    ServedProgram second(xdg());
    EXPECT_EQ(second.port(), 0) << second.banner();
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.standard_error().find("Another Taliven uses this data folder: " + root().string()),
              std::string::npos);
  }

  std::string new_tts_project() {
    auto created = call("create_project", {{"request", {{"projectType", "tts_document"}, {"title", "Read"},
                                                         {"locale", "en-US"}}}});
    EXPECT_EQ(created.status, 200) << created.body;
    return created.status == 200 ? json::parse(created.body)["id"].get<std::string>() : "";
  }
  // Queues a job on a thread of its own: the worker may stop the program before the answer is sent.
  void synthesize_in_background(const std::string& project, const std::string& text) {
    auto voices = json::parse(call("list_voices", {{"request", {{"engineId", ""}}}}).body);
    ASSERT_FALSE(voices.empty());
    json request = {{"request",
                     {{"projectId", project}, {"text", text}, {"voiceId", voices.front()["id"]}, {"locale", "en-US"},
                      {"rate", 1}, {"pitch", 0}, {"volume", 1}}}};
    pending_ = std::async(std::launch::async, [this, request] { return call("synthesize", request); });
  }
  std::string only_job() { return db("SELECT id FROM jobs"); }
  bool job_completed_with_audio(const std::string& job) {
    if (db("SELECT status FROM jobs WHERE id = '" + job + "'") != "completed") return false;
    const std::string output = db("SELECT relative_path FROM job_artifacts WHERE job_id = '" + job + "'");
    return !output.empty() && fs::is_regular_file(root() / output);
  }

  std::future<HttpResult> pending_;
  testing::FakeHttpsServer server_{repository_ca()};
};

TEST_F(ProgramEndServe, EachKindOfWorkEndsResumablyAtSigtermAndSigkill) {
  const auto wav = testing::write_bytes(folder_.path() / "tone.wav",
                                        testing::wav_pcm16(1, 16000, testing::tone16(16000 * 12, 440.0, 0.3, 1)));
  const fs::path exported = folder_.path() / "out" / "take.wav";
  fs::create_directories(exported.parent_path());
  // The model the download row fetches, from the loopback repository; the selected English one stays valid.
  const std::string english = testing::make_whisper_test_model({});
  const std::string multilingual = testing::make_whisper_test_model({.multilingual = true});
  json catalogue = testing::serve_stt_catalogue({{"base-en-q5", &english}, {"small-multilingual-q5", &multilingual}},
                                                "https://models.test/files/");
  catalogue["download"] = {{"caFile", repository_ca().ca_cert},
                           {"connectTo", {server_.connect_to("models.test")}},
                           {"stallMs", 600'000}};
  const fs::path download_catalogue = folder_.path() / "download-catalogue.json";
  testing::write_text(download_catalogue, catalogue.dump());
  const fs::path part = root() / "models" / "stt" / "ggml-small-q5_1.bin.part";
  constexpr std::size_t kPiece = 100'000;
  std::shared_ptr<testing::FakeHold> held_body;
  std::string live_session;

  struct Moment {
    const char* name;
    const char* stop_step;              // where the program stops itself at the moment ("": it is not stopped)
    std::vector<std::string> harness;   // further options of the program
    std::vector<std::optional<fs::path>> dialogs;
    std::function<void()> bring;        // to the moment
    std::function<void(Close)> recovered;  // after the next start
  };
  const std::vector<Moment> moments = {
      {"running job", "job.running", {}, {},
       [&] {
         std::string text;
         for (int i = 0; i < 40; ++i) text += "Sentence number " + std::to_string(i) + " of the long reading. ";
         synthesize_in_background(new_tts_project(), text);
       },
       [&](Close) {
         const std::string job = only_job();
         // Left running: marked interrupted and retryable, and a retry renders it whole.
         if (db("SELECT status FROM jobs WHERE id = '" + job + "'") == "failed") {
           EXPECT_EQ(db("SELECT error_code || ' ' || retryable FROM jobs WHERE id = '" + job + "'"),
                     "app_interrupted 1");
           auto retried = call("retry_job", {{"request", {{"id", job}}}});
           ASSERT_EQ(retried.status, 200) << retried.body;
         }
         ASSERT_TRUE(wait_until([&] { return job_completed_with_audio(job); }));
         EXPECT_EQ(files_named(root() / "projects", ".taliven-"), 0u);
       }},
      {"import copy", "import.copy", {"--stt-echo-recognizer"}, {wav},
       [&] { pending_ = std::async(std::launch::async, [this] { return import(1); }); },
       [&](Close) {
         // Cancelled by the end or cut by the kill: no session, no media row, no copy.
         EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions"), 0);
         EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 0);
         EXPECT_EQ(files_named(root() / "projects" / project_ / "source", ""), 0u);
       }},
      {"audio export", "export.written", {}, {exported},
       [&] {
         synthesize_in_background(new_tts_project(), "A short take.");
         ASSERT_TRUE(wait_until([&] { return job_completed_with_audio(only_job()); }));
         const std::string artifact = db("SELECT id FROM job_artifacts");
         pending_ = std::async(std::launch::async, [this, artifact] {
           return call("begin_audio_export", {{"request", {{"artifactId", artifact}, {"suggestedName", "Take"},
                                                           {"targetFormat", "wav"}}}});
         });
       },
       [&](Close close) {
         // Finished by an ordered end; never under its name half written after a kill.
         if (close == Close::terminated) {
           ASSERT_TRUE(fs::is_regular_file(exported));
           EXPECT_EQ(std::to_string(fs::file_size(exported)), db("SELECT byte_size FROM job_artifacts"));
         } else {
           EXPECT_FALSE(fs::exists(exported));
         }
       }},
      {"model download", "", {"--stt-catalogue", download_catalogue.string()}, {},
       [&] {
         held_body = std::make_shared<testing::FakeHold>();
         server_.push(FakeReply{.status = 200, .body = multilingual, .piece_size = kPiece, .hold_rest = held_body});
         pending_ = std::async(std::launch::async, [this] {
           return call("download_stt_model", {{"request", {{"modelId", "small-multilingual-q5"}}}});
         });
         ASSERT_TRUE(wait_until([&] {
           std::error_code ec;
           return fs::file_size(part, ec) == kPiece;
         }));
       },
       [&](Close) {
         held_body->release();
         // The part file was kept, and the next download goes on from it.
         ASSERT_EQ(fs::file_size(part), kPiece);
         server_.set_handler([&](const std::string& request) {
           if (testing::request_header(request, "Range") == "bytes=" + std::to_string(kPiece) + "-") {
             return FakeReply{.status = 206, .reason = "Partial Content", .body = multilingual.substr(kPiece)};
           }
           return FakeReply{.status = 500, .reason = "Unexpected"};
         });
         auto resumed = call("download_stt_model", {{"request", {{"modelId", "small-multilingual-q5"}}}});
         ASSERT_EQ(resumed.status, 200) << resumed.body;
         EXPECT_EQ(testing::read_text(part.parent_path() / "ggml-small-q5_1.bin"), multilingual);
       }},
      {"live recording", "", {"--stt-echo-recognizer", "--capture-wav", wav.string(), "--capture-speed", "4"}, {},
       [&] {
         auto started = call("start_live_stt", {{"request",
                                                 {{"projectId", project_},
                                                  {"locale", "en-US"},
                                                  {"inputDeviceId", "system-default"},
                                                  {"rawRecordingEnabled", true},
                                                  {"speakerCount", 1}}}});
         ASSERT_EQ(started.status, 200) << started.body;
         live_session = json::parse(started.body)["id"];
         ASSERT_TRUE(wait_until([&] {
           return count("SELECT COUNT(*) FROM transcript_segments WHERE session_id = '" + live_session + "'") > 0;
         }));
       },
       [&](Close) {
         // Recoverable, with what it had recognised; every chunk on disk is recognised or waits for the resume.
         EXPECT_EQ(db("SELECT state FROM stt_sessions WHERE id = '" + live_session + "'"), "recoverable");
         EXPECT_GT(count("SELECT COUNT(*) FROM transcript_segments WHERE session_id = '" + live_session + "'"), 0);
         const fs::path chunks = root() / "projects" / project_ / "recordings" / live_session;
         EXPECT_GT(files_named(chunks, "desktop-"), 0u);
       }},
  };

  for (const Moment& m : moments) {
    for (Close close : {Close::terminated, Close::killed}) {
      SCOPED_TRACE(std::string(m.name) + (close == Close::terminated ? ", SIGTERM" : ", SIGKILL"));
      program_.reset();  // the last row's program ends before its folder goes
      fs::remove_all(root());
      fs::remove_all(exported);
      project_.clear();
      std::string stops = std::string(m.stop_step) + (*m.stop_step ? "|" : "") + "end.joined";
      std::vector<std::string> options = m.harness;
      options.insert(options.end(), {"--file-system-fault", "stop-step:" + stops});
      start(m.dialogs, options);
      m.bring();
      if (HasFatalFailure()) return;
      if (*m.stop_step) {
        ASSERT_TRUE(wait_stopped(program_->pid()));
      }
      const pid_t pid = program_->pid();
      if (close == Close::terminated) {
        ::kill(pid, SIGTERM);
        if (*m.stop_step) ::kill(pid, SIGCONT);  // a running program may reach its end's hold before this
        // Held once every thread has ended: the data folder is still this program's.
        ASSERT_TRUE(wait_stopped(pid));
        expect_second_start_refused();
        ::kill(pid, SIGCONT);
        EXPECT_EQ(program_->wait_exit(), 0);
      } else {
        ::kill(pid, SIGKILL);
        EXPECT_EQ(program_->wait_exit(), 128 + SIGKILL);
      }
      if (pending_.valid()) pending_.get();
      start({}, m.harness);
      m.recovered(close);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace taliven
