// The little-endian fields of the audio containers (RIFF, Ogg, the Opus header packets): loading them from
// bytes, storing them into bytes and appending them to a byte vector. The containers' own layouts live elsewhere.
//
//   std::uint32_t size = load_le32(header + 4);
//   store_le32(header + 4, size);
//   append_le16(out, static_cast<std::uint16_t>(sample));
#pragma once

#include <cstdint>
#include <vector>

namespace taliven {

// ---- loading ----

inline std::uint16_t load_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Three bytes unsigned; a caller of signed 24-bit samples extends the sign itself.
inline std::uint32_t load_le24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16);
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return load_le24(p) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// ---- storing ----

inline void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ---- appending ----

inline void append_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void append_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace taliven
