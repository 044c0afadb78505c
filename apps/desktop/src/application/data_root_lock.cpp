// The data root's lock: flock(2) on the root folder's descriptor. Folder creation and everything the owner does
// with the root are elsewhere (the start-up).
#include "application/data_root_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace taliven {

Result<DataRootLock> lock_data_root(const std::filesystem::path& data_root) {
  // Links are followed: two paths that reach one folder share its lock.
  Fd folder(::open(data_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return fail(filesystem_error());
  int locked;
  do {
    locked = ::flock(folder.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return fail(errno == EWOULDBLOCK ? generic_error(kCodeDataFolderInUse) : filesystem_error());
  return DataRootLock(std::move(folder));
}

std::string data_folder_in_use_line(const std::filesystem::path& data_root) {
  return "Another Taliven uses this data folder: " + data_root.string();
}

}  // namespace taliven
