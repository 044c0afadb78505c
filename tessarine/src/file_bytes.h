// Whole-file reads for the package's small inputs (cohort matrices), with the operating system's own error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tessarine {

// The file's size from its metadata, or the system's error text.
std::expected<std::uint64_t, std::string> file_size_of(const std::filesystem::path& path);
// Every byte of the file, or the system's error text.
std::expected<std::vector<unsigned char>, std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace tessarine
