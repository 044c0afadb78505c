// The second recognition engine, the system's offline recogniser, as the rest of the core sees it. The layer
// only prepares the commands of its four scripts (program, arguments, environment: never a shell line); the
// core runs them and reads their lines. The Linux system has no such recogniser, so its layer has no scripts
// and lists no culture; tests pass a layer whose scripts are a fake recogniser program.
//
//   SttCapability fallback = offline_stt_capability(*state.offline_recognizer, *state.audio_devices, locale);
//   auto segments = run_offline_recognition(*state.offline_recognizer, wav_path, "en-US");
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_error.h"
#include "infrastructure/stt/child_process.h"
#include "infrastructure/stt/recognized_segment.h"

namespace taliven {

struct SttCapability;  // infrastructure/whisper/whisper.h

// Engine id of the offline recogniser.
inline constexpr const char* kOfflineEngineId = "windows-desktop-offline-stt";
inline constexpr const char* kCodeOfflineLocaleNotInstalled = "offline_locale_not_installed";
inline constexpr const char* kCodeOfflineRecognitionFailed = "offline_recognition_failed";
inline constexpr const char* kCodeOfflineRecognitionOutputInvalid = "offline_recognition_output_invalid";

// The scripts' inputs, passed in the environment (never placed into a script).
inline constexpr const char* kEnvSttLocale = "TALIVEN_STT_LOCALE";
inline constexpr const char* kEnvSttWave = "TALIVEN_STT_WAVE";
inline constexpr const char* kEnvSttRawDir = "TALIVEN_STT_RAW_DIR";

enum class OfflineScript { installed_recognizers, recognize_file, continuous, microphone_probe };

class OfflineRecognizer {
 public:
  virtual ~OfflineRecognizer() = default;
  // The script's command, prepared but not started; the caller adds the inputs. None where the system has no
  // recogniser to run.
  virtual std::optional<ProcessCommand> script_command(OfflineScript script) = 0;
};

// ---- the scripts' answers ----

// Culture names of the installed recognisers in the order reported; every failure gives the empty list.
std::vector<std::string> list_installed_recognizers(OfflineRecognizer& recognizer);
// The per-file script over one WAV file; blocks until it ends. The locale is checked first.
Result<std::vector<RecognizedSegment>> run_offline_recognition(OfflineRecognizer& recognizer,
                                                               const std::filesystem::path& wav,
                                                               std::string_view locale);
// The per-file script's output: one segment per non-blank line; the first unreadable line fails the whole.
Result<std::vector<RecognizedSegment>> parse_offline_segments(std::string_view output);
// The next line of `rest` (split at "\n") whose trimmed text is not empty, trimmed; none at the end.
// `rest` moves past it.
std::optional<std::string_view> next_nonblank_line(std::string_view& rest);

// The system's audio devices as far as the capability needs them.
class AudioDeviceQuery {
 public:
  virtual ~AudioDeviceQuery() = default;
  // True when there is a default output device whose stream format can be read (loopback capture possible).
  virtual bool default_output_format_readable() = 0;
};

// The Linux layer: no recogniser installed, no process started.
std::shared_ptr<OfflineRecognizer> system_offline_recognizer();
// The system's device query is the capture layer's (make_capture_device_query in platform/audio_capture/).

// Succeeds when an installed culture equals the locale, ASCII letters compared without case.
Status check_offline_locale(OfflineRecognizer& recognizer, std::string_view locale);
// The offline recogniser's capability for the locale; never fails. The device is asked only for a match.
SttCapability offline_stt_capability(OfflineRecognizer& recognizer, AudioDeviceQuery& devices,
                                     std::string_view locale);

}  // namespace taliven
