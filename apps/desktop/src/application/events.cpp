// The job-progress event: the job record's JSON under its event name. Only the emitter knows windows.
#include "application/events.h"

#include "platform/shell/shell.h"
#include "records/answer_records.h"

namespace taliven {

void emit_job_progress(EventEmitter& emitter, const JobRecord& job) {
  try {
    emitter.emit(kEventJobProgress, to_json(job));
  } catch (...) {
    // A lost event only delays the page's view; the caller goes on.
  }
}

}  // namespace taliven
