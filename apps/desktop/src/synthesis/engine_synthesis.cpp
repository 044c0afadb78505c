// Engine synthesis of one segment: the choice of engine, the system synthesizer's path (voices, options,
// chunk streams checked and joined straight into the output file, header sizes patched last) and the check
// of a chunk's WAV bytes. The cloud path is providers/cloud_synthesis.cpp; the progress callbacks live in
// engine_progress.cpp.
#include "synthesis/engine_synthesis.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "infrastructure/audio/audio.h"
#include "infrastructure/database/database.h"
#include "platform/native_speech/native_speech.h"
#include "providers/cloud_synthesis.h"
#include "providers/provider_chunks.h"
#include "providers/provider_rules.h"
#include "speech/text_preparation.h"

namespace taliven {

namespace {

// Sizes in WAV headers are unsigned 32-bit numbers.
constexpr std::uint64_t kMaxWavSize = std::numeric_limits<std::uint32_t>::max();
// A RIFF header, a 16-byte fmt chunk and a data header: the least a WAV stream can be.
constexpr std::size_t kMinWavBytes = 44;

AppError native_audio_error(const char* code) { return AppError{code, kMessageGeneric, false, std::nullopt, nullptr}; }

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

// Starts one chunk's stream from its checked header: the first chunk's is written as it comes (sizes patched at
// the end), later ones must carry the same fmt body and are not written.
Status begin_chunk(NativeOutput& out, std::span<const std::uint8_t> stream, const NativeWav& wav) {
  if (!out.started) {
    out.fmt_body.assign(wav.fmt_body.begin(), wav.fmt_body.end());
    if (auto ok = write_bytes(out.file, stream.first(wav.data_offset)); !ok) return ok;
    out.data_size_offset = wav.data_size_offset;
    out.started = true;
  } else if (wav.fmt_body.size() != out.fmt_body.size() ||
             !std::equal(wav.fmt_body.begin(), wav.fmt_body.end(), out.fmt_body.begin())) {
    return fail(native_audio_error(kCodeNativeAudioFormatChanged));
  }
  return {};
}

// Appends data bytes of the chunk begun last.
Status append_data(NativeOutput& out, std::span<const std::uint8_t> data) {
  if (auto ok = write_bytes(out.file, data); !ok) return ok;
  if (out.data_total > std::numeric_limits<std::uint64_t>::max() - data.size()) {
    return fail(native_audio_error(kCodeNativeAudioTooLarge));
  }
  out.data_total += data.size();
  return {};
}

// Appends one chunk's whole stream: its header as begin_chunk takes it, then its data body.
Status append_chunk(NativeOutput& out, std::span<const std::uint8_t> stream) {
  if (stream.size() > kMaxWavSize) return fail(native_audio_error(kCodeNativeAudioTooLarge));
  auto wav = check_native_wav(stream);
  if (!wav) return fail(wav.error());
  if (auto ok = begin_chunk(out, stream, *wav); !ok) return ok;
  return append_data(out, wav->data_body);
}

// Patches the RIFF size and the data size; the file is complete only after this.
Status finish_output(NativeOutput& out) {
  if (out.data_total > kMaxWavSize) return fail(native_audio_error(kCodeNativeAudioTooLarge));
  auto length = out.file.size();
  if (!length) return fail(filesystem_error());
  const std::uint64_t riff_size = *length < 8 ? 0 : *length - 8;
  if (riff_size > kMaxWavSize) return fail(native_audio_error(kCodeNativeAudioTooLarge));
  const auto write_at = [&](std::uint64_t offset, std::span<const std::uint8_t> field) {
    return out.file.seek(offset) && out.file.write(field);
  };
  if (!set_wav_sizes(*length, out.data_size_offset - 4, out.data_total, write_at)) return fail(filesystem_error());
  if (!out.file.close()) return fail(filesystem_error());
  return {};
}

bool is_cancelled(const CancelFlag& cancel) { return cancel != nullptr && cancel->load(); }

// After chunk n of the segment: the caller's progress, whose refusal ends the segment.
Status report_chunk(const ChunkProgress& progress, std::uint64_t n) {
  if (progress) return progress(n);
  return {};
}

// One chunk after another: each spoken, checked, written and reported before the next one starts.
Status speak_in_turn(NativeSynthesizer& synth, const std::vector<std::string>& chunks, NativeOutput& out,
                     const CancelFlag& cancel, const ChunkProgress& progress) {
  std::uint64_t n = 0;
  for (const std::string& chunk : chunks) {
    if (is_cancelled(cancel)) return fail(job_cancelled_error());
    auto stream = synth.synthesize_text_to_stream(chunk);
    if (!stream) return fail(stream.error());
    if (auto ok = append_chunk(out, *stream); !ok) return ok;
    if (auto ok = report_chunk(progress, ++n); !ok) return ok;
  }
  return {};
}

// The engine's samples gathered before they are converted and written: about 3 s of espeak-ng's 22.05 kHz, so the
// filter runs over long stretches and a long text is written in few calls.
constexpr std::size_t kGatherSamples = std::size_t{1} << 16;

// The engine's pieces gathered, converted and written as it hands them over, on the engine's own thread: a second
// thread saved nothing on the wall here and its hand-overs cost processor time. Each chunk is reported once its
// data is in the file. As in turn, the cancellation is read before a chunk is spoken and a chunk once spoken is
// written and reported, so what is written, reported and answered is what speak_in_turn gives, except that a chunk
// the engine fails in the middle of may have part of its data written (its segment fails, and its caller removes
// the file).
Status speak_in_steps(NativeSynthesizer& synth, const std::vector<std::string>& chunks, NativeOutput& out,
                      const CancelFlag& cancel, const ChunkProgress& progress) {
  // Every chunk's stream starts with the same header, checked once.
  const std::vector<std::uint8_t> header = synth.stream_header();
  auto wav = check_native_wav(header);
  if (!wav) return fail(wav.error());

  std::vector<std::int16_t> gathered;  // samples not yet converted, all at one rate; the capacity kept
  gathered.reserve(kGatherSamples);
  int rate = 0;                     // the rate of the gathered samples
  std::vector<std::uint8_t> bytes;  // the data bytes of one conversion, the capacity kept
  std::uint64_t chunk_size = 0;     // the stream bytes of the chunk being spoken, its header included
  // The gathered samples (with `last`, the chunk's end) converted and written.
  const auto write_gathered = [&](bool last) -> Status {
    Status converted = synth.convert(gathered, rate, last, bytes);
    gathered.clear();
    if (!converted) return converted;
    if (chunk_size + bytes.size() > kMaxWavSize) return fail(native_audio_error(kCodeNativeAudioTooLarge));
    chunk_size += bytes.size();
    return append_data(out, bytes);
  };
  const EngineSamples take = [&](std::span<const std::int16_t> piece, int sample_rate) -> Status {
    if (sample_rate != rate && !gathered.empty()) {
      if (auto ok = write_gathered(false); !ok) return ok;
    }
    rate = sample_rate;
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), kGatherSamples - gathered.size());
      gathered.insert(gathered.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      piece = piece.subspan(n);
      if (gathered.size() == kGatherSamples) {
        if (auto ok = write_gathered(false); !ok) return ok;
      }
    }
    return {};
  };
  std::uint64_t n = 0;
  for (const std::string& chunk : chunks) {
    if (is_cancelled(cancel)) return fail(job_cancelled_error());
    if (auto ok = begin_chunk(out, header, *wav); !ok) return ok;
    chunk_size = header.size();
    if (auto said = synth.speak(chunk, take); !said) return said;
    if (auto ok = write_gathered(true); !ok) return ok;
    if (auto ok = report_chunk(progress, ++n); !ok) return ok;
  }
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

  NativeSynthesizer& synth = **synthesizer;
  Status spoken = synth.splits() ? speak_in_steps(synth, chunks, out, cancel, progress)
                                 : speak_in_turn(synth, chunks, out, cancel, progress);
  if (!spoken) return spoken;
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
  const AppError invalid = native_audio_error(kCodeNativeAudioInvalid);
  const std::size_t length = bytes.size();
  if (length < kMinWavBytes || !is_riff_wave(bytes.first<kRiffHeaderBytes>())) return fail(invalid);
  std::optional<std::span<const std::uint8_t>> fmt_body;
  std::optional<NativeWav> wav;
  RiffWindow window(bytes);
  auto walked = walk_riff_chunks(window, [&](const RiffChunk& chunk) -> Result<RiffStep> {
    if (chunk.end() > length) return fail(invalid);
    if (chunk.is("data")) {
      if (!fmt_body) return fail(invalid);
      wav = NativeWav{*fmt_body, bytes.subspan(chunk.offset, chunk.length), static_cast<std::size_t>(chunk.offset),
                      static_cast<std::size_t>(chunk.header_offset + 4)};
      return RiffStep::stop;
    }
    if (chunk.is("fmt ")) fmt_body = bytes.subspan(chunk.offset, chunk.length);  // the last before "data" wins
    return RiffStep::next;
  });
  if (!walked) return fail(walked.error());
  if (!wav) return fail(invalid);  // the walk ended without a "data" chunk
  return *wav;
}

Result<std::vector<SynthesisRequest>> prepare_engine_segments(const SynthesisRequest& request,
                                                              const std::vector<VoiceSummary>& engine_voices) {
  auto segments = prepare_synthesis_text(request);
  if (!segments) return segments;
  const bool cloud = request.engine_id != native_engine_capabilities().engine_id;
  for (SynthesisRequest& segment : *segments) {
    fit_segment_voice(segment, request.voice_id, engine_voices);
    if (auto ok = fit_local_emphasis(request, segment); !ok) return fail(ok.error());
    // Each segment's requests are built here as they will be sent, so a job or preview that any of them
    // refuses is refused before it is stored or sends its first request.
    if (cloud) {
      if (auto ok = check_cloud_segment(engine_segment_of(segment)); !ok) return fail(ok.error());
    }
  }
  return segments;
}

std::vector<VoiceSummary> stored_engine_voices(AppState& state, const std::string& engine_id) {
  if (state.database == nullptr || engine_id == native_engine_capabilities().engine_id) return {};
  // Any stored row, however old: the age limit decides when to fetch again, not what the job was checked with.
  auto stored = load_cached_voices(*state.database, engine_id, std::numeric_limits<std::int64_t>::min());
  if (!stored || !*stored) return {};
  return std::move(**stored);
}

Result<std::uint64_t> count_segment_units(const SynthesisRequest& segment, bool cloud) {
  if (!cloud) return count_native_chunks(segment.text);
  return count_provider_chunks(engine_segment_of(segment));
}

Status synthesize_job(AppState& state, const SynthesisRequest& segment, const std::filesystem::path& output,
                      const CancelFlag& cancel, const ChunkProgress& progress) {
  // Byte for byte: another letter case is another engine.
  if (segment.engine_id == native_engine_capabilities().engine_id) {
    return synthesize_native(state, segment, output, cancel, progress);
  }
  return synthesize_cloud_segment(state, segment, output, cancel, progress);
}

}  // namespace taliven
