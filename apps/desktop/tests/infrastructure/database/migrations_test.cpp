// Opening and migrating: the schema a fresh file gets, partial and tampered migration records, and
// the pinned digests of the migration texts (an accidental edit of a released text must fail here).
#include <sqlite3.h>

#include <cstdio>

#include "db_fixture.h"

namespace taliven::testing {
namespace {

// Tests how a database file is brought to the current schema and when opening is refused. The
// fresh tests look at a file open_database has built from nothing. The partial ones first write a
// file through a raw connection, with apply_by_hand recording chosen versions, then close it and
// let open_database finish or fail. Two tests guard the migration texts themselves. The helpers
// read the records and the schema back, so that the state before and after can be compared.
struct MigrationRow {
  std::int64_t version;
  std::string checksum;
  std::int64_t applied_at;
};

// A failed query or step ends the loop like the end of the rows would, so callers check the number
// of rows they get.
std::vector<MigrationRow> migration_rows(Connection& conn) {
  std::vector<MigrationRow> rows;
  auto st = conn.query("SELECT version, checksum, applied_at FROM schema_migrations ORDER BY version");
  while (st && st->step().value_or(false)) {
    rows.push_back({st->row().i64(0).value(), st->row().text(1).value(), st->row().i64(2).value()});
  }
  return rows;
}

// Collects the first column of the rows as texts; the queries here also use it for table names and
// composed strings.
std::vector<std::string> names(Connection& conn, const std::string& sql) {
  auto st = conn.query(sql);
  return map_id_rows(*st).value();
}

// Indexes SQLite makes for itself have no SQL text, so their name stands in for the NULL. Sorting
// by name makes two snapshots comparable.
std::string schema_text(Connection& conn) {
  std::string all;
  for (auto& s : names(conn, "SELECT COALESCE(sql, name) FROM sqlite_master ORDER BY name")) all += s + "\n";
  return all;
}

// Opens the file without migrating it, creating it when missing, so a test can prepare or inspect
// a state that open_database would change.
Connection raw_connection(const std::filesystem::path& path) {
  return open_connection(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
}

// Applies the given built-in versions by hand and records them, as an older program would have.
void apply_by_hand(Connection& conn, const std::vector<int>& versions) {
  // The records table has to exist before a version can be entered. Foreign keys and the
  // synchronous setting belong to this connection, while the WAL mode stays with the file.
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; CREATE TABLE IF NOT EXISTS schema_migrations (version "
                                 "INTEGER PRIMARY KEY, checksum TEXT NOT NULL, applied_at INTEGER NOT NULL);"));
  for (int version : versions) {
    // Versions count from 1 and the list from 0, so version 3 is element 2.
    const Migration& m = builtin_migrations().at(version - 1);
    ASSERT_TRUE(conn.execute_batch(m.sql)) << version;
    // The genuine checksum makes open_database accept the row, and the time 1 lets tests tell it
    // from rows written by a real migration.
    ASSERT_TRUE(conn.execute("INSERT INTO schema_migrations VALUES (?1, ?2, 1)", {version, migration_checksum(m)}));
  }
}

TEST(Migrations, TextsKeepTheirPinnedDigests) {
  // Databases in use hold these digests in their records, and opening compares them. A changed
  // text would therefore make those files fail with migration_checksum_mismatch; a schema change
  // needs a new migration and a new line here.
  const std::vector<std::pair<int, std::string>> pinned = {
      {1, "ad05f8542dbf37bc2683d8584d8e5413a931ab7ff7e463cdbcb54572e2617462"},
      {2, "3b9a2c99149d9ce942faa98e42e1a876aa6e76c02ce6824106e0fb8fbda03660"},
      {3, "ba00834b3835c52036286fa2de5be7969521e097808455810eb65dff74c31412"},
      {4, "cd4e66f56529eaac06cb4b0f8be6d77561cf99a3404288a9e87e34c37c62411a"},
      {5, "d92a0b22333d8094ec48b509baa5d38a5879bab09cca86dff8877e2ad93129da"},
  };
  // Catches a migration added without a digest and keeps the index below within range.
  ASSERT_EQ(builtin_migrations().size(), pinned.size());
  for (const auto& [version, digest] : pinned) {
    const Migration& m = builtin_migrations().at(version - 1);
    EXPECT_EQ(m.version, version);
    EXPECT_EQ(migration_checksum(m), digest) << "migration " << version << " changed after release";
  }
}

TEST(Migrations, EmbeddedTextsAreTheCommittedFilesByteForByte) {
  // The order has to follow the built-in list, as the two are compared by index.
  const std::vector<std::string> files = {"0001_initial.sql", "0002_job_queue.sql", "0003_transcripts.sql",
                                          "0004_provider_profiles.sql", "0005_speakers.sql"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto file = std::filesystem::path(TALIVEN_SOURCE_DIR) / "apps/desktop/src/infrastructure/database/migrations" /
                files[i];
    EXPECT_EQ(read_text(file), builtin_migrations()[i].sql) << files[i];
    // Converted line endings would change the digests, so carriage returns are ruled out.
    EXPECT_EQ(builtin_migrations()[i].sql.find('\r'), std::string_view::npos) << files[i];
  }
}

class FreshDatabase : public DbFixture {};

TEST_F(FreshDatabase, HoldsEveryTableIndexAndMigrationRecord) {
  auto lock = lock_database(db_);
  Connection& conn = **lock;
  // The count includes schema_migrations itself.
  EXPECT_EQ(names(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").size(), 23u);
  // Leaves out the indexes SQLite adds for primary keys and unique columns.
  EXPECT_EQ(names(conn,
                  "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%' "
                  "ORDER BY name"),
            (std::vector<std::string>{"idx_history_created", "idx_job_queue_order_position", "idx_jobs_status_updated",
                                      "idx_projects_status_updated", "idx_provider_voice_cache_expiry",
                                      "idx_segments_session_position", "idx_segments_session_time",
                                      "idx_stt_bookmarks_session_position", "idx_stt_sessions_project_updated"}));
  auto journal = conn.query("PRAGMA journal_mode");
  EXPECT_EQ(first_row_text(*journal).value(), "wal");
  // SQLite sets foreign keys per connection, usually off by default, so this has to be asked on
  // the connection the program uses.
  auto fk = conn.query("PRAGMA foreign_keys");
  ASSERT_TRUE(fk->step().value());
  EXPECT_EQ(fk->row().i64(0).value(), 1);

  auto rows = migration_rows(conn);
  ASSERT_EQ(rows.size(), 5u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[i].checksum, migration_checksum(builtin_migrations()[i]));
    // Lower-case hex is part of the format, since checksums are compared letter by letter.
    EXPECT_EQ(rows[i].checksum.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(rows[i].checksum.size(), 64u);
    if (i > 0) {
      // Several migrations can finish within one tick of the clock, so equal times are allowed.
      EXPECT_GE(rows[i].applied_at, rows[i - 1].applied_at);
    }
  }
}

TEST_F(FreshDatabase, ColumnsComeInTheirDocumentedOrder) {
  // Inserts without a column list, such as those into projects and history_events in these tests,
  // depend on this order. A column placed in the middle would shift their values.
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"app_settings", "key value_json updated_at"},
      {"projects", "id project_type title status locale created_at updated_at deleted_at"},
      {"documents", "id project_id original_text normalized_text revision updated_at"},
      {"tts_blocks", "id project_id position text engine_id voice_id settings_json"},
      {"stt_sessions",
       "id project_id source_kind locale state recovery_manifest_path raw_recording_enabled created_at updated_at "
       "engine_id input_device_id elapsed_ms started_at ended_at last_error_code media_asset_id "
       "requested_speaker_count detected_speaker_count diarization_state diarization_error_code"},
      {"transcript_segments",
       "id session_id position start_ms end_ms original_text edited_text confidence speaker_label uncertain revision "
       "deleted_at"},
      {"media_assets", "id project_id relative_path media_kind byte_size sha256 metadata_json created_at"},
      {"engine_profiles",
       "id engine_id label region credential_reference enabled last_tested_at created_at updated_at endpoint "
       "routing_project routing_organization acknowledged_at"},
      {"voice_snapshots", "id job_id engine_id voice_id metadata_json created_at"},
      {"pronunciations",
       "id source replacement scope project_id locale engine_id case_sensitive created_at updated_at"},
      {"jobs",
       "id project_id label kind status engine_location completed_units total_units retry_count error_code "
       "retryable effective_settings_json created_at updated_at"},
      {"job_artifacts", "id job_id artifact_kind relative_path byte_size sha256 created_at"},
      {"exports", "id project_id job_id format settings_json final_path created_at"},
      {"history_events", "id event_type entity_id safe_metadata_json created_at"},
      {"job_inputs", "job_id payload_version payload_json created_at"},
      {"job_queue_order", "job_id position updated_at"},
      {"hidden_jobs", "job_id hidden_at"},
      {"transcript_revisions", "id segment_id revision edited_text speaker_label uncertain created_at"},
      {"stt_session_notes", "session_id notes updated_at"},
      {"stt_bookmarks", "id session_id position_ms label created_at"},
      {"provider_voice_cache", "provider_id voices_json expires_at updated_at"},
      {"stt_speakers", "session_id speaker_index display_name color_index created_at updated_at"},
      {"schema_migrations", "version checksum applied_at"},
  };
  auto lock = lock_database(db_);
  for (const auto& [table, expected] : tables) {
    std::string columns;
    // cid is the column's place in the table, so the names come in declaration order.
    for (auto& name : names(**lock, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) {
      columns += (columns.empty() ? "" : " ") + name;
    }
    EXPECT_EQ(columns, expected) << table;
  }
}

TEST_F(FreshDatabase, ReopeningChangesNothing) {
  std::vector<MigrationRow> before;
  std::string schema_before;
  {
    // The block ends before db_ is replaced, so the guard doesn't outlive the database it locks.
    auto lock = lock_database(db_);
    before = migration_rows(**lock);
    schema_before = schema_text(**lock);
  }
  // The new connection is opened before the old one is dropped, so opening also has to work next
  // to a live connection.
  db_ = open_test_database(path_);
  auto lock = lock_database(db_);
  auto after = migration_rows(**lock);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].checksum, before[i].checksum);
    // An unchanged time shows that the migration was not applied and recorded a second time.
    EXPECT_EQ(after[i].applied_at, before[i].applied_at);
  }
  EXPECT_EQ(schema_text(**lock), schema_before);
}

TEST_F(FreshDatabase, OutsideToolsFindTheFileSound) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "sqlite3 tool not installed";
  // A job that points at a project gives the foreign key check something to examine.
  exec("INSERT INTO projects VALUES ('p', 'tts_document', 'T', 'active', 'en', 1, 1, NULL);"
       "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, effective_settings_json, created_at, "
       "updated_at) VALUES ('j', 'p', 'J', 'tts_synthesis', 'queued', 'local', '{}', 1, 1);");
  db_ = Database(Connection());  // close our connection so the tool sees a settled file
  std::string command = "sqlite3 '" + path_.string() + "' 'PRAGMA integrity_check; PRAGMA foreign_key_check;'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // The output is read to its end first; closing the pipe earlier could stop the tool in mid-write
  // and spoil its exit status.
  EXPECT_EQ(pclose(pipe), 0);
  // The integrity check prints "ok" for a sound file and the foreign key check prints a line per
  // violation, so a single line means both passed.
  EXPECT_EQ(output, "ok\n");
}

// Not built on DbFixture, whose constructor would migrate the file before the test could prepare
// it.
class PartialRecords : public ::testing::Test {
 protected:
  TempFolder folder_;
  // Initialised from folder_, so it has to be declared after it.
  std::filesystem::path path_ = folder_.path() / "taliven.sqlite3";
};

TEST_F(PartialRecords, MissingVersionsAreAppliedAndRecordedOnesLeftAlone) {
  // Pairs of versions already recorded and versions expected to be added. The first pair has a
  // gap: 2 is applied although 3 is already there, so opening goes by the missing records and not
  // by the highest one.
  const std::vector<std::pair<std::vector<int>, std::vector<std::int64_t>>> cases = {
      {{1, 3}, {2, 4, 5}},
      {{1, 2, 3}, {4, 5}},
  };
  for (const auto& [recorded, applied] : cases) {
    // Both cases use the same path, so the folder is emptied in between.
    std::filesystem::remove_all(folder_.path());
    std::filesystem::create_directories(folder_.path());
    {
      // The block closes this connection before the file is opened for real.
      Connection conn = raw_connection(path_);
      apply_by_hand(conn, recorded);
    }
    Database db = open_test_database(path_);
    auto lock = lock_database(db);
    auto rows = migration_rows(**lock);
    ASSERT_EQ(rows.size(), 5u);
    std::vector<std::int64_t> new_versions;
    for (auto& row : rows) {
      if (row.applied_at != 1) new_versions.push_back(row.version);  // hand-applied rows carry time 1
    }
    EXPECT_EQ(new_versions, applied);
    EXPECT_EQ(names(**lock, "SELECT name FROM sqlite_master WHERE type = 'table'").size(), 23u);
  }
}

TEST_F(PartialRecords, ChecksumDifferingInLetterCaseFailsAndChangesNothing) {
  {
    Connection conn = raw_connection(path_);
    apply_by_hand(conn, {1, 2});
    // Element 1 is version 2. In upper case it is the same number but a different text, which is
    // enough for a mismatch.
    std::string upper = migration_checksum(builtin_migrations()[1]);
    // toupper is undefined for negative values, which a plain char may hold, hence the cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(conn.execute("UPDATE schema_migrations SET checksum = ?1 WHERE version = 2", {upper}));
  }
  std::string before;
  {
    Connection conn = raw_connection(path_);
    before = schema_text(conn);
  }
  auto db = open_database(path_);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error(), (AppError{"migration_checksum_mismatch", "error.generic", false, std::nullopt, nullptr}));
  Connection conn = raw_connection(path_);
  // Versions 3 to 5 were still due, so an equal schema shows that a mismatch stops the opening
  // before any of them leaves a trace.
  EXPECT_EQ(schema_text(conn), before);
  EXPECT_EQ(migration_rows(conn).size(), 2u);
}

TEST_F(PartialRecords, UnknownLaterVersionIsIgnored) {
  {
    Connection conn = raw_connection(path_);
    // The empty list creates the records table and applies nothing.
    apply_by_hand(conn, {});
    ASSERT_TRUE(conn.execute("INSERT INTO schema_migrations VALUES (6, 'not a checksum', 1)"));
  }
  Database db = open_test_database(path_);
  auto lock = lock_database(db);
  // The five built-in versions plus the foreign row, whose checksum text was never compared.
  EXPECT_EQ(migration_rows(**lock).size(), 6u);
}

TEST_F(PartialRecords, QueueOrderIsFilledFromExistingJobsInInsertionOrder) {
  {
    Connection conn = raw_connection(path_);
    // Version 1 has the jobs table but no queue order yet, so the rows below exist before the
    // queue does.
    apply_by_hand(conn, {1});
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO jobs(id, label, kind, status, engine_location, effective_settings_json, created_at, updated_at) "
        "VALUES ('b', 'B', 'tts_synthesis', 'completed', 'local', '{}', 1, 50),"
        "       ('a', 'A', 'tts_synthesis', 'queued', 'local', '{}', 1, 40);"));
  }
  Database db = open_test_database(path_);
  auto lock = lock_database(db);
  // 'b' was inserted first, while sorting by id or by updated_at would put 'a' ahead, so b:1
  // proves insertion order. The completed job gets a position too, and the times 50 and 40 are
  // copied from the jobs.
  EXPECT_EQ(names(**lock, "SELECT job_id || ':' || position || ':' || updated_at FROM job_queue_order ORDER BY position"),
            (std::vector<std::string>{"b:1:50", "a:2:40"}));
}

TEST_F(PartialRecords, FailingMigrationRollsBackItselfAndKeepsEarlierOnes) {
  {
    Connection conn = raw_connection(path_);
    apply_by_hand(conn, {1});
    // A table left by some other tool under a name migration 2 creates, lacking a column it needs.
    ASSERT_TRUE(conn.execute_batch(
        "CREATE TABLE job_queue_order (job_id TEXT PRIMARY KEY, position INTEGER NOT NULL);"
        "INSERT INTO jobs(id, label, kind, status, engine_location, effective_settings_json, created_at, updated_at) "
        "VALUES ('a', 'A', 'tts_synthesis', 'queued', 'local', '{}', 1, 1);"));
  }
  auto db = open_database(path_);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(describe(db.error()), "database_operation_failed");
  // Unlike a checksum mismatch, this failure is reported as one that may be tried again.
  EXPECT_TRUE(db.error().retryable);
  Connection conn = raw_connection(path_);
  // Version 1 keeps its record, and the failed step leaves neither a record nor the tables checked
  // next.
  EXPECT_EQ(migration_rows(conn).size(), 1u);
  EXPECT_TRUE(names(conn, "SELECT name FROM sqlite_master WHERE name IN ('job_inputs', 'hidden_jobs')").empty());
}

TEST(OpenDatabase, RefusesPathsSqliteCannotUse) {
  TempFolder folder;
  // The explicit length 3 keeps the NUL inside the first name; passed on as a C string it would be
  // cut to "a". For the second, SQLite creates a missing file but not a missing folder. The third
  // is not valid UTF-8, the encoding SQLite expects for names.
  const std::vector<std::filesystem::path> paths = {
      std::filesystem::path(std::string("a\0b", 3)),
      folder.path() / "missing-folder" / "taliven.sqlite3",
      std::filesystem::path(std::string("\xff\xfe.sqlite3")),
  };
  for (const auto& path : paths) {
    auto db = open_database(path);
    ASSERT_FALSE(db.has_value()) << path;
    EXPECT_EQ(describe(db.error()), "database_operation_failed");
  }
}

}  // namespace
}  // namespace taliven::testing
