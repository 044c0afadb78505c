// The page's speech-model commands: the capability of the engine for a locale, the model list, selecting and
// removing a model. The catalogue, the files and the capability rules are infrastructure/whisper/whisper.h.
//
//   {"get_stt_capability", S, get_stt_capability_command},   // entries of the command table
//   {"remove_stt_model", S, remove_stt_model_command},
#pragma once

#include "application/app_state.h"
#include "platform/shell/shell.h"

namespace taliven {

struct SttCapability;

void get_stt_capability_command(Invoke invoke);
void list_stt_models_command(Invoke invoke);
void select_stt_model_command(Invoke invoke);
void remove_stt_model_command(Invoke invoke);

// The capability for the locale: the active model's, else the offline recogniser's (always asked first).
SttCapability stt_capability_for(AppState& state, std::string_view locale);
// Deletes the model's file, its part file and the selection when it names the model; answers the list.
Status remove_stt_model(AppState& state, std::string_view model_id);

}  // namespace taliven
