// Files for the package: an owned descriptor, the system's error texts, and whole-file reads of small inputs
// (cohort matrices).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tessarine {

// An open descriptor, closed with its owner.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }

 private:
  int fd_;
};

// The operating system's text for an errno value.
std::string system_text(int error);

// The file's size from its metadata, or the system's error text.
std::expected<std::uint64_t, std::string> file_size_of(const std::filesystem::path& path);
// Every byte of the file, or the system's error text.
std::expected<std::vector<unsigned char>, std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace tessarine
