// The job-queue commands over the job tables and the history. The status rules themselves
// (transition_job_status) and the job listings are the database's; running jobs are the worker's.
#include "synthesis/job_queue_commands.h"

#include "application/ids.h"
#include "application/json_writer.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "platform/shell/shell.h"
#include "records/answer_records.h"
#include "records/command_argument.h"
#include "synthesis/job_worker.h"

namespace taliven {

namespace {

constexpr const char* kSetQueuePosition =
    "UPDATE job_queue_order SET position = ?1, updated_at = ?2 WHERE job_id = ?3";
constexpr const char* kQueuedPosition =
    "SELECT job_queue_order.position FROM job_queue_order JOIN jobs ON jobs.id = job_queue_order.job_id "
    "WHERE jobs.id = ?1 AND jobs.status = 'queued'";
// Neighbours are queued jobs only: running or finished jobs between two queued ones are stepped over.
constexpr const char* kNeighbourAbove =
    "SELECT job_queue_order.job_id, job_queue_order.position FROM job_queue_order "
    "JOIN jobs ON jobs.id = job_queue_order.job_id WHERE jobs.status = 'queued' AND job_queue_order.position < ?1 "
    "ORDER BY job_queue_order.position DESC LIMIT 1";
constexpr const char* kNeighbourBelow =
    "SELECT job_queue_order.job_id, job_queue_order.position FROM job_queue_order "
    "JOIN jobs ON jobs.id = job_queue_order.job_id WHERE jobs.status = 'queued' AND job_queue_order.position > ?1 "
    "ORDER BY job_queue_order.position ASC LIMIT 1";

AppError job_not_retryable_error() {
  return AppError{kCodeJobNotRetryable, kMessageValidation, false, std::nullopt, nullptr};
}

// A metadata object of one text value.
std::string one_entry_metadata(std::string_view key, std::string_view value) {
  JsonWriter w;
  w.begin_object();
  w.key(key).string(value);
  w.end_object();
  return w.take();
}

void answer_job_list(Invoke& invoke, const Result<std::vector<JobRecord>>& jobs) {
  if (!jobs) return answer_app_error(invoke, jobs.error());
  JsonWriter out;
  write_job_list(out, *jobs);
  answer_record(invoke, out.take());
}

// Reads the stored record, tells the page, answers it.
Result<JobRecord> read_back_and_emit(Shell& shell, Database& database, const std::string& job_id) {
  auto job = get_job(database, job_id);
  if (!job) return fail(job.error());
  emit_job_progress(shell.emitter(), *job);
  return job;
}

}  // namespace

Result<JobRecord> cancel_job(Shell& shell, AppState& state, const std::string& job_id) {
  // A poisoned flag map refuses before anything changes.
  if (state.cancellation_flags.poisoned()) return fail(lock_error(kCodeJobLockFailed));
  if (state.database == nullptr) return fail(database_error());
  Database& database = *state.database;
  // The status changes before the flag goes up: a flag raised for a change that then failed would stop the
  // worker's job without a word to its row, which would say "running" until the next start.
  if (auto ok = transition_job_status(database, job_id, {JobStatus::queued, JobStatus::running},
                                      JobStatus::cancelled, 0, std::nullopt, false);
      !ok) {
    return fail(ok.error());
  }
  // Only the job the worker runs has a flag. Should the map have been poisoned since the check above, the job
  // runs to its end, and the worker's own status changes, guarded by "running", leave "cancelled" standing.
  (void)set_cancel_flag(state.cancellation_flags, job_id, kCodeJobLockFailed);
  return read_back_and_emit(shell, database, job_id);
}

Result<JobRecord> retry_job(Shell& shell, AppState& state, const std::string& job_id) {
  if (state.database == nullptr) return fail(database_error());
  Database& database = *state.database;
  auto job = get_job(database, job_id);
  if (!job) return fail(job.error());
  if (job->status != JobStatus::failed || !job->retryable) return fail(job_not_retryable_error());
  if (auto payload = load_job_payload(database, job_id); !payload) return fail(payload.error());

  const std::int64_t now = now_ms();
  const std::int64_t retry_count = job->retry_count + 1;
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    Connection& conn = **lock;
    auto transaction = begin_transaction(conn);
    if (!transaction) return fail(transaction.error());
    // After every queue row, whatever its job's status.
    auto position = next_queue_position(conn);
    if (!position) return fail(position.error());
    // Guarded by what was read above: a job changed in between is refused, not overwritten.
    auto changed = execute_one_row(
        conn,
        "UPDATE jobs SET status = 'queued', completed_units = 0, error_code = NULL, retryable = 0, "
        "retry_count = retry_count + 1, updated_at = ?1 WHERE id = ?2 AND status = 'failed' AND retryable = 1",
        {now, job_id}, "job");
    if (!changed) return fail(changed.error());
    auto moved = conn.execute(kSetQueuePosition, {*position, now, job_id});
    if (!moved) return fail(moved.error());
    auto event = insert_history_event(conn, "job_retried", job_id,
                                      one_entry_metadata("retryCount", i64_to_text(retry_count)), now);
    if (!event) return fail(event.error());
    if (auto committed = commit_transaction(*transaction); !committed) return fail(committed.error());
  }
  auto stored = read_back_and_emit(shell, database, job_id);
  // The job is back in the queue whatever the read-back answered, so the worker starts either way.
  ensure_job_worker(shell);
  return stored;
}

Result<std::vector<JobRecord>> move_job(AppState& state, const std::string& job_id, MoveDirection direction) {
  if (state.database == nullptr) return fail(database_error());
  Database& database = *state.database;
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    Connection& conn = **lock;
    auto transaction = begin_transaction(conn);
    if (!transaction) return fail(transaction.error());

    auto own = conn.query(kQueuedPosition, {job_id});
    if (!own) return fail(own.error());
    auto has_own = own->step();
    if (!has_own) return fail(has_own.error());
    if (!*has_own) return fail(validation_error("job"));
    auto position = own->row().i64(0);
    if (!position) return fail(position.error());

    auto neighbour =
        conn.query(direction == MoveDirection::up ? kNeighbourAbove : kNeighbourBelow, {*position});
    if (!neighbour) return fail(neighbour.error());
    auto has_neighbour = neighbour->step();
    if (!has_neighbour) return fail(has_neighbour.error());
    if (*has_neighbour) {
      auto other_id = neighbour->row().text(0);
      auto other_position = neighbour->row().i64(1);
      if (!other_id) return fail(other_id.error());
      if (!other_position) return fail(other_position.error());
      const std::int64_t now = now_ms();
      auto first = conn.execute(kSetQueuePosition, {*other_position, now, job_id});
      if (!first) return fail(first.error());
      auto second = conn.execute(kSetQueuePosition, {*position, now, *other_id});
      if (!second) return fail(second.error());
      auto event = insert_history_event(conn, "job_reordered", job_id,
                                        one_entry_metadata("direction", to_text(direction)), now);
      if (!event) return fail(event.error());
    }
    // Moving the first queued job up or the last one down commits nothing changed.
    if (auto committed = commit_transaction(*transaction); !committed) return fail(committed.error());
  }
  return list_jobs(database);
}

Result<std::vector<JobRecord>> clear_completed_jobs(AppState& state) {
  if (state.database == nullptr) return fail(database_error());
  Database& database = *state.database;
  const std::int64_t now = now_ms();
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    Connection& conn = **lock;
    auto transaction = begin_transaction(conn);
    if (!transaction) return fail(transaction.error());
    // Jobs hidden before are ignored, so the count holds only the newly hidden ones. Nothing is deleted.
    auto hidden = conn.execute(
        "INSERT OR IGNORE INTO hidden_jobs(job_id, hidden_at) "
        "SELECT id, ?1 FROM jobs WHERE status IN ('completed', 'cancelled')",
        {now});
    if (!hidden) return fail(hidden.error());
    if (*hidden > 0) {
      auto event = insert_history_event(conn, "completed_jobs_cleared", std::nullopt,
                                        one_entry_metadata("count", i64_to_text(*hidden)), now);
      if (!event) return fail(event.error());
    }
    if (auto committed = commit_transaction(*transaction); !committed) return fail(committed.error());
  }
  return list_jobs(database);
}

// ---- the commands ----

void cancel_job_command(Invoke invoke) {
  auto request = parse_id_request("cancel_job", invoke);
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = app_state_or_refuse(invoke, "cancel_job");
  if (state == nullptr) return;
  answer_result(invoke, cancel_job(*invoke.shell, *state, request->id));
}

void retry_job_command(Invoke invoke) {
  auto request = parse_id_request("retry_job", invoke);
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = app_state_or_refuse(invoke, "retry_job");
  if (state == nullptr) return;
  answer_result(invoke, retry_job(*invoke.shell, *state, request->id));
}

void move_job_command(Invoke invoke) {
  auto request = read_argument(request_argument("move_job", invoke.arguments), &deserialize_move_job_request);
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = app_state_or_refuse(invoke, "move_job");
  if (state == nullptr) return;
  answer_job_list(invoke, move_job(*state, request->id, request->direction));
}

void clear_completed_jobs_command(Invoke invoke) {
  AppState* state = app_state_or_refuse(invoke, "clear_completed_jobs");
  if (state == nullptr) return;
  answer_job_list(invoke, clear_completed_jobs(*state));
}

}  // namespace taliven
