// Retention's database half: strict cut-offs, rows matched by stored path, and all-or-nothing removal.
#include "db_fixture.h"

namespace taliven::testing {
namespace {

// The seeded rows lie just before, on and after the cut-offs, and their paths either match or miss
// the lists given to the removal. Tests first count what would expire, then apply the removal and
// read back the rows that are left. The removal takes two cut-offs, three path lists and a
// quarantine name, and commits all its effects in one step or none of them. Sessions are changed
// instead of deleted, so their rows are compared through a one-line summary.
class Retention : public DbFixture {
 protected:
  void SetUp() override {
    // Parents come before children because of the foreign keys. Both catalogs share the expiry
    // 9999 and differ only in the last column, 499 against 500, so it is that column the cut-off
    // works on. Sessions s1 and s2 share one manifest path but differ in state; s3 has another
    // path.
    exec("INSERT INTO projects VALUES ('p', 'stt_live', 'T', 'active', 'en', 1, 1, NULL);"
         "INSERT INTO history_events VALUES ('h1', 't', NULL, '{}', 999), ('h2', 't', NULL, '{}', 1000),"
         "('h3', 't', NULL, '{}', 2000);"
         "INSERT INTO engine_profiles(id, engine_id, label, created_at, updated_at) VALUES "
         "('azure', 'azure', 'A', 1, 1), ('ibm', 'ibm', 'I', 1, 1);"
         "INSERT INTO provider_voice_cache VALUES ('azure', '[]', 9999, 499), ('ibm', '[]', 9999, 500);"
         "INSERT INTO jobs(id, label, kind, status, engine_location, effective_settings_json, created_at, "
         "updated_at) VALUES ('j', 'J', 'tts_synthesis', 'completed', 'local', '{}', 1, 1);"
         "INSERT INTO job_artifacts VALUES ('a1', 'j', 'audio', 'projects/p/generated/a.wav', 1, NULL, 1),"
         "('a2', 'j', 'audio', 'projects/p/generated/b.wav', 1, NULL, 1);"
         "INSERT INTO media_assets VALUES ('m', 'p', 'projects/p/recordings/m.wav', 'audio', 1, 'h', '{}', 1);"
         "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, recovery_manifest_path, "
         "raw_recording_enabled, created_at, updated_at, media_asset_id, last_error_code) VALUES "
         "('s1', 'p', 'live', 'en', 'recoverable', 'recovery/s/manifest.json', 0, 1, 1, 'm', 'recording_interrupted'),"
         "('s2', 'p', 'live', 'en', 'completed', 'recovery/s/manifest.json', 0, 1, 1, NULL, NULL),"
         "('s3', 'p', 'live', 'en', 'recoverable', 'recovery/other.json', 0, 1, 1, NULL, 'kept');");
  }
  // Gives state, error code, manifest path, media asset and a final 1 if updated_at moved past the
  // seeded 1. NULLs are shown as '-', since one NULL would blank the whole line.
  std::string session(const std::string& id) {
    return text("SELECT state || ' ' || COALESCE(last_error_code, '-') || ' ' || COALESCE(recovery_manifest_path, "
                "'-') || ' ' || COALESCE(media_asset_id, '-') || ' ' || (updated_at > 1) FROM stt_sessions WHERE id = '" +
                id + "'")
        .value_or("missing");
  }
};

TEST_F(Retention, CountsOnlyRecordsStrictlyBeforeTheirCutOff) {
  // The event at 1000 and the catalog at 500 sit exactly on the cut-off and are kept; only those
  // at 999 and 499 count.
  auto counts = count_expired_records(db_, 1000, 500).value();
  EXPECT_EQ(counts.history_events, 1u);
  EXPECT_EQ(counts.voice_catalogs, 1u);
  // Moving each cut-off up by one takes in the row that was on the boundary.
  counts = count_expired_records(db_, 1001, 501).value();
  EXPECT_EQ(counts.history_events, 2u);
  EXPECT_EQ(counts.voice_catalogs, 2u);
}

TEST_F(Retention, ApplyRemovesExpiredRowsAndRowsOfRemovedFiles) {
  // The first path uses backslashes and still matches the row stored with forward slashes. A path
  // that matches no row is not an error.
  ASSERT_TRUE(apply_retention_to_database(db_, 1000, 500, {"projects\\p\\generated\\a.wav", "not/stored.wav"},
                                          {"projects/p/recordings/m.wav"}, {"recovery/s/manifest.json"}, "q-1"));
  // The quarantine's name is committed with the rows, until forgotten.
  EXPECT_EQ(committed_retention_quarantine(db_).value(), "q-1");
  ASSERT_TRUE(forget_committed_retention_quarantine(db_));
  EXPECT_EQ(committed_retention_quarantine(db_).value(), std::nullopt);
  {
    auto lock = lock_database(db_);
    auto ids = [&](const std::string& sql) {
      auto st = (*lock)->query(sql);
      return map_id_rows(*st).value();
    };
    EXPECT_EQ(ids("SELECT id FROM history_events ORDER BY id"), (std::vector<std::string>{"h2", "h3"}));
    EXPECT_EQ(ids("SELECT provider_id FROM provider_voice_cache"), (std::vector<std::string>{"ibm"}));
    EXPECT_EQ(ids("SELECT id FROM job_artifacts"), (std::vector<std::string>{"a2"}));
    EXPECT_TRUE(ids("SELECT id FROM media_assets").empty());
  }
  // The recoverable session lost its manifest, so it becomes failed with a new error code, and its
  // media asset link is gone too.
  EXPECT_EQ(session("s1"), "failed recovery_expired - - 1");
  // A finished session keeps its state and only drops the path to the removed manifest.
  EXPECT_EQ(session("s2"), "completed - - - 1");
  // No path matched, so not even updated_at was touched.
  EXPECT_EQ(session("s3"), "recoverable kept recovery/other.json - 0");
}

TEST_F(Retention, EmptyPathListsStillRemoveExpiredRows) {
  // An empty list must match no rows, and must not stop the two cut-offs from being applied.
  ASSERT_TRUE(apply_retention_to_database(db_, 1000, 500, {}, {}, {}, "q-2"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history_events"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM provider_voice_cache"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_artifacts"), 2);
  EXPECT_EQ(session("s1"), "recoverable recording_interrupted recovery/s/manifest.json m 0");
}

TEST_F(Retention, FailureLeavesEverythingInPlace) {
  // Makes one delete inside the removal fail, to show what happens to the other changes.
  exec("CREATE TRIGGER refuse_asset_delete BEFORE DELETE ON media_assets BEGIN SELECT RAISE(ABORT, 'no'); END;");
  // With cut-offs of 5000 every seeded event and catalog would expire, so the full counts below
  // prove a rollback.
  EXPECT_EQ(describe(apply_retention_to_database(db_, 5000, 5000, {"projects/p/generated/a.wav"},
                                                 {"projects/p/recordings/m.wav"}, {"recovery/s/manifest.json"}, "q-3")),
            "database_operation_failed");
  // The name belongs to the same transaction, so a failed removal leaves no record that it was
  // committed.
  EXPECT_EQ(committed_retention_quarantine(db_).value(), std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history_events"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM provider_voice_cache"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_artifacts"), 2);
  EXPECT_EQ(session("s1"), "recoverable recording_interrupted recovery/s/manifest.json m 0");
}

}  // namespace
}  // namespace taliven::testing
