// The package's own WAV reader: RIFF/WAVE with integer PCM of 8 to 32 bits, IEEE float of 32 or 64 bits and the
// extensible header, mixed to mono and handed over block by block. Its limits are given as settings.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "tessarine/audio_load.h"

namespace tessarine {

struct WavSettings {
  bool mix_to_mono = true;
  double max_duration_s = kMaxAudioSeconds;
  std::uint64_t max_output_bytes = kMaxWavOutputBytes;
  std::uint32_t max_sample_rate = kMaxWavSampleRate;
};

struct WavInfo {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  bool is_float = false;
  std::uint32_t block_align = 0;
  std::uint64_t data_bytes = 0;
  std::uint64_t frames = 0;
};

// Parses the header from the descriptor's current position (the file's start), which it leaves after the data
// chunk's header.
std::expected<WavInfo, WavError> wav_read_header(int fd, std::uint64_t file_size, const WavSettings& settings);

using WavSink = std::function<std::expected<void, AudioLoadError>(std::span<const float>)>;

// Parses the header again from the start and hands every block of mono samples to `sink`. Reader failures come
// back through map_wav_error; an empty data chunk is no failure here, just no blocks. A sink failure ends the read.
std::expected<void, AudioLoadError> wav_decode(int fd, std::uint64_t file_size, const WavSettings& settings,
                                               const WavSink& sink);

}  // namespace tessarine
