// Applying a staged restore at start-up: the marker's rules, verification of the staged copy, a complete
// swap, and the roll-back that puts the data root back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "ipc/runtime.h"
#include "lib/commands.h"
#include "lib/startup.h"
#include "restore_fixture.h"
#include "support/application/faulty_file_system.h"
#include "support/infrastructure/provider/credential_vault_memory.h"
#include "support/ipc/in_process_shell.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::make_migrated_database;
using testing::posix_files;
using testing::read_database_note;
using testing::read_text;
using testing::stage_restore;
using testing::TempFolder;
using testing::write_text;

// A data root as a running program leaves it: folders, a database, one project file, one recovery file.
fs::path make_data_root(const TempFolder& folder) {
  // The folder name has to be the one the program's own set-up uses under its data folder:
  // start_once passes only folder.path(), and the tests then look for the result in this root.
  fs::path root = folder.path() / "TalivenData";
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns a path.
  EXPECT_TRUE(ensure_data_folders(posix_files(), root));
  make_migrated_database(root / "taliven.sqlite3", "current");
  // data_state compares these exact texts, and the note "current", to tell old data from restored
  // data. A change here has to be made there too.
  write_text(root / "projects" / "p1" / "source" / "old.txt", "current project");
  write_text(root / "recovery" / "r.json", "current recovery");
  return root;
}

// Backup content: a database with the note "restored" and one project file.
std::vector<testing::StagedEntry> backup_entries(const TempFolder& scratch) {
  // The backup is made outside the data root and stage_restore copies from it, so one set of
  // entries can serve many data roots in a loop.
  make_migrated_database(scratch.path() / "backup.sqlite3", "restored");
  write_text(scratch.path() / "new.txt", "restored project");
  // The paths are relative to the data root, with forward slashes, as the manifest stores them.
  // Only these two files are in the backup; there is deliberately nothing for recovery, so a
  // restore has to remove the old recovery file without a replacement.
  return {{"taliven.sqlite3", scratch.path() / "backup.sqlite3"}, {"projects/p2/source/new.txt", scratch.path() / "new.txt"}};
}

// The result has three outcomes: an error, true for a restore that was applied, and false for a
// start with nothing pending. A missing marker is the ordinary start and must not be an error.
TEST(StagedRestore, NoMarkerChangesNothing) {
  TempFolder folder;
  fs::path root = make_data_root(folder);
  auto applied = apply_pending_restore(posix_files(), root);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_FALSE(*applied);
  EXPECT_EQ(read_database_note(root / "taliven.sqlite3"), "current");
}

// A restore ends in two steps. apply_pending_restore swaps the data and keeps the marker, and
// finish_applied_restore removes the marker. The clean-up checks are therefore made only after the
// second step.
TEST(StagedRestore, CompleteRestoreReplacesTheDataAndCleansUp) {
  TempFolder folder, scratch;
  fs::path root = make_data_root(folder);
  fs::path staged = stage_restore(root, backup_entries(scratch));

  auto applied = apply_pending_restore(posix_files(), root);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(*applied);
  // Until the providers are disconnected the restore is not finished: a start ending now applies it again.
  EXPECT_TRUE(fs::exists(root / "temp" / "pending-restore.json"));
  ASSERT_TRUE(finish_applied_restore(posix_files(), root));
  EXPECT_EQ(read_database_note(root / "taliven.sqlite3"), "restored");
  EXPECT_EQ(read_text(root / "projects" / "p2" / "source" / "new.txt"), "restored project");
  // The projects folder is replaced as a whole and not merged: p1 is not in the backup, so it must
  // be gone although nothing restored has its name.
  EXPECT_FALSE(fs::exists(root / "projects" / "p1"));
  EXPECT_TRUE(fs::is_directory(root / "recovery"));  // made again by the data folders
  EXPECT_FALSE(fs::exists(root / "recovery" / "r.json"));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(root / "temp" / "pending-restore.json"));
  // The test does not know the full name of the rollback folder, so it looks for the prefix.
  for (const auto& e : fs::directory_iterator(root / "temp")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("restore-rollback-")) << e.path();
  }
}

TEST(StagedRestore, WriteAheadLogOfThePreviousDatabaseDoesNotReachTheRestoredOne) {
  TempFolder folder, scratch;
  fs::path root = make_data_root(folder);
  // The state a process leaves when it ends without closing its database: changes still in the log.
  {
    // With automatic checkpoints off, the update stays in the -wal file. Both files are copied
    // while the connection is still open, because closing the last connection would write the log
    // into the database and delete it.
    auto live = open_connection((root / "taliven.sqlite3").string(), 0x00000002 /* SQLITE_OPEN_READWRITE */);
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->execute_batch("PRAGMA wal_autocheckpoint=0; UPDATE app_settings SET value_json = json_quote('in the log') "
                                    "WHERE key = 'fixture_note'"));
    ASSERT_TRUE(fs::exists(root / "taliven.sqlite3-wal"));
    fs::copy_file(root / "taliven.sqlite3", scratch.path() / "crashed.sqlite3");
    fs::copy_file(root / "taliven.sqlite3-wal", scratch.path() / "crashed.sqlite3-wal");
  }
  // The connection has closed by now and tidied up after itself, so the copies put the crashed
  // state back. The log is copied without overwrite_existing: the copy would throw if the close
  // had left a log in place.
  fs::copy_file(scratch.path() / "crashed.sqlite3", root / "taliven.sqlite3", fs::copy_options::overwrite_existing);
  fs::copy_file(scratch.path() / "crashed.sqlite3-wal", root / "taliven.sqlite3-wal");
  stage_restore(root, backup_entries(scratch));

  auto applied = apply_pending_restore(posix_files(), root);
  ASSERT_TRUE(applied) << applied.error();
  // Checked before the note is read, since read_database_note opens the database and could itself
  // create or remove a log of this name. A log left here could bring pages of the old database
  // into the restored one.
  EXPECT_FALSE(fs::exists(root / "taliven.sqlite3-wal"));
  EXPECT_EQ(read_database_note(root / "taliven.sqlite3"), "restored");
}

// Each marker is refused with the marker file still in place and the database untouched, so a
// refusal neither uses up the marker nor starts the swap.
TEST(StagedRestore, MarkerRulesRefuseBeforeAnythingChanges) {
  struct Case {
    std::string marker;
    AppError error;
  };
  // The name must begin with "restore-stage-", hyphen included, and be a single path component. In
  // the second case the raw string keeps both backslashes, which JSON reads as one, so the name
  // tested is restore-stage-a\b.
  const Case cases[] = {
      {R"({"stagedDirectory":"restore-stage-a/b"})", validation_error("restore_marker")},
      {R"({"stagedDirectory":"restore-stage-a\\b"})", validation_error("restore_marker")},
      {R"({"stagedDirectory":"restore-stagX-abc"})", validation_error("restore_marker")},
      {R"({"stagedDirectory":"restore-stage"})", validation_error("restore_marker")},
      {R"({"stagedDirectory":7})", validation_error("restore_marker")},
      {R"({"stagedDirectory":"a","stagedDirectory":"b"})", validation_error("restore_marker")},
      {R"({"other":"x"})", validation_error("restore_marker")},
      {"not json", validation_error("restore_marker")},
      {R"({"stagedDirectory":"restore-stage-x"} trailing)", validation_error("restore_marker")},
      {"{\"stagedDirectory\":\"restore-stage-x\"," + std::string(4096, ' ') + "}", validation_error("restore_marker")},
      // The bare prefix passes the name check and fails on its missing manifest.
      {R"({"stagedDirectory":"restore-stage-"})", filesystem_error()},
  };
  // A new data root for each case, so that what one marker does cannot hide or cause the result of
  // the next.
  for (const auto& c : cases) {
    TempFolder folder;
    fs::path root = make_data_root(folder);
    write_text(root / "temp" / "pending-restore.json", c.marker);
    auto applied = apply_pending_restore(posix_files(), root);
    ASSERT_FALSE(applied) << c.marker;
    EXPECT_EQ(applied.error(), c.error) << c.marker;
    EXPECT_TRUE(fs::exists(root / "temp" / "pending-restore.json")) << c.marker;
    EXPECT_EQ(read_database_note(root / "taliven.sqlite3"), "current") << c.marker;
  }
}

TEST(StagedRestore, MarkerOfExactly4096BytesIsRead) {
  std::string marker = R"({"stagedDirectory":"restore-stage-none"})";
  // The spaces go before the closing brace, where JSON allows them. The marker is 40 bytes long,
  // so 4056 spaces bring it to the limit exactly and it must still be accepted.
  marker.insert(marker.size() - 1, std::string(4096 - marker.size(), ' '));
  ASSERT_EQ(marker.size(), 4096u);
  TempFolder folder;
  write_text(folder.path() / "m.json", marker);
  // No folder restore-stage-none exists here: reading the marker checks the form of the name, and
  // whether the folder is there is found out later.
  auto name = read_restore_marker(posix_files(), folder.path() / "m.json");
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "restore-stage-none");
}

TEST(StagedRestore, ModifiedStagedCopyFailsVerificationAndChangesNothing) {
  TempFolder folder, scratch;
  fs::path root = make_data_root(folder);
  fs::path staged = stage_restore(root, backup_entries(scratch));
  // The new text has 16 characters, as many as "restored project", so the size in the manifest
  // still matches and only the digest can show the change.
  write_text(staged / "projects" / "p2" / "source" / "new.txt", "tampered!!!!!!!!");
  auto applied = apply_pending_restore(posix_files(), root);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), validation_error("backup_checksum"));
  EXPECT_EQ(read_database_note(root / "taliven.sqlite3"), "current");
  EXPECT_TRUE(fs::exists(root / "temp" / "pending-restore.json"));
}

TEST(StagedRestore, VerificationTable) {
  struct Case {
    const char* name;
    // Runs after stage_restore has written the manifest, so the manifest describes the copy as it
    // was before the change.
    std::function<void(const fs::path& staged)> spoil;
    // A default AppError stands for a case that must pass verification.
    AppError error;
  };
  // Only the manifest at the top of the staged folder is exempt from the list of files: one of the
  // same name inside projects counts as an extra file. Folders are not listed, so an empty one
  // does no harm.
  const Case cases[] = {
      {"extra file", [](const fs::path& s) { write_text(s / "projects" / "manifest.json", "{}"); },
       validation_error("backup_extra_file")},
      {"extra empty folder is fine", [](const fs::path& s) { fs::create_directories(s / "projects" / "empty"); },
       AppError{}},
      {"link inside", [](const fs::path& s) { fs::create_symlink("/etc/hostname", s / "projects" / "l"); },
       validation_error("backup_symlink")},
      {"newer schema", [](const fs::path& s) {
         std::string m = read_text(s / "manifest.json");
         // The search text is 18 characters long and relies on the indented style of
         // manifest_text, with a space after the colon, and on the default version 5 of
         // stage_restore. If either changes, find returns npos and replace throws.
         m.replace(m.find("\"schemaVersion\": 5"), 18, "\"schemaVersion\": 6");
         write_text(s / "manifest.json", m);
       },
       [] {
         // Same error as for a bad manifest except for the message key, which lets the user be
         // told that the backup is too new rather than damaged.
         AppError newer = validation_error("backup_manifest");
         newer.message_key = "error.backupIncompatible";
         return newer;
       }()},
      {"schema unequal to the copy", [](const fs::path& s) {
         std::string m = read_text(s / "manifest.json");
         // Version 4 is below the maximum, so the manifest itself is accepted. The refusal comes
         // from the staged database, which is at version 5.
         m.replace(m.find("\"schemaVersion\": 5"), 18, "\"schemaVersion\": 4");
         write_text(s / "manifest.json", m);
       },
       validation_error("backup_database")},
      {"upper-case digest", [](const fs::path& s) {
         std::string m = read_text(s / "manifest.json");
         // The search text has 11 characters, so the position is that of the first of the 64
         // digits. The first entry is the project file, because stage_restore sorts by path.
         std::size_t at = m.find("\"sha256\": \"") + 11;
         // The value is the same as a hexadecimal number and only its letters change case, so this
         // shows that digests are compared as exact text.
         for (std::size_t i = at; i < at + 64; ++i) m[i] = static_cast<char>(std::toupper(m[i]));
         write_text(s / "manifest.json", m);
       },
       validation_error("backup_checksum")},
  };
  for (const auto& c : cases) {
    TempFolder folder, scratch;
    fs::path root = make_data_root(folder);
    fs::path staged = stage_restore(root, backup_entries(scratch));
    c.spoil(staged);
    auto summary = verify_backup_directory(posix_files(), staged, kRestoreMaxSchemaVersion);
    if (c.error == AppError{}) {
      EXPECT_TRUE(summary) << c.name << ": " << summary.error();
    } else {
      ASSERT_FALSE(summary) << c.name;
      EXPECT_EQ(summary.error(), c.error) << c.name;
    }
  }
}

// Calls the swap and the roll-back directly, with a rollback folder of known name, so that the
// failure can be placed at one chosen move.
TEST(StagedRestore, FailedMoveRollsBackWhatWasMoved) {
  TempFolder folder, scratch;
  fs::path root = make_data_root(folder);
  fs::path staged = stage_restore(root, backup_entries(scratch));
  auto manifest = read_backup_manifest(posix_files(), staged);
  ASSERT_TRUE(manifest);
  // A non-empty folder already named "projects" in the rollback folder makes the second move fail.
  fs::path rollback = root / "temp" / "restore-rollback-test";
  // A rename cannot replace a folder that has something in it, so the file inside is what makes
  // the move fail; an empty folder would be replaced.
  write_text(rollback / "projects" / "blocker", "x");

  RestoreMoves moves;
  auto swapped = swap_in_staged_restore(posix_files(), root, rollback, *manifest, staged, moves);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error(), filesystem_error());
  // Only completed moves are recorded. roll_back_restore works from this list, so a move that
  // failed must not be on it, and one that succeeded must not be missing.
  ASSERT_EQ(moves.moved.size(), 1u);
  roll_back_restore(posix_files(), root, moves);
  EXPECT_EQ(read_database_note(root / "taliven.sqlite3"), "current");
  EXPECT_EQ(read_text(root / "projects" / "p1" / "source" / "old.txt"), "current project");
  EXPECT_EQ(read_text(root / "recovery" / "r.json"), "current recovery");
}

TEST(StagedRestore, FailedCopyRemovesTheRestoredDataAndPutsTheOldBack) {
  TempFolder folder, scratch;
  fs::path root = make_data_root(folder);
  auto entries = backup_entries(scratch);
  fs::path staged = stage_restore(root, entries);
  // Read while the staged copy is still complete; the swap then works from this list and meets the
  // missing file only when it copies.
  auto manifest = read_backup_manifest(posix_files(), staged);
  ASSERT_TRUE(manifest);
  // The staged project file vanishes after verification: its copy fails after the database was copied.
  fs::remove(staged / "projects" / "p2" / "source" / "new.txt");
  // Sorted by path, "projects/..." comes before "taliven.sqlite3". Reversed, the database is
  // copied before the failure, so the roll-back has to remove a restored database before the old
  // one can return.
  std::reverse(manifest->files.begin(), manifest->files.end());  // database first

  fs::path rollback = root / "temp" / "restore-rollback-test";
  fs::create_directories(rollback);
  RestoreMoves moves;
  auto swapped = swap_in_staged_restore(posix_files(), root, rollback, *manifest, staged, moves);
  ASSERT_FALSE(swapped);
  // The database, projects and recovery: all the old data was out of the way before the first copy
  // failed.
  EXPECT_EQ(moves.moved.size(), 3u);
  roll_back_restore(posix_files(), root, moves);
  EXPECT_EQ(read_database_note(root / "taliven.sqlite3"), "current");
  EXPECT_EQ(read_text(root / "projects" / "p1" / "source" / "old.txt"), "current project");
  EXPECT_FALSE(fs::exists(root / "projects" / "p2"));
  EXPECT_EQ(read_text(root / "recovery" / "r.json"), "current recovery");
  // Nothing of the old data may stay behind here, since clean-up at a later start may delete
  // rollback folders.
  EXPECT_TRUE(fs::is_empty(rollback));
}

TEST(ManifestPaths, ResolveTable) {
  struct Case {
    const char* path;
    const char* expected;  // null: "backup_path"
  };
  // Repeated slashes and an inner "." are dropped, but a leading "." is refused. Any ".." is
  // refused too, even in projects/../x, which would stay below the base. Backslashes and drive
  // letters are refused on this platform as well, where they would be legal in file names.
  const Case cases[] = {
      {"projects/p/generated/a.wav", "projects/p/generated/a.wav"},
      {"projects//p/./a", "projects/p/a"},
      {"taliven.sqlite3", "taliven.sqlite3"},
      {"", nullptr},
      {"projects\\p", nullptr},
      {"/etc/passwd", nullptr},
      {"C:/x", nullptr},
      {"../x", nullptr},
      {"projects/../x", nullptr},
      {"./x", nullptr},
  };
  for (const auto& c : cases) {
    // The base folder need not exist: the result follows from the text of the path.
    auto got = resolve_manifest_path("/base", c.path);
    if (c.expected == nullptr) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error(), validation_error("backup_path")) << c.path;
    } else {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(*got, fs::path("/base") / c.expected) << c.path;
    }
  }
}

TEST(ManifestReading, FormTable) {
  // The digest "x" is accepted at this stage. Reading the manifest checks its form, and the
  // digests are compared with the files only in verify_backup_directory.
  const std::string good_file = R"({"path":"taliven.sqlite3","size":1,"sha256":"x"})";
  // The version is passed as text so that numbers out of range can be written. The tail comes
  // after the file list, which lets a case leave out credentialsIncluded or repeat a key.
  auto manifest = [&](const std::string& format, const std::string& files, const std::string& tail) {
    return "{\"formatVersion\":" + format + ",\"app\":\"Taliven\",\"appVersion\":\"1.0.0\",\"schemaVersion\":5," +
           "\"createdAt\":1,\"files\":[" + files + "]" + tail + "}";
  };
  struct Case {
    std::string text;
    bool ok;
  };
  // Unknown keys are accepted, but a repeated known key is refused even when both values are
  // equal, as is a missing credentialsIncluded or any text after the closing brace.
  const Case cases[] = {
      {manifest("1", good_file, ",\"credentialsIncluded\":false"), true},
      {manifest("1", good_file, ",\"credentialsIncluded\":false,\"extra\":[1,2]"), true},
      {manifest("256", good_file, ",\"credentialsIncluded\":false"), false},
      {manifest("-1", good_file, ",\"credentialsIncluded\":false"), false},
      {manifest("1", good_file, ""), false},
      {manifest("1", good_file, ",\"credentialsIncluded\":false,\"app\":\"Taliven\""), false},
      {manifest("1", R"({"path":"a","path":"b","size":1,"sha256":"x"})", ",\"credentialsIncluded\":false"), false},
      {manifest("1", R"({"path":"a","size":-1,"sha256":"x"})", ",\"credentialsIncluded\":false"), false},
      {manifest("1", good_file, ",\"credentialsIncluded\":false") + " x", false},
  };
  for (const auto& c : cases) {
    auto got = deserialize_backup_manifest(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    // EXPECT_EQ does not end the test, so a manifest wrongly accepted still gets here; asking it
    // for an error would be undefined behaviour.
    if (!c.ok && !got) {
      EXPECT_EQ(got.error(), validation_error("backup_manifest")) << c.text;
    }
  }
}

}  // namespace
}  // namespace taliven

namespace taliven {
namespace {

// What a start left in the data root. Mixed covers everything that is neither fully old nor fully
// restored, including a database that cannot be opened.
enum class DataState { old_whole, restored_whole, mixed };

DataState data_state(const fs::path& root) {
  // Opened through SQLite and not compared as bytes, so a log or journal left beside the file
  // takes effect as it would for the program.
  std::string note = testing::read_database_note(root / "taliven.sqlite3");
  // Both old files must be there and nothing of the backup beside them; a leftover p2 alone makes
  // the state mixed.
  bool old_files = testing::read_text(root / "projects" / "p1" / "source" / "old.txt") == "current project" &&
                   testing::read_text(root / "recovery" / "r.json") == "current recovery" &&
                   !fs::exists(root / "projects" / "p2");
  bool new_files = testing::read_text(root / "projects" / "p2" / "source" / "new.txt") == "restored project" &&
                   !fs::exists(root / "projects" / "p1") && !fs::exists(root / "recovery" / "r.json");
  // The database and the files must agree: the note "restored" beside the old projects is mixed,
  // though each part is intact.
  if (note == "current" && old_files) return DataState::old_whole;
  if (note == "restored" && new_files) return DataState::restored_whole;
  return DataState::mixed;
}

TEST(StagedRestore, StaleRollbackJournalOfThePreviousDatabaseIsMovedAside) {
  TempFolder folder, scratch;
  fs::path root = make_data_root(folder);
  // A hot journal left beside the old database would be played back into the restored file.
  write_text(root / "taliven.sqlite3-journal", std::string(4096, 'j'));
  stage_restore(root, backup_entries(scratch));
  auto applied = apply_pending_restore(posix_files(), root);
  ASSERT_TRUE(applied) << applied.error();
  // Looked at before data_state, which opens the database and would let SQLite deal with the
  // journal itself.
  EXPECT_FALSE(fs::exists(root / "taliven.sqlite3-journal"));
  EXPECT_EQ(data_state(root), DataState::restored_whole);
}

// Every call of a good apply failed in turn: the start fails with the old data whole (and the next start
// applies the restore), or succeeds with the restored data whole.
TEST(StagedRestore, AFailureAtAnyCallLeavesOldOrRestoredDataWhole) {
  TempFolder scratch;
  auto entries = backup_entries(scratch);
  // An empty plan fails nothing, so this first run only counts the calls. The fixtures use
  // posix_files(), so their calls are not in the number.
  auto counted = std::make_shared<FaultyFileSystem>(make_posix_file_system(), FaultPlan{});
  std::uint64_t calls = 0;
  {
    TempFolder folder;
    fs::path root = make_data_root(folder);
    stage_restore(root, entries);
    ASSERT_TRUE(apply_pending_restore(*counted, root));
    calls = counted->calls();
  }
  // Without a lower bound, a count of zero would skip the loop and the test would pass with
  // nothing tried.
  ASSERT_GT(calls, 30u);
  for (std::uint64_t k = 1; k <= calls; ++k) {
    TempFolder folder;
    fs::path root = make_data_root(folder);
    stage_restore(root, entries);
    // Only call k fails and later ones work, so the roll-back after the failure can do its job.
    // The test of whole starts below makes every later call fail as well.
    counted->set_plan(FaultPlan{FaultPlan::Action::fail_call, k, EIO, ""});
    auto applied = apply_pending_restore(*counted, root);
    DataState after = data_state(root);
    // A failed call need not fail the start, but then the restored data must be complete.
    if (applied) {
      EXPECT_EQ(after, DataState::restored_whole) << k;
      continue;
    }
    // A failed start keeps the marker; whatever it left, the next start finishes the restore.
    // Mixed data only with the journal that lets the next start put it right.
    EXPECT_TRUE(after != DataState::mixed || fs::exists(root / "temp" / kRestoreSwapJournalName)) << k;
    // The marker may be missing only if the restored data is already whole; otherwise the next
    // start would not know that a restore is due.
    EXPECT_TRUE(fs::exists(root / "temp" / "pending-restore.json") || after == DataState::restored_whole) << k;
    auto next = apply_pending_restore(posix_files(), root);
    ASSERT_TRUE(next) << k << ": " << next.error();
    EXPECT_EQ(data_state(root), DataState::restored_whole) << k;
    EXPECT_FALSE(fs::exists(root / "temp" / kRestoreSwapJournalName)) << k;
  }
}

// One start of the program's setup step on the data root in folder, its file-system calls through files.
Status start_once(const TempFolder& folder, std::shared_ptr<FileSystem> files) {
  Runtime runtime{1};
  InProcessShell shell{folder.path(), runtime, invoke_handler_entry};
  // A vault in memory keeps the test away from the real credential store. Each start gets a new,
  // empty one.
  PlatformLayers layers{std::make_shared<MemoryCredentialVault>()};
  layers.file_system = std::move(files);
  Status started = shell.setup([&](Shell& s) { return setup_app_with(s, layers); });
  // Shut down whether or not set-up succeeded, so that a start has ended before the next one opens
  // the same data root.
  runtime.shutdown();
  return started;
}

// A start that applies a restore ends at each of its file-system calls in turn (every later call failing, as
// after a kill): the next start finishes the restore, and leaves no provider of the restored data connected
// and no copy of the replaced data behind.
TEST(StagedRestore, AStartEndedAtAnyCallIsFinishedByTheNext) {
  TempFolder scratch;
  auto entries = backup_entries(scratch);
  {
    // Adds an enabled provider with a credential to the backup, so that the later count of zero
    // proves a disconnection. The entries hold only paths and stage_restore takes the digests
    // later, so the file may still change here. The connection must close before staging, which
    // copies the database file without its log.
    auto connection = open_connection((scratch.path() / "backup.sqlite3").string(), 0x2 /* SQLITE_OPEN_READWRITE */);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch(
        "INSERT INTO engine_profiles(id, engine_id, label, enabled, credential_reference, created_at, updated_at) "
        "VALUES ('openai', 'openai', 'OpenAI', 1, 'provider:openai:1', 1, 1)"));
  }
  auto faults = std::make_shared<FaultyFileSystem>(make_posix_file_system(), FaultPlan{});
  std::uint64_t calls = 0;
  {
    TempFolder folder;
    stage_restore(make_data_root(folder), entries);
    // Counts the calls of a whole start, from set-up to the finished restore, and not of the swap
    // alone.
    ASSERT_TRUE(start_once(folder, faults));
    calls = faults->calls();
  }
  ASSERT_GT(calls, 30u);
  for (std::uint64_t k = 1; k <= calls; ++k) {
    TempFolder folder;
    fs::path root = make_data_root(folder);
    stage_restore(root, entries);
    faults->set_plan(FaultPlan{FaultPlan::Action::fail_from_call, k, EIO, ""});
    (void)start_once(folder, faults);
    // The result of the interrupted start is ignored, as it may have failed or got through. What
    // counts is that one start with a working file system is enough.
    ASSERT_TRUE(start_once(folder, make_posix_file_system())) << k;
    EXPECT_EQ(data_state(root), DataState::restored_whole) << k;
    auto connection = open_connection((root / "taliven.sqlite3").string(), 0x1 /* SQLITE_OPEN_READONLY */);
    ASSERT_TRUE(connection) << k;
    // A query that fails gives -1 and so cannot pass for a count of zero.
    EXPECT_EQ(query_single_i64(*connection, "SELECT COUNT(*) FROM engine_profiles "
                                            "WHERE enabled = 1 OR credential_reference IS NOT NULL")
                  .value_or(-1),
              0)
        << k;
    for (const auto& e : fs::directory_iterator(root / "temp")) {
      EXPECT_FALSE(e.path().filename().string().starts_with("restore-")) << k << ": " << e.path();
    }
    // This name does not begin with "restore-", so the loop above would not notice it.
    EXPECT_FALSE(fs::exists(root / "temp" / "pending-restore.json")) << k;
  }
}

TEST(StagedRestore, StartUpRemovesLeftoversWithoutUniqueData) {
  TempFolder folder, scratch;
  fs::path root = make_data_root(folder);
  fs::path pending = stage_restore(root, backup_entries(scratch));
  // An unfinished backup is told by its leading dot and .tmp ending. The finished one on the next
  // line has the same stem and must stay.
  write_text(root / "backups" / ".taliven-backup-20260101-000000-abcdef12.tmp" / "taliven.sqlite3", "half");
  write_text(root / "backups" / "taliven-backup-20260101-000000-abcdef12" / "manifest.json", "kept");
  // A staging folder that the marker does not name can never be applied, so it goes even while
  // another restore is pending.
  write_text(root / "temp" / "restore-stage-old" / "manifest.json", "old staging");
  write_text(root / "temp" / "restore-rollback-x" / "taliven.sqlite3", "the user's only copy");
  remove_restore_leftovers(posix_files(), root);
  EXPECT_FALSE(fs::exists(root / "backups" / ".taliven-backup-20260101-000000-abcdef12.tmp"));
  EXPECT_TRUE(fs::exists(root / "backups" / "taliven-backup-20260101-000000-abcdef12" / "manifest.json"));
  EXPECT_FALSE(fs::exists(root / "temp" / "restore-stage-old"));
  EXPECT_TRUE(fs::exists(pending / "manifest.json"));  // named by the marker
  // While a restore is pending, or a swap journal names a rollback folder, rollback folders stay.
  EXPECT_TRUE(fs::exists(root / "temp" / "restore-rollback-x" / "taliven.sqlite3"));
  fs::remove(root / "temp" / "pending-restore.json");
  // The journal holds an empty object and names no folder: its presence alone is enough to keep
  // the rollback folders.
  write_text(root / "temp" / kRestoreSwapJournalName, "{}");
  remove_restore_leftovers(posix_files(), root);
  EXPECT_TRUE(fs::exists(root / "temp" / "restore-rollback-x" / "taliven.sqlite3"));
  // With neither, they hold only what a finished restore replaced, and go.
  fs::remove(root / "temp" / kRestoreSwapJournalName);
  remove_restore_leftovers(posix_files(), root);
  EXPECT_FALSE(fs::exists(root / "temp" / "restore-rollback-x"));
  // The staged folder was kept only because the marker named it; with the marker gone it is a
  // leftover like any other.
  EXPECT_FALSE(fs::exists(pending));
}

}  // namespace
}  // namespace taliven
