// Pieces of the shell layer that every front end shares: the not-found text and the dialogs' defaults. The front ends themselves live
// beside this file; the scripted dialogs and the recording link opener of the tests in tests/support/.
#include "platform/shell/shell.h"

namespace taliven {

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::optional<std::filesystem::path> Dialogs::pick(DialogKind kind, const FileDialogOptions& options) {
  switch (kind) {
    case DialogKind::open: return pick_open_file(options);
    case DialogKind::save: return pick_save_file(options);
    case DialogKind::folder: return pick_folder(options);
  }
  return std::nullopt;
}

bool Dialogs::ask_without_waiting(DialogKind, const FileDialogOptions&, DialogAnswered) { return false; }

}  // namespace taliven
