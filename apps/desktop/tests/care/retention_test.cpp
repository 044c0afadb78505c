// The retention scan's edge cases on small data roots, and the apply with the file-system seam failing one
// call at a time or ended at one: before the commit every file and row is as it was; after it the files wait
// in the quarantine only until the next start removes them.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "projects/project_command_fixture.h"
#include "application/app_state.h"
#include "care/retention.h"
#include "records/records.h"
#include "restore_fixture.h"
#include "retention_fixture.h"
#include "support/application/faulty_file_system.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::posix_files;
using testing::retention_fixture_files;
using testing::snapshot;
using testing::TempFolder;
using testing::write_aged;
using testing::write_text;

constexpr std::int64_t kNow = 1800000000000;  // a fixed "now" for the scan
constexpr std::int64_t kDay = 86400000;

// "code" or "code:field" of a failure, else "itemCount/byteSize" per category.
std::string describe(const Result<RetentionPreview>& scanned) {
  if (!scanned) {
    std::string out = scanned.error().code;
    if (scanned.error().safe_details) out += ":" + scanned.error().safe_details->begin()->second;
    return out;
  }
  std::string out;
  for (const auto& c : scanned->categories) {
    out += (out.empty() ? "" : " ") + std::to_string(c.item_count) + "/" + std::to_string(c.byte_size);
  }
  return out;
}

// A bare data root with its own database, for scans only.
struct ScanRoot {
  ScanRoot() {
    fs::create_directories(root);
    state = std::make_unique<AppState>(root, std::make_shared<Database>(std::move(open_database(root / "taliven.sqlite3").value())));
  }
  TempFolder folder;
  fs::path root = folder.path() / "TalivenData";
  std::unique_ptr<AppState> state;
};

TEST(RetentionScan, EdgeCases) {
  TempFolder outside;
  write_aged(outside.path() / "elsewhere.log", 5, kNow - 400 * kDay);
  const std::int64_t logs_cutoff = kNow - 30 * kDay;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::function<void(AppSettings&)> settings;
    const char* expected;  // history logs raw_recordings recovery generated_audio cache
  };
  const Case cases[] = {
      {"no folders at all", [](const fs::path&) {}, nullptr, "0/0 0/0 0/0 0/0 0/0 0/0"},
      {"a project without its folders", [](const fs::path& r) { fs::create_directories(r / "projects" / "p"); },
       nullptr, "0/0 0/0 0/0 0/0 0/0 0/0"},
      {"the cut-off millisecond is kept, one older is not",
       [&](const fs::path& r) {
         write_aged(r / "logs" / "at.log", 3, logs_cutoff);
         write_aged(r / "logs" / "before.log", 7, logs_cutoff - 1);
       },
       nullptr, "0/0 1/7 0/0 0/0 0/0 0/0"},
      {"every folder of every project and the root's own",
       [](const fs::path& r) {
         for (const char* f : {"cache/a", "cache/deep/er/b", "recovery/c", "projects/p/recordings/d",
                               "projects/p/recovery/e", "projects/q/generated/f", "projects/q/waveform/g",
                               "temp/h", "backups/i", "models/j"}) {
           write_aged(r / f, 2, kNow - 400 * kDay);
         }
       },
       nullptr, "0/0 0/0 1/2 2/4 1/2 2/4"},
      {"a link below a scanned folder",
       [&](const fs::path& r) {
         fs::create_directories(r / "projects" / "p" / "generated" / "sub");
         fs::create_symlink(outside.path(), r / "projects" / "p" / "generated" / "sub" / "away");
       },
       nullptr, "validation_failed:retention_symlink"},
      {"a link as a project",
       [&](const fs::path& r) {
         fs::create_directories(r / "projects");
         fs::create_symlink(outside.path(), r / "projects" / "p");
       },
       nullptr, "validation_failed:retention_symlink"},
      {"logs linked outside the data root", [&](const fs::path& r) { fs::create_symlink(outside.path(), r / "logs"); },
       nullptr, "validation_failed:retention_path"},
      // Links inside the data root, at each level of a walk, would lead it to models, backups or sources.
      {"a project's generated folder linked to the models",
       [](const fs::path& r) {
         write_aged(r / "models" / "stt" / "model.bin", 2, kNow - 400 * kDay);
         fs::create_directories(r / "projects" / "p");
         fs::create_directory_symlink(r / "models" / "stt", r / "projects" / "p" / "generated");
       },
       nullptr, "validation_failed:retention_symlink"},
      {"logs linked to the backups",
       [](const fs::path& r) {
         write_aged(r / "backups" / "b" / "manifest.json", 2, kNow - 400 * kDay);
         fs::create_directory_symlink(r / "backups", r / "logs");
       },
       nullptr, "validation_failed:retention_symlink"},
      {"cache linked to a project's sources",
       [](const fs::path& r) {
         write_aged(r / "projects" / "p" / "source" / "doc.txt", 2, kNow - 400 * kDay);
         fs::create_directory_symlink(r / "projects" / "p" / "source", r / "cache");
       },
       nullptr, "validation_failed:retention_symlink"},
      {"projects linked to another folder of the root",
       [](const fs::path& r) {
         write_aged(r / "elsewhere" / "p" / "generated" / "a.wav", 2, kNow - 400 * kDay);
         fs::create_directory_symlink(r / "elsewhere", r / "projects");
       },
       nullptr, "validation_failed:retention_symlink"},
      {"a plain file in projects",
       [](const fs::path& r) { write_aged(r / "projects" / "notes.txt", 4, kNow - 400 * kDay); }, nullptr,
       "0/0 0/0 0/0 0/0 0/0 0/0"},
      {"a file written before 1970", [](const fs::path& r) { write_aged(r / "logs" / "old.log", 1, -5000); }, nullptr,
       "validation_failed:file_timestamp"},
      {"a period that overflows", [](const fs::path&) {},
       [](AppSettings& s) { s.cache_retention_days = std::numeric_limits<std::int64_t>::max() / 1000; },
       "validation_failed:retention_days"},
      {"a period of zero days takes everything older than now",
       [](const fs::path& r) { write_aged(r / "logs" / "a.log", 6, kNow - 1); },
       [](AppSettings& s) { s.logs_retention_days = 0; }, "0/0 1/6 0/0 0/0 0/0 0/0"},
  };
  for (const Case& c : cases) {
    ScanRoot scan;
    c.make(scan.root);
    AppSettings settings;
    if (c.settings) c.settings(settings);
    EXPECT_EQ(describe(scan_retention(*scan.state, settings, kNow)), c.expected) << c.name;
  }
}

// The scan stops at a fixed number of entries, whichever folders they are in.
TEST(RetentionScan, AcceptsOneHundredThousandEntriesAndNoMore) {
  ScanRoot scan;
  fs::create_directories(scan.root / "logs");
  fs::create_directories(scan.root / "cache" / "sub");  // one entry of its own
  for (std::uint64_t i = 1; i < kMaxRetentionEntries; ++i) {
    FsHandle(::open((scan.root / "logs" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
  }
  EXPECT_EQ(describe(scan_retention(*scan.state, AppSettings{}, now_ms())), "0/0 0/0 0/0 0/0 0/0 0/0");
  write_text(scan.root / "cache" / "sub" / "one-more", "");
  EXPECT_EQ(describe(scan_retention(*scan.state, AppSettings{}, now_ms())), "retention_scope_too_large");
}

// A file system that fails chosen renames (counted from 1) and passes everything else to the real one.
class FailingRenames final : public testing::ForwardingFileSystem {
 public:
  explicit FailingRenames(std::set<int> failing) : failing_(std::move(failing)) {}
  FsResult<void> rename(const fs::path& from, const fs::path& to, std::optional<int> from_dir,
                        std::optional<int> to_dir) override {
    if (failing_.contains(++renames_)) return std::unexpected(EIO);
    return real_->rename(from, to, from_dir, to_dir);
  }

 private:
  std::set<int> failing_;
  int renames_ = 0;
};

class RetentionApply : public testing::CommandFixture {
 protected:
  PlatformLayers platform_layers() override {
    PlatformLayers layers{vault};
    layers.file_system = file_system;
    return layers;
  }
  void SetUp() override {
    CommandFixture::SetUp();
    reset();
  }
  // The fixture's files and rows, as at the start.
  void reset() {
    exec("DELETE FROM history_events; DELETE FROM provider_voice_cache; DELETE FROM engine_profiles; "
         "DELETE FROM job_artifacts; DELETE FROM jobs; DELETE FROM media_assets; DELETE FROM stt_sessions; "
         "DELETE FROM projects;" + testing::retention_fixture_sql(fixture_now));
    testing::write_retention_files(data_root(), fixture_now);
  }
  std::string rows() {
    auto lock = lock_database(*state->database);
    return testing::retention_rows(**lock);
  }
  std::string preview_token() {
    auto preview = preview_retention(*state);
    EXPECT_TRUE(preview) << preview.error();
    return preview ? preview->token : "";
  }
  std::vector<fs::path> quarantines() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(data_root() / "temp")) {
      if (e.path().filename().string().starts_with("retention-quarantine-")) found.push_back(e.path());
    }
    return found;
  }
  std::vector<std::string> missing_fixture_files() {
    std::vector<std::string> missing;
    for (const auto& f : retention_fixture_files()) {
      if (!fs::exists(data_root() / f.path)) missing.push_back(f.path);
    }
    return missing;
  }

  std::int64_t fixture_now = now_ms();
  std::shared_ptr<FileSystem> file_system =
      std::make_shared<FaultyFileSystem>(make_posix_file_system(), FaultPlan{});
  FaultyFileSystem& faults = static_cast<FaultyFileSystem&>(*file_system);
};

TEST_F(RetentionApply, AFailureAtAnyCallPutsEverythingBackOrWaitsForTheNextStart) {
  const auto files_before = snapshot(data_root());
  const std::string rows_before = rows();
  std::string token = preview_token();
  faults.set_plan(FaultPlan{});
  auto good = apply_retention(*state, token);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->total_items, 10u);
  const std::uint64_t calls = faults.calls();
  ASSERT_GT(calls, 30u);

  for (std::uint64_t k = 1; k <= calls; ++k) {
    reset();
    token = preview_token();
    faults.set_plan(FaultPlan{FaultPlan::Action::fail_call, k, EIO, ""});
    auto applied = apply_retention(*state, token);
    faults.set_plan(FaultPlan{});
    const bool committed = rows() != rows_before;
    if (!committed) {
      ASSERT_FALSE(applied) << k;
      EXPECT_STREQ(applied.error().code, kCodeFilesystemFailed) << k;
      EXPECT_EQ(snapshot(data_root()), files_before) << "call " << k;
      EXPECT_TRUE(quarantines().empty()) << k;
    } else if (!applied) {
      // The removal after the commit failed part way: what it had not yet deleted waits in the quarantine
      // until the next start removes it; nothing expired comes back.
      EXPECT_STREQ(applied.error().code, kCodeFilesystemFailed) << k;
      EXPECT_EQ(quarantines().size(), 1u) << k;
      recover_retention_quarantine(posix_files(), data_root(), *state->database);
      EXPECT_TRUE(quarantines().empty()) << k;
      EXPECT_EQ(missing_fixture_files().size(), 7u) << k;
      auto lock = lock_database(*state->database);
      EXPECT_EQ(testing::rows_without_files(**lock, data_root()), std::vector<std::string>{}) << k;
    } else {
      EXPECT_TRUE(quarantines().empty()) << k;
      EXPECT_EQ(missing_fixture_files().size(), 7u) << k;
    }
  }
}

// The apply ended at each call in turn, every later call failing as after a kill, then the next start: before
// the commit every file is back; after it no expired file is, and nothing waits in a quarantine.
TEST_F(RetentionApply, AnApplyEndedAtAnyCallLeavesTheNextStartNoExpiredFileBack) {
  const auto files_before = snapshot(data_root());
  const std::string rows_before = rows();
  std::string token = preview_token();
  faults.set_plan(FaultPlan{});
  ASSERT_TRUE(apply_retention(*state, token));
  const std::uint64_t calls = faults.calls();

  for (std::uint64_t k = 1; k <= calls; ++k) {
    reset();
    token = preview_token();
    faults.set_plan(FaultPlan{FaultPlan::Action::fail_from_call, k, EIO, ""});
    (void)apply_retention(*state, token);
    faults.set_plan(FaultPlan{});
    recover_retention_quarantine(posix_files(), data_root(), *state->database);
    EXPECT_TRUE(quarantines().empty()) << k;
    if (rows() == rows_before) {
      EXPECT_EQ(snapshot(data_root()), files_before) << "call " << k;
    } else {
      EXPECT_EQ(missing_fixture_files().size(), 7u) << "call " << k;
    }
    auto remembered = committed_retention_quarantine(*state->database);
    ASSERT_TRUE(remembered) << k;
    EXPECT_EQ(*remembered, std::nullopt) << k;
  }
}

// The third move fails and the second file cannot go back: it stays, alone, in the named quarantine, and
// the next start puts it back.
TEST_F(RetentionApply, AFileThatCannotGoBackIsKeptAndNamed) {
  const auto files_before = snapshot(data_root());
  const std::string rows_before = rows();
  AppState failing(data_root(), state->database, nullptr, nullptr, nullptr, nullptr,
                   std::make_shared<FailingRenames>(std::set<int>{3, 4}));
  auto preview = preview_retention(failing);
  ASSERT_TRUE(preview);

  auto applied = apply_retention(failing, preview->token);
  ASSERT_FALSE(applied);
  EXPECT_STREQ(applied.error().code, "retention_files_kept");
  EXPECT_STREQ(applied.error().message_key, "error.retentionFilesKept");
  EXPECT_TRUE(applied.error().retryable);
  ASSERT_EQ(quarantines().size(), 1u);
  EXPECT_EQ(*applied.error().safe_details, (SafeDetails{{"folder", "temp/" + quarantines()[0].filename().string()}}));
  EXPECT_EQ(rows(), rows_before);
  std::vector<std::string> held;
  for (auto it = fs::recursive_directory_iterator(quarantines()[0]); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) held.push_back(it->path().lexically_relative(quarantines()[0]).string());
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(missing_fixture_files(), held);

  recover_retention_quarantine(posix_files(), data_root(), *state->database);
  EXPECT_TRUE(quarantines().empty());
  EXPECT_EQ(snapshot(data_root()), files_before);
}

// At start-up a file goes back only to a free place; one whose place is taken stays in the quarantine.
TEST_F(RetentionApply, StartUpNeverPutsAFileBackOverAnother) {
  fs::path quarantine = data_root() / "temp" / "retention-quarantine-x";
  write_text(quarantine / "logs" / "old.log", "quarantined");
  write_text(quarantine / "logs" / "gone.log", "quarantined");
  recover_retention_quarantine(posix_files(), data_root(), *state->database);
  EXPECT_EQ(testing::read_text(data_root() / "logs" / "old.log"), std::string(11, 'r'));
  EXPECT_EQ(testing::read_text(data_root() / "logs" / "gone.log"), "quarantined");
  EXPECT_EQ(testing::read_text(quarantine / "logs" / "old.log"), "quarantined");
  EXPECT_FALSE(fs::exists(quarantine / "logs" / "gone.log"));
}

}  // namespace
}  // namespace taliven
