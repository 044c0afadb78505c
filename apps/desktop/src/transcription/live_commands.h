// The live-session commands of the page (see live_commands.cpp); the pipeline they drive is in live_pipeline.h.
//
//   commands.cpp: {"start_live_stt", S, start_live_stt_command}
#pragma once

#include "platform/shell/shell.h"

namespace taliven {

void start_live_stt_command(Invoke invoke);
void pause_live_stt_command(Invoke invoke);
void resume_live_stt_command(Invoke invoke);
void switch_live_stt_source_command(Invoke invoke);
void stop_live_stt_command(Invoke invoke);
void cancel_live_stt_command(Invoke invoke);

}  // namespace taliven
