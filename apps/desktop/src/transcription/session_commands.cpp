// Commands on a transcription session as a whole: notes, bookmarks, the recovery of an interrupted session or
// its removal, and the two read-only workspace commands with their pages of segments.
#include <string>
#include <system_error>
#include <utility>

#include "application/ids.h"
#include "application/paths.h"
#include "application/unicode_text.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "records/answer_records.h"
#include "records/command_argument.h"
#include "records/request_records.h"
#include "transcription/live_pipeline.h"
#include "transcription/session_files.h"
#include "transcription/session_work.h"
#include "transcription/transcript_commands.h"

namespace taliven {

namespace {

constexpr std::size_t kMaxNotes = 10000;         // scalar values
constexpr std::size_t kMaxBookmarkLabel = 200;
constexpr std::uint16_t kMaxPageLimit = 500;

// The state and the session named by the request of `command`, held to "recoverable"; on a failure it is
// answered and the state is null.
std::pair<AppState*, SttSession> recoverable_session(Invoke& invoke, const char* command) {
  auto request = parse_stt_session_request(request_argument(command, invoke.arguments));
  if (!request) {
    answer_error_string(invoke, request.error());
    return {};
  }
  AppState* state = transcript_state(invoke, command);
  if (state == nullptr) return {};
  auto answer = [&](const AppError& error) {
    answer_app_error(invoke, error);
    return std::pair<AppState*, SttSession>{};
  };
  if (auto ok = validate_identifier(request->session_id); !ok) return answer(ok.error());
  auto session = load_stt_session(*state->database, request->session_id);
  if (!session) return answer(session.error());
  if (session->state != "recoverable") return answer(validation_error("stt_recovery"));
  return {state, std::move(*session)};
}

// remove_all removes a link itself, never what it points to, so nothing outside the data root goes.
Status remove_session_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(folder, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  std::filesystem::remove_all(folder, ec);
  if (ec) return fail(filesystem_error());
  return {};
}

void write_segment_items(JsonWriter& w, const std::vector<TranscriptSegment>& segments) {
  w.begin_array();
  for (const auto& segment : segments) write_transcript_segment(w, segment);
  w.end_array();
}

void write_recovery_summary(JsonWriter& w, const RecoverySummary& r) {
  w.begin_object();
  w.key("sessionId").string(r.session_id);
  w.key("projectId").string(r.project_id);
  w.key("locale").string(r.locale);
  w.key("segmentCount").i64(r.segment_count);
  w.key("updatedAt").i64(r.updated_at);
  w.end_object();
}

void write_session_summary(JsonWriter& w, const SttSessionSummary& s) {
  w.begin_object();
  w.key("id").string(s.id);
  w.key("sourceKind").string(s.source_kind);
  w.key("inputDeviceId").optional_string(s.input_device_id);
  w.key("fileName").optional_string(s.file_name);
  w.key("state").string(s.state);
  w.key("createdAt").i64(s.created_at);
  w.key("durationMs").i64(s.duration_ms);
  w.key("segmentCount").i64(s.segment_count);
  w.end_object();
}

}  // namespace

AppState* transcript_state(Invoke& invoke, std::string_view command) {
  auto state = app_state_arg(command, invoke);
  if (!state) {
    answer_error_string(invoke, state.error());
    return nullptr;
  }
  if ((*state)->database == nullptr) {
    answer_app_error(invoke, database_error());
    return nullptr;
  }
  return *state;
}

// ---- notes and bookmarks ----

void save_stt_notes_command(Invoke invoke) {
  constexpr const char* kCommand = "save_stt_notes";
  auto request = read_argument(request_argument(kCommand, invoke.arguments), &deserialize_save_stt_notes_request);
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = transcript_state(invoke, kCommand);
  if (state == nullptr) return;
  if (auto ok = validate_identifier(request->session_id); !ok) return answer_app_error(invoke, ok.error());
  // Stored as sent: not trimmed, and empty notes keep the row.
  if (count_scalars(request->notes) > kMaxNotes) return answer_app_error(invoke, validation_error("stt_notes"));
  if (auto ok = upsert_session_notes(*state->database, request->session_id, request->notes); !ok) {
    return answer_app_error(invoke, ok.error());
  }
  answer_null(invoke);
}

void add_stt_bookmark_command(Invoke invoke) {
  constexpr const char* kCommand = "add_stt_bookmark";
  auto request = read_argument(request_argument(kCommand, invoke.arguments), &deserialize_add_stt_bookmark_request);
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = transcript_state(invoke, kCommand);
  if (state == nullptr) return;
  if (auto ok = validate_identifier(request->session_id); !ok) return answer_app_error(invoke, ok.error());
  std::string label(trim_white_space(request->label));
  if (request->position_ms < 0 || label.empty() || count_scalars(label) > kMaxBookmarkLabel) {
    return answer_app_error(invoke, validation_error("stt_bookmark"));
  }
  SttBookmark bookmark{new_uuid_v4(), request->position_ms, std::move(label)};
  if (auto ok = insert_bookmark(*state->database, request->session_id, bookmark); !ok) {
    return answer_app_error(invoke, ok.error());
  }
  answer_record(invoke, to_json(bookmark));
}

// ---- recovery ----

void recover_stt_session_command(Invoke invoke) {
  auto [state, session] = recoverable_session(invoke, "recover_stt_session");
  if (state == nullptr) return;
  auto paused = set_stt_session_state(*state->database, session.id, "paused", std::nullopt);
  if (!paused) return answer_app_error(invoke, paused.error());
  if (auto ok = write_recovery_manifest(*state, *paused); !ok) return answer_app_error(invoke, ok.error());
  // What the interrupted runs captured but never recognised is recognised now, off the command's thread.
  spawn_waiting_chunk_recognition(*state, invoke.shell->emitter(), *paused);
  answer_record(invoke, to_json(*paused));
}

void delete_stt_recovery_command(Invoke invoke) {
  auto [state, session] = recoverable_session(invoke, "delete_stt_recovery");
  if (state == nullptr) return;
  // Stored ids become path components only under the same rule as the page's.
  if (auto ok = validate_identifier(session.project_id); !ok) return answer_app_error(invoke, ok.error());
  if (auto ok = validate_identifier(session.id); !ok) return answer_app_error(invoke, ok.error());
  auto folder = resolve_data_path(state->data_root, "projects/" + session.project_id + "/recovery/" + session.id);
  if (!folder) return answer_app_error(invoke, folder.error());
  // Without raw recording the chunks were only kept to be recognised: discarded, they go with the recovery.
  std::optional<std::filesystem::path> chunks;
  if (!session.raw_recording_enabled) {
    auto cached = stt_recording_path(*state, session);
    if (!cached) return answer_app_error(invoke, cached.error());
    chunks = *cached;
  }
  // A catch-up of the session is told to end and its files go once it lets go: the answer never waits for it.
  // The recovery folder moves aside at once, so a crash before then leaves nothing of it in the project.
  const std::filesystem::path aside = state->data_root / "temp" / (std::string(kDeletedFolderPrefix) + new_uuid_v4());
  const bool held = end_sessions_work(*state, {session.id}, [aside, chunks] {
    (void)remove_session_folder(aside);
    if (chunks) (void)remove_session_folder(*chunks);
  });
  if (held) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(*folder, ec);
    if (!ec && std::filesystem::exists(status)) {
      std::filesystem::create_directories(aside.parent_path(), ec);
      if (!ec) std::filesystem::rename(*folder, aside, ec);
      if (ec) return answer_app_error(invoke, filesystem_error());
    }
  } else {
    if (auto ok = remove_session_folder(*folder); !ok) return answer_app_error(invoke, ok.error());
    if (chunks) {
      if (auto ok = remove_session_folder(*chunks); !ok) return answer_app_error(invoke, ok.error());
    }
  }
  if (auto ok = delete_stt_session(*state->database, session.id); !ok) return answer_app_error(invoke, ok.error());
  answer_null(invoke);
}

// ---- workspace ----

void load_stt_workspace_command(Invoke invoke) {
  constexpr const char* kCommand = "load_stt_workspace";
  auto request = read_argument(request_argument(kCommand, invoke.arguments), &deserialize_stt_workspace_request);
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = transcript_state(invoke, kCommand);
  if (state == nullptr) return;
  if (auto ok = validate_identifier(request->project_id); !ok) return answer_app_error(invoke, ok.error());
  if (request->session_id) {
    if (auto ok = validate_identifier(*request->session_id); !ok) return answer_app_error(invoke, ok.error());
  }
  auto workspace = load_stt_workspace_records(*state->database, request->project_id, request->session_id);
  if (!workspace) return answer_app_error(invoke, workspace.error());
  JsonWriter w;
  w.begin_object();
  w.key("session");
  if (workspace->session) {
    write_stt_session(w, *workspace->session);
  } else {
    w.null();
  }
  w.key("segments");
  write_segment_items(w, workspace->segments.items);
  w.key("segmentsNextAfterPosition").optional_i64(workspace->segments.next_after_position);
  w.key("notes").optional_string(workspace->notes);
  w.key("bookmarks");
  write_stt_bookmark_list(w, workspace->bookmarks);
  w.key("recoveries").begin_array();
  for (const auto& recovery : workspace->recoveries) write_recovery_summary(w, recovery);
  w.end_array();
  w.key("sessions").begin_array();
  for (const auto& summary : workspace->sessions) write_session_summary(w, summary);
  w.end_array();
  // A stopped or paused session whose captured audio is still being recognised.
  w.key("transcribing").boolean(workspace->session && workspace->session->state != "recording" &&
                                live_chunks_recognising(*state, workspace->session->id));
  // Captured chunks nothing recognises (their model is gone), and chunks that could not be written at all.
  w.key("waitingForModel").boolean(workspace->session && chunks_waiting_for_recognizer(*state, *workspace->session));
  w.key("chunkNotWritten").boolean(workspace->session && chunk_unwritten(*state, workspace->session->id));
  w.end_object();
  answer_record(invoke, w.take());
}

void list_transcript_segments_command(Invoke invoke) {
  constexpr const char* kCommand = "list_transcript_segments";
  auto request = read_argument(request_argument(kCommand, invoke.arguments), &deserialize_transcript_page_request);
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = transcript_state(invoke, kCommand);
  if (state == nullptr) return;
  if (auto ok = validate_identifier(request->session_id); !ok) return answer_app_error(invoke, ok.error());
  if (request->limit < 1 || request->limit > kMaxPageLimit ||
      (request->after_position && *request->after_position < 0)) {
    return answer_app_error(invoke, validation_error("transcript_page"));
  }
  auto page = list_segment_page(*state->database, request->session_id, request->after_position, request->limit);
  if (!page) return answer_app_error(invoke, page.error());
  JsonWriter w;
  w.begin_object();
  w.key("items");
  write_segment_items(w, page->items);
  w.key("nextAfterPosition").optional_i64(page->next_after_position);
  w.end_object();
  answer_record(invoke, w.take());
}

}  // namespace taliven
