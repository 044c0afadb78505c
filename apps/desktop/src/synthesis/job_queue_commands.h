// The queue view's commands: cancel a queued or running job, retry a failed one at the end of the queue, swap
// a queued job with its queued neighbour, and hide finished jobs.
//
//   auto job = cancel_job(shell, state, id);      // status first, then the running job's flag
//   auto job = retry_job(shell, state, id);       // back in the queue; the worker is started
//   auto jobs = move_job(state, id, MoveDirection::up);
//   auto jobs = clear_completed_jobs(state);
#pragma once

#include <string>
#include <vector>

#include "application/app_error.h"
#include "application/app_state.h"
#include "records/records.h"
#include "records/request_records.h"

namespace taliven {

class Shell;
struct Invoke;

// "job_not_retryable": the job is not failed, or failed for good.
inline constexpr const char* kCodeJobNotRetryable = "job_not_retryable";

Result<JobRecord> cancel_job(Shell& shell, AppState& state, const std::string& job_id);
Result<JobRecord> retry_job(Shell& shell, AppState& state, const std::string& job_id);
// The job list afterwards; moving past the first or last queued job changes nothing.
Result<std::vector<JobRecord>> move_job(AppState& state, const std::string& job_id, MoveDirection direction);
Result<std::vector<JobRecord>> clear_completed_jobs(AppState& state);

void cancel_job_command(Invoke invoke);
void retry_job_command(Invoke invoke);
void move_job_command(Invoke invoke);
void clear_completed_jobs_command(Invoke invoke);

}  // namespace taliven
