// The page's engine, capability and audio-file commands: which engines exist and what each can do, discarding
// a preview file, the newest audio of a project or a job, and settling an audio export's conflict.
//
//   {"list_tts_engines", S, list_tts_engines_command},          // in the command table
//   std::string json = serialize_tts_capabilities(native_engine_capabilities());
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "application/app_error.h"
#include "application/app_state.h"
#include "application/json_writer.h"
#include "records/records.h"

namespace taliven {

struct Invoke;

// One engine as the page lists it.
struct TtsEngineSummary {
  std::string id;
  std::string label;
  EngineLocation location = EngineLocation::local;
  bool connected = false;
  std::optional<std::string> provider;  // none for the system synthesizer
  bool acknowledged = false;            // the user accepted that text goes to this cloud provider
};

// ---- the engines ----

// The system synthesizer first, then the five providers in their list order.
Result<std::vector<TtsEngineSummary>> list_tts_engines(AppState& state);
// Empty or the system synthesizer's id: its record; a provider id: that provider's; else field "engine".
Result<TtsCapabilities> tts_capabilities_of(const std::string& engine_id);

void serialize_tts_engine_summary(JsonWriter& out, const TtsEngineSummary& engine);
void serialize_tts_capabilities(JsonWriter& out, const TtsCapabilities& capabilities);
std::string serialize_tts_capabilities(const TtsCapabilities& capabilities);

// ---- the files ----

// Deletes temp/previews/<id>.wav when it stands there; a missing file is no error.
Status discard_preview(AppState& state, const std::string& preview_id);

// ---- the commands ----

void list_tts_engines_command(Invoke invoke);
void get_tts_capabilities_command(Invoke invoke);
void discard_preview_command(Invoke invoke);
void get_project_audio_command(Invoke invoke);
void resolve_audio_export_command(Invoke invoke);

}  // namespace taliven
