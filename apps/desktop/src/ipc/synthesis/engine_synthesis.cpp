// Engine synthesis of one segment: the choice of engine, the system synthesizer's path (voices, options,
// chunk streams checked and joined straight into the output file, header sizes patched last) and the check
// of a chunk's WAV bytes. The progress callbacks live in engine_progress.cpp.
#include "ipc/synthesis/engine_synthesis.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "infrastructure/audio/audio.h"
#include "ipc/synthesis/text_preparation.h"
#include "platform/native_speech/native_speech.h"

namespace taliven {

namespace {

// Sizes in WAV headers are unsigned 32-bit numbers.
constexpr std::uint64_t kMaxWavSize = std::numeric_limits<std::uint32_t>::max();
// A RIFF header, a 16-byte fmt chunk and a data header: the least a WAV stream can be.
constexpr std::size_t kMinWavBytes = 44;
constexpr std::size_t kChunkHeaderBytes = 8;  // 4-byte id and 32-bit size

AppError native_audio_error(const char* code) { return AppError{code, kMessageGeneric, false, std::nullopt, nullptr}; }

std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::array<std::uint8_t, 4> le32_bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// The engine id followed by a colon starts every voice id of the system synthesizer.
std::string native_voice_prefix() { return std::string(kWindowsNativeEngineId) + ":"; }

// The output file of the system synthesizer's path and where its header sizes go.
struct NativeOutput {
  explicit NativeOutput(FileStream opened) : file(std::move(opened)) {}
  FileStream file;
  std::vector<std::uint8_t> fmt_body;  // the first chunk's
  std::uint64_t data_size_offset = 0;
  std::uint64_t data_total = 0;
  bool started = false;
};

Status write_bytes(FileStream& file, std::span<const std::uint8_t> bytes) {
  if (!file.write(bytes)) return fail(filesystem_error());
  return {};
}

// Appends one chunk's stream: the first chunk's header as it comes, then every chunk's data body.
Status append_chunk(NativeOutput& out, std::span<const std::uint8_t> stream) {
  if (stream.size() > kMaxWavSize) return fail(native_audio_error(kCodeNativeAudioTooLarge));
  auto wav = check_native_wav(stream);
  if (!wav) return fail(wav.error());
  if (!out.started) {
    out.fmt_body.assign(wav->fmt_body.begin(), wav->fmt_body.end());
    if (auto ok = write_bytes(out.file, stream.first(wav->data_offset)); !ok) return ok;
    out.data_size_offset = wav->data_size_offset;
    out.started = true;
  } else if (wav->fmt_body.size() != out.fmt_body.size() ||
             !std::equal(wav->fmt_body.begin(), wav->fmt_body.end(), out.fmt_body.begin())) {
    return fail(native_audio_error(kCodeNativeAudioFormatChanged));
  }
  if (auto ok = write_bytes(out.file, wav->data_body); !ok) return ok;
  if (out.data_total > std::numeric_limits<std::uint64_t>::max() - wav->data_body.size()) {
    return fail(native_audio_error(kCodeNativeAudioTooLarge));
  }
  out.data_total += wav->data_body.size();
  return {};
}

// Patches the RIFF size and the data size; the file is complete only after this.
Status finish_output(NativeOutput& out) {
  if (out.data_total > kMaxWavSize) return fail(native_audio_error(kCodeNativeAudioTooLarge));
  auto length = out.file.size();
  if (!length) return fail(filesystem_error());
  const std::uint64_t riff_size = *length < 8 ? 0 : *length - 8;
  if (riff_size > kMaxWavSize) return fail(native_audio_error(kCodeNativeAudioTooLarge));
  const auto riff = le32_bytes(static_cast<std::uint32_t>(riff_size));
  const auto data = le32_bytes(static_cast<std::uint32_t>(out.data_total));
  if (!out.file.seek(4) || !out.file.write(riff)) return fail(filesystem_error());
  if (!out.file.seek(out.data_size_offset) || !out.file.write(data)) return fail(filesystem_error());
  if (!out.file.close()) return fail(filesystem_error());
  return {};
}

Status synthesize_native(AppState& state, const SynthesisRequest& segment, const std::filesystem::path& output,
                         const CancelFlag& cancel, const ChunkProgress& progress) {
  if (auto ok = check_synthesis_text_size(segment); !ok) return ok;
  const std::vector<std::string> chunks = split_text_chunks(segment.text, std::nullopt);
  if (chunks.empty()) return fail(validation_error("text"));
  if (state.native_speech == nullptr) return fail(native_speech_error());
  NativeSpeech& speech = *state.native_speech;

  auto voices = speech.all_voices();
  if (!voices) return fail(voices.error());
  if (voices->empty()) return fail(voice_not_installed_error());
  const std::string prefix = native_voice_prefix();
  const NativeVoice* found = nullptr;
  for (const NativeVoice& voice : *voices) {
    if (!segment.voice_id.starts_with(prefix)) return fail(validation_error("voice"));
    if (voice.id == std::string_view(segment.voice_id).substr(prefix.size())) {
      found = &voice;
      break;
    }
  }
  if (found == nullptr) return fail(voice_not_installed_error());

  auto synthesizer = speech.create_synthesizer();
  if (!synthesizer) return fail(synthesizer.error());
  if (auto ok = (*synthesizer)->set_voice(*found); !ok) return ok;
  // The pitch of a request is -1..1 around the voice's own; the synthesizer's is 0..2 around 1. The sum is
  // taken in single precision, then widened like the other two.
  const float audio_pitch = segment.pitch + 1.0f;
  NativeSpeechOptions options{static_cast<double>(segment.rate), static_cast<double>(audio_pitch),
                              static_cast<double>(segment.volume)};
  if (auto ok = (*synthesizer)->set_options(options); !ok) return ok;

  auto file = FileStream::create_truncate(output);
  if (!file) return fail(filesystem_error());
  NativeOutput out(std::move(*file));

  std::uint64_t n = 0;
  for (const std::string& chunk : chunks) {
    if (cancel != nullptr && cancel->load()) return fail(job_cancelled_error());
    auto stream = (*synthesizer)->synthesize_text_to_stream(chunk);
    if (!stream) return fail(stream.error());
    if (auto ok = append_chunk(out, *stream); !ok) return ok;
    ++n;
    if (progress) {
      if (auto ok = progress(n); !ok) return ok;
    }
  }
  return finish_output(out);
}

}  // namespace

AppError voice_not_installed_error() {
  return AppError{kCodeVoiceNotInstalled, kMessageNativeUnavailable, false, std::nullopt,
                  kRemediationOpenSpeechSettings};
}

AppError job_cancelled_error() {
  return AppError{kCodeJobCancelled, kMessageQueueCancelled, false, std::nullopt, nullptr};
}

TtsCapabilities native_engine_capabilities() { return windows_native_capabilities(); }

std::uint64_t count_native_chunks(std::string_view text) { return split_text_chunks(text, std::nullopt).size(); }

Result<NativeWav> check_native_wav(std::span<const std::uint8_t> bytes) {
  const std::size_t length = bytes.size();
  if (length < kMinWavBytes || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return fail(native_audio_error(kCodeNativeAudioInvalid));
  }
  std::optional<std::span<const std::uint8_t>> fmt_body;
  std::uint64_t p = 12;
  for (;;) {
    const std::uint8_t* header = bytes.data() + p;
    const std::uint64_t size = read_le32(header + 4);
    const std::uint64_t body = p + kChunkHeaderBytes;
    const std::uint64_t end = body + size;  // cannot overflow: both below 2^33
    if (end > length) return fail(native_audio_error(kCodeNativeAudioInvalid));
    if (std::memcmp(header, "data", 4) == 0) {
      if (!fmt_body) return fail(native_audio_error(kCodeNativeAudioInvalid));
      return NativeWav{*fmt_body, bytes.subspan(body, size), static_cast<std::size_t>(body),
                       static_cast<std::size_t>(p + 4)};
    }
    if (std::memcmp(header, "fmt ", 4) == 0) fmt_body = bytes.subspan(body, size);
    p = end + size % 2;  // an odd body is followed by one pad byte
    if (p + kChunkHeaderBytes > length) return fail(native_audio_error(kCodeNativeAudioInvalid));
  }
}

Status synthesize_job(AppState& state, const SynthesisRequest& segment, const std::filesystem::path& output,
                      const CancelFlag& cancel, const ChunkProgress& progress) {
  // Byte for byte: another letter case is another engine.
  if (segment.engine_id == native_engine_capabilities().engine_id) {
    return synthesize_native(state, segment, output, cancel, progress);
  }
  // The cloud providers come with their own module; until then a cloud segment is refused before any request.
  return fail(AppError{kCodeProviderNotAvailable, kMessageGeneric, true, std::nullopt, nullptr});
}

}  // namespace taliven
