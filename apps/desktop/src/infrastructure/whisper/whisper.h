// Local speech recognition with Whisper model files through whisper.cpp: the catalogue of the three
// downloadable models and their folder, proving a model file, the active model, the capability answer for a
// locale, loading a model on the GPU or the CPU, and recognising one 16-bit WAV file into timed segments.
// Downloading a model lives in model_download.h; the page's commands in transcription/.
//
//   const SttCatalogue& catalogue = *state.stt_catalogue;
//   auto resolved = resolve_whisper_model(catalogue, data_root, "whisper.cpp:base-en-q5");   // verified
//   auto model = load_whisper_model(catalogue, resolved->path);      // verified again; GPU when usable
//   auto segments = run_whisper_recognition(*model, "take.wav", "en-US");   // a worker thread, never the loop
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_error.h"
#include "infrastructure/stt/recognized_segment.h"

struct whisper_context;  // whisper.cpp's loaded weights
struct whisper_state;    // whisper.cpp's buffers of one recognition

namespace taliven {

class Sha256;

class OfflineRecognizer;  // infrastructure/stt/offline_recognizer.h

// ---- failure codes ----

inline constexpr const char* kCodeWhisperModelNotInstalled = "whisper_model_not_installed";
inline constexpr const char* kCodeWhisperModelIntegrityFailed = "whisper_model_integrity_failed";
inline constexpr const char* kCodeWhisperModelPathInvalid = "whisper_model_path_invalid";
inline constexpr const char* kCodeWhisperModelLoadFailed = "whisper_model_load_failed";
inline constexpr const char* kCodeWhisperAudioInvalid = "whisper_audio_invalid";
inline constexpr const char* kCodeWhisperAudioUnsupported = "whisper_audio_unsupported";
inline constexpr const char* kCodeWhisperStateFailed = "whisper_state_failed";
inline constexpr const char* kCodeWhisperRecognitionFailed = "whisper_recognition_failed";
inline constexpr const char* kCodeWhisperOutputInvalid = "whisper_output_invalid";
inline constexpr const char* kCodeWhisperLocaleNotSupported = "whisper_locale_not_supported";
inline constexpr const char* kCodeWhisperRecognitionStopped = "whisper_recognition_stopped";

// ---- the catalogue ----

// Prefix of a local engine id; the model id follows it.
inline constexpr std::string_view kWhisperEnginePrefix = "whisper.cpp:";
// Name of the active-model file in the model folder.
inline constexpr const char* kActiveModelFileName = "active-model";
// Suffix of a download in progress or interrupted.
inline constexpr const char* kModelPartSuffix = ".part";
// Environment variable that keeps recognition off the GPU when it holds exactly "1".
inline constexpr const char* kWhisperForceCpuVariable = "TALIVEN_WHISPER_FORCE_CPU";

// One catalogue entry. The id, file name and multilingual flag are fixed; the address, digest, size and
// language count are settings (tests put synthetic files in their place).
struct SttModel {
  std::string id;
  std::string file_name;
  std::string download_url;  // HTTPS; its last path segment is file_name
  std::string sha256;        // 64 lower-case hexadecimal characters
  std::uint64_t byte_size = 0;
  bool multilingual = false;
  // Languages the model's vocabulary holds: the first entries of the language table it accepts.
  std::size_t language_count = 1;
};

// The three models in their fixed order, and the hosts a download may be redirected to.
struct SttCatalogue {
  std::vector<SttModel> models;
  std::string repository_host;  // host of the download addresses
  std::string download_domain;  // the repository's short download domain; its sub-domains count too
};

// What a test or a setting may change of one entry.
struct SttModelSettings {
  std::string download_url;
  std::string sha256;
  std::uint64_t byte_size = 0;
};

// The public files of the three models.
SttCatalogue release_stt_catalogue();
// The fixed ids, names and flags with other addresses, digests and sizes (catalogue order), and other hosts.
SttCatalogue make_stt_catalogue(std::span<const SttModelSettings> settings, std::string repository_host,
                                std::string download_domain);

// The languages a multilingual model accepts, in the vocabulary's order (its first language_count are used).
std::span<const char* const> whisper_language_codes();

// The entry with exactly this id, else field "stt_model".
Result<const SttModel*> find_stt_model(const SttCatalogue& catalogue, std::string_view model_id);
// data root / "models" / "stt" (nothing is created).
std::filesystem::path stt_models_dir(const std::filesystem::path& data_root);

// ---- model files ----

// A regular file (links followed) of exactly byte_size bytes; the digest is not read.
bool is_model_installed(const std::filesystem::path& data_root, const SttModel& entry);
// Proves the file is the complete catalogue file: metadata, length, then the SHA-256 through a 1 MiB buffer.
Status verify_whisper_model(const std::filesystem::path& path, const SttModel& entry);
// Feeds a whole file into sha through one 1 MiB buffer; "filesystem_operation_failed" when it cannot be read.
Status hash_file_into(const std::filesystem::path& path, Sha256& sha);

// ---- the active model ----

// The selected id (trimmed "active-model" equal to a catalogue id), or none.
std::optional<std::string> read_active_model(const SttCatalogue& catalogue, const std::filesystem::path& data_root);
// The selected entry when it is installed, else none.
const SttModel* find_active_model(const SttCatalogue& catalogue, const std::filesystem::path& data_root);
// Verifies the model's file and writes its id as the selection; a failed verification writes nothing.
Status write_active_model(const SttCatalogue& catalogue, const std::filesystem::path& data_root,
                          std::string_view model_id);

// One item of the page's model list.
struct SttModelInfo {
  std::string id;
  std::string file_name;
  std::uint64_t byte_size = 0;
  bool installed = false;
  bool active = false;
  bool multilingual = false;
};
std::vector<SttModelInfo> list_speech_models(const SttCatalogue& catalogue, const std::filesystem::path& data_root);
// The list as a JSON array; keys id, fileName, byteSize, installed, active, multilingual.
std::string serialize_stt_model(const std::vector<SttModelInfo>& models);

// ---- languages and capability ----

// The locale up to its first "-" or "_", ASCII letters lower-cased: "EN-gb" -> "en", "pt_BR" -> "pt".
std::string locale_language_code(std::string_view locale);
bool model_supports_locale(const SttModel& model, std::string_view locale);
// The locale first (when supported), then the model's table without repeats.
std::vector<std::string> model_locales(const SttModel& model, std::optional<std::string_view> locale);

// The capability of the engine that would transcribe a locale.
struct SttCapability {
  std::string engine_id;
  bool available = false;
  bool offline_guaranteed = false;
  std::vector<std::string> locales;
  std::optional<std::string> reason_code;
  bool supports_live = false;
  bool supports_desktop_audio = false;
  bool supports_import = false;
  bool supports_interim_results = false;
  bool supports_confidence = false;
  bool supports_word_timestamps = false;
};
// Keys in the page's order; an absent reason as null.
std::string serialize_stt_capability(const SttCapability& capability);
// The active model's capability for the locale, or the fallback (the offline recogniser's) when none is active.
SttCapability check_model_locale(const SttCatalogue& catalogue, const std::filesystem::path& data_root,
                                 std::string_view locale, SttCapability fallback);

// ---- recognition ----

// A model file and its catalogue entry, proved complete.
struct ResolvedWhisperModel {
  const SttModel* entry = nullptr;
  std::filesystem::path path;
};
// "whisper.cpp:" + a catalogue id (else field "stt_engine" / "stt_model") to its verified file.
Result<ResolvedWhisperModel> resolve_whisper_model(const SttCatalogue& catalogue,
                                                   const std::filesystem::path& data_root, std::string_view engine_id);

// A loaded context shared by its holders (a live worker, an import); freed with the last of them.
struct LoadedWhisperModel {
  std::shared_ptr<whisper_context> context;
  bool used_cpu = true;  // false: created for the GPU
};
// Verifies the file against the entry its name matches, then creates the context on the GPU when one is
// usable and not refused by the environment, else on the CPU.
Result<LoadedWhisperModel> load_whisper_model(const SttCatalogue& catalogue, const std::filesystem::path& path);
// resolve_whisper_model, then load_whisper_model on its file, with the same answers; the resolution's proof of
// the file runs beside the load (whose own proof still precedes the parse), so the two reads overlap.
Result<LoadedWhisperModel> resolve_and_load_whisper_model(const SttCatalogue& catalogue,
                                                          const std::filesystem::path& data_root,
                                                          std::string_view engine_id);

// Recognises a 16-bit integer WAV file (any channels and rate) as mono 16 kHz; near-silence gives no segments
// without a whisper.cpp call. Synchronous, on the caller's thread.
Result<std::vector<RecognizedSegment>> run_whisper_recognition(const LoadedWhisperModel& model,
                                                               const std::filesystem::path& wav_path,
                                                               std::string_view locale);
// The same for mono 16 kHz samples already in memory (an import's windows).
Result<std::vector<RecognizedSegment>> run_whisper_samples(const LoadedWhisperModel& model,
                                                           std::span<const float> samples, std::string_view locale);

// What a long recognition reports and obeys, set by its caller before a call: whisper.cpp's share of the
// current input done (0..100, once per 30 s window it decodes), and a stop seen before the next window and
// inside the running one. A stopped call answers kCodeWhisperRecognitionStopped.
struct RecognitionWatch {
  std::function<void(int percent)> on_progress;
  std::shared_ptr<std::atomic<bool>> stop;
};

// Recognises one input after another (a live session's chunks, an import's windows) on one whisper.cpp state,
// made at the first call and kept: a state made for each call allocates its buffers afresh and faults them in
// again, which a live chunk waits for every time. Calls are serialised; after a failed call the next one
// starts on a new state.
class WhisperRecognizer {
 public:
  WhisperRecognizer(LoadedWhisperModel model, std::string locale);
  Result<std::vector<RecognizedSegment>> recognize(std::span<const float> samples,
                                                   const RecognitionWatch* watch = nullptr);

 private:
  LoadedWhisperModel model_;
  std::string locale_;
  std::mutex mutex_;
  std::shared_ptr<whisper_state> state_;
};

// ---- the steps of recognition, each on its own (recognition's tests drive them directly) ----

// The value of TALIVEN_WHISPER_FORCE_CPU (null when unset) keeps the GPU out only when it is exactly "1".
bool whisper_gpu_allowed(const char* force_cpu_value);
// Recognition threads for processors logical processors (0: unknown).
int whisper_thread_count(std::uint64_t processors, bool used_cpu);
// Logical processors this process may run on; 0 when the system does not say.
std::uint64_t whisper_usable_processors();

// Mono 16 kHz input of whisper.cpp from interleaved 16-bit frames at any rate, fed block by block: frames are
// averaged over their channels and resampled by linear interpolation (no filter). A stray sample of an
// incomplete last frame is dropped.
class WhisperInputBuilder {
 public:
  // total_samples: every sample of the file, so the output length is known before the first block.
  WhisperInputBuilder(std::uint16_t channels, std::uint32_t sample_rate, std::uint64_t total_samples);
  void feed(std::span<const std::int16_t> samples);
  std::vector<float> take() { return std::move(out_); }

 private:
  void push_frame(float value);

  std::uint16_t channels_;
  std::uint32_t rate_;
  std::uint64_t frames_;        // whole frames of the file
  std::uint64_t out_count_;     // output samples
  double step_;                 // input frames per output sample
  std::uint64_t frame_index_ = 0;
  std::uint16_t channel_ = 0;   // channel of the next sample within its frame
  float frame_sum_ = 0.0f;
  float previous_ = 0.0f;       // frames k-1 and k
  float current_ = 0.0f;
  std::vector<float> out_;
};
// The same for a whole buffer.
std::vector<float> whisper_input_samples(std::span<const std::int16_t> samples, std::uint16_t channels,
                                         std::uint32_t sample_rate);
// True when the samples are empty or their root mean square (single precision) is below 0.001.
bool whisper_input_is_silent(std::span<const float> samples);

// One segment as whisper.cpp reports it; text null when it gives none.
struct WhisperRawSegment {
  const char* text = nullptr;
  float no_speech_probability = 0.0f;
  std::int64_t t0 = 0;  // 10 ms units
  std::int64_t t1 = 0;
};
// Trims, drops blank and no-speech segments, and turns times into milliseconds ("whisper_output_invalid"
// when a segment has no text).
Result<std::vector<RecognizedSegment>> map_whisper_segments(std::span<const WhisperRawSegment> raw);

// ---- backends ----

// Loads the best CPU backend module from the program's own folder (never the working folder), once per
// process; the Vulkan module is left to whisper_gpu_backend_available.
void whisper_load_backends();
// Whether a GPU attempt is worth making: a "Vulkan" registration is present, or the Vulkan module beside the
// program reports a device and is registered now. The report comes from probe_whisper_vulkan_devices, asked
// once per process; without a device the module is never loaded here.
bool whisper_gpu_backend_available();
// The devices (their descriptions) that the Vulkan module beside the program would use, asked of the
// taliven-vulkan-probe child there, so no Vulkan driver is mapped into this process. Empty without the module,
// the probe, a Vulkan loader or a device, and when the probe fails, crashes or hangs past its deadline. ggml
// passes over a software device unless GGML_VK_VISIBLE_DEVICES names it, so a machine without a GPU has none.
std::vector<std::string> probe_whisper_vulkan_devices();

}  // namespace taliven
