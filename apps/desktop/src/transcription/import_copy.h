// The import's copy of a picked recording into the project's "source" folder and the digest of that copy, read
// in blocks so that a stop is seen and progress reported between any two of them; and the start-up sweep of
// copies that no media record names and of empty folders no project row names. What the copy is then used for
// is the import's.
//
//   auto copied = copy_import_file(files, picked, working_path, length, watch);   // 0600, a new file
//   auto sha = digest_import_file(files, working_path, length, watch);
//   remove_unrecorded_import_copies(files, data_root, database);                // once, at start
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "application/app_error.h"
#include "application/file_system.h"

namespace taliven {

class Database;

// One read (and write) between looks at the stop: a stop waits for at most this much work.
inline constexpr std::size_t kImportBlockBytes = 1024 * 1024;
// The copy's working name in "source/" until its digest is taken; start-up removes what a crash left under it.
inline constexpr const char* kImportWorkingPrefix = ".taliven-import-";

// What the block loops obey and report: a stop looked at before each block, and the bytes done after each.
struct ImportBlockWatch {
  std::function<bool()> stopped;
  std::function<void(std::uint64_t done, std::uint64_t total)> on_block;
};

// Copies `source` to `target`, a new file created 0600. A stop answers "import_cancelled", a failure
// "filesystem_operation_failed"; either way nothing is left at `target`.
Status copy_import_file(FileSystem& files, const std::filesystem::path& source, const std::filesystem::path& target,
                        std::uint64_t length, const ImportBlockWatch& watch);

// The SHA-256 of the file in lowercase hexadecimal; "import_cancelled" or "filesystem_operation_failed". The
// file stays; the caller decides.
Result<std::string> digest_import_file(FileSystem& files, const std::filesystem::path& path, std::uint64_t length,
                                       const ImportBlockWatch& watch);

// In each project's "source" folder, the working copies and the "<uuid>.wav" copies that none of the
// project's media records names are removed; every other file stays. A project folder that no project row
// names goes too once it holds nothing but its empty layout folders (what an import into a project of its own
// leaves when it ends before storing the project). Runs before any import can start.
void remove_unrecorded_import_copies(FileSystem& files, const std::filesystem::path& data_root, Database& database);

}  // namespace taliven
