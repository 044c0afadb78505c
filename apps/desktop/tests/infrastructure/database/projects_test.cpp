// Projects, documents, the synthesis settings block and the application settings row, against a real file.
#include "db_fixture.h"

namespace taliven::testing {
namespace {

// Works on bytes, so a multi-byte piece is repeated whole. With a four-byte character as the
// piece, times is the count of characters and the result is four times as many bytes.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class Projects : public DbFixture {
 protected:
  // The INSERT names no columns, so the values must follow the table's column order. They are also
  // pasted into the SQL as text, so an id with a single quote in it would break the statement. The
  // sixth value, the creation time, stays at 1, and updated_at defaults to 1 as well, so that a
  // later change of the time can be seen.
  void add_project(const std::string& id, const std::string& status = "active",
                   const std::string& type = "tts_document", std::int64_t updated_at = 1) {
    exec("INSERT INTO projects VALUES ('" + id + "', '" + type + "', 'Title " + id + "', '" + status + "', 'en-GB', 1, " +
         std::to_string(updated_at) + ", NULL);");
  }
  // Counts over the whole table, whichever project the event belongs to. Tests call it again after
  // a refused operation to show that the refusal left no event behind.
  std::int64_t history_count(const std::string& type) {
    return scalar("SELECT COUNT(*) FROM history_events WHERE event_type = '" + type + "'");
  }
};

// The title limit counts characters, not bytes, and a title made up of Unicode spaces is as empty
// as "". Spaces around other text are accepted. A locale is judged by length, 1 to 35, and by its
// characters, not by its structure: "---" passes, while an underscore, a space or a non-ASCII
// letter fails.
TEST(ProjectValidation, TitleAndLocaleBounds) {
  const std::vector<std::pair<std::string, std::string>> titles = {
      {repeat("t", 200), "ok"},
      {repeat("t", 201), "validation_failed:title"},
      {repeat("\xF0\x9F\x8E\xB5", 200), "ok"},  // 800 bytes, 200 scalar values
      {repeat("\xF0\x9F\x8E\xB5", 201), "validation_failed:title"},
      {"   ", "validation_failed:title"},
      {"\xE3\x80\x80\xC2\xA0", "validation_failed:title"},  // ideographic space, no-break space
      {"", "validation_failed:title"},
      {" a ", "ok"},
  };
  for (const auto& [title, expected] : titles) EXPECT_EQ(describe(validate_title(title)), expected) << title;
  const std::vector<std::pair<std::string, std::string>> locales = {
      {"en", "ok"},
      {"zh-CN", "ok"},
      {repeat("a", 35), "ok"},
      {"x", "ok"},
      {"---", "ok"},
      {"", "validation_failed:locale"},
      {repeat("a", 36), "validation_failed:locale"},
      {"en_US", "validation_failed:locale"},
      {"en US", "validation_failed:locale"},
      {"\xC3\xA9n", "validation_failed:locale"},
  };
  for (const auto& [locale, expected] : locales) EXPECT_EQ(describe(validate_locale(locale)), expected) << locale;
}

// The two lookups treat an unknown id differently. The title lookup fails with a validation error,
// while the status lookup succeeds with an empty optional, so a caller has to check for both
// failure and absence. A trashed project can still be looked up.
TEST_F(Projects, TitleAndStatusLookups) {
  add_project("p", "trashed");
  EXPECT_EQ(get_project_title(db_, "p").value(), "Title p");
  EXPECT_EQ(describe(get_project_title(db_, "nope")), "validation_failed:project");
  EXPECT_EQ(get_project_status(db_, "p").value(), "trashed");
  EXPECT_EQ(get_project_status(db_, "nope").value(), std::nullopt);
}

// The rows get updated_at values from 1000 to 1500, with no ties, so the order is fixed. p500 is
// the newest and comes first although it is trashed, which shows that the list does not filter by
// status. p0, at 1000, is row 501 and is cut.
TEST_F(Projects, ListShowsEveryStatusNewestFirstAndAtMost500) {
  std::string sql;
  for (int i = 0; i < 501; ++i) {
    sql += "INSERT INTO projects VALUES ('p" + std::to_string(i) + "', 'stt_live', 'T', '" +
           (i == 500 ? "trashed" : "active") + "', 'en', 1, " + std::to_string(1000 + i) + ", NULL);";
  }
  exec(sql);
  auto projects = list_projects(db_);
  ASSERT_TRUE(projects.has_value());
  ASSERT_EQ(projects->size(), 500u);
  EXPECT_EQ(projects->front().id, "p500");
  EXPECT_EQ(projects->front().status, ProjectStatus::trashed);
  EXPECT_EQ(projects->front().project_type, ProjectType::stt_live);
  EXPECT_EQ(projects->back().id, "p1");  // the oldest one falls off
}

// One unreadable row fails the whole list; it is not skipped or mapped to a default status. The
// snapshot of that project fails with the same code.
TEST_F(Projects, ListFailsOnAnUnknownStoredStatus) {
  add_project("p");
  // A row written outside the program, past the table's CHECK.
  exec("PRAGMA ignore_check_constraints = ON; UPDATE projects SET status = 'gone'; "
       "PRAGMA ignore_check_constraints = OFF;");
  EXPECT_EQ(describe(list_projects(db_)), "database_enum_invalid");
  EXPECT_EQ(describe(load_project_snapshot(db_, "p")), "database_enum_invalid");
}

// A project without a document or settings block is a valid snapshot with two empty optionals,
// whereas a missing project is an error.
TEST_F(Projects, SnapshotCarriesDocumentAndSettings) {
  add_project("p");
  EXPECT_EQ(describe(load_project_snapshot(db_, "nope")), "validation_failed:project");
  auto bare = load_project_snapshot(db_, "p");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->document.has_value());
  EXPECT_FALSE(bare->tts_settings.has_value());
  EXPECT_EQ(bare->project.locale, "en-GB");

  TtsProjectSettings settings;
  settings.engine_id = "windows-native-tts";
  settings.voice_id = "voice-1";
  // 1.5 has an exact binary form, so the comparison with the loaded settings further down is not
  // upset by rounding on the way through JSON.
  settings.rate = 1.5f;
  ASSERT_TRUE(upsert_tts_settings_block(db_, "p", "block", settings));
  exec("INSERT INTO documents VALUES ('d', 'p', 'Hello', 'hello', 7, 5);");
  auto full = load_project_snapshot(db_, "p");
  ASSERT_TRUE(full.has_value());
  ASSERT_TRUE(full->document.has_value());
  EXPECT_EQ(full->document->revision, 7);
  EXPECT_EQ(full->document->original_text, "Hello");
  ASSERT_TRUE(full->tts_settings.has_value());
  EXPECT_EQ(*full->tts_settings, settings);

  // The engine id is now a number where a string is expected. The project and document rows are
  // still readable, yet the snapshot fails as a whole instead of coming back without settings.
  exec("UPDATE tts_blocks SET settings_json = '{\"engineId\":1}'");
  EXPECT_EQ(describe(load_project_snapshot(db_, "p")), "tts_settings_invalid");
}

// Renaming does not depend on the project being active: the one used here is trashed. The event
// carries the project's id and empty metadata, so the new title does not get into the history. The
// two refused renames leave the count at 1.
TEST_F(Projects, RenameChecksTitleAndProjectAndRecordsTheChange) {
  add_project("p", "trashed");
  ASSERT_TRUE(update_project_title(db_, "p", "New name"));
  EXPECT_EQ(get_project_title(db_, "p").value(), "New name");
  EXPECT_EQ(history_count("project_renamed"), 1);
  EXPECT_EQ(text("SELECT entity_id || ' ' || safe_metadata_json FROM history_events"), "p {}");
  EXPECT_EQ(describe(update_project_title(db_, "nope", "Other")), "validation_failed:project");
  EXPECT_EQ(describe(update_project_title(db_, "p", " ")), "validation_failed:title");
  EXPECT_EQ(history_count("project_renamed"), 1);
}

// The caller supplies the new project's id, while the document and block get fresh ids. Status
// goes from archived to active and the document revision from 7 to 1, but title, locale, texts and
// settings are carried over as they were.
TEST_F(Projects, DuplicateStartsTheDocumentAgainAndCopiesTheBlock) {
  add_project("src", "archived");
  TtsProjectSettings settings;
  settings.engine_id = "eng";
  // The copy checks the stored settings and refuses text that does not parse, so the row needs
  // real serialized settings.
  const std::string settings_json = serialize_tts_project_settings(settings);
  exec("INSERT INTO documents VALUES ('d', 'src', 'Original', 'normal', 7, 5);"
       "INSERT INTO tts_blocks VALUES ('b', 'src', 0, 'text', 'eng', 'voice', '" + settings_json + "');");
  auto copy = copy_project_records(db_, "src", "dst");
  ASSERT_TRUE(copy.has_value()) << describe(copy.error());
  EXPECT_EQ(copy->id, "dst");
  EXPECT_EQ(copy->title, "Title src");
  EXPECT_EQ(copy->status, ProjectStatus::active);
  EXPECT_EQ(copy->locale, "en-GB");
  // SQLite yields 1 for a comparison that holds, so the closing 1 means that both times are equal.
  // The same trick shows below that the document and block ids differ from the source's.
  EXPECT_EQ(text("SELECT status || ' ' || project_type || ' ' || locale || ' ' || (created_at = updated_at) "
                 "FROM projects WHERE id = 'dst'"),
            "active tts_document en-GB 1");
  EXPECT_EQ(text("SELECT original_text || '|' || normalized_text || '|' || revision || '|' || (id <> 'd') "
                 "FROM documents WHERE project_id = 'dst'"),
            "Original|normal|1|1");
  EXPECT_EQ(text("SELECT position || text || engine_id || voice_id || settings_json || (id <> 'b') FROM tts_blocks "
                 "WHERE project_id = 'dst'"),
            "0textengvoice" + settings_json + "1");
  // The source must come through unchanged: revision 7 and status archived, joined as "7archived".
  EXPECT_EQ(text("SELECT revision || status FROM documents JOIN projects ON projects.id = project_id "
                 "WHERE project_id = 'src'"),
            "7archived");
  EXPECT_EQ(history_count("project_duplicated"), 1);
  EXPECT_EQ(text("SELECT entity_id || ' ' || safe_metadata_json FROM history_events"),
            "dst {\"projectType\":\"tts_document\"}");
}

TEST_F(Projects, DuplicateRefusesTrashedAndMissingSources) {
  add_project("t", "trashed");
  EXPECT_EQ(describe(copy_project_records(db_, "t", "x")), "validation_failed:project");
  EXPECT_EQ(describe(copy_project_records(db_, "nope", "x")), "validation_failed:project");
  // The project is made active so that the copy gets past the status check and reaches the broken
  // settings. Left trashed, it would fail with validation_failed:project again.
  exec("INSERT INTO tts_blocks VALUES ('b', 't', 0, '', 'e', 'v', 'not json'); UPDATE projects SET status = 'active';");
  EXPECT_EQ(describe(copy_project_records(db_, "t", "x")), "tts_settings_invalid");
  // A refused copy leaves nothing behind: the source is still the one project, and no event was
  // recorded.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(history_count("project_duplicated"), 0);
}

// Deleting takes the documents along but keeps the jobs, whose project_id becomes NULL, and their
// artifacts. A second delete finds no row and gives the same error as a project with the wrong
// status.
TEST_F(Projects, DeleteOnlyTrashedProjectsAndKeepTheirJobs) {
  add_project("a", "active");
  EXPECT_EQ(describe(delete_trashed_project(db_, "a")), "validation_failed:project");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects"), 1);
  add_project("t", "trashed");
  exec("INSERT INTO documents VALUES ('d', 't', 'x', 'x', 1, 1);"
       "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, effective_settings_json, created_at, "
       "updated_at) VALUES ('j', 't', 'J', 'tts_synthesis', 'completed', 'local', '{}', 1, 1);"
       "INSERT INTO job_artifacts VALUES ('art', 'j', 'audio', 'x.wav', 1, NULL, 1);");
  ASSERT_TRUE(delete_trashed_project(db_, "t"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(text("SELECT COALESCE(project_id, 'null') FROM jobs"), "null");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_artifacts"), 1);
  EXPECT_EQ(history_count("project_deleted"), 1);
  EXPECT_EQ(describe(delete_trashed_project(db_, "t")), "validation_failed:project");
}

// A project keeps one settings block: the second save overwrites text, engine and voice in the
// existing row, whose id stays the same. A save also moves the project's updated_at on from 1.
// Archived and stt_live projects are refused without a change to their blocks.
TEST_F(Projects, SettingsBlockOnlyForActiveTextProjects) {
  add_project("p");
  add_project("arch", "archived");
  add_project("live", "active", "stt_live");
  TtsProjectSettings first;
  first.engine_id = "e1";
  first.voice_id = "v1";
  TtsProjectSettings second = first;
  second.engine_id = "e2";
  second.voice_id = "v2";
  ASSERT_TRUE(upsert_tts_settings_block(db_, "p", "one", first));
  auto first_id = text("SELECT id FROM tts_blocks WHERE project_id = 'p'");
  ASSERT_TRUE(upsert_tts_settings_block(db_, "p", "two", second));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tts_blocks WHERE project_id = 'p'"), 1);
  EXPECT_EQ(text("SELECT id FROM tts_blocks WHERE project_id = 'p'"), first_id);
  EXPECT_EQ(text("SELECT text || engine_id || voice_id FROM tts_blocks WHERE project_id = 'p'"), "twoe2v2");
  EXPECT_GT(scalar("SELECT updated_at FROM projects WHERE id = 'p'"), 1);

  // Inserted directly, because the upsert refuses an archived project and could not create this
  // block.
  exec("INSERT INTO tts_blocks VALUES ('old', 'arch', 0, 'kept', 'e0', 'v0', '{}');");
  EXPECT_EQ(describe(upsert_tts_settings_block(db_, "arch", "new", second)), "validation_failed:project");
  EXPECT_EQ(text("SELECT text || engine_id FROM tts_blocks WHERE project_id = 'arch'"), "kepte0");
  EXPECT_EQ(describe(upsert_tts_settings_block(db_, "live", "new", second)), "validation_failed:project");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tts_blocks WHERE project_id = 'live'"), 0);
  // A missing project surfaces as a database error, not as the validation error that the two
  // existing but unsuitable projects give.
  EXPECT_EQ(describe(upsert_tts_settings_block(db_, "nope", "new", second)), "database_operation_failed");
}

// No row at all means default settings, but a damaged row is an error and does not fall back to
// defaults. Unknown keys are tolerated; a wrong type, empty text or trailing text after the object
// is not.
TEST_F(Projects, SettingsDefaultsAndCorruptRows) {
  EXPECT_EQ(load_settings(db_).value(), AppSettings{});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "ok"},
      {"{\"theme\":\"dark\",\"unknownKey\":1}", "ok"},
      {"{", "settings_invalid"},
      {"", "settings_invalid"},
      {"{\"theme\":1}", "settings_invalid"},
      {"{} x", "settings_invalid"},
  };
  for (const auto& [stored, expected] : cases) {
    exec("DELETE FROM app_settings;");
    {
      // The inner scope releases the lock before load_settings goes to the same database. Binding
      // the value spares the JSON any SQL quoting.
      auto lock = lock_database(db_);
      ASSERT_TRUE((*lock)->execute("INSERT INTO app_settings VALUES ('main', ?1, 1)", {stored}));
    }
    EXPECT_EQ(describe(load_settings(db_)), expected) << stored;
  }
  // This UPDATE relies on the row that the last pass of the loop left in the table.
  exec("UPDATE app_settings SET value_json = '{\"theme\":\"dark\"}';");
  EXPECT_EQ(load_settings(db_)->theme, "dark");
  // Keys absent from the stored JSON take their defaults in memory, here 90 days. Loading does not
  // write them back, so the stored text stays as it was.
  EXPECT_EQ(load_settings(db_)->history_retention_days, 90);
  EXPECT_EQ(text("SELECT value_json FROM app_settings"), "{\"theme\":\"dark\"}");
}

}  // namespace
}  // namespace taliven::testing
