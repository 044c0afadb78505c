// The start of an audio export in process: a job run by the worker on the scripted synthesizer gives the
// artifact; a recording dialog shows what the save dialog is asked and can break down.
#include "synthesis/audio_export_command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "job_worker_fixture.h"
#include "lib/commands.h"
#include "synthesis/audio_export.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace taliven {
namespace {

// Answers save dialogs from a queue, remembers their options, and throws when asked to.
class RecordingDialogs : public ScriptedDialogs {
 public:
  std::optional<fs::path> pick_save_file(const FileDialogOptions& options) override {
    {
      std::lock_guard lock(mutex);
      asked.push_back(options);
    }
    if (break_down) throw std::runtime_error("the dialog broke down");
    return ScriptedDialogs::pick_save_file(options);
  }
  std::mutex mutex;
  std::vector<FileDialogOptions> asked;
  std::atomic<bool> break_down{false};
};

class DialogShell : public InProcessShell {
 public:
  using InProcessShell::InProcessShell;
  Dialogs& dialogs() override { return recording; }
  RecordingDialogs recording;
};

class BeginAudioExport : public testing::WorkerFixture {
 protected:
  void SetUp() override {
    WorkerFixture::SetUp();
    // The fixture's shell stops its runtime when it goes: both are replaced.
    shell.reset();
    runtime = std::make_unique<Runtime>(2);
    auto replaced = std::make_unique<DialogShell>(folder.path(), *runtime, invoke_handler_entry);
    dialogs = &replaced->recording;
    shell = std::move(replaced);
    shell->registry().manage(state_ptr);
    const std::string job_id = enqueue(request_of("Hello there."));
    run_worker();
    artifact_id = text("SELECT id FROM job_artifacts WHERE job_id = ?1", {job_id}).value_or("");
    ASSERT_FALSE(artifact_id.empty());
    artifact_file = generated_folder() / (job_id + ".wav");
  }

  CallAnswer begin(const std::string& format, const std::string& suggested = "Take",
                   const std::string& id = "") {
    json args = {{"request", {{"artifactId", id.empty() ? artifact_id : id}, {"suggestedName", suggested},
                              {"targetFormat", format}}}};
    return shell->call("begin_audio_export", args.dump());
  }
  CallAnswer resolve(const std::string& token, const char* choice) {
    return shell->call("resolve_audio_export",
                       json{{"request", {{"conflictToken", token}, {"choice", choice}}}}.dump());
  }
  static std::string describe(const CallAnswer& a) {
    json e = json::parse(a.json);
    std::string text = e["code"];
    if (e["safeDetails"].is_object()) text += ":" + e["safeDetails"].value("field", "");
    return text;
  }

  std::size_t pending_count() {
    auto pending = state->pending_audio_exports.lock(kCodeExportLockFailed);
    return pending ? (*pending)->size() : 999;
  }

  RecordingDialogs* dialogs = nullptr;
  std::string artifact_id;
  fs::path artifact_file;
  testing::TempFolder out;
};

TEST_F(BeginAudioExport, DialogIsAskedWithOneFilterAndTheProposedName) {
  struct Case {
    const char* format;
    const char* suggested;
    const char* filter;
    const char* proposed;
  };
  const Case cases[] = {
      {"wav", "", "WAV", "Taliven.wav"},
      {"ogg", " My take.OGG ", "OGG", "My take.ogg"},
      {"webm", "a/b:c", "WEBM", "a-b-c.webm"},
      {"mp4", "...", "MP4", "Taliven.mp4"},
  };
  for (const Case& c : cases) {
    CallAnswer a = begin(c.format, c.suggested);
    ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
    EXPECT_EQ(json::parse(a.json), json::parse(R"({"status":"cancelled","conflictToken":null,"fileName":null})"));
  }
  ASSERT_EQ(dialogs->asked.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const FileDialogOptions& o = dialogs->asked[i];
    EXPECT_EQ(o.suggested_name, cases[i].proposed);
    EXPECT_TRUE(o.title.empty());
    EXPECT_FALSE(o.start_folder);
    ASSERT_EQ(o.filters.size(), 1u);
    EXPECT_EQ(o.filters[0].name, cases[i].filter);
    EXPECT_EQ(o.filters[0].extensions, std::vector<std::string>{cases[i].format});
  }
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(BeginAudioExport, RefusalsAndConflictsThatTheExportStepSettles) {
  // Refused before any dialog.
  exec("UPDATE jobs SET status = 'failed'");
  EXPECT_EQ(describe(begin("wav")), "validation_failed:artifact");
  exec("UPDATE jobs SET status = 'completed'");
  EXPECT_TRUE(dialogs->asked.empty());

  dialogs->break_down = true;
  CallAnswer broken = begin("wav");
  ASSERT_EQ(broken.kind, CallAnswer::Kind::error);
  EXPECT_EQ(describe(broken), "export_dialog_failed");
  dialogs->break_down = false;

  // A WAV to MP3 is asked for, then refused by the export step for a new file.
  dialogs->push(out.path() / "take.mp3");
  EXPECT_EQ(describe(begin("mp3")), "audio_conversion_format_unsupported");
  EXPECT_FALSE(fs::exists(out.path() / "take.mp3"));

  // A folder is refused at once, never parked for replacing; the artifact's own file is a conflict, and
  // replacing it is refused.
  fs::create_directory(out.path() / "folder.wav");
  dialogs->push(out.path() / "folder.wav");
  EXPECT_EQ(describe(begin("wav")), "validation_failed:export_path");
  EXPECT_TRUE(fs::is_directory(out.path() / "folder.wav"));

  dialogs->push(artifact_file);
  CallAnswer own = begin("wav");
  ASSERT_EQ(own.kind, CallAnswer::Kind::ok) << own.json;
  json parked = json::parse(own.json);
  ASSERT_EQ(parked["status"], "conflict");
  EXPECT_EQ(describe(resolve(parked["conflictToken"], "replace")), "validation_failed:export_path");
  EXPECT_EQ(pending_count(), 0u);

  // A registered entry holds the artifact, the chosen path, ten minutes and the format.
  const std::int64_t before = now_ms();
  dialogs->push(artifact_file);
  ASSERT_EQ(begin("ogg").kind, CallAnswer::Kind::ok);
  auto pending = state->pending_audio_exports.lock(kCodeExportLockFailed);
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ((*pending)->size(), 1u);
  bool seen = false;
  for (const auto& [token, entry] : **pending) {
    if (entry->target_format != AudioFormat::ogg) continue;
    seen = true;
    EXPECT_EQ(entry->artifact_id, artifact_id);
    EXPECT_EQ(entry->target_path, artifact_file);
    EXPECT_GE(entry->expires_at, before + kPendingExportLifetimeMs);
    EXPECT_LE(entry->expires_at, now_ms() + kPendingExportLifetimeMs);
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace taliven
