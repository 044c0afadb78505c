// A real database on a temporary data root, a shared state whose system synthesizer is the scripted stand-in
// (or espeak-ng), the in-process shell on its own runtime, and helpers to queue jobs through the job
// repository and to read what the worker left behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "application/temp_folder.h"
#include "application/app_state.h"
#include "application/ids.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "lib/commands.h"
#include "speech/text_preparation.h"
#include "support/ipc/in_process_shell.h"
#include "support/platform/native_speech/scripted_native_speech.h"
#include "synthesis/engine_synthesis.h"
#include "synthesis/job_worker.h"

namespace taliven::testing {

// One "job-progress" event as the page reads it.
struct ProgressEvent {
  std::string job_id;
  std::string status;
  std::int64_t completed_units = 0;
  bool operator==(const ProgressEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ProgressEvent& e) {
  return out << e.job_id.substr(0, 8) << ":" << e.status << ":" << e.completed_units;
}

inline ProgressEvent parse_progress(const std::string& payload) {
  static const std::regex kId(R"re("id":"([^"]+)")re");
  static const std::regex kStatus(R"re("status":"([a-z]+)")re");
  static const std::regex kUnits(R"re("completedUnits":(-?[0-9]+))re");
  ProgressEvent e;
  std::smatch m;
  if (std::regex_search(payload, m, kId)) e.job_id = m[1];
  if (std::regex_search(payload, m, kStatus)) e.status = m[1];
  if (std::regex_search(payload, m, kUnits)) e.completed_units = std::stoll(m[1]);
  return e;
}

// Files in a folder whose names begin with ".taliven-".
inline std::vector<std::string> temporary_files(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".taliven-")) found.push_back(name);
  }
  return found;
}

inline NativeVoice scripted_voice() { return {"v1", "Voice One", "en-US", NativeVoiceGender::female}; }

class WorkerFixture : public ::testing::Test {
 protected:
  // The stand-in by default; a test of the real engine passes espeak-ng.
  explicit WorkerFixture(std::shared_ptr<NativeSpeech> engine = nullptr)
      : speech(engine ? engine : scripted), project_id(new_uuid_v4()) {}

  void SetUp() override {
    std::filesystem::create_directories(data_root);
    auto opened = open_database(data_root / "taliven.sqlite3");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    database = std::make_shared<Database>(std::move(*opened));
    state_ptr = std::make_shared<AppState>(data_root, database, speech);
    state = state_ptr.get();
    runtime = std::make_unique<Runtime>(2);
    shell = std::make_unique<InProcessShell>(folder.path(), *runtime, invoke_handler_entry);
    shell->registry().manage(state_ptr);
    exec("INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) VALUES ('" +
         project_id + "', 'tts_document', 'Worker', 'active', 'en-US', 1, 1)");
  }

  void TearDown() override {
    wait_for_idle_worker();
    shell.reset();  // stops the runtime first: no task outlives the shell or the state
    runtime.reset();
  }

  std::filesystem::path generated_folder() const { return data_root / "projects" / project_id / "generated"; }

  SynthesisRequest request_of(std::string text, std::string voice_id = "windows-native-tts:v1") const {
    SynthesisRequest r;
    r.project_id = project_id;
    r.text = std::move(text);
    r.voice_id = std::move(voice_id);
    r.engine_id = kWindowsNativeEngineId;
    r.locale = "en-US";
    return r;
  }

  // Stores a queued job as the synthesis command does, its units counted from its segments.
  std::string enqueue(const SynthesisRequest& request) {
    std::int64_t units = 0;
    if (auto segments = prepare_synthesis_text(request)) {
      for (const auto& s : *segments) units += static_cast<std::int64_t>(count_native_chunks(s.text));
    }
    JobRecord job;
    job.id = new_uuid_v4();
    job.project_id = project_id;
    job.label = "Job";
    job.total_units = units;
    job.updated_at = now_ms();
    auto ok = enqueue_synthesis_job(*database, job, "{}", request);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().text());
    return job.id;
  }

  // Waits until no worker runs and no job is queued or running.
  void wait_for_idle_worker() {
    if (state == nullptr) return;
    const bool idle = wait_until([&] {
      return !state->job_worker_running.load() &&
             scalar("SELECT COUNT(*) FROM jobs WHERE status IN ('queued','running')") <= 0;
    });
    if (!idle) ADD_FAILURE() << "the worker did not finish";
  }

  void run_worker() {
    ensure_job_worker(*shell);
    wait_for_idle_worker();
  }

  JobRecord job(const std::string& id) {
    auto r = get_job(*database, id);
    EXPECT_TRUE(r.has_value());
    return r.value_or(JobRecord{});
  }

  std::vector<ProgressEvent> progress_events(const std::string& job_id = "") {
    std::vector<ProgressEvent> out;
    for (const auto& e : shell->events()) {
      if (e.name != "job-progress") continue;
      ProgressEvent p = parse_progress(e.payload);
      if (job_id.empty() || p.job_id == job_id) out.push_back(p);
    }
    return out;
  }

  void exec(const std::string& sql) {
    auto lock = lock_database(*database);
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE((*lock)->execute_batch(sql).has_value()) << sql;
  }

  std::int64_t scalar(const std::string& sql, const std::vector<SqlValue>& values = {}) {
    auto lock = lock_database(*database);
    if (!lock) return -1;
    auto st = (*lock)->query(sql, values);
    if (!st || !st->step().value_or(false)) return -1;
    return st->row().i64(0).value_or(-1);
  }

  std::optional<std::string> text(const std::string& sql, const std::vector<SqlValue>& values = {}) {
    auto lock = lock_database(*database);
    if (!lock) return std::nullopt;
    auto st = (*lock)->query(sql, values);
    if (!st || !st->step().value_or(false)) return std::nullopt;
    auto t = st->row().optional_text(0);
    return t ? *t : std::nullopt;
  }

  std::shared_ptr<ScriptedNativeSpeech> scripted =
      std::make_shared<ScriptedNativeSpeech>(std::vector<NativeVoice>{scripted_voice()});
  std::shared_ptr<NativeSpeech> speech;
  TempFolder folder;
  std::filesystem::path data_root = folder.path() / "TalivenData";
  std::string project_id;
  std::shared_ptr<Database> database;
  std::shared_ptr<AppState> state_ptr;
  AppState* state = nullptr;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<InProcessShell> shell;
};

}  // namespace taliven::testing
