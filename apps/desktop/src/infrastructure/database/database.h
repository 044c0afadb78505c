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
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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
inline constexpr const char* kMessageVoiceCatalogTooLarge = "error.voiceCatalogTooLarge";
inline constexpr const char* kCodeJobPayloadInvalid = "job_payload_invalid";
inline constexpr const char* kCodeJobPayloadMissing = "job_payload_missing";
inline constexpr const char* kCodeInvalidJobTransition = "invalid_job_transition";
inline constexpr const char* kCodeTranscriptExportTooLarge = "transcript_export_too_large";
inline constexpr const char* kMessageTranscriptTooLarge = "error.transcriptTooLarge";
// Most segments one session exports (and that import and diarization read back at once).
inline constexpr std::size_t kMaxExportSegments = 100000;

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

// Steps a bound query to its end, mapping each row with `map` (a Row to a Result of one record).
template <class Map>
auto collect_rows(Statement& statement, Map map)
    -> Result<std::vector<typename std::invoke_result_t<Map, const Row&>::value_type>> {
  std::vector<typename std::invoke_result_t<Map, const Row&>::value_type> records;
  for (;;) {
    auto has_row = statement.step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return records;
    auto record = map(statement.row());
    if (!record) return fail(record.error());
    records.push_back(std::move(*record));
  }
}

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
// A new in-memory database made by this build's migrations 1..version, as a file of that version was made:
// the schema a copy of that version must have.
Result<Connection> open_reference_database(std::int64_t version);

// ---- copying while running ----

// Copies the live database into a new self-contained file at target with SQLite's online backup, the lock held
// for each step of pages only, so other commands go on between steps and their writes reach the copy.
// between_steps runs without the lock after every step. Answers the copy's schema version.
Result<std::int64_t> copy_database_online(Database& database, const std::filesystem::path& target,
                                          const std::function<void()>& between_steps);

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

// One statement that must change exactly one row; any other count is validation_error(subject): the row is
// gone, or a condition of its WHERE clause no longer holds.
Status execute_one_row(Connection& connection, std::string_view sql, std::initializer_list<SqlValue> values,
                       const char* subject);

// Column 0 of the one row a query answers (a count, a largest value); "database_error" when it answers none.
Result<std::int64_t> query_single_i64(Connection& connection, std::string_view sql,
                                      std::initializer_list<SqlValue> values = {});
// Column 0 of the first row as text, or absent when there is no row. The statement takes no parameters.
Result<std::optional<std::string>> first_row_text(Statement& statement);
// Column 0 of every row as text, in row order.
Result<std::vector<std::string>> map_id_rows(Statement& statement);

// The form relative paths are stored in: components joined by "/" on every platform ("\\" becomes "/").
std::string to_stored_path(std::string_view relative_path);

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

// A new active project under the id, with its "project_created" history event, in one transaction; the title
// and locale as given (the caller checked them). Its folders are the caller's.
Result<ProjectSummary> insert_project(Database& database, const std::string& id, ProjectType type,
                                      const std::string& title, const std::string& locale);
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
// A project an import made, with everything under it, in one transaction (the import was stopped after
// storing it).
Status discard_import_project(Database& database, const std::string& project_id);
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

// ---- jobs ----

// The stored input of a job: {"kind":"tts_synthesis","request":{...}}, compact.
std::string write_durable_job_payload(const SynthesisRequest& request);
// Reads the object (keys in either order, each once) or the array [kind, request]; "job_payload_invalid".
Result<SynthesisRequest> read_durable_job_payload(std::string_view text);

// Stores the job row, its payload and its queue position (one past the largest) with "job_queued".
Status enqueue_synthesis_job(Database& database, const JobRecord& job, const std::string& effective_settings_json,
                             const SynthesisRequest& request);
// One past the largest queue position, the end of the queue; on the caller's open transaction.
Result<std::int64_t> next_queue_position(Connection& connection);
Result<SynthesisRequest> load_job_payload(Database& database, const std::string& job_id);
Result<JobRecord> get_job(Database& database, const std::string& job_id);
// Queued, not hidden, with a queue row, by queue position; at most 100 ids.
Result<std::vector<std::string>> next_queued_jobs(Database& database);
// Moves a job whose current status is one of allowed to target (not queued), guarded by the status read,
// with the target's history event.
Status transition_job_status(Database& database, const std::string& job_id, const std::vector<JobStatus>& allowed,
                             JobStatus target, std::int64_t completed_units,
                             const std::optional<std::string>& error_code, bool retryable);
// Raises a running job's completed units (never backwards, never above the total); the job read back.
Result<JobRecord> update_job_progress(Database& database, const std::string& job_id, std::int64_t completed_units);
// Running, then queued, then the rest; not hidden; at most 500.
Result<std::vector<JobRecord>> list_jobs(Database& database);
// Any job queued or running, or any session recording or paused.
Result<bool> has_active_work(Database& database);
// At start-up: running jobs become failed "app_interrupted" (retryable); the number changed (at most 500).
Result<std::int64_t> recover_interrupted_jobs(Database& database);

// ---- transcription ----

// Columns id, project_id, locale, segment count, updated_at of the recoverable-session query.
struct RecoverySummary {
  std::string session_id;
  std::string project_id;
  std::string locale;
  std::int64_t segment_count = 0;
  std::int64_t updated_at = 0;
};

// What diarization found: the speaker count and, per segment, its speaker index (from 1).
struct SpeakerAssignment {
  std::uint8_t speaker_count = 0;
  std::vector<std::pair<std::string, std::uint8_t>> segments;
};

Result<SttSession> create_stt_session(Database& database, const std::string& project_id,
                                      const std::string& source_kind, const std::string& locale,
                                      bool raw_recording_enabled, int requested_speaker_count,
                                      const std::optional<std::string>& engine_id,
                                      const std::optional<std::string>& input_device_id);
Result<SttSession> load_stt_session(Database& database, const std::string& session_id);
// Steps the bound session query (columns in SttSession order) and maps its row, or none.
Result<std::optional<SttSession>> query_stt_session_row(Statement& statement);
Result<SttSession> set_stt_session_state(Database& database, const std::string& session_id, const std::string& state,
                                         const std::optional<std::string>& last_error_code);
Result<SttSession> set_diarization_state(Database& database, const std::string& session_id,
                                         const std::string& diarization_state,
                                         const std::optional<std::string>& error_code);
Result<SttSession> switch_session_input_device(Database& database, const std::string& session_id,
                                               const std::string& input_device_id);
// The new media asset id; the session then points at it.
Result<std::string> register_session_media(Database& database, const std::string& session_id,
                                           const std::string& project_id, const std::string& relative_path,
                                           std::int64_t byte_size, const std::string& sha256,
                                           const std::string& metadata_json);
Status delete_stt_session(Database& database, const std::string& session_id);
// The ids of the project's transcription sessions.
Result<std::vector<std::string>> list_project_session_ids(Database& database, const std::string& project_id);
// The session with everything under it and the media record it points at, in one transaction (an import
// stopped after it stored them).
Status discard_stt_session_with_media(Database& database, const std::string& session_id);
// The relative paths of the project's media records, as stored (start-up keeps exactly these source copies).
Result<std::vector<std::string>> list_project_media_paths(Database& database, const std::string& project_id);
// At start-up: sessions left recording become recoverable; the number changed.
Result<std::int64_t> mark_interrupted_recordings(Database& database);
// At start-up: sessions whose diarization was left "running" become "failed" with "app_interrupted", so the
// page never waits on a task that is gone; the number changed.
Result<std::int64_t> mark_interrupted_diarizations(Database& database);

// Stores a recognised segment after the session's latest end, at the next position, with revision 1.
Result<TranscriptSegment> commit_transcript_segment(Database& database, const std::string& session_id,
                                                    const std::string& text, std::optional<double> confidence,
                                                    std::int64_t start_ms, std::int64_t end_ms);
// A recognised segment not yet stored.
struct NewTranscriptSegment {
  std::string text;
  std::optional<double> confidence;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};
// The segments of one recognised stretch of audio, each stored as commit_transcript_segment stores one, all in
// one transaction and only while the session is in one of `accepted_states` (else validation "stt_session");
// one that is no segment (empty text, bad times or confidence) is left out. `before_each` runs inside the
// transaction before each insert, with the segment's index. The stored segments, in order.
Result<std::vector<TranscriptSegment>> commit_transcript_segments(
    Database& database, const std::string& session_id, const std::vector<NewTranscriptSegment>& segments,
    const std::vector<std::string>& accepted_states, const std::function<void(std::size_t)>& before_each = {});
// On the caller's locked connection: one past the highest position, deleted segments included.
Result<std::int64_t> next_segment_position(Connection& connection, const std::string& session_id);
Result<TranscriptSegment> load_transcript_segment(Database& database, const std::string& segment_id);
Result<TranscriptSegment> map_transcript_segment_row(const Row& row);
// Every segment of the session, deleted ones included, by position; more than kMaxExportSegments is
// "transcript_export_too_large".
Result<std::vector<TranscriptSegment>> load_export_segments(Database& database, const std::string& session_id);
// Restoring a segment a merge absorbed would show its text twice: refused, field "transcript_restore".
Result<TranscriptSegment> set_segment_deleted(Database& database, const std::string& segment_id, bool deleted);
// Cuts before the scalar value at index; both trimmed halves must be non-empty ("transcript_split").
Result<std::pair<std::string, std::string>> split_segment_text(std::string_view text, std::size_t index);

// Making room for a segment after `position` in two steps on one transaction, never breaking
// UNIQUE(session_id, position) nor the non-negative CHECK:
//   auto offset = park_segments_after(conn, session, position);   // later segments moved above the largest
//   ... insert the new segment at position + 1 ...
//   renumber_segments(conn, session, *offset);                   // parked ones back at old position + 1
Result<std::int64_t> park_segments_after(Connection& connection, const std::string& session_id,
                                         std::int64_t position);
// The number of parked segments brought back.
Result<std::int64_t> renumber_segments(Connection& connection, const std::string& session_id,
                                       std::int64_t park_offset);

// ---- transcript edits ----

// Sets text, label and flag and moves the revision from expected to expected + 1 on a live segment, with its
// revision row; no such live segment at that revision is field "transcript_revision".
Status update_segment_edit(Database& database, const std::string& segment_id, const std::string& text,
                           const std::optional<std::string>& label, bool uncertain, std::int64_t expected_revision);
// The two halves of a split and where it falls.
struct SegmentSplit {
  std::int64_t split_ms = 0;
  std::string first_edited;
  std::string second_edited;
  std::string first_original;
  std::string second_original;
};
// In one transaction: later segments (deleted ones too) up by one, the segment cut at split_ms when its revision
// is still the expected one (else "transcript_revision"), the second part at position + 1, both revision rows.
// Answers the new part's id.
Result<std::string> split_segment_rows(Database& database, const TranscriptSegment& segment,
                                       const SegmentSplit& split, std::int64_t expected_revision);
// The first live segment after the position, or none.
Result<std::optional<std::string>> next_live_segment_id(Database& database, const std::string& session_id,
                                                        std::int64_t position);
// In one transaction: current takes the joined texts and next's end when its revision is still the expected one
// (else "transcript_revision"), next is soft-deleted as absorbed (its edited text handed over, so left empty:
// no edit ever leaves a segment empty), one revision row.
Status merge_segment_rows(Database& database, const TranscriptSegment& current, const TranscriptSegment& next,
                          const std::string& edited, const std::string& recognised, std::int64_t expected_revision);
// One notes row per session, replaced by every save.
Status upsert_session_notes(Database& database, const std::string& session_id, const std::string& notes);
Status insert_bookmark(Database& database, const std::string& session_id, const SttBookmark& bookmark);

// ---- transcript workspace reads ----

struct SegmentPage {
  std::vector<TranscriptSegment> items;
  std::optional<std::int64_t> next_after_position;  // the last item's position when more follow
};
// The project's latest session by updated_at (or the one asked for) with its first 250 segments, notes and
// 1000 bookmarks, the project's sessions (at most 500) and its recoverable sessions (at most 100), under one
// hold of the lock. Segments a merge absorbed are left out: their text lives on in the merged segment.
// One line of the project's session list: where the audio came from, when, how long, how much text.
struct SttSessionSummary {
  std::string id;
  std::string source_kind;
  std::optional<std::string> input_device_id;
  std::optional<std::string> file_name;  // an import's picked file, when its media record names it
  std::string state;
  std::int64_t created_at = 0;
  std::int64_t duration_ms = 0;    // an import's media length, else the session's elapsed time
  std::int64_t segment_count = 0;  // segments not deleted
};
struct SttWorkspace {
  std::optional<SttSession> session;
  std::vector<SttSessionSummary> sessions;  // newest first
  SegmentPage segments;
  std::optional<std::string> notes;
  std::vector<SttBookmark> bookmarks;
  std::vector<RecoverySummary> recoveries;
};
// With a session id, that session of the project (another project's or none: field "stt_session").
Result<SttWorkspace> load_stt_workspace_records(Database& database, const std::string& project_id,
                                                const std::optional<std::string>& session_id = std::nullopt);
// Segments after after_position (from the first when none), at most limit of them.
Result<SegmentPage> list_segment_page(Database& database, const std::string& session_id,
                                      std::optional<std::int64_t> after_position, std::int64_t limit);

Result<SttSession> store_diarization_result(Database& database, const std::string& session_id,
                                            const SpeakerAssignment& assignment);
// On the caller's locked connection: the notes, or none without a notes row.
Result<std::optional<std::string>> get_session_notes(Connection& connection, const std::string& session_id);
Result<SttBookmark> map_bookmark_row(const Row& row);
Result<RecoverySummary> map_recovery_summary_row(const Row& row);

// ---- retention ----

struct ExpiredCounts {
  std::uint64_t history_events = 0;
  std::uint64_t voice_catalogs = 0;
};
// Records strictly older than their cut-off.
Result<ExpiredCounts> count_expired_records(Database& database, std::int64_t history_cutoff,
                                            std::int64_t cache_cutoff);
// In one transaction: expired history and catalogs, the rows pointing at removed files (relative paths with
// "/"; a backslash in a given path is read as "/"), and the name of the quarantine folder holding those
// files, so that a start after a crash knows the removal was committed.
Status apply_retention_to_database(Database& database, std::int64_t history_cutoff, std::int64_t cache_cutoff,
                                   const std::vector<std::string>& artifact_paths,
                                   const std::vector<std::string>& recording_paths,
                                   const std::vector<std::string>& recovery_manifest_paths,
                                   std::string_view quarantine_name);
// The quarantine folder name the last committed removal recorded, if any; forgotten once its folder is gone.
Result<std::optional<std::string>> committed_retention_quarantine(Database& database);
Status forget_committed_retention_quarantine(Database& database);

}  // namespace taliven
