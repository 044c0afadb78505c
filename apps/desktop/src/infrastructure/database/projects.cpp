// Projects, their document and stored synthesis settings block, and the application settings row.
// Document saving and status changes run inside their commands, not here.
#include "application/json_writer.h"
#include "infrastructure/database/database.h"
#include "application/unicode_text.h"
#include "records/settings_reader.h"

namespace taliven {

namespace {
// Longest title the projects table accepts, in scalar values.
constexpr std::size_t kMaxTitleScalars = 200;
// Longest locale tag, in bytes.
constexpr std::size_t kMaxLocaleBytes = 35;

// Every error built here carries the same generic message, so the code is the only part that tells
// one failure from another.
AppError fixed_error(const char* code) { return AppError{code, kMessageGeneric, false, std::nullopt, nullptr}; }

// The ranges are spelled out because std::isalnum depends on the C locale and is undefined for
// negative char values, which bytes above 127 can be.
bool is_locale_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Reads by position, so a query passed through here must select id, title, project_type, status,
// locale and updated_at in exactly that order. The query in load_project_snapshot uses another
// order and therefore does its own reading.
Result<ProjectSummary> read_project_summary(const Row& row) {
  auto id = row.text(0);
  auto title = row.text(1);
  auto type = row.text(2);
  auto status = row.text(3);
  auto locale = row.text(4);
  auto updated_at = row.i64(5);
  // All six reads are checked together before any is dereferenced below. Whichever column failed,
  // the caller sees one database error.
  if (!id || !title || !type || !status || !locale || !updated_at) return fail(database_error());
  // Type and status are stored as text. A value that read_project_type or read_project_status does
  // not accept fails the whole row rather than falling back to a default.
  auto project_type = read_project_type(*type);
  if (!project_type) return fail(project_type.error());
  auto project_status = read_project_status(*status);
  if (!project_status) return fail(project_status.error());
  return ProjectSummary{std::move(*id), std::move(*title), *project_type, *project_status, std::move(*locale),
                        *updated_at};
}

// Builds the metadata stored with the created and duplicated events: one object whose projectType
// is the same text as the project_type column. Renaming and deleting store an empty object
// instead.
std::string project_type_metadata(ProjectType type) {
  JsonWriter w;
  w.begin_object();
  w.key("projectType").string(to_text(type));
  w.end_object();
  return w.take();
}
}  // namespace

// Trimming serves only the emptiness test; the title itself is not changed. Surrounding white
// space therefore counts towards the limit: 200 scalars in total pass, 201 fail, even if some of
// them are spaces.
Status validate_title(std::string_view title) {
  if (trim_white_space(title).empty()) return fail(validation_error("title"));
  if (count_scalars(title) > kMaxTitleScalars) return fail(validation_error("title"));
  return {};
}

// Checks length and alphabet, not the structure of a tag. "en-US" passes and "en_US" fails on the
// underscore, but "--" would pass too. 35 bytes are accepted, 36 are not.
Status validate_locale(std::string_view locale) {
  if (locale.empty() || locale.size() > kMaxLocaleBytes) return fail(validation_error("locale"));
  for (char c : locale) {
    if (!is_locale_byte(c)) return fail(validation_error("locale"));
  }
  return {};
}

// Writes the project and its project_created event in one transaction. Title and locale are stored
// as given, since validate_title and validate_locale are separate calls that this function does
// not make.
Result<ProjectSummary> insert_project(Database& database, const std::string& id, ProjectType type,
                                      const std::string& title, const std::string& locale) {
  // One reading of the clock serves created_at, updated_at, the history event and the returned
  // summary, so all four agree. It is taken before the lock, so time spent waiting for the lock is
  // not included.
  const std::int64_t now = now_ms();
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  // ?5 is bound once and used for both timestamps, which is why five values fill six placeholders.
  // The status is fixed in the SQL, so a new project starts as active.
  auto inserted = conn.execute(
      "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 'active', ?4, ?5, ?5)",
      {id, to_text(type), title, locale, now});
  if (!inserted) return fail(inserted.error());
  auto event = insert_history_event(conn, "project_created", id, project_type_metadata(type), now);
  if (!event) return fail(event.error());
  if (auto committed = commit_transaction(*transaction); !committed) return fail(committed.error());
  // Built from the arguments rather than read back, so it must be kept in step with the values in
  // the INSERT above.
  return ProjectSummary{id, title, type, ProjectStatus::active, locale, now};
}

// An unknown id is a validation error here, whereas get_project_status reports it as an empty
// optional.
Result<std::string> get_project_title(Database& database, const std::string& project_id) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto statement = (*lock)->query("SELECT title FROM projects WHERE id = ?1", {project_id});
  if (!statement) return fail(statement.error());
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return fail(validation_error("project"));
  return statement->row().text(0);
}

// Three outcomes: an error when the query fails, an empty optional when no such project exists,
// and otherwise the raw status text, which is not checked against ProjectStatus.
Result<std::optional<std::string>> get_project_status(Database& database, const std::string& project_id) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto statement = (*lock)->query("SELECT status FROM projects WHERE id = ?1", {project_id});
  if (!statement) return fail(statement.error());
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return std::optional<std::string>();
  auto status = statement->row().text(0);
  if (!status) return fail(status.error());
  return std::optional<std::string>(std::move(*status));
}

// Returns the 500 most recently updated projects; with 501 in the table the oldest one is left
// out. There is no filter on status, so trashed projects are listed as well.
Result<std::vector<ProjectSummary>> list_projects(Database& database) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto statement = (*lock)->query(
      "SELECT id, title, project_type, status, locale, updated_at FROM projects ORDER BY updated_at DESC LIMIT 500");
  if (!statement) return fail(statement.error());
  std::vector<ProjectSummary> projects;
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return projects;
    // A single row that cannot be read fails the whole list; it is not skipped.
    auto project = read_project_summary(statement->row());
    if (!project) return fail(project.error());
    projects.push_back(std::move(*project));
  }
}

// Gathers the project row, its document and its settings block. The project must exist, while the
// document and the block are optional and stay empty in the snapshot when they have no row.
Result<ProjectSnapshot> load_project_snapshot(Database& database, const std::string& project_id) {
  std::string type_text;
  std::string status_text;
  std::optional<std::string> settings_text;
  ProjectSnapshot snapshot;
  {
    // All three queries run under this one lock, so users of the same lock cannot change the
    // project between them. Raw texts are carried out of the block in the variables declared
    // above, for parsing afterwards.
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    Connection& conn = **lock;
    auto project = conn.query("SELECT title, project_type, status, locale, updated_at FROM projects WHERE id = ?1",
                              {project_id});
    if (!project) return fail(project.error());
    auto has_project = project->step();
    if (!has_project) return fail(has_project.error());
    if (!*has_project) return fail(validation_error("project"));
    // The indexes follow this query's own column order, which starts with the title: the id is
    // already known from the argument.
    Row row = project->row();
    auto title = row.text(0);
    auto type = row.text(1);
    auto status = row.text(2);
    auto locale = row.text(3);
    auto updated_at = row.i64(4);
    if (!title || !type || !status || !locale || !updated_at) return fail(database_error());
    snapshot.project.id = project_id;
    snapshot.project.title = std::move(*title);
    snapshot.project.locale = std::move(*locale);
    snapshot.project.updated_at = *updated_at;
    type_text = std::move(*type);
    status_text = std::move(*status);

    auto document = conn.query(
        "SELECT original_text, normalized_text, revision, updated_at FROM documents WHERE project_id = ?1",
        {project_id});
    if (!document) return fail(document.error());
    auto has_document = document->step();
    if (!has_document) return fail(has_document.error());
    // No row is a normal state, not a failure. copy_project_records relies on the empty optional
    // to decide whether it has a document to insert.
    if (*has_document) {
      Row doc = document->row();
      auto original = doc.text(0);
      auto normalized = doc.text(1);
      auto revision = doc.i64(2);
      auto doc_updated = doc.i64(3);
      if (!original || !normalized || !revision || !doc_updated) return fail(database_error());
      snapshot.document = DocumentSnapshot{std::move(*original), std::move(*normalized), *revision, *doc_updated};
    }

    // Position 0 is the one upsert_tts_settings_block writes, so a block stored at another
    // position would not be found here.
    auto block = conn.query("SELECT settings_json FROM tts_blocks WHERE project_id = ?1 AND position = 0",
                            {project_id});
    if (!block) return fail(block.error());
    auto has_block = block->step();
    if (!has_block) return fail(has_block.error());
    if (*has_block) {
      auto text = block->row().text(0);
      if (!text) return fail(text.error());
      settings_text = std::move(*text);
    }
  }
  // JSON is read after the lock is released.
  if (settings_text) {
    // Settings that no longer parse fail the whole snapshot instead of being dropped. As
    // copy_project_records starts from a snapshot, such a project cannot be duplicated either.
    auto settings = tts_project_settings_from_text(*settings_text);
    if (!settings) return fail(fixed_error(kCodeTtsSettingsInvalid));
    snapshot.tts_settings = std::move(*settings);
  }
  // The type and status texts were only copied under the lock; they become enum values here, and
  // an unknown text fails the load.
  auto type = read_project_type(type_text);
  if (!type) return fail(type.error());
  auto status = read_project_status(status_text);
  if (!status) return fail(status.error());
  snapshot.project.project_type = *type;
  snapshot.project.status = *status;
  return snapshot;
}

// Renames in one transaction with the project_renamed event. The title is validated before the
// lock is taken, so a bad one costs no database work.
Status update_project_title(Database& database, const std::string& project_id, const std::string& title) {
  if (auto valid = validate_title(title); !valid) return valid;
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  // The update goes through execute_one_row, not a plain execute, because a WHERE on an unknown id
  // is valid SQL that changes nothing.
  auto changed = execute_one_row(conn, "UPDATE projects SET title = ?1, updated_at = ?2 WHERE id = ?3",
                                 {title, now_ms(), project_id}, "project");
  if (!changed) return fail(changed.error());
  if (auto event = insert_history_event(conn, "project_renamed", project_id, "{}", now_ms()); !event) return event;
  return commit_transaction(*transaction);
}

// Duplicates a project under an id chosen by the caller. Title, locale, type, document and block
// are carried over; status, revision and timestamps start afresh, and the source's history is not
// copied.
Result<ProjectSummary> copy_project_records(Database& database, const std::string& source_project_id,
                                            const std::string& new_project_id) {
  // The snapshot takes and releases the lock by itself, so it has to be complete before this
  // function takes the lock for writing.
  auto source = load_project_snapshot(database, source_project_id);
  if (!source) return fail(source.error());
  // A trashed source gives the same error as a missing one, so callers cannot tell the two apart.
  if (source->project.status == ProjectStatus::trashed) return fail(validation_error("project"));
  const std::int64_t now = now_ms();
  const char* type_text = to_text(source->project.project_type);
  std::string metadata = project_type_metadata(source->project.project_type);

  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  auto project = conn.execute(
      "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 'active', ?4, ?5, ?5)",
      {new_project_id, type_text, source->project.title, source->project.locale, now});
  if (!project) return fail(project.error());
  if (source->document) {
    // Both texts are copied but the revision restarts at 1: a source at revision 7 yields a copy
    // at revision 1. The document gets its own new id.
    auto document = conn.execute(
        "INSERT INTO documents(id, project_id, original_text, normalized_text, revision, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, 1, ?5)",
        {new_uuid_v4(), new_project_id, source->document->original_text, source->document->normalized_text, now});
    if (!document) return fail(document.error());
  }
  // A project has at most one block, so one new id serves.
  auto block = conn.execute(
      "INSERT INTO tts_blocks(id, project_id, position, text, engine_id, voice_id, settings_json) "
      "SELECT ?1, ?2, position, text, engine_id, voice_id, settings_json FROM tts_blocks WHERE project_id = ?3",
      {new_uuid_v4(), new_project_id, source_project_id});
  if (!block) return fail(block.error());
  if (auto event = insert_history_event(conn, "project_duplicated", new_project_id, metadata, now); !event) {
    return fail(event.error());
  }
  if (auto committed = commit_transaction(*transaction); !committed) return fail(committed.error());
  return ProjectSummary{new_project_id, source->project.title, source->project.project_type, ProjectStatus::active,
                        source->project.locale, now};
}

// Removes a project for good, but only from the trash. The project_deleted event is written in the
// same transaction and outlasts the project row.
Status delete_trashed_project(Database& database, const std::string& project_id) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  auto deleted =
      execute_one_row(conn, "DELETE FROM projects WHERE id = ?1 AND status = 'trashed'", {project_id}, "project");
  if (!deleted) return fail(deleted.error());
  if (auto event = insert_history_event(conn, "project_deleted", project_id, "{}", now_ms()); !event) return event;
  return commit_transaction(*transaction);
}

// Undoes an import as though the project had never been made. Unlike delete_trashed_project it has
// no condition on status, so it would remove an active project too, and it leaves no event behind.
Status discard_import_project(Database& database, const std::string& project_id) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  // Sessions, segments and media rows go with it by cascade; so does the record of its making.
  auto deleted = execute_one_row(conn, "DELETE FROM projects WHERE id = ?1", {project_id}, "project");
  if (!deleted) return fail(deleted.error());
  // History rows are found by entity_id, the project's id. This removes every event recorded under
  // it, not just the one for its creation.
  auto history = conn.execute("DELETE FROM history_events WHERE entity_id = ?1", {project_id});
  if (!history) return fail(history.error());
  return commit_transaction(*transaction);
}

// Stores the settings as the project's block at position 0, creating it on the first call and
// overwriting it on later ones.
Status upsert_tts_settings_block(Database& database, const std::string& project_id, const std::string& block_text,
                                 const TtsProjectSettings& settings) {
  std::string settings_json = serialize_tts_project_settings(settings);
  // An empty string is how the serializer's failure shows here. Checking it before the lock keeps
  // an unusable value out of settings_json.
  if (settings_json.empty()) return fail(fixed_error(kCodeTtsSettingsInvalid));
  const std::int64_t now = now_ms();
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  // The conflict target is the pair of project and position. On a conflict the existing row keeps
  // its id, and the fresh UUID bound to ?1 goes unused.
  auto block = conn.execute(
      "INSERT INTO tts_blocks(id, project_id, position, text, engine_id, voice_id, settings_json) "
      "VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6) ON CONFLICT(project_id, position) DO UPDATE SET text = excluded.text, "
      "engine_id = excluded.engine_id, voice_id = excluded.voice_id, settings_json = excluded.settings_json",
      {new_uuid_v4(), project_id, block_text, settings.engine_id, settings.voice_id, settings_json});
  if (!block) return fail(block.error());
  // This update also acts as the check on the project: its WHERE matches only an active
  // tts_document. It comes after the block is written but before the commit, so a failure here
  // returns without committing the block.
  auto touched = execute_one_row(
      conn, "UPDATE projects SET updated_at = ?1 WHERE id = ?2 AND status = 'active' AND project_type = 'tts_document'",
      {now, project_id}, "project");
  if (!touched) return fail(touched.error());
  return commit_transaction(*transaction);
}

// A missing row means nothing was saved yet and gives the defaults. A row that is present but
// unreadable is an error, so damaged settings are not silently replaced by defaults.
Result<AppSettings> load_settings(Database& database) {
  std::optional<std::string> stored;
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    // The key is written into the SQL instead of bound, because first_row_text takes statements
    // without parameters.
    auto statement = (*lock)->query("SELECT value_json FROM app_settings WHERE key = 'main'");
    if (!statement) return fail(statement.error());
    auto text = first_row_text(*statement);
    if (!text) return fail(text.error());
    stored = std::move(*text);
  }
  if (!stored) return default_app_settings();
  auto settings = app_settings_from_text(*stored);
  if (!settings) return fail(fixed_error(kCodeSettingsInvalid));
  return std::move(*settings);
}

}  // namespace taliven
