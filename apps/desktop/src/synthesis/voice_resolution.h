// The one voice lookup of a synthesis and a preview: the voice on its engine, with what the caller needs next.
//
//   auto resolved = resolve_voice(state, request.engine_id, request.voice_id);
//   if (!resolved) return fail(resolved.error());            // "voice_not_installed" among others
//   check_engine_controls(request, resolved->voice, resolved->capabilities, resolved->voices);
#pragma once

#include <string>
#include <vector>

#include "application/app_error.h"
#include "application/app_state.h"
#include "records/records.h"

namespace taliven {

struct ResolvedVoice {
  VoiceSummary voice;                // a copy of the match
  TtsCapabilities capabilities;      // the engine's; its location says local or cloud
  std::vector<VoiceSummary> voices;  // every voice of the engine, in the source's order
};

// Empty or the system engine's id: among the installed voices; a provider id: in its cached catalog. The
// voice's id and engine id must both match exactly, else "voice_not_installed".
Result<ResolvedVoice> resolve_voice(AppState& state, const std::string& engine_id, const std::string& voice_id);

}  // namespace taliven
