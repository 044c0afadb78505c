// The job-queue commands through the command table on a real database: cancel of jobs in every status and
// the order of status change and flag, retry with its counts and queue position, moves at both ends and over
// jobs that are not queued, and hiding finished jobs twice.
#include <gtest/gtest.h>

#include <algorithm>

#include "application/app_error.h"
#include "job_worker_fixture.h"

namespace taliven {
namespace {

// The id is spliced into the JSON without escaping, so it must not contain quotes or backslashes.
std::string id_args(const std::string& id) { return R"({"request":{"id":")" + id + R"("}})"; }

std::string move_args(const std::string& id, const std::string& direction) {
  return R"({"request":{"id":")" + id + R"(","direction":")" + direction + R"("}})";
}

// Refusals are compared as whole serialized errors, so a changed message key, retry flag or detail
// fails a test just as a changed code does.
std::string error_json(const AppError& error) { return serialize_app_error(error); }

const AppError kInvalidTransition{"invalid_job_transition", kMessageGeneric, false, std::nullopt, nullptr};
const AppError kNotRetryable{"job_not_retryable", kMessageValidation, false, std::nullopt, nullptr};

class JobQueueCommands : public testing::WorkerFixture {
 protected:
  void TearDown() override {
    // Jobs left queued on purpose would keep the base fixture waiting for a worker that was never started.
    if (!state->job_worker_running.load()) {
      exec("UPDATE jobs SET status = 'cancelled' WHERE status IN ('queued', 'running')");
    }
    WorkerFixture::TearDown();
  }

  std::string queued_job(const std::string& text = "Hello.") { return enqueue(request_of(text)); }

  // Writes the row directly, past the commands, so the setup adds no history or progress events to
  // those a test counts. Arguments left out reset `completed_units` and `retryable` to zero.
  void set_status(const std::string& id, const std::string& status, int completed = 0, int retryable = 0) {
    exec("UPDATE jobs SET status = '" + status + "', completed_units = " + std::to_string(completed) +
         ", retryable = " + std::to_string(retryable) + " WHERE id = '" + id + "'");
  }

  std::string status_of(const std::string& id) {
    // A missing row gives an empty string, which matches no real status.
    return text("SELECT status FROM jobs WHERE id = ?1", {id}).value_or("");
  }

  std::int64_t history_count(const std::string& type) {
    return scalar("SELECT COUNT(*) FROM history_events WHERE event_type = ?1", {type});
  }

  // Ids of queued jobs in queue order.
  std::vector<std::string> queue_order() {
    std::vector<std::string> ids;
    // The lock is held until the function returns, so the rows are read under it as well. A failed
    // query yields an empty list and shows up as a wrong order in the caller.
    auto lock = lock_database(*database);
    auto st = (*lock)->query(
        "SELECT jobs.id FROM jobs JOIN job_queue_order ON job_queue_order.job_id = jobs.id "
        "WHERE jobs.status = 'queued' ORDER BY job_queue_order.position");
    if (st) ids = map_id_rows(*st).value_or(std::vector<std::string>{});
    return ids;
  }

  CallAnswer call(const std::string& command, const std::string& args = "") { return shell->call(command, args); }
};

TEST_F(JobQueueCommands, CancelByStatus) {
  struct Case {
    const char* status;
    int completed;
    bool with_flag;  // the worker would have registered one while running the job
    bool succeeds;
  };
  // The completed job has a flag too, although cancelling it is refused. That covers the flag
  // staying down after a refusal, and not just being raised after a success.
  const Case cases[] = {
      {"queued", 0, false, true},   {"running", 2, true, true},    {"completed", 1, true, false},
      {"failed", 0, false, false},  {"cancelled", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string id = queued_job("One. Two.");
    set_status(id, c.status, c.completed);
    CancelFlag flag;
    if (c.with_flag) flag = *register_cancel_flag(state->cancellation_flags, id, kCodeJobLockFailed);
    // Jobs and events of earlier turns stay in the database, so the loop compares against this
    // count instead of a fixed number.
    const std::int64_t cancelled_before = history_count("job_cancelled");

    CallAnswer a = call("cancel_job", id_args(id));
    if (c.succeeds) {
      ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
      EXPECT_EQ(testing::parse_progress(a.json), (testing::ProgressEvent{id, "cancelled", 0}));
      EXPECT_EQ(status_of(id), "cancelled");
      // Cancelling discards partial progress: the running case starts with 2 completed units and
      // must end with 0, in the row as in the answer and the event.
      EXPECT_EQ(scalar("SELECT completed_units FROM jobs WHERE id = ?1", {id}), 0);
      EXPECT_EQ(history_count("job_cancelled"), cancelled_before + 1);
      EXPECT_EQ(progress_events(id), (std::vector<testing::ProgressEvent>{{id, "cancelled", 0}}));
    } else {
      EXPECT_EQ(a.kind, CallAnswer::Kind::error);
      EXPECT_EQ(a.json, error_json(kInvalidTransition));
      EXPECT_EQ(status_of(id), c.status);
      EXPECT_EQ(history_count("job_cancelled"), cancelled_before);
      EXPECT_TRUE(progress_events(id).empty());
    }
    // Only a successful status change raises the flag.
    if (flag) {
      EXPECT_EQ(flag->load(), c.succeeds);
      (void)remove_cancel_flag(state->cancellation_flags, id, kCodeJobLockFailed);
    }
  }
  // An unknown id is a validation error on "job", not an invalid transition.
  CallAnswer missing = call("cancel_job", id_args("no-such-job"));
  EXPECT_EQ(missing.json, error_json(validation_error("job")));
}

TEST_F(JobQueueCommands, CancelLeavesTheFlagDownWhenTheStatusChangeFails) {
  const std::string id = queued_job();
  set_status(id, "running", 1);
  CancelFlag flag = *register_cancel_flag(state->cancellation_flags, id, kCodeJobLockFailed);
  // Makes the cancellation's history insert fail. The row must still say running afterwards, so
  // the status change may not survive without its event.
  exec("CREATE TRIGGER refuse_cancel BEFORE INSERT ON history_events WHEN NEW.event_type = 'job_cancelled' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  CallAnswer refused = call("cancel_job", id_args(id));
  EXPECT_EQ(refused.json, error_json(database_error()));
  // The worker goes on with a job whose row still says running, instead of stopping it behind the row's back.
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(status_of(id), "running");

  // The same call then succeeds on the same job, which shows that the refused attempt left nothing
  // behind that blocks a later one.
  exec("DROP TRIGGER refuse_cancel");
  CallAnswer cancelled = call("cancel_job", id_args(id));
  ASSERT_EQ(cancelled.kind, CallAnswer::Kind::ok) << cancelled.json;
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(status_of(id), "cancelled");
  (void)remove_cancel_flag(state->cancellation_flags, id, kCodeJobLockFailed);
}

TEST_F(JobQueueCommands, CancelWithAPoisonedFlagMapChangesNothing) {
  const std::string id = queued_job();
  {
    // The inner scope releases the lock before the command runs, since cancelling needs the same
    // map. The poison stays, and the command's own attempt to lock then fails.
    auto lock = state->cancellation_flags.lock(kCodeJobLockFailed);
    ASSERT_TRUE(lock.has_value());
    lock->poison();
  }
  CallAnswer a = call("cancel_job", id_args(id));
  EXPECT_EQ(a.json, error_json(lock_error(kCodeJobLockFailed)));
  // The flag map's failure must stop the cancellation before a status change is kept; otherwise a
  // job could be marked cancelled while its worker was never told.
  EXPECT_EQ(status_of(id), "queued");
}

TEST_F(JobQueueCommands, RetryRefusals) {
  struct Case {
    const char* name;
    const char* status;
    int retryable;
    const char* payload_change;  // SQL run on the job's payload, %s standing for the id; null: none
    AppError expected;
  };
  // The completed and queued rows are marked retryable on purpose, so their status alone has to
  // refuse them. The two payload cases are failed and retryable, and so get as far as reading the
  // payload.
  const Case cases[] = {
      {"failed for good", "failed", 0, nullptr, kNotRetryable},
      {"completed", "completed", 1, nullptr, kNotRetryable},
      {"queued", "queued", 1, nullptr, kNotRetryable},
      {"payload gone", "failed", 1, "DELETE FROM job_inputs WHERE job_id = '%s'",
       AppError{"job_payload_missing", kMessageGeneric, false, std::nullopt, nullptr}},
      {"payload unreadable", "failed", 1, "UPDATE job_inputs SET payload_json = 'not json' WHERE job_id = '%s'",
       AppError{"job_payload_invalid", kMessageGeneric, false, std::nullopt, nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = queued_job();
    set_status(id, c.status, 0, c.retryable);
    if (c.payload_change != nullptr) {
      std::string sql = c.payload_change;
      sql.replace(sql.find("%s"), 2, id);
      exec(sql);
    }
    CallAnswer a = call("retry_job", id_args(id));
    EXPECT_EQ(a.json, error_json(c.expected));
    EXPECT_EQ(status_of(id), c.status);
    // A refusal may not use up a retry, and the status above must be what it was before the call.
    EXPECT_EQ(scalar("SELECT retry_count FROM jobs WHERE id = ?1", {id}), 0);
  }
  EXPECT_EQ(call("retry_job", id_args("no-such-job")).json, error_json(validation_error("job")));
  EXPECT_EQ(history_count("job_retried"), 0);
  // Starting the worker belongs to a successful retry, so after all these refusals none may be
  // running.
  EXPECT_FALSE(state->job_worker_running.load());
}

TEST_F(JobQueueCommands, RetryRequeuesAtTheEndCountsAndStartsTheWorker) {
  const std::string retried = queued_job();
  // Queued after the job to be retried, so that in round one the end of the queue is not the place
  // that job already had. It is marked completed to keep the worker from running it.
  const std::string other = queued_job();
  set_status(other, "completed", 1);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // Puts the job back into a failed state for each round, with progress and an error code that
    // the retry has to clear. `retry_count` is left alone, so round two must reach 2.
    exec("UPDATE jobs SET status = 'failed', completed_units = 1, error_code = 'app_interrupted', retryable = 1 "
         "WHERE id = '" + retried + "'");
    // Read before the call, because the retry itself adds the new last position. With a highest
    // position of 2 the job must come back at 3.
    const std::int64_t end = scalar("SELECT MAX(position) + 1 FROM job_queue_order");

    CallAnswer a = call("retry_job", id_args(retried));
    ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
    // The answer is the row as the retry left it; the started worker may have taken the job since.
    for (const std::string& part :
         {std::string(R"("status":"queued")"), std::string(R"("completedUnits":0)"),
          std::string(R"("errorCode":null)"), std::string(R"("retryable":false)"),
          R"("retryCount":)" + std::to_string(round), R"("queuePosition":)" + std::to_string(end)}) {
      EXPECT_NE(a.json.find(part), std::string::npos) << part << " in " << a.json;
    }
    // The row id settles ties between events created at the same time. The count is a string in
    // this metadata, while the command's answer has it as a number.
    EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE event_type = 'job_retried' "
                   "ORDER BY created_at DESC, rowid DESC LIMIT 1"),
              R"({"retryCount":")" + std::to_string(round) + R"("})");
    // The worker must be done with the row before the next round overwrites it. That the job
    // reaches completed also proves that the retry started a worker.
    wait_for_idle_worker();
    EXPECT_EQ(status_of(retried), "completed");
  }
  EXPECT_EQ(history_count("job_retried"), 2);
}

TEST_F(JobQueueCommands, MoveSwapsWithQueuedNeighboursOnly) {
  const std::string a = queued_job(), b = queued_job(), c = queued_job(), d = queued_job();
  // The running job sits between b and d, so a move between those two has to pass over it.
  set_status(c, "running");
  struct Step {
    std::string id;
    const char* direction;
    std::vector<std::string> order_after;
    std::int64_t history_after;
  };
  // Each step starts from the order the one before it left. From a, b, d, moving b down swaps it
  // with d and gives a, d, b; moving it up restores the order; moving a down gives b, a, d.
  const Step steps[] = {
      {a, "up", {a, b, d}, 0},    // first queued job up: nothing changes
      {d, "down", {a, b, d}, 0},  // last queued job down: nothing changes
      {b, "down", {a, d, b}, 1},  // over the running job to the next queued one
      {b, "up", {a, b, d}, 2},
      {a, "down", {b, a, d}, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.direction) + " " + s.id.substr(0, 8));
    CallAnswer answer = call("move_job", move_args(s.id, s.direction));
    ASSERT_EQ(answer.kind, CallAnswer::Kind::ok) << answer.json;
    EXPECT_EQ(queue_order(), s.order_after);
    // The count is cumulative: moves that change nothing succeed but leave no event, so it is
    // still 0 after the first two steps.
    EXPECT_EQ(history_count("job_reordered"), s.history_after);
    // The answer is the job list: the running job first, then the queued ones in queue order.
    std::vector<std::size_t> places;
    for (const std::string& id : {c, s.order_after[0], s.order_after[1], s.order_after[2]}) {
      places.push_back(answer.json.find(R"("id":")" + id));
    }
    // A missing id has the place npos, the largest value. Sorting alone would accept it in last
    // place, hence the second condition.
    EXPECT_TRUE(std::is_sorted(places.begin(), places.end()) && places.back() != std::string::npos) << answer.json;
  }
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE event_type = 'job_reordered' "
                 "ORDER BY created_at DESC, rowid DESC LIMIT 1"),
            R"({"direction":"down"})");
  // A running job is refused with the same error as an unknown one, and neither attempt adds to
  // the history.
  for (const std::string& refused : {c, std::string("no-such-job")}) {
    EXPECT_EQ(call("move_job", move_args(refused, "up")).json, error_json(validation_error("job")));
  }
  EXPECT_EQ(history_count("job_reordered"), 3);
}

TEST_F(JobQueueCommands, ClearHidesFinishedJobsOnce) {
  // One job for each outcome: the completed and the cancelled one are to be hidden, the failed and
  // the queued one must stay in the list.
  const std::string completed = queued_job(), cancelled = queued_job(), failed = queued_job(), queued = queued_job();
  set_status(completed, "completed", 1);
  set_status(cancelled, "cancelled");
  set_status(failed, "failed");

  CallAnswer first = call("clear_completed_jobs");
  ASSERT_EQ(first.kind, CallAnswer::Kind::ok) << first.json;
  EXPECT_EQ(history_count("completed_jobs_cleared"), 1);
  // The event covers the whole sweep of two jobs, so it carries a count and no entity id.
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE event_type = 'completed_jobs_cleared'"),
            R"({"count":"2"})");
  EXPECT_EQ(text("SELECT entity_id FROM history_events WHERE event_type = 'completed_jobs_cleared'"), std::nullopt);

  // With nothing left to hide, the second call still succeeds and gives the same list, but writes
  // no second event.
  CallAnswer second = call("clear_completed_jobs");
  EXPECT_EQ(second.json, first.json);
  EXPECT_EQ(history_count("completed_jobs_cleared"), 1);
  for (const CallAnswer* answer : {&first, &second}) {
    EXPECT_NE(answer->json.find(queued), std::string::npos);
    EXPECT_NE(answer->json.find(failed), std::string::npos);
    EXPECT_EQ(answer->json.find(completed), std::string::npos);
    EXPECT_EQ(answer->json.find(cancelled), std::string::npos);
  }
  // Hidden, not deleted.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 4);
  // Two rows after two calls: the repeat adds no duplicates for jobs already hidden.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM hidden_jobs"), 2);
}

}  // namespace
}  // namespace taliven
