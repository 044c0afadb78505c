// The file-system calls of data care (backups, restore, retention) and of the import's copy, behind one small
// interface so that tests can fail any one call or end the process at it. One real implementation (POSIX) here;
// the stand-in that fails or kills at the k-th call or at a named step is the tests'
// (tests/support/application/faulty_file_system.h).
//
//   FileSystem& fs = *state.file_system;
//   auto fd = fs.open(path, O_RDONLY);           // errno on failure
//   auto entries = fs.readdir(folder);           // names only, "." and ".." left out
//   fs.step("backup.manifest");                  // a named point a crash test can stop at
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taliven {

// An errno value.
using FsError = int;
template <typename T>
using FsResult = std::expected<T, FsError>;

enum class FileKind { regular, directory, symlink, other };

struct FileInfo {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_seconds = 0;     // last write, seconds since the Unix epoch (may be negative)
  std::int64_t modified_nanoseconds = 0;  // 0..999999999
};

// An owned descriptor from FileSystem::open; closed on destruction.
class FsHandle {
 public:
  FsHandle() = default;
  explicit FsHandle(int fd) : fd_(fd) {}
  FsHandle(FsHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FsHandle& operator=(FsHandle&& other) noexcept;
  FsHandle(const FsHandle&) = delete;
  FsHandle& operator=(const FsHandle&) = delete;
  ~FsHandle();
  int get() const { return fd_; }
  // Closes now and reports the close itself (after writes that must reach the disk).
  bool close_checked();

 private:
  int fd_ = -1;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // ---- opening, reading, writing ----
  // dir: a folder descriptor the path is relative to (openat), or none for an ordinary path.
  virtual FsResult<FsHandle> open(const std::filesystem::path& path, int flags, mode_t mode = 0,
                                  std::optional<int> dir = std::nullopt) = 0;
  // Bytes read; 0 at the end.
  virtual FsResult<std::size_t> read(int fd, char* buffer, std::size_t size) = 0;
  // Writes all bytes.
  virtual FsResult<void> write(int fd, const char* data, std::size_t size) = 0;
  virtual FsResult<void> fsync(int fd) = 0;

  // ---- names ----
  // from_dir/to_dir as for open (renameat).
  virtual FsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                std::optional<int> from_dir = std::nullopt,
                                std::optional<int> to_dir = std::nullopt) = 0;
  // One new folder; EEXIST when it is there.
  virtual FsResult<void> mkdir(const std::filesystem::path& path) = 0;
  // A file, a link or an empty folder.
  virtual FsResult<void> remove(const std::filesystem::path& path) = 0;
  // dir as for open; ".": the opened folder itself.
  virtual FsResult<std::vector<std::string>> readdir(const std::filesystem::path& folder,
                                                     std::optional<int> dir = std::nullopt) = 0;
  // The entry itself, links not followed; follow: the entry a link leads to. dir as for open (fstatat).
  virtual FsResult<FileInfo> lstat(const std::filesystem::path& path, bool follow = false,
                                   std::optional<int> dir = std::nullopt) = 0;
  // What an open descriptor is: a name checked before opening may have been replaced since.
  virtual FsResult<FileInfo> fstat(int fd) = 0;
  virtual FsResult<std::filesystem::path> canonical(const std::filesystem::path& path) = 0;

  // A named point of a long operation; only the test stand-in does anything here.
  virtual void step(std::string_view name) { (void)name; }
};

// The process's real file system.
std::shared_ptr<FileSystem> make_posix_file_system();

}  // namespace taliven
