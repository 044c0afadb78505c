// The two progress callbacks the job worker hands to engine synthesis: each stores the job's completed units
// after a chunk and sends the stored record as "job-progress". Synthesis itself is in engine_synthesis.cpp.
#include <limits>

#include "infrastructure/database/database.h"
#include "ipc/events.h"
#include "platform/shell/shell.h"
#include "synthesis/engine_synthesis.h"

namespace taliven {

namespace {

// Stores the units and emits the record the update read back; a refused update ends the synthesis.
Status store_progress(Shell& shell, const std::string& job_id, std::int64_t completed_units) {
  AppState* state = shell.registry().get<AppState>();
  if (state == nullptr || state->database == nullptr) return fail(database_error());
  auto job = update_job_progress(*state->database, job_id, completed_units);
  if (!job) return fail(job.error());
  emit_job_progress(shell.emitter(), *job);
  return {};
}

// base + n as a job's completed units, else field "progress".
Result<std::int64_t> units_after(std::int64_t base, std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (base < 0 || n > kMax || static_cast<std::uint64_t>(base) > kMax - n) return fail(validation_error("progress"));
  return base + static_cast<std::int64_t>(n);
}

}  // namespace

ChunkProgress report_chunk_progress(Shell& shell, std::string job_id) {
  return [&shell, job_id = std::move(job_id)](std::uint64_t n) -> Status {
    auto units = units_after(0, n);
    if (!units) return fail(units.error());
    return store_progress(shell, job_id, *units);
  };
}

ChunkProgress report_segment_chunk_progress(Shell& shell, std::string job_id, const std::int64_t& base) {
  return [&shell, job_id = std::move(job_id), &base](std::uint64_t n) -> Status {
    auto units = units_after(base, n);
    if (!units) return fail(units.error());
    return store_progress(shell, job_id, *units);
  };
}

}  // namespace taliven
