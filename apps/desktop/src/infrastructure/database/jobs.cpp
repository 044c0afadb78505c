// The durable job queue: storing a job with its payload and queue position, the status rules with their
// history events, progress, listings and start-up recovery. Re-queueing and moving jobs are the commands'.
#include "application/json_writer.h"
#include "infrastructure/database/database.h"

namespace taliven {

namespace {
// The only payload kind there is.
constexpr const char* kPayloadKind = "tts_synthesis";

// The LEFT JOIN keeps a job that has no queue row; its position then reads as 0, the same as the
// first real position. The text ends in a space so that a caller can append its WHERE clause
// directly. read_job passes rows of this shape to read_job_row, so the column order and that
// reader have to change together.
constexpr const char* kJobColumns =
    "SELECT jobs.id, jobs.project_id, jobs.label, jobs.kind, jobs.status, jobs.engine_location, "
    "jobs.completed_units, jobs.total_units, jobs.error_code, jobs.retryable, jobs.retry_count, "
    "COALESCE(job_queue_order.position, 0), jobs.updated_at "
    "FROM jobs LEFT JOIN job_queue_order ON job_queue_order.job_id = jobs.id ";

AppError fixed_error(const char* code) { return AppError{code, kMessageGeneric, false, std::nullopt, nullptr}; }

// The null result for queued doubles as a refusal: transition_job_status checks for it before it
// touches the database.
const char* history_event_of(JobStatus target) {
  switch (target) {
    case JobStatus::running:
      return "job_started";
    case JobStatus::completed:
      return "job_completed";
    case JobStatus::failed:
      return "job_failed";
    case JobStatus::cancelled:
      return "job_cancelled";
    case JobStatus::queued:
      break;
  }
  return nullptr;
}

// Works in two steps, first the raw columns and then their parsed form, and either can fail. Its
// signature lets list_jobs pass it to collect_rows as the per-row reader.
Result<JobRecord> read_job(const Row& row) {
  auto raw = read_job_row(row);
  if (!raw) return fail(raw.error());
  return parse_job_row(*raw);
}

// Meant for SELECT EXISTS(...) statements, which yield one row whether or not anything matched. A
// missing row is therefore a database error and not a "no".
Result<bool> read_exists(Connection& conn, const char* sql) {
  auto statement = conn.query(sql);
  if (!statement) return fail(statement.error());
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return fail(database_error());
  return statement->row().flag(0);
}
}  // namespace

std::string write_durable_job_payload(const SynthesisRequest& request) {
  JsonWriter w;
  w.begin_object();
  w.key("kind").string(kPayloadKind);
  // The request is already JSON text, so it goes in raw as a nested object. Written as a string it
  // would be quoted and escaped, and the reader would not get an object back.
  w.key("request").raw(serialize_synthesis_request(request));
  w.end_object();
  return w.take();
}

// Accepts two shapes: the object that write_durable_job_payload produces and a two-item array of
// kind and request, in that order. Every failure here gives the same invalid-payload code,
// whatever part was wrong.
Result<SynthesisRequest> read_durable_job_payload(std::string_view text) {
  auto parsed = parse_json(text, JsonKeyOrder::as_written);
  if (!parsed) return fail(fixed_error(kCodeJobPayloadInvalid));
  const JsonValue* kind = nullptr;
  const JsonValue* request = nullptr;
  if (parsed->is_array()) {
    if (parsed->items.size() != 2) return fail(fixed_error(kCodeJobPayloadInvalid));
    kind = &parsed->items[0];
    request = &parsed->items[1];
  } else if (parsed->is_object()) {
    for (const JsonMember& member : parsed->members) {
      // Points at whichever of the two locals the key belongs to, so one null check serves both as
      // the "already seen" test. Other keys give a null slot and are skipped, so an extra member
      // does not make a payload unreadable.
      const JsonValue** slot = member.key == "kind" ? &kind : member.key == "request" ? &request : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) return fail(fixed_error(kCodeJobPayloadInvalid));  // a key given twice
      *slot = &member.value;
    }
  } else {
    return fail(fixed_error(kCodeJobPayloadInvalid));
  }
  if (kind == nullptr || request == nullptr) return fail(fixed_error(kCodeJobPayloadInvalid));
  if (kind->kind != JsonKind::string || kind->text != kPayloadKind) return fail(fixed_error(kCodeJobPayloadInvalid));
  auto decoded = deserialize_synthesis_request(*request);
  if (!decoded) return fail(fixed_error(kCodeJobPayloadInvalid));
  return std::move(*decoded);
}

// An empty table gives -1 + 1 = 0, and positions 0, 1 and 4 give 5: gaps are not filled again. The
// number is only free as long as nobody else inserts, so it has to be read in the same transaction
// that stores it, as enqueue_synthesis_job does.
Result<std::int64_t> next_queue_position(Connection& connection) {
  return query_single_i64(connection, "SELECT COALESCE(MAX(position), -1) + 1 FROM job_queue_order");
}

// Stores the job row, its payload, its queue position and the history event in one transaction,
// with the commit as the last step, so a job is not left without its input or its place in the
// queue. The JSON is built before the lock is taken to keep the locked part short. The status is
// stored as the record has it, and next_queued_jobs picks the job up only if that is queued.
Status enqueue_synthesis_job(Database& database, const JobRecord& job, const std::string& effective_settings_json,
                             const SynthesisRequest& request) {
  std::string payload = write_durable_job_payload(request);
  JsonWriter metadata;
  metadata.begin_object();
  metadata.key("kind").string(to_text(job.kind));
  metadata.key("location").string(to_text(job.engine_location));
  metadata.end_object();

  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  auto position = next_queue_position(conn);
  if (!position) return fail(position.error());

  // Thirteen columns take twelve values: ?12 fills both created_at and updated_at, so a new job
  // starts with the two equal. retry_count is not listed and gets the column's default.
  auto inserted = conn.execute(
      "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, completed_units, total_units, "
      "error_code, retryable, effective_settings_json, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)",
      {job.id, job.project_id, job.label, to_text(job.kind), to_text(job.status), to_text(job.engine_location),
       job.completed_units, job.total_units, job.error_code, job.retryable, effective_settings_json, job.updated_at});
  if (!inserted) return fail(inserted.error());
  auto input = conn.execute(
      "INSERT INTO job_inputs(job_id, payload_version, payload_json, created_at) VALUES (?1, 1, ?2, ?3)",
      {job.id, payload, job.updated_at});
  if (!input) return fail(input.error());
  auto queued = conn.execute("INSERT INTO job_queue_order(job_id, position, updated_at) VALUES (?1, ?2, ?3)",
                             {job.id, *position, job.updated_at});
  if (!queued) return fail(queued.error());
  if (auto event = insert_history_event(conn, "job_queued", job.id, metadata.text(), job.updated_at); !event) {
    return event;
  }
  return commit_transaction(*transaction);
}

// The text is moved out of the row inside the inner block, so the lock is already released when
// the JSON is parsed. A job without a stored payload gets its own error code, distinct from that
// of an unreadable one.
Result<SynthesisRequest> load_job_payload(Database& database, const std::string& job_id) {
  std::string payload;
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    auto statement = (*lock)->query("SELECT payload_json FROM job_inputs WHERE job_id = ?1", {job_id});
    if (!statement) return fail(statement.error());
    auto has_row = statement->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return fail(fixed_error(kCodeJobPayloadMissing));
    auto text = statement->row().text(0);
    if (!text) return fail(text.error());
    payload = std::move(*text);
  }
  return read_durable_job_payload(payload);
}

// Finds hidden jobs too, unlike list_jobs. It takes the database lock itself, so callers in this
// file let go of theirs first.
Result<JobRecord> get_job(Database& database, const std::string& job_id) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto statement = (*lock)->query(std::string(kJobColumns) + "WHERE jobs.id = ?1", {job_id});
  if (!statement) return fail(statement.error());
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return fail(validation_error("job"));
  return read_job(statement->row());
}

// Gives at most 100 ids, lowest position first. The inner join leaves out a queued job that has no
// queue row, and hidden jobs are skipped as well.
Result<std::vector<std::string>> next_queued_jobs(Database& database) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto statement = (*lock)->query(
      "SELECT jobs.id FROM jobs JOIN job_queue_order ON job_queue_order.job_id = jobs.id "
      "WHERE jobs.status = 'queued' AND NOT EXISTS (SELECT 1 FROM hidden_jobs WHERE hidden_jobs.job_id = jobs.id) "
      "ORDER BY job_queue_order.position LIMIT 100");
  if (!statement) return fail(statement.error());
  return map_id_rows(*statement);
}

// Runs in two locked phases: read the current status, check it against the allowed list with the
// lock released, then update the row and write the event in one transaction. completed_units is
// stored as passed, without the bounds update_job_progress applies, so the caller must supply the
// right count. An empty error_code replaces an earlier one with NULL.
Status transition_job_status(Database& database, const std::string& job_id, const std::vector<JobStatus>& allowed,
                             JobStatus target, std::int64_t completed_units,
                             const std::optional<std::string>& error_code, bool retryable) {
  const char* event_type = history_event_of(target);
  if (event_type == nullptr) return fail(fixed_error(kCodeInvalidJobTransition));  // queued is never a target
  std::string current;
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    auto statement = (*lock)->query("SELECT status FROM jobs WHERE id = ?1", {job_id});
    if (!statement) return fail(statement.error());
    auto has_row = statement->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return fail(validation_error("job"));
    auto status = statement->row().text(0);
    if (!status) return fail(status.error());
    current = std::move(*status);
  }
  // Statuses are compared in their stored text form. An empty allowed list refuses every
  // transition.
  bool is_allowed = false;
  for (JobStatus status : allowed) is_allowed = is_allowed || current == to_text(status);
  if (!is_allowed) return fail(fixed_error(kCodeInvalidJobTransition));

  JsonWriter metadata;
  metadata.begin_object();
  // Numbers and flags are written as strings, such as "3", because insert_history_event refuses
  // metadata with any other value type, and that would stop the transition.
  metadata.key("completedUnits").string(i64_to_text(completed_units));
  metadata.key("retryable").string(bool_to_text(retryable));
  metadata.end_object();

  // One timestamp serves both the job row and its event, so the two agree exactly.
  const std::int64_t now = now_ms();
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  // Guarded by the status read above: a change made in between makes this touch no row.
  auto changed = execute_one_row(
      conn,
      "UPDATE jobs SET status = ?1, completed_units = ?2, error_code = ?3, retryable = ?4, updated_at = ?5 "
      "WHERE id = ?6 AND status = ?7",
      {to_text(target), completed_units, error_code, retryable, now, job_id, current}, "job");
  if (!changed) return fail(changed.error());
  if (auto event = insert_history_event(conn, event_type, job_id, metadata.text(), now); !event) return event;
  return commit_transaction(*transaction);
}

// The WHERE clause holds the rules: the job must be running, and progress may neither fall nor
// pass the total. With 4 of 10 units stored, 4 and 10 are accepted, while 3 and 11 match no row.
Result<JobRecord> update_job_progress(Database& database, const std::string& job_id, std::int64_t completed_units) {
  if (completed_units < 0) return fail(validation_error("progress"));
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    auto changed =
        execute_one_row(**lock,
                        "UPDATE jobs SET completed_units = ?1, updated_at = ?2 "
                        "WHERE id = ?3 AND status = 'running' AND ?1 >= completed_units AND ?1 <= total_units",
                        {completed_units, now_ms(), job_id}, "progress");
    if (!changed) return fail(changed.error());
  }
  // The block above has released the lock by now, so the record returned may already include a
  // later change by another thread.
  return get_job(database, job_id);
}

Result<std::vector<JobRecord>> list_jobs(Database& database) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  // Running jobs come first, then queued ones, then the rest, so the limit of 500 cuts finished
  // jobs before active ones. Within a group the queue position decides and updated_at only breaks
  // ties. SQLite sorts NULL first, so a job without a queue row leads its group.
  auto statement = (*lock)->query(
      std::string(kJobColumns) +
      "WHERE NOT EXISTS (SELECT 1 FROM hidden_jobs WHERE hidden_jobs.job_id = jobs.id) "
      "ORDER BY CASE jobs.status WHEN 'running' THEN 0 WHEN 'queued' THEN 1 ELSE 2 END, "
      "job_queue_order.position ASC, jobs.updated_at DESC LIMIT 500");
  if (!statement) return fail(statement.error());
  return collect_rows(*statement, read_job);
}

// Both checks run under one lock, so no other holder of it can change things between them. Hidden
// jobs count as well.
Result<bool> has_active_work(Database& database) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto jobs = read_exists(**lock, "SELECT EXISTS(SELECT 1 FROM jobs WHERE status IN ('queued','running'))");
  if (!jobs) return fail(jobs.error());
  auto sessions =
      read_exists(**lock, "SELECT EXISTS(SELECT 1 FROM stt_sessions WHERE state IN ('recording','paused'))");
  if (!sessions) return fail(sessions.error());
  return *jobs || *sessions;
}

// Treats every running status as left over from an earlier run, so it must be called before any
// job is started; a live job would be marked as failed too. Payload and queue rows stay untouched,
// which leaves load_job_payload able to supply the request again.
Result<std::int64_t> recover_interrupted_jobs(Database& database) {
  const std::int64_t now = now_ms();
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  // The ids are collected before the loop starts, because the updates change the very status this
  // query selects on. One call handles at most 500 jobs, longest untouched first.
  auto statement = conn.query("SELECT id FROM jobs WHERE status = 'running' ORDER BY updated_at LIMIT 500");
  if (!statement) return fail(statement.error());
  auto ids = map_id_rows(*statement);
  if (!ids) return fail(ids.error());
  for (const std::string& id : *ids) {
    auto changed = conn.execute(
        "UPDATE jobs SET status = 'failed', error_code = 'app_interrupted', retryable = 1, updated_at = ?1 "
        "WHERE id = ?2 AND status = 'running'",
        {now, id});
    if (!changed) return fail(changed.error());
    auto event = insert_history_event(conn, "job_recovered_as_failed", id, "{\"retryable\":\"true\"}", now);
    if (!event) return fail(event.error());
  }
  if (auto committed = commit_transaction(*transaction); !committed) return fail(committed.error());
  return static_cast<std::int64_t>(ids->size());
}

}  // namespace taliven
