// The offline recogniser's locale check and capability answer over its layer, and the Linux layer itself,
// which has no recogniser to list. Running recogniser processes is elsewhere.
#include "infrastructure/stt/offline_recognizer.h"

#include <variant>

#include "infrastructure/whisper/whisper.h"
#include "platform/audio_capture/audio_capture.h"

namespace taliven {

namespace {

class NoOfflineRecognizer final : public OfflineRecognizer {
 public:
  std::vector<std::string> list_installed_recognizers() override { return {}; }
};

// The default output is capturable when the capture layer can read its monitor's format.
class CaptureDevices final : public AudioDeviceQuery {
 public:
  bool default_output_format_readable() override {
    return std::holds_alternative<CaptureFormat>(capture_->default_format(CaptureSource::desktop));
  }

 private:
  std::shared_ptr<AudioCapture> capture_ = make_pulse_audio_capture();
};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool locale_installed(const std::vector<std::string>& names, std::string_view locale) {
  for (const auto& name : names) {
    if (equals_ignoring_ascii_case(name, locale)) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<OfflineRecognizer> system_offline_recognizer() { return std::make_shared<NoOfflineRecognizer>(); }
std::shared_ptr<AudioDeviceQuery> system_audio_device_query() { return std::make_shared<CaptureDevices>(); }

Status check_offline_locale(OfflineRecognizer& recognizer, std::string_view locale) {
  if (locale_installed(recognizer.list_installed_recognizers(), locale)) return {};
  return fail(AppError{kCodeOfflineLocaleNotInstalled, kMessageNativeUnavailable, false, std::nullopt,
                       kRemediationOpenSpeechSettings});
}

SttCapability offline_stt_capability(OfflineRecognizer& recognizer, AudioDeviceQuery& devices,
                                     std::string_view locale) {
  auto names = recognizer.list_installed_recognizers();
  const bool matched = locale_installed(names, locale);
  SttCapability c;
  c.engine_id = kOfflineEngineId;
  c.available = matched;
  c.offline_guaranteed = matched;
  c.supports_live = matched;
  c.supports_import = matched;
  c.supports_desktop_audio = matched && devices.default_output_format_readable();
  c.supports_interim_results = false;
  c.supports_confidence = true;
  c.supports_word_timestamps = false;
  c.locales = std::move(names);
  if (!matched) c.reason_code = kCodeOfflineLocaleNotInstalled;
  return c;
}

}  // namespace taliven
