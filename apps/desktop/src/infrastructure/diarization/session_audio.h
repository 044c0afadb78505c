// A finished live session's audio rebuilt from the chunk files its capture left in the session folder: the
// chunk names parsed, the files loaded at 16 kHz, and all of them mixed onto one timeline (overlapping samples
// averaged). The temporary WAV, the run and the storing of the outcome are the live task's.
//
//   auto chunks = collect_session_chunks(folder);   // or "diarization_audio_too_long" / "_invalid" / ...
//   std::vector<float> mix = mix_session_chunks(std::move(*chunks));
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "application/app_error.h"

namespace taliven {

// One hour at 16 kHz: the longest timeline a session may have.
inline constexpr std::uint64_t kMaxTimelineSamples = 57600000;

struct SessionChunk {
  std::int64_t offset_ms = 0;  // position on the session's timeline, from the file name
  std::vector<float> samples;  // mono, 16 kHz
};

// The offset of "desktop-<ms>-..." or "chunk-<ms>-..." (the name without ".wav"); none for any other name.
std::optional<std::int64_t> chunk_offset_ms(std::string_view stem);
// The first timeline sample after the chunk: 16 x offset + length, saturating in unsigned 64-bit.
std::uint64_t chunk_end_sample(std::int64_t offset_ms, std::uint64_t samples);

// The chunk files of the folder in listing order; other entries are skipped silently, files without samples
// dropped, and so is every chunk `accept` refuses (when given) before it is opened. Fails as soon as a chunk
// ends past kMaxTimelineSamples, before any further file is loaded.
Result<std::vector<SessionChunk>> collect_session_chunks(
    const std::filesystem::path& folder, const std::function<bool(const std::filesystem::path&)>& accept = {});
// Sorted by offset (stable), mixed onto one zeroed timeline as long as the furthest chunk end; each chunk's
// samples are released once mixed. The chunks must have passed collect_session_chunks.
std::vector<float> mix_session_chunks(std::vector<SessionChunk> chunks);

}  // namespace taliven
