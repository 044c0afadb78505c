// The voices of one engine: the system synthesizer's installed voices as voice records, and the page's
// voice list (installed voices, or a cloud provider's cached catalog).
//
//   auto voices = list_native_voices(state);            // the system's order, nothing left out
//   auto answer = list_voices(state, request.engine_id);  // "" or the system engine's id: the installed ones
//   {"list_voices", A, list_voices_command},             // in the command table
#pragma once

#include <string>
#include <vector>

#include "application/app_error.h"
#include "application/app_state.h"
#include "platform/native_speech/native_speech.h"
#include "records/records.h"

namespace taliven {

struct Invoke;

// The system's own debug text of its gender values: "VoiceGender(0)" for male, "VoiceGender(1)" for female.
std::string native_gender_text(NativeVoiceGender gender);

// One installed voice as a voice record: id "windows-native-tts:" + the system's id, every field filled.
VoiceSummary native_voice_record(const NativeVoice& voice);

// The installed voices in the system's order; any failure of the system synthesizer is
// "windows_speech_failed" and no partial list.
Result<std::vector<VoiceSummary>> list_native_voices(AppState& state);

// A complete copy of a voice found in a list, or none when nothing was found.
std::optional<VoiceSummary> native_voice_summary(const VoiceSummary* found);

// The voices of one engine, as listed or cached, unsorted.
Result<std::vector<VoiceSummary>> list_voices(AppState& state, const std::string& engine_id);

void list_voices_command(Invoke invoke);

}  // namespace taliven
