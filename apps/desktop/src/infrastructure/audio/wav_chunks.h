// What the WAV probe, the layout reader and the conversion reader take from one walk over the chunks: the
// first "fmt " and "data" chunks. Private to infrastructure/audio; the walk itself is in audio.h.
#pragma once

#include <cstdint>

#include "infrastructure/audio/audio.h"

namespace taliven::audio_detail {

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

// Reads the first 12 bytes: "RIFF" at 0 and "WAVE" at 8, else "audio_invalid" (also for a shorter file).
Status check_riff_header(FileStream& file, std::uint64_t length);
// Walks every chunk from offset 12 while a whole header fits; a body past the end is "audio_invalid".
Result<ChunkScan> scan_chunks(FileStream& file, std::uint64_t length);

}  // namespace taliven::audio_detail
