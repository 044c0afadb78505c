// Audio files to 16 kHz mono f32, the only form the diarization pipeline takes. "wav"/"wave" files go through
// the package's own WAV reader, everything else through the system's container and codec libraries; both mix to
// mono, refuse files over 1 GiB and audio over an hour, and resample block by block, so a load holds the 16 kHz
// output and one block, never the file at its own rate.
//
//   auto audio = load_audio_mono_16k("meeting.m4a");
//   if (!audio) log(audio.error().display());
//   segmenter.segment(audio->samples);                  // audio->sample_rate is always 16000
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tessarine {

// ---- limits ----

inline constexpr std::uint64_t kMaxAudioFileBytes = 1073741824;  // 1 GiB
inline constexpr double kMaxAudioSeconds = 3600.0;
inline constexpr std::uint32_t kMaxWavSampleRate = 192000;
inline constexpr std::uint64_t kMaxWavOutputBytes = 4294967296;  // 2^32 bytes of f32 output

// ---- results ----

struct MonoAudio {
  std::vector<float> samples;  // as decoded, not clamped
  std::uint32_t sample_rate = 16000;
};

class AudioLoadError {
 public:
  struct Io {
    std::string message;
    bool operator==(const Io&) const = default;
  };
  struct TooLarge {
    std::uint64_t size = 0;
    std::uint64_t limit = kMaxAudioFileBytes;
    bool operator==(const TooLarge&) const = default;
  };
  struct TooLong {
    double seconds = 0;
    double limit = kMaxAudioSeconds;
    bool operator==(const TooLong&) const = default;
  };
  struct Wav {
    std::string message;
    bool operator==(const Wav&) const = default;
  };
  struct Unsupported {
    std::string message;
    bool operator==(const Unsupported&) const = default;
  };
  struct Decode {
    std::string message;
    bool operator==(const Decode&) const = default;
  };
  struct Resample {
    std::string message;
    bool operator==(const Resample&) const = default;
  };
  using Variant = std::variant<Io, TooLarge, TooLong, Wav, Unsupported, Decode, Resample>;

  AudioLoadError(Variant value) : value(std::move(value)) {}
  std::string display() const;
  bool operator==(const AudioLoadError&) const = default;
  Variant value;
};

// ---- the WAV reader's own failures ----

class WavError {
 public:
  struct UnknownCodecTag {  // a format tag the reader does not know
    std::uint32_t tag = 0;
    bool operator==(const UnknownCodecTag&) const = default;
  };
  struct CodecNotBuilt {  // a codec the reader knows but was built without
    std::string capability;
    bool operator==(const CodecNotBuilt&) const = default;
  };
  struct TooLong {
    double seconds = 0;
    double limit = 0;
    bool operator==(const TooLong&) const = default;
  };
  struct Malformed {  // "invalid WAVE size or frame layout" or "unsupported WAVE format layout"
    std::string kind;
    bool operator==(const Malformed&) const = default;
  };
  struct Read {  // the operating system's message
    std::string message;
    bool operator==(const Read&) const = default;
  };
  struct EmptyData {
    bool operator==(const EmptyData&) const = default;
  };
  struct Other {  // the reader's own message
    std::string message;
    bool operator==(const Other&) const = default;
  };
  using Variant = std::variant<UnknownCodecTag, CodecNotBuilt, TooLong, Malformed, Read, EmptyData, Other>;

  WavError(Variant value) : value(std::move(value)) {}
  std::string message() const;
  bool operator==(const WavError&) const = default;
  Variant value;
};

// ---- loading ----

std::expected<MonoAudio, AudioLoadError> load_audio_mono_16k(const std::filesystem::path& path);

AudioLoadError map_wav_error(const WavError& error);

// ceil(m / c) averages of c interleaved values (a short last group is still divided by c); c < 2: unchanged.
std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint64_t channels);

}  // namespace tessarine
