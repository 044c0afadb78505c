// The system speech synthesizer as the engine sees it: the installed voices, and synthesizers that turn one
// plain text into one WAV byte stream. One real form (espeak-ng, resampled to 48 kHz mono 16-bit) and one
// scripted stand-in for tests (tests/support/platform/); callers never know which they hold.
//
//   std::shared_ptr<NativeSpeech> speech = make_espeak_native_speech();
//   auto voices = speech->all_voices();                       // in the system's order
//   auto synth = speech->create_synthesizer();
//   (*synth)->set_voice(voices->front());
//   (*synth)->set_options({.speaking_rate = 1.0, .audio_pitch = 1.0, .audio_volume = 1.0});
//   Result<std::vector<std::uint8_t>> wav = (*synth)->synthesize_text_to_stream("Hello.");
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_error.h"

namespace taliven {

// ---- failures ----

inline constexpr const char* kCodeWindowsSpeechFailed = "windows_speech_failed";

// Any failed call of the system synthesizer (listing, configuring, synthesising): retryable, no details.
AppError native_speech_error();

// ---- voices and options ----

// The system's two voice genders, in the order of their numeric values (male 0, female 1).
enum class NativeVoiceGender { male, female };

struct NativeVoice {
  std::string id;            // the system's own identifier of the voice
  std::string display_name;
  std::string language;      // a language tag, such as "en-US"
  NativeVoiceGender gender = NativeVoiceGender::male;
};

// The synthesizer's options in the system's ranges: speaking rate 0.5..6 (1 normal), audio pitch 0..2
// (1 normal), audio volume 0..1 (1 full). Values outside are clamped by the implementation.
struct NativeSpeechOptions {
  double speaking_rate = 1.0;
  double audio_pitch = 1.0;
  double audio_volume = 1.0;
};

// ---- synthesizers ----

// The engine's samples of one text handed over piece by piece as they are made: mono 16-bit at the engine's
// own rate, valid only during the call. A failure ends the speaking with it.
using EngineSamples = std::function<Status(std::span<const std::int16_t> samples, int sample_rate)>;

class NativeSynthesizer {
 public:
  virtual ~NativeSynthesizer() = default;
  virtual Status set_voice(const NativeVoice& voice) = 0;
  virtual Status set_options(const NativeSpeechOptions& options) = 0;
  // The whole WAV stream of the text, spoken as plain text (never markup).
  virtual Result<std::vector<std::uint8_t>> synthesize_text_to_stream(std::string_view text) = 0;

  // synthesize_text_to_stream in steps over pieces, so a caller can convert and write each piece as it comes, on
  // buffers of its own that stay small and are reused. speak holds the engine and hands the text's samples to
  // `take`. convert turns one piece of them into the next data bytes of the text's WAV stream (bytes replaced,
  // capacity kept) and, with `last` (its piece the text's end, empty or not), flushes what it still holds and
  // readies itself for the next text; it holds no engine, so `take` may call it.
  // Every stream starts with stream_header(), its two sizes 0 (the sizes are known only at the end). A
  // synthesizer whose streams come whole answers false to splits() and is called through
  // synthesize_text_to_stream only.
  virtual bool splits() const { return false; }
  virtual Status speak(std::string_view, const EngineSamples&) { return fail(native_speech_error()); }
  virtual Status convert(std::span<const std::int16_t>, int /*sample_rate*/, bool /*last*/,
                         std::vector<std::uint8_t>&) {
    return fail(native_speech_error());
  }
  virtual std::vector<std::uint8_t> stream_header() const { return {}; }
};

class NativeSpeech {
 public:
  virtual ~NativeSpeech() = default;
  virtual Result<std::vector<NativeVoice>> all_voices() = 0;
  virtual Result<std::unique_ptr<NativeSynthesizer>> create_synthesizer() = 0;
};

// The espeak-ng form. espeak-ng keeps one global state, so every instance shares one process-wide lock.
// Its voices come in espeak-ng's order, except that the best voice of the system language comes first.
std::shared_ptr<NativeSpeech> make_espeak_native_speech();

// The language espeak-ng is asked for, from the value of LANG.
std::string espeak_system_language(std::string_view lang);

// ---- WAV bytes ----

// The sample rate every native chunk is handed up at: the rate of the word-pause silence, so joins agree.
inline constexpr std::uint32_t kNativeSampleRate = 48000;

// RIFF header 12, fmt chunk 8 + 16, data header 8.
inline constexpr std::size_t kNativeWavHeaderBytes = 44;
// A 44-byte header (RIFF, a 16-byte PCM fmt chunk, the data header) and the samples, mono 16-bit.
std::vector<std::uint8_t> native_wav_bytes(std::span<const std::int16_t> samples, std::uint32_t sample_rate);

}  // namespace taliven
