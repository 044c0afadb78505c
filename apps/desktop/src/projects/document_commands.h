// The editor's saves: a project's document text (revision counted per save) and a text-to-speech project's
// synthesis settings with their text.
//
//   {"save_document", S, save_document_command},                          // entries of the command table
//   {"save_tts_project_settings", S, save_tts_project_settings_command},
#pragma once

#include "platform/shell/shell.h"

namespace taliven {

// Longest document text, in Unicode scalar values.
inline constexpr std::size_t kMaxDocumentChars = 1'000'000;

void save_document_command(Invoke invoke);
void save_tts_project_settings_command(Invoke invoke);

}  // namespace taliven
