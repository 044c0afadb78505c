// The system synthesizer's scripted stand-in, for tests: chosen voices, a queue of answers per text (a WAV
// stream made to order, a failure, a delay), and a record of what it was asked. The interface and the
// espeak-ng form are in platform/native_speech/native_speech.h.
//
//   auto speech = std::make_shared<ScriptedNativeSpeech>(std::vector<NativeVoice>{{"v1", "Voice", "en-US"}});
//   speech->push_chunk(ScriptedChunk::stream(build_scripted_wav({.data_bytes = 9600})));
//   speech->push_chunk(ScriptedChunk::failing(native_speech_error()));
//   AppState state{folder, nullptr, speech};   // speech->spoken_texts() afterwards
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/app_error.h"
#include "platform/native_speech/native_speech.h"

namespace taliven {

// A WAV stream made to order: its fmt body (sample rate), its data length, chunks before and after "data".
struct ScriptedWav {
  std::uint32_t sample_rate = kNativeSampleRate;
  std::size_t data_bytes = 0;  // filled with a quiet ramp, so the audio is not silent
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> chunks_before_data{};  // 4-byte id, body
  std::vector<std::uint8_t> bytes_after_data{};
};
std::vector<std::uint8_t> build_scripted_wav(const ScriptedWav& wav);

// One answer of synthesize_text_to_stream, in the order they were queued.
struct ScriptedChunk {
  std::vector<std::uint8_t> wav;
  std::optional<AppError> failure;  // answered instead of the stream
  std::chrono::milliseconds delay{0};
  std::function<void()> after;      // runs once the answer is ready, e.g. to cancel between chunks

  static ScriptedChunk stream(std::vector<std::uint8_t> wav) {
    ScriptedChunk chunk;
    chunk.wav = std::move(wav);
    return chunk;
  }
  static ScriptedChunk failing(AppError error) {
    ScriptedChunk chunk;
    chunk.failure = std::move(error);
    return chunk;
  }
};

// Voices as given; each text is answered by the next queued chunk, or, when none is queued, by a 48 kHz WAV of
// 960 data bytes (10 ms) per character. Remembers what it was asked.
class ScriptedNativeSpeech final : public NativeSpeech {
 public:
  explicit ScriptedNativeSpeech(std::vector<NativeVoice> voices);

  void push_chunk(ScriptedChunk chunk);
  void fail_voice_listing(AppError error);

  std::vector<std::string> spoken_texts();
  std::vector<std::string> voices_set();
  std::vector<NativeSpeechOptions> options_set();

  Result<std::vector<NativeVoice>> all_voices() override;
  Result<std::unique_ptr<NativeSynthesizer>> create_synthesizer() override;

 private:
  friend class ScriptedSynthesizer;
  std::mutex mutex_;
  std::vector<NativeVoice> voices_;
  std::vector<ScriptedChunk> chunks_;
  std::size_t next_chunk_ = 0;
  std::optional<AppError> listing_failure_;
  std::vector<std::string> spoken_;
  std::vector<std::string> voices_set_;
  std::vector<NativeSpeechOptions> options_set_;
};

}  // namespace taliven
