// The window that the RIFF chunk walk every WAV reader shares reads through (the walk itself is inline in
// audio.h). What a chunk means, and which sizes a caller refuses, is the caller's.
#include <algorithm>
#include <cstring>

#include "infrastructure/audio/audio.h"

namespace taliven {

namespace {

std::error_code out_of_range() { return std::make_error_code(std::errc::io_error); }

}  // namespace

bool is_riff_wave(std::span<const std::uint8_t, kRiffHeaderBytes> head) {
  return std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WAVE", 4) == 0;
}

RiffWindow::RiffWindow(FileStream& file, std::uint64_t length, std::size_t window_bytes)
    : file_(&file), length_(length), window_(window_bytes), held_(window_.data()) {}

RiffWindow::RiffWindow(std::span<const std::uint8_t> bytes)
    : length_(bytes.size()), held_(bytes.data()), filled_(bytes.size()) {}

std::expected<void, std::error_code> RiffWindow::read_file(std::uint64_t at, std::span<std::uint8_t> out) {
  if (file_ == nullptr || at > length_ || out.size() > length_ - at) return std::unexpected(out_of_range());
  if (out.size() > window_.size()) return file_->read_at(at, out);
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(window_.size(), length_ - at));
  filled_ = 0;
  if (auto ok = file_->read_at(at, std::span<std::uint8_t>(window_.data(), count)); !ok) return ok;
  start_ = at;
  filled_ = count;
  std::memcpy(out.data(), window_.data(), out.size());
  return {};
}

}  // namespace taliven
