// One program per data folder: the start that takes this lock owns the data root until its process ends; a
// second start finds it held and leaves the root alone. The system drops the lock when the owner dies, however
// it dies, so a crash never leaves a folder locked.
//
//   auto lock = lock_data_root(data_root);   // the root folder exists; "data_folder_in_use" when held
//   if (!lock) return fail(lock.error());
//   ... keep *lock for the process's life
#pragma once

#include <filesystem>
#include <string>

#include "application/app_error.h"
#include "application/unique_fd.h"

namespace taliven {

// The code of a start refused because another program holds the data root.
inline constexpr const char* kCodeDataFolderInUse = "data_folder_in_use";

// Held: the data root is this process's. The lock lives on the root folder's own descriptor (no file of its
// own that backups, restore or cleanup could meet), and a restore swaps entries inside the root, never the
// root itself, so the lock keeps its meaning across one. The descriptor is closed on exec, so no child keeps
// the folder locked after the program ends.
class DataRootLock {
 public:
  explicit DataRootLock(Fd folder) : folder_(std::move(folder)) {}

 private:
  Fd folder_;
};

// Takes the lock without waiting. Fails with "data_folder_in_use" when another open of the folder (another
// process, or another lock in this one) holds it, and with "filesystem_operation_failed" when the folder
// cannot be opened or its file system keeps no locks.
Result<DataRootLock> lock_data_root(const std::filesystem::path& data_root);

// The line a refused start adds to standard error (without its line break).
std::string data_folder_in_use_line(const std::filesystem::path& data_root);

}  // namespace taliven
