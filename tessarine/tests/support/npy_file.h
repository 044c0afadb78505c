// NPY files built by hand for the tests: a header padded as numpy pads it, and f32 payloads.
#pragma once

#include <cstdint>
#include <string>

namespace tessarine::testing {

inline std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
inline std::string le16(std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

// An NPY file of the given version with `header` (padded as numpy pads it) and `payload`.
inline std::string npy(int major, const std::string& header, const std::string& payload) {
  const std::size_t prefix = major < 2 ? 10 : 12;
  std::string padded = header;
  while ((prefix + padded.size() + 1) % 64 != 0) padded += ' ';
  padded += '\n';
  std::string out = "\x93NUMPY";
  out += static_cast<char>(major);
  out += '\0';
  out += major < 2 ? le16(static_cast<std::uint16_t>(padded.size())) : le32(static_cast<std::uint32_t>(padded.size()));
  return out + padded + payload;
}

inline std::string f4_payload(std::size_t count, float value) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(reinterpret_cast<const char*>(&value), 4);
  return out;
}

}  // namespace tessarine::testing
