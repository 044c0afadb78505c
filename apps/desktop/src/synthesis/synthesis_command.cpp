// The synthesize command: validation, voice resolution, engine checks, cloud consent, rendering through the
// pronunciation rules, the chunk count, the effective settings and the stored job. Synthesis itself is the
// job worker's (job_worker.cpp).
#include "synthesis/synthesis_command.h"

#include <limits>

#include "application/ids.h"
#include "application/json_writer.h"
#include "application/paths.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "platform/shell/shell.h"
#include "providers/cloud_synthesis.h"
#include "records/command_argument.h"
#include "speech/text_preparation.h"
#include "synthesis/engine_synthesis.h"
#include "synthesis/job_worker.h"
#include "synthesis/voice_resolution.h"

namespace taliven {

namespace {

// A cloud voice is spoken only with a connected profile the user acknowledged and the request's own consent.
Status check_cloud_consent(Database& database, const SynthesisRequest& request) {
  auto profile = get_provider_profile(database, request.engine_id);
  if (!profile) return fail(profile.error());
  if (!profile->connected || !profile->acknowledged || !request.cloud_acknowledged) {
    return fail(cloud_acknowledgement_error());
  }
  return {};
}

}  // namespace

Result<std::uint64_t> count_synthesis_chunks(const std::vector<SynthesisRequest>& segments, bool cloud) {
  std::uint64_t total = 0;
  for (const SynthesisRequest& segment : segments) {
    auto chunks = count_segment_units(segment, cloud);
    if (!chunks) return fail(chunks.error());
    if (*chunks > std::numeric_limits<std::uint64_t>::max() - total) return fail(validation_error("text"));
    total += *chunks;
  }
  return total;
}

std::string effective_settings_json(const SynthesisRequest& request, std::uint64_t chunk_count,
                                    EngineLocation location) {
  JsonWriter w;
  w.begin_object();
  w.key("chunkCount").u64(chunk_count);
  w.key("emphasis").string(to_text(request.emphasis));
  w.key("engineId").string(request.engine_id);
  w.key("format").string(to_text(request.output_format));
  w.key("locale").string(request.locale);
  w.key("location").string(to_text(location));
  // Widened, then written in the shortest form of the 64-bit value: 1.1f is stored as 1.100000023841858.
  w.key("pitch").f64(static_cast<double>(request.pitch));
  w.key("rate").f64(static_cast<double>(request.rate));
  w.key("selectionMode").string(to_text(request.selection_mode));
  w.key("style").optional_string(request.style);
  w.key("styleDegree").f64(static_cast<double>(request.style_degree));
  w.key("textEffectCount").u64(request.text_effects.size());
  w.key("voiceEffect").optional_string(request.voice_effect);
  w.key("voiceId").string(request.voice_id);
  w.key("volume").f64(static_cast<double>(request.volume));
  w.end_object();
  return w.take();
}

Result<std::string> synthesize(Shell& shell, AppState& state, SynthesisRequest request) {
  if (auto ok = validate_tts_controls(request); !ok) return fail(ok.error());
  if (auto ok = validate_identifier(request.project_id); !ok) return fail(ok.error());
  if (auto ok = validate_locale(request.locale); !ok) return fail(ok.error());
  if (state.database == nullptr) return fail(database_error());
  Database& database = *state.database;
  auto status = get_project_status(database, request.project_id);
  if (!status) return fail(status.error());
  if (!*status || **status != "active") return fail(validation_error("project"));

  const TtsCapabilities native = native_engine_capabilities();
  if (request.engine_id.empty()) request.engine_id = native.engine_id;
  auto resolved = resolve_voice(state, request.engine_id, request.voice_id);
  if (!resolved) return fail(resolved.error());
  if (auto ok = check_engine_controls(request, resolved->voice, resolved->capabilities, resolved->voices); !ok) {
    return fail(ok.error());
  }
  resolve_local_voice_ids(request.text_effects, resolved->voice, resolved->capabilities.supports_emphasis,
                          resolved->voices);
  const bool cloud = resolved->capabilities.location == EngineLocation::cloud;
  if (cloud) {
    if (auto ok = check_cloud_consent(database, request); !ok) return fail(ok.error());
  }

  const std::string rule_engine = resolved->voice.engine_id;
  const std::optional<std::string> project_id = request.project_id;
  const std::string locale = request.locale;
  auto render_piece = [&](std::string_view piece) {
    return load_pronunciation_rules(database, project_id, locale, rule_engine, piece);
  };
  if (auto ok = render_text_ranges(render_piece, request); !ok) return fail(ok.error());
  // Segments are prepared here to check every one against its own voice and to count chunks; the worker
  // prepares them again from the stored request.
  auto segments = prepare_engine_segments(request, resolved->voices);
  if (!segments) return fail(segments.error());
  auto chunks = count_synthesis_chunks(*segments, cloud);
  if (!chunks) return fail(chunks.error());
  if (*chunks == 0 || *chunks > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(validation_error("text"));
  }
  auto title = get_project_title(database, request.project_id);
  if (!title) return fail(title.error());

  JobRecord job;
  job.id = new_uuid_v4();
  job.project_id = request.project_id;
  job.label = std::move(*title);
  job.kind = JobKind::tts_synthesis;
  job.status = JobStatus::queued;
  job.engine_location = cloud ? EngineLocation::cloud : EngineLocation::local;
  job.total_units = static_cast<std::int64_t>(*chunks);
  job.updated_at = now_ms();
  const std::string settings = effective_settings_json(request, *chunks, job.engine_location);
  if (auto ok = enqueue_synthesis_job(database, job, settings, request); !ok) return fail(ok.error());

  // The job is stored: from here nothing may answer an error, or the page would queue it a second time, and
  // the worker must start, or the job would wait for the next start of the program. A missing snapshot only
  // loses the voice's description; a missing event is caught up by the worker's own events.
  (void)insert_voice_snapshot(database, job.id, resolved->voice);
  if (auto stored = get_job(database, job.id)) emit_job_progress(shell.emitter(), *stored);
  ensure_job_worker(shell);
  return job.id;
}

void synthesize_command(Invoke invoke) {
  spawn_command_task(std::move(invoke), [](Invoke task) {
    auto request = read_argument(request_argument("synthesize", task.arguments), &deserialize_synthesis_request);
    if (!request) return answer_error_string(task, request.error());
    auto state = app_state_arg("synthesize", task);
    if (!state) return answer_error_string(task, state.error());
    auto job_id = synthesize(*task.shell, **state, std::move(*request));
    if (!job_id) return answer_app_error(task, job_id.error());
    JsonWriter out;
    out.begin_object();
    out.key("jobId").string(*job_id);
    out.end_object();
    answer_record(task, out.take());
  });
}

}  // namespace taliven
