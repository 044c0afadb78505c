// The project commands and the folder copy of a duplicate. Each command reads "request", then the shared
// state, and answers itself; the rows are read and written by the project repository.
#include "projects/project_commands.h"

#include <system_error>
#include <utility>
#include <vector>

#include "application/app_state.h"
#include "application/ids.h"
#include "application/json_writer.h"
#include "application/paths.h"
#include "application/session_work_book.h"
#include "application/unicode_text.h"
#include "ipc/dispatcher.h"
#include "records/answer_records.h"
#include "records/command_argument.h"
#include "records/request_records.h"
#include "records/synthesis_records.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

// The two project subfolders a duplicate copies; generated audio, waveforms and recovery data start empty.
constexpr const char* kCopiedSubfolders[] = {"source", "recordings"};

Result<Database*> state_database(AppState& state) {
  if (state.database == nullptr) return fail(database_error());
  return state.database.get();
}

// Leading and trailing Unicode White_Space removed.
std::string trim_title(std::string_view title) { return encode_utf8(trim_white_space(decode_utf8(title))); }

std::string metadata_object(const char* key, std::string_view value) {
  JsonWriter w;
  w.begin_object();
  w.key(key).string(value);
  w.end_object();
  return w.take();
}

// ---- create ----

Result<ProjectSummary> create_project(AppState& state, const CreateProjectRequest& request) {
  std::string title = trim_title(request.title);
  if (auto ok = validate_title(title); !ok) return fail(ok.error());
  if (auto ok = validate_locale(request.locale); !ok) return fail(ok.error());
  auto database = state_database(state);
  if (!database) return fail(database.error());
  auto project = insert_project(**database, new_uuid_v4(), request.project_type, title, request.locale);
  if (!project) return fail(project.error());
  // Folders come after the commit: a failure here leaves the project listed, with its error answered.
  if (auto layout = ensure_project_layout(state.data_root, project->id); !layout) return fail(layout.error());
  return project;
}

// ---- duplicate ----

// The new project's folders, then the copied subfolders; a name whose metadata cannot be read is skipped.
Status copy_into_new_folder(const fs::path& data_root, const fs::path& source, const fs::path& target,
                            std::string_view new_id) {
  auto layout = ensure_project_layout(data_root, new_id);
  if (!layout) return fail(layout.error());
  for (const char* name : kCopiedSubfolders) {
    std::error_code ec;
    if (!fs::exists(source / name, ec)) continue;
    if (auto copied = copy_folder_tree(source / name, target / name, kMaxCopiedEntries); !copied) return copied;
  }
  return {};
}

Result<ProjectSummary> duplicate_project(AppState& state, const IdRequest& request) {
  if (auto ok = validate_identifier(request.id); !ok) return fail(ok.error());
  auto database = state_database(state);
  if (!database) return fail(database.error());
  const std::string new_id = new_uuid_v4();
  auto folder = copy_project_files(state.data_root, request.id, new_id);
  if (!folder) return fail(folder.error());
  auto copy = copy_project_records(**database, request.id, new_id);
  if (!copy) {
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
    return fail(copy.error());
  }
  return copy;
}

// ---- status ----

// The transition table: which stored status may move to which requested one.
bool transition_allowed(std::string_view current, ProjectStatus next) {
  auto from = parse_project_status(current);
  if (!from) return false;
  switch (*from) {
    case ProjectStatus::active: return next == ProjectStatus::archived || next == ProjectStatus::trashed;
    case ProjectStatus::archived: return next == ProjectStatus::active || next == ProjectStatus::trashed;
    case ProjectStatus::trashed: return next == ProjectStatus::active;
  }
  return false;
}

Status update_project_status(AppState& state, const UpdateProjectStatusRequest& request) {
  auto database = state_database(state);
  if (!database) return fail(database.error());
  auto lock = lock_database(**database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());

  auto statement = conn.query("SELECT status FROM projects WHERE id = ?1", {request.id});
  if (!statement) return fail(statement.error());
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return fail(validation_error("project"));
  auto current = statement->row().text(0);
  if (!current) return fail(current.error());
  if (!transition_allowed(*current, request.status)) {
    return fail(AppError{kCodeInvalidProjectTransition, kMessageValidation, false, std::nullopt, nullptr});
  }

  std::optional<std::int64_t> deleted_at;
  if (request.status == ProjectStatus::trashed) deleted_at = now_ms();
  const std::int64_t updated_at = now_ms();
  const char* status_text = to_text(request.status);
  auto changed =
      execute_one_row(conn, "UPDATE projects SET status = ?1, deleted_at = ?2, updated_at = ?3 WHERE id = ?4",
                      {status_text, deleted_at, updated_at, request.id}, "project");
  if (!changed) return fail(changed.error());
  auto event = insert_history_event(conn, "project_status_changed", request.id,
                                    metadata_object("status", status_text), now_ms());
  if (!event) return fail(event.error());
  return commit_transaction(*transaction);
}

// ---- permanent deletion ----

// Removes projects/<id> only when it is a real folder, not a link, whose canonical path is exactly the
// canonical root joined with "projects" and the id: a link there could otherwise lead the removal to the
// projects folder itself or to another project.
Status remove_project_folder(const fs::path& data_root, const std::string& id, const fs::path& aside = {}) {
  std::error_code ec;
  fs::path root = fs::canonical(data_root, ec);
  if (ec) return fail(filesystem_error());
  fs::path expected = root / "projects" / id;

  fs::path folder = data_root / "projects" / id;
  fs::file_status status = fs::symlink_status(folder, ec);
  if (status.type() == fs::file_type::not_found) return {};  // removed by hand earlier: only the record is left
  if (ec) return fail(filesystem_error());
  if (!fs::is_directory(status)) return fail(validation_error("path"));  // a link, or anything but a folder

  fs::path real = fs::canonical(folder, ec);
  if (ec) return fail(filesystem_error());
  if (real != expected) return fail(validation_error("path"));
  // Moved aside at once when work still holds it: the removal itself follows once the work lets go, and a
  // start after a crash in between removes what is left (transcription/session_work.cpp).
  if (!aside.empty()) {
    fs::create_directories(aside.parent_path(), ec);
    if (!ec) fs::rename(real, aside, ec);
    if (ec) return fail(filesystem_error());
    return {};
  }
  fs::remove_all(real, ec);
  if (ec) return fail(filesystem_error());
  return {};
}

// The chunk audio a session without raw recording keeps under cache/stt-live while it is recognised.
Status remove_session_chunk_cache(const fs::path& data_root, const std::string& session_id) {
  if (auto ok = validate_identifier(session_id); !ok) return ok;
  const fs::path folder = data_root / "cache" / "stt-live" / session_id;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return fail(filesystem_error());
  fs::remove_all(folder, ec);  // a link goes itself, never what it points to
  if (ec) return fail(filesystem_error());
  return {};
}

Status permanently_delete_project(AppState& state, const IdRequest& request) {
  if (auto ok = validate_identifier(request.id); !ok) return ok;
  auto database = state_database(state);
  if (!database) return fail(database.error());
  auto status = get_project_status(**database, request.id);
  if (!status) return fail(status.error());
  if (!status->has_value() || **status != "trashed") return fail(validation_error("project"));
  auto sessions = list_project_session_ids(**database, request.id);
  if (!sessions) return fail(sessions.error());
  for (const std::string& session : *sessions) {
    if (auto ok = validate_identifier(session); !ok) return ok;
  }
  // A session still catching up or finding its speakers is told to end, and the folders go once it lets go:
  // the answer never waits for recognition. Its segments find no session to land in meanwhile.
  const fs::path aside = state.data_root / "temp" / (std::string(kDeletedFolderPrefix) + new_uuid_v4());
  const bool held = end_sessions_work(state, *sessions, [root = state.data_root, sessions = *sessions, aside] {
    for (const std::string& session : sessions) (void)remove_session_chunk_cache(root, session);
    std::error_code ec;
    fs::remove_all(aside, ec);
  });
  if (held) {
    if (auto moved = remove_project_folder(state.data_root, request.id, aside); !moved) return moved;
    return delete_trashed_project(**database, request.id);
  }
  for (const std::string& session : *sessions) {
    if (auto removed = remove_session_chunk_cache(state.data_root, session); !removed) return removed;
  }
  if (auto removed = remove_project_folder(state.data_root, request.id); !removed) return removed;
  return delete_trashed_project(**database, request.id);
}

void answer_status(Invoke& invoke, const Status& status) {
  if (!status) return answer_app_error(invoke, status.error());
  answer_null(invoke);
}

}  // namespace

// ---- the folder copy ----

Status copy_folder_tree(const fs::path& source_root, const fs::path& target_root, std::size_t max_entries) {
  std::vector<std::pair<fs::path, fs::path>> pending{{source_root, target_root}};
  std::size_t copied = 0;
  while (!pending.empty()) {
    auto [source, target] = std::move(pending.back());
    pending.pop_back();
    if (++copied > max_entries) return fail(validation_error("project"));

    std::error_code ec;
    fs::file_status status = fs::symlink_status(source, ec);
    if (ec) return fail(filesystem_error());
    if (fs::is_symlink(status)) return fail(validation_error("path"));
    if (fs::is_directory(status)) {
      fs::create_directories(target, ec);
      if (ec) return fail(filesystem_error());
      fs::directory_iterator it(source, ec);
      if (ec) return fail(filesystem_error());
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        pending.emplace_back(it->path(), join_child_path(target, it->path().filename().string()));
      }
      if (ec) return fail(filesystem_error());
      continue;
    }
    // Only regular files copy; a pipe, socket or device is refused before anything opens it (opening a
    // pipe would wait for a writer for ever).
    if (!fs::is_regular_file(status)) return fail(filesystem_error());
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(filesystem_error());
  }
  return {};
}

Result<fs::path> copy_project_files(const fs::path& data_root, std::string_view source_id, std::string_view new_id) {
  if (auto ok = validate_identifier(source_id); !ok) return fail(ok.error());
  if (auto ok = validate_identifier(new_id); !ok) return fail(ok.error());

  std::error_code ec;
  fs::path projects = fs::canonical(data_root / "projects", ec);
  if (ec) return fail(filesystem_error());
  fs::path source = fs::canonical(projects / std::string(source_id), ec);
  if (ec) return fail(filesystem_error());
  if (!path_is_within(source, projects)) return fail(validation_error("path"));

  fs::path target = projects / std::string(new_id);
  if (fs::exists(fs::symlink_status(target, ec))) return fail(validation_error("project"));  // already taken

  auto copied = copy_into_new_folder(data_root, source, target, new_id);
  if (!copied) {
    // Nothing refers to a half-filled copy; it goes rather than lingering under an id nobody knows.
    std::error_code ignored;
    fs::remove_all(target, ignored);
    return fail(copied.error());
  }
  return target;
}

void project_snapshot_json(Invoke& invoke, const Result<ProjectSnapshot>& snapshot) {
  if (!snapshot) return answer_app_error(invoke, snapshot.error());
  JsonWriter w;
  w.begin_object();
  w.key("project");
  write_project_summary(w, snapshot->project);
  w.key("document");
  if (snapshot->document) {
    const DocumentSnapshot& d = *snapshot->document;
    w.begin_object();
    w.key("originalText").string(d.original_text);
    w.key("normalizedText").string(d.normalized_text);
    w.key("revision").i64(d.revision);
    w.key("updatedAt").i64(d.updated_at);
    w.end_object();
  } else {
    w.null();
  }
  w.key("ttsSettings");
  if (snapshot->tts_settings) {
    serialize_tts_project_settings(w, *snapshot->tts_settings);
  } else {
    w.null();
  }
  w.end_object();
  answer_record(invoke, w.take());
}

// ---- the command functions ----

void create_project_command(Invoke invoke) {
  auto request =
      read_argument(request_argument("create_project", invoke.arguments), &deserialize_create_project_request);
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg("create_project", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  answer_result(invoke, create_project(**state, *request));
}

void load_project_command(Invoke invoke) {
  auto request = parse_id_request("load_project", invoke);
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg("load_project", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  if (auto ok = validate_identifier(request->id); !ok) return answer_app_error(invoke, ok.error());
  auto database = state_database(**state);
  if (!database) return answer_app_error(invoke, database.error());
  project_snapshot_json(invoke, load_project_snapshot(**database, request->id));
}

void duplicate_project_command(Invoke invoke) {
  auto request = parse_id_request("duplicate_project", invoke);
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg("duplicate_project", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  answer_result(invoke, duplicate_project(**state, *request));
}

void rename_project_command(Invoke invoke) {
  auto request =
      read_argument(request_argument("rename_project", invoke.arguments), &deserialize_rename_project_request);
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg("rename_project", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  auto database = state_database(**state);
  if (!database) return answer_app_error(invoke, database.error());
  // Neither the id's form nor the status is checked: any project can be renamed, and an unknown id ends
  // in field "project".
  answer_status(invoke, update_project_title(**database, request->id, trim_title(request->title)));
}

void update_project_status_command(Invoke invoke) {
  auto request = read_argument(request_argument("update_project_status", invoke.arguments),
                               &deserialize_update_project_status_request);
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg("update_project_status", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  answer_status(invoke, update_project_status(**state, *request));
}

void permanently_delete_project_command(Invoke invoke) {
  auto request = parse_id_request("permanently_delete_project", invoke);
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg("permanently_delete_project", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  answer_status(invoke, permanently_delete_project(**state, *request));
}

}  // namespace taliven
