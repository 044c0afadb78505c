// The offline recogniser's device query answered by the system's capture. The capture itself is
// pulse_audio_capture.cpp.
#include <variant>

#include "infrastructure/stt/offline_recognizer.h"
#include "platform/audio_capture/audio_capture.h"

namespace taliven {
namespace {

class CaptureDevices final : public AudioDeviceQuery {
 public:
  bool default_output_format_readable() override {
    return std::holds_alternative<CaptureFormat>(capture_->default_format(CaptureSource::desktop));
  }

 private:
  std::shared_ptr<AudioCapture> capture_ = make_pulse_audio_capture();
};

}  // namespace

std::shared_ptr<AudioDeviceQuery> make_capture_device_query() { return std::make_shared<CaptureDevices>(); }

}  // namespace taliven
