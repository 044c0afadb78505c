// The job worker: its start (one worker at a time), its loop over the queue with the back-off of a failing
// queue read, and one job from payload to artifact: segments, temporary files, local effects, word pauses,
// the joined output, the artifact row and the status changes with their events.
#include "synthesis/job_worker.h"

#include <filesystem>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "application/app_state.h"
#include "application/file_system.h"
#include "application/ids.h"
#include "application/paths.h"
#include "infrastructure/audio/audio.h"
#include "infrastructure/database/database.h"
#include "ipc/events.h"
#include "ipc/runtime.h"
#include "platform/shell/shell.h"
#include "speech/text_preparation.h"
#include "synthesis/audio_export.h"
#include "synthesis/engine_synthesis.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

constexpr const char* kInsertArtifact =
    "INSERT INTO job_artifacts(id, job_id, artifact_kind, relative_path, byte_size, sha256, created_at) "
    "VALUES (?1, ?2, 'audio', ?3, ?4, ?5, ?6)";

// ---- small helpers ----

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Emits the job's stored record; nothing when it cannot be read.
void emit_stored_job(Shell& shell, Database& database, const std::string& job_id) {
  if (auto job = get_job(database, job_id)) emit_job_progress(shell.emitter(), *job);
}

void fail_running_job(Database& database, const std::string& job_id, const AppError& error) {
  (void)transition_job_status(database, job_id, {JobStatus::running}, JobStatus::failed, 0, std::string(error.code),
                              error.retryable);
}

// A temporary file beside the output: ".taliven-" + role + "-" + a fresh UUID + ".wav".
fs::path temporary_beside(const fs::path& output, const char* role) {
  return output.parent_path() / (std::string(".taliven-") + role + "-" + new_uuid_v4() + ".wav");
}

// What one job carries through its rendering.
struct JobRun {
  Shell& shell;
  AppState& state;
  std::string job_id;
  SynthesisRequest request;
  CancelFlag cancel;
  fs::path output;        // the working file the job writes
  fs::path final_output;  // where the finished file goes once its artifact is recorded
  std::string relative_path;
  std::optional<ArtifactDigest> digest;  // taken while the file was written, when its writer could
};

bool cancelled(const JobRun& run) { return run.cancel->load(); }

// The flag was set by the program's end, not by a cancel: once the end has begun no command runs, so a row
// still "running" was not cancelled.
bool stopped_by_end(const JobRun& run) {
  if (!run.state.ending.load()) return false;
  auto job = get_job(*run.state.database, run.job_id);
  return job && job->status == JobStatus::running;
}

// ---- rendering ----

// One segment into target: straight from the engine, or through a source file and the local effects.
Status render_segment(JobRun& run, const SynthesisRequest& segment, const fs::path& target, bool local_processing,
                      const ChunkProgress& progress) {
  const std::vector<TtsTextEffect> local_effects = local_effects_of(segment);
  if (!local_processing && local_effects.empty()) {
    return synthesize_job(run.state, segment, target, run.cancel, progress);
  }
  if (!target.has_parent_path()) return fail(validation_error("output"));
  const fs::path source = temporary_beside(target, "effects-source");
  Status result = synthesize_job(run.state, engine_segment_of(segment), source, run.cancel, progress);
  if (result && cancelled(run)) result = fail(job_cancelled_error());
  if (result) {
    result = apply_voice_effects(source, target, plan_voice_effects(std::span<const TtsTextEffect>(local_effects)));
  }
  remove_quietly(source);
  if (!result) remove_quietly(target);
  return result;
}

// Several segments: each into a part file, word pauses from one silence file, all joined into the output.
Status render_segments(JobRun& run, const std::vector<SynthesisRequest>& segments, bool local_processing) {
  if (run.request.output_format != AudioFormat::wav) return fail(validation_error("multi_voice_output_format"));
  if (!run.output.has_parent_path()) return fail(validation_error("output"));
  const bool cloud = run.request.engine_id != kWindowsNativeEngineId;

  std::vector<fs::path> parts;
  std::vector<fs::path> temporaries;
  std::optional<fs::path> pause_file;
  std::int64_t finished_units = 0;
  const ChunkProgress progress = report_segment_chunk_progress(run.shell, run.job_id, finished_units);

  auto render_all = [&]() -> Status {
    for (const SynthesisRequest& segment : segments) {
      if (cancelled(run)) return fail(job_cancelled_error());
      const fs::path part = temporary_beside(run.output, "segment");
      temporaries.push_back(part);
      if (auto ok = render_segment(run, segment, part, local_processing, progress); !ok) return ok;
      if (auto ok = probe_wav_file(part); !ok) return ok;
      auto units = count_segment_units(segment, cloud);
      if (!units) return fail(units.error());
      if (*units > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - finished_units)) {
        return fail(validation_error("progress"));
      }
      finished_units += static_cast<std::int64_t>(*units);
      parts.push_back(part);
      if (segment.word_pause_ms > 0) {
        if (!pause_file) {
          const fs::path pause = temporary_beside(run.output, "word-pause");
          temporaries.push_back(pause);
          // Every pause of a job has the request's length, so one file serves them all; it takes the format
          // of the first part, which every later part must share to be joined.
          if (auto ok = write_silence_wav_like(pause, segment.word_pause_ms, parts.front()); !ok) return ok;
          pause_file = pause;
        }
        parts.push_back(*pause_file);
      }
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(run.output, ec)) && !fs::remove(run.output, ec)) {
      return fail(filesystem_error());
    }
    ArtifactDigest written;
    if (auto ok = join_wav_files(parts, run.output, &written); !ok) return ok;
    run.digest = std::move(written);
    return Status{};
  };

  Status result = render_all();
  for (const fs::path& file : temporaries) remove_quietly(file);
  if (!result) remove_quietly(run.output);
  return result;
}

Status render_job(JobRun& run, const std::vector<SynthesisRequest>& segments) {
  const bool local_processing = needs_local_processing(segments);
  if (segments.size() == 1) {
    return render_segment(run, segments.front(), run.output, local_processing,
                          report_chunk_progress(run.shell, run.job_id));
  }
  return render_segments(run, segments, local_processing);
}

// ---- recording the result ----

Status record_artifact(JobRun& run) {
  if (auto ok = probe_audio_file(run.output, run.request.output_format); !ok) return ok;
  // The digest the join took as it wrote is the file's own; any other output is read back once.
  auto digest = run.digest ? Result<ArtifactDigest>(*run.digest) : finalize_artifact(run.output);
  if (!digest) return fail(digest.error());
  // Only a finished file takes the final name, in one step: a job killed before this leaves no playable half.
  std::error_code renamed;
  fs::rename(run.output, run.final_output, renamed);
  if (renamed) return fail(filesystem_error());
  {
    auto lock = lock_database(*run.state.database);
    if (!lock) return fail(lock.error());
    auto inserted = (**lock).execute(kInsertArtifact, {new_uuid_v4(), run.job_id, run.relative_path,
                                                      digest->byte_size, digest->sha256, now_ms()});
    if (!inserted) return fail(database_error());
  }
  auto job = get_job(*run.state.database, run.job_id);
  if (!job) return fail(job.error());
  return transition_job_status(*run.state.database, run.job_id, {JobStatus::running}, JobStatus::completed,
                               job->total_units, std::nullopt, false);
}

// ---- one job ----

// Steps 5 to 10 of a job that is running: output path, rendering, outcome, last event.
void run_started_job(JobRun& run) {
  Database& database = *run.state.database;
  auto output = resolve_data_path(run.state.data_root, run.relative_path);
  if (!output) {
    fail_running_job(database, run.job_id, output.error());
    return;
  }
  run.final_output = *output;
  run.output = job_working_path(run.final_output);
  std::error_code ec;
  fs::remove(run.final_output, ec);  // a retried job overwrites its earlier output
  fs::remove(run.output, ec);

  Status rendered = [&]() -> Status {
    auto segments = prepare_engine_segments(run.request, stored_engine_voices(run.state, run.request.engine_id));
    if (!segments) return fail(segments.error());
    return render_job(run, *segments);
  }();

  if (cancelled(run)) {
    // Rendered whole before the program's end stopped it: the job completes rather than lose its audio.
    if (rendered && stopped_by_end(run)) {
      if (auto recorded = record_artifact(run); !recorded) fail_running_job(database, run.job_id, recorded.error());
      return;
    }
    // The row already says "cancelled", or, at the program's end, still "running": the next start marks it
    // interrupted and a retry renders it again.
    remove_quietly(run.output);
    return;
  }
  if (!rendered) {
    remove_quietly(run.output);
    fail_running_job(database, run.job_id, rendered.error());
    return;
  }
  // From here a failure leaves the finished file where it is.
  if (auto recorded = record_artifact(run); !recorded) fail_running_job(database, run.job_id, recorded.error());
}

// False when the job could not be taken off the queue (its status change failed), so it is still queued.
bool run_one_job(Shell& shell, AppState& state, const std::string& job_id) {
  Database& database = *state.database;
  auto request = load_job_payload(database, job_id);
  if (!request) {
    auto failed = transition_job_status(database, job_id, {JobStatus::queued}, JobStatus::failed, 0,
                                        std::string(request.error().code), false);
    emit_stored_job(shell, database, job_id);
    return failed.has_value();
  }

  // A poisoned map leaves the flag unregistered: the job still runs, only a cancel cannot reach it.
  auto registered = register_cancel_flag(state.cancellation_flags, job_id, kCodeJobLockFailed);
  CancelFlag cancel = registered ? *registered : std::make_shared<std::atomic<bool>>(false);

  auto started = transition_job_status(database, job_id, {JobStatus::queued}, JobStatus::running, 0, std::nullopt,
                                       false);
  if (started) {
    emit_stored_job(shell, database, job_id);
    state.file_system->step("job.running");
    std::string relative_path = job_output_relative_path(request->project_id, job_id, to_text(request->output_format));
    JobRun run{shell, state, job_id, std::move(*request), cancel, {}, {}, std::move(relative_path), std::nullopt};
    run_started_job(run);
    emit_stored_job(shell, database, job_id);
  }
  if (registered) (void)remove_cancel_flag(state.cancellation_flags, job_id, kCodeJobLockFailed);
  return started.has_value();
}

}  // namespace

fs::path job_working_path(const fs::path& final_output) {
  return final_output.parent_path() / (std::string(kJobWorkingPrefix) + final_output.filename().string());
}

void remove_job_working_files(const fs::path& data_root) {
  std::error_code ec;
  for (const auto& project : fs::directory_iterator(data_root / "projects", ec)) {
    std::error_code inner;
    for (const auto& file : fs::directory_iterator(project.path() / "generated", inner)) {
      if (file.path().filename().string().starts_with(kJobWorkingPrefix)) remove_quietly(file.path());
    }
  }
}

std::string job_output_relative_path(const std::string& project_id, const std::string& job_id,
                                     const char* extension) {
  return "projects/" + project_id + "/generated/" + job_id + "." + extension;
}

void ensure_job_worker(Shell& shell) {
  AppState* state = shell.registry().get<AppState>();
  if (state == nullptr) return;
  if (state->ending.load()) return;  // the next start runs what is queued
  bool expected = false;
  if (!state->job_worker_running.compare_exchange_strong(expected, true)) return;  // a worker runs
  shell.runtime().spawn([&shell] { run_job_worker(shell); });
}

void run_job_worker(Shell& shell) {
  AppState* state = shell.registry().get<AppState>();
  if (state == nullptr) return;
  if (state->database == nullptr) {
    state->job_worker_running.store(false);
    return;
  }
  Database& database = *state->database;
  int failed_reads = 0;  // queue reads that failed one after another
  for (;;) {
    // At the program's end the queue stays as it is for the next start.
    if (state->ending.load()) return;
    auto queued = next_queued_jobs(database);
    if (queued && !queued->empty()) {
      // Only the first id is used: the queue is read again before every job, so reordering takes effect at once.
      if (run_one_job(shell, *state, queued->front())) {
        failed_reads = 0;
        continue;
      }
      // The job stays queued because its status could not change: picking it again at once would spin, so
      // back off as for a failed read and give up after a few tries.
      if (++failed_reads >= kMaxQueueReadFailures) {
        state->job_worker_running.store(false);
        return;
      }
      std::this_thread::sleep_for(kQueueReadBackoff * failed_reads);
      continue;
    }
    if (!queued) ++failed_reads;

    state->job_worker_running.store(false);
    auto again = next_queued_jobs(database);
    if (again && again->empty()) return;
    if (again) {
      failed_reads = 0;
    } else {
      // A database that keeps failing would make the worker spin: after a few failures with growing pauses the
      // queue counts as empty, and the next ensure_job_worker tries again.
      if (++failed_reads >= kMaxQueueReadFailures) return;
      std::this_thread::sleep_for(kQueueReadBackoff * failed_reads);
    }
    bool expected = false;
    if (!state->job_worker_running.compare_exchange_strong(expected, true)) return;  // another worker took over
  }
}

}  // namespace taliven
