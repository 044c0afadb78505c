// Backups and stagings through the setup step's shared state, with the file-system seam failing one call at
// a time: a failure leaves the data root as it was and no half-written backup or staging behind.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <regex>
#include <thread>

#include "projects/project_command_fixture.h"
#include "restore_fixture.h"
#include "support/application/faulty_file_system.h"
#include "support/infrastructure/provider/credential_vault_memory.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::posix_files;
using testing::snapshot;
using testing::read_text;
using testing::write_text;

// The real file system, and in one folder as many more one-byte files as a test asks for: seen by readdir
// and lstat by path, never there to open. Limits on the number of entries are reached without making them.
class ListedFilesFileSystem final : public testing::ForwardingFileSystem {
 public:
  void add_listed(fs::path folder, std::size_t count) {
    folder_ = std::move(folder);
    count_ = count;
  }
  FsResult<std::vector<std::string>> readdir(const fs::path& folder, std::optional<int> dir) override {
    auto names = real_->readdir(folder, dir);
    if (names && count_ > 0 && !dir && folder == folder_) {
      for (std::size_t i = 0; i < count_; ++i) names->push_back(listed_name(i));
    }
    return names;
  }
  FsResult<FileInfo> lstat(const fs::path& path, bool follow, std::optional<int> dir) override {
    if (count_ > 0 && !dir && path.parent_path() == folder_ && path.filename().string().starts_with("listed-")) {
      return FileInfo{FileKind::regular, 1};
    }
    return real_->lstat(path, follow, dir);
  }

  static std::string listed_name(std::size_t i) { return "listed-" + std::to_string(i); }

 private:
  fs::path folder_;
  std::size_t count_ = 0;
};

class BackupFixture : public testing::CommandFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell.setup([this](Shell& s) {
      PlatformLayers layers{vault};
      layers.file_system = files;
      return setup_app_with(s, layers);
    }));
    state = shell.registry().get<AppState>();
    ASSERT_NE(state, nullptr);
    project = create_project("tts_document", "Kept");
    write_text(project_folder(project) / "source" / "text.txt", "the document");
    write_text(project_folder(project) / "generated" / "take.wav", std::string(70000, 'a'));  // two blocks
    write_text(data_root() / "recovery" / "session.json", "{}");
  }

  std::string rows() {
    return std::to_string(scalar("SELECT COUNT(*) FROM projects")) + "/" +
           std::to_string(scalar("SELECT COUNT(*) FROM history_events"));
  }

  std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    return out;
  }

  std::shared_ptr<ListedFilesFileSystem> listed = std::make_shared<ListedFilesFileSystem>();
  std::shared_ptr<FaultyFileSystem> files = std::make_shared<FaultyFileSystem>(listed, FaultPlan{});
  std::string project;
};

// A backup holds at most 100000 files with the database, and a backup folder's walk looks at most at 110000
// entries. The fixture's data has three files; the rest are listed only, so a count the limit lets through
// fails later, at the first listed file's copy, and one more fails at the count.
TEST_F(BackupFixture, LimitsTheNumberOfFilesAtExactlyTheLimit) {
  const fs::path generated = project_folder(project) / "generated";
  listed->add_listed(generated, 100000 - 4);
  auto at_limit = create_backup(*state);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error(), filesystem_error());  // a listed file cannot be opened
  listed->add_listed(generated, 100000 - 3);
  auto over = create_backup(*state);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), validation_error("backup_file_count"));
  EXPECT_TRUE(entries_of(data_root() / "backups").empty());

  listed->add_listed({}, 0);
  auto folder = create_backup(*state);
  ASSERT_TRUE(folder) << folder.error();
  auto manifest = read_backup_manifest(posix_files(), *folder);
  ASSERT_TRUE(manifest);
  std::set<std::string> paths;
  for (const auto& f : manifest->files) paths.insert(f.path);
  for (std::size_t i = 0; i < 110000; ++i) paths.insert("projects/" + ListedFilesFileSystem::listed_name(i));
  // The walk counts the backup folder and every folder in it too.
  std::size_t real = 1;
  for (auto it = fs::recursive_directory_iterator(*folder); it != fs::recursive_directory_iterator(); ++it) ++real;
  listed->add_listed(*folder / "projects", 110000 - real);
  auto walked = check_no_extra_backup_files(*files, *folder, paths);
  EXPECT_TRUE(walked) << walked.error();
  listed->add_listed(*folder / "projects", 110000 - real + 1);
  auto too_many = check_no_extra_backup_files(*files, *folder, paths);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), validation_error("backup_file_count"));
}

// Every call of a good run failed in turn: each run either answers a verified backup or leaves nothing.
TEST_F(BackupFixture, AFailureAtAnyCallLeavesNoBackupBehind) {
  const auto before = snapshot(data_root());
  const std::string rows_before = rows();
  files->set_plan(FaultPlan{});
  ASSERT_TRUE(create_backup(*state));
  const std::uint64_t calls = files->calls();
  fs::remove_all(data_root() / "backups");
  fs::create_directory(data_root() / "backups");
  ASSERT_GT(calls, 20u);

  for (std::uint64_t k = 1; k <= calls; ++k) {
    files->set_plan(FaultPlan{FaultPlan::Action::fail_call, k, EIO, ""});
    auto folder = create_backup(*state);
    auto left = entries_of(data_root() / "backups");
    if (folder) {
      ASSERT_EQ(left, std::vector<fs::path>{*folder}) << k;
      EXPECT_TRUE(verify_backup_directory(posix_files(), *folder, 5)) << k;
      fs::remove_all(*folder);
    } else {
      EXPECT_TRUE(left.empty()) << "call " << k << " failed with " << folder.error();
    }
    EXPECT_EQ(snapshot(data_root()), before) << k;
    EXPECT_EQ(rows(), rows_before) << k;
  }
}

// Writes go on through the one connection while the database is copied: the copy takes them or not, whole.
TEST_F(BackupFixture, CopiesTheDatabaseWhileItIsWritten) {
  // Enough pages that the copy takes several steps.
  // Filler in rows of the program's own schema: a backup with a table of its own would be refused.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
       "INSERT INTO history_events SELECT 'filler-' || i, 'filler', NULL, "
       "json_object('b', hex(randomblob(2000))), i FROM n");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      auto lock = lock_database(*state->database);
      (void)(*lock)->execute("INSERT INTO history_events VALUES (?1, 'filler', NULL, "
                             "json_object('b', hex(randomblob(2000))), 1)", {"written-" + std::to_string(i)});
      (void)(*lock)->execute("UPDATE projects SET updated_at = ?1", {static_cast<std::int64_t>(i)});
    }
  });
  auto folder = create_backup(*state);
  stop = true;
  writer.join();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(check_backup_database(*folder / "taliven.sqlite3", 5, 5));
}

TEST_F(BackupFixture, StagesACheckedCopyAndDisconnectsProviders) {
  auto folder = create_backup(*state);
  ASSERT_TRUE(folder);
  std::string reference = "provider:openai:" + new_uuid_v4();
  vault->put(reference, R"({"credential":"sk","secret":null,"sessionToken":null})");
  exec("INSERT INTO engine_profiles(id, engine_id, label, enabled, credential_reference, created_at, updated_at) "
       "VALUES ('openai', 'openai', 'OpenAI', 1, '" + reference + "', 1, 1) "
       "ON CONFLICT(id) DO UPDATE SET enabled = 1, credential_reference = excluded.credential_reference");

  auto inspection = inspect_restore_folder(*state, *folder);
  ASSERT_TRUE(inspection) << inspection.error();
  EXPECT_EQ(inspection->summary.file_count, 4u);
  ASSERT_TRUE(stage_restore_backup(*state, inspection->token));
  EXPECT_EQ(vault->entry_count(), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM engine_profiles WHERE enabled = 1 OR credential_reference IS NOT NULL"), 0);
  auto name = read_restore_marker(posix_files(), data_root() / "temp" / "pending-restore.json");
  ASSERT_TRUE(name);
  EXPECT_TRUE(verify_backup_directory(posix_files(), data_root() / "temp" / *name, 5));
  // The token is used up.
  EXPECT_EQ(stage_restore_backup(*state, inspection->token).error(), validation_error("restore_token"));

  // A failing secret removal undoes the staging: no marker, no staged folder.
  discard_pending_restore(posix_files(), data_root());
  vault->put(reference, "{}");
  exec("UPDATE engine_profiles SET enabled = 1, credential_reference = '" + reference + "' WHERE id = 'openai'");
  vault->set_faults(MemoryCredentialVault::Faults{false, false, false, true});
  auto again = inspect_restore_folder(*state, *folder);
  ASSERT_TRUE(again);
  auto refused = stage_restore_backup(*state, again->token);
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().code, "credential_delete_failed");
  EXPECT_FALSE(fs::exists(data_root() / "temp" / "pending-restore.json"));
  for (const auto& e : entries_of(data_root() / "temp")) {
    EXPECT_FALSE(e.filename().string().starts_with("restore-stage-")) << e;
  }
}

TEST_F(BackupFixture, AFailureAtAnyCallOfStagingLeavesNothingStaged) {
  auto folder = create_backup(*state);
  ASSERT_TRUE(folder);
  auto count_run = inspect_restore_folder(*state, *folder);
  files->set_plan(FaultPlan{});
  ASSERT_TRUE(stage_restore_backup(*state, count_run->token));
  const std::uint64_t calls = files->calls();
  discard_pending_restore(posix_files(), data_root());
  const auto before = snapshot(data_root());

  for (std::uint64_t k = 1; k <= calls; ++k) {
    auto inspection = inspect_restore_folder(*state, *folder);
    ASSERT_TRUE(inspection);
    files->set_plan(FaultPlan{FaultPlan::Action::fail_call, k, ENOSPC, ""});
    auto staged = stage_restore_backup(*state, inspection->token);
    files->set_plan(FaultPlan{});
    if (staged) {
      auto name = read_restore_marker(posix_files(), data_root() / "temp" / "pending-restore.json");
      ASSERT_TRUE(name) << k;
      EXPECT_TRUE(verify_backup_directory(posix_files(), data_root() / "temp" / *name, 5)) << k;
      discard_pending_restore(posix_files(), data_root());
    }
    EXPECT_EQ(snapshot(data_root()), before) << "call " << k;
  }
}

TEST_F(BackupFixture, RefusesABackupOfOtherMigrationTexts) {
  auto folder = create_backup(*state);
  ASSERT_TRUE(folder);
  // The same backup, its copy's second migration recorded with another checksum and the manifest mended.
  fs::path other = folder->parent_path() / "other";
  fs::copy(*folder, other, fs::copy_options::recursive);
  {
    auto copy = open_connection((other / "taliven.sqlite3").string(), 0x2 /* SQLITE_OPEN_READWRITE */);
    ASSERT_TRUE(copy);
    ASSERT_TRUE(copy->execute("UPDATE schema_migrations SET checksum = ?1 WHERE version = 2", {std::string(64, '0')}));
  }
  auto manifest = read_backup_manifest(posix_files(), other);
  for (auto& f : manifest->files) {
    auto digest = hash_file_sha256(posix_files(), other / f.path);
    f.size = digest->size;
    f.sha256 = digest->sha256;
  }
  write_text(other / "manifest.json", serialize_backup_manifest(*manifest));

  auto refused = inspect_restore_folder(*state, other);
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().code, "backup_schema_incompatible");
  EXPECT_STREQ(refused.error().message_key, "error.backupIncompatible");
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_FALSE(fs::exists(data_root() / "temp" / "pending-restore.json"));
}

}  // namespace
}  // namespace taliven
