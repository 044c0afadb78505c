// The real file system for data care: thin POSIX calls that answer errno, retried on EINTR.
// What a caller builds from them (walks, copies, atomic writes) is in care/, not here.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "application/file_system.h"

namespace fs = std::filesystem;

namespace taliven {

// Implements the file-system interface directly on POSIX calls and reports failures as errno
// values. An opened descriptor travels in an FsHandle, which owns it and closes it on destruction
// or reassignment; -1 marks an empty handle. Reads, writes and syncs borrow the raw descriptor and
// leave it open. Several path calls accept a directory descriptor, against which a relative path
// is resolved instead of the working directory.
FsHandle& FsHandle::operator=(FsHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FsHandle::~FsHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// The handle lets go of the descriptor before closing, so the destructor cannot close the same
// number again even when this close fails. An empty handle counts as success.
bool FsHandle::close_checked() {
  int fd = fd_;
  fd_ = -1;
  return fd < 0 || ::close(fd) == 0;
}

namespace {

// An errno of 0 becomes EIO, so that a failure never carries the code for no error.
std::unexpected<FsError> last_error() { return std::unexpected(errno == 0 ? EIO : errno); }

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::other;
}

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.kind = kind_of(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.modified_seconds = st.st_mtim.tv_sec;
  info.modified_nanoseconds = st.st_mtim.tv_nsec;
  return info;
}

class PosixFileSystem final : public FileSystem {
 public:
  FsResult<FsHandle> open(const fs::path& path, int flags, mode_t mode, std::optional<int> dir) override {
    for (;;) {
      // O_CLOEXEC is added to every open so that programs started by this process do not inherit
      // the descriptor.
      int fd = dir ? ::openat(*dir, path.c_str(), flags | O_CLOEXEC, mode) : ::open(path.c_str(), flags | O_CLOEXEC, mode);
      if (fd >= 0) return FsHandle(fd);
      if (errno != EINTR) return last_error();
    }
  }

  FsResult<std::size_t> read(int fd, char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd, buffer, size);
      // Zero means end of file, and a count below size is a normal result, so callers needing more
      // must loop.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return last_error();
    }
  }

  FsResult<void> write(int fd, const char* data, std::size_t size) override {
    // The kernel may accept only part of the data: if 4 of 10 bytes are taken, the next round
    // offers the remaining 6. On error, earlier parts stay written.
    while (size > 0) {
      ssize_t n = ::write(fd, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }

  FsResult<void> fsync(int fd) override {
    if (::fsync(fd) != 0) return last_error();
    return {};
  }

  FsResult<void> rename(const fs::path& from, const fs::path& to, std::optional<int> from_dir,
                        std::optional<int> to_dir) override {
    int result = (from_dir || to_dir)
                     ? ::renameat(from_dir.value_or(AT_FDCWD), from.c_str(), to_dir.value_or(AT_FDCWD), to.c_str())
                     : ::rename(from.c_str(), to.c_str());
    if (result != 0) return last_error();
    return {};
  }

  FsResult<void> mkdir(const fs::path& path) override {
    if (::mkdir(path.c_str(), 0777) != 0) return last_error();
    return {};
  }

  FsResult<void> remove(const fs::path& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    // unlink refuses directories with EISDIR on Linux and EPERM under POSIX. rmdir removes only
    // empty ones, and if it fails too, its errno is the one reported.
    if (errno == EISDIR || errno == EPERM) {
      if (::rmdir(path.c_str()) == 0) return {};
    }
    return last_error();
  }

  FsResult<std::vector<std::string>> readdir(const fs::path& folder, std::optional<int> dir) override {
    // O_NOFOLLOW makes a symbolic link as the last component fail instead of listing the folder it
    // points to.
    int fd = ::openat(dir.value_or(AT_FDCWD), folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return last_error();
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      // Saved first because close may overwrite errno. Once fdopendir succeeds the stream owns fd,
      // and closedir releases both.
      int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on error; only an errno cleared beforehand tells
      // them apart.
      errno = 0;
      dirent* entry = ::readdir(listing);
      if (entry == nullptr) break;
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    int error = errno;
    ::closedir(listing);
    if (error != 0) return std::unexpected(error);
    return names;
  }

  // Despite the name, a true follow reports on a link's target; false describes the link itself.
  FsResult<FileInfo> lstat(const fs::path& path, bool follow, std::optional<int> dir) override {
    struct stat st{};
    if (::fstatat(dir.value_or(AT_FDCWD), path.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    return info_of(st);
  }

  FsResult<FileInfo> fstat(int fd) override {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return last_error();
    return info_of(st);
  }

  FsResult<fs::path> canonical(const fs::path& path) override {
    // With a null buffer realpath allocates the result, which must be released with free. Every
    // component of the path has to exist.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return last_error();
    fs::path out(resolved);
    std::free(resolved);
    return out;
  }
};

}  // namespace

std::shared_ptr<FileSystem> make_posix_file_system() { return std::make_shared<PosixFileSystem>(); }

}  // namespace taliven
