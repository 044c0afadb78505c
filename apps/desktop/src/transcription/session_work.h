// The one owner of a session's background work: the live runs, the catch-ups of captured chunks and the
// speaker detections. Start-up, every command that touches a session's files and the program's end ask here
// instead of reading folders and columns on their own.
//
//   SessionStop stop(state, session_id);           // a run's stop flag: set by a deletion or the program's end
//   spawn_session_work(state, [..] { ... });       // a thread of session work, counted until it has ended
//   if (!end_sessions_work(state, ids, remove)) ...  // a deletion: answers at once, the files go once let go
//   recover_session_work(shell, state);            // start-up: catch-ups and detections an end interrupted
//   session_work_shutdown(state);                  // the program's end: returns once no such thread runs
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "application/app_error.h"
#include "application/app_state.h"
#include "application/session_work_book.h"
#include "records/records.h"

namespace taliven {

class Shell;

inline constexpr const char* kCodeSttModelNeeded = "stt_model_needed";
inline constexpr const char* kMessageSttModelNeeded = "stt.modelNeededByWaitingChunks";

// The program's end: every live run stops capturing (what it captured stays on disk, marked waiting), every
// catch-up and detection stops at its next chunk or stage without storing an outcome, nothing new starts, and
// the call returns only once no thread of theirs runs any more. The next start resumes from there.
void session_work_shutdown(AppState& state);

// At start-up, once the state is shared: cached chunk folders nothing will read again go, the chunks stopped
// sessions left waiting are recognised, and every completed session whose speakers were asked for and never
// found (a detection pending, or one an end interrupted) gets its detection again, after its catch-up.
void recover_session_work(Shell& shell, AppState& state);

// True when the session's chunk folder (raw recording off) is still needed: the session may go on, a chunk
// in it still waits for recognition, or the speakers it asked for are still to be found.
bool chunk_folder_needed(const SttSession& session, const std::filesystem::path& folder);
// The sessions whose cached chunk folder is needed (retention leaves them).
Result<std::vector<std::string>> sessions_needing_chunk_folders(AppState& state);

// Refuses the removal of a model while chunks a session captured wait for it ("stt_model_needed").
Status refuse_needed_model_removal(AppState& state, const std::string& model_id);
// True when the session is not being worked on and chunks of it wait that nothing recognises (its model is
// gone): the live view says so.
bool chunks_waiting_for_recognizer(AppState& state, const SttSession& session);

}  // namespace taliven
