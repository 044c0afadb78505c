// The executable's folder on Linux, read from the process's own link to its executable.
#include "platform/shell/program_folder.h"

#include <system_error>

namespace taliven {

std::optional<std::filesystem::path> program_folder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace taliven
