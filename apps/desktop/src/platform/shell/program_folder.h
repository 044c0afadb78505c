// Where the program's own files lie: the folder of the running executable, which serves as the application's
// resource directory (the diarization model files ship there).
#pragma once

#include <filesystem>
#include <optional>

namespace taliven {

// The folder holding the running executable, or none when the system cannot tell.
std::optional<std::filesystem::path> program_folder();

}  // namespace taliven
