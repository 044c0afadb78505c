// Turning an engine id into its verified model file, creating a whisper.cpp context on the GPU or the CPU,
// and recognising one 16-bit WAV file: reading, downmixing, resampling, the silence gate, the decoding
// parameters and the mapping of whisper.cpp's segments. The backend registry is whisper_backends.cpp.
#include <sched.h>
#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <system_error>
#include <limits>

#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/little_endian.h"
#include "application/unicode_text.h"
#include "infrastructure/whisper/whisper.h"

namespace taliven {

namespace {

constexpr std::uint32_t kWhisperRate = 16000;      // whisper.cpp's input rate
constexpr float kSilenceRms = 0.001f;              // below this, near-silence never reaches whisper.cpp
constexpr float kNoSpeechSkip = 0.8f;              // a segment this likely to be no speech is dropped
constexpr std::size_t kReadBlockBytes = 1 << 16;   // WAV data read per block
// whisper.cpp's vocabulary sizes: text tokens and specials before the language tokens, plus one more
// special in multilingual vocabularies.
constexpr int kVocabularyWithoutLanguages = 51765;

AppError native_error(const char* code, bool retryable) {
  return AppError{code, kMessageNativeUnavailable, retryable, std::nullopt, nullptr};
}
AppError audio_failure(const char* code) { return AppError{code, kMessageGeneric, false, std::nullopt, nullptr}; }

std::int64_t times_ten_saturating(std::int64_t value) {
  if (value > std::numeric_limits<std::int64_t>::max() / 10) return std::numeric_limits<std::int64_t>::max();
  if (value < std::numeric_limits<std::int64_t>::min() / 10) return std::numeric_limits<std::int64_t>::min();
  return value * 10;
}

// The text with U+FFFD for every ill-formed byte.
std::string utf8_with_replacements(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  return encode_utf8(decode_utf8(text));
}

// The model's language id for the locale, or none when its vocabulary has no token for it.
std::optional<int> model_language_id(whisper_context* context, std::string_view locale) {
  const std::string code = locale_language_code(locale);
  if (!whisper_is_multilingual(context)) {
    if (code == "en") return 0;
    return std::nullopt;
  }
  const int count = whisper_model_n_vocab(context) - kVocabularyWithoutLanguages - 1;
  const auto codes = whisper_language_codes();
  for (int i = 0; i < count && i < static_cast<int>(codes.size()); ++i) {
    if (code == codes[static_cast<std::size_t>(i)]) return i;
  }
  return std::nullopt;
}

// The WAV's format fields that recognition needs.
struct WavFormat {
  std::uint16_t code = 0;  // 1 integer PCM, 3 float; extensible files give their sub-format's code
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
};

std::optional<WavFormat> parse_fmt(const std::vector<std::uint8_t>& body) {
  if (body.size() < 16) return std::nullopt;
  WavFormat f;
  f.code = load_le16(body.data());
  f.channels = load_le16(body.data() + 2);
  f.rate = load_le32(body.data() + 4);
  f.bits = load_le16(body.data() + 14);
  if (f.code == 0xFFFE) {
    if (body.size() < 26) return std::nullopt;
    f.code = load_le16(body.data() + 24);  // first two bytes of the sub-format GUID
  }
  return f;
}

// Reads every 16-bit sample of the data chunk through the input builder.
Result<std::vector<float>> read_whisper_input(const std::filesystem::path& path) {
  auto layout = read_wav_layout(path);
  if (!layout) return fail(audio_failure(kCodeWhisperAudioInvalid));
  auto format = parse_fmt(layout->fmt_body);
  if (!format) return fail(audio_failure(kCodeWhisperAudioInvalid));
  if (format->code != 1 || format->bits != 16 || format->channels < 1 || format->rate < 1) {
    return fail(audio_failure(kCodeWhisperAudioUnsupported));
  }
  auto file = FileStream::open_read(path);
  if (!file || !file->seek(layout->data_offset)) return fail(audio_failure(kCodeWhisperAudioInvalid));

  const std::uint64_t total_samples = layout->data_length / 2;
  WhisperInputBuilder builder(format->channels, format->rate, total_samples);
  std::vector<std::uint8_t> bytes(kReadBlockBytes);
  std::vector<std::int16_t> samples(kReadBlockBytes / 2);
  std::uint64_t remaining = total_samples * 2;
  while (remaining > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, bytes.size()));
    std::size_t got = 0;
    while (got < want) {
      auto n = file->read(std::span(bytes).subspan(got, want - got));
      if (!n || *n == 0) return fail(audio_failure(kCodeWhisperAudioInvalid));
      got += *n;
    }
    for (std::size_t i = 0; i < want / 2; ++i) {
      samples[i] = static_cast<std::int16_t>(load_le16(bytes.data() + 2 * i));
    }
    builder.feed(std::span(samples).first(want / 2));
    remaining -= want;
  }
  return builder.take();
}

whisper_context* init_context(const std::string& path, whisper_context_params params) {
  try {
    return whisper_init_from_file_with_params_no_state(path.c_str(), params);
  } catch (...) {
    return nullptr;
  }
}

struct StateFree {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};

}  // namespace

// ---- engine and model ----

namespace {

// The engine's entry and file, not yet proved.
Result<ResolvedWhisperModel> locate_whisper_model(const SttCatalogue& catalogue,
                                                  const std::filesystem::path& data_root, std::string_view engine_id) {
  if (engine_id.size() < kWhisperEnginePrefix.size() || !engine_id.starts_with(kWhisperEnginePrefix)) {
    return fail(validation_error("stt_engine"));
  }
  auto entry = find_stt_model(catalogue, engine_id.substr(kWhisperEnginePrefix.size()));
  if (!entry) return fail(entry.error());
  return ResolvedWhisperModel{*entry, stt_models_dir(data_root) / (*entry)->file_name};
}

}  // namespace

Result<ResolvedWhisperModel> resolve_whisper_model(const SttCatalogue& catalogue,
                                                   const std::filesystem::path& data_root, std::string_view engine_id) {
  auto located = locate_whisper_model(catalogue, data_root, engine_id);
  if (!located) return fail(located.error());
  if (auto ok = verify_whisper_model(located->path, *located->entry); !ok) return fail(ok.error());
  return located;
}

Result<LoadedWhisperModel> resolve_and_load_whisper_model(const SttCatalogue& catalogue,
                                                          const std::filesystem::path& data_root,
                                                          std::string_view engine_id) {
  auto located = locate_whisper_model(catalogue, data_root, engine_id);
  if (!located) return fail(located.error());
  // The resolution's proof reads the file beside the load's own, which still comes before whisper.cpp parses
  // it: two full proofs in the time of one.
  std::future<Status> resolved;
  try {
    resolved = std::async(std::launch::async,
                          [&located] { return verify_whisper_model(located->path, *located->entry); });
  } catch (const std::system_error&) {  // no thread to spare: one proof after the other
    if (auto ok = verify_whisper_model(located->path, *located->entry); !ok) return fail(ok.error());
  }
  auto model = load_whisper_model(catalogue, located->path);
  if (resolved.valid()) {
    // A failed resolution answers first, as it would have before any load.
    if (auto ok = resolved.get(); !ok) return fail(ok.error());
  }
  return model;
}

Result<LoadedWhisperModel> load_whisper_model(const SttCatalogue& catalogue, const std::filesystem::path& path) {
  const SttModel* entry = nullptr;
  const std::string last = path.filename().string();
  for (const auto& model : catalogue.models) {
    if (last == model.file_name) {
      entry = &model;
      break;
    }
  }
  if (entry == nullptr) return fail(validation_error("stt_model"));
  if (auto ok = verify_whisper_model(path, *entry); !ok) return fail(ok.error());
  const std::string text = path.string();
  if (!is_valid_utf8(text)) {
    return fail(AppError{kCodeWhisperModelPathInvalid, kMessageGeneric, false, std::nullopt, nullptr});
  }

  whisper_load_backends();
  whisper_context_params params = whisper_context_default_params();
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  if (whisper_gpu_allowed(std::getenv(kWhisperForceCpuVariable)) && whisper_gpu_backend_available()) {
    params.use_gpu = true;
    if (whisper_context* context = init_context(text, params)) {
      return LoadedWhisperModel{std::shared_ptr<whisper_context>(context, &whisper_free), false};
    }
    // A failed GPU attempt is silent: the CPU follows.
  }
  params.use_gpu = false;
  whisper_context* context = init_context(text, params);
  if (context == nullptr) return fail(native_error(kCodeWhisperModelLoadFailed, false));
  return LoadedWhisperModel{std::shared_ptr<whisper_context>(context, &whisper_free), true};
}

// ---- recognition ----

bool whisper_gpu_allowed(const char* force_cpu_value) {
  return force_cpu_value == nullptr || std::string_view(force_cpu_value) != "1";
}

std::uint64_t whisper_usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return static_cast<std::uint64_t>(CPU_COUNT(&set));
}

int whisper_thread_count(std::uint64_t processors, bool used_cpu) {
  constexpr std::uint64_t kMaxInt = 2'147'483'647;
  const std::uint64_t p = (processors == 0 || processors > kMaxInt) ? 4 : processors;
  if (used_cpu) {
    const std::uint64_t half = std::min(p + 1, kMaxInt) / 2;
    return static_cast<int>(std::clamp<std::uint64_t>(half, 1, 4));
  }
  return static_cast<int>(std::clamp<std::uint64_t>(p, 1, 2));
}

WhisperInputBuilder::WhisperInputBuilder(std::uint16_t channels, std::uint32_t sample_rate,
                                         std::uint64_t total_samples)
    : channels_(channels), rate_(sample_rate), frames_(total_samples / channels) {
  if (rate_ == kWhisperRate) {
    out_count_ = frames_;
    step_ = 1.0;
  } else {
    const bool overflows = frames_ > std::numeric_limits<std::uint64_t>::max() / kWhisperRate;
    const std::uint64_t product = overflows ? std::numeric_limits<std::uint64_t>::max() : frames_ * kWhisperRate;
    out_count_ = product / rate_;
    step_ = static_cast<double>(rate_) / static_cast<double>(kWhisperRate);
  }
  out_.reserve(static_cast<std::size_t>(out_count_));
}

void WhisperInputBuilder::feed(std::span<const std::int16_t> samples) {
  for (std::int16_t s : samples) {
    if (frame_index_ >= frames_) return;  // the stray samples of an incomplete last frame
    frame_sum_ += static_cast<float>(s) * (1.0f / 32768.0f);
    if (++channel_ < channels_) continue;
    const float value = frame_sum_ / static_cast<float>(channels_);
    channel_ = 0;
    frame_sum_ = 0.0f;
    push_frame(value);
  }
}

void WhisperInputBuilder::push_frame(float value) {
  const std::uint64_t k = frame_index_++;
  previous_ = current_;
  current_ = value;
  if (rate_ == kWhisperRate) {
    out_.push_back(value);
    return;
  }
  // Output j interpolates frames i0 = floor(j * step) and i1 = min(i0 + 1, frames - 1); every j whose i1 is
  // this frame is due now, and its i0 is this frame or the one before.
  while (out_.size() < out_count_) {
    const double pos = static_cast<double>(out_.size()) * step_;
    const double floored = std::floor(pos);
    const std::uint64_t i0 = floored < 0 ? 0 : static_cast<std::uint64_t>(floored);
    const std::uint64_t i1 = std::min(i0 + 1, frames_ - 1);
    if (i1 > k) break;
    const float s0 = i0 == k ? current_ : previous_;
    const float s1 = current_;
    const float frac = static_cast<float>(pos - static_cast<double>(i0));
    out_.push_back(s1 * frac + (1.0f - frac) * s0);
  }
}

std::vector<float> whisper_input_samples(std::span<const std::int16_t> samples, std::uint16_t channels,
                                         std::uint32_t sample_rate) {
  WhisperInputBuilder builder(channels, sample_rate, samples.size());
  builder.feed(samples);
  return builder.take();
}

bool whisper_input_is_silent(std::span<const float> samples) {
  if (samples.empty()) return true;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size())) < kSilenceRms;
}

Result<std::vector<RecognizedSegment>> map_whisper_segments(std::span<const WhisperRawSegment> raw) {
  std::vector<RecognizedSegment> segments;
  for (const auto& r : raw) {
    if (r.text == nullptr) return fail(audio_failure(kCodeWhisperOutputInvalid));
    const std::string decoded = utf8_with_replacements(r.text);
    const std::string_view trimmed = trim_white_space(decoded);
    if (trimmed.empty() || r.no_speech_probability >= kNoSpeechSkip) continue;
    const std::int64_t t0 = times_ten_saturating(r.t0);
    const std::int64_t t1 = times_ten_saturating(r.t1);
    const std::int64_t start = t0 > 0 ? t0 : 0;
    const std::int64_t end = std::max(t1, start);
    const double confidence = std::clamp(static_cast<double>(1.0f - r.no_speech_probability), 0.0, 1.0);
    segments.push_back(RecognizedSegment{std::string(trimmed), confidence, start, end - start});
  }
  return segments;
}

Result<std::vector<RecognizedSegment>> run_whisper_recognition(const LoadedWhisperModel& model,
                                                               const std::filesystem::path& wav_path,
                                                               std::string_view locale) {
  auto input = read_whisper_input(wav_path);
  if (!input) return fail(input.error());
  return run_whisper_samples(model, *input, locale);
}

namespace {

// One recognition on a state made for this model (its earlier results are overwritten).
bool watch_stopped(const RecognitionWatch* watch) { return watch != nullptr && watch->stop && watch->stop->load(); }

Result<std::vector<RecognizedSegment>> recognize_on_state(const LoadedWhisperModel& model, whisper_state* state,
                                                          std::span<const float> input, int language,
                                                          const RecognitionWatch* watch = nullptr) {
  whisper_context* context = model.context.get();
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  params.beam_search.beam_size = 5;
  params.beam_search.patience = -1.0f;
  params.n_threads = whisper_thread_count(whisper_usable_processors(), model.used_cpu);
  params.translate = false;
  params.no_context = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  const std::string code = whisper_language_codes()[static_cast<std::size_t>(language)];
  params.language = code.c_str();
  params.detect_language = false;
  params.suppress_blank = true;
  params.temperature = 0.0f;
  params.temperature_inc = 0.2f;
  params.no_speech_thold = 0.6f;
  if (watch != nullptr) {
    // Before each 30 s window, a stop ends the call; inside one, the graph computation stops at its next step.
    params.encoder_begin_callback = [](whisper_context*, whisper_state*, void* data) {
      return !watch_stopped(static_cast<const RecognitionWatch*>(data));
    };
    params.encoder_begin_callback_user_data = const_cast<RecognitionWatch*>(watch);
    params.abort_callback = [](void* data) { return watch_stopped(static_cast<const RecognitionWatch*>(data)); };
    params.abort_callback_user_data = const_cast<RecognitionWatch*>(watch);
    if (watch->on_progress) {
      params.progress_callback = [](whisper_context*, whisper_state*, int percent, void* data) {
        static_cast<const RecognitionWatch*>(data)->on_progress(percent);
      };
      params.progress_callback_user_data = const_cast<RecognitionWatch*>(watch);
    }
  }

  if (input.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail(audio_failure(kCodeWhisperAudioUnsupported));  // past whisper.cpp's sample count
  }
  int status = -1;
  try {  // whisper.cpp throws on some malformed vocabularies; no exception leaves this module
    status = whisper_full_with_state(context, state, params, input.data(), static_cast<int>(input.size()));
  } catch (...) {
    status = -1;
  }
  if (watch_stopped(watch)) return fail(native_error(kCodeWhisperRecognitionStopped, false));
  if (status != 0) return fail(native_error(kCodeWhisperRecognitionFailed, true));
  const int count = whisper_full_n_segments_from_state(state);
  std::vector<WhisperRawSegment> raw;
  raw.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    raw.push_back(WhisperRawSegment{whisper_full_get_segment_text_from_state(state, i),
                                    whisper_full_get_segment_no_speech_prob_from_state(state, i),
                                    whisper_full_get_segment_t0_from_state(state, i),
                                    whisper_full_get_segment_t1_from_state(state, i)});
  }
  return map_whisper_segments(raw);
}

// The model's language id for the locale, or "whisper_locale_not_supported".
Result<int> supported_language(const LoadedWhisperModel& model, std::string_view locale) {
  // A language id past the vocabulary's language tokens would be read as a task token.
  const auto language = model_language_id(model.context.get(), locale);
  if (!language) return fail(native_error(kCodeWhisperLocaleNotSupported, false));
  return *language;
}

}  // namespace

Result<std::vector<RecognizedSegment>> run_whisper_samples(const LoadedWhisperModel& model,
                                                           std::span<const float> input, std::string_view locale) {
  if (whisper_input_is_silent(input)) return std::vector<RecognizedSegment>{};
  auto language = supported_language(model, locale);
  if (!language) return fail(language.error());
  std::unique_ptr<whisper_state, StateFree> state(whisper_init_state(model.context.get()));
  if (!state) return fail(native_error(kCodeWhisperStateFailed, true));
  return recognize_on_state(model, state.get(), input, *language);
}

WhisperRecognizer::WhisperRecognizer(LoadedWhisperModel model, std::string locale)
    : model_(std::move(model)), locale_(std::move(locale)) {}

Result<std::vector<RecognizedSegment>> WhisperRecognizer::recognize(std::span<const float> input,
                                                                    const RecognitionWatch* watch) {
  if (whisper_input_is_silent(input)) return std::vector<RecognizedSegment>{};
  auto language = supported_language(model_, locale_);
  if (!language) return fail(language.error());
  std::lock_guard lock(mutex_);
  if (!state_) {
    whisper_state* made = whisper_init_state(model_.context.get());
    if (made == nullptr) return fail(native_error(kCodeWhisperStateFailed, true));
    state_.reset(made, StateFree{});
  }
  auto segments = recognize_on_state(model_, state_.get(), input, *language, watch);
  if (!segments) state_.reset();  // what a failed run left in the state is not trusted
  return segments;
}

}  // namespace taliven
