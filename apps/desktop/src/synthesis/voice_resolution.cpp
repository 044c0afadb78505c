// Voice resolution on the system synthesizer and on a provider's catalog (its 24-hour cache, else a fetch).
#include "synthesis/voice_resolution.h"

#include "application/ids.h"
#include "infrastructure/database/database.h"
#include "providers/provider_rules.h"
#include "providers/voice_catalog.h"
#include "speech/text_preparation.h"
#include "synthesis/engine_synthesis.h"
#include "synthesis/voice_listing.h"

namespace taliven {

namespace {

// The first voice in list order with both ids equal, byte for byte.
const VoiceSummary* find_voice(const std::vector<VoiceSummary>& voices, const std::string& engine_id,
                               const std::string& voice_id) {
  for (const VoiceSummary& voice : voices) {
    // The pointer leads into the caller's vector and holds only while that vector is neither
    // changed nor moved.
    if (voice.id == voice_id && voice.engine_id == engine_id) return &voice;
  }
  return nullptr;
}

Result<ResolvedVoice> answer_found(std::vector<VoiceSummary> voices, TtsCapabilities capabilities,
                                   const std::string& engine_id, const std::string& voice_id) {
  // Copied out before the list is moved into the answer below, so the match doesn't depend on the
  // list. An empty list gives no match and ends in the same error as an unknown id.
  auto voice = native_voice_summary(find_voice(voices, engine_id, voice_id));
  if (!voice) return fail(voice_not_installed_error());
  return ResolvedVoice{std::move(*voice), std::move(capabilities), std::move(voices)};
}

}  // namespace

Result<ResolvedVoice> resolve_voice(AppState& state, const std::string& engine_id, const std::string& voice_id) {
  TtsCapabilities native = native_engine_capabilities();
  if (engine_id.empty() || engine_id == native.engine_id) {
    auto voices = list_native_voices(state);
    if (!voices) return fail(voices.error());
    // A copy, because `native` is moved in the same call that takes the id by reference. The
    // caller's `engine_id` won't do: it may be empty, and would then match no record.
    const std::string native_id = native.engine_id;
    return answer_found(std::move(*voices), std::move(native), native_id, voice_id);
  }

  // Asked before the catalog, so an engine refused here costs no fetch.
  auto capabilities = engine_output_formats(engine_id);
  if (!capabilities) return fail(capabilities.error());
  auto voices = provider_voice_list(state, engine_id);
  if (!voices) return fail(voices.error());
  // Runs before the lookup, so `voice_capabilities` also receives ids the catalog lacks.
  return answer_found(std::move(*voices), voice_capabilities(std::move(*capabilities), voice_id), engine_id, voice_id);
}

}  // namespace taliven
