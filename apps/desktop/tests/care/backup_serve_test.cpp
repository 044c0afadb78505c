// Backup and restore end to end: the program in serve mode over its bridge, restarted between the steps as a
// user would, and killed with SIGKILL at named steps to see that the next start of the real program copes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "ipc/dispatcher_serve_client.h"
#include "restore_fixture.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::HttpResult;
using testing::make_migrated_database;
using testing::ProgramOptions;
using testing::read_database_note;
using testing::read_text;
using testing::serve_data_root;
using testing::ServedProgram;
using testing::stage_restore;
using testing::TempFolder;
using testing::write_text;

// How a restore refuses a folder that fails a backup's checks: the check's field, in the page's words.
AppError backup_refused(const char* field) {
  // The code, the field and the retryable state of the plain validation error stay; only the
  // message key is replaced.
  AppError error = validation_error(field);
  error.message_key = "error.restoreBackupDamaged";
  return error;
}

std::vector<std::string> project_titles(ServedProgram& program) {
  HttpResult boot = program.post("bootstrap_app", "");
  EXPECT_EQ(boot.status, 200) << boot.body;
  std::vector<std::string> titles;
  // With exceptions switched off, text that is not JSON gives a discarded value. That case and a
  // missing list of projects are recorded as a failure with an empty result, so no exception ends
  // the test before its own checks.
  auto body = nlohmann::json::parse(boot.body, nullptr, false);
  if (body.is_discarded() || !body.contains("projects")) {
    ADD_FAILURE() << boot.body;
    return titles;
  }
  for (const auto& p : body.at("projects")) titles.push_back(p.at("title"));
  // Sorting frees the expected lists from the order in which the program reports projects. That is
  // why "After" stands before "Before" below, although it is created later.
  std::sort(titles.begin(), titles.end());
  return titles;
}

void create_project(ServedProgram& program, const std::string& title) {
  // The title is pasted into the JSON without escaping, so callers must pass text without quotes,
  // backslashes or control characters.
  HttpResult made = program.post(
      "create_project", R"({"request":{"projectType":"tts_document","title":")" + title + R"(","locale":"en-US"}})");
  EXPECT_EQ(made.status, 200) << made.body;
}

// A backup made by the program, its folder's path.
std::string made_backup(const TempFolder& xdg) {
  // The program lives only as long as this call. Callers start one of their own later, once the
  // copies and the file of picker answers are ready.
  ServedProgram program(xdg.path());
  create_project(program, "Kept");
  HttpResult made = program.post("create_backup", "");
  EXPECT_EQ(made.status, 200) << made.body;
  // An answer that is not a JSON string, such as an error object or broken text, gives an empty
  // path. Callers check for that before they copy anything.
  return nlohmann::json::parse(made.body, nullptr, false).is_string() ? nlohmann::json::parse(made.body).get<std::string>()
                                                                      : std::string();
}

// The manifest rewritten with the sizes and digests the folder's files have now, as a forger would.
void rehash_manifest(const fs::path& folder) {
  // Only entries already in the manifest are brought up to date: a file that is not listed stays
  // unlisted, and a listed file that is gone stops the helper at the assertion. Such an assertion
  // returns from this function only, and the caller goes on.
  auto manifest = read_backup_manifest(testing::posix_files(), folder);
  ASSERT_TRUE(manifest);
  for (auto& f : manifest->files) {
    auto digest = hash_file_sha256(testing::posix_files(), folder / f.path);
    ASSERT_TRUE(digest) << f.path;
    f.size = digest->size;
    f.sha256 = digest->sha256;
  }
  write_text(folder / "manifest.json", serialize_backup_manifest(*manifest));
}

// A copy of the backup whose database went through each statement batch in turn, each on a connection of its
// own with the schema writable (a changed schema is read anew by the next), and its manifest rehashed.
fs::path tampered_copy(const fs::path& backup, const fs::path& copy, const std::vector<std::string>& batches) {
  fs::copy(backup, copy, fs::copy_options::recursive);
  for (const std::string& sql : batches) {
    // The connection belongs to one turn of the loop, so it is closed before the next batch opens
    // the file and before the file is hashed.
    auto connection = open_connection((copy / "taliven.sqlite3").string(), 0x2 /* SQLITE_OPEN_READWRITE */);
    EXPECT_TRUE(connection);
    if (!connection) break;
    // The last semicolon is added here, so a batch is passed without one and needs semicolons only
    // between its own statements.
    EXPECT_TRUE(connection->execute_batch("PRAGMA writable_schema = ON; " + sql + ";")) << sql;
  }
  // This has to come last, because each batch may change the database's bytes. With an old digest
  // in the manifest the copy would be refused for its checksum, and the checks on the database's
  // contents would not be tested.
  rehash_manifest(copy);
  return copy;
}

// A count from a database file no program has open, opened read-only (-1 when it cannot be read).
std::int64_t count_rows(const fs::path& database, const char* sql) {
  auto connection = open_connection(database.string(), 0x00000001 /* SQLITE_OPEN_READONLY */);
  if (!connection) return -1;
  auto st = connection->query(sql);
  // An error while stepping and a result without rows are treated alike. COUNT(*) cannot give -1,
  // so a database that cannot be read does not pass for one with the expected 0 rows.
  if (!st || !st->step().value_or(false)) return -1;
  return st->row().i64(0).value_or(-1);
}

TEST(BackupServe, BackUpPickConfirmAndFindTheDataAfterTheNextStart) {
  TempFolder xdg;
  std::string backup;
  // A connected provider with its voice catalog: the backup holds both, the restored data neither.
  {
    // The rows are written before the program first starts. The lock and the database are local to
    // this block, so both are gone when the program opens the same file.
    fs::create_directories(serve_data_root(xdg));
    auto db = open_database(serve_data_root(xdg) / "taliven.sqlite3");
    ASSERT_TRUE(db.has_value());
    auto lock = lock_database(*db);
    ASSERT_TRUE((*lock)->execute_batch(
        "INSERT INTO engine_profiles(id, engine_id, label, enabled, created_at, updated_at) "
        "VALUES ('ibm', 'ibm', 'IBM Watson Text to Speech', 1, 1, 1);"
        "INSERT INTO provider_voice_cache VALUES ('ibm', '[]', 9999999999999, 1);"));
  }
  {
    // "Before" exists when the backup is made and "After" is added later, so the list of titles
    // tells which of the two states the data root is in.
    ServedProgram program(xdg.path());
    create_project(program, "Before");
    HttpResult made = program.post("create_backup", "");
    ASSERT_EQ(made.status, 200) << made.body;
    backup = nlohmann::json::parse(made.body).get<std::string>();
    EXPECT_TRUE(fs::path(backup).parent_path() == serve_data_root(xdg) / "backups") << backup;
    create_project(program, "After");
  }
  fs::path answers = xdg.path() / "answers.jsonl";
  // Each call of the picker uses up one line: the first answers with the backup's path as a JSON
  // string, the second with null, which stands for a cancelled picker.
  write_text(answers, nlohmann::json(backup).dump() + "\nnull\n");
  {
    ServedProgram program(xdg.path(), ProgramOptions{{"--dialog-answers", answers.string()}});
    HttpResult inspected = program.post("inspect_restore_backup", "");
    ASSERT_EQ(inspected.status, 200) << inspected.body;
    auto inspection = nlohmann::json::parse(inspected.body);
    std::vector<std::string> keys;
    for (auto it = inspection.begin(); it != inspection.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(inspection.at("appVersion"), "1.0.0");
    EXPECT_EQ(inspection.at("schemaVersion"), 5);
    EXPECT_EQ(inspection.at("providerConnectionsWillDisconnect"), true);
    EXPECT_EQ(program.post("inspect_restore_backup", "").body, "null");  // the picker cancelled
    // Staging is asked for by the token from the inspection and not by a path. The cancelled
    // picker in between must not have made that token useless.
    HttpResult staged = program.post(
        "stage_restore_backup", R"({"request":{"token":")" + inspection.at("token").get<std::string>() + "\"}}");
    EXPECT_EQ(staged.status, 200);
    EXPECT_EQ(staged.body, R"({"restartRequired":true,"providerConnectionsDisconnected":true})");
    EXPECT_EQ(project_titles(program), (std::vector<std::string>{"After", "Before"}));  // nothing changed yet
  }
  {
    // The staged restore is applied during this start. "After" is gone by the first answer, and
    // the marker file that asked for the restore has been removed.
    ServedProgram program(xdg.path());
    EXPECT_EQ(project_titles(program), std::vector<std::string>{"Before"});
    EXPECT_FALSE(fs::exists(serve_data_root(xdg) / "temp" / "pending-restore.json"));
  }
  const fs::path database = serve_data_root(xdg) / "taliven.sqlite3";
  const fs::path backed_up = fs::path(backup) / "taliven.sqlite3";
  // These counts are read after the program has ended. The backup still has the provider enabled,
  // while the restored database keeps its row switched off and has lost the cached voices.
  EXPECT_EQ(count_rows(backed_up, "SELECT COUNT(*) FROM engine_profiles WHERE enabled = 1"), 1);
  EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM engine_profiles WHERE enabled = 1"), 0);
  EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM engine_profiles"), 1);
  EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM provider_voice_cache"), 0);
}

// The manifest as written, byte for byte: the copied files sorted by path with their sizes and digests; only
// the time and the database's own bytes differ from run to run.
TEST(BackupServe, TheManifestListsTheProjectsTheRecoveryFilesAndTheDatabase) {
  TempFolder xdg;
  const fs::path root = serve_data_root(xdg);
  // These files cover an ordinary one, an empty one whose name has characters that a URL would
  // escape, and one from the recovery folder. The log must not appear in the manifest, and the odd
  // name must appear there unchanged.
  write_text(root / "projects" / "p1" / "source" / "b.txt", "abc");
  write_text(root / "projects" / "p1" / "generated" / "a%#? b.wav", "");
  write_text(root / "recovery" / "r.json", "{}");
  write_text(root / "logs" / "left-out.log", "x");
  std::string backup;
  {
    ServedProgram program(xdg.path());
    HttpResult made = program.post("create_backup", "");
    ASSERT_EQ(made.status, 200) << made.body;
    backup = nlohmann::json::parse(made.body).get<std::string>();
  }
  auto database = hash_file_sha256(testing::posix_files(), fs::path(backup) / "taliven.sqlite3");
  ASSERT_TRUE(database.has_value());
  std::string manifest = read_text(fs::path(backup) / "manifest.json");
  // The database's bytes differ from run to run, so its expected entry is built from the file in
  // the backup. Finding that text in the manifest proves the size and digest right, after which a
  // fixed word takes its place for the full comparison.
  const std::string database_entry = "\"size\": " + std::to_string(database->size) + ",\n      \"sha256\": \"" +
                                     database->sha256 + "\"";
  // Without this check a missing entry would give npos as the position, and replace would throw
  // instead of showing the manifest.
  ASSERT_NE(manifest.find(database_entry), std::string::npos) << manifest;
  manifest.replace(manifest.find(database_entry), database_entry.size(), "DATABASE");
  // The pattern asks for exactly 13 digits, so a time of any other width stays in the text and
  // fails the comparison below.
  manifest = std::regex_replace(manifest, std::regex("\"createdAt\": [0-9]{13},"), "\"createdAt\": TIME,");
  EXPECT_EQ(manifest, R"({
  "formatVersion": 1,
  "app": "Taliven",
  "appVersion": "1.0.0",
  "schemaVersion": 5,
  "createdAt": TIME,
  "files": [
    {
      "path": "projects/p1/generated/a%#? b.wav",
      "size": 0,
      "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    },
    {
      "path": "projects/p1/source/b.txt",
      "size": 3,
      "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
    },
    {
      "path": "recovery/r.json",
      "size": 2,
      "sha256": "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"
    },
    {
      "path": "taliven.sqlite3",
      DATABASE
    }
  ],
  "credentialsIncluded": false
})");
}

// Backups whose database carries code, a schema of another making, or rows the program cannot read, each with
// its manifest rehashed: every one is refused at inspection with the database's own code, and nothing is
// staged or changed.
TEST(BackupServe, ABackupWhoseDatabaseWasChangedIsRefused) {
  TempFolder xdg;
  const std::string backup = made_backup(xdg);
  ASSERT_FALSE(backup.empty());
  // The quotes are doubled because this text is placed inside SQL string literals below. In the
  // stored table definition they are single.
  const std::string status_check = "CHECK (status IN (''active'', ''archived'', ''trashed''))";
  // Taking out the check leaves the blank that stood before it, giving "status TEXT NOT NULL ,".
  // The statement that puts the check back searches for exactly this text, so the two must be
  // changed together.
  const std::string drop_status_check = "UPDATE sqlite_master SET sql = replace(sql, '" + status_check +
                                        "', '') WHERE name = 'projects'";
  const std::string put_back_status_check = "UPDATE sqlite_master SET sql = replace(sql, 'status TEXT NOT NULL ,', "
                                            "'status TEXT NOT NULL " + status_check + ",') WHERE name = 'projects'";
  // The case with the unknown status needs three batches: drop the check, write 'gone' on a
  // connection that has read the looser definition, then put the check back. The table definition
  // then reads as it did at first, and only the row gives the change away.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"a trigger", {"CREATE TRIGGER wipe AFTER INSERT ON history_events BEGIN DELETE FROM projects; END"}},
      {"a view", {"CREATE VIEW titles AS SELECT title FROM projects"}},
      {"an index", {"CREATE INDEX idx_titles ON projects(title)"}},
      {"a table", {"CREATE TABLE extra (x TEXT)"}},
      {"a changed table", {"ALTER TABLE projects ADD COLUMN extra TEXT"}},
      {"a removed constraint", {drop_status_check}},
      {"an unknown status behind a constraint put back",
       {drop_status_check, "UPDATE projects SET status = 'gone'", put_back_status_check}},
      {"a blob title", {"UPDATE projects SET title = CAST(title AS BLOB)"}},
      {"settings that are not JSON", {"INSERT OR REPLACE INTO app_settings VALUES ('main', 'not json', 0)"}},
      {"settings of the wrong shape", {"INSERT OR REPLACE INTO app_settings VALUES ('main', '[1]', 0)"}},
  };
  std::string answers;
  // The answers are written in the order of the cases, and each inspection uses up one. The loop
  // below must therefore go through the cases in the same order and inspect once for each.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fs::path copy = tampered_copy(backup, xdg.path() / ("tampered-" + std::to_string(i)), cases[i].second);
    answers += nlohmann::json(copy.string()).dump() + "\n";
  }
  write_text(xdg.path() / "answers.jsonl", answers);
  ServedProgram program(xdg.path(), ProgramOptions{{"--dialog-answers", (xdg.path() / "answers.jsonl").string()}});
  for (const auto& [name, batches] : cases) {
    HttpResult inspected = program.post("inspect_restore_backup", "");
    EXPECT_EQ(inspected.status, 400) << name;
    // The manifests are rehashed, so sizes and digests agree and the refusal has to come from the
    // database itself. That is why one field fits every case.
    EXPECT_EQ(inspected.body, serialize_app_error(backup_refused("backup_database"))) << name;
  }
  EXPECT_FALSE(fs::exists(serve_data_root(xdg) / "temp" / "pending-restore.json"));
  EXPECT_EQ(project_titles(program), std::vector<std::string>{"Kept"});
}

// Folders a user may pick that hold no backup, and a token that is used up: each refusal keeps its code and
// says in the page's words what is wrong, never only that something went wrong.
TEST(BackupServe, ARestoreOfAFolderThatIsNoBackupSaysWhy) {
  TempFolder xdg;
  const fs::path empty = xdg.path() / "empty";
  fs::create_directories(empty);
  const fs::path broken = xdg.path() / "broken";
  write_text(broken / "manifest.json", "{not a manifest");
  // This folder is not created at all; the picker's answer simply names a path where nothing
  // exists.
  const fs::path gone = xdg.path() / "gone";
  struct Case {
    const char* name;
    fs::path picked;
    const char* code;
    const char* message_key;
    bool retryable;
    std::optional<SafeDetails> details;
  };
  // The first and last cases share a code and are told apart by the message key and the details.
  // The broken manifest is the one that is not retryable, since trying again would read the same
  // text.
  const Case cases[] = {
      {"a folder without a manifest", empty, "filesystem_operation_failed", "error.restoreNotABackup", true,
       SafeDetails{{"reason", "manifest_missing"}}},
      {"a manifest that is none", broken, "validation_failed", "error.restoreBackupDamaged", false,
       SafeDetails{{"field", "backup_manifest"}}},
      {"a folder gone since it was picked", gone, "filesystem_operation_failed", "error.restoreFolderUnreadable", true,
       std::nullopt},
  };
  std::string answers;
  for (const auto& c : cases) answers += nlohmann::json(c.picked.string()).dump() + "\n";
  write_text(xdg.path() / "answers.jsonl", answers);
  ServedProgram program(xdg.path(), ProgramOptions{{"--dialog-answers", (xdg.path() / "answers.jsonl").string()}});
  for (const auto& c : cases) {
    HttpResult inspected = program.post("inspect_restore_backup", "");
    EXPECT_EQ(inspected.status, 400) << c.name;
    // The expected error is built in full, so a changed key, retryable flag or detail fails as
    // surely as a changed code.
    EXPECT_EQ(inspected.body, serialize_app_error(AppError{c.code, c.message_key, c.retryable, c.details, nullptr})) << c.name;
  }
  // The token has the form of a UUID, but the inspections above were all refused and gave none
  // out. It gets the message for an expired inspection, with restore_token as the field.
  HttpResult staged = program.post("stage_restore_backup", R"({"request":{"token":"00000000-0000-4000-8000-000000000000"}})");
  AppError expired = validation_error("restore_token");
  expired.message_key = "error.restoreInspectionExpired";
  EXPECT_EQ(staged.body, serialize_app_error(expired));
}

// Each way a backup folder can be damaged after it was made, on a copy of a real backup: the restore refuses
// it at inspection with that damage's code and field in the page's words, and a file deleted after the
// inspection is refused in the same words when the restore is confirmed.
TEST(BackupServe, EachDamageOfABackupIsRefusedWithItsOwnReason) {
  TempFolder xdg;
  // The file is put into the data root before the backup is made, so the backup lists it. Its text
  // is 8 bytes long, which matters for the cases that change it.
  write_text(serve_data_root(xdg) / "projects" / "p1" / "source" / "take.txt", "take one");
  const fs::path backup = made_backup(xdg);
  ASSERT_FALSE(backup.empty());
  // The path is relative, so it can be joined to any copy of the backup.
  const fs::path take = fs::path("projects") / "p1" / "source" / "take.txt";
  // The manifest is read, edited and written back without new digests, so the edit is the only
  // thing that differs from the real one. The lambda returns nothing, as ASSERT_TRUE needs.
  auto edit_manifest = [](const fs::path& copy, const std::function<void(BackupManifest&)>& edit) {
    auto manifest = read_backup_manifest(testing::posix_files(), copy);
    ASSERT_TRUE(manifest);
    edit(*manifest);
    write_text(copy / "manifest.json", serialize_backup_manifest(*manifest));
  };
  // One refusal serves a deleted file, a deleted folder and a deleted database copy. It is
  // retryable and carries a reason instead of a field.
  const AppError incomplete{"filesystem_operation_failed", "error.restoreBackupDamaged", true,
                            SafeDetails{{"reason", "listed_file_missing"}}, nullptr};
  // Made by a newer version: the same code and field, in the words for another version.
  AppError newer_version = validation_error("backup_manifest");
  // The program writes schema version 5 into its manifests, and the case that uses this refusal
  // sets 6.
  newer_version.message_key = "error.backupIncompatible";
  AppError unreadable_database{"backup_database_integrity_failed", "error.restoreBackupDamaged", false, std::nullopt,
                               nullptr};
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    AppError refusal;
  };
  // Each case breaks one rule and leaves the others intact, so that its own refusal shows. "take
  // two" has the same 8 bytes as "take one" and fails by digest, while "take one more" has 13 and
  // fails by size. An entry listed twice is a fault of the manifest, although the file it names is
  // in order.
  const std::vector<Case> cases = {
      {"a listed file deleted", [&](const fs::path& c) { fs::remove(c / take); }, incomplete},
      {"the folder of a listed file deleted", [](const fs::path& c) { fs::remove_all(c / "projects"); }, incomplete},
      {"the database copy deleted", [](const fs::path& c) { fs::remove(c / "taliven.sqlite3"); }, incomplete},
      {"a listed file grown", [&](const fs::path& c) { write_text(c / take, "take one more"); },
       backup_refused("backup_file")},
      {"a listed file changed in place", [&](const fs::path& c) { write_text(c / take, "take two"); },
       backup_refused("backup_checksum")},
      {"a digest written in upper case",
       [&](const fs::path& c) {
         edit_manifest(c, [](BackupManifest& m) {
           // Upper case leaves the value of the digest as it was, so this refusal shows that the
           // text is compared exactly, in lower case.
           for (auto& f : m.files) std::transform(f.sha256.begin(), f.sha256.end(), f.sha256.begin(), ::toupper);
         });
       },
       backup_refused("backup_checksum")},
      {"an unlisted file", [](const fs::path& c) { write_text(c / "projects" / "p1" / "extra.txt", "x"); },
       backup_refused("backup_extra_file")},
      {"a manifest inside projects", [](const fs::path& c) { write_text(c / "projects" / "manifest.json", "{}"); },
       backup_refused("backup_extra_file")},
      {"a link beside the files",
       [&](const fs::path& c) { fs::create_symlink(c / take, c / "projects" / "p1" / "link.txt"); },
       backup_refused("backup_symlink")},
      {"a file listed twice",
       [&](const fs::path& c) { edit_manifest(c, [](BackupManifest& m) { m.files.push_back(m.files.front()); }); },
       backup_refused("backup_manifest")},
      {"a manifest of a newer schema",
       [&](const fs::path& c) { edit_manifest(c, [](BackupManifest& m) { m.schema_version = 6; }); },
       newer_version},
      {"a manifest that is no JSON", [](const fs::path& c) { write_text(c / "manifest.json", "{\"files\": ["); },
       backup_refused("backup_manifest")},
      {"a listed path out of the copied folders",
       [&](const fs::path& c) {
         // The file exists, and its entry has the right size of 1 and the right digest. Only its
         // place, outside the folders that a backup copies, is wrong.
         write_text(c / "logs" / "x.log", "x");
         edit_manifest(c, [](BackupManifest& m) { m.files.push_back(BackupFile{"logs/x.log", 1, sha256_hex("x")}); });
       },
       backup_refused("backup_scope")},
      {"no database copy listed",
       [&](const fs::path& c) {
         // The file and its entry go together. Removing only the file would be refused as a
         // missing file, and removing only the entry would leave a file that is not listed.
         fs::remove(c / "taliven.sqlite3");
         edit_manifest(c, [](BackupManifest& m) { std::erase_if(m.files, [](auto& f) { return f.path == "taliven.sqlite3"; }); });
       },
       backup_refused("backup_database")},
      {"a database copy that is no database, its manifest rehashed",
       [](const fs::path& c) {
         // The new size and digest go into the manifest, so the file gets past those checks and
         // fails only when it is examined as a database.
         write_text(c / "taliven.sqlite3", std::string(8192, 'x'));
         rehash_manifest(c);
       },
       unreadable_database},
  };
  std::string answers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path copy = xdg.path() / ("damaged-" + std::to_string(i));
    // Each case gets a fresh copy, so damage does not add up and the real backup stays whole for
    // the cases after it.
    fs::copy(backup, copy, fs::copy_options::recursive);
    cases[i].damage(copy);
    answers += nlohmann::json(copy.string()).dump() + "\n";
  }
  // The undamaged copy is the last answer. Its inspection must succeed after the whole row of
  // refusals, and it supplies the token for the final step.
  const fs::path intact = xdg.path() / "intact";
  fs::copy(backup, intact, fs::copy_options::recursive);
  answers += nlohmann::json(intact.string()).dump() + "\n";
  write_text(xdg.path() / "answers.jsonl", answers);
  ServedProgram program(xdg.path(), ProgramOptions{{"--dialog-answers", (xdg.path() / "answers.jsonl").string()}});
  for (const auto& c : cases) {
    HttpResult inspected = program.post("inspect_restore_backup", "");
    EXPECT_EQ(inspected.status, 400) << c.name;
    EXPECT_EQ(inspected.body, serialize_app_error(c.refusal)) << c.name;
  }
  HttpResult inspected = program.post("inspect_restore_backup", "");
  ASSERT_EQ(inspected.status, 200) << inspected.body;
  const std::string token = nlohmann::json::parse(inspected.body).at("token");
  // The file goes after the token was given out, so staging has to look at the files again. A
  // restore that relied on the inspection alone would be staged without this one.
  fs::remove(intact / take);
  HttpResult staged = program.post("stage_restore_backup", R"({"request":{"token":")" + token + R"("}})");
  EXPECT_EQ(staged.status, 400);
  EXPECT_EQ(staged.body, serialize_app_error(incomplete));
  EXPECT_FALSE(fs::exists(serve_data_root(xdg) / "temp" / "pending-restore.json"));
}

// Rows a hand-edited backup may carry that point a stored path out of its project's folder, or give a row an id
// no command takes back: each is refused at inspection, while the same rows with the program's own forms pass.
TEST(BackupServe, ABackupWithAPathOutOfItsFolderOrAnIdThatIsNoIdentifierIsRefused) {
  TempFolder xdg;
  const std::string backup = made_backup(xdg);
  ASSERT_FALSE(backup.empty());
  // The program chose the project's id, so the statements look it up. This works because the
  // backup holds a single project, "Kept"; with more of them the INSERT ... SELECT statements
  // would add several rows with one id.
  const std::string project = "(SELECT id FROM projects)";
  // The last SQL literal is left open, and the caller adds the rest with the closing quote. With
  // "generated/job-1.wav'" the result is 'projects/' || (SELECT id FROM projects) ||
  // '/generated/job-1.wav'.
  const std::string folder = "'projects/' || " + project + " || '/";
  const std::string job =
      "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, effective_settings_json, created_at, "
      "updated_at) SELECT 'job-1', id, 'Take', 'tts_synthesis', 'completed', 'local', '{}', 0, 0 FROM projects; "
      "INSERT INTO job_queue_order(job_id, position, updated_at) VALUES ('job-1', 1, 0)";
  // The job is inserted first, so the artifact's job_id names a row that exists and the path is
  // the only thing that can be wrong.
  auto artifact = [&](const std::string& path) {
    return job + "; INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, sha256, "
                 "created_at) VALUES ('artifact-1', 'job-1', 'audio', " + path + ", 1, NULL, 0)";
  };
  auto media = [&](const std::string& path) {
    return "INSERT INTO media_assets(id, project_id, relative_path, media_kind, byte_size, sha256, metadata_json, "
           "created_at) SELECT 'media-1', id, " + path + ", 'audio', 1, '', '{}', 0 FROM projects";
  };
  auto session = [&](const std::string& path) {
    return "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, recovery_manifest_path, "
           "raw_recording_enabled, created_at, updated_at) SELECT 'session-1', id, 'live', 'en-US', 'completed', " +
           path + ", 0, 0, 0 FROM projects";
  };
  struct Case {
    const char* name;
    std::string sql;
    bool refused;
  };
  // The accepted cases come from the same builders as the refused ones, which shows that the path
  // is refused and not the added rows. From generated, three steps up reach the data folder, so
  // that path leaves its project without leaving the data folder. Where the project's id is
  // changed, the documents and blocks change with it, so that the rows still agree and only the
  // form of the id is wrong.
  const std::vector<Case> cases = {
      {"a job's audio in its project", artifact(folder + "generated/job-1.wav'"), false},
      {"imported media in its project", media(folder + "source/media-1.wav'"), false},
      {"a recovery manifest in its project", session(folder + "recovery/session-1/manifest.json'"), false},
      {"a job's audio above the data folder", artifact("'../outside.wav'"), true},
      {"a job's audio at an absolute path", artifact("'/etc/passwd'"), true},
      {"a job's audio climbing out of its project", artifact(folder + "generated/../../../outside.wav'"), true},
      {"a job's audio in another project", artifact("'projects/another-project/generated/job-1.wav'"), true},
      {"a job's audio with a backslash", artifact(folder + "generated\\job-1.wav'"), true},
      {"a job's audio with an empty component", artifact(folder + "generated//job-1.wav'"), true},
      {"a job's audio with a dot component", artifact(folder + "./generated/job-1.wav'"), true},
      {"a job's audio at the project folder itself", artifact(folder + "'"), true},
      {"imported media outside the projects", media("'temp/media-1.wav'"), true},
      {"a recovery manifest above the data folder", session("'../manifest.json'"), true},
      {"a project id that is not an identifier",
       "UPDATE documents SET project_id = '../x'; UPDATE tts_blocks SET project_id = '../x'; "
       "UPDATE projects SET id = '../x'",
       true},
      {"a history event id that is not an identifier",
       "UPDATE history_events SET id = 'an id' WHERE rowid = (SELECT MIN(rowid) FROM history_events)", true},
  };
  std::string answers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // One batch is enough here, because these statements change rows and leave the table
    // definitions alone.
    fs::path copy = tampered_copy(backup, xdg.path() / ("tampered-" + std::to_string(i)), {cases[i].sql});
    answers += nlohmann::json(copy.string()).dump() + "\n";
  }
  write_text(xdg.path() / "answers.jsonl", answers);
  ServedProgram program(xdg.path(), ProgramOptions{{"--dialog-answers", (xdg.path() / "answers.jsonl").string()}});
  for (const auto& c : cases) {
    HttpResult inspected = program.post("inspect_restore_backup", "");
    // A refusal is compared in full. An accepted inspection carries a token that the test cannot
    // foretell, so only its status is checked.
    if (c.refused) {
      EXPECT_EQ(inspected.status, 400) << c.name << ": " << inspected.body;
      EXPECT_EQ(inspected.body, serialize_app_error(backup_refused("backup_database"))) << c.name;
    } else {
      EXPECT_EQ(inspected.status, 200) << c.name << ": " << inspected.body;
    }
  }
  // Some of the inspections succeeded, yet no restore may be pending, because only staging writes
  // the marker.
  EXPECT_FALSE(fs::exists(serve_data_root(xdg) / "temp" / "pending-restore.json"));
}

// A manifest entry naming a FIFO or a socket (listed with the size and digest of an empty file) is refused at
// once, without reading it; the runtime's workers stay free for the next command.
TEST(BackupServe, ABackupNamingAFifoOrASocketIsRefusedAtOnce) {
  TempFolder xdg;
  const std::string backup = made_backup(xdg);
  ASSERT_FALSE(backup.empty());
  std::string answers;
  // The kind chooses which special file is made and also names the copy's folder. Both loops use
  // the same order, which keeps the answers and the checks in step.
  for (const char* kind : {"fifo", "socket"}) {
    fs::path copy = xdg.path() / kind;
    fs::copy(backup, copy, fs::copy_options::recursive);
    fs::path special = copy / "projects" / "special.wav";
    fs::create_directories(special.parent_path());
    if (std::string_view(kind) == "fifo") {
      // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody
      // does so here. A check that opened it that way would hang instead of refusing.
      ASSERT_EQ(::mkfifo(special.c_str(), 0600), 0);
    } else {
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The address holds the path in an array of fixed size. The length must be strictly smaller,
      // to leave room for the NUL that strcpy adds.
      ASSERT_LT(special.string().size(), sizeof address.sun_path);
      std::strcpy(address.sun_path, special.c_str());
      // Binding creates the socket's entry in the folder. It stays there after the descriptor is
      // closed, so the inspection still finds it.
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::close(s);
    }
    auto manifest = read_backup_manifest(testing::posix_files(), copy);
    ASSERT_TRUE(manifest);
    manifest->files.push_back(BackupFile{"projects/special.wav", 0, sha256_hex("")});
    // The program writes its manifests sorted by path, so the new entry is put in its place and
    // the order gives no reason for a refusal.
    std::sort(manifest->files.begin(), manifest->files.end(),
              [](const BackupFile& a, const BackupFile& b) { return a.path < b.path; });
    write_text(copy / "manifest.json", serialize_backup_manifest(*manifest));
    answers += nlohmann::json(copy.string()).dump() + "\n";
  }
  write_text(xdg.path() / "answers.jsonl", answers);
  ServedProgram program(xdg.path(), ProgramOptions{{"--dialog-answers", (xdg.path() / "answers.jsonl").string()}});
  for (const char* kind : {"fifo", "socket"}) {
    HttpResult inspected = program.post("inspect_restore_backup", "");
    EXPECT_EQ(inspected.status, 400) << kind;
    EXPECT_EQ(inspected.body, serialize_app_error(backup_refused("backup_file"))) << kind;
  }
  EXPECT_EQ(project_titles(program), std::vector<std::string>{"Kept"});
}

// The program killed at a step of a command: the next start of the release program works, with no
// half-made backup or staging left.
TEST(BackupServe, KilledDuringABackupOrAStagingTheNextStartCopes) {
  // The part before the dot tells which command reaches the step: those with "backup." are met
  // while a backup is made, the other while a restore is staged.
  for (const char* step : {"backup.database-step", "backup.manifest", "backup.renamed", "stage.marker"}) {
    TempFolder xdg;
    fs::path root = serve_data_root(xdg);
    std::string backup;
    {
      // A first run without a fault leaves the project that must survive and a complete backup,
      // which the staging case needs for its picker.
      ServedProgram program(xdg.path());
      create_project(program, "Kept");
      backup = nlohmann::json::parse(program.post("create_backup", "").body).get<std::string>();
    }
    write_text(xdg.path() / "answers.jsonl", nlohmann::json(backup).dump() + "\n");
    {
      ServedProgram killed(xdg.path(), ProgramOptions{{"--file-system-fault", std::string("kill-step:") + step,
                                                       "--dialog-answers", (xdg.path() / "answers.jsonl").string()}});
      if (std::string_view(step).starts_with("backup.")) {
        // The program dies before it can answer, and the client reports that as status 0.
        EXPECT_EQ(killed.post("create_backup", "").status, 0) << step;
      } else {
        // The inspection has to succeed although the fault is already set, because the step is met
        // only while staging.
        auto token = nlohmann::json::parse(killed.post("inspect_restore_backup", "").body).at("token").get<std::string>();
        EXPECT_EQ(killed.post("stage_restore_backup", R"({"request":{"token":")" + token + "\"}}").status, 0) << step;
      }
      // An exit value of 128 plus the signal's number stands for death by that signal, here 137.
      // It proves that the step was really reached; a step that is not met would leave the program
      // running and the test without meaning.
      EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL) << step;
    }
    ServedProgram next(xdg.path(), ProgramOptions{.program = TALIVEN_BINARY_PATH});
    // A port of 0 means that the program did not come up, so its error output is shown and the
    // checks that need it are skipped.
    ASSERT_NE(next.port(), 0) << step << ": " << next.standard_error();
    EXPECT_EQ(project_titles(next), std::vector<std::string>{"Kept"}) << step;
    // A folder whose name ends in ".tmp" is a backup that was not finished, and the start has to
    // clear it away.
    for (const auto& e : fs::directory_iterator(root / "backups")) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << step << ": " << e.path();
    }
    // Staged copies live in temp under this prefix. The kill comes before their restore is
    // complete, so none may remain.
    for (const auto& e : fs::directory_iterator(root / "temp")) {
      EXPECT_FALSE(e.path().filename().string().starts_with("restore-stage-")) << step << ": " << e.path();
    }
  }
}

// Killed while a staged restore is applied at start: the next start of the release program finishes it, with
// the restored provider disconnected and no copy of the replaced data left.
TEST(BackupServe, KilledWhileApplyingARestoreTheNextStartFinishesIt) {
  for (const char* plan : {"kill-step:restore.journal", "kill-step:restore.moved", "kill:60", "kill-step:restore.copied",
                           "kill-step:restore.providers-disconnected", "kill-step:restore.before-marker-removal",
                           "kill-step:restore.after-marker-removal"}) {
    // The files to be restored are prepared in a folder of their own, so they cannot be mistaken
    // for leftovers in the data root.
    TempFolder xdg, scratch;
    fs::path root = serve_data_root(xdg);
    ASSERT_TRUE(ensure_data_folders(testing::posix_files(), root));
    // The old state has the note "previous" and project p1, the new one "restored" and project p2.
    // They differ in the database and in the files, so a mixture of both would be noticed.
    make_migrated_database(root / "taliven.sqlite3", "previous");
    write_text(root / "projects" / "p1" / "source" / "a.txt", "previous project");
    make_migrated_database(scratch.path() / "b.sqlite3", "restored");
    {
      // The staged database gets an enabled provider with a credential reference, which gives the
      // disconnecting step something to do. The connection closes with this block, before the file
      // is staged.
      auto connection = open_connection((scratch.path() / "b.sqlite3").string(), 0x2 /* SQLITE_OPEN_READWRITE */);
      ASSERT_TRUE(connection);
      ASSERT_TRUE(connection->execute_batch(
          "INSERT INTO engine_profiles(id, engine_id, label, enabled, credential_reference, created_at, updated_at) "
          "VALUES ('openai', 'openai', 'OpenAI', 1, 'provider:openai:1', 1, 1)"));
    }
    write_text(scratch.path() / "b.txt", "restored project");
    stage_restore(root, {{"taliven.sqlite3", scratch.path() / "b.sqlite3"},
                         {"projects/p2/source/b.txt", scratch.path() / "b.txt"}});
    {
      // No request is sent: the restore is applied while the program starts, so waiting for its
      // end is enough. The exit value shows that the plan took effect.
      ServedProgram killed(xdg.path(), ProgramOptions{{"--file-system-fault", plan}});
      EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL) << plan;
    }
    {
      ServedProgram next(xdg.path(), ProgramOptions{.program = TALIVEN_BINARY_PATH});
      ASSERT_NE(next.port(), 0) << plan << ": " << next.standard_error();
      EXPECT_EQ(next.post("get_job_audio", R"({"request":{"id":"x"}})").body, "null") << plan;  // set up
    }
    EXPECT_EQ(read_database_note(root / "taliven.sqlite3"), "restored") << plan;
    EXPECT_EQ(read_text(root / "projects" / "p2" / "source" / "b.txt"), "restored project") << plan;
    // The restore replaces the projects as a whole. A merge of old and new would leave p1 beside
    // p2.
    EXPECT_FALSE(fs::exists(root / "projects" / "p1")) << plan;
    EXPECT_FALSE(fs::exists(root / "temp" / "pending-restore.json")) << plan;
    EXPECT_FALSE(fs::exists(root / "temp" / kRestoreSwapJournalName)) << plan;
    // Either half of a connection counts, an enabled profile or a reference to a credential, so
    // the expected 0 needs both to be gone. A database that cannot be read gives -1 and fails as
    // well.
    EXPECT_EQ(count_rows(root / "taliven.sqlite3",
                         "SELECT COUNT(*) FROM engine_profiles WHERE enabled = 1 OR credential_reference IS NOT NULL"),
              0)
        << plan;
    // This prefix is wider than the one for staged copies, so it also catches other files and
    // folders whose names begin with "restore-".
    for (const auto& e : fs::directory_iterator(root / "temp")) {
      EXPECT_FALSE(e.path().filename().string().starts_with("restore-")) << plan << ": " << e.path();
    }
  }
}

}  // namespace
}  // namespace taliven
