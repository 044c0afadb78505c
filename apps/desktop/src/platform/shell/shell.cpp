// Pieces of the shell layer that every front end shares: the not-found text. The front ends themselves live
// beside this file; the scripted dialogs and the recording link opener of the tests in tests/support/.
#include "platform/shell/shell.h"

namespace taliven {

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace taliven
