// The WAV reader: chunk walk, format checks and the block-by-block conversion of the data chunk to mono f32.
#include "wav_reader.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "audio_sink.h"
#include "text_form.h"

namespace tessarine {
namespace {

using text_form::decimal;

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagALaw = 6;
constexpr std::uint16_t kTagMuLaw = 7;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
// A format chunk is 16 to 40 bytes; anything near this is not a WAVE file.
constexpr std::uint32_t kMaxFmtBytes = 65536;
// Frames converted per block: a few hundred kilobytes at most, whatever the file's rate and channels.
constexpr std::size_t kBlockFrames = 16384;
constexpr const char* kBadLayout = "invalid WAVE size or frame layout";
constexpr const char* kUnsupportedLayout = "unsupported WAVE format layout";

WavError other(std::string message) { return WavError{WavError::Other{std::move(message)}}; }

std::uint16_t u16_at(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32_at(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Exactly `size` bytes, or false at the end of the file; a read failure is a WavError::Read.
std::expected<bool, WavError> read_exact(int fd, void* buffer, std::size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const long got = read_retrying(fd, at, size);
    if (got < 0) return std::unexpected(WavError{WavError::Read{std::generic_category().message(errno)}});
    if (got == 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::expected<void, WavError> skip(int fd, std::uint64_t bytes) {
  if (::lseek(fd, static_cast<off_t>(bytes), SEEK_CUR) < 0) {
    return std::unexpected(WavError{WavError::Read{std::generic_category().message(errno)}});
  }
  return {};
}

std::expected<void, WavError> check_format(WavInfo& info, std::uint16_t tag, const WavSettings& settings) {
  if (tag == kTagALaw) return std::unexpected(WavError{WavError::CodecNotBuilt{"g711-alaw"}});
  if (tag == kTagMuLaw) return std::unexpected(WavError{WavError::CodecNotBuilt{"g711-mulaw"}});
  if (tag != kTagPcm && tag != kTagFloat) return std::unexpected(WavError{WavError::UnknownCodecTag{tag}});
  info.is_float = tag == kTagFloat;
  if (info.channels == 0) return std::unexpected(other("WAVE file has no channels"));
  if (info.sample_rate == 0 || info.sample_rate > settings.max_sample_rate) {
    return std::unexpected(other("unsupported sample rate " + decimal(info.sample_rate)));
  }
  const bool pcm_bits = info.bits == 8 || info.bits == 16 || info.bits == 24 || info.bits == 32;
  const bool float_bits = info.bits == 32 || info.bits == 64;
  if (info.is_float ? !float_bits : !pcm_bits) return std::unexpected(WavError{WavError::Malformed{kUnsupportedLayout}});
  if (info.block_align != static_cast<std::uint32_t>(info.channels) * (info.bits / 8)) {
    return std::unexpected(WavError{WavError::Malformed{kBadLayout}});
  }
  return {};
}

// Sample i of a frame as f32.
float sample_at(const WavInfo& info, const unsigned char* p) {
  if (info.is_float) {
    if (info.bits == 32) {
      float v;
      std::uint32_t bits = u32_at(p);
      std::memcpy(&v, &bits, 4);
      return v;
    }
    const std::uint64_t bits = static_cast<std::uint64_t>(u32_at(p)) | (static_cast<std::uint64_t>(u32_at(p + 4)) << 32);
    double v;
    std::memcpy(&v, &bits, 8);
    return static_cast<float>(v);
  }
  switch (info.bits) {
    case 8: return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
    case 16: return static_cast<float>(static_cast<std::int16_t>(u16_at(p))) / 32768.0f;
    case 24: {
      const std::int32_t v = static_cast<std::int32_t>((p[0] << 8) | (p[1] << 16) | (static_cast<std::uint32_t>(p[2]) << 24)) >> 8;
      return static_cast<float>(v) / 8388608.0f;
    }
    default: return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(u32_at(p))) / 2147483648.0);
  }
}

// The common layouts (16-bit PCM, 32-bit float) without a per-sample format switch; the same sums as sample_at's.
template <typename Sample, typename Convert>
void mix_frames(const unsigned char* raw, std::size_t frames, std::size_t channels, float* mono, Convert convert) {
  static_assert(std::endian::native == std::endian::little, "WAV data is little-endian");
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = -0.0f;
    for (std::size_t c = 0; c < channels; ++c) {
      Sample v;
      std::memcpy(&v, raw + (f * channels + c) * sizeof(Sample), sizeof v);
      sum += convert(v);
    }
    mono[f] = channels < 2 ? sum : sum / static_cast<float>(channels);
  }
}

}  // namespace

std::string WavError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, UnknownCodecTag>) return "unknown WAVE format tag " + decimal(e.tag);
        if constexpr (std::is_same_v<T, CodecNotBuilt>) return "WAVE codec needs " + e.capability;
        if constexpr (std::is_same_v<T, TooLong>) return "audio is longer than " + std::to_string(e.limit) + " s";
        if constexpr (std::is_same_v<T, Malformed>) return e.kind;
        if constexpr (std::is_same_v<T, Read>) return e.message;
        if constexpr (std::is_same_v<T, EmptyData>) return "WAVE data chunk is empty";
        if constexpr (std::is_same_v<T, Other>) return e.message;
      },
      value);
}

std::expected<WavInfo, WavError> wav_read_header(int fd, std::uint64_t file_size, const WavSettings& settings) {
  unsigned char riff[12];
  auto got = read_exact(fd, riff, sizeof riff);
  if (!got) return std::unexpected(got.error());
  if (!*got || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::unexpected(other("not a RIFF/WAVE file"));
  }
  std::uint64_t position = 12;
  WavInfo info;
  bool have_format = false;
  std::uint16_t tag = 0;
  for (;;) {
    unsigned char header[8];
    got = read_exact(fd, header, sizeof header);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(other(have_format ? "missing data chunk" : "missing fmt chunk"));
    position += 8;
    const std::uint32_t size = u32_at(header + 4);
    if (std::memcmp(header, "fmt ", 4) == 0) {
      if (size < 16 || size > kMaxFmtBytes) return std::unexpected(WavError{WavError::Malformed{kBadLayout}});
      std::vector<unsigned char> fmt(size + (size & 1));
      got = read_exact(fd, fmt.data(), fmt.size());
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected(other("truncated fmt chunk"));
      position += fmt.size();
      tag = u16_at(fmt.data());
      info.channels = u16_at(fmt.data() + 2);
      info.sample_rate = u32_at(fmt.data() + 4);
      info.block_align = u16_at(fmt.data() + 12);
      info.bits = u16_at(fmt.data() + 14);
      if (tag == kTagExtensible) {
        if (size < 40) return std::unexpected(WavError{WavError::Malformed{kUnsupportedLayout}});
        const std::uint16_t valid_bits = u16_at(fmt.data() + 18);
        if (valid_bits > info.bits) return std::unexpected(WavError{WavError::Malformed{kUnsupportedLayout}});
        tag = u16_at(fmt.data() + 24);  // the sub-format GUID starts with the plain tag
      }
      have_format = true;
      continue;
    }
    if (std::memcmp(header, "data", 4) == 0) {
      if (!have_format) return std::unexpected(other("data chunk before fmt chunk"));
      if (auto ok = check_format(info, tag, settings); !ok) return std::unexpected(ok.error());
      if (position + size > file_size) return std::unexpected(other("data chunk runs past the end of the file"));
      if (size == 0) return std::unexpected(WavError{WavError::EmptyData{}});
      if (size % info.block_align != 0) return std::unexpected(other("data chunk is not a whole number of frames"));
      info.data_bytes = size;
      info.frames = size / info.block_align;
      const double limit_frames = settings.max_duration_s * std::min(info.sample_rate, kMaxWavSampleRate);
      if (static_cast<double>(info.frames) > limit_frames) {
        return std::unexpected(WavError{WavError::TooLong{
            static_cast<double>(info.frames) / info.sample_rate, settings.max_duration_s}});
      }
      const std::uint64_t channels_out = settings.mix_to_mono ? 1 : info.channels;
      if (info.frames > settings.max_output_bytes / 4 / channels_out) {
        return std::unexpected(other("decoded output too large"));
      }
      return info;
    }
    const std::uint64_t padded = static_cast<std::uint64_t>(size) + (size & 1);
    if (position + padded > file_size) return std::unexpected(other("truncated chunk"));
    if (auto ok = skip(fd, padded); !ok) return std::unexpected(ok.error());
    position += padded;
  }
}

std::expected<void, AudioLoadError> wav_decode(int fd, std::uint64_t file_size, const WavSettings& settings,
                                               const WavSink& sink) {
  auto header = wav_read_header(fd, file_size, settings);
  if (!header) {
    if (std::holds_alternative<WavError::EmptyData>(header.error().value)) return {};
    return std::unexpected(map_wav_error(header.error()));
  }
  const WavInfo& info = *header;
  std::vector<unsigned char> raw(kBlockFrames * info.block_align);
  std::vector<float> mono(kBlockFrames);
  std::uint64_t left = info.frames;
  while (left > 0) {
    const std::size_t frames = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlockFrames));
    auto got = read_exact(fd, raw.data(), frames * info.block_align);
    if (!got) return std::unexpected(map_wav_error(got.error()));
    if (!*got) return std::unexpected(map_wav_error(other("data chunk ends early")));
    if (!info.is_float && info.bits == 16) {
      mix_frames<std::int16_t>(raw.data(), frames, info.channels, mono.data(), [](std::int16_t v) {
        return static_cast<float>(v) / 32768.0f;
      });
    } else if (info.is_float && info.bits == 32) {
      mix_frames<float>(raw.data(), frames, info.channels, mono.data(), [](float v) { return v; });
    } else {
      const std::size_t width = info.bits / 8;
      for (std::size_t f = 0; f < frames; ++f) {
        const unsigned char* frame = raw.data() + f * info.block_align;
        float sum = -0.0f;
        for (std::size_t c = 0; c < info.channels; ++c) sum += sample_at(info, frame + c * width);
        mono[f] = info.channels < 2 ? sum : sum / static_cast<float>(info.channels);
      }
    }
    if (auto ok = sink(std::span<const float>(mono.data(), frames)); !ok) return ok;
    left -= frames;
  }
  return {};
}

}  // namespace tessarine
