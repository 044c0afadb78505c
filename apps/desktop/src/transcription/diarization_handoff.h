// Speaker diarization of a transcription session: the import runs it on its copy and waits; a finished live
// session hands its chunk folder to a task that runs on its own. Both record the outcome on the session
// ("completed" with speakers, or "failed" with the code) and send "stt-session".
//
//   auto ok = diarize_import_session(state, emitter, session_id, copy_path, count, stop, keep);  // waits
//   spawn_diarization_task(shell, session);   // a live session just set "running"; returns at once
//   diarize_after_catch_up(shell, state, session);  // the same, once every chunk captured is recognised
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "application/app_error.h"
#include "application/app_state.h"
#include "records/records.h"

namespace taliven {

class EventEmitter;
class Shell;

inline constexpr const char* kCodeDiarizationWorkerFailed = "diarization_worker_failed";

// "running" (with its event), the diarization run, then "completed" with the speakers or "failed" with the
// code (each with its event). Only database failures and a run that breaks down end it with an error. The
// import's `stop` ends the run at its next stage; `keep` is asked once the run is over, before anything is
// stored: false (the import was stopped and its session goes) answers "import_cancelled" with nothing stored
// and no further event.
Status diarize_import_session(AppState& state, EventEmitter& emitter, const std::string& session_id,
                              const std::filesystem::path& audio, int speaker_count, const std::atomic<bool>* stop,
                              const std::function<bool()>& keep);

// The live task's body, on the caller's thread: the session's chunks mixed into a temporary WAV, the run, the
// speakers stored or the failure's code, the chunk folder of a session without raw recording removed (unless
// chunks in it still wait for recognition), then "stt-session". The session is the one set_diarization_state
// answered with "running". Stopped by the session's deletion or the program's end, it stores nothing.
void run_diarization_worker(AppState& state, EventEmitter& emitter, const SttSession& session);

// Starts run_diarization_worker for a completed live session on a thread of session work; no command waits
// for it, the program's end does. The caller has already set the session's diarization state to "running".
void spawn_diarization_task(Shell& shell, SttSession session);

// spawn_diarization_task once the session's captured chunks are all recognised (at once when none waits); when
// some could not be recognised the detection goes back to "pending" for a later start.
void diarize_after_catch_up(Shell& shell, AppState& state, SttSession session);

}  // namespace taliven
