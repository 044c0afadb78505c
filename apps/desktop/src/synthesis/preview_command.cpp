// The voice preview command: the request's checks, the voice on its engine, pronunciations and text effects,
// then each segment spoken at once into temp/previews, through the local effect step and joined with word
// pauses as a job would be, and the answer's record with its waveform peaks.
#include "synthesis/preview_command.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "application/ids.h"
#include "application/paths.h"
#include "application/unicode_text.h"
#include "infrastructure/audio/audio.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "records/command_argument.h"
#include "speech/text_preparation.h"
#include "synthesis/audio_export.h"
#include "synthesis/engine_dispatch.h"
#include "synthesis/engine_synthesis.h"
#include "synthesis/voice_resolution.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

// The project id the shared synthesis steps see when the preview has none: it matches no project, so only
// global pronunciation rules apply.
constexpr const char* kNoProjectId = "preview";

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A working file beside the preview: ".taliven-" + role + "-" + a fresh UUID + ".wav".
fs::path working_file_beside(const fs::path& preview, const char* role) {
  return preview.parent_path() / (std::string(".taliven-") + role + "-" + new_uuid_v4() + ".wav");
}

// ---- the checks ----

SynthesisRequest synthesis_request_of(const PreviewRequest& preview, std::string engine_id) {
  SynthesisRequest request;
  request.project_id = preview.project_id.value_or(kNoProjectId);
  request.text = preview.text;
  request.voice_id = preview.voice_id;
  request.engine_id = std::move(engine_id);
  request.cloud_acknowledged = preview.cloud_acknowledged;
  request.locale = preview.locale;
  request.selection_mode = SelectionMode::entire_document;  // a preview speaks all it is sent
  request.rate = preview.rate;
  request.pitch = preview.pitch;
  request.volume = preview.volume;
  request.word_pause_ms = preview.word_pause_ms;
  request.output_format = AudioFormat::wav;
  request.style = preview.style;
  request.style_degree = preview.style_degree;
  request.emphasis = preview.emphasis;
  request.voice_effect = preview.voice_effect;
  request.text_effects = preview.text_effects;
  return request;
}

Status check_preview_text(const std::string& text) {
  if (is_all_white_space(decode_utf8(text))) return fail(validation_error("preview_text"));
  if (count_scalars(text) > kMaxPreviewChars) return fail(validation_error("preview_text"));
  return {};
}

Status check_preview_project(Database& database, const std::optional<std::string>& project_id) {
  if (!project_id) return {};
  if (auto ok = validate_identifier(*project_id); !ok) return ok;
  auto status = get_project_status(database, *project_id);
  if (!status) return fail(status.error());
  if (!*status || **status != "active") return fail(validation_error("project"));
  return {};
}

// ---- the audio ----

// One segment into target: straight from the engine, or from the engine into a source file and through the
// local effects into target. The source file is gone afterwards whatever happened.
Status render_segment(AppState& state, const SynthesisRequest& segment, const fs::path& target,
                      bool post_processing, const CancelFlag& cancel) {
  const std::vector<TtsTextEffect> local_effects = local_effects_of(segment);
  if (!post_processing && local_effects.empty()) return synthesize_text_with_engine(state, segment, target, cancel);
  const fs::path source = working_file_beside(target, "effects-source");
  Status result = synthesize_text_with_engine(state, engine_segment_of(segment), source, cancel);
  if (result) result = apply_voice_effects(source, target, std::span<const TtsTextEffect>(local_effects));
  remove_quietly(source);
  return result;
}

// Several segments: each into a part file, one silence file for the word pauses, all joined into the preview.
Status render_joined(AppState& state, const std::vector<SynthesisRequest>& segments, const fs::path& preview,
                     bool post_processing, const CancelFlag& cancel) {
  std::vector<fs::path> parts;
  std::vector<fs::path> working;  // every file written beside the preview, removed at the end
  std::optional<fs::path> pause_file;
  auto render_all = [&]() -> Status {
    for (const SynthesisRequest& segment : segments) {
      const fs::path part = working_file_beside(preview, "segment");
      working.push_back(part);
      if (auto ok = render_segment(state, segment, part, post_processing, cancel); !ok) return ok;
      if (auto ok = probe_wav_file(part); !ok) return ok;
      parts.push_back(part);
      if (segment.word_pause_ms == 0) continue;
      if (!pause_file) {
        // The first pause's length serves every later one: all segments carry the request's pause. Its format
        // is the first part's, which every part must share to be joined.
        const fs::path pause = working_file_beside(preview, "word-pause");
        working.push_back(pause);
        if (auto ok = write_silence_wav_like(pause, segment.word_pause_ms, parts.front()); !ok) return ok;
        pause_file = pause;
      }
      parts.push_back(*pause_file);
    }
    return join_wav_files(parts, preview);
  };
  Status result = render_all();
  for (const fs::path& file : working) remove_quietly(file);
  return result;
}

}  // namespace

Result<AudioArtifact> preview_voice(AppState& state, const PreviewRequest& preview) {
  if (auto ok = check_preview_text(preview.text); !ok) return fail(ok.error());
  if (auto ok = validate_locale(preview.locale); !ok) return fail(ok.error());
  if (state.database == nullptr) return fail(database_error());
  Database& database = *state.database;
  if (auto ok = check_preview_project(database, preview.project_id); !ok) return fail(ok.error());

  const std::string engine_id = preview.engine_id.empty() ? std::string(kWindowsNativeEngineId) : preview.engine_id;
  SynthesisRequest request = synthesis_request_of(preview, engine_id);
  if (auto ok = validate_tts_controls(request); !ok) return fail(ok.error());

  auto resolved = resolve_voice(state, engine_id, request.voice_id);
  if (!resolved) return fail(resolved.error());
  if (auto ok = check_engine_controls(request, resolved->voice, resolved->capabilities, resolved->voices); !ok) {
    return fail(ok.error());
  }
  resolve_local_voice_ids(request.text_effects, resolved->voice, resolved->capabilities.supports_emphasis,
                          resolved->voices);
  const std::string rules_engine = resolved->voice.engine_id;
  const std::optional<std::string> rules_project = request.project_id;
  const std::string rules_locale = request.locale;
  auto render_piece = [&](std::string_view piece) -> Result<std::string> {
    return load_pronunciation_rules(database, rules_project, rules_locale, rules_engine, piece);
  };
  if (auto ok = render_text_ranges(render_piece, request); !ok) return fail(ok.error());

  const std::string id = new_uuid_v4();
  const fs::path relative = join_child_path(join_child_path("temp", "previews"), id + ".wav");
  auto preview_path = resolve_data_path(state.data_root, relative.generic_string());
  if (!preview_path) return fail(preview_path.error());

  // Nothing ever sets it: a preview is registered nowhere and runs to its end.
  const CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  auto segments = prepare_engine_segments(request, resolved->voices);
  if (!segments) return fail(segments.error());

  const bool post_processing = needs_local_processing(*segments);
  Status rendered = segments->size() == 1
                        ? render_segment(state, segments->front(), *preview_path, post_processing, cancel)
                        : render_joined(state, *segments, *preview_path, post_processing, cancel);
  if (!rendered) {
    remove_quietly(*preview_path);
    return fail(rendered.error());
  }

  // From here a failure leaves the finished file; it goes with the next start.
  if (auto ok = probe_wav_file(*preview_path); !ok) return fail(ok.error());
  auto digest = finalize_artifact(*preview_path);
  if (!digest) return fail(digest.error());

  AudioArtifact artifact;
  artifact.id = id;
  artifact.project_id = preview.project_id;
  artifact.absolute_path = preview_path->string();
  artifact.byte_size = digest->byte_size;
  artifact.created_at = now_ms();
  artifact.format = AudioFormat::wav;
  // Peaks only decorate the answer: a file they cannot be drawn from still plays.
  if (auto peaks = compute_waveform_peaks(*preview_path)) artifact.waveform_peaks = std::move(*peaks);
  return artifact;
}

namespace {

void preview_voice_task(Invoke invoke) {
  auto request = read_argument(request_argument("preview_voice", invoke.arguments), &deserialize_preview_request);
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg("preview_voice", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  auto artifact = preview_voice(**state, *request);
  if (!artifact) return answer_app_error(invoke, artifact.error());
  answer_record(invoke, serialize_audio_artifact(*artifact));
}

}  // namespace

// The synthesis holds a runtime worker for its whole length, as a job does.
void preview_voice_command(Invoke invoke) { spawn_command_task(std::move(invoke), preview_voice_task); }

}  // namespace taliven
