// Transcript edits and reads of the workspace: revisioned updates, splits and merges of segments (every
// revision condition inside the UPDATE itself), notes, bookmarks, and the paged reads. What the commands check
// before they store is theirs (transcription).
#include "infrastructure/database/database.h"

namespace taliven {

namespace {

// map_transcript_segment_row reads these columns by index, 0 to 11, so a change in order or number
// must be made there as well. The last one is computed: it yields 1 for a deleted segment and 0
// for a live one.
constexpr const char* kSegmentColumns =
    "id, session_id, position, start_ms, end_ms, original_text, edited_text, confidence, speaker_label, uncertain, "
    "revision, deleted_at IS NOT NULL";
// Upper bounds for one workspace load. Only the segments carry a cursor for a further page; the
// bookmarks, recoveries and sessions beyond their bound are simply not returned.
constexpr std::int64_t kWorkspaceSegments = 250;
constexpr std::int64_t kWorkspaceBookmarks = 1000;
constexpr std::int64_t kWorkspaceRecoveries = 100;
constexpr std::int64_t kWorkspaceSessions = 500;
// query_stt_session_row reads these by index, 0 to 15, and it also serves the single-session
// query, so both column lists must keep the same order.
constexpr const char* kSessionColumns =
    "id, project_id, source_kind, locale, state, engine_id, input_device_id, elapsed_ms, raw_recording_enabled, "
    "last_error_code, requested_speaker_count, detected_speaker_count, diarization_state, diarization_error_code, "
    "created_at, updated_at";

// Reads the eight columns of the session list in load_stt_workspace_records by index. The device
// and the file name may be NULL, the latter for a session without a media row. One unreadable
// column fails the row, and nothing is moved out before all of them have been checked.
Result<SttSessionSummary> map_session_summary_row(const Row& row) {
  SttSessionSummary out;
  auto id = row.text(0);
  auto source = row.text(1);
  auto device = row.optional_text(2);
  auto file = row.optional_text(3);
  auto state = row.text(4);
  auto created = row.i64(5);
  auto duration = row.i64(6);
  auto count = row.i64(7);
  if (!id || !source || !device || !file || !state || !created || !duration || !count) return fail(database_error());
  out.id = std::move(*id);
  out.source_kind = std::move(*source);
  out.input_device_id = std::move(*device);
  out.file_name = std::move(*file);
  out.state = std::move(*state);
  out.created_at = *created;
  out.duration_ms = *duration;
  out.segment_count = *count;
  return out;
}

// Writes on the caller's connection and opens no transaction, so the history row is kept or lost
// together with the segment change it records. The revision passed in must be the one the segment
// row has just received.
Status insert_revision(Connection& conn, const std::string& segment_id, std::int64_t revision, const std::string& text,
                       const std::optional<std::string>& label, bool uncertain, std::int64_t now) {
  auto inserted = conn.execute(
      "INSERT INTO transcript_revisions(id, segment_id, revision, edited_text, speaker_label, uncertain, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {new_uuid_v4(), segment_id, revision, text, label, uncertain, now});
  if (!inserted) return fail(inserted.error());
  return {};
}

// Positions ascending after `after` (all when none), at most limit + 1 rows, so a further page shows.
Result<SegmentPage> read_segment_page(Connection& conn, const std::string& session_id,
                                      std::optional<std::int64_t> after, std::int64_t limit) {
  // A NULL ?2 switches the position test off and starts at the first row. Segments absorbed by a
  // merge, which are deleted and have an empty edited_text, are left out; other deleted segments
  // stay in the page with their flag set, so they can be shown and restored.
  auto statement = conn.query(std::string("SELECT ") + kSegmentColumns +
                                  " FROM transcript_segments WHERE session_id = ?1 AND (?2 IS NULL OR position > ?2) "
                                  "AND NOT (deleted_at IS NOT NULL AND edited_text = '') "
                                  "ORDER BY position LIMIT ?3",
                              {session_id, after, limit + 1});
  if (!statement) return fail(statement.error());
  auto rows = collect_rows(*statement, map_transcript_segment_row);
  if (!rows) return fail(rows.error());
  SegmentPage page;
  // The extra row only proves that more exist. With a limit of 250 and 251 rows read, the last is
  // dropped and the cursor becomes the position of the 250th, from which the next call continues.
  // With 250 or fewer no cursor is set.
  if (static_cast<std::int64_t>(rows->size()) > limit) {
    rows->resize(static_cast<std::size_t>(limit));
    page.next_after_position = rows->back().position;
  }
  page.items = std::move(*rows);
  return page;
}

}  // namespace

// ---- edits ----

Status update_segment_edit(Database& database, const std::string& segment_id, const std::string& text,
                           const std::optional<std::string>& label, bool uncertain, std::int64_t expected_revision) {
  const std::int64_t now = now_ms();
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  // The revision test and the change are one statement, so no other edit can slip between them.
  // With an expected revision of 3 the row becomes 4; if it is already 4, the WHERE matches
  // nothing and the newer text stays. Deleted segments do not match either.
  auto changed = execute_one_row(
      conn,
      "UPDATE transcript_segments SET edited_text = ?2, speaker_label = ?3, uncertain = ?4, revision = ?5 + 1 "
      "WHERE id = ?1 AND revision = ?5 AND deleted_at IS NULL",
      {segment_id, text, label, uncertain, expected_revision}, "transcript_revision");
  if (!changed) return fail(changed.error());
  // The history row carries the number the UPDATE has just stored, and both become visible only
  // with the commit below.
  if (auto ok = insert_revision(conn, segment_id, expected_revision + 1, text, label, uncertain, now); !ok) {
    return fail(ok.error());
  }
  return commit_transaction(*transaction);
}

// Shortens the given segment to its first part and adds the second part as a new segment right
// behind it, answering the new id. The order matters: park the followers, change the first, insert
// the second, then close up the numbering. The caller passes the segment as it was loaded, and
// expected_revision guards against a change since then.
Result<std::string> split_segment_rows(Database& database, const TranscriptSegment& segment,
                                       const SegmentSplit& split, std::int64_t expected_revision) {
  const std::string new_id = new_uuid_v4();
  const std::int64_t now = now_ms();
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  // Frees the place after the segment. With positions 0 to 4 and a split at 1, the offset is 5 and
  // the followers 2, 3, 4 move to 7, 8, 9, so the new segment can take 2.
  auto offset = park_segments_after(conn, segment.session_id, segment.position);
  if (!offset) return fail(offset.error());
  // A stale revision matches no row here. The followers have been parked by then, but the function
  // returns without reaching the commit.
  auto changed = execute_one_row(
      conn,
      "UPDATE transcript_segments SET end_ms = ?2, original_text = ?3, edited_text = ?4, revision = revision + 1 "
      "WHERE id = ?1 AND revision = ?5",
      {segment.id, split.split_ms, split.first_original, split.first_edited, expected_revision}, "transcript_revision");
  if (!changed) return fail(changed.error());
  // The second part runs from the split time to the old end and inherits confidence, speaker and
  // uncertainty. Being a new segment, it starts at revision 1 whatever the first part's number is.
  auto inserted = conn.execute(
      "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text, edited_text, "
      "confidence, speaker_label, uncertain, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1)",
      {new_id, segment.session_id, segment.position + 1, split.split_ms, segment.end_ms, split.second_original,
       split.second_edited, segment.confidence, segment.speaker_label, segment.uncertain});
  if (!inserted) return fail(inserted.error());
  // Must follow the insert and use the offset that parking returned: 7, 8, 9 become 3, 4, 5,
  // directly behind the new segment at 2.
  if (auto renumbered = renumber_segments(conn, segment.session_id, *offset); !renumbered) {
    return fail(renumbered.error());
  }
  // Both halves get a history row, the first under its raised number and the second as revision 1,
  // matching what their segment rows now hold.
  if (auto ok = insert_revision(conn, segment.id, expected_revision + 1, split.first_edited, segment.speaker_label,
                                segment.uncertain, now);
      !ok) {
    return fail(ok.error());
  }
  if (auto ok = insert_revision(conn, new_id, 1, split.second_edited, segment.speaker_label, segment.uncertain, now);
      !ok) {
    return fail(ok.error());
  }
  // The id is answered only after the commit, so a caller never holds the id of a segment that was
  // not stored.
  if (auto committed = commit_transaction(*transaction); !committed) return fail(committed.error());
  return new_id;
}

// Finds the nearest following segment that is not deleted; positions may have deleted rows between
// them, so position + 1 would not do. Being last in the session is a success with an empty
// optional, not an error.
Result<std::optional<std::string>> next_live_segment_id(Database& database, const std::string& session_id,
                                                        std::int64_t position) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto statement = (*lock)->query(
      "SELECT id FROM transcript_segments WHERE session_id = ?1 AND position > ?2 AND deleted_at IS NULL "
      "ORDER BY position LIMIT 1",
      {session_id, position});
  if (!statement) return fail(statement.error());
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return std::optional<std::string>();
  auto id = statement->row().text(0);
  if (!id) return fail(id.error());
  return std::optional<std::string>(std::move(*id));
}

// Stretches the current segment to the end of the next one and gives it the joined texts, which
// the caller has already built. The next segment is marked deleted rather than removed, and it
// keeps its position, so nothing needs renumbering.
Status merge_segment_rows(Database& database, const TranscriptSegment& current, const TranscriptSegment& next,
                          const std::string& edited, const std::string& recognised, std::int64_t expected_revision) {
  const std::int64_t now = now_ms();
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  auto changed = execute_one_row(
      conn,
      "UPDATE transcript_segments SET end_ms = ?2, original_text = ?3, edited_text = ?4, revision = revision + 1 "
      "WHERE id = ?1 AND revision = ?5",
      {current.id, next.end_ms, recognised, edited, expected_revision}, "transcript_revision");
  if (!changed) return fail(changed.error());
  // The absorbed segment hands its edited text to the merge; its own revision rows keep what it said.
  auto absorbed = conn.execute("UPDATE transcript_segments SET deleted_at = ?2, edited_text = '' WHERE id = ?1",
                               {next.id, now});
  if (!absorbed) return fail(absorbed.error());
  if (auto ok = insert_revision(conn, current.id, expected_revision + 1, edited, current.speaker_label,
                                current.uncertain, now);
      !ok) {
    return fail(ok.error());
  }
  return commit_transaction(*transaction);
}

// ---- notes and bookmarks ----

Status upsert_session_notes(Database& database, const std::string& session_id, const std::string& notes) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  // Each session has a single notes row: the first save inserts it and later ones overwrite it.
  // The name excluded stands for the row the INSERT tried to add.
  auto stored = (*lock)->execute(
      "INSERT INTO stt_session_notes(session_id, notes, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(session_id) DO UPDATE SET notes = excluded.notes, updated_at = excluded.updated_at",
      {session_id, notes, now_ms()});
  if (!stored) return fail(stored.error());
  return {};
}

// The caller supplies the id. Here position_ms is a time in the recording, not the ordinal that
// segments call position.
Status insert_bookmark(Database& database, const std::string& session_id, const SttBookmark& bookmark) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto stored = (*lock)->execute(
      "INSERT INTO stt_bookmarks(id, session_id, position_ms, label, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
      {bookmark.id, session_id, bookmark.position_ms, bookmark.label, now_ms()});
  if (!stored) return fail(stored.error());
  return {};
}

// ---- workspace reads ----

Result<SttWorkspace> load_stt_workspace_records(Database& database, const std::string& project_id,
                                                const std::optional<std::string>& session_id) {
  // One lock covers all the reads below, so users of the same lock cannot change the records
  // between the session, its segments and the lists.
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  SttWorkspace workspace;
  // A requested id is looked up together with the project, so a session of another project counts
  // as missing. Without an id the most recently updated session is chosen.
  auto chosen = session_id ? conn.query(std::string("SELECT ") + kSessionColumns +
                                            " FROM stt_sessions WHERE project_id = ?1 AND id = ?2",
                                        {project_id, *session_id})
                           : conn.query(std::string("SELECT ") + kSessionColumns +
                                            " FROM stt_sessions WHERE project_id = ?1 ORDER BY updated_at DESC LIMIT 1",
                                        {project_id});
  if (!chosen) return fail(chosen.error());
  auto session = query_stt_session_row(*chosen);
  if (!session) return fail(session.error());
  // Only a requested session must exist. A project that has none yet still gets its workspace,
  // with no session in it.
  if (session_id && !*session) return fail(validation_error("stt_session"));
  workspace.session = std::move(*session);
  // The LEFT JOIN keeps sessions without a media row. The duration in the metadata wins over
  // elapsed_ms, and the CAST is needed because Row::i64 refuses REAL: 90500.0 becomes 90500.
  // Sessions with the same start time are ordered by rowid, newest first, which keeps the list
  // stable.
  auto sessions = conn.query(
      "SELECT s.id, s.source_kind, s.input_device_id, json_extract(m.metadata_json, '$.fileName'), s.state, "
      "COALESCE(s.started_at, s.created_at), "
      "COALESCE(CAST(json_extract(m.metadata_json, '$.durationMs') AS INTEGER), s.elapsed_ms), "
      "(SELECT COUNT(*) FROM transcript_segments t WHERE t.session_id = s.id AND t.deleted_at IS NULL) "
      "FROM stt_sessions s LEFT JOIN media_assets m ON m.id = s.media_asset_id WHERE s.project_id = ?1 "
      "ORDER BY COALESCE(s.started_at, s.created_at) DESC, s.rowid DESC LIMIT ?2",
      {project_id, kWorkspaceSessions});
  if (!sessions) return fail(sessions.error());
  auto listed = collect_rows(*sessions, map_session_summary_row);
  if (!listed) return fail(listed.error());
  workspace.sessions = std::move(*listed);
  if (workspace.session) {
    const std::string& id = workspace.session->id;
    auto page = read_segment_page(conn, id, std::nullopt, kWorkspaceSegments);
    if (!page) return fail(page.error());
    workspace.segments = std::move(*page);
    auto notes = get_session_notes(conn, id);
    if (!notes) return fail(notes.error());
    workspace.notes = std::move(*notes);
    auto bookmarks = conn.query(
        "SELECT id, position_ms, label FROM stt_bookmarks WHERE session_id = ?1 ORDER BY position_ms LIMIT ?2",
        {id, kWorkspaceBookmarks});
    if (!bookmarks) return fail(bookmarks.error());
    auto rows = collect_rows(*bookmarks, map_bookmark_row);
    if (!rows) return fail(rows.error());
    workspace.bookmarks = std::move(*rows);
  }
  // COUNT(t.id) skips the NULL that the LEFT JOIN yields for a session without segments, so it
  // shows 0 where COUNT(*) would show 1.
  auto recoveries = conn.query(
      "SELECT s.id, s.project_id, s.locale, COUNT(t.id), s.updated_at FROM stt_sessions s "
      "LEFT JOIN transcript_segments t ON t.session_id = s.id WHERE s.project_id = ?1 AND s.state = 'recoverable' "
      "GROUP BY s.id ORDER BY s.updated_at DESC LIMIT ?2",
      {project_id, kWorkspaceRecoveries});
  if (!recoveries) return fail(recoveries.error());
  auto summaries = collect_rows(*recoveries, map_recovery_summary_row);
  if (!summaries) return fail(summaries.error());
  workspace.recoveries = std::move(*summaries);
  return workspace;
}

// Takes the lock and leaves the query to read_segment_page, which works on an already locked
// connection and can therefore also run inside the workspace load.
Result<SegmentPage> list_segment_page(Database& database, const std::string& session_id,
                                      std::optional<std::int64_t> after_position, std::int64_t limit) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  return read_segment_page(**lock, session_id, after_position, limit);
}

}  // namespace taliven
