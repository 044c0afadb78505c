// Opening and migrating the database, the lock and transaction conventions, the shared row readers.
// The migration texts themselves are the .sql files beside this folder, embedded at build time.
#include "infrastructure/database/database.h"

#include <sqlite3.h>

#include <cstddef>

#include "application/unicode_text.h"

namespace taliven {

namespace migration_texts {
// A pointer and a length, so the embedded SQL needs no terminating NUL and its exact byte count
// reaches the checksum.
struct Text {
  const char* data;
  std::size_t size;
};
// The order is part of the stored format: the entry at index i becomes version i + 1. A new
// migration goes at the end, because inserting or reordering entries would pair recorded versions
// with other texts and stop existing databases from opening.
extern const Text texts[];
extern const std::size_t count;
}  // namespace migration_texts

namespace {
// Read-write, create, URI names, and no SQLite mutex: the Database lock serialises all use (0x8046).
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// 0x2 | 0x4 | 0x40 | 0x8000 = 0x8046, so a changed flag set fails the build.
static_assert(kOpenFlags == 0x8046);

// Connection settings applied once per opening; rows the pragmas answer are ignored.
constexpr const char* kPragmaBatch =
    "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000;";

// Runs at every opening, hence IF NOT EXISTS. With version as the primary key, a migration can be
// recorded only once.
constexpr const char* kCreateMigrationTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, checksum TEXT NOT NULL, "
    "applied_at INTEGER NOT NULL);";

AppError checksum_mismatch_error() {
  return AppError{kCodeMigrationChecksumMismatch, kMessageGeneric, false, std::nullopt, nullptr};
}

// The schema change and its record share one transaction, so a migration is never applied without
// being recorded, or the reverse. Every early return leaves the transaction uncommitted and its
// destructor rolls back. A migration text must not contain its own BEGIN, which SQLite refuses
// inside an open transaction.
Status apply_migration(Connection& connection, const Migration& migration, const std::string& checksum) {
  auto transaction = begin_transaction(connection);
  if (!transaction) return fail(transaction.error());
  if (auto ran = connection.execute_batch(migration.sql); !ran) return fail(ran.error());
  auto recorded = connection.execute(
      "INSERT INTO schema_migrations(version, checksum, applied_at) VALUES (?1, ?2, ?3)",
      {migration.version, checksum, now_ms()});
  if (!recorded) return fail(recorded.error());
  return commit_transaction(*transaction);
}

// Walks the versions in ascending order: a recorded one with the same checksum is skipped, a
// missing one is applied. A file recorded up to version 3 gets 4 and then 5. Each has its own
// transaction, so if 5 fails, 4 stays and the next opening resumes at 5.
Status migrate(Connection& connection) {
  if (auto created = connection.execute_batch(kCreateMigrationTable); !created) return fail(created.error());
  for (const Migration& migration : builtin_migrations()) {
    auto statement = connection.query("SELECT checksum FROM schema_migrations WHERE version = ?1", {migration.version});
    if (!statement) return fail(statement.error());
    auto has_row = statement->step();
    if (!has_row) return fail(has_row.error());
    std::string checksum = migration_checksum(migration);
    if (*has_row) {
      auto recorded = statement->row().text(0);
      if (!recorded) return fail(recorded.error());
      // A different checksum means the schema was built from another text, so opening stops before
      // any later migration runs on it.
      if (*recorded != checksum) return fail(checksum_mismatch_error());
      continue;
    }
    if (auto applied = apply_migration(connection, migration, checksum); !applied) return fail(applied.error());
  }
  return {};
}
}  // namespace

AppError database_enum_error() {
  return AppError{kCodeDatabaseEnumInvalid, kMessageGeneric, false, std::nullopt, nullptr};
}

const std::vector<Migration>& builtin_migrations() {
  // Built once, on first use. The views point into the embedded texts, which live as long as the
  // program, so no SQL is copied.
  static const std::vector<Migration> migrations = [] {
    std::vector<Migration> list;
    for (std::size_t i = 0; i < migration_texts::count; ++i) {
      list.push_back(Migration{static_cast<int>(i + 1),
                               std::string_view(migration_texts::texts[i].data, migration_texts::texts[i].size)});
    }
    return list;
  }();
  return migrations;
}

// Any byte counts, line endings and comments included, so a migration that has been applied
// somewhere must stay exactly as it is.
std::string migration_checksum(const Migration& migration) { return sha256_hex(migration.sql); }

// Each call gets its own private database, which exists only as long as the returned connection.
// kPragmaBatch is not run here.
Result<Connection> open_reference_database(std::int64_t version) {
  auto connection = open_connection(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!connection) return fail(connection.error());
  if (auto created = connection->execute_batch(kCreateMigrationTable); !created) return fail(created.error());
  for (const Migration& migration : builtin_migrations()) {
    // Relies on ascending versions: for version 3 it applies 1, 2 and 3 and stops at 4. Version 0
    // leaves only the schema_migrations table.
    if (migration.version > version) break;
    if (auto applied = apply_migration(*connection, migration, migration_checksum(migration)); !applied) {
      return fail(applied.error());
    }
  }
  return connection;
}

// The guarded connection lives on the heap, so its address stays the same when the Database object
// is moved.
Database::Database(Connection connection)
    : guarded_(std::make_unique<Guarded<Connection>>(std::move(connection))) {}

Result<Database> open_database(const std::filesystem::path& path) {
  // The path reaches SQLite as UTF-8 text; a name SQLite would cut at a NUL is refused.
  std::string name = path.string();
  // SQLite would take an empty name as a request for a temporary database that vanishes on
  // closing.
  if (name.empty() || !is_valid_utf8(name)) return fail(database_error());
  auto connection = open_connection(name, kOpenFlags);
  if (!connection) return fail(connection.error());
  // Must come before the migrations: inside a transaction SQLite ignores a change of foreign_keys
  // and cannot switch to WAL.
  if (auto configured = connection->execute_batch(kPragmaBatch); !configured) return fail(configured.error());
  Database database(std::move(*connection));
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    if (auto migrated = migrate(**lock); !migrated) return fail(migrated.error());
  }
  return database;
}

Result<DatabaseLock> lock_database(Database& database) {
  return database.guarded().lock(kCodeDatabaseLockFailed);
}

Transaction::~Transaction() {
  // Null after commit_transaction or a move, so only the object that still owns an open
  // transaction rolls back.
  if (connection_ == nullptr) return;
  // Leaving without commit: undo; a failing ROLLBACK has nothing better to report.
  (void)connection_->execute_batch("ROLLBACK");
}

// SQLite does not nest BEGIN, so calling this inside an open transaction fails. The result keeps a
// pointer to the connection, which must stay in place until the transaction ends.
Result<Transaction> begin_transaction(Connection& connection) {
  if (auto begun = connection.execute_batch("BEGIN DEFERRED"); !begun) return fail(begun.error());
  return Transaction(connection);
}

// The count is checked after the statement has run: if it changed two rows, both changes are
// already made when the error returns. Only the rollback of a surrounding transaction undoes them.
Status execute_one_row(Connection& connection, std::string_view sql, std::initializer_list<SqlValue> values,
                       const char* subject) {
  auto changed = connection.execute(sql, values);
  if (!changed) return fail(changed.error());
  if (*changed != 1) return fail(validation_error(subject));
  return {};
}

Status commit_transaction(Transaction& transaction) {
  if (transaction.connection_ == nullptr) return fail(database_error());
  // Cleared before COMMIT runs, so the destructor does nothing afterwards and a second commit is
  // answered with an error.
  Connection* connection = std::exchange(transaction.connection_, nullptr);
  // SQLite can leave the transaction open after a failed COMMIT, for example when the database is
  // busy. Without the ROLLBACK the next BEGIN on this connection would fail. The caller gets the
  // COMMIT error.
  if (auto committed = connection->execute_batch("COMMIT"); !committed) {
    (void)connection->execute_batch("ROLLBACK");
    return fail(committed.error());
  }
  return {};
}

// Only the first row is read. MAX over no rows still answers one row, holding NULL, so such a
// query needs a fallback such as COALESCE.
Result<std::int64_t> query_single_i64(Connection& connection, std::string_view sql,
                                      std::initializer_list<SqlValue> values) {
  auto statement = connection.query(sql, values);
  if (!statement) return fail(statement.error());
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return fail(database_error());
  return statement->row().i64(0);
}

Result<std::optional<std::string>> first_row_text(Statement& statement) {
  // SQLite reads an unbound parameter as NULL, which could quietly look like "no row", so a
  // statement with parameters is refused.
  if (statement.parameter_count() != 0) return fail(database_error());
  auto has_row = statement.step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return std::optional<std::string>();
  auto text = statement.row().text(0);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::vector<std::string>> map_id_rows(Statement& statement) {
  return collect_rows(statement, [](const Row& row) { return row.text(0); });
}

// Replaces character by character: audio\take\1.wav becomes audio/take/1.wav.
std::string to_stored_path(std::string_view relative_path) {
  std::string path(relative_path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// Numbers and flags become texts because parse_safe_metadata accepts only string values.
std::string i64_to_text(std::int64_t value) { return std::to_string(value); }
std::string bool_to_text(bool value) { return value ? "true" : "false"; }

Result<ProjectType> read_project_type(std::string_view text) {
  auto value = parse_project_type(text);
  if (!value) return fail(database_enum_error());
  return *value;
}

Result<ProjectStatus> read_project_status(std::string_view text) {
  auto value = parse_project_status(text);
  if (!value) return fail(database_enum_error());
  return *value;
}

// Columns are read by index, so the SELECT must list them in exactly this order, 0 to 12.
Result<JobRow> read_job_row(const Row& row) {
  JobRow job;
  auto id = row.text(0);
  auto project_id = row.optional_text(1);
  auto label = row.text(2);
  auto kind = row.text(3);
  auto status = row.text(4);
  auto location = row.text(5);
  auto completed = row.i64(6);
  auto total = row.i64(7);
  auto error_code = row.optional_text(8);
  auto retryable = row.flag(9);
  auto retry_count = row.i64(10);
  auto position = row.i64(11);
  auto updated_at = row.i64(12);
  // These tests ask whether each read succeeded, not whether a value is present, so a NULL
  // project_id or error_code passes. Any failed read is reported as the same general database
  // error.
  if (!id || !project_id || !label || !kind || !status || !location || !completed || !total || !error_code ||
      !retryable || !retry_count || !position || !updated_at) {
    return fail(database_error());
  }
  job.id = std::move(*id);
  job.project_id = std::move(*project_id);
  job.label = std::move(*label);
  job.kind = std::move(*kind);
  job.status = std::move(*status);
  job.engine_location = std::move(*location);
  job.completed_units = *completed;
  job.total_units = *total;
  job.error_code = std::move(*error_code);
  job.retryable = *retryable;
  job.retry_count = *retry_count;
  job.queue_position = *position;
  job.updated_at = *updated_at;
  return job;
}

// One unknown enumeration text rejects the whole row. The other fields are copied, so the JobRow
// stays usable.
Result<JobRecord> parse_job_row(const JobRow& row) {
  auto kind = parse_job_kind(row.kind);
  auto status = parse_job_status(row.status);
  auto location = parse_engine_location(row.engine_location);
  if (!kind || !status || !location) return fail(database_enum_error());
  JobRecord job;
  job.id = row.id;
  job.project_id = row.project_id;
  job.label = row.label;
  job.kind = *kind;
  job.status = *status;
  job.engine_location = *location;
  job.completed_units = row.completed_units;
  job.total_units = row.total_units;
  job.error_code = row.error_code;
  job.retryable = row.retryable;
  job.retry_count = row.retry_count;
  job.queue_position = row.queue_position;
  job.updated_at = row.updated_at;
  return job;
}

}  // namespace taliven
