// load_audio_mono_16k: the choice of path, the size and length checks, and the error texts of the loader.
#include "tessarine/audio_load.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "audio_sink.h"
#include "file_bytes.h"
#include "media_decode.h"
#include "text_form.h"
#include "utf8.h"
#include "wav_reader.h"

namespace tessarine {
namespace {

// Turns an audio file into 16 kHz mono floats. The size limit is checked with stat before the file
// is opened; the extension then picks the WAV decoder or the general one, and both feed mono
// blocks to one MonoSink, which checks the length as it goes and hands over the samples at the
// end. Extensions are compared in ASCII lower case, so 'talk.WAV' takes the WAV path while 'talk'
// and 'talk.' take the general one. Failures come back as AudioLoadError values.
bool takes_wav_path(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (extension.empty()) return false;
  extension.erase(0, 1);
  if (!valid_utf8(extension)) return false;
  std::ranges::transform(extension, extension.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return extension == "wav" || extension == "wave";
}

// The order matters: header, length check, rewind, sink.start, then decoding, because push relies
// on the rate that start stores. A header that states too long a duration is refused before
// decoding begins.
std::expected<void, AudioLoadError> decode_wav(int fd, std::uint64_t size, MonoSink& sink) {
  const WavSettings settings;
  auto header = wav_read_header(fd, size, settings);
  if (!header) {
    // A file without audio data is a success: the sink is never started, its frame count stays 0,
    // and finish returns an empty MonoAudio.
    if (std::holds_alternative<WavError::EmptyData>(header.error().value)) return {};
    return std::unexpected(map_wav_error(header.error()));
  }
  const double seconds = static_cast<double>(header->frames) / header->sample_rate;
  if (seconds > kMaxAudioSeconds) return std::unexpected(AudioLoadError{AudioLoadError::TooLong{seconds, kMaxAudioSeconds}});
  for (;;) {
    // The header was read through this same descriptor, so its offset goes back to byte 0 before
    // wav_decode gets it; an interrupted seek is repeated.
    if (::lseek(fd, 0, SEEK_SET) >= 0) break;
    if (errno != EINTR) return std::unexpected(AudioLoadError{AudioLoadError::Wav{system_text(errno)}});
  }
  sink.start(header->sample_rate, header->frames);
  return wav_decode(fd, size, settings, [&](std::span<const float> mono) { return sink.push(mono); });
}

}  // namespace

std::string AudioLoadError::display() const {
  using text_form::decimal;
  // A new alternative needs its own branch here, since a lambda that runs off its end without
  // returning a string is undefined behaviour.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Io>) return "audio io error: " + e.message;
        if constexpr (std::is_same_v<T, TooLarge>) {
          return "audio file is " + decimal(e.size) + " bytes; max is " + decimal(e.limit);
        }
        if constexpr (std::is_same_v<T, TooLong>) {
          return "audio is " + std::to_string(e.seconds) + " s long; max is " + std::to_string(e.limit) + " s";
        }
        if constexpr (std::is_same_v<T, Wav>) return "wav: " + e.message;
        if constexpr (std::is_same_v<T, Unsupported>) return "unsupported audio: " + e.message;
        if constexpr (std::is_same_v<T, Decode>) return "decode: " + e.message;
        if constexpr (std::is_same_v<T, Resample>) return "resample: " + e.message;
      },
      value);
}

// Unknown tags, codecs that are not built in and malformed headers all become Unsupported; read
// failures and the rest become Wav, and TooLong keeps its two numbers.
AudioLoadError map_wav_error(const WavError& error) {
  return std::visit(
      [](const auto& e) -> AudioLoadError::Variant {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, WavError::UnknownCodecTag>) {
          return AudioLoadError::Unsupported{"WAVE codec tag " + text_form::decimal(e.tag)};
        }
        if constexpr (std::is_same_v<T, WavError::CodecNotBuilt>) {
          return AudioLoadError::Unsupported{"WAVE codec requires `" + e.capability + "`"};
        }
        if constexpr (std::is_same_v<T, WavError::TooLong>) return AudioLoadError::TooLong{e.seconds, e.limit};
        if constexpr (std::is_same_v<T, WavError::Malformed>) return AudioLoadError::Unsupported{e.kind};
        if constexpr (std::is_same_v<T, WavError::Read>) return AudioLoadError::Wav{e.message};
        if constexpr (std::is_same_v<T, WavError::EmptyData>) return AudioLoadError::Wav{WavError{e}.message()};
        if constexpr (std::is_same_v<T, WavError::Other>) return AudioLoadError::Wav{e.message};
      },
      error.value);
}

// Averages each frame, rounding the frame count up so a cut-off last frame still yields a sample:
// 5 values in 2 channels give (5 + 1) / 2 = 3 outputs. Zero or one channel is a plain copy.
std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint64_t channels) {
  if (channels < 2) return std::vector<float>(interleaved.begin(), interleaved.end());
  const std::size_t outputs = (interleaved.size() + channels - 1) / channels;
  std::vector<float> mono(outputs);
  for (std::size_t i = 0; i < outputs; ++i) {
    // Starting from -0.0f keeps the sign of a frame made of negative zeros; starting from +0.0f
    // would turn it positive.
    float sum = -0.0f;
    const std::size_t end = std::min<std::size_t>(i * channels + channels, interleaved.size());
    for (std::size_t j = i * channels; j < end; ++j) sum += interleaved[j];
    // A partial last frame is also divided by the full channel count, so a lone 0.5 in stereo
    // becomes 0.25.
    mono[i] = sum / static_cast<float>(channels);
  }
  return mono;
}

std::expected<MonoAudio, AudioLoadError> load_audio_mono_16k(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(AudioLoadError{AudioLoadError::Io{system_text(errno)}});
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kMaxAudioFileBytes) return std::unexpected(AudioLoadError{AudioLoadError::TooLarge{size, kMaxAudioFileBytes}});
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(AudioLoadError{AudioLoadError::Io{system_text(errno)}});
  MonoSink sink;
  auto decoded = takes_wav_path(path) ? decode_wav(fd.get(), size, sink) : decode_general(fd.get(), path, sink);
  if (!decoded) return std::unexpected(decoded.error());
  return sink.finish();
}

}  // namespace tessarine
