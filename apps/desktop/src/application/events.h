// Events the core pushes to the page, sent through the window shell's event emitter.
//
//   emit_job_progress(shell.emitter(), *get_job(db, id));   // after every change of a job
#pragma once

#include "records/records.h"

namespace taliven {

class EventEmitter;  // the window shell's emitter (platform/shell/shell.h)

// Event name of a job's current record.
inline constexpr const char* kEventJobProgress = "job-progress";

// Sends the record as the "job-progress" payload to every window. A failure to write or send is ignored:
// the page catches up with the next event or job list.
void emit_job_progress(EventEmitter& emitter, const JobRecord& job);

}  // namespace taliven
