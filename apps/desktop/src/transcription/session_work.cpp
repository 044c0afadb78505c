// The owner of the sessions' background work: its threads and stop flags, the program's end, start-up's
// recovery, deletions that never wait, and the questions other commands ask before touching a session's files.
#include "transcription/session_work.h"

#include <system_error>

#include "application/ids.h"
#include "application/paths.h"
#include "infrastructure/database/database.h"
#include "infrastructure/stt/child_process.h"
#include "infrastructure/whisper/whisper.h"
#include "ipc/events.h"
#include "platform/shell/shell.h"
#include "transcription/diarization_handoff.h"
#include "transcription/live_chunks.h"
#include "transcription/live_pipeline.h"
#include "transcription/session_files.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

// The ids the query answers, or none when the database cannot tell.
std::vector<std::string> session_ids(AppState& state, const char* sql) {
  auto lock = lock_database(*state.database);
  if (!lock) return {};
  auto statement = (*lock)->query(sql, {});
  if (!statement) return {};
  auto ids = collect_rows(*statement, [](const Row& row) { return row.text(0); });
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

bool speakers_still_wanted(const SttSession& session) {
  if (session.requested_speaker_count < 2) return false;
  if (session.diarization_state == "pending" || session.diarization_state == "running") return true;
  // An end interrupted it: it runs again. A detection that ended on its own failure stays failed.
  return session.diarization_state == "failed" &&
         session.diarization_error_code == std::optional<std::string>("app_interrupted");
}

// Every completed live session whose speakers were asked for and never found runs its detection again.
void resume_detections(Shell& shell, AppState& state) {
  const auto ids = session_ids(state,
                               "SELECT id FROM stt_sessions WHERE source_kind = 'live' AND state = 'completed' "
                               "AND requested_speaker_count >= 2 AND diarization_state <> 'completed' "
                               "ORDER BY created_at");
  for (const std::string& id : ids) {
    auto session = load_stt_session(*state.database, id);
    if (!session || !speakers_still_wanted(*session)) continue;
    auto running = set_diarization_state(*state.database, id, "running", std::nullopt);
    if (!running) continue;
    emit_stt_session(shell.emitter(), *running);
    diarize_after_catch_up(shell, state, *running);
  }
}

}  // namespace

void session_work_shutdown(AppState& state) {
  SessionWorkBook& book = state.session_work;
  {
    std::lock_guard lock(book.mutex);
    book.closing.store(true);
    for (auto& [id, flag] : book.stops) flag->store(true);
  }
  // Captures stop sending and continuous recognisers end; their runs write what they hold and end.
  if (auto workers = state.capture_workers.lock(kCodeRecognizerLockFailed)) {
    for (auto& [id, entry] : **workers) entry->stop_flag->store(true);
  }
  if (auto processes = state.recognizer_processes.lock(kCodeRecognizerLockFailed)) {
    for (auto& [id, entry] : **processes) {
      if (entry && entry->process) entry->process->terminate();
    }
  }
  // Whoever waits for a session's turn looks again and sees the end.
  state.recognition_turns.released.notify_all();
  std::unique_lock lock(book.mutex);
  book.changed.wait(lock, [&book] { return book.threads == 0; });
}

// ---- start-up ----

namespace {

// Folders a deletion moved aside whose removal a crash cut short.
void remove_deleted_folders(const fs::path& data_root) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(data_root / "temp", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kDeletedFolderPrefix)) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);  // a link goes itself, never what it points to
  }
}

}  // namespace

void recover_session_work(Shell& shell, AppState& state) {
  remove_deleted_folders(state.data_root);
  state.session_work.needed_chunk_folders = [&state] { return sessions_needing_chunk_folders(state); };
  remove_finished_live_chunk_folders(state);  // raw-off chunk audio nothing will recognise any more
  (void)recognize_waiting_live_chunks(state, shell.emitter());
  resume_detections(shell, state);
}

// ---- questions ----

bool chunk_folder_needed(const SttSession& session, const fs::path& folder) {
  if (session.raw_recording_enabled) return false;  // its audio lives in the project
  if (session.state == "recording" || session.state == "paused" || session.state == "recoverable") return true;
  if (session.state != "completed") return false;  // nothing of a failed or cancelled session is stored
  return live_chunks_waiting(folder) || speakers_still_wanted(session);
}

Result<std::vector<std::string>> sessions_needing_chunk_folders(AppState& state) {
  auto cache = resolve_data_path(state.data_root, "cache/stt-live");
  if (!cache) return fail(cache.error());
  std::vector<std::string> needed;
  std::error_code ec;
  for (auto it = fs::directory_iterator(*cache, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (!validate_identifier(id)) continue;
    auto session = load_stt_session(*state.database, id);
    if (!session) {
      if (session.error().code == std::string_view(kCodeValidationFailed)) continue;  // no such session
      return fail(session.error());
    }
    if (live_chunks_recognising(state, id) || chunk_folder_needed(*session, it->path())) needed.push_back(id);
  }
  return needed;
}

Status refuse_needed_model_removal(AppState& state, const std::string& model_id) {
  const std::string engine = std::string(kWhisperEnginePrefix) + model_id;
  const auto ids = session_ids(state,
                               "SELECT id FROM stt_sessions WHERE source_kind = 'live' AND state IN ('recording', "
                               "'paused', 'recoverable', 'completed')");
  for (const std::string& id : ids) {
    auto session = load_stt_session(*state.database, id);
    if (!session || session->engine_id != std::optional<std::string>(engine)) continue;
    auto folder = stt_recording_path(state, *session);
    if (folder && (live_chunks_waiting(*folder) || live_chunks_recognising(state, id))) {
      return fail(AppError{kCodeSttModelNeeded, kMessageSttModelNeeded, false, std::nullopt, nullptr});
    }
  }
  return {};
}

bool chunks_waiting_for_recognizer(AppState& state, const SttSession& session) {
  if (session.source_kind != "live" || session.state == "recording" || session.state == "recoverable" ||
      session.state == "cancelled") {
    return false;
  }
  if (live_chunks_recognising(state, session.id)) return false;
  auto folder = stt_recording_path(state, session);
  return folder && live_chunks_waiting(*folder);
}

}  // namespace taliven
