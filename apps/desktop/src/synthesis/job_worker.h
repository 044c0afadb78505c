// The single job worker: a task on the asynchronous runtime that runs the queued synthesis jobs one after
// another (first by queue position), writes each job's audio into its project's generated folder, records the
// artifact and moves the job to completed or failed, sending "job-progress" on the way. It ends when the
// queue is empty; the next ensure_job_worker starts it again.
//
//   ensure_job_worker(shell);   // at start-up, after a job is queued or retried; a running worker is kept
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace taliven {

class Shell;

// Starts the worker on the shell's runtime unless one runs (compare-and-set on job_worker_running).
void ensure_job_worker(Shell& shell);
// The worker's body; returns when the queue is empty and no other worker is needed.
void run_job_worker(Shell& shell);

// Queue reads that fail one after another before the worker treats the queue as empty and ends.
inline constexpr int kMaxQueueReadFailures = 4;
// Wait before reading a failing queue again, multiplied by the failures so far.
inline constexpr std::chrono::milliseconds kQueueReadBackoff{50};

// A running job writes its audio under a working name beside the final one ("." + this + the final file name)
// and renames it into place once the file is finished and checked.
inline constexpr const char* kJobWorkingPrefix = ".taliven-job-";
std::filesystem::path job_working_path(const std::filesystem::path& final_output);
// At start-up, before the worker runs: removes every project's working files, which only a job the last run
// left running can have written.
void remove_job_working_files(const std::filesystem::path& data_root);

// The artifact's path relative to the data root, with "/" as the stored form uses it.
std::string job_output_relative_path(const std::string& project_id, const std::string& job_id,
                                     const char* extension);

}  // namespace taliven
