// Start-up's part of data care: the data folders, reading the restore marker and the backup manifest, the
// complete check of a staged backup, and the swap with its roll-back. Creating and staging backups (the
// page's commands) are not here.
#include "lib/staged_restore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "application/ids.h"
#include "application/unicode_text.h"
#include "application/unique_fd.h"
#include "infrastructure/database/database.h"
#include "records/json_reader.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

// Hashing and copying move this many bytes at a time.
constexpr std::size_t kBlockBytes = 65536;
// Most entries a backup may list.
constexpr std::size_t kMaxBackupEntries = 100000;
// Most folder entries the search for unlisted files visits, the folder itself included.
constexpr std::size_t kMaxWalkEntries = 110000;
// The application name every manifest carries.
constexpr std::string_view kManifestApp = "Taliven";
// The names a restore replaces, in the order they are moved aside. The database's write-ahead log and its
// index go with it: left behind, a log of the old database would be replayed into the restored one.
constexpr const char* kSwappedNames[] = {"taliven.sqlite3", "taliven.sqlite3-wal", "taliven.sqlite3-shm", "projects",
                                         "recovery"};

// The message key is the same for each failed database check; only the code tells which step
// failed. The error is marked as not retryable.
AppError database_check_error(const char* code) { return AppError{code, kMessageValidation, false, std::nullopt, nullptr}; }

// Repeats a read that a signal interrupted before any data arrived. The count may be smaller than
// asked for and 0 means end of file, so callers loop until they see 0.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// One write may take only part of the data, so the loop goes on from where it stopped: if 40000 of
// 65536 bytes are taken, the next call offers the remaining 25536.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sets no size limit of its own: callers compare the file's size with their limit before calling.
Result<std::string> read_small_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(filesystem_error());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The iterators stop in the same way at the end of the file and at a read error; only the bad
  // bit tells a complete text from a cut one.
  if (in.bad()) return fail(filesystem_error());
  return text;
}

// Integer members of the manifest: an unsigned or negative JSON integer, nothing else.
std::optional<std::int64_t> as_i64(const JsonValue& v) {
  if (v.kind == JsonKind::negative_integer) return v.negative_value;
  // The bound comes before the cast: 9223372036854775807 is the largest value accepted, and one
  // more would turn negative as a signed number.
  if (v.kind == JsonKind::unsigned_integer && v.unsigned_value <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.unsigned_value);
  }
  return std::nullopt;
}

// Needs path, size and sha256 exactly once each. The counters refuse a repeated member at its
// second occurrence and a missing one at the end; members with other names are skipped.
std::optional<BackupFile> read_backup_file(const JsonValue& v) {
  if (!v.is_object()) return std::nullopt;
  BackupFile file;
  int path = 0, size = 0, sha = 0;
  for (const auto& m : v.members) {
    if (m.key == "path") {
      if (++path > 1 || m.value.kind != JsonKind::string) return std::nullopt;
      file.path = m.value.text;
    } else if (m.key == "size") {
      if (++size > 1 || m.value.kind != JsonKind::unsigned_integer) return std::nullopt;
      file.size = m.value.unsigned_value;
    } else if (m.key == "sha256") {
      if (++sha > 1 || m.value.kind != JsonKind::string) return std::nullopt;
      file.sha256 = m.value.text;
    }
  }
  if (path != 1 || size != 1 || sha != 1) return std::nullopt;
  return file;
}

// Each known member has a slot in seen and must appear exactly once with the right kind; unknown
// members are ignored. Only the form is judged here; whether the values are acceptable for a
// restore is decided in verify_backup_directory.
std::optional<BackupManifest> read_manifest_value(const JsonValue& root) {
  if (!root.is_object()) return std::nullopt;
  BackupManifest m;
  int seen[7] = {};
  for (const auto& member : root.members) {
    const JsonValue& v = member.value;
    if (member.key == "formatVersion") {
      // The range is checked before narrowing to eight bits; otherwise 257 would become 1 and pass
      // as the supported format version.
      if (++seen[0] > 1 || v.kind != JsonKind::unsigned_integer || v.unsigned_value > 255) return std::nullopt;
      m.format_version = static_cast<std::uint8_t>(v.unsigned_value);
    } else if (member.key == "app") {
      if (++seen[1] > 1 || v.kind != JsonKind::string) return std::nullopt;
      m.app = v.text;
    } else if (member.key == "appVersion") {
      if (++seen[2] > 1 || v.kind != JsonKind::string) return std::nullopt;
      m.app_version = v.text;
    } else if (member.key == "schemaVersion") {
      auto n = as_i64(v);
      if (++seen[3] > 1 || !n) return std::nullopt;
      m.schema_version = *n;
    } else if (member.key == "createdAt") {
      auto n = as_i64(v);
      if (++seen[4] > 1 || !n) return std::nullopt;
      m.created_at = *n;
    } else if (member.key == "files") {
      if (++seen[5] > 1 || !v.is_array()) return std::nullopt;
      for (const auto& item : v.items) {
        auto file = read_backup_file(item);
        // One malformed entry refuses the whole manifest, so a file is never silently left out of
        // a restore. An empty list passes here and is refused during verification.
        if (!file) return std::nullopt;
        m.files.push_back(std::move(*file));
      }
    } else if (member.key == "credentialsIncluded") {
      if (++seen[6] > 1 || v.kind != JsonKind::boolean) return std::nullopt;
      m.credentials_included = v.flag;
    }
  }
  for (int count : seen) {
    if (count != 1) return std::nullopt;
  }
  return m;
}

}  // namespace

// Folders that already exist are not an error, so this can be run repeatedly;
// apply_pending_restore calls it again after a swap.
Status ensure_data_folders(const fs::path& data_root) {
  std::error_code ec;
  fs::create_directories(data_root, ec);
  if (ec) return fail(filesystem_error());
  for (const char* name : {"projects", "cache", "logs", "backups", "temp", "recovery"}) {
    fs::create_directories(data_root / name, ec);
    if (ec) return fail(filesystem_error());
  }
  return {};
}

Result<std::string> read_restore_marker(const fs::path& marker) {
  std::error_code ec;
  auto size = fs::file_size(marker, ec);
  if (ec) return fail(filesystem_error());
  // Checked before reading, so an oversized marker is never loaded into memory.
  if (size > kMaxRestoreMarkerBytes) return fail(validation_error("restore_marker"));
  auto text = read_small_file(marker);
  if (!text) return fail(text.error());
  auto value = parse_json(*text, JsonKeyOrder::as_written);
  if (!value || !value->is_object()) return fail(validation_error("restore_marker"));
  const JsonValue* staged = nullptr;
  for (const auto& m : value->members) {
    if (m.key != "stagedDirectory") continue;
    // A second stagedDirectory is refused rather than letting the first or last one win, so the
    // marker can name only one folder.
    if (staged != nullptr || m.value.kind != JsonKind::string) return fail(validation_error("restore_marker"));
    staged = &m.value;
  }
  if (staged == nullptr) return fail(validation_error("restore_marker"));
  // The name is returned as written; apply_pending_restore checks its prefix and separators before
  // building a path from it.
  return staged->text;
}

Result<BackupManifest> deserialize_backup_manifest(std::string_view text) {
  auto value = parse_json(text, JsonKeyOrder::as_written);
  if (!value) return fail(validation_error("backup_manifest"));
  auto manifest = read_manifest_value(*value);
  if (!manifest) return fail(validation_error("backup_manifest"));
  return std::move(*manifest);
}

Result<BackupManifest> read_backup_manifest(const fs::path& folder) {
  fs::path file = folder / "manifest.json";
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) return fail(filesystem_error());
  if (size > kMaxManifestBytes) return fail(validation_error("backup_manifest"));
  auto text = read_small_file(file);
  if (!text) return fail(text.error());
  return deserialize_backup_manifest(*text);
}

// Turns a manifest path into one below base by looking at the text alone; the file system is not
// asked, so callers check for symbolic links themselves. "projects//a/./b" becomes
// base/projects/a/b, while "projects/../b", "./b" and "C:/b" are refused. The first part is always
// a real name, so the result is never base itself.
Result<fs::path> resolve_manifest_path(const fs::path& base, std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos || path.front() == '/') {
    return fail(validation_error("backup_path"));
  }
  if (path.find('\0') != std::string_view::npos) return fail(validation_error("backup_path"));
  fs::path out = base;
  bool first = true;
  std::size_t start = 0;
  // The end is included so that the last part is handled like the others. For "a/b" (3 bytes) the
  // parts start at 0 and 2, then start becomes 4 and the loop ends; a trailing slash only yields
  // one more empty part, which is skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    bool drive = part.size() >= 2 && part[1] == ':' &&
                 ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
    if (part == ".." || (first && (part == "." || drive))) return fail(validation_error("backup_path"));
    first = false;
    if (part == ".") continue;
    out /= std::string(part);
  }
  return out;
}

// Goes the other way from resolve_manifest_path: joins the parts of a relative path with "/" so
// that it can be compared with the manifest's text. A path that is not valid UTF-8 or has no parts
// left is an error.
Result<std::string> manifest_relative_path(const fs::path& relative) {
  std::string out;
  for (const auto& c : relative) {
    std::string text = c.string();
    if (text.empty()) continue;
    if (text == "." || text == ".." || text == "/" || !is_valid_utf8(text)) return fail(validation_error("backup_path"));
    if (!out.empty()) out.push_back('/');
    out += text;
  }
  if (out.empty()) return fail(validation_error("backup_path"));
  return out;
}

// The size is counted from the bytes actually hashed, so size and digest describe the same reading
// of the file. An empty file gives size 0 and the digest of no data.
Result<FileDigest> hash_file_sha256(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(filesystem_error());
  Sha256 sha;
  std::uint64_t size = 0;
  std::vector<char> buffer(kBlockBytes);
  for (;;) {
    ssize_t n = read_some(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return fail(filesystem_error());
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  return FileDigest{size, sha.finish_hex()};
}

// Copies and hashes in one pass. On failure a partly written target stays behind;
// swap_in_staged_restore records each target beforehand so that the roll-back can remove it.
Result<FileDigest> copy_file_with_digest(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  auto own = fs::symlink_status(source, ec);
  if (ec) return fail(filesystem_error());
  if (fs::is_symlink(own)) return fail(validation_error("backup_symlink"));
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(filesystem_error());
  }
  // O_NOFOLLOW repeats the link check at the moment of opening, in case the source was replaced by
  // a symbolic link after symlink_status looked at it.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return fail(filesystem_error());
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return fail(filesystem_error());
  Sha256 sha;
  std::uint64_t size = 0;
  std::vector<char> buffer(kBlockBytes);
  for (;;) {
    ssize_t n = read_some(in.get(), buffer.data(), buffer.size());
    if (n < 0) return fail(filesystem_error());
    if (n == 0) break;
    if (!write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))) return fail(filesystem_error());
    sha.update(buffer.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
    if (size > kMaxBackupBytes) return fail(validation_error("backup_size"));
  }
  // Some write errors only show up when the data is forced to disk or the file is closed, so both
  // results count before the copy is reported as complete.
  if (::fsync(out.get()) != 0 || !out.close_checked()) return fail(filesystem_error());
  return FileDigest{size, sha.finish_hex()};
}

// Walks the folder with an explicit stack instead of recursion, so deep nesting does not use up
// the call stack. Paths must hold the manifest's paths exactly as written there.
Status check_no_extra_backup_files(const fs::path& folder, const std::set<std::string>& paths) {
  std::vector<fs::path> stack{folder};
  std::size_t visited = 0;
  while (!stack.empty()) {
    fs::path entry = std::move(stack.back());
    stack.pop_back();
    // With the largest permitted list of 100000 files, plus manifest.json and the folder itself,
    // 9998 visits remain for subfolders.
    if (visited >= kMaxWalkEntries) return fail(validation_error("backup_file_count"));
    std::error_code ec;
    auto own = fs::symlink_status(entry, ec);
    if (ec) return fail(filesystem_error());
    // Refusing links, without following them, keeps the walk inside the folder and free of cycles.
    if (fs::is_symlink(own)) return fail(validation_error("backup_symlink"));
    if (fs::is_directory(own)) {
      fs::directory_iterator it(entry, ec);
      if (ec) return fail(filesystem_error());
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(filesystem_error());
        stack.push_back(it->path());
      }
      // When increment fails, the iterator becomes the end iterator and the loop stops as if the
      // folder were finished. Without this check the unread entries would go unnoticed.
      if (ec) return fail(filesystem_error());
    } else if (fs::is_regular_file(own)) {
      fs::path relative = entry.lexically_relative(folder);
      if (relative.empty() || *relative.begin() == "..") return fail(validation_error("backup_path"));
      auto text = manifest_relative_path(relative);
      if (!text) return fail(text.error());
      // The comparison is by exact text: a file listed only as "projects/./a" is found by the walk
      // as "projects/a" and counts as unlisted. The manifest itself is the one file that need not
      // be listed.
      if (*text != "manifest.json" && !paths.contains(*text)) return fail(validation_error("backup_extra_file"));
    } else {
      // Pipes, sockets and devices end up here; a backup may hold only folders and regular files.
      return fail(validation_error("backup_file"));
    }
    ++visited;
  }
  return {};
}

// Opens the file read-only and checks its structure, its foreign keys and its schema version, in
// that order. A check that cannot run gives its own error code; one that runs and finds a problem
// gives the common backup_database error.
Status check_backup_database(const fs::path& database, std::int64_t expected_version, std::int64_t max_schema_version) {
  std::string text = database.string();
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::string escaped;
  for (char c : text) {
    if (c == '%') escaped += "%25";
    else if (c == '#') escaped += "%23";
    else if (c == '?') escaped += "%3F";
    else escaped.push_back(c);
  }
  // "file:///" already carries the root; an absolute POSIX path brings its own leading "/".
  if (!escaped.empty() && escaped.front() == '/') escaped.erase(0, 1);
  // With immutable=1 SQLite takes no locks and creates no log or index files beside the database,
  // so the check leaves the folder as it was.
  std::string uri = "file:///" + escaped + "?immutable=1";
  if (uri.find('\0') != std::string::npos) return fail(database_check_error("backup_database_open_failed"));

  auto connection = open_connection(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!connection) return fail(database_check_error("backup_database_open_failed"));

  // For a sound database integrity_check gives the single row "ok"; otherwise its rows describe
  // problems, so the first row is enough to decide.
  auto integrity = [&]() -> Result<std::string> {
    auto st = connection->query("PRAGMA integrity_check");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row || !*row) return fail(database_error());
    return st->row().text(0);
  }();
  if (!integrity) return fail(database_check_error("backup_database_integrity_failed"));

  auto foreign = [&]() -> Result<std::int64_t> {
    auto st = connection->query("SELECT EXISTS(SELECT 1 FROM pragma_foreign_key_check)");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row || !*row) return fail(database_error());
    return st->row().i64(0);
  }();
  if (!foreign) return fail(database_check_error("backup_database_foreign_key_failed"));

  auto version = [&]() -> Result<std::int64_t> {
    // An empty migrations table gives 0 through COALESCE, which the lower bound of 1 below
    // refuses; a missing table makes the query itself fail.
    auto st = connection->query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row || !*row) return fail(database_error());
    return st->row().i64(0);
  }();
  if (!version) return fail(database_check_error("backup_database_schema_failed"));

  // The version must equal the manifest's, not merely lie in the range: with a manifest version of
  // 3 and a maximum of 5, a database at 4 is refused.
  bool sound = *integrity == "ok" && *version <= max_schema_version && *version >= 1 && *foreign == 0 &&
               *version == expected_version;
  if (!sound) return fail(validation_error("backup_database"));
  return {};
}

// Goes from cheap to costly: the manifest's limits, then each listed file's type, size and digest,
// then a search for unlisted files, and the database last. Nothing is changed, so a refusal needs
// no clean-up.
Result<BackupSummary> verify_backup_directory(const fs::path& folder, std::int64_t max_schema_version) {
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return fail(filesystem_error());
  auto own = fs::symlink_status(root, ec);
  if (ec) return fail(filesystem_error());
  if (!fs::is_directory(own) || fs::is_symlink(own)) return fail(validation_error("backup"));

  fs::path manifest_file = root / "manifest.json";
  auto manifest_status = fs::symlink_status(manifest_file, ec);
  if (ec) return fail(filesystem_error());
  if (fs::is_symlink(manifest_status) || fs::is_directory(manifest_status)) {
    return fail(validation_error("backup_manifest"));
  }
  auto manifest_size = fs::file_size(manifest_file, ec);
  if (ec) return fail(filesystem_error());
  if (manifest_size > kMaxManifestBytes) return fail(validation_error("backup_manifest"));
  auto text = read_small_file(manifest_file);
  if (!text) return fail(text.error());
  auto manifest = deserialize_backup_manifest(*text);
  if (!manifest) return fail(manifest.error());

  const BackupManifest& m = *manifest;
  if (m.format_version != 1 || m.app != kManifestApp || m.credentials_included || m.schema_version <= 0 ||
      m.schema_version > max_schema_version || m.files.empty() || m.files.size() > kMaxBackupEntries) {
    return fail(validation_error("backup_manifest"));
  }

  std::set<std::string> seen;
  std::uint64_t total = 0;
  bool has_database = false;
  for (const auto& entry : m.files) {
    const std::string& p = entry.path;
    // Only the database and files below the two folders may be listed. A log file such as
    // "taliven.sqlite3-wal" is refused, since it would be replayed into the restored database.
    bool in_scope = p == "taliven.sqlite3" ||
                    (p.size() >= 9 && (p.starts_with("projects/") || p.starts_with("recovery/")));
    if (!in_scope) return fail(validation_error("backup_scope"));
    if (!seen.insert(p).second) return fail(validation_error("backup_manifest"));
    auto file = resolve_manifest_path(root, p);
    if (!file) return fail(file.error());
    auto file_status = fs::symlink_status(*file, ec);
    if (ec || !fs::exists(file_status)) return fail(filesystem_error());
    if (fs::is_symlink(file_status) || fs::is_directory(file_status)) return fail(validation_error("backup_file"));
    auto size = fs::file_size(*file, ec);
    if (ec) return fail(filesystem_error());
    // Comparing sizes first spares the hashing of a file that cannot match.
    if (size != entry.size) return fail(validation_error("backup_file"));
    auto digest = hash_file_sha256(*file);
    if (!digest) return fail(digest.error());
    if (digest->size != entry.size || digest->sha256 != entry.sha256) return fail(validation_error("backup_checksum"));
    // The first half catches a sum that wraps past 64 bits and would look small; the second
    // applies the overall limit.
    if (total + digest->size < total || total + digest->size > kMaxBackupBytes) {
      return fail(validation_error("backup_size"));
    }
    total += digest->size;
    if (p == "taliven.sqlite3") has_database = true;
  }
  if (!has_database) return fail(validation_error("backup_database"));
  if (auto ok = check_no_extra_backup_files(root, seen); !ok) return fail(ok.error());
  // SQLite opens the file only after its bytes have matched the manifest's digest.
  if (auto ok = check_backup_database(root / "taliven.sqlite3", m.schema_version, max_schema_version); !ok) {
    return fail(ok.error());
  }
  return BackupSummary{m.app_version, m.schema_version, m.created_at, m.files.size(), total};
}

// Moves the current data aside, copies the staged files in and checks the database in its final
// place. It does not undo anything on failure: moves tells the caller's roll-back how far it got.
Status swap_in_staged_restore(const fs::path& data_root, const fs::path& rollback, const BackupManifest& manifest,
                              const fs::path& staged, RestoreMoves& moves) {
  for (const char* name : kSwappedNames) {
    fs::path former = data_root / name;
    std::error_code ec;
    if (!fs::exists(former, ec) || ec) continue;
    fs::path aside = rollback / name;
    if (::rename(former.c_str(), aside.c_str()) != 0) return fail(filesystem_error());
    // Recorded only after the rename succeeded, so the roll-back brings back just what was really
    // moved. Names that did not exist, often the log files, have no record.
    moves.moved.emplace_back(aside, former);
  }
  // From here on, whatever stands under the swapped names came from the restore, and the roll-back
  // may delete it whole.
  moves.all_moved = true;
  for (const auto& entry : manifest.files) {
    auto source = resolve_manifest_path(staged, entry.path);
    if (!source) return fail(source.error());
    auto target = resolve_manifest_path(data_root, entry.path);
    if (!target) return fail(target.error());
    // Recorded before copying, so that a half-written target is removed by the roll-back too.
    moves.copied.push_back(*target);
    auto copied = copy_file_with_digest(*source, *target);
    if (!copied) return fail(copied.error());
  }
  return check_backup_database(data_root / "taliven.sqlite3", manifest.schema_version, kRestoreMaxSchemaVersion);
}

// Puts the data root back as it was before the swap; every failure here is ignored.
void roll_back_restore(const fs::path& data_root, const RestoreMoves& moves) {
  std::error_code ec;
  for (auto it = moves.copied.rbegin(); it != moves.copied.rend(); ++it) fs::remove(*it, ec);
  // If the moving stopped half-way, some names still hold the user's current data, and deleting
  // them would lose it. Only after all were moved aside can they be cleared.
  if (moves.all_moved) {
    for (const char* name : kSwappedNames) fs::remove_all(data_root / name, ec);
  }
  // Runs after the clearing, because a folder cannot be renamed onto one that still has content.
  for (auto it = moves.moved.rbegin(); it != moves.moved.rend(); ++it) {
    ::rename(it->first.c_str(), it->second.c_str());
  }
}

// Returns false when no restore is pending and true once one is complete. It replaces the database
// file, so it must run before the program opens the database. An error before the swap leaves the
// current data untouched.
Result<bool> apply_pending_restore(const fs::path& data_root) {
  fs::path temp = data_root / "temp";
  fs::path marker = temp / "pending-restore.json";
  std::error_code ec;
  auto marker_status = fs::status(marker, ec);
  if (ec || !fs::exists(marker_status)) return false;

  auto name = read_restore_marker(marker);
  if (!name) return fail(name.error());
  // The required prefix and the ban on separators keep the staged folder directly inside temp,
  // whatever the marker says.
  if (name->size() < kRestoreStagePrefix.size() || !name->starts_with(kRestoreStagePrefix) ||
      name->find('/') != std::string::npos || name->find('\\') != std::string::npos) {
    return fail(validation_error("restore_marker"));
  }
  fs::path staged = temp / *name;
  auto manifest = read_backup_manifest(staged);
  if (!manifest) return fail(manifest.error());
  if (auto checked = verify_backup_directory(staged, kRestoreMaxSchemaVersion); !checked) return fail(checked.error());

  fs::path rollback = temp / ("restore-rollback-" + new_uuid_v4());
  // An existing folder also counts as failure, so the old data is moved into a fresh, empty one.
  // It lies under the data root because rename works only within one file system.
  if (!fs::create_directory(rollback, ec) || ec) return fail(filesystem_error());

  RestoreMoves moves;
  if (auto swapped = swap_in_staged_restore(data_root, rollback, *manifest, staged, moves); !swapped) {
    roll_back_restore(data_root, moves);
    return fail(swapped.error());
  }

  // The old data is given up only after the swap, including its database check, has succeeded. The
  // marker goes last, once the folder it names is gone.
  fs::remove_all(rollback, ec);
  if (ec) return fail(filesystem_error());
  fs::remove_all(staged, ec);
  if (ec) return fail(filesystem_error());
  fs::remove(marker, ec);
  if (ec) return fail(filesystem_error());
  // The swap moved projects and recovery aside, and a backup that lists only the database brings
  // neither back, so they are created again here.
  if (auto ok = ensure_data_folders(data_root); !ok) return fail(ok.error());
  return true;
}

}  // namespace taliven
