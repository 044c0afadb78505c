// The second recognition engine, the system's offline recogniser, as the rest of the core sees it: the
// cultures it has installed, and whether the default audio output can be captured. The Linux system has no
// such recogniser, so its layer lists none; tests pass stand-ins that list chosen cultures.
//
//   SttCapability fallback = offline_stt_capability(*state.offline_recognizer, *state.audio_devices, locale);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_error.h"
#include "infrastructure/stt/child_process.h"

namespace taliven {

struct SttCapability;  // infrastructure/whisper/whisper.h

// Engine id of the offline recogniser.
inline constexpr const char* kOfflineEngineId = "windows-desktop-offline-stt";
inline constexpr const char* kCodeOfflineLocaleNotInstalled = "offline_locale_not_installed";

class OfflineRecognizer {
 public:
  virtual ~OfflineRecognizer() = default;
  // Culture names of the installed recognisers in the order reported; every failure gives the empty list.
  virtual std::vector<std::string> list_installed_recognizers() = 0;
  // The microphone probe's program; none where the system has no recogniser to ask.
  virtual std::optional<ProcessCommand> microphone_probe_command() { return std::nullopt; }
};

// The system's audio devices as far as the capability needs them.
class AudioDeviceQuery {
 public:
  virtual ~AudioDeviceQuery() = default;
  // True when there is a default output device whose stream format can be read (loopback capture possible).
  virtual bool default_output_format_readable() = 0;
};

// The Linux layer: no recogniser installed, no process started.
std::shared_ptr<OfflineRecognizer> system_offline_recognizer();
// The system's device query. Only a matched offline locale asks it, and the Linux layer matches none.
std::shared_ptr<AudioDeviceQuery> system_audio_device_query();

// Succeeds when an installed culture equals the locale, ASCII letters compared without case.
Status check_offline_locale(OfflineRecognizer& recognizer, std::string_view locale);
// The offline recogniser's capability for the locale; never fails. The device is asked only for a match.
SttCapability offline_stt_capability(OfflineRecognizer& recognizer, AudioDeviceQuery& devices,
                                     std::string_view locale);

}  // namespace taliven
