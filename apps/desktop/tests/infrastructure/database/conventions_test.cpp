// The conventions every repository relies on: type-checked columns, exact parameter counts, one
// statement per prepare, transactions that roll back when abandoned, the poisonable lock, value texts.
#include <atomic>
#include <limits>
#include <thread>

#include "db_fixture.h"

namespace taliven::testing {
namespace {

// Checks the rules that database code leans on, working on one migrated database per test and, for
// the value texts, on plain functions. Results are compared through describe, which reduces a
// Result to "ok" or its error code. Database tests take lock_database themselves and reach the
// connection through the guard. The fixture's exec and scalar take the same lock, so a test ends
// its own lock's block before calling them.
class Conventions : public DbFixture {};

TEST_F(Conventions, ColumnReadersRefuseAnotherStoredType) {
  auto lock = lock_database(db_);
  // One column per SQLite storage class, in order: text, integer, null, real, blob. SQLite's own
  // column functions would convert, giving '7' for the integer, so the readers have to look at the
  // stored type first.
  auto st = (*lock)->query("SELECT 'text', 7, NULL, 2.5, x'00'");
  ASSERT_TRUE(st->step().value());
  Row row = st->row();
  struct Case {
    std::string name;
    bool ok;
  };
  // A refusal is written as a negated has_value, so ok is true for correct behaviour in all rows.
  // Two crossings are allowed: integer read as flag and integer read as real. NULL passes through
  // optional_text but not through text. Index 5 is one past the last column.
  const std::vector<Case> cases = {
      {"text as text", row.text(0).has_value()},
      {"integer as text", !row.text(1).has_value()},
      {"null as text", !row.text(2).has_value()},
      {"null as optional text", row.optional_text(2).has_value() && !*row.optional_text(2)},
      {"blob as optional text", !row.optional_text(4).has_value()},
      {"text as integer", !row.i64(0).has_value()},
      {"real as integer", !row.i64(3).has_value()},
      {"integer as flag", row.flag(1).value_or(false)},
      {"null as integer", !row.i64(2).has_value()},
      {"integer as real", row.f64(1).value_or(0) == 7.0},
      {"text as real", !row.f64(0).has_value()},
      {"column past the end", !row.text(5).has_value()},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.ok) << c.name;
  EXPECT_EQ(describe(row.i64(0)), "database_operation_failed");
}

TEST_F(Conventions, ParameterCountMustMatch) {
  auto lock = lock_database(db_);
  Connection& conn = **lock;
  // SQLite itself would treat an unbound ?2 as NULL, so a short list has to be refused by the
  // count.
  EXPECT_EQ(describe(conn.query("SELECT ?1, ?2", {1})), "database_operation_failed");
  EXPECT_EQ(describe(conn.query("SELECT ?1", {1, 2})), "database_operation_failed");
  EXPECT_EQ(describe(conn.query("SELECT ?1 + ?1", {1})), "ok");  // one number used twice is one parameter
  auto no_params = conn.query("SELECT 'a'");
  EXPECT_EQ(first_row_text(*no_params).value(), "a");
  // prepare succeeds with nothing bound; the missing value is reported when the statement is read.
  auto with_params = conn.prepare("SELECT ?1");
  EXPECT_EQ(describe(first_row_text(*with_params)), "database_operation_failed");
}

TEST_F(Conventions, PrepareRefusesASecondStatement) {
  auto lock = lock_database(db_);
  // SQLite compiles the first statement and hands back the rest as a tail, so without this check
  // the DELETE would be dropped silently.
  EXPECT_EQ(describe((*lock)->prepare("SELECT 1; DELETE FROM projects")), "database_operation_failed");
  EXPECT_EQ(describe((*lock)->prepare("SELECT 1; ")), "ok");
}

TEST_F(Conventions, AbandonedTransactionLeavesNoTrace) {
  {
    auto lock = lock_database(db_);
    // Declared after the lock and so destroyed before it: the rollback runs while the connection
    // is still held.
    auto tx = begin_transaction(**lock);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*lock)->execute("INSERT INTO app_settings VALUES ('a', '{}', 1)"));
    // The second write fails (NOT NULL), so the operation gives up and its first write must vanish.
    EXPECT_FALSE((*lock)->execute("INSERT INTO app_settings VALUES ('b', NULL, 1)"));
  }
  // A NOT NULL error undoes just its own statement, so the first row is gone because the
  // transaction object rolled back.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_settings"), 0);
  {
    auto lock = lock_database(db_);
    auto tx = begin_transaction(**lock);
    ASSERT_TRUE((*lock)->execute("INSERT INTO app_settings VALUES ('a', '{}', 1)"));
    ASSERT_TRUE(commit_transaction(*tx));
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_settings"), 1);
}

TEST_F(Conventions, FailedCommitIsRolledBackAndReported) {
  // The deferred reference is checked at COMMIT, so the insert below succeeds and the commit is
  // what fails. SQLite keeps the transaction open after that, which is why an explicit rollback is
  // needed.
  exec("CREATE TABLE parent (id TEXT PRIMARY KEY);"
       "CREATE TABLE child (parent_id TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  {
    auto lock = lock_database(db_);
    auto tx = begin_transaction(**lock);
    ASSERT_TRUE((*lock)->execute("INSERT INTO child VALUES ('missing')"));
    EXPECT_EQ(describe(commit_transaction(*tx)), "database_operation_failed");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM child"), 0);
  EXPECT_TRUE(try_exec("BEGIN DEFERRED; COMMIT;"));  // no transaction was left open
}

TEST_F(Conventions, LockWaitsForItsHolderAndPoisonsWhenTheHolderFails) {
  // 0 is the start, 1 means the holder has the lock, 3 tells it to let go.
  std::atomic<int> step{0};
  std::thread holder([&] {
    auto lock = lock_database(db_);
    step = 1;
    while (step == 1) std::this_thread::yield();
  });
  while (step != 1) std::this_thread::yield();
  std::thread waiter([&] {
    auto lock = lock_database(db_);
    EXPECT_EQ(step.load(), 3);  // only after the holder let go
  });
  // Gives the waiter time to reach the lock; a late waiter would still read 3, so the pause cannot
  // cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  step = 3;
  holder.join();
  waiter.join();

  std::thread failing([&] {
    // The exception unwinds through the guard, which poisons the lock. It must be caught here, as
    // one leaving a thread function ends the process.
    try {
      auto lock = lock_database(db_);
      throw std::runtime_error("fatal while holding the lock");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  // The second attempt shows that a refused lock does not clear the poison.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto lock = lock_database(db_);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), (AppError{"database_lock_failed", "error.generic", true, std::nullopt, nullptr}));
  }
  auto page = list_history_page(db_, std::nullopt, 10);
  EXPECT_EQ(describe(page), "database_lock_failed");
}

TEST(ValueTexts, NumbersFlagsAndEnumerations) {
  EXPECT_EQ(i64_to_text(0), "0");
  EXPECT_EQ(i64_to_text(-42), "-42");
  // The minimum has no positive counterpart in 64 bits, so a conversion that negates first would
  // overflow.
  EXPECT_EQ(i64_to_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(bool_to_text(true), "true");
  EXPECT_EQ(bool_to_text(false), "false");
  const std::vector<std::pair<std::string, std::string>> statuses = {
      {"active", "ok"}, {"archived", "ok"}, {"trashed", "ok"},
      {"Active", "database_enum_invalid"}, {"active ", "database_enum_invalid"}, {"", "database_enum_invalid"},
  };
  for (const auto& [text, expected] : statuses) EXPECT_EQ(describe(read_project_status(text)), expected) << text;
  EXPECT_FALSE(database_enum_error().retryable);
  EXPECT_EQ(describe(read_project_type("stt_import")), "ok");
  EXPECT_EQ(describe(read_project_type("stt")), "database_enum_invalid");
}

TEST_F(Conventions, JobRowsParseTheirThreeEnumerations) {
  exec("INSERT INTO jobs(id, label, kind, status, engine_location, effective_settings_json, created_at, updated_at, "
       "error_code, retryable) VALUES ('j', 'J', 'export', 'failed', 'cloud', '{}', 1, 9, 'boom', 1);");
  auto lock = lock_database(db_);
  // Row readers go by column index, so this order matters; the literal 0 fills the twelfth place,
  // before updated_at.
  const char* select =
      "SELECT id, project_id, label, kind, status, engine_location, completed_units, total_units, error_code, "
      "retryable, retry_count, 0, updated_at FROM jobs";
  auto st = (*lock)->query(select);
  ASSERT_TRUE(st->step().value());
  auto row = read_job_row(st->row());
  ASSERT_TRUE(row.has_value());
  auto job = parse_job_row(*row);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->kind, JobKind::export_);
  EXPECT_EQ(job->status, JobStatus::failed);
  EXPECT_EQ(job->engine_location, EngineLocation::cloud);
  EXPECT_EQ(job->error_code, "boom");
  EXPECT_TRUE(job->retryable);
  EXPECT_EQ(job->updated_at, 9);
  JobRow broken = *row;
  // Changed in the copy in memory: read_job_row keeps the enumerations as text, and parse_job_row
  // is the step that rejects an unknown one.
  broken.engine_location = "remote";
  EXPECT_EQ(describe(parse_job_row(broken)), "database_enum_invalid");
}

}  // namespace
}  // namespace taliven::testing
