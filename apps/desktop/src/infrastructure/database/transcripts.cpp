// Transcription records: sessions and their states, recognised segments with their first revision, segment
// renumbering, imported media, diarization speakers, notes and bookmarks. Edits of segments are the commands'.
#include <algorithm>
#include <cmath>
#include <limits>

#include "infrastructure/database/database.h"
#include "application/unicode_text.h"

namespace taliven {

namespace {
// Longest segment text, in scalar values.
constexpr std::size_t kMaxSegmentScalars = 10000;
// Below this recogniser confidence a segment is flagged for review.
constexpr double kUncertainBelow = 0.75;
// Speakers a session can hold (the table's CHECK agrees).
constexpr int kMaxSpeakers = 10;

// Same column order as kSessionColumns in the workspace reads; query_stt_session_row takes both by
// index.
constexpr const char* kSessionQuery =
    "SELECT id, project_id, source_kind, locale, state, engine_id, input_device_id, elapsed_ms, "
    "raw_recording_enabled, last_error_code, requested_speaker_count, detected_speaker_count, diarization_state, "
    "diarization_error_code, created_at, updated_at FROM stt_sessions WHERE id = ?1";

// The order map_transcript_segment_row expects, as in the export query and the paged reads.
// Deleted segments are found too, with the last column set to 1.
constexpr const char* kSegmentQuery =
    "SELECT id, session_id, position, start_ms, end_ms, original_text, edited_text, confidence, speaker_label, "
    "uncertain, revision, deleted_at IS NOT NULL FROM transcript_segments WHERE id = ?1";

// Compares whole texts and is case-sensitive: "Ready" is not "ready".
bool is_one_of(std::string_view text, std::initializer_list<const char*> texts) {
  for (const char* candidate : texts) {
    if (text == candidate) return true;
  }
  return false;
}

bool is_session_state(std::string_view state) {
  return is_one_of(state, {"ready", "recording", "paused", "recoverable", "completed", "failed", "cancelled"});
}

bool is_diarization_state(std::string_view state) {
  return is_one_of(state, {"disabled", "pending", "running", "completed", "failed"});
}

// An addition can overflow only when both operands have the same sign, so the sign of b tells
// which end was passed: the maximum plus 1 stays the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Here the direction is reversed: subtracting a negative number can only overflow upwards, so 0
// minus the minimum gives the maximum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// store_diarization_result recognises automatic labels by this form through its GLOB pattern.
// Change the two together, or old automatic labels will count as typed by the user.
std::string speaker_name(int index) { return "Speaker " + std::to_string(index); }

// Out-of-range numbers fail instead of wrapping: a plain cast would turn 256 into 0.
Result<std::uint8_t> read_u8(const Row& row, int column) {
  auto value = row.i64(column);
  if (!value) return fail(value.error());
  if (*value < 0 || *value > 255) return fail(database_error());
  return static_cast<std::uint8_t>(*value);
}
}  // namespace

// ---- sessions ----

Result<std::optional<SttSession>> query_stt_session_row(Statement& statement) {
  // Takes one step on a bound statement that has not been stepped yet. No row is a success with an
  // empty optional, which lets load_stt_session treat it as an error and the workspace load accept
  // it for a project without sessions.
  auto has_row = statement.step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return std::optional<SttSession>();
  Row row = statement.row();
  auto id = row.text(0);
  auto project_id = row.text(1);
  auto source_kind = row.text(2);
  auto locale = row.text(3);
  auto state = row.text(4);
  auto engine_id = row.optional_text(5);
  auto input_device_id = row.optional_text(6);
  auto elapsed_ms = row.i64(7);
  auto raw_recording = row.flag(8);
  auto last_error = row.optional_text(9);
  auto requested = read_u8(row, 10);
  auto detected = read_u8(row, 11);
  auto diarization_state = row.text(12);
  auto diarization_error = row.optional_text(13);
  auto created_at = row.i64(14);
  auto updated_at = row.i64(15);
  // Every reader reports its own failure, and one is enough to refuse the row, so a half-filled
  // session never leaves this function. Optional columns fail only on a wrong type, not on NULL.
  if (!id || !project_id || !source_kind || !locale || !state || !engine_id || !input_device_id || !elapsed_ms ||
      !raw_recording || !last_error || !requested || !detected || !diarization_state || !diarization_error ||
      !created_at || !updated_at) {
    return fail(database_error());
  }
  SttSession session;
  session.id = std::move(*id);
  session.project_id = std::move(*project_id);
  session.source_kind = std::move(*source_kind);
  session.locale = std::move(*locale);
  session.state = std::move(*state);
  session.engine_id = std::move(*engine_id);
  session.input_device_id = std::move(*input_device_id);
  session.elapsed_ms = *elapsed_ms;
  session.raw_recording_enabled = *raw_recording;
  session.last_error_code = std::move(*last_error);
  session.requested_speaker_count = *requested;
  session.detected_speaker_count = *detected;
  session.diarization_state = std::move(*diarization_state);
  session.diarization_error_code = std::move(*diarization_error);
  session.created_at = *created_at;
  session.updated_at = *updated_at;
  return std::optional<SttSession>(std::move(session));
}

// Takes the database lock itself. The functions that change a session and then return it therefore
// close their own lock's block before calling this.
Result<SttSession> load_stt_session(Database& database, const std::string& session_id) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto statement = (*lock)->query(kSessionQuery, {session_id});
  if (!statement) return fail(statement.error());
  auto session = query_stt_session_row(*statement);
  if (!session) return fail(session.error());
  // An unknown id is reported as a validation error, which keeps it apart from a failure of the
  // database.
  if (!*session) return fail(validation_error("stt_session"));
  return std::move(**session);
}

// Checks everything it can before writing, stores the session as 'ready' and then reads it back,
// so the answer shows what the table really holds, defaults included.
Result<SttSession> create_stt_session(Database& database, const std::string& project_id,
                                      const std::string& source_kind, const std::string& locale,
                                      bool raw_recording_enabled, int requested_speaker_count,
                                      const std::optional<std::string>& engine_id,
                                      const std::optional<std::string>& input_device_id) {
  if (source_kind != "live" && source_kind != "import") return fail(validation_error("stt_session"));
  // Only an active project takes new sessions. The status is fetched before the lock below is
  // taken, as this call is given the database and not a locked connection.
  auto status = get_project_status(database, project_id);
  if (!status) return fail(status.error());
  if (*status != "active") return fail(validation_error("stt_session"));
  // Accepts 1 to 10 speakers, both included.
  if (requested_speaker_count < 1 || requested_speaker_count > kMaxSpeakers) {
    return fail(validation_error("stt_session"));
  }
  if (auto valid = validate_locale(locale); !valid) return fail(valid.error());
  const std::string id = new_uuid_v4();
  const std::int64_t now = now_ms();
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    // Eleven values fill fourteen columns: ?7 is the creation, update and start time at once, and
    // the state is a literal. One requested speaker leaves nothing to tell apart, so diarization
    // is 'disabled'; from two on it is 'pending'.
    auto inserted = (*lock)->execute(
        "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, recovery_manifest_path, "
        "raw_recording_enabled, created_at, updated_at, engine_id, input_device_id, started_at, "
        "requested_speaker_count, diarization_state) "
        "VALUES (?1, ?2, ?3, ?4, 'ready', ?5, ?6, ?7, ?7, ?8, ?9, ?7, ?10, ?11)",
        {id, project_id, source_kind, locale, nullptr, raw_recording_enabled, now, engine_id, input_device_id,
         requested_speaker_count, requested_speaker_count < 2 ? "disabled" : "pending"});
    if (!inserted) return fail(inserted.error());
  }
  return load_stt_session(database, id);
}

Result<SttSession> set_stt_session_state(Database& database, const std::string& session_id, const std::string& state,
                                         const std::optional<std::string>& last_error_code) {
  // Only the name of the state is checked. Which state may follow which is not decided here, so
  // callers must keep that order themselves.
  if (!is_session_state(state)) return fail(validation_error("stt_state"));
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    // The three final states stamp ended_at, and any other state leaves it as it was.
    // last_error_code is overwritten on each call, so an earlier error does not outlive a change
    // made without one.
    auto changed = execute_one_row(
        **lock,
        "UPDATE stt_sessions SET state = ?2, last_error_code = ?3, updated_at = ?4, ended_at = CASE WHEN ?2 IN "
        "('completed','failed','cancelled') THEN ?4 ELSE ended_at END WHERE id = ?1",
        {session_id, state, last_error_code, now_ms()}, "stt_session");
    if (!changed) return fail(changed.error());
  }
  return load_stt_session(database, session_id);
}

Result<SttSession> set_diarization_state(Database& database, const std::string& session_id,
                                         const std::string& diarization_state,
                                         const std::optional<std::string>& error_code) {
  if (!is_diarization_state(diarization_state)) return fail(validation_error("diarization_state"));
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    // Independent of the recording state: only the diarization columns and updated_at change. The
    // error code is replaced each time, as in set_stt_session_state.
    auto changed = execute_one_row(
        **lock,
        "UPDATE stt_sessions SET diarization_state = ?2, diarization_error_code = ?3, updated_at = ?4 WHERE id = ?1",
        {session_id, diarization_state, error_code, now_ms()}, "stt_session");
    if (!changed) return fail(changed.error());
  }
  return load_stt_session(database, session_id);
}

// Accepts just the two default names; any other device is refused before the database is touched.
Result<SttSession> switch_session_input_device(Database& database, const std::string& session_id,
                                               const std::string& input_device_id) {
  if (input_device_id != "system-default" && input_device_id != "desktop-default") {
    return fail(validation_error("input_device"));
  }
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    // The conditions sit in the UPDATE, so the session cannot leave the allowed states between a
    // check and the change. An imported session, or a live one that is ready or finished, matches
    // no row.
    auto changed = execute_one_row(
        **lock,
        "UPDATE stt_sessions SET input_device_id = ?2, updated_at = ?3 WHERE id = ?1 AND source_kind = 'live' AND "
        "state IN ('recording','paused','recoverable')",
        {session_id, input_device_id, now_ms()}, "stt_session");
    if (!changed) return fail(changed.error());
  }
  return load_stt_session(database, session_id);
}

// Stores the media row and points the session at it in one transaction, so a failure between the
// two leaves no media row without its session.
Result<std::string> register_session_media(Database& database, const std::string& session_id,
                                           const std::string& project_id, const std::string& relative_path,
                                           std::int64_t byte_size, const std::string& sha256,
                                           const std::string& metadata_json) {
  const std::string asset_id = new_uuid_v4();
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  // The asset goes in first because the session's media_asset_id refers to it. The path passes
  // through to_stored_path, and list_project_media_paths hands it out in that stored form.
  auto inserted = conn.execute(
      "INSERT INTO media_assets(id, project_id, relative_path, media_kind, byte_size, sha256, metadata_json, "
      "created_at) VALUES (?1, ?2, ?3, 'audio', ?4, ?5, ?6, ?7)",
      {asset_id, project_id, to_stored_path(relative_path), byte_size, sha256, metadata_json, now_ms()});
  if (!inserted) return fail(inserted.error());
  auto pointed = conn.execute("UPDATE stt_sessions SET media_asset_id = ?2 WHERE id = ?1", {session_id, asset_id});
  if (!pointed) return fail(pointed.error());
  if (auto committed = commit_transaction(*transaction); !committed) return fail(committed.error());
  return asset_id;
}

// Names only the session row; its media row is left to discard_stt_session_with_media. An id that
// does not exist is meant to be an error, hence execute_one_row.
Status delete_stt_session(Database& database, const std::string& session_id) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto deleted = execute_one_row(**lock, "DELETE FROM stt_sessions WHERE id = ?1", {session_id}, "stt_session");
  if (!deleted) return fail(deleted.error());
  return {};
}

Result<std::vector<std::string>> list_project_session_ids(Database& database, const std::string& project_id) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto statement = (*lock)->query("SELECT id FROM stt_sessions WHERE project_id = ?1 ORDER BY created_at", {project_id});
  if (!statement) return fail(statement.error());
  return collect_rows(*statement, [](const Row& row) { return row.text(0); });
}

Status discard_stt_session_with_media(Database& database, const std::string& session_id) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  // The media row outlives its session by design (SET NULL); a discarded import takes its own along.
  auto media = conn.execute(
      "DELETE FROM media_assets WHERE id = (SELECT media_asset_id FROM stt_sessions WHERE id = ?1)", {session_id});
  if (!media) return fail(media.error());
  auto deleted = execute_one_row(conn, "DELETE FROM stt_sessions WHERE id = ?1", {session_id}, "stt_session");
  if (!deleted) return fail(deleted.error());
  return commit_transaction(*transaction);
}

// Lists the media of the whole project, including rows that no session points to any more, in no
// particular order.
Result<std::vector<std::string>> list_project_media_paths(Database& database, const std::string& project_id) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto statement = (*lock)->query("SELECT relative_path FROM media_assets WHERE project_id = ?1", {project_id});
  if (!statement) return fail(statement.error());
  return collect_rows(*statement, [](const Row& row) { return row.text(0); });
}

// Changes every session in state 'recording' without asking whether one is really running, so it
// may only be called while no recording is active. Paused sessions are left alone. Answers how
// many were changed; 0 is the normal case after a clean exit.
Result<std::int64_t> mark_interrupted_recordings(Database& database) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  return (*lock)->execute(
      "UPDATE stt_sessions SET state = 'recoverable', last_error_code = 'recording_interrupted', updated_at = ?1 "
      "WHERE state = 'recording'",
      {now_ms()});
}

// The same rule for diarization: call it only while none is running. Pending ones are kept, as
// they had not begun, and the recording state is untouched.
Result<std::int64_t> mark_interrupted_diarizations(Database& database) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  return (*lock)->execute(
      "UPDATE stt_sessions SET diarization_state = 'failed', diarization_error_code = 'app_interrupted', "
      "updated_at = ?1 WHERE diarization_state = 'running'",
      {now_ms()});
}

// ---- segments ----

Result<TranscriptSegment> map_transcript_segment_row(const Row& row) {
  // Shared by the single load, the paged reads and the export, which must all select these twelve
  // columns in this order. Confidence and speaker may be NULL; the texts may be empty but not
  // NULL.
  auto id = row.text(0);
  auto session_id = row.text(1);
  auto position = row.i64(2);
  auto start_ms = row.i64(3);
  auto end_ms = row.i64(4);
  auto original = row.text(5);
  auto edited = row.text(6);
  auto confidence = row.optional_f64(7);
  auto speaker = row.optional_text(8);
  auto uncertain = row.flag(9);
  auto revision = row.i64(10);
  auto deleted = row.flag(11);
  if (!id || !session_id || !position || !start_ms || !end_ms || !original || !edited || !confidence || !speaker ||
      !uncertain || !revision || !deleted) {
    return fail(database_error());
  }
  // Filled by place, not by name, so this list has to follow the field order of TranscriptSegment.
  // Two swapped fields of the same type, such as the start and end times, would still compile.
  return TranscriptSegment{std::move(*id),     std::move(*session_id), *position,           *start_ms,
                           *end_ms,            std::move(*original),   std::move(*edited),  *confidence,
                           std::move(*speaker), *uncertain,             *revision,           *deleted};
}

Result<TranscriptSegment> load_transcript_segment(Database& database, const std::string& segment_id) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto statement = (*lock)->query(kSegmentQuery, {segment_id});
  if (!statement) return fail(statement.error());
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return fail(validation_error("transcript_segment"));
  return map_transcript_segment_row(statement->row());
}

// An empty session gives -1 + 1 = 0, and one whose largest position is 4 gives 5. Deleted segments
// count as well, so their positions are not handed out again. Call it in the transaction that
// inserts, or another insert could take the same number.
Result<std::int64_t> next_segment_position(Connection& connection, const std::string& session_id) {
  return query_single_i64(connection,
                          "SELECT COALESCE(MAX(position), -1) + 1 FROM transcript_segments WHERE session_id = ?1",
                          {session_id});
}

namespace {

// The trimmed text of a segment that may be stored, or none.
std::optional<std::string> storable_text(const std::string& text, std::optional<double> confidence,
                                         std::int64_t start_ms, std::int64_t end_ms) {
  // Trimmed before it is measured, so surrounding white space does not count towards the limit and
  // a blank text becomes none. The limit is in scalar values, not bytes.
  std::string trimmed(trim_white_space(text));
  if (trimmed.empty() || count_scalars(trimmed) > kMaxSegmentScalars) return std::nullopt;
  // Equal start and end times pass; only a negative start or an end before the start is refused.
  if (start_ms < 0 || end_ms < start_ms) return std::nullopt;
  // NaN needs its own test because both comparisons are false for it. A missing confidence is
  // accepted, and so are exactly 0.0 and 1.0.
  if (confidence && (std::isnan(*confidence) || *confidence < 0.0 || *confidence > 1.0)) return std::nullopt;
  return trimmed;
}

// One segment after the session's latest end at its next position, with its first revision, on the caller's
// open transaction; answers its id.
Result<std::string> insert_recognised_segment(Connection& conn, const std::string& session_id,
                                              const std::string& trimmed, std::optional<double> confidence,
                                              std::int64_t start_ms, std::int64_t end_ms, std::int64_t now) {
  const std::string segment_id = new_uuid_v4();
  // Strictly below: 0.74 is flagged and 0.75 is not. A segment without a confidence is not
  // flagged, since nothing speaks against it.
  const bool uncertain = confidence.has_value() && *confidence < kUncertainBelow;
  auto latest_end = query_single_i64(
      conn, "SELECT COALESCE(MAX(end_ms), 0) FROM transcript_segments WHERE session_id = ?1", {session_id});
  if (!latest_end) return fail(latest_end.error());
  // Never before what the session already holds, keeping the segment's own length.
  const std::int64_t start = std::max(start_ms, *latest_end);
  const std::int64_t end = saturating_add(start, saturating_sub(end_ms, start_ms));
  auto position = next_segment_position(conn, session_id);
  if (!position) return fail(position.error());
  // ?6 fills both texts: the edited one starts as a copy of the recognised one, and later edits
  // leave original_text as it is.
  auto inserted = conn.execute(
      "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text, edited_text, "
      "confidence, uncertain, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8, 1)",
      {segment_id, session_id, *position, start, end, trimmed, confidence, uncertain});
  if (!inserted) return fail(inserted.error());
  // MAX lets the elapsed time only grow, so a shorter segment end never shortens the session. The
  // end used is the moved one, not the one the recogniser gave.
  auto elapsed = conn.execute(
      "UPDATE stt_sessions SET elapsed_ms = MAX(elapsed_ms, ?2), updated_at = ?3 WHERE id = ?1",
      {session_id, end, now});
  if (!elapsed) return fail(elapsed.error());
  // Revision 1 matches the number just stored in the segment row, so the history is complete from
  // the first text on. No speaker is named, as recognition sets none.
  auto revision = conn.execute(
      "INSERT INTO transcript_revisions(id, segment_id, revision, edited_text, uncertain, created_at) "
      "VALUES (?1, ?2, 1, ?3, ?4, ?5)",
      {new_uuid_v4(), segment_id, trimmed, uncertain, now});
  if (!revision) return fail(revision.error());
  return segment_id;
}

}  // namespace

Result<TranscriptSegment> commit_transcript_segment(Database& database, const std::string& session_id,
                                                    const std::string& text, std::optional<double> confidence,
                                                    std::int64_t start_ms, std::int64_t end_ms) {
  // Checked before the lock is taken, so unusable input costs no transaction. Here it is an error,
  // whereas the batch version below skips such a segment.
  auto trimmed = storable_text(text, confidence, start_ms, end_ms);
  if (!trimmed) return fail(validation_error("transcript_segment"));
  // Declared outside the block because it is needed after the lock has been released:
  // load_transcript_segment takes the lock again.
  std::string segment_id;
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    Connection& conn = **lock;
    auto transaction = begin_transaction(conn);
    if (!transaction) return fail(transaction.error());
    auto inserted = insert_recognised_segment(conn, session_id, *trimmed, confidence, start_ms, end_ms, now_ms());
    if (!inserted) return fail(inserted.error());
    segment_id = std::move(*inserted);
    if (auto committed = commit_transaction(*transaction); !committed) return fail(committed.error());
  }
  return load_transcript_segment(database, segment_id);
}

// Stores a chunk in one transaction: either all its usable segments are kept or, after an error,
// none. The answer holds the stored segments in the order given and can be shorter than the input,
// even empty.
Result<std::vector<TranscriptSegment>> commit_transcript_segments(
    Database& database, const std::string& session_id, const std::vector<NewTranscriptSegment>& segments,
    const std::vector<std::string>& accepted_states, const std::function<void(std::size_t)>& before_each) {
  std::vector<std::string> ids;
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    Connection& conn = **lock;
    auto transaction = begin_transaction(conn);
    if (!transaction) return fail(transaction.error());
    {
      // The state under the same transaction as the inserts: a session that left them meanwhile takes none.
      auto statement = conn.query("SELECT state FROM stt_sessions WHERE id = ?1", {session_id});
      if (!statement) return fail(statement.error());
      auto has_row = statement->step();
      if (!has_row) return fail(has_row.error());
      if (!*has_row) return fail(validation_error("stt_session"));
      auto state = statement->row().text(0);
      if (!state) return fail(state.error());
      if (std::find(accepted_states.begin(), accepted_states.end(), *state) == accepted_states.end()) {
        return fail(validation_error("stt_session"));
      }
    }
    // One time for the whole chunk, so its rows and their first revisions carry the same stamp.
    const std::int64_t now = now_ms();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const NewTranscriptSegment& s = segments[i];
      auto trimmed = storable_text(s.text, s.confidence, s.start_ms, s.end_ms);
      if (!trimmed) continue;  // what is no segment is dropped; the rest of the chunk is stored
      // Called with the index in the input, so dropped segments leave gaps: with three segments
      // and a blank second one it sees 0 and 2. It runs while the lock and the transaction are
      // held, so a slow callback keeps other users of the database waiting.
      if (before_each) before_each(i);
      // Each insert sees the rows added before it in this transaction, so positions and start
      // times move on from one segment to the next.
      auto inserted = insert_recognised_segment(conn, session_id, *trimmed, s.confidence, s.start_ms, s.end_ms, now);
      if (!inserted) return fail(inserted.error());
      ids.push_back(std::move(*inserted));
    }
    if (auto committed = commit_transaction(*transaction); !committed) return fail(committed.error());
  }
  std::vector<TranscriptSegment> out;
  // Read back after the commit, one lock per segment. An error here does not undo the chunk: the
  // segments are already stored.
  for (const std::string& id : ids) {
    auto segment = load_transcript_segment(database, id);
    if (!segment) return fail(segment.error());
    out.push_back(std::move(*segment));
  }
  return out;
}

// Returns deleted segments too, absorbed ones included, each with its flag, so choosing what
// appears in an export is left to the caller.
Result<std::vector<TranscriptSegment>> load_export_segments(Database& database, const std::string& session_id) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  // One row past the cap tells a full session from an oversized one without counting first.
  auto statement = (*lock)->query(
      "SELECT id, session_id, position, start_ms, end_ms, original_text, edited_text, confidence, speaker_label, "
      "uncertain, revision, deleted_at IS NOT NULL FROM transcript_segments WHERE session_id = ?1 "
      "ORDER BY position LIMIT ?2",
      {session_id, static_cast<std::int64_t>(kMaxExportSegments + 1)});
  if (!statement) return fail(statement.error());
  auto segments = collect_rows(*statement, map_transcript_segment_row);
  // Exactly kMaxExportSegments rows pass and one more is refused. Deleted rows count towards the
  // cap, and a failed read falls through to the return with its own error.
  if (segments && segments->size() > kMaxExportSegments) {
    return fail(AppError{kCodeTranscriptExportTooLarge, kMessageTranscriptTooLarge, false, std::nullopt, nullptr});
  }
  return segments;
}

// Deletes by setting a time and restores by clearing it; text and revision stay as they are, so no
// history row is written.
Result<TranscriptSegment> set_segment_deleted(Database& database, const std::string& segment_id, bool deleted) {
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    // Only restoring needs this check. Bringing an absorbed segment back would leave a blank one
    // beside the segment that took over its text.
    if (!deleted) {
      // An absorbed segment's text is already part of the segment it was merged into.
      auto absorbed = (*lock)->query(
          "SELECT deleted_at IS NOT NULL AND edited_text = '' FROM transcript_segments WHERE id = ?1", {segment_id});
      if (!absorbed) return fail(absorbed.error());
      auto has_row = absorbed->step();
      if (!has_row) return fail(has_row.error());
      if (!*has_row) return fail(validation_error("transcript_segment"));
      // The SQL condition yields 1 only when the row is both deleted and empty, which is what
      // merge_segment_rows leaves behind. An ordinary deleted segment gives 0 and goes on to the
      // UPDATE.
      auto flag = absorbed->row().i64(0);
      if (!flag) return fail(flag.error());
      if (*flag != 0) return fail(validation_error("transcript_restore"));
    }
    // The empty optional stores NULL, which every query here reads as live. Deleting a segment
    // again just renews the time.
    auto changed = execute_one_row(**lock, "UPDATE transcript_segments SET deleted_at = ?2 WHERE id = ?1",
                                   {segment_id, deleted ? std::optional<std::int64_t>(now_ms()) : std::nullopt},
                                   "transcript_segment");
    if (!changed) return fail(changed.error());
  }
  return load_transcript_segment(database, segment_id);
}

// The index counts Unicode scalar values, not bytes, so a cut cannot fall inside a multi-byte
// character. For "Hello world" and index 5 the parts are "Hello" and "world", as each side is
// trimmed.
Result<std::pair<std::string, std::string>> split_segment_text(std::string_view text, std::size_t index) {
  const std::size_t count = count_scalars(text);
  // Both sides need at least one scalar: a text of five can be cut at 1 to 4.
  if (index < 1 || index >= count) return fail(validation_error("transcript_split"));
  const std::size_t cut = scalar_offset(text, index);
  std::string first(trim_white_space(text.substr(0, cut)));
  std::string second(trim_white_space(text.substr(cut)));
  // A valid index can still leave one side blank: "a" followed by two spaces, cut at 1, has
  // nothing but white space in its second part.
  if (first.empty() || second.empty()) return fail(validation_error("transcript_split"));
  return std::pair<std::string, std::string>(std::move(first), std::move(second));
}

// First half of making room for one segment. Moving the followers up by one directly could put a
// row on a position its neighbour still holds, so they jump clear of all existing positions. Use
// it in the same transaction as renumber_segments and hand the returned offset on.
Result<std::int64_t> park_segments_after(Connection& connection, const std::string& session_id,
                                         std::int64_t position) {
  // Parking above the largest position keeps positions distinct and non-negative at every row update.
  auto largest = query_single_i64(
      connection, "SELECT COALESCE(MAX(position), 0) FROM transcript_segments WHERE session_id = ?1", {session_id});
  if (!largest) return fail(largest.error());
  // For positions 0, 1, 2 parked after 0 the offset is 3, and 1 and 2 become 4 and 5, both above
  // the offset. That gap is how renumber_segments tells parked rows from the others.
  const std::int64_t offset = *largest + 1;
  auto parked = connection.execute(
      "UPDATE transcript_segments SET position = position + ?3 WHERE session_id = ?1 AND position > ?2",
      {session_id, position, offset});
  if (!parked) return fail(parked.error());
  return offset;
}

// Second half: with an offset of 3, the parked 4 and 5 become 2 and 3, one higher than they
// started, which leaves 1 for the inserted segment. An offset other than the one from
// park_segments_after would move the wrong rows.
Result<std::int64_t> renumber_segments(Connection& connection, const std::string& session_id,
                                       std::int64_t park_offset) {
  // Parked rows sit above park_offset; the segment inserted into the freed place does not.
  return connection.execute(
      "UPDATE transcript_segments SET position = position - ?2 + 1 WHERE session_id = ?1 AND position > ?2",
      {session_id, park_offset});
}

// ---- speakers, notes, bookmarks ----

Result<SttSession> store_diarization_result(Database& database, const std::string& session_id,
                                            const SpeakerAssignment& assignment) {
  // The whole assignment is checked before anything is written. Speakers count from 1, so 0 is
  // refused, and with a speaker_count of 2 an index of 3 is as well.
  if (assignment.speaker_count > kMaxSpeakers) return fail(validation_error("speaker_labels"));
  for (const auto& [segment_id, index] : assignment.segments) {
    if (index == 0 || index > assignment.speaker_count) return fail(validation_error("speaker_labels"));
  }
  const std::int64_t now = now_ms();
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    Connection& conn = **lock;
    auto transaction = begin_transaction(conn);
    if (!transaction) return fail(transaction.error());
    // A new result replaces the old one completely: going from three speakers to two must not
    // leave the third behind. Display names start again as "Speaker N".
    auto cleared = conn.execute("DELETE FROM stt_speakers WHERE session_id = ?1", {session_id});
    if (!cleared) return fail(cleared.error());
    for (int index = 1; index <= assignment.speaker_count; ++index) {
      auto speaker = conn.execute(
          "INSERT INTO stt_speakers(session_id, speaker_index, display_name, color_index, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?2, ?4, ?4)",
          {session_id, index, speaker_name(index), now});
      if (!speaker) return fail(speaker.error());
    }
    // A segment whose label was typed, or that belongs to another session, matches no row and is
    // passed over without an error. Segments the assignment does not mention keep their labels.
    for (const auto& [segment_id, index] : assignment.segments) {
      // Only labels the user has not typed: none yet, or an automatic "Speaker N".
      auto labelled = conn.execute(
          "UPDATE transcript_segments SET speaker_label = ?3 WHERE id = ?1 AND session_id = ?2 AND "
          "(speaker_label IS NULL OR speaker_label GLOB 'Speaker [0-9]*')",
          {segment_id, session_id, speaker_name(index)});
      if (!labelled) return fail(labelled.error());
    }
    // Done last and in the same transaction, so a session is never seen as 'completed' without its
    // speakers and labels. Any earlier diarization error is cleared.
    auto marked =
        execute_one_row(conn,
                        "UPDATE stt_sessions SET detected_speaker_count = ?2, diarization_state = 'completed', "
                        "diarization_error_code = NULL, updated_at = ?3 WHERE id = ?1",
                        {session_id, static_cast<int>(assignment.speaker_count), now}, "stt_session");
    if (!marked) return fail(marked.error());
    if (auto committed = commit_transaction(*transaction); !committed) return fail(committed.error());
  }
  return load_stt_session(database, session_id);
}

// No notes row gives an empty optional, while notes saved as empty text give an empty string.
// Works on the caller's connection, so the workspace load can use it under the lock it already
// holds.
Result<std::optional<std::string>> get_session_notes(Connection& connection, const std::string& session_id) {
  auto statement = connection.query("SELECT notes FROM stt_session_notes WHERE session_id = ?1", {session_id});
  if (!statement) return fail(statement.error());
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return std::optional<std::string>();
  auto notes = statement->row().text(0);
  if (!notes) return fail(notes.error());
  return std::optional<std::string>(std::move(*notes));
}

// Expects the id, position_ms and label in that order, as the workspace's bookmark query selects
// them.
Result<SttBookmark> map_bookmark_row(const Row& row) {
  auto id = row.text(0);
  auto position = row.i64(1);
  auto label = row.text(2);
  if (!id || !position || !label) return fail(database_error());
  return SttBookmark{std::move(*id), *position, std::move(*label)};
}

// The fourth column is the segment count computed by the workspace's recovery query. The struct is
// filled by place, so its field order matters here too.
Result<RecoverySummary> map_recovery_summary_row(const Row& row) {
  auto id = row.text(0);
  auto project_id = row.text(1);
  auto locale = row.text(2);
  auto count = row.i64(3);
  auto updated_at = row.i64(4);
  if (!id || !project_id || !locale || !count || !updated_at) return fail(database_error());
  return RecoverySummary{std::move(*id), std::move(*project_id), std::move(*locale), *count, *updated_at};
}

}  // namespace taliven
