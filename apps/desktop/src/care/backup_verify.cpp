// The complete check of a backup folder: the manifest's shape, every listed file's scope, size and digest,
// no unlisted file and no link anywhere, and the database copy opened read-only: sound, made by this build's
// migrations, with exactly their schema and rows the program can read. It reads and never writes.
#include <algorithm>
#include <cerrno>
#include <sqlite3.h>

#include "application/file_system.h"
#include "application/paths.h"
#include "care/backup.h"
#include "infrastructure/database/database.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

// Most folder entries the search for unlisted files visits, the folder itself included.
constexpr std::size_t kMaxWalkEntries = 110000;
// The application name every manifest carries.
constexpr std::string_view kManifestApp = "Taliven";
// The history page the start's snapshot reads.
constexpr std::uint16_t kStartHistoryPage = 50;

AppError database_check_error(const char* code) { return AppError{code, kMessageValidation, false, std::nullopt, nullptr}; }

AppError schema_incompatible_error() {
  return AppError{kCodeBackupSchemaIncompatible, kMessageBackupIncompatible, false, std::nullopt, nullptr};
}

// The file URI of a database copy, with the characters a URI gives a meaning escaped.
std::string immutable_uri(const fs::path& database) {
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
  return "file:///" + escaped + "?immutable=1";
}

// The first column of the first row.
template <typename Read>
auto first_value(Connection& connection, const char* sql, Read read) -> decltype(read(std::declval<Row>())) {
  auto st = connection.query(sql);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(database_error());
  return read(st->row());
}

// Versions 1..version are each recorded with this build's checksum of that migration. A copy made by other
// migration texts would pass every other check and then be refused when the restored database opens, after
// the old data is gone.
Result<bool> migrations_are_this_builds(Connection& connection, std::int64_t version) {
  const auto& migrations = builtin_migrations();
  for (std::int64_t v = 1; v <= version; ++v) {
    auto st = connection.query("SELECT checksum FROM schema_migrations WHERE version = ?1", {v});
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return false;
    auto checksum = st->row().text(0);
    if (!checksum) return fail(checksum.error());
    const Migration* own = nullptr;
    for (const auto& m : migrations) {
      if (m.version == v) own = &m;
    }
    if (own == nullptr || *checksum != migration_checksum(*own)) return false;
  }
  return true;
}


// One object of a schema as sqlite_master lists it, its SQL with every run of white space made one space.
struct SchemaObject {
  std::string type, name, table, sql;
  bool operator==(const SchemaObject&) const = default;
};

std::string normalized_sql(std::string_view sql) {
  std::string out;
  bool gap = false;
  for (char c : sql) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

// Every table, index, trigger and view. The statistics tables ANALYZE may add only steer the query planner.
Result<std::vector<SchemaObject>> read_schema(Connection& connection) {
  auto st = connection.query(
      "SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master "
      "WHERE NOT (type = 'table' AND name LIKE 'sqlite\\_stat%' ESCAPE '\\') ORDER BY type, name");
  if (!st) return fail(st.error());
  return collect_rows(*st, [](const Row& row) -> Result<SchemaObject> {
    auto type = row.text(0);
    auto name = row.text(1);
    auto table = row.text(2);
    auto sql = row.text(3);
    if (!type || !name || !table || !sql) return fail(database_error());
    return SchemaObject{std::move(*type), std::move(*name), std::move(*table), normalized_sql(*sql)};
  });
}

std::string quoted_identifier(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out + "\"";
}

// One query per table of the reference, true when a row holds a value of another kind than its column's
// declared type (SQLite stores a blob in a TEXT column without complaint) or a "_json" column a text that is
// not JSON: rows the program would fail to read after the restore, with the old data gone.
Result<std::vector<std::string>> unreadable_row_queries(Connection& reference) {
  auto tables = reference.query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
  if (!tables) return fail(tables.error());
  auto names = map_id_rows(*tables);
  if (!names) return fail(names.error());
  std::vector<std::string> queries;
  for (const std::string& table : *names) {
    auto columns = reference.query("SELECT name, type FROM pragma_table_info(?1)", {table});
    if (!columns) return fail(columns.error());
    std::vector<std::string> conditions;
    for (;;) {
      auto row = columns->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto column = columns->row().text(0);
      auto type = columns->row().text(1);
      if (!column || !type) return fail(database_error());
      const std::string c = quoted_identifier(*column);
      const char* kinds = *type == "TEXT"      ? "'text', 'null'"
                          : *type == "INTEGER" ? "'integer', 'null'"
                          : *type == "REAL"    ? "'real', 'integer', 'null'"
                          : *type == "BLOB"    ? "'blob', 'null'"
                                               : nullptr;
      if (kinds != nullptr) conditions.push_back("typeof(" + c + ") NOT IN (" + kinds + ")");
      if (column->ends_with("_json")) conditions.push_back("(" + c + " IS NOT NULL AND json_valid(" + c + ") = 0)");
    }
    if (conditions.empty()) continue;
    std::string where;
    for (const std::string& condition : conditions) where += (where.empty() ? "" : " OR ") + condition;
    queries.push_back("SELECT EXISTS(SELECT 1 FROM " + quoted_identifier(table) + " WHERE " + where + ")");
  }
  return queries;
}

// A stored relative path as this program writes it: "/"-separated plain components, below
// "projects/<project>/" (any identifier when the row no longer has a project). A path that climbs out, starts
// at a root or a drive, or names another project's folder would leave a project that can be neither loaded nor
// deleted after the restore.
bool stored_path_is_in_project(std::string_view path, const std::optional<std::string>& project) {
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    parts.push_back(part);
    if (end == path.size()) break;
    start = end + 1;
  }
  if (parts.size() < 3 || parts[0] != "projects" || !validate_identifier(parts[1])) return false;
  return !project || parts[1] == *project;
}

// Every stored relative path (a media file, a job's audio, a session's recovery manifest) with the project
// whose folder it must be in.
constexpr const char* kStoredPathQueries[] = {
    "SELECT relative_path, project_id FROM media_assets",
    "SELECT a.relative_path, j.project_id FROM job_artifacts a JOIN jobs j ON j.id = a.job_id",
    "SELECT recovery_manifest_path, project_id FROM stt_sessions WHERE recovery_manifest_path IS NOT NULL",
};

// Every row's "id" and every column that refers to another table's row, as the commands take them back
// from the page: an id that is not an identifier is refused by every command that would load or delete it.
Result<std::vector<std::string>> id_column_queries(Connection& reference) {
  auto st = reference.query(
      "SELECT m.name, c.name FROM sqlite_master m, pragma_table_info(m.name) c "
      "WHERE m.type = 'table' AND c.name = 'id' AND c.type = 'TEXT' "
      "UNION SELECT m.name, f.\"from\" FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
      "WHERE m.type = 'table' ORDER BY 1, 2");
  if (!st) return fail(st.error());
  return collect_rows(*st, [](const Row& row) -> Result<std::string> {
    auto table = row.text(0);
    auto column = row.text(1);
    if (!table || !column) return fail(database_error());
    const std::string c = quoted_identifier(*column);
    return "SELECT " + c + " FROM " + quoted_identifier(*table) + " WHERE " + c + " IS NOT NULL";
  });
}

// True when the statement's every row passes `sound` (a Row to a Result<bool>).
template <class Sound>
Result<bool> every_row_sound(Connection& connection, const std::string& sql, Sound sound) {
  auto st = connection.query(sql);
  if (!st) return fail(st.error());
  auto verdicts = collect_rows(*st, sound);
  if (!verdicts) return fail(verdicts.error());
  return std::find(verdicts->begin(), verdicts->end(), false) == verdicts->end();
}

// Stored paths stay in their project's folder and ids are identifiers; false when a row breaks either.
Result<bool> stored_paths_and_ids_sound(Connection& connection, Connection& reference) {
  for (const char* sql : kStoredPathQueries) {
    auto sound = every_row_sound(connection, sql, [](const Row& row) -> Result<bool> {
      auto path = row.text(0);
      auto project = row.optional_text(1);
      if (!path || !project) return fail(database_error());
      return stored_path_is_in_project(*path, *project);
    });
    if (!sound || !*sound) return sound;
  }
  auto queries = id_column_queries(reference);
  if (!queries) return fail(queries.error());
  for (const std::string& sql : *queries) {
    auto sound = every_row_sound(connection, sql, [](const Row& row) -> Result<bool> {
      auto id = row.text(0);
      if (!id) return fail(database_error());
      return static_cast<bool>(validate_identifier(*id));
    });
    if (!sound || !*sound) return sound;
  }
  return true;
}

// The copy's schema is exactly the one this build's migrations give its version, and every row the checks
// above can see is readable; at the newest version the start's own readers run on it as well.
Status check_schema_and_rows(Connection connection, std::int64_t version) {
  auto reference = open_reference_database(version);
  if (!reference) return fail(database_check_error("backup_database_schema_failed"));
  auto expected = read_schema(*reference);
  auto found = read_schema(connection);
  if (!expected || !found) return fail(database_check_error("backup_database_schema_failed"));
  if (*found != *expected) return fail(validation_error("backup_database"));
  auto queries = unreadable_row_queries(*reference);
  if (!queries) return fail(database_check_error("backup_database_schema_failed"));
  for (const std::string& sql : *queries) {
    auto bad = first_value(connection, sql.c_str(), [](Row row) { return row.i64(0); });
    if (!bad) return fail(database_check_error("backup_database_integrity_failed"));
    if (*bad != 0) return fail(validation_error("backup_database"));
  }
  auto sound = stored_paths_and_ids_sound(connection, *reference);
  if (!sound) return fail(database_check_error("backup_database_integrity_failed"));
  if (!*sound) return fail(validation_error("backup_database"));
  Database copy(std::move(connection));
  if (!load_settings(copy)) return fail(validation_error("backup_database"));
  if (version != static_cast<std::int64_t>(builtin_migrations().size())) return {};
  bool readable = list_projects(copy) && list_jobs(copy) && list_provider_profiles(copy) &&
                  list_pronunciations(copy) && list_history_page(copy, std::nullopt, kStartHistoryPage);
  if (!readable) return fail(validation_error("backup_database"));
  return {};
}

}  // namespace

Status check_backup_database(const fs::path& database, std::int64_t expected_version, std::int64_t max_schema_version) {
  std::string uri = immutable_uri(database);
  if (uri.find('\0') != std::string::npos) return fail(database_check_error("backup_database_open_failed"));
  auto connection = open_connection(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!connection) return fail(database_check_error("backup_database_open_failed"));

  auto integrity = first_value(*connection, "PRAGMA integrity_check", [](Row row) { return row.text(0); });
  if (!integrity) return fail(database_check_error("backup_database_integrity_failed"));
  auto foreign = first_value(*connection, "SELECT EXISTS(SELECT 1 FROM pragma_foreign_key_check)",
                             [](Row row) { return row.i64(0); });
  if (!foreign) return fail(database_check_error("backup_database_foreign_key_failed"));
  auto version = first_value(*connection, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations",
                             [](Row row) { return row.i64(0); });
  if (!version) return fail(database_check_error("backup_database_schema_failed"));

  bool sound = *integrity == "ok" && *version <= max_schema_version && *version >= 1 && *foreign == 0 &&
               *version == expected_version;
  if (!sound) return fail(validation_error("backup_database"));
  auto ours = migrations_are_this_builds(*connection, *version);
  if (!ours) return fail(database_check_error("backup_database_schema_failed"));
  if (!*ours) return fail(schema_incompatible_error());
  return check_schema_and_rows(std::move(*connection), *version);
}

Status check_no_extra_backup_files(FileSystem& files, const fs::path& folder, const std::set<std::string>& paths) {
  return walk_backup_folder(files, folder, "", kMaxWalkEntries,
                            [&](FileKind kind, const fs::path&, std::string manifest_path) -> Status {
                              if (kind != FileKind::regular) return fail(validation_error("backup_file"));
                              if (manifest_path != "manifest.json" && !paths.contains(manifest_path)) {
                                return fail(validation_error("backup_extra_file"));
                              }
                              return {};
                            });
}

Result<BackupSummary> verify_backup_directory(FileSystem& files, const fs::path& folder, std::int64_t max_schema_version) {
  auto canonical = files.canonical(folder);
  if (!canonical) return fail(filesystem_error());
  const fs::path& root = *canonical;
  auto own = files.lstat(root);
  if (!own) return fail(filesystem_error());
  if (own->kind != FileKind::directory) return fail(validation_error("backup"));

  fs::path manifest_file = root / "manifest.json";
  auto manifest_info = files.lstat(manifest_file);
  if (!manifest_info && manifest_info.error() == ENOENT) {
    // A folder without a manifest is no backup at all: said so, not "something went wrong".
    return fail(AppError{kCodeFilesystemFailed, kMessageRestoreNotABackup, true,
                         SafeDetails{{"reason", "manifest_missing"}}, nullptr});
  }
  if (!manifest_info) return fail(filesystem_error());
  if (manifest_info->kind != FileKind::regular || manifest_info->size > kMaxManifestBytes) {
    return fail(validation_error("backup_manifest"));
  }
  auto text = read_small_file(files, manifest_file, kMaxManifestBytes, "backup_manifest");
  if (!text) return fail(text.error());
  auto manifest = deserialize_backup_manifest(*text);
  if (!manifest) return fail(manifest.error());

  const BackupManifest& m = *manifest;
  if (m.format_version != 1 || m.app != kManifestApp || m.credentials_included || m.schema_version <= 0 ||
      m.files.empty() || m.files.size() > kMaxBackupEntries) {
    return fail(validation_error("backup_manifest"));
  }
  if (m.schema_version > max_schema_version) {
    // Sound, perhaps, but made by a newer version: said so, not as damage the user could mend by copying.
    AppError newer = validation_error("backup_manifest");
    newer.message_key = kMessageBackupIncompatible;
    return fail(std::move(newer));
  }

  std::set<std::string> seen;
  std::uint64_t total = 0;
  bool has_database = false;
  for (const auto& entry : m.files) {
    const std::string& p = entry.path;
    bool in_scope = p == "taliven.sqlite3" ||
                    (p.size() >= 9 && (p.starts_with("projects/") || p.starts_with("recovery/")));
    if (!in_scope) return fail(validation_error("backup_scope"));
    if (!seen.insert(p).second) return fail(validation_error("backup_manifest"));
    auto file = resolve_manifest_path(root, p);
    if (!file) return fail(file.error());
    auto info = files.lstat(*file);
    if (!info && (info.error() == ENOENT || info.error() == ENOTDIR)) {
      // A listed file that is gone (or whose folder is) leaves the backup incomplete: said so, like any other
      // damage, not as a folder that could not be read.
      return fail(AppError{kCodeFilesystemFailed, kMessageRestoreBackupDamaged, true,
                           SafeDetails{{"reason", "listed_file_missing"}}, nullptr});
    }
    if (!info) return fail(filesystem_error());
    // A FIFO, socket or device is refused here, before anything reads it.
    if (info->kind != FileKind::regular || info->size != entry.size) {
      return fail(validation_error("backup_file"));
    }
    auto digest = hash_file_sha256(files, *file);
    if (!digest) return fail(digest.error());
    if (digest->size != entry.size || digest->sha256 != entry.sha256) return fail(validation_error("backup_checksum"));
    if (total + digest->size < total || total + digest->size > kMaxBackupBytes) {
      return fail(validation_error("backup_size"));
    }
    total += digest->size;
    if (p == "taliven.sqlite3") has_database = true;
  }
  if (!has_database) return fail(validation_error("backup_database"));
  if (auto ok = check_no_extra_backup_files(files, root, seen); !ok) return fail(ok.error());
  if (auto ok = check_backup_database(root / "taliven.sqlite3", m.schema_version, max_schema_version); !ok) {
    return fail(ok.error());
  }
  return BackupSummary{m.app_version, m.schema_version, m.created_at, m.files.size(), total};
}

}  // namespace taliven
