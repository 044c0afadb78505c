// Test fixtures for staged restores: a migrated database with a note in it, and a staged restore folder with
// its manifest and marker, all made on the spot.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "application/temp_folder.h"
#include "application/file_system.h"
#include "application/ids.h"
#include "application/json_writer.h"
#include "care/backup.h"
#include "infrastructure/database/database.h"

namespace taliven::testing {

// The real file system, for tests that need no fault.
inline FileSystem& posix_files() {
  static const std::shared_ptr<FileSystem> files = make_posix_file_system();
  return *files;
}

// A database made by the program's own migrations, holding one note and about padding_bytes of filler in
// rows of its own schema (a backup with anything more is refused). Migrating is the slow part, so each kind
// is made once per test run and copied.
inline void make_migrated_database(const std::filesystem::path& file, const std::string& note,
                                   std::size_t padding_bytes = 0) {
  static TempFolder templates;
  std::filesystem::path made = templates.path() / (sha256_hex(note + "/" + std::to_string(padding_bytes)) + ".sqlite3");
  if (!std::filesystem::exists(made)) {
    auto db = open_database(made);
    if (!db) throw std::runtime_error("open_database failed");
    auto lock = lock_database(*db);
    if (!lock) throw std::runtime_error("lock failed");
    auto inserted = (**lock).execute(
        "INSERT INTO app_settings (key, value_json, updated_at) VALUES ('fixture_note', json_quote(?1), 0), "
        "('fixture_padding', json_quote(hex(zeroblob(?2 / 2))), 0)",
        {note, static_cast<std::int64_t>(padding_bytes)});
    if (!inserted) throw std::runtime_error("insert failed");
    // Closing the last connection leaves the file standing alone, without its write-ahead log.
  }
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::copy_file(made, file, std::filesystem::copy_options::overwrite_existing);
}

// The real file system with every call passed on: a test's stand-in overrides only the calls it changes.
class ForwardingFileSystem : public FileSystem {
 public:
  FsResult<FsHandle> open(const std::filesystem::path& path, int flags, mode_t mode, std::optional<int> dir) override {
    return real_->open(path, flags, mode, dir);
  }
  FsResult<std::size_t> read(int fd, char* buffer, std::size_t size) override { return real_->read(fd, buffer, size); }
  FsResult<void> write(int fd, const char* data, std::size_t size) override { return real_->write(fd, data, size); }
  FsResult<void> fsync(int fd) override { return real_->fsync(fd); }
  FsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to, std::optional<int> from_dir,
                        std::optional<int> to_dir) override {
    return real_->rename(from, to, from_dir, to_dir);
  }
  FsResult<void> mkdir(const std::filesystem::path& path) override { return real_->mkdir(path); }
  FsResult<void> remove(const std::filesystem::path& path) override { return real_->remove(path); }
  FsResult<std::vector<std::string>> readdir(const std::filesystem::path& folder, std::optional<int> dir) override {
    return real_->readdir(folder, dir);
  }
  FsResult<FileInfo> lstat(const std::filesystem::path& path, bool follow, std::optional<int> dir) override {
    return real_->lstat(path, follow, dir);
  }
  FsResult<FileInfo> fstat(int fd) override { return real_->fstat(fd); }
  FsResult<std::filesystem::path> canonical(const std::filesystem::path& path) override {
    return real_->canonical(path);
  }

 protected:
  std::shared_ptr<FileSystem> real_ = make_posix_file_system();
};

// The note stored by make_migrated_database, read back.
inline std::string read_database_note(const std::filesystem::path& file) {
  auto connection = open_connection(file.string(), 0x00000002 /* SQLITE_OPEN_READWRITE */);
  if (!connection) return "<unopenable>";
  auto st = connection->query("SELECT json_extract(value_json, '$') FROM app_settings WHERE key = 'fixture_note'");
  if (!st) return "<no settings table>";
  auto row = st->step();
  if (!row || !*row) return "<no note>";
  auto text = st->row().text(0);
  return text ? *text : "<bad note>";
}

// Files by relative path: size and SHA-256. The database and its log are compared by rows instead.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(root)) return files;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
    std::string relative = std::filesystem::relative(it->path(), root).string();
    if (relative.starts_with("taliven.sqlite3")) continue;
    if (it->is_directory()) {
      files[relative + "/"] = "";
      continue;
    }
    auto digest = hash_file_sha256(posix_files(), it->path());
    files[relative] = std::to_string(digest->size) + " " + digest->sha256;
  }
  return files;
}

struct StagedEntry {
  std::string path;  // manifest path
  std::filesystem::path source;
};

inline std::string manifest_text(const std::vector<StagedEntry>& entries, std::int64_t schema_version,
                                 const std::filesystem::path& folder) {
  JsonWriter w(JsonStyle::indented);
  w.begin_object();
  w.key("formatVersion").u64(1);
  w.key("app").string("Taliven");
  w.key("appVersion").string("1.0.0");
  w.key("schemaVersion").i64(schema_version);
  w.key("createdAt").i64(now_ms());
  w.key("files").begin_array();
  for (const auto& e : entries) {
    auto digest = hash_file_sha256(posix_files(), folder / e.path);
    w.begin_object();
    w.key("path").string(e.path);
    w.key("size").u64(digest->size);
    w.key("sha256").string(digest->sha256);
    w.end_object();
  }
  w.end_array();
  w.key("credentialsIncluded").boolean(false);
  w.end_object();
  return w.take();
}

// Copies the entries into data_root/temp/restore-stage-<uuid>, writes its manifest and the marker naming it.
inline std::filesystem::path stage_restore(const std::filesystem::path& data_root, std::vector<StagedEntry> entries,
                                           std::int64_t schema_version = 5) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::string name = "restore-stage-" + new_uuid_v4();
  std::filesystem::path staged = data_root / "temp" / name;
  for (const auto& e : entries) {
    std::filesystem::create_directories((staged / e.path).parent_path());
    std::filesystem::copy_file(e.source, staged / e.path);
  }
  write_text(staged / "manifest.json", manifest_text(entries, schema_version, staged));
  write_text(data_root / "temp" / "pending-restore.json", "{\"stagedDirectory\":\"" + name + "\"}");
  return staged;
}

}  // namespace taliven::testing
