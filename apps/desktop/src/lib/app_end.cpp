// The program's end in its order: the end is announced to the work, each kind of background work is brought to
// its resumable point, every thread is joined, and only then the state, the database and the data-folder lock
// go. What each kind of work does once told is its own (job_worker.cpp, media_import.cpp, model_download.cpp,
// live_worker.cpp); what the next start makes of what is left is start-up's (startup.cpp).
#include "lib/app_end.h"

#include <memory>
#include <string>
#include <vector>

#include "application/app_state.h"
#include "application/data_root_lock.h"
#include "application/file_system.h"
#include "ipc/runtime.h"
#include "platform/shell/shell.h"
#include "transcription/media_import.h"
#include "transcription/session_work.h"

namespace taliven {

namespace {

// Every registered cancel flag: a running job stops before its next chunk (the worker tells the end from a
// cancel), a model download before its next piece, its part file kept for the next download to resume.
void stop_flagged_work(AppState& state) {
  auto flags = state.cancellation_flags.lock(kCodeJobLockFailed);
  if (!flags) return;  // a poisoned map: the work runs to its own end, which the joins wait for
  for (auto& [key, flag] : **flags) flag->store(true);
}

}  // namespace

void stop_app_work(AppState& state) {
  state.ending.store(true);
  stop_flagged_work(state);
  stop_media_import_at_end(state);
  // Live runs, catch-ups and speaker detections: returns once none of their threads runs.
  session_work_shutdown(state);
}

void end_app(Shell& shell) {
  AppState* state = shell.registry().get<AppState>();
  if (state != nullptr) stop_app_work(*state);
  // The job worker, imports, exports, downloads and detections run as tasks: each returns once at its point.
  shell.runtime().shutdown();
  if (state != nullptr) {
    state->work_threads.close_and_join();
    state->file_system->step("end.joined");
  }
  // Nothing runs on the state any more. The database closes with its last holder, the state.
  shell.registry().release<AppState>().reset();
  shell.registry().release<DataRootLock>().reset();
}

}  // namespace taliven
