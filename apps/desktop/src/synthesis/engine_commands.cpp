// The engine, capability and audio-file commands and the JSON of their answers. The artifact record and its
// queries live in audio_artifact.cpp, the export itself in audio_export.cpp.
#include "synthesis/engine_commands.h"

#include <filesystem>

#include "application/ids.h"
#include "application/paths.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "projects/bootstrap.h"
#include "providers/provider_rules.h"
#include "records/answer_records.h"
#include "records/command_argument.h"
#include "records/request_records.h"
#include "speech/text_preparation.h"
#include "synthesis/audio_artifact.h"
#include "synthesis/audio_export.h"
#include "synthesis/engine_synthesis.h"

namespace fs = std::filesystem;

namespace taliven {

// ---- the engines ----

Result<std::vector<TtsEngineSummary>> list_tts_engines(AppState& state) {
  // The system engine's row is added before the provider status is read, but a failure there
  // returns the error alone, so the caller gets the whole list or none of it.
  std::vector<TtsEngineSummary> engines;
  // The fields are filled by position. The two true values stand for connected and acknowledged,
  // which need no stored status here, and the id doubles as the label.
  engines.push_back({kWindowsNativeEngineId, kWindowsNativeEngineId, EngineLocation::local, true, std::nullopt, true});
  auto profiles = load_provider_status(state);
  if (!profiles) return fail(profiles.error());
  for (const ProviderProfile& profile : *profiles) {
    // The provider's name serves both as the engine id and as the provider field, so the id a page
    // sends back can go straight into tts_capabilities_of.
    engines.push_back({profile.provider, profile.label, EngineLocation::cloud, profile.connected, profile.provider,
                       profile.acknowledged});
  }
  return engines;
}

// The comparison is byte for byte: an empty id means the system engine, while the same id in
// another letter case goes to the provider lookup and is judged there.
Result<TtsCapabilities> tts_capabilities_of(const std::string& engine_id) {
  if (engine_id.empty() || engine_id == kWindowsNativeEngineId) return native_engine_capabilities();
  return engine_output_formats(engine_id);
}

void serialize_tts_engine_summary(JsonWriter& out, const TtsEngineSummary& engine) {
  out.begin_object();
  out.key("id").string(engine.id);
  out.key("label").string(engine.label);
  out.key("location").string(to_text(engine.location));
  out.key("connected").boolean(engine.connected);
  out.key("provider").optional_string(engine.provider);
  out.key("acknowledged").boolean(engine.acknowledged);
  out.end_object();
}

// Writes into the caller's writer, so the object can be nested in a larger answer; the overload
// below wraps it for a standalone string. The formats keep the order of the record.
void serialize_tts_capabilities(JsonWriter& out, const TtsCapabilities& c) {
  out.begin_object();
  out.key("engineId").string(c.engine_id);
  out.key("location").string(to_text(c.location));
  out.key("supportsRate").boolean(c.supports_rate);
  out.key("supportsPitch").boolean(c.supports_pitch);
  out.key("supportsVolume").boolean(c.supports_volume);
  out.key("supportsSsml").boolean(c.supports_ssml);
  out.key("supportsTiming").boolean(c.supports_timing);
  out.key("supportsStyles").boolean(c.supports_styles);
  out.key("supportsEmphasis").boolean(c.supports_emphasis);
  out.key("supportsSayAs").boolean(c.supports_say_as);
  out.key("supportsTextEffects").boolean(c.supports_text_effects);
  out.key("supportsVoiceEffects").boolean(c.supports_voice_effects);
  out.key("outputFormats").begin_array();
  for (AudioFormat format : c.output_formats) out.string(to_text(format));
  out.end_array();
  out.key("maxInputChars").u64(c.max_input_chars);
  out.end_object();
}

std::string serialize_tts_capabilities(const TtsCapabilities& capabilities) {
  JsonWriter out;
  serialize_tts_capabilities(out, capabilities);
  return out.take();
}

// ---- the files ----

Status discard_preview(AppState& state, const std::string& preview_id) {
  // The id becomes part of a file name, so it is checked before the path is built. An id of p1
  // leads to temp/previews/p1.wav, resolved against the data root.
  if (auto ok = validate_identifier(preview_id); !ok) return ok;
  auto path = resolve_data_path(state.data_root, "temp/previews/" + preview_id + ".wav");
  if (!path) return fail(path.error());
  // With an error code, remove reports a failure through it instead of throwing, so a file that
  // cannot be deleted becomes an ordinary filesystem error.
  std::error_code ec;
  fs::remove(*path, ec);  // false without an error when nothing stands there
  if (ec) return fail(filesystem_error());
  return {};
}

// ---- the commands ----

void list_tts_engines_command(Invoke invoke) {
  AppState* state = app_state_or_refuse(invoke, "list_tts_engines");
  if (state == nullptr) return;
  auto engines = list_tts_engines(*state);
  if (!engines) return answer_app_error(invoke, engines.error());
  JsonWriter out;
  out.begin_array();
  for (const auto& engine : *engines) serialize_tts_engine_summary(out, engine);
  out.end_array();
  answer_record(invoke, out.take());
}

// Needs no application state, since the answer comes from the engine id and the optional voice
// alone. An unreadable argument is answered as an error string, a refused engine as an AppError.
void get_tts_capabilities_command(Invoke invoke) {
  auto request = parse_tts_engine_request(request_argument("get_tts_capabilities", invoke.arguments));
  if (!request) return answer_error_string(invoke, request.error());
  auto capabilities = tts_capabilities_of(request->engine_id);
  if (!capabilities) return answer_app_error(invoke, capabilities.error());
  // With a voice, what that voice honours: the page offers only those controls.
  if (request->voice_id) *capabilities = voice_capabilities(std::move(*capabilities), *request->voice_id);
  answer_record(invoke, serialize_tts_capabilities(*capabilities));
}

void discard_preview_command(Invoke invoke) {
  auto request = parse_id_request("discard_preview", invoke);
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = app_state_or_refuse(invoke, "discard_preview");
  if (state == nullptr) return;
  // The id is validated inside discard_preview, so this command does not check it first.
  if (auto ok = discard_preview(*state, request->id); !ok) return answer_app_error(invoke, ok.error());
  answer_null(invoke);
}

void get_project_audio_command(Invoke invoke) {
  auto request = parse_id_request("get_project_audio", invoke);
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = app_state_or_refuse(invoke, "get_project_audio");
  if (state == nullptr) return;
  if (auto ok = validate_identifier(request->id); !ok) return answer_app_error(invoke, ok.error());
  if (state->database == nullptr) return answer_app_error(invoke, database_error());
  auto row = newest_project_audio(*state->database, request->id);
  if (!row) return answer_app_error(invoke, row.error());
  // A project without audio is a normal result, answered with an empty artifact rather than an
  // error.
  if (!*row) return audio_artifact_response(invoke, std::optional<AudioArtifact>());
  // The first dereference opens the Result, the second the optional inside it. The row is moved
  // out and must not be read afterwards. A row whose artifact fails to load is answered as an
  // error, not as missing audio.
  auto artifact = load_audio_artifact(state->data_root, std::move(**row));
  if (!artifact) return answer_app_error(invoke, artifact.error());
  audio_artifact_response(invoke, std::optional<AudioArtifact>(std::move(*artifact)));
}

// Settles a conflict parked by begin_audio_export_command. The request brings only the token and
// the choice; artifact, target and format come from the parked entry, so they cannot differ from
// what was registered. An entry parked at 1000000 ms expires at 1600000.
void resolve_audio_export_command(Invoke invoke) {
  auto request = read_argument(request_argument("resolve_audio_export", invoke.arguments),
                               &deserialize_resolve_audio_export_request);
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = app_state_or_refuse(invoke, "resolve_audio_export");
  if (state == nullptr) return;
  if (auto ok = validate_identifier(request->conflict_token); !ok) return answer_app_error(invoke, ok.error());
  // The entry leaves the map here, so a token serves once, also when it has expired or the export fails.
  auto pending = take_pending_audio_export(*state, request->conflict_token, now_ms());
  if (!pending) return answer_app_error(invoke, pending.error());

  // Cancelling is the starting answer and leaves the target untouched, yet the token is already
  // spent by then, so a later change of mind needs a new export.
  Result<ExportResolution> resolution = ExportResolution{"cancelled", std::nullopt, std::nullopt};
  if (request->choice != ExportConflictChoice::cancel) {
    // Cancel is excluded above, so whatever is not replace becomes keep_both; a choice added to
    // the enum would land there too.
    const ExportMode mode = request->choice == ExportConflictChoice::replace ? ExportMode::replace : ExportMode::keep_both;
    resolution = export_audio_artifact(*state, pending->artifact_id, pending->target_path, mode, pending->target_format);
  }
  answer_result(invoke, resolution);
}

}  // namespace taliven
