// The page's download commands: `download_stt_model` registers the model's cancel flag (one download per model),
// runs the download on the runtime and answers the model list; `cancel_stt_model_download` sets the flag.
//
//   {"download_stt_model", A, download_stt_model_command},   // entries of the command table
//   {"cancel_stt_model_download", S, cancel_stt_model_download_command},
#pragma once

#include "application/app_state.h"
#include "platform/shell/shell.h"

namespace taliven {

void download_stt_model_command(Invoke invoke);
void cancel_stt_model_download_command(Invoke invoke);

// Asks a running download of the model to stop; no download is no error.
Status cancel_stt_model_download(AppState& state, std::string_view model_id);

}  // namespace taliven
