// The scripted stand-in of the system synthesizer for tests: chosen voices, chosen WAV streams per text,
// delays and failures, and a record of every text, voice and option it was given.
#include <algorithm>
#include <thread>

#include "infrastructure/audio/little_endian.h"
#include "support/platform/native_speech/scripted_native_speech.h"

namespace taliven {

namespace {

void append_id(std::vector<std::uint8_t>& out, const std::string& id) {
  for (std::size_t i = 0; i < 4; ++i) out.push_back(i < id.size() ? static_cast<std::uint8_t>(id[i]) : ' ');
}

// Data bytes of an unscripted answer per character of text: 10 ms of 48 kHz mono 16-bit.
constexpr std::size_t kDefaultBytesPerCharacter = 960;

}  // namespace

std::vector<std::uint8_t> build_scripted_wav(const ScriptedWav& wav) {
  std::vector<std::int16_t> none;
  std::vector<std::uint8_t> header = native_wav_bytes(none, wav.sample_rate);  // RIFF, fmt, data header
  std::vector<std::uint8_t> out(header.begin(), header.begin() + 36);            // up to "data"
  for (const auto& [id, body] : wav.chunks_before_data) {
    append_id(out, id);
    append_le32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() % 2 == 1) out.push_back(0);
  }
  append_id(out, "data");
  append_le32(out, static_cast<std::uint32_t>(wav.data_bytes));
  for (std::size_t i = 0; i < wav.data_bytes; ++i) out.push_back(static_cast<std::uint8_t>(i % 2 == 0 ? i / 2 : 0));
  out.insert(out.end(), wav.bytes_after_data.begin(), wav.bytes_after_data.end());
  const std::uint32_t riff_size = static_cast<std::uint32_t>(out.size() - 8);
  store_le32(out.data() + 4, riff_size);
  return out;
}

class ScriptedSynthesizer final : public NativeSynthesizer {
 public:
  explicit ScriptedSynthesizer(ScriptedNativeSpeech& owner) : owner_(owner) {}

  Status set_voice(const NativeVoice& voice) override {
    std::lock_guard guard(owner_.mutex_);
    owner_.voices_set_.push_back(voice.id);
    return {};
  }

  Status set_options(const NativeSpeechOptions& options) override {
    std::lock_guard guard(owner_.mutex_);
    owner_.options_set_.push_back(options);
    return {};
  }

  Result<std::vector<std::uint8_t>> synthesize_text_to_stream(std::string_view text) override {
    ScriptedChunk chunk;
    {
      std::lock_guard guard(owner_.mutex_);
      owner_.spoken_.emplace_back(text);
      if (owner_.next_chunk_ < owner_.chunks_.size()) {
        chunk = owner_.chunks_[owner_.next_chunk_++];
      } else {
        ScriptedWav wav;
        wav.data_bytes = text.size() * kDefaultBytesPerCharacter;
        chunk.wav = build_scripted_wav(wav);
      }
    }
    if (chunk.delay.count() > 0) std::this_thread::sleep_for(chunk.delay);
    if (chunk.after) chunk.after();
    if (chunk.failure) return fail(*chunk.failure);
    return std::move(chunk.wav);
  }

 private:
  ScriptedNativeSpeech& owner_;
};

ScriptedNativeSpeech::ScriptedNativeSpeech(std::vector<NativeVoice> voices) : voices_(std::move(voices)) {}

void ScriptedNativeSpeech::push_chunk(ScriptedChunk chunk) {
  std::lock_guard guard(mutex_);
  chunks_.push_back(std::move(chunk));
}

void ScriptedNativeSpeech::fail_voice_listing(AppError error) {
  std::lock_guard guard(mutex_);
  listing_failure_ = std::move(error);
}

std::vector<std::string> ScriptedNativeSpeech::spoken_texts() {
  std::lock_guard guard(mutex_);
  return spoken_;
}

std::vector<std::string> ScriptedNativeSpeech::voices_set() {
  std::lock_guard guard(mutex_);
  return voices_set_;
}

std::vector<NativeSpeechOptions> ScriptedNativeSpeech::options_set() {
  std::lock_guard guard(mutex_);
  return options_set_;
}

Result<std::vector<NativeVoice>> ScriptedNativeSpeech::all_voices() {
  std::lock_guard guard(mutex_);
  if (listing_failure_) return fail(*listing_failure_);
  return voices_;
}

Result<std::unique_ptr<NativeSynthesizer>> ScriptedNativeSpeech::create_synthesizer() {
  std::lock_guard guard(mutex_);
  return std::unique_ptr<NativeSynthesizer>(std::make_unique<ScriptedSynthesizer>(*this));
}

}  // namespace taliven
