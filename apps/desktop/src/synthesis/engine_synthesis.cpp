// Engine synthesis of one segment: the choice of engine, the system synthesizer's path (voices, options,
// chunk streams checked and joined straight into the output file, header sizes patched last) and the check
// of a chunk's WAV bytes. The cloud path is providers/cloud_synthesis.cpp; the progress callbacks live in
// engine_progress.cpp.
#include "synthesis/engine_synthesis.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "infrastructure/audio/audio.h"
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

// Slots handed from one thread to the next in order: the producer fills a free slot and hands it over, the
// consumer takes the full ones and gives them back. Either side's stop wakes both and ends the hand-over.
template <typename Slot>
class SlotRing {
 public:
  static constexpr std::size_t kSlots = 2;

  // The next slot to fill, or none once stopped.
  Slot* take_free() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return stopped_ || free_ > 0; });
    if (stopped_) return nullptr;
    --free_;
    return &slots_[(filled_++) % kSlots];
  }
  void hand_over() { change([&] { ++full_; }); }
  // Nothing more comes: every slot was filled, or the failure (a cancellation included) that ended it.
  void finish(Status outcome) {
    change([&] {
      outcome_ = std::move(outcome);
      finished_ = true;
    });
  }

  // The next full slot in order, or none once stopped, or finished with every slot taken.
  Slot* take_full() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return stopped_ || full_ > 0 || finished_; });
    if (stopped_ || full_ == 0) return nullptr;
    --full_;
    return &slots_[(emptied_++) % kSlots];
  }
  void give_back() { change([&] { ++free_; }); }
  void stop() { change([&] { stopped_ = true; }); }
  Status outcome() {
    std::lock_guard guard(mutex_);
    return outcome_;
  }

 private:
  template <typename F>
  void change(F f) {
    std::lock_guard guard(mutex_);
    f();
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<Slot, kSlots> slots_;
  std::size_t free_ = kSlots;
  std::size_t full_ = 0;
  std::size_t filled_ = 0;
  std::size_t emptied_ = 0;
  bool stopped_ = false;
  bool finished_ = false;
  Status outcome_;
};

// Three stages at once: the engine speaks chunk n + 2 on one thread while chunk n + 1 is converted to its WAV
// stream on another and chunk n is checked, written and reported here. The buffers of the slots are reused from
// chunk to chunk. As in turn, the cancellation is read before a chunk is spoken and a chunk once spoken is
// written and reported, so what is written, reported and answered is what speak_in_turn gives; only the engine
// may have spoken a chunk or two more when a later stage fails.
Status speak_overlapped(NativeSynthesizer& synth, const std::vector<std::string>& chunks, NativeOutput& out,
                        const CancelFlag& cancel, const ChunkProgress& progress) {
  SlotRing<EngineAudio> spoken;
  SlotRing<std::vector<std::uint8_t>> streams;
  std::jthread speaker([&] {
    for (const std::string& chunk : chunks) {
      if (is_cancelled(cancel)) return spoken.finish(fail(job_cancelled_error()));
      EngineAudio* audio = spoken.take_free();
      if (audio == nullptr) return spoken.finish({});
      if (auto ok = synth.speak(chunk, *audio); !ok) return spoken.finish(ok);
      spoken.hand_over();
    }
    spoken.finish({});
  });
  std::jthread converter([&] {
    while (EngineAudio* audio = spoken.take_full()) {
      std::vector<std::uint8_t>* stream = streams.take_free();
      if (stream == nullptr) return spoken.stop();
      if (auto ok = synth.to_stream(*audio, *stream); !ok) {
        spoken.stop();
        return streams.finish(ok);
      }
      streams.hand_over();
      spoken.give_back();
    }
    streams.finish(spoken.outcome());
  });

  std::uint64_t n = 0;
  Status written;
  while (std::vector<std::uint8_t>* stream = streams.take_full()) {
    written = append_chunk(out, *stream);
    if (written) written = report_chunk(progress, ++n);
    if (!written) break;
    streams.give_back();
  }
  streams.stop();
  spoken.stop();
  converter.join();
  speaker.join();
  if (!written) return written;
  return streams.outcome();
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
  Status spoken = synth.splits() ? speak_overlapped(synth, chunks, out, cancel, progress)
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

Result<std::vector<SynthesisRequest>> prepare_engine_segments(const SynthesisRequest& request) {
  auto segments = prepare_synthesis_text(request);
  if (!segments) return segments;
  for (SynthesisRequest& segment : *segments) {
    if (auto ok = fit_local_emphasis(request, segment); !ok) return fail(ok.error());
  }
  return segments;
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
