// What the Opus encoder and the two container writers share: frame sizes and the duration a packet's
// table-of-contents byte announces. Private to infrastructure/audio.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "infrastructure/audio/audio.h"

namespace taliven::audio_detail {

inline constexpr std::uint32_t kOpusFrameSamples = 960;         // 20 ms per channel at 48 kHz
inline constexpr std::size_t kOpusHeadBytes = 19;               // OpusHead with mapping family 0
inline constexpr std::uint32_t kMaxOpusPacketDuration = 5760;   // 120 ms, the longest packet Opus allows

// Samples per channel at 48 kHz that the packet holds; none for an empty or malformed packet or one over 120 ms.
std::optional<std::uint32_t> opus_packet_duration(std::span<const std::uint8_t> packet);

// The Ogg pages of an encoding, written to a new file (the second half of write_ogg_opus_file).
Status write_ogg_opus_stream(const OpusEncoding& encoding, const std::filesystem::path& target);

}  // namespace taliven::audio_detail
