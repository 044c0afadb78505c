// Files as byte streams for the audio work (POSIX descriptors owned by FileStream) and the two stream copies.
// Nothing here knows about WAV or any other format.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "infrastructure/audio/audio.h"

namespace taliven {

namespace {

constexpr std::size_t kCopyBufferBytes = 8192;  // one 8 KiB buffer per copy

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::error_code not_regular_file_error() { return std::make_error_code(std::errc::invalid_argument); }

AppError audio_error(const char* code, const char* message_key) {
  return AppError{code, message_key, false, std::nullopt, nullptr};
}

// ---- FileStream ----

namespace {
std::expected<int, std::error_code> open_fd(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}
}  // namespace

std::expected<FileStream, std::error_code> FileStream::open_read(const std::filesystem::path& path) {
  // Opened without blocking, so that a FIFO answers at once instead of waiting for a writer, and refused on
  // the descriptor itself unless it is a regular file: a device or FIFO could stall a reader for ever.
  auto fd = open_fd(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error() == std::errc::no_such_device_or_address) return std::unexpected(not_regular_file_error());  // a socket
    return std::unexpected(fd.error());
  }
  FileStream file(*fd);
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_error());
  const int flags = ::fcntl(*fd, F_GETFL);
  if (flags < 0 || ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return file;
}

std::expected<FileStream, std::error_code> FileStream::create_truncate(const std::filesystem::path& path) {
  auto fd = open_fd(path, O_RDWR | O_CREAT | O_TRUNC);
  if (!fd) return std::unexpected(fd.error());
  return FileStream(*fd);
}

std::expected<FileStream, std::error_code> FileStream::create_new(const std::filesystem::path& path) {
  // O_EXCL also refuses a dangling symbolic link at the path, so nothing is written through one.
  auto fd = open_fd(path, O_RDWR | O_CREAT | O_EXCL);
  if (!fd) return std::unexpected(fd.error());
  return FileStream(*fd);
}

FileStream::FileStream(FileStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileStream& FileStream::operator=(FileStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileStream::~FileStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::error_code> FileStream::read(std::span<std::uint8_t> buffer) {
  ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

std::expected<void, std::error_code> FileStream::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> FileStream::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    buffer = buffer.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> FileStream::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(last_error());
  return {};
}

std::expected<std::uint64_t, std::error_code> FileStream::size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::error_code> FileStream::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> FileStream::close() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

// ---- copies ----

std::expected<std::size_t, std::error_code> LimitedReader::read(std::span<std::uint8_t> buffer) {
  if (remaining_ == 0) return 0;
  if (buffer.size() > remaining_) buffer = buffer.first(static_cast<std::size_t>(remaining_));
  auto n = inner_.read(buffer);
  if (n) remaining_ -= *n;
  return n;
}

namespace {
std::expected<std::uint64_t, std::error_code> copy_through_buffer(ByteReader& reader, ByteWriter& writer) {
  std::array<std::uint8_t, kCopyBufferBytes> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return total;
    if (auto ok = writer.write(std::span<const std::uint8_t>(buffer.data(), *n)); !ok) {
      return std::unexpected(ok.error());
    }
    total += *n;
  }
}
}  // namespace

std::expected<std::uint64_t, std::error_code> copy_reader_to_writer(ByteReader& reader, ByteWriter& writer) {
  return copy_through_buffer(reader, writer);
}

std::expected<std::uint64_t, std::error_code> copy_wav_data(LimitedReader& reader, ByteWriter& writer) {
  // The limited reader ends at the limit, so the plain copy stops exactly there.
  return copy_through_buffer(reader, writer);
}

}  // namespace taliven
