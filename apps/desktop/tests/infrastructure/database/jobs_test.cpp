// The durable job queue against a real file: payloads, queue positions, the status rules with their events
// (a lost race included), progress bounds, listing order and start-up recovery; and the job-progress event.
#include <sqlite3.h>

#include "db_fixture.h"
#include "ipc/events.h"
#include "platform/shell/shell.h"
#include "records/answer_records.h"

namespace taliven::testing {
namespace {

// Drives the job queue from enqueueing to recovery and checks both the stored row and the history
// events left behind. A job is built from the two samples, stored by enqueue_synthesis_job, moved
// on by transition_job_status or update_job_progress, and read back with get_job or list_jobs.
// Tests that need another starting point write the status or the rows with raw SQL, which adds no
// event. The race test has a second connection change the job in the middle of a transition, and
// the last test checks what is sent to the window.
SynthesisRequest sample_request() {
  SynthesisRequest request;
  request.project_id = "p";
  request.text = "Hello \"world\"";
  request.voice_id = "voice";
  request.engine_id = "windows-native-tts";
  return request;
}

// The project must be the one SetUp inserts, or the foreign key refuses the job. Three units in
// total set the upper bound in the progress test.
JobRecord sample_job(const std::string& id, std::int64_t updated_at = 100) {
  JobRecord job;
  job.id = id;
  job.project_id = "p";
  job.label = "Job " + id;
  job.status = JobStatus::queued;
  job.total_units = 3;
  job.updated_at = updated_at;
  return job;
}

class Jobs : public DbFixture {
 protected:
  // Runs after the constructor has migrated the file; without this project no sample job could be
  // stored.
  void SetUp() override { exec("INSERT INTO projects VALUES ('p', 'tts_document', 'T', 'active', 'en', 1, 1, NULL);"); }
  // ASSERT_TRUE returns from the function it stands in, so this has to be void, and a failure ends
  // the helper but not the calling test.
  void enqueue(const std::string& id, std::int64_t updated_at = 100) {
    ASSERT_TRUE(enqueue_synthesis_job(db_, sample_job(id, updated_at), "{}", sample_request()));
  }
  // Bypasses the transition rules: no event is written, and the queue position and updated_at stay
  // as they were.
  void set_status(const std::string& id, const std::string& status) {
    exec("UPDATE jobs SET status = '" + status + "' WHERE id = '" + id + "';");
  }
  // Gives "type metadata" per event in insertion order; rowid is used because events of one job
  // may carry equal times.
  std::vector<std::string> events(const std::string& id) {
    auto lock = lock_database(db_);
    auto st = (*lock)->query(
        "SELECT event_type || ' ' || safe_metadata_json FROM history_events WHERE entity_id = ?1 ORDER BY rowid", {id});
    return map_id_rows(*st).value();
  }
  // Packs status, completed units, error code and retryability into one text, such as "failed 2
  // boom retryable", with "-" for no error code. A job that can't be read gives its error instead.
  std::string job_state(const std::string& id) {
    auto job = get_job(db_, id);
    if (!job) return describe(job.error());
    return std::string(to_text(job->status)) + " " + std::to_string(job->completed_units) + " " +
           job->error_code.value_or("-") + " " + (job->retryable ? "retryable" : "final");
  }
};

TEST_F(Jobs, EnqueueStoresRowPayloadPositionAndEvent) {
  enqueue("a");
  EXPECT_EQ(get_job(db_, "a")->queue_position, 0);
  // A finished job keeps its place in the queue table, so the next one gets position 1, not 0
  // again.
  set_status("a", "completed");
  enqueue("b");
  EXPECT_EQ(get_job(db_, "b")->queue_position, 1);
  EXPECT_EQ(events("a"), (std::vector<std::string>{"job_queued {\"kind\":\"tts_synthesis\",\"location\":\"local\"}"}));
  EXPECT_EQ(text("SELECT created_at || ' ' || updated_at || ' ' || retry_count || ' ' || effective_settings_json "
                 "FROM jobs WHERE id = 'a'"),
            "100 100 0 {}");
  auto payload = text("SELECT payload_json FROM job_inputs WHERE job_id = 'b'").value();
  // Pins the start of the text, and with it the key order and the camel-case names, without fixing
  // the entire payload.
  EXPECT_EQ(payload.rfind("{\"kind\":\"tts_synthesis\",\"request\":{\"projectId\":\"p\"", 0), 0u) << payload;
  // Unset fields are written out as null or an empty list, not left out.
  EXPECT_NE(payload.find("\"style\":null"), std::string::npos);
  EXPECT_NE(payload.find("\"voiceEffect\":null"), std::string::npos);
  EXPECT_NE(payload.find("\"textEffects\":[]"), std::string::npos);
  EXPECT_EQ(load_job_payload(db_, "b").value(), sample_request());
}

TEST_F(Jobs, FailedEnqueueLeavesNothing) {
  JobRecord job = sample_job("x");
  // No such project exists, so the foreign key fails the enqueue. A successful one writes to all
  // four tables below, so a row in any of them would mean the work was not one transaction.
  job.project_id = "missing";
  EXPECT_EQ(describe(enqueue_synthesis_job(db_, job, "{}", sample_request())), "database_operation_failed");
  for (const char* table : {"jobs", "job_inputs", "job_queue_order", "history_events"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

TEST_F(Jobs, StoredPayloadForms) {
  const std::string request = serialize_synthesis_request(sample_request());
  // Either key order, unknown extra keys, surrounding whitespace and a two-element array are all
  // accepted. A wrong or repeated kind, a missing or empty request, and text after the value are
  // not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"request\":" + request + ",\"kind\":\"tts_synthesis\"}", "ok"},
      {"{\"kind\":\"tts_synthesis\",\"extra\":[1,2],\"request\":" + request + "}", "ok"},
      {"[\"tts_synthesis\"," + request + "]", "ok"},
      {" {\"kind\":\"tts_synthesis\",\"request\":" + request + "} \n", "ok"},
      {"{\"kind\":\"export\",\"request\":" + request + "}", "job_payload_invalid"},
      {"{\"kind\":\"tts_synthesis\",\"kind\":\"tts_synthesis\",\"request\":" + request + "}", "job_payload_invalid"},
      {"{\"kind\":\"tts_synthesis\"}", "job_payload_invalid"},
      {"{\"kind\":\"tts_synthesis\",\"request\":" + request + "} x", "job_payload_invalid"},
      {"[\"tts_synthesis\"]", "job_payload_invalid"},
      {"{\"kind\":\"tts_synthesis\",\"request\":{}}", "job_payload_invalid"},
  };
  enqueue("a");
  for (const auto& [payload, expected] : cases) {
    {
      // The block frees the lock before load_job_payload takes it.
      auto lock = lock_database(db_);
      ASSERT_TRUE((*lock)->execute("UPDATE job_inputs SET payload_json = ?1", {payload}));
    }
    auto loaded = load_job_payload(db_, "a");
    EXPECT_EQ(describe(loaded), expected) << payload;
    if (loaded) {
      EXPECT_EQ(*loaded, sample_request());
    }
  }
  // A missing payload row has its own code, apart from one that can't be parsed.
  exec("DELETE FROM job_inputs;");
  EXPECT_EQ(describe(load_job_payload(db_, "a")), "job_payload_missing");
}

TEST_F(Jobs, StatusTransitionTable) {
  struct Case {
    std::string from;
    // The statuses the caller accepts as a starting point; the stored status has to be among them.
    std::vector<JobStatus> allowed;
    JobStatus target;
    std::string expected;  // result, then the stored state
    std::string event;     // the one event written, or "" for none
  };
  using S = JobStatus;
  // All cases pass 2 completed units, so a success shows 2 and a refusal still shows the 0 from
  // enqueueing. In the last row queued is in the allowed list and the move is refused even so: the
  // list does not override the rule about which moves exist.
  const std::vector<Case> cases = {
      {"queued", {S::queued}, S::running, "ok running 2 - final", "job_started"},
      {"queued", {S::queued}, S::failed, "ok failed 2 boom retryable", "job_failed"},
      {"running", {S::running}, S::completed, "ok completed 2 - final", "job_completed"},
      {"running", {S::running}, S::failed, "ok failed 2 boom retryable", "job_failed"},
      {"queued", {S::queued, S::running}, S::cancelled, "ok cancelled 2 - final", "job_cancelled"},
      {"running", {S::queued, S::running}, S::cancelled, "ok cancelled 2 - final", "job_cancelled"},
      {"completed", {S::queued, S::running}, S::cancelled, "invalid_job_transition completed 0 - final", ""},
      {"cancelled", {S::running}, S::completed, "invalid_job_transition cancelled 0 - final", ""},
      {"queued", {S::queued}, S::queued, "invalid_job_transition queued 0 - final", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new job per case keeps the events of one case out of the next.
    const std::string id = "job" + std::to_string(n++);
    enqueue(id);
    set_status(id, c.from);
    // Just the failed target carries an error code and the retryable flag; the others pass none
    // and false.
    const bool failing = c.target == S::failed;
    auto result = transition_job_status(db_, id, c.allowed, c.target, 2,
                                        failing ? std::optional<std::string>("boom") : std::nullopt, failing);
    EXPECT_EQ(describe(result) + " " + job_state(id), c.expected) << id;
    auto written = events(id);
    written.erase(written.begin());  // job_queued
    if (c.event.empty()) {
      EXPECT_TRUE(written.empty()) << id;
    } else {
      EXPECT_EQ(written, (std::vector<std::string>{c.event + " {\"completedUnits\":\"2\",\"retryable\":\"" +
                                                   (failing ? "true" : "false") + "\"}"}))
          << id;
    }
  }
  // An unknown id is a validation error, distinct from a move that the rules refuse.
  EXPECT_EQ(describe(transition_job_status(db_, "missing", {S::queued}, S::running, 0, std::nullopt, false)),
            "validation_failed:job");
}

// Another writer changes the job after the transition read its status and before it writes.
struct RaceHook {
  // A second connection to the same file; it carries no trace, so its own statements don't call
  // the hook again.
  Connection* other = nullptr;
  // Cleared on first use, so the competing change happens once.
  bool armed = true;
};

// SQLite calls this as a statement starts on the traced connection; for this trace type the last
// argument is the SQL text.
int run_competing_transition(unsigned type, void* context, void*, void* sql) {
  auto* hook = static_cast<RaceHook*>(context);
  if (type != SQLITE_TRACE_STMT || !hook->armed) return 0;
  // This is the text begin_transaction sends, after the transition has read the status. A deferred
  // BEGIN holds no lock yet, so the other connection can write and commit before the transition's
  // own update.
  if (std::string_view(static_cast<const char*>(sql)) != "BEGIN DEFERRED") return 0;
  hook->armed = false;
  auto tx = begin_transaction(*hook->other);
  (void)hook->other->execute("UPDATE jobs SET status = 'running' WHERE id = 'a' AND status = 'queued'");
  (void)insert_history_event(*hook->other, "job_started", std::string("a"), "{}", 1);
  (void)commit_transaction(*tx);
  return 0;
}

TEST_F(Jobs, TransitionThatLosesARaceFailsAndWritesNoEvent) {
  enqueue("a");
  Connection other = open_connection(path_.string(), SQLITE_OPEN_READWRITE).value();
  // SQLite keeps the bare pointer to this, so the hook has to outlive the trace.
  RaceHook hook{&other};
  {
    auto lock = lock_database(db_);
    // The lock is released again at the end of the block, since the transition takes it itself.
    sqlite3_trace_v2((*lock)->handle(), SQLITE_TRACE_STMT, run_competing_transition, &hook);
  }
  auto result = transition_job_status(db_, "a", {JobStatus::queued}, JobStatus::cancelled, 0, std::nullopt, false);
  {
    auto lock = lock_database(db_);
    // Removes the trace while the hook still exists and before other helpers use the connection.
    sqlite3_trace_v2((*lock)->handle(), 0, nullptr, nullptr);
  }
  // Shows that the race took place; without it the test could pass with nothing having competed.
  EXPECT_FALSE(hook.armed);
  // This is the code an unknown id gets, not invalid_job_transition: the status was fine when
  // read, but the update found no queued row.
  EXPECT_EQ(describe(result), "validation_failed:job");
  EXPECT_EQ(job_state("a"), "running 0 - final");
  EXPECT_EQ(events("a").size(), 2u);  // queued, and the winner's start only
}

TEST_F(Jobs, ProgressBounds) {
  enqueue("a");
  EXPECT_EQ(describe(update_job_progress(db_, "a", 1)), "validation_failed:progress");  // still queued
  set_status("a", "running");
  // The total is 3 and the steps build on each other. After 2, repeating 2 is accepted, 1 would go
  // back, 4 exceeds the total and -1 is below zero; none of the refusals changes the row, so 3
  // still succeeds.
  const std::vector<std::pair<std::int64_t, std::string>> steps = {
      {0, "ok"}, {2, "ok"}, {2, "ok"}, {1, "validation_failed:progress"}, {4, "validation_failed:progress"},
      {-1, "validation_failed:progress"}, {3, "ok"},
  };
  for (const auto& [units, expected] : steps) {
    auto job = update_job_progress(db_, "a", units);
    EXPECT_EQ(describe(job), expected) << units;
    if (job) {
      EXPECT_EQ(job->completed_units, units);
    }
  }
  EXPECT_EQ(describe(update_job_progress(db_, "missing", 0)), "validation_failed:progress");
  // Just the event from enqueueing: progress leaves no history.
  EXPECT_EQ(events("a").size(), 1u);
}

TEST_F(Jobs, ListingOrderAndQueue) {
  // Positions run from 0 in this order, so done1 has 0, q1 1, run 2 and q2 3.
  enqueue("done1", 10);
  enqueue("q1", 20);
  enqueue("run", 30);
  enqueue("q2", 40);
  enqueue("hidden", 50);
  enqueue("loose", 60);
  set_status("done1", "completed");
  set_status("run", "running");
  set_status("hidden", "cancelled");
  exec("INSERT INTO hidden_jobs VALUES ('hidden', 1);"
       "UPDATE job_queue_order SET position = 9 WHERE job_id = 'q1';"  // moved to the end of the queue
       "DELETE FROM job_queue_order WHERE job_id = 'loose';");
  auto jobs = list_jobs(db_);
  ASSERT_TRUE(jobs.has_value());
  std::vector<std::string> order;
  for (auto& job : *jobs) order.push_back(job.id + ":" + std::to_string(job.queue_position));
  // Running comes first, then queued by position, then finished. The hidden job is left out, and
  // loose shows 0 because it has no queue row.
  EXPECT_EQ(order, (std::vector<std::string>{"run:2", "loose:0", "q2:3", "q1:9", "done1:0"}));
  // Starting work needs a queue row, so loose is missing here although the listing shows it as
  // queued.
  EXPECT_EQ(next_queued_jobs(db_).value(), (std::vector<std::string>{"q2", "q1"}));

  // The table's CHECK would reject an unknown location, so it is switched off just for this write.
  exec("PRAGMA ignore_check_constraints = ON; UPDATE jobs SET engine_location = 'remote' WHERE id = 'done1';"
       "PRAGMA ignore_check_constraints = OFF;");
  // One row with an unknown enumeration text fails the whole listing.
  EXPECT_EQ(describe(list_jobs(db_)), "database_enum_invalid");
  EXPECT_EQ(describe(get_job(db_, "done1")), "database_enum_invalid");
}

TEST_F(Jobs, ActiveWorkCountsJobsAndOpenSessions) {
  EXPECT_FALSE(has_active_work(db_).value());
  // A paused session still counts as active until it is completed.
  exec("INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, raw_recording_enabled, created_at, "
       "updated_at) VALUES ('s', 'p', 'live', 'en', 'paused', 0, 1, 1);");
  EXPECT_TRUE(has_active_work(db_).value());
  exec("UPDATE stt_sessions SET state = 'completed';");
  EXPECT_FALSE(has_active_work(db_).value());
  enqueue("a");
  // Hiding a job affects the listing, not whether there is work to do.
  exec("INSERT INTO hidden_jobs VALUES ('a', 1);");
  EXPECT_TRUE(has_active_work(db_).value());
}

TEST_F(Jobs, RecoveryFailsAtMost500RunningJobsOldestFirst) {
  std::string sql;
  // One job more than a single run handles, with times from 1000 to 1500, so r0 is the oldest and
  // r500 the one left over.
  for (int i = 0; i < 501; ++i) {
    sql += "INSERT INTO jobs(id, label, kind, status, engine_location, completed_units, total_units, "
           "effective_settings_json, created_at, updated_at) VALUES ('r" + std::to_string(i) +
           "', 'J', 'tts_synthesis', 'running', 'local', 1, 3, '{}', 1, " + std::to_string(1000 + i) + ");";
  }
  exec(sql);
  EXPECT_EQ(recover_interrupted_jobs(db_).value(), 500);
  // Recovery keeps the completed units and marks the job as retryable.
  EXPECT_EQ(job_state("r0"), "failed 1 app_interrupted retryable");
  EXPECT_EQ(job_state("r500"), "running 1 - final");
  EXPECT_EQ(events("r0"), (std::vector<std::string>{"job_recovered_as_failed {\"retryable\":\"true\"}"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history_events"), 500);
  // Repeated calls work off the rest: 500, then 1, then 0.
  EXPECT_EQ(recover_interrupted_jobs(db_).value(), 1);
  EXPECT_EQ(recover_interrupted_jobs(db_).value(), 0);
}

// Keeps what it is given in memory, or throws before recording when fail_ is set.
class RecordingEmitter : public EventEmitter {
 public:
  void emit(const std::string& name, const std::string& payload_json) override {
    if (fail_) throw std::runtime_error("window gone");
    sent.emplace_back(name, payload_json);
  }
  std::vector<std::pair<std::string, std::string>> sent;
  bool fail_ = false;
};

TEST_F(Jobs, ProgressEventCarriesTheStoredRecord) {
  enqueue("a");
  // Cancelling first makes the stored status differ from the sample's, so the event must come from
  // the record read back.
  ASSERT_TRUE(transition_job_status(db_, "a", {JobStatus::queued, JobStatus::running}, JobStatus::cancelled, 0,
                                    std::nullopt, false));
  RecordingEmitter emitter;
  auto job = get_job(db_, "a").value();
  emit_job_progress(emitter, job);
  ASSERT_EQ(emitter.sent.size(), 1u);
  EXPECT_EQ(emitter.sent[0].first, "job-progress");
  EXPECT_EQ(emitter.sent[0].second, to_json(job));
  EXPECT_NE(emitter.sent[0].second.find("\"status\":\"cancelled\""), std::string::npos);
  // The emitter now throws, and the exception must be caught inside emit_job_progress or this test
  // fails.
  emitter.fail_ = true;
  emit_job_progress(emitter, job);  // a failing window is no failure of the caller
}

}  // namespace
}  // namespace taliven::testing
