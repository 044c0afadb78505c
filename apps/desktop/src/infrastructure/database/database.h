// The application database: one SQLite connection behind one poisonable lock, its migrations, the
// conventions every repository operation follows, and the repository operations themselves.
//
//   Result<Database> db = open_database(data_root / "taliven.sqlite3");   // once, at start-up
//   auto lock = lock_database(*db);                                       // every operation
//   if (!lock) return fail(lock.error());
//   Connection& conn = **lock;
//   auto tx = begin_transaction(conn);                                    // several writes
//   ... conn.execute("UPDATE ... WHERE id = ?1", {id}) ...
//   insert_history_event(conn, "project_renamed", id, "{}", now_ms());
//   return commit_transaction(*tx);
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/app_error.h"
#include "application/guarded.h"
#include "application/ids.h"
#include "records/records.h"
#include "records/request_records.h"
#include "records/synthesis_records.h"

struct sqlite3;
struct sqlite3_stmt;

namespace taliven {

// ---- codes of this module ----

inline constexpr const char* kCodeDatabaseEnumInvalid = "database_enum_invalid";
inline constexpr const char* kCodeMigrationChecksumMismatch = "migration_checksum_mismatch";
inline constexpr const char* kCodeHistoryMetadataInvalid = "history_metadata_invalid";
inline constexpr const char* kCodeTtsSettingsInvalid = "tts_settings_invalid";
inline constexpr const char* kCodeSettingsInvalid = "settings_invalid";
inline constexpr const char* kCodeVoiceCacheInvalid = "voice_cache_invalid";
inline constexpr const char* kCodeVoiceCatalogTooLarge = "voice_catalog_too_large";

// "database_enum_invalid": a stored enumeration text that matches no variant (not retryable).
AppError database_enum_error();

// ---- the SQLite wrapper: values, rows, statements, connections ----

// One value bound to a numbered parameter. Absent optionals bind NULL; flags bind 0 or 1.
class SqlValue {
 public:
  enum class Kind { null, integer, real, text };
  SqlValue(std::nullopt_t) {}
  SqlValue(std::nullptr_t) {}
  SqlValue(std::int64_t value) : kind_(Kind::integer), integer_(value) {}
  SqlValue(int value) : kind_(Kind::integer), integer_(value) {}
  SqlValue(std::uint8_t value) : kind_(Kind::integer), integer_(value) {}
  SqlValue(bool value) : kind_(Kind::integer), integer_(value ? 1 : 0) {}
  SqlValue(double value) : kind_(Kind::real), real_(value) {}
  SqlValue(std::string_view value) : kind_(Kind::text), text_(value) {}
  SqlValue(const std::string& value) : kind_(Kind::text), text_(value) {}
  SqlValue(const char* value) : kind_(Kind::text), text_(value) {}
  SqlValue(const std::optional<std::string>& value);
  SqlValue(const std::optional<std::int64_t>& value);
  SqlValue(const std::optional<double>& value);

  Kind kind() const { return kind_; }
  std::int64_t integer() const { return integer_; }
  double real() const { return real_; }
  std::string_view text() const { return text_; }

 private:
  Kind kind_ = Kind::null;
  std::int64_t integer_ = 0;
  double real_ = 0.0;
  std::string_view text_;  // the caller's text; SQLite copies it while binding
};

// The current row of a stepped statement. sqlite3_column_* converts between types silently, so each
// reader checks the stored type first and reports a mismatch as "database_operation_failed".
class Row {
 public:
  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}
  int column_count() const;
  Result<std::string> text(int column) const;                      // TEXT
  Result<std::optional<std::string>> optional_text(int column) const;  // TEXT or NULL
  Result<std::int64_t> i64(int column) const;                      // INTEGER
  Result<std::optional<std::int64_t>> optional_i64(int column) const;  // INTEGER or NULL
  Result<bool> flag(int column) const;                             // INTEGER, true when non-zero
  Result<double> f64(int column) const;                            // REAL or INTEGER
  Result<std::optional<double>> optional_f64(int column) const;    // REAL, INTEGER or NULL

 private:
  sqlite3_stmt* statement_;
};

// A prepared statement that holds exactly one SQL statement.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
  Statement(Statement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;
  // Binds ?1.. in order; the number of values must equal the statement's parameter count.
  Status bind_all(std::initializer_list<SqlValue> values);
  Status bind_all(const std::vector<SqlValue>& values);
  // true: a row is ready (read it with row()); false: the statement is done.
  Result<bool> step();
  Row row() const { return Row(statement_); }
  // Steps until done, ignoring rows.
  Status run();
  // Clears bindings and rewinds, so the statement can be bound and run again.
  void reset();

 private:
  sqlite3_stmt* statement_;
};

// The one connection of the process (or a short-lived one for checking a copy). Closed on destruction.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() { return handle_; }
  // Several statements separated by ";"; rows they return are ignored.
  Status execute_batch(std::string_view sql);
  // One statement; text after it other than white space or ";" is refused.
  Result<Statement> prepare(std::string_view sql);
  // prepare + bind_all.
  Result<Statement> query(std::string_view sql, std::initializer_list<SqlValue> values = {});
  Result<Statement> query(std::string_view sql, const std::vector<SqlValue>& values);
  // prepare + bind_all + run; answers the count of changed rows.
  Result<std::int64_t> execute(std::string_view sql, std::initializer_list<SqlValue> values = {});
  Result<std::int64_t> execute(std::string_view sql, const std::vector<SqlValue>& values);

 private:
  sqlite3* handle_ = nullptr;
};

// Opens a connection with SQLite open flags (SQLITE_OPEN_*); for URI names pass SQLITE_OPEN_URI.
Result<Connection> open_connection(const std::string& name, int flags);

// ---- opening ----

// The single connection behind its lock. Movable so that it can travel in a Result into AppState.
class Database {
 public:
  explicit Database(Connection connection);
  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  Guarded<Connection>& guarded() { return *guarded_; }

 private:
  std::unique_ptr<Guarded<Connection>> guarded_;
};

// Opens (creating when missing) and migrates the database file.
Result<Database> open_database(const std::filesystem::path& path);

// One built-in migration: its version and its exact SQL text.
struct Migration {
  int version = 0;
  std::string_view sql;
};
// The five built-in migrations in version order.
const std::vector<Migration>& builtin_migrations();
// SHA-256 of the exact bytes of a migration's text, 64 lower-case hex characters.
std::string migration_checksum(const Migration& migration);

// ---- conventions ----

using DatabaseLock = Guarded<Connection>::Lock;

// Takes the lock; "database_lock_failed" when an earlier holder failed while holding it.
Result<DatabaseLock> lock_database(Database& database);

// A "BEGIN DEFERRED" transaction that rolls back when it is left without commit.
class Transaction {
 public:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Connection& connection() { return *connection_; }

 private:
  friend Status commit_transaction(Transaction& transaction);
  Connection* connection_;  // null once committed or rolled back
};

Result<Transaction> begin_transaction(Connection& connection);
// "COMMIT"; a failed commit is rolled back and reported.
Status commit_transaction(Transaction& transaction);

// Column 0 of the first row as text, or absent when there is no row. The statement takes no parameters.
Result<std::optional<std::string>> first_row_text(Statement& statement);
// Column 0 of every row as text, in row order.
Result<std::vector<std::string>> map_id_rows(Statement& statement);

// Texts of history metadata values.
std::string i64_to_text(std::int64_t value);
std::string bool_to_text(bool value);

// Stored enumeration texts back to variants, else "database_enum_invalid".
Result<ProjectType> read_project_type(std::string_view text);
Result<ProjectStatus> read_project_status(std::string_view text);

// The thirteen columns of a job row, as read, before its enumeration texts are parsed.
struct JobRow {
  std::string id;
  std::optional<std::string> project_id;
  std::string label;
  std::string kind;
  std::string status;
  std::string engine_location;
  std::int64_t completed_units = 0;
  std::int64_t total_units = 0;
  std::optional<std::string> error_code;
  bool retryable = false;
  std::int64_t retry_count = 0;
  std::int64_t queue_position = 0;
  std::int64_t updated_at = 0;
};
Result<JobRow> read_job_row(const Row& row);
Result<JobRecord> parse_job_row(const JobRow& row);

// ---- history ----

// Appends one activity record on the caller's open transaction (the caller holds the lock).
// The metadata is a JSON object of texts of at most 2048 bytes, stored exactly as given.
Status insert_history_event(Connection& connection, std::string_view event_type,
                            const std::optional<std::string>& entity_id, std::string_view metadata_json,
                            std::int64_t created_at);

// A JSON object whose values are all strings, read into a map; a repeated key keeps its last value.
std::optional<std::map<std::string, std::string>> parse_safe_metadata(std::string_view text);

struct HistoryPage {
  std::vector<HistoryEvent> events;
  std::optional<std::int64_t> next_before;  // created_at of the last event when the page is full
};
// Newest first; before (exclusive) pages further back; limit 1..100.
Result<HistoryPage> list_history_page(Database& database, std::optional<std::int64_t> before,
                                      std::uint16_t limit);

// ---- projects, documents, settings ----

// Trimmed (White_Space) not empty, and at most 200 scalar values as passed; else field "title".
Status validate_title(std::string_view title);
// 1 to 35 bytes of ASCII letters, digits and "-"; else field "locale".
Status validate_locale(std::string_view locale);

struct DocumentSnapshot {
  std::string original_text;
  std::string normalized_text;
  std::int64_t revision = 0;
  std::int64_t updated_at = 0;
};

struct ProjectSnapshot {
  ProjectSummary project;
  std::optional<DocumentSnapshot> document;
  std::optional<TtsProjectSettings> tts_settings;
};

Result<std::string> get_project_title(Database& database, const std::string& project_id);
// The status text as stored (not parsed), or absent when there is no such project.
Result<std::optional<std::string>> get_project_status(Database& database, const std::string& project_id);
// Every status, most recently changed first, at most 500.
Result<std::vector<ProjectSummary>> list_projects(Database& database);
Result<ProjectSnapshot> load_project_snapshot(Database& database, const std::string& project_id);
Status update_project_title(Database& database, const std::string& project_id, const std::string& title);
// Copies a project that is not trashed under new_project_id: active, document back at revision 1.
Result<ProjectSummary> copy_project_records(Database& database, const std::string& source_project_id,
                                            const std::string& new_project_id);
Status delete_trashed_project(Database& database, const std::string& project_id);
// Stores the project's synthesis settings in its block at position 0 (active text-to-speech projects only).
Status upsert_tts_settings_block(Database& database, const std::string& project_id, const std::string& block_text,
                                 const TtsProjectSettings& settings);
// The stored settings, or the defaults when none are stored.
Result<AppSettings> load_settings(Database& database);

// ---- artifacts, exports, voice snapshots, pronunciations ----

struct CompletedAudioArtifact {
  std::string id;
  std::string job_id;
  std::optional<std::string> project_id;
  std::string relative_path;
  std::int64_t byte_size = 0;
  std::int64_t created_at = 0;
};

// format: one of "wav", "mp3", "mp4", "ogg", "webm", else field "export_format".
Status insert_export_record(Database& database, const std::string& project_id, const std::string& job_id,
                            const std::string& final_path, const std::string& format);
// An audio artifact of a completed job, else field "artifact".
Result<CompletedAudioArtifact> get_completed_audio_artifact(Database& database, const std::string& artifact_id);
Status insert_voice_snapshot(Database& database, const std::string& job_id, const VoiceSummary& voice);

// Columns id, source, replacement, scope, project_id, locale, engine_id, case_sensitive.
Result<std::vector<PronunciationRule>> map_pronunciation_rows(Statement& statement);
// Newest first, at most 500.
Result<std::vector<PronunciationRule>> list_pronunciations(Database& database);
// The checks of a rule before it is added or changed; the first failure is reported.
Status validate_pronunciation(Database& database, const AddPronunciationRequest& rule);
// The text rendered through the rules that apply to the project, locale and engine.
Result<std::string> load_pronunciation_rules(Database& database, const std::optional<std::string>& project_id,
                                             const std::string& locale, const std::string& engine_id,
                                             std::string_view text);

// ---- provider profiles and voice cache ----

// The five providers in list order, with their labels.
struct ProviderInfo {
  const char* id;
  const char* label;
};
const std::vector<ProviderInfo>& known_providers();
// The label of one of the five, or null.
const char* provider_label(std::string_view provider_id);
// What the page sees instead of a stored credential: four U+2022 BULLET characters.
inline constexpr const char* kCredentialHint = "\u2022\u2022\u2022\u2022";

struct ProviderConnection {
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  std::optional<std::string> routing_project;
  std::optional<std::string> routing_organization;
  std::string credential_reference;
};
// Connects (enabled, acknowledged, tested now) and drops the provider's cached catalog.
Result<ProviderProfile> save_provider_profile(Database& database, const std::string& provider_id,
                                              const ProviderConnection& connection);
Result<ProviderProfile> get_provider_profile(Database& database, const std::string& provider_id);
// Always the five, in the order azure, amazon, google, ibm, openai.
Result<std::vector<ProviderProfile>> list_provider_profiles(Database& database);
Result<std::vector<ProviderProfile>> map_provider_profile_rows(Statement& statement);
// The reference of an enabled profile, else absent.
Result<std::optional<std::string>> get_credential_reference(Database& database, const std::string& provider_id);
Status disconnect_all_providers(Database& database);
// JSON text of the catalog at most 2000000 bytes, else "voice_catalog_too_large".
Status store_voice_cache(Database& database, const std::string& provider_id, const std::vector<VoiceSummary>& voices,
                         std::int64_t expires_at);
// The catalog while now is before its expiry, else absent.
Result<std::optional<std::vector<VoiceSummary>>> load_cached_voices(Database& database,
                                                                     const std::string& provider_id,
                                                                     std::int64_t now);

}  // namespace taliven
