// The RIFF chunk walk that the WAV probe, the layout reader and the conversion reader share, and the
// little-endian helpers of the audio files. Private to infrastructure/audio.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "infrastructure/audio/audio.h"

namespace taliven::audio_detail {

inline constexpr std::uint64_t kRiffHeaderBytes = 12;   // "RIFF", size, "WAVE"
inline constexpr std::uint64_t kChunkHeaderBytes = 8;   // id and 32-bit size

// What one walk over the chunks after the RIFF header found.
struct ChunkScan {
  bool has_fmt = false;  // the first "fmt " chunk, of any size
  std::uint64_t fmt_offset = 0;
  std::uint64_t fmt_length = 0;
  bool has_data = false;  // the first "data" chunk, of any size
  std::uint64_t data_offset = 0;
  std::uint64_t data_length = 0;
  bool any_format = false;  // some "fmt " chunk of at least 16 bytes
  bool any_samples = false;  // some "data" chunk that is not empty
};

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline bool tag_is(const std::uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// Reads the first 12 bytes: "RIFF" at 0 and "WAVE" at 8, else "audio_invalid" (also for a shorter file).
Status check_riff_header(FileStream& file, std::uint64_t length);
// Walks the chunks from offset 12 while a whole header fits; a body past the end is "audio_invalid".
Result<ChunkScan> scan_chunks(FileStream& file, std::uint64_t length);

}  // namespace taliven::audio_detail
