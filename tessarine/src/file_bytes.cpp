// Whole-file reads on POSIX descriptors, retried when a signal interrupts them.
#include "file_bytes.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessarine {
std::string system_text(int error) { return std::generic_category().message(error); }

FileDescriptor::~FileDescriptor() {
  // A failed open leaves a negative descriptor here, which must not be closed.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::uint64_t, std::string> file_size_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(system_text(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<std::vector<unsigned char>, std::string> read_file_bytes(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started by exec meanwhile.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(system_text(errno));
  std::vector<unsigned char> bytes;
  unsigned char block[65536];
  for (;;) {
    // A read may return less than a full block, so only a result of 0 marks the end. An empty file
    // therefore gives an empty vector, not an error.
    const ssize_t got = ::read(fd.get(), block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Bytes already read are dropped, so a caller never receives a partial file.
      return std::unexpected(system_text(errno));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), block, block + got);
  }
  return bytes;
}

}  // namespace tessarine
