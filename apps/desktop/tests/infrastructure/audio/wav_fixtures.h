// Small WAV files built byte by byte for the audio tests: a RIFF file from chunks, the common fmt bodies,
// PCM data from sample values, and reading a file and its 16-bit samples and little-endian fields back.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "application/temp_folder.h"

namespace taliven::testing {

using Bytes = std::vector<std::uint8_t>;

inline void append16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void append32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void append_text(Bytes& b, const char* text) { b.insert(b.end(), text, text + std::char_traits<char>::length(text)); }

struct Chunk {
  std::string id;
  Bytes body;
  std::uint32_t declared_size = 0xFFFFFFFF;  // the body's own length unless set
  bool pad = true;                            // a pad byte after an odd body
};

inline Bytes riff(const std::vector<Chunk>& chunks, const char* form = "WAVE") {
  Bytes b;
  append_text(b, "RIFF");
  append32(b, 0);
  append_text(b, form);
  for (const auto& c : chunks) {
    append_text(b, c.id.c_str());
    append32(b, c.declared_size != 0xFFFFFFFF ? c.declared_size : static_cast<std::uint32_t>(c.body.size()));
    b.insert(b.end(), c.body.begin(), c.body.end());
    if (c.pad && c.body.size() % 2 == 1) b.push_back(0);
  }
  std::uint32_t size = static_cast<std::uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  return b;
}

// A fmt body; block align defaults to whole bytes per sample times channels.
inline Bytes fmt_body(std::uint16_t code, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                      int block_align = -1) {
  std::uint16_t align = block_align >= 0 ? static_cast<std::uint16_t>(block_align)
                                         : static_cast<std::uint16_t>((bits + 7) / 8 * channels);
  Bytes b;
  append16(b, code);
  append16(b, channels);
  append32(b, rate);
  append32(b, rate * align);
  append16(b, align);
  append16(b, bits);
  return b;
}

// The 40-byte extensible body whose sub-format GUID begins with the given code.
inline Bytes extensible_fmt_body(std::uint16_t sub_code, std::uint16_t channels, std::uint32_t rate,
                                 std::uint16_t bits) {
  Bytes b = fmt_body(0xFFFE, channels, rate, bits);
  append16(b, 22);    // size of the extension
  append16(b, bits);  // valid bits
  append32(b, channels == 1 ? 0x4 : 0x3);
  append16(b, sub_code);
  const std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  b.insert(b.end(), tail, tail + 14);
  return b;
}

inline Bytes pcm16_data(const std::vector<std::int16_t>& samples) {
  Bytes b;
  for (auto s : samples) append16(b, static_cast<std::uint16_t>(s));
  return b;
}

inline Bytes float_data(const std::vector<float>& samples) {
  Bytes b;
  for (float s : samples) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &s, 4);
    append32(b, bits);
  }
  return b;
}

inline Bytes wav_pcm16(std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& samples) {
  return riff({{"fmt ", fmt_body(1, channels, rate, 16)}, {"data", pcm16_data(samples)}});
}

inline std::filesystem::path write_bytes(const std::filesystem::path& file, const Bytes& bytes) {
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  return file;
}

inline Bytes read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Little-endian values read back at a byte offset.
inline std::uint16_t le16_at(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t le32_at(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The samples of a 44-byte-header 16-bit file as written by the program.
inline std::vector<std::int16_t> read_pcm16_samples(const std::filesystem::path& file) {
  Bytes b = read_bytes(file);
  std::vector<std::int16_t> out;
  for (std::size_t i = 44; i + 1 < b.size(); i += 2) out.push_back(static_cast<std::int16_t>(b[i] | (b[i + 1] << 8)));
  return out;
}

// A sine tone of the given frequency, amplitude and length at 48 kHz as 16-bit values.
inline std::vector<std::int16_t> tone16(std::size_t frames, double hz, double amplitude, std::uint16_t channels = 1) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < frames; ++i) {
    double v = amplitude * std::sin(2.0 * 3.14159265358979323846 * hz * static_cast<double>(i) / 48000.0);
    for (std::uint16_t c = 0; c < channels; ++c) out.push_back(static_cast<std::int16_t>(std::lround(v * 32767.0 * (c ? 0.5 : 1.0))));
  }
  return out;
}

}  // namespace taliven::testing
