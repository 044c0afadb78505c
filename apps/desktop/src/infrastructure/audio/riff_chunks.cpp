// The RIFF chunk walk that every WAV reader shares, over a window of bounded size. What a chunk means, and
// which sizes a caller refuses, is the caller's.
#include <algorithm>
#include <cstring>

#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/little_endian.h"

namespace taliven {

namespace {

std::error_code out_of_range() { return std::make_error_code(std::errc::io_error); }

}  // namespace

bool is_riff_wave(std::span<const std::uint8_t, kRiffHeaderBytes> head) {
  return std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WAVE", 4) == 0;
}

bool RiffChunk::is(const char* tag) const { return std::memcmp(id.data(), tag, 4) == 0; }

RiffWindow::RiffWindow(FileStream& file, std::uint64_t length, std::size_t window_bytes)
    : file_(&file), length_(length), window_(window_bytes) {}

RiffWindow::RiffWindow(std::span<const std::uint8_t> bytes) : bytes_(bytes), length_(bytes.size()) {}

std::expected<void, std::error_code> RiffWindow::read(std::uint64_t at, std::span<std::uint8_t> out) {
  if (at > length_ || out.size() > length_ - at) return std::unexpected(out_of_range());
  if (out.empty()) return {};
  if (file_ == nullptr) {
    std::memcpy(out.data(), bytes_.data() + at, out.size());
    return {};
  }
  if (out.size() > window_.size()) return file_->read_at(at, out);
  if (at < start_ || at - start_ > filled_ || out.size() > filled_ - (at - start_)) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(window_.size(), length_ - at));
    filled_ = 0;
    if (auto ok = file_->read_at(at, std::span<std::uint8_t>(window_.data(), count)); !ok) return ok;
    start_ = at;
    filled_ = count;
  }
  std::memcpy(out.data(), window_.data() + (at - start_), out.size());
  return {};
}

Status walk_riff_chunks(RiffWindow& window, const std::function<Result<RiffStep>(const RiffChunk&)>& on_chunk) {
  std::uint64_t at = kRiffHeaderBytes;
  while (at + kRiffChunkHeaderBytes <= window.length()) {
    // Copied out: on_chunk may read through the same window and move it.
    std::array<std::uint8_t, kRiffChunkHeaderBytes> header{};
    if (!window.read(at, header)) return fail(filesystem_error());
    RiffChunk chunk;
    std::copy_n(header.begin(), 4, chunk.id.begin());
    chunk.header_offset = at;
    chunk.offset = at + kRiffChunkHeaderBytes;
    chunk.length = load_le32(header.data() + 4);
    auto step = on_chunk(chunk);
    if (!step) return fail(step.error());
    if (*step == RiffStep::stop) return {};
    at = chunk.end() + (chunk.length & 1U);  // odd bodies carry one pad byte
  }
  return {};
}

}  // namespace taliven
