// The start of an audio export: a finished job's audio checked, a file name proposed, the target asked for in
// the save dialog (on the runtime's blocking pool), then exported at once, or parked under a conflict token
// when the chosen file exists (resolve_audio_export settles it).
//
//   {"begin_audio_export", A, begin_audio_export_command},       // in the command table
//   FileDialogOptions options = audio_export_dialog_options("Take.ogg", AudioFormat::ogg);
#pragma once

#include <string>

#include "platform/shell/shell.h"
#include "records/records.h"

namespace taliven {

inline constexpr const char* kCodeExportDialogFailed = "export_dialog_failed";

// The save dialog's settings: one filter named by the upper-case extension holding the lower-case one, the
// proposed name preset, nothing else (the window's defaults hold for title and folder).
FileDialogOptions audio_export_dialog_options(std::string proposed_name, AudioFormat format);

void begin_audio_export_command(Invoke invoke);

}  // namespace taliven
