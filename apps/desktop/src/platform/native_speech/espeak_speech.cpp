// The system synthesizer on Linux: espeak-ng's voices and its audio, resampled to 48 kHz mono
// 16-bit and wrapped as one WAV stream per text. espeak-ng keeps one global state and is not re-entrant, so
// every call into it runs under one process-wide lock; its samples leave it piece by piece as it makes them.
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

static_assert(std::endian::native == std::endian::little, "WAV samples are written as the host holds them");

#include "application/ascii_case.h"
#include "infrastructure/audio/audio.h"
#include "platform/native_speech/native_speech.h"
#include "platform/native_speech/resampler.h"

namespace taliven {

namespace {

// ---- mapping the system's option ranges onto espeak-ng's ----
//
// Speaking rate: the system's rate is a factor of the voice's normal speed (0.5..6, 1 normal). espeak-ng speaks
// in words per minute, 175 being its normal speed and 80..450 its range, so the factor multiplies 175 and the
// product is clamped; factors above about 2.57 all give espeak-ng's fastest speed.
// Audio pitch: the system's 0..2 (1 normal) maps linearly onto espeak-ng's base pitch 0..100 (50 normal).
// Audio volume: the system's 0..1 (1 full) maps linearly onto espeak-ng's 0..100 (100 its normal full volume;
// espeak-ng's values above 100 compress and distort, and the system never amplifies).
// A value that is not finite counts as the normal value.

constexpr double kEspeakNormalRate = espeakRATE_NORMAL;   // 175 words per minute
constexpr int kEspeakMinRate = espeakRATE_MINIMUM;        // 80 words per minute
constexpr int kEspeakMaxRate = espeakRATE_MAXIMUM;        // 450 words per minute
constexpr double kEspeakPitchPerUnit = 50.0;              // base pitch 50 is espeak-ng's normal
constexpr int kEspeakMaxPitch = 100;                      // espeak-ng's highest base pitch
constexpr double kEspeakVolumePerUnit = 100.0;            // 100 is espeak-ng's normal full volume

int scaled(double value, double normal_value, double per_unit, int low, int high) {
  if (!std::isfinite(value)) value = normal_value;
  return static_cast<int>(std::clamp(std::lround(value * per_unit), static_cast<long>(low), static_cast<long>(high)));
}

int espeak_rate(double speaking_rate) {
  return scaled(speaking_rate, 1.0, kEspeakNormalRate, kEspeakMinRate, kEspeakMaxRate);
}
int espeak_pitch(double audio_pitch) { return scaled(audio_pitch, 1.0, kEspeakPitchPerUnit, 0, kEspeakMaxPitch); }
int espeak_volume(double audio_volume) {
  return scaled(audio_volume, 1.0, kEspeakVolumePerUnit, 0, static_cast<int>(kEspeakVolumePerUnit));
}

// ---- the one espeak-ng state of the process ----

// Voices whose audio comes from the separate MBROLA program, which Debian's espeak-ng does not bring.
constexpr std::string_view kMbrolaVoicePrefix = "mb/";

struct EspeakState {
  std::mutex lock;             // held for every call into espeak-ng
  bool tried = false;          // espeak_Initialize runs once; its failure is kept
  int sample_rate = -1;        // espeak-ng's own output rate (22050 with the standard data)
  const EngineSamples* take = nullptr;  // where the callback hands samples, set under the lock
  std::optional<AppError> refused;      // why take refused a piece, which ended the text
};

EspeakState& espeak_state() {
  static EspeakState state;
  return state;
}

int hand_over_samples(short* samples, int count, espeak_EVENT*) {
  EspeakState& state = espeak_state();
  if (samples == nullptr || count <= 0 || state.take == nullptr) return 0;
  const std::span<const std::int16_t> piece(samples, static_cast<std::size_t>(count));
  auto taken = (*state.take)(piece, state.sample_rate);
  if (taken) return 0;  // go on
  state.refused = taken.error();
  return 1;  // stop speaking
}

// Initialises espeak-ng on first use; the caller holds the lock.
Status ensure_initialized(EspeakState& state) {
  if (!state.tried) {
    state.tried = true;
    // Synchronous retrieval: audio reaches the callback before espeak_Synth returns. DONT_EXIT: a missing data
    // folder must fail the call, never end the process.
    state.sample_rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (state.sample_rate > 0) espeak_SetSynthCallback(hand_over_samples);
  }
  if (state.sample_rate <= 0) return fail(native_speech_error());
  return {};
}

// espeak-ng writes "en-us"; the system writes tags as "en-US": two-letter subtags after the first in capitals,
// up to a private-use "x" subtag, after which nothing changes.
std::string language_tag(std::string_view espeak_language) {
  std::string tag;
  std::size_t index = 0;
  bool private_use = false;
  for (std::size_t start = 0; start <= espeak_language.size(); ++index) {
    std::size_t end = espeak_language.find('-', start);
    if (end == std::string_view::npos) end = espeak_language.size();
    std::string subtag(espeak_language.substr(start, end - start));
    if (subtag == "x") private_use = true;
    if (index > 0 && !private_use && subtag.size() == 2) {
      subtag = ascii_upper(subtag);
    }
    if (index > 0) tag += '-';
    tag += subtag;
    start = end + 1;
  }
  return tag;
}

}  // namespace

// "en_US.UTF-8" reads "en-us"; the C and POSIX locales and an unset LANG read espeak-ng's default, "en".
std::string espeak_system_language(std::string_view lang) {
  lang = lang.substr(0, lang.find_first_of(".@"));
  if (lang.empty() || lang == "C" || lang == "POSIX") return "en";
  std::string language;
  for (char c : lang) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '_' && c != '-') return "en";
    language += c == '_' ? '-' : ascii_lower(c);
  }
  return language;
}

namespace {

NativeVoice native_voice(const espeak_VOICE& voice) {
  NativeVoice out;
  out.id = voice.identifier;
  out.display_name = voice.name;
  std::replace(out.display_name.begin(), out.display_name.end(), '_', ' ');
  // languages: a priority byte, then the language text, repeated; the first entry is the voice's own.
  if (voice.languages != nullptr && voice.languages[0] != '\0') out.language = language_tag(voice.languages + 1);
  // The system knows only male and female voices; espeak-ng's voices of no stated gender count as male, the
  // first of the two.
  out.gender = voice.gender == 2 ? NativeVoiceGender::female : NativeVoiceGender::male;
  return out;
}

// ---- resampling ----

// One text's samples to the data bytes of its 48 kHz stream, piece by piece; the filter's table is kept from text
// to text, so only the first text at a rate designs it.
class Resampler {
 public:
  // The next data bytes of one text's stream at 48 kHz from a piece of its samples (bytes replaced); `last`
  // flushes what the filter still holds and readies the stream for the next text.
  Status convert(std::span<const std::int16_t> input, int input_rate, bool last, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (!open_) {
      if (input.empty() && last) return {};  // a text without audio: the header alone
      passthrough_ = input_rate == static_cast<int>(kNativeSampleRate);
      if (!passthrough_ && !upsampler_.start(input_rate)) return fail(native_speech_error());
      open_ = true;
    }
    if (last) open_ = false;
    if (passthrough_) {
      const auto* raw = reinterpret_cast<const std::uint8_t*>(input.data());  // the host is little-endian
      bytes.insert(bytes.end(), raw, raw + 2 * input.size());
      return {};
    }
    upsampler_.push(input, bytes);
    if (last) upsampler_.finish(bytes);
    return {};
  }

  // The text begun is not finished: the next piece starts a fresh stream.
  void abandon() { open_ = false; }

 private:
  Upsampler upsampler_;
  bool open_ = false;         // a text's stream begun and not yet flushed
  bool passthrough_ = false;  // that text already at 48 kHz
};

// ---- the synthesizer ----

class EspeakSynthesizer final : public NativeSynthesizer {
 public:
  Status set_voice(const NativeVoice& voice) override {
    voice_id_ = voice.id;
    return {};
  }

  Status set_options(const NativeSpeechOptions& options) override {
    options_ = options;
    return {};
  }

  // The pieces converted as they come, inside the engine's turn; the sizes patched at the end.
  Result<std::vector<std::uint8_t>> synthesize_text_to_stream(std::string_view text) override {
    std::vector<std::uint8_t> wav = stream_header();
    std::vector<std::uint8_t> bytes;
    const EngineSamples take = [&](std::span<const std::int16_t> samples, int sample_rate) -> Status {
      if (auto ok = convert(samples, sample_rate, false, bytes); !ok) return ok;
      wav.insert(wav.end(), bytes.begin(), bytes.end());
      return {};
    };
    if (auto ok = speak(text, take); !ok) {
      resampler_.abandon();
      return fail(ok.error());
    }
    if (auto ok = convert({}, 0, true, bytes); !ok) return fail(ok.error());
    wav.insert(wav.end(), bytes.begin(), bytes.end());
    const auto write_at = [&](std::uint64_t offset, std::span<const std::uint8_t> field) {
      std::copy(field.begin(), field.end(), wav.begin() + static_cast<std::ptrdiff_t>(offset));
      return true;
    };
    // The header's data chunk header is its last 8 bytes.
    if (!set_wav_sizes(wav.size(), kNativeWavHeaderBytes - 8, wav.size() - kNativeWavHeaderBytes, write_at)) {
      return fail(native_speech_error());
    }
    return wav;
  }

  bool splits() const override { return true; }

  Status speak(std::string_view text, const EngineSamples& take) override {
    EspeakState& state = espeak_state();
    std::lock_guard guard(state.lock);
    if (auto ok = ensure_initialized(state); !ok) return ok;
    if (voice_id_.empty() || espeak_SetVoiceByName(voice_id_.c_str()) != EE_OK) return fail(native_speech_error());
    // espeak-ng keeps parameters across voices; every text sets all three.
    if (espeak_SetParameter(espeakRATE, espeak_rate(options_.speaking_rate), 0) != EE_OK ||
        espeak_SetParameter(espeakPITCH, espeak_pitch(options_.audio_pitch), 0) != EE_OK ||
        espeak_SetParameter(espeakVOLUME, espeak_volume(options_.audio_volume), 0) != EE_OK) {
      return fail(native_speech_error());
    }
    // espeak-ng's text ends at its first NUL: each one becomes a space, so the whole text is spoken.
    std::string terminated(text);
    std::replace(terminated.begin(), terminated.end(), '\0', ' ');
    // The callback is process-wide: set again for every text, in case anything else in the process set its own.
    espeak_SetSynthCallback(hand_over_samples);
    state.take = &take;
    state.refused.reset();
    // Plain UTF-8 text, no markup; the closing sentence pause keeps joined chunks apart as sentences.
    espeak_ERROR result = espeak_Synth(terminated.c_str(), terminated.size() + 1, 0, POS_CHARACTER, 0,
                                       espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, nullptr);
    if (result == EE_OK) result = espeak_Synchronize();
    state.take = nullptr;
    if (state.refused) return fail(*std::exchange(state.refused, std::nullopt));
    if (result != EE_OK) return fail(native_speech_error());
    return {};
  }

  Status convert(std::span<const std::int16_t> samples, int sample_rate, bool last,
                 std::vector<std::uint8_t>& bytes) override {
    return resampler_.convert(samples, sample_rate, last, bytes);
  }

  std::vector<std::uint8_t> stream_header() const override { return native_wav_bytes({}, kNativeSampleRate); }

 private:
  std::string voice_id_;
  NativeSpeechOptions options_;
  Resampler resampler_;  // used by convert only
};

bool listable(const espeak_VOICE& voice) {
  return voice.identifier != nullptr && voice.name != nullptr &&
         !std::string_view(voice.identifier).starts_with(kMbrolaVoicePrefix);
}

// The identifier of espeak-ng's best voice for a language, or empty; the caller holds the lock.
std::string best_voice_for(const std::string& language) {
  espeak_VOICE spec{};
  spec.languages = language.c_str();
  // espeak-ng answers the voices of the language, best match first
  const espeak_VOICE** list = espeak_ListVoices(&spec);
  for (std::size_t i = 0; list != nullptr && list[i] != nullptr; ++i) {
    if (listable(*list[i])) return list[i]->identifier;
  }
  return {};
}

class EspeakSpeech final : public NativeSpeech {
 public:
  Result<std::vector<NativeVoice>> all_voices() override {
    const char* lang = std::getenv("LANG");
    const std::string language = espeak_system_language(lang == nullptr ? "" : lang);
    EspeakState& state = espeak_state();
    std::lock_guard guard(state.lock);
    if (auto ok = ensure_initialized(state); !ok) return fail(ok.error());
    // taken before the full list: espeak-ng reuses one array for the answers of both calls
    const std::string first = best_voice_for(language);
    const espeak_VOICE** list = espeak_ListVoices(nullptr);
    if (list == nullptr) return fail(native_speech_error());
    std::vector<NativeVoice> voices;
    for (std::size_t i = 0; list[i] != nullptr; ++i) {
      if (listable(*list[i])) voices.push_back(native_voice(*list[i]));
    }
    // espeak-ng lists alphabetically by language, which would start a new project in Afrikaans
    auto own = std::find_if(voices.begin(), voices.end(), [&](const NativeVoice& voice) { return voice.id == first; });
    if (own != voices.end()) std::rotate(voices.begin(), own, own + 1);
    return voices;
  }

  Result<std::unique_ptr<NativeSynthesizer>> create_synthesizer() override {
    return std::unique_ptr<NativeSynthesizer>(std::make_unique<EspeakSynthesizer>());
  }
};

}  // namespace

std::shared_ptr<NativeSpeech> make_espeak_native_speech() { return std::make_shared<EspeakSpeech>(); }

}  // namespace taliven
