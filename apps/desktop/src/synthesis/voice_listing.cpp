// Installed voices of the system synthesizer as voice records and the list_voices command. A cloud provider's
// catalog comes from providers/voice_catalog.h (its 24-hour cache, else a fetch).
#include "synthesis/voice_listing.h"

#include "application/ids.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "providers/voice_catalog.h"
#include "records/answer_records.h"
#include "records/command_argument.h"
#include "speech/text_preparation.h"
#include "synthesis/engine_synthesis.h"

namespace taliven {

std::string native_gender_text(NativeVoiceGender gender) {
  // Only two values exist; espeak-ng's voices that state no gender already arrive as male, the first of them
  // (the speech layer decides that, so every caller sees the same text for one voice).
  return gender == NativeVoiceGender::female ? "VoiceGender(1)" : "VoiceGender(0)";
}

VoiceSummary native_voice_record(const NativeVoice& voice) {
  VoiceSummary record;
  record.id = std::string(kWindowsNativeEngineId) + ":" + voice.id;
  record.display_name = voice.display_name;
  record.language = voice.language;
  record.gender = native_gender_text(voice.gender);
  record.engine_id = kWindowsNativeEngineId;
  record.location = EngineLocation::local;
  record.languages = {voice.language};
  return record;
}

Result<std::vector<VoiceSummary>> list_native_voices(AppState& state) {
  if (state.native_speech == nullptr) return fail(native_speech_error());
  auto voices = state.native_speech->all_voices();
  // Whatever went wrong below the speech layer, the page sees the one failure of the system synthesizer.
  if (!voices) return fail(native_speech_error());
  std::vector<VoiceSummary> records;
  records.reserve(voices->size());
  for (const NativeVoice& voice : *voices) records.push_back(native_voice_record(voice));
  return records;
}

std::optional<VoiceSummary> native_voice_summary(const VoiceSummary* found) {
  if (found == nullptr) return std::nullopt;
  return *found;
}

Result<std::vector<VoiceSummary>> list_voices(AppState& state, const std::string& engine_id) {
  if (engine_id.empty() || engine_id == native_engine_capabilities().engine_id) return list_native_voices(state);
  return provider_voice_list(state, engine_id);
}

void list_voices_command(Invoke invoke) {
  spawn_command_task(std::move(invoke), [](Invoke task) {
    auto request = parse_tts_engine_request(request_argument("list_voices", task.arguments));
    if (!request) return answer_error_string(task, request.error());
    auto state = app_state_arg("list_voices", task);
    if (!state) return answer_error_string(task, state.error());
    auto voices = list_voices(**state, request->engine_id);
    if (!voices) return answer_app_error(task, voices.error());
    JsonWriter out;
    write_voice_list(out, *voices);
    answer_record(task, out.take());
  });
}

}  // namespace taliven
