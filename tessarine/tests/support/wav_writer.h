// WAV files written byte by byte for the loader's tests: any tag, bit depth, channel count and rate, and headers
// that claim more data than the file holds (sparse files for the size and length bounds).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tessarine::testing {

struct WavFormat {
  std::uint16_t tag = 1;  // 1 PCM, 3 float, 0xFFFE extensible
  std::uint16_t bits = 16;
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t sub_tag = 1;  // of the extensible header
};

inline void put16(std::string& s, std::uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
inline void put32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// The header of a file whose data chunk holds `data_bytes` (a chunk list: fmt, then data).
inline std::string wav_header(const WavFormat& f, std::uint32_t data_bytes) {
  const bool extensible = f.tag == 0xFFFE;
  std::string fmt;
  put16(fmt, f.tag);
  put16(fmt, f.channels);
  put32(fmt, f.rate);
  put32(fmt, f.rate * f.channels * (f.bits / 8));
  put16(fmt, static_cast<std::uint16_t>(f.channels * (f.bits / 8)));
  put16(fmt, f.bits);
  if (extensible) {
    put16(fmt, 22);
    put16(fmt, f.bits);
    put32(fmt, 0);
    put16(fmt, f.sub_tag);
    fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(4 + 8 + fmt.size() + 8 + data_bytes));
  out += "WAVE";
  out += "fmt ";
  put32(out, static_cast<std::uint32_t>(fmt.size()));
  out += fmt;
  out += "data";
  put32(out, data_bytes);
  return out;
}

// Interleaved values in [-1, 1] encoded as the format says.
inline std::string wav_bytes(const WavFormat& f, const std::vector<double>& values) {
  std::string data;
  const std::uint16_t tag = f.tag == 0xFFFE ? f.sub_tag : f.tag;
  for (double v : values) {
    if (tag == 3 && f.bits == 32) {
      const float x = static_cast<float>(v);
      data.append(reinterpret_cast<const char*>(&x), 4);
    } else if (tag == 3) {
      data.append(reinterpret_cast<const char*>(&v), 8);
    } else if (f.bits == 8) {
      data += static_cast<char>(static_cast<std::uint8_t>(std::lround(std::clamp(v * 128 + 128, 0.0, 255.0))));
    } else {
      const double scale = std::ldexp(1.0, f.bits - 1);
      const auto q = static_cast<std::int64_t>(std::clamp(std::round(v * scale), -scale, scale - 1));
      data.append(reinterpret_cast<const char*>(&q), f.bits / 8);
    }
  }
  return wav_header(f, static_cast<std::uint32_t>(data.size())) + data;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A header claiming `data_bytes`, the file extended (sparsely, as zeros) to hold them.
inline void write_sparse_wav(const std::filesystem::path& path, const WavFormat& f, std::uint64_t data_bytes) {
  const std::string header = wav_header(f, static_cast<std::uint32_t>(data_bytes));
  write_file(path, header);
  std::filesystem::resize_file(path, header.size() + data_bytes);
}

}  // namespace tessarine::testing
