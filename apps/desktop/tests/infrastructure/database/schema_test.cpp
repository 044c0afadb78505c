// The schema's own guards: CHECK, UNIQUE and foreign-key rules that refuse bad rows even when a
// repository check is missed, and what deleting a project or a job takes with it.
#include "db_fixture.h"

namespace taliven::testing {
namespace {

// Here the SQL goes straight to the tables, past the repository functions, so a refusal can only
// come from the schema. One valid row per main table is seeded, and each test then inserts,
// updates or deletes around those rows. The first test runs a list of statements with the expected
// verdict for each. The others check column defaults and what a delete cascades to, sets to NULL
// or leaves alone.
class Schema : public DbFixture {
 protected:
  void SetUp() override {
    // Inserted parents first, as the foreign keys require. The keys matter to the cases below:
    // segment position 0, revision 1, speaker index 1, block position 0 and the project's single
    // document are the values that the duplicate cases collide with.
    exec("INSERT INTO projects VALUES ('p', 'tts_document', 'Title', 'active', 'en', 1, 1, NULL);"
         "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, raw_recording_enabled, created_at, "
         "updated_at) VALUES ('s', 'p', 'live', 'en', 'ready', 0, 1, 1);"
         "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text, edited_text) "
         "VALUES ('g', 's', 0, 0, 10, 'a', 'a');"
         "INSERT INTO transcript_revisions VALUES ('r', 'g', 1, 'a', NULL, 0, 1);"
         "INSERT INTO stt_speakers VALUES ('s', 1, 'Speaker 1', 1, 1, 1);"
         "INSERT INTO documents VALUES ('d', 'p', 'x', 'x', 1, 1);"
         "INSERT INTO tts_blocks VALUES ('b', 'p', 0, '', 'e', 'v', '{}');"
         "INSERT INTO engine_profiles(id, engine_id, label, created_at, updated_at) VALUES "
         "('azure', 'azure', 'Azure AI Speech', 1, 1);"
         "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, effective_settings_json, "
         "created_at, updated_at) VALUES ('j', 'p', 'J', 'tts_synthesis', 'completed', 'local', '{}', 1, 1);");
  }
};

// Takes a string and not a single char, so a character of several bytes can be repeated as a unit.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(Schema, RefusesRowsOutsideItsConstraints) {
  struct Case {
    std::string name;
    std::string sql;
    bool accepted;
  };
  // Lists confidence as the last column, so each case supplies it, with NULL standing for none.
  const std::string segment = "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, "
                              "original_text, edited_text, confidence) VALUES ";
  // Limits are tried on both sides where it matters, such as 200 and 201 for a title. The accepted
  // title is 200 two-byte characters, 400 bytes, which shows that the limit counts characters.
  // Accepted rows stay for the later cases, so the refused notes and payloads come before the
  // valid row for the same session or job. Otherwise the row already there could be the reason for
  // the refusal. New segments use a fresh position each, apart from the case about a taken
  // position and the one with a missing session.
  const std::vector<Case> cases = {
      {"title of 200 characters", "INSERT INTO projects VALUES ('p2', 'stt_live', '" + repeat("\xC3\xA9", 200) +
                                      "', 'active', 'en', 1, 1, NULL)", true},
      {"title of 201 characters", "INSERT INTO projects VALUES ('p3', 'stt_live', '" + repeat("t", 201) +
                                      "', 'active', 'en', 1, 1, NULL)", false},
      {"empty title", "INSERT INTO projects VALUES ('p4', 'stt_live', '', 'active', 'en', 1, 1, NULL)", false},
      {"unknown project type", "INSERT INTO projects VALUES ('p5', 'tts', 'T', 'active', 'en', 1, 1, NULL)", false},
      {"status with capital", "INSERT INTO projects VALUES ('p6', 'stt_live', 'T', 'Active', 'en', 1, 1, NULL)",
       false},
      {"pronunciation source of 501", "INSERT INTO pronunciations VALUES ('n1', '" + repeat("s", 501) +
                                          "', 'r', 'global', NULL, NULL, NULL, 0, 1, 1)", false},
      {"pronunciation source of 500", "INSERT INTO pronunciations VALUES ('n2', '" + repeat("s", 500) +
                                          "', 'r', 'global', NULL, NULL, NULL, 0, 1, 1)", true},
      {"bookmark label of 201", "INSERT INTO stt_bookmarks VALUES ('k1', 's', 0, '" + repeat("l", 201) + "', 1)",
       false},
      {"bookmark label of 200", "INSERT INTO stt_bookmarks VALUES ('k2', 's', 0, '" + repeat("l", 200) + "', 1)",
       true},
      {"speaker name of 101", "INSERT INTO stt_speakers VALUES ('s', 2, '" + repeat("n", 101) + "', 2, 1, 1)", false},
      {"speaker index 11", "INSERT INTO stt_speakers VALUES ('s', 11, 'Speaker 11', 1, 1, 1)", false},
      {"notes of 10001", "INSERT INTO stt_session_notes VALUES ('s', '" + repeat("n", 10001) + "', 1)", false},
      {"notes of 10000", "INSERT INTO stt_session_notes VALUES ('s', '" + repeat("n", 10000) + "', 1)", true},
      {"second document of a project", "INSERT INTO documents VALUES ('d2', 'p', 'y', 'y', 1, 1)", false},
      {"second block at one position", "INSERT INTO tts_blocks VALUES ('b2', 'p', 0, '', 'e', 'v', '{}')", false},
      {"block at a negative position", "INSERT INTO tts_blocks VALUES ('b3', 'p', -1, '', 'e', 'v', '{}')", false},
      {"second segment at one position", segment + "('g2', 's', 0, 20, 30, 'b', 'b', NULL)", false},
      {"second revision number", "INSERT INTO transcript_revisions VALUES ('r2', 'g', 1, 'b', NULL, 0, 1)", false},
      {"second speaker with one index", "INSERT INTO stt_speakers VALUES ('s', 1, 'Again', 1, 1, 1)", false},
      {"segment ending before its start", segment + "('g3', 's', 1, 20, 19, 'b', 'b', NULL)", false},
      {"confidence below 0", segment + "('g4', 's', 2, 20, 30, 'b', 'b', -0.1)", false},
      {"confidence above 1", segment + "('g5', 's', 3, 20, 30, 'b', 'b', 1.1)", false},
      {"confidence NULL", segment + "('g6', 's', 4, 20, 30, 'b', 'b', NULL)", true},
      {"confidence 1", segment + "('g7', 's', 5, 20, 30, 'b', 'b', 1.0)", true},
      {"segment of a missing session", segment + "('g8', 'nope', 0, 0, 1, 'b', 'b', NULL)", false},
      {"payload of 1 character", "INSERT INTO job_inputs VALUES ('j', 1, '{', 1)", false},
      {"payload of 4500001 characters", "INSERT INTO job_inputs VALUES ('j', 1, '" + repeat("x", 4500001) + "', 1)",
       false},
      {"payload version 2", "INSERT INTO job_inputs VALUES ('j', 2, '{}', 1)", false},
      {"payload of 2 characters", "INSERT INTO job_inputs VALUES ('j', 1, '{}', 1)", true},
      {"voices of 1 character", "INSERT INTO provider_voice_cache VALUES ('azure', '[', 1, 1)", false},
      {"voices of 2000001 characters",
       "INSERT INTO provider_voice_cache VALUES ('azure', '" + repeat("v", 2000001) + "', 1, 1)", false},
      {"voices without a profile", "INSERT INTO provider_voice_cache VALUES ('ibm', '[]', 1, 1)", false},
      {"flag 2", "UPDATE jobs SET retryable = 2 WHERE id = 'j'", false},
      {"negative units", "UPDATE jobs SET completed_units = -1 WHERE id = 'j'", false},
      {"unknown session state", "UPDATE stt_sessions SET state = 'stopped' WHERE id = 's'", false},
      {"requested speakers 0", "UPDATE stt_sessions SET requested_speaker_count = 0 WHERE id = 's'", false},
      {"unknown diarization state", "UPDATE stt_sessions SET diarization_state = 'done' WHERE id = 's'", false},
      {"job of a missing project", "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, "
                                   "effective_settings_json, created_at, updated_at) VALUES ('j2', 'nope', 'J', "
                                   "'tts_synthesis', 'queued', 'local', '{}', 1, 1)", false},
  };
  for (const auto& c : cases) {
    // When the statement is refused, the batch ends before RELEASE and the savepoint stays open.
    // When it is accepted, releasing the outermost savepoint commits the row.
    EXPECT_EQ(try_exec("SAVEPOINT c; " + c.sql + "; RELEASE c;"), c.accepted) << c.name;
    // Closes the savepoint a refused case left open, so the next case starts outside any
    // transaction. After an accepted case there is nothing to roll back and the statement fails,
    // which is why the result is ignored.
    try_exec("ROLLBACK");
  }
}

TEST_F(Schema, SessionWithoutLaterColumnsGetsTheirDefaults) {
  // The seeded session named none of these columns, so the values are the schema's defaults: no
  // time elapsed, one requested speaker, none detected and diarization off.
  EXPECT_EQ(text("SELECT elapsed_ms || ',' || requested_speaker_count || ',' || detected_speaker_count || ',' || "
                 "diarization_state || ',' || COALESCE(engine_id, 'null') FROM stt_sessions WHERE id = 's'"),
            "0,1,0,disabled,null");
}

TEST_F(Schema, DeletingAProjectCascadesButKeepsItsJobs) {
  // Adds a row to the remaining tables that hang on the project, its session or its job, so that a
  // count of 0 means a cascade and not an empty table. The project is deleted in the same batch.
  exec("INSERT INTO job_artifacts VALUES ('a', 'j', 'audio', 'projects/p/generated/a.wav', 10, NULL, 1);"
       "INSERT INTO media_assets VALUES ('m', 'p', 'projects/p/recordings/m.wav', 'audio', 1, 'h', '{}', 1);"
       "UPDATE stt_sessions SET media_asset_id = 'm';"
       "INSERT INTO pronunciations VALUES ('n', 's', 'r', 'project', 'p', NULL, NULL, 0, 1, 1);"
       "INSERT INTO exports VALUES ('x', 'p', 'j', 'wav', '{}', '/tmp/x.wav', 1);"
       "INSERT INTO stt_bookmarks VALUES ('k', 's', 5, 'mark', 1);"
       "INSERT INTO stt_session_notes VALUES ('s', 'notes', 1);"
       "INSERT INTO voice_snapshots VALUES ('v', 'j', 'e', 'v', '{}', 1);"
       "INSERT INTO history_events VALUES ('h', 'project_created', 'p', '{}', 1);"
       "DELETE FROM projects WHERE id = 'p';");
  // What belongs to the project or its session goes, the export included although it also names
  // the job. The job survives, and with it the artifact and voice snapshot that refer to the job.
  // The history event survives too, even though it mentions the project.
  const std::vector<std::pair<std::string, std::int64_t>> remaining = {
      {"documents", 0},       {"tts_blocks", 0},     {"stt_sessions", 0},      {"transcript_segments", 0},
      {"transcript_revisions", 0}, {"stt_speakers", 0}, {"stt_bookmarks", 0},  {"stt_session_notes", 0},
      {"media_assets", 0},    {"pronunciations", 0}, {"exports", 0},           {"jobs", 1},
      {"job_artifacts", 1},   {"voice_snapshots", 1}, {"history_events", 1},
  };
  for (const auto& [table, count] : remaining) EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + table), count) << table;
  // The job count of 1 above rules out a missing row, so the empty answer means that project_id
  // was set to NULL.
  EXPECT_EQ(text("SELECT project_id FROM jobs WHERE id = 'j'"), std::nullopt);
}

TEST_F(Schema, DeletingAJobOrAssetOrProfileFollowsItsReferences) {
  // Three deletes in one batch, each on a parent that other tables refer to: the job, the media
  // asset and the provider profile. The project stays, so nothing here goes because of it.
  exec("INSERT INTO job_artifacts VALUES ('a', 'j', 'audio', 'x', 10, NULL, 1);"
       "INSERT INTO job_inputs VALUES ('j', 1, '{}', 1);"
       "INSERT INTO job_queue_order VALUES ('j', 0, 1);"
       "INSERT INTO hidden_jobs VALUES ('j', 1);"
       "INSERT INTO exports VALUES ('x', 'p', 'j', 'wav', '{}', '/tmp/x.wav', 1);"
       "INSERT INTO media_assets VALUES ('m', 'p', 'r', 'audio', 1, 'h', '{}', 1);"
       "UPDATE stt_sessions SET media_asset_id = 'm';"
       "INSERT INTO provider_voice_cache VALUES ('azure', '[]', 1, 1);"
       "DELETE FROM jobs; DELETE FROM media_assets; DELETE FROM engine_profiles;");
  // These rows have no meaning without their job or profile, so they are deleted along with it.
  for (const char* table : {"job_artifacts", "job_inputs", "job_queue_order", "hidden_jobs", "provider_voice_cache"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // An export and a session outlive what they point to: the row stays and only the reference
  // becomes NULL.
  EXPECT_EQ(text("SELECT COALESCE(job_id, 'null') FROM exports"), "null");
  EXPECT_EQ(text("SELECT COALESCE(media_asset_id, 'null') FROM stt_sessions"), "null");
}

}  // namespace
}  // namespace taliven::testing
