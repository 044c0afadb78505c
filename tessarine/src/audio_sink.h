// Where both decoding paths of the audio loader put their mono blocks: the running length check, and either the
// samples as they are (16 kHz) or the resampler fed block by block.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "resampler.h"
#include "tessarine/audio_load.h"

namespace tessarine {

class MonoSink {
 public:
  // The file's rate, and its stated frame count when known (for the output's room).
  void start(std::uint32_t rate, std::optional<std::uint64_t> declared_frames);
  std::expected<void, AudioLoadError> push(std::span<const float> mono);
  std::expected<MonoAudio, AudioLoadError> finish();

 private:
  std::uint32_t rate_ = 0;
  std::optional<std::uint64_t> declared_;
  std::uint64_t frames_ = 0;
  std::vector<float> direct_;  // 16 kHz input, kept as it is
  std::unique_ptr<Resampler> resampler_;
};

// Reads up to `size` bytes, retrying interrupted reads; 0 at the end; -1 with errno set on failure.
long read_retrying(int fd, void* buffer, std::size_t size);

}  // namespace tessarine
