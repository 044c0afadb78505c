// The database half of retention: counting expired records, and removing them together with the rows that
// point at files retention has moved away. Scanning and quarantining the files is the data-care code's.
#include "infrastructure/database/database.h"

namespace taliven {

namespace {
// The app_settings row of the committed quarantine: not a setting, but kept beside them, outside every
// schema change, and read by nothing else.
constexpr const char* kCommittedQuarantineKey = "retention_committed_quarantine";
}  // namespace

// Uses the same strict comparisons as apply_retention_to_database, so the counts preview what it
// would delete with the same cutoffs. A record dated exactly at the cutoff is kept.
Result<ExpiredCounts> count_expired_records(Database& database, std::int64_t history_cutoff,
                                            std::int64_t cache_cutoff) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto history =
      query_single_i64(**lock, "SELECT COUNT(*) FROM history_events WHERE created_at < ?1", {history_cutoff});
  if (!history) return fail(history.error());
  auto cache =
      query_single_i64(**lock, "SELECT COUNT(*) FROM provider_voice_cache WHERE updated_at < ?1", {cache_cutoff});
  if (!cache) return fail(cache.error());
  // Must precede the casts: converting -1 to an unsigned 64-bit value would give
  // 18446744073709551615.
  if (*history < 0 || *cache < 0) return fail(validation_error("retention_count"));
  return ExpiredCounts{static_cast<std::uint64_t>(*history), static_cast<std::uint64_t>(*cache)};
}

// Deletes expired records, drops references to moved files and stores the quarantine's name, all
// in one transaction. The name can thus be found only if the deletions were committed with it.
Status apply_retention_to_database(Database& database, std::int64_t history_cutoff, std::int64_t cache_cutoff,
                                   const std::vector<std::string>& artifact_paths,
                                   const std::vector<std::string>& recording_paths,
                                   const std::vector<std::string>& recovery_manifest_paths,
                                   std::string_view quarantine_name) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  if (auto r = conn.execute("DELETE FROM history_events WHERE created_at < ?1", {history_cutoff}); !r) {
    return fail(r.error());
  }
  if (auto r = conn.execute("DELETE FROM provider_voice_cache WHERE updated_at < ?1", {cache_cutoff}); !r) {
    return fail(r.error());
  }
  // Paths are converted by to_stored_path so they compare equal to the stored column. No row count
  // is checked, so a path without a row does not stop the run.
  for (const std::string& path : artifact_paths) {
    auto r = conn.execute("DELETE FROM job_artifacts WHERE relative_path = ?1", {to_stored_path(path)});
    if (!r) return fail(r.error());
  }
  for (const std::string& path : recording_paths) {
    auto r = conn.execute("DELETE FROM media_assets WHERE relative_path = ?1", {to_stored_path(path)});
    if (!r) return fail(r.error());
  }
  for (const std::string& path : recovery_manifest_paths) {
    // The session outlives its manifest. SQLite evaluates all right-hand sides against the old
    // row, so both CASE tests see the state before the update: 'recoverable' becomes 'failed' with
    // 'recovery_expired', while other states keep their state and error code.
    auto r = conn.execute(
        "UPDATE stt_sessions SET recovery_manifest_path = NULL, "
        "state = CASE WHEN state = 'recoverable' THEN 'failed' ELSE state END, "
        "last_error_code = CASE WHEN state = 'recoverable' THEN 'recovery_expired' ELSE last_error_code END, "
        "updated_at = ?2 WHERE recovery_manifest_path = ?1",
        {to_stored_path(path), now_ms()});
    if (!r) return fail(r.error());
  }
  // json_quote turns the plain name into a JSON string, so abc is stored as "abc" with its quotes.
  // The fixed key means there is one such row, and a later run overwrites the name.
  if (auto r = conn.execute("INSERT INTO app_settings(key, value_json, updated_at) VALUES (?1, json_quote(?2), ?3) "
                            "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, "
                            "updated_at = excluded.updated_at",
                            {kCommittedQuarantineKey, quarantine_name, now_ms()});
      !r) {
    return fail(r.error());
  }
  return commit_transaction(*transaction);
}

// json_extract undoes the quoting done on storing. The json_type condition makes a value that is
// not a JSON string count as no row at all, so the result is then empty.
Result<std::optional<std::string>> committed_retention_quarantine(Database& database) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  // The key is this file's own constant: first_row_text takes statements without parameters.
  auto statement = (*lock)->query(std::string("SELECT json_extract(value_json, '$') FROM app_settings WHERE key = '") +
                                  kCommittedQuarantineKey + "' AND json_type(value_json) = 'text'");
  if (!statement) return fail(statement.error());
  return first_row_text(*statement);
}

// Clears the marker once it is no longer needed. Repeating the call is harmless, since a DELETE
// that matches no row is not an error in SQL.
Status forget_committed_retention_quarantine(Database& database) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto r = (*lock)->execute("DELETE FROM app_settings WHERE key = ?1", {kCommittedQuarantineKey});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace taliven
