// Capture of the default microphone or of what the default output plays, as the live transcription needs it:
// a device's own format, and a stream that hands each buffer of interleaved samples to a data handler on the
// capture thread. The system's layer is PulseAudio (PipeWire too); tests pass a stand-in fed from a WAV file
// (tests/support/platform/).
//
//   auto format = capture.default_format(CaptureSource::microphone);   // or an error kind
//   auto stream = capture.open_stream(CaptureSource::microphone, *format, handlers);
//   stream->start();          // handlers run on the capture thread until the stream is released
//   stream.reset();           // stops it; no handler runs after this returns
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

namespace taliven {

class AudioDeviceQuery;  // the offline recogniser's question to the devices (infrastructure/stt)

enum class CaptureSource {
  microphone,  // the default input (PulseAudio: the default source)
  desktop,     // what the default output plays (PulseAudio: the default sink's monitor)
};

enum class CaptureSampleFormat { f32, i16, u16, other };

struct CaptureFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  CaptureSampleFormat sample_format = CaptureSampleFormat::other;
};

// Why a device's format is not known.
enum class CaptureLookupError {
  no_device,          // no default device of that kind
  format_unreadable,  // the device is there but its format cannot be read (the server is unreachable too)
};

// What a stream reports besides data. Overruns are reported so the caller can ignore them by name.
enum class CaptureEvent {
  overrun,  // samples were lost because the reader was late; the stream goes on
  failed,   // the stream or the connection to the sound server broke; no more data comes
};

struct CaptureHandlers {
  // One device buffer: interleaved samples in the stream's format, little-endian.
  std::function<void(std::span<const std::byte>)> data;
  std::function<void(CaptureEvent)> event;
};

class CaptureStream {
 public:
  // Releasing the stream stops it; once the destructor returns no handler runs again.
  virtual ~CaptureStream() = default;
  // False when the stream cannot be started.
  virtual bool start() = 0;
};

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  virtual std::variant<CaptureFormat, CaptureLookupError> default_format(CaptureSource source) = 0;
  // A stream in the given format on the source's default device, not started; none when it cannot be built.
  // A stream whose capture ends on its own (only stand-ins do) releases its handlers when it ends.
  virtual std::unique_ptr<CaptureStream> open_stream(CaptureSource source, const CaptureFormat& format,
                                                     CaptureHandlers handlers) = 0;
};

// The system's capture: PulseAudio through libpulse, a connection per call.
std::shared_ptr<AudioCapture> make_pulse_audio_capture();
// The system's device query of the offline recogniser, over the system's capture: the default output is
// capturable when the capture can read its monitor's format. Only a matched offline locale asks it, and the
// Linux recogniser layer matches none.
std::shared_ptr<AudioDeviceQuery> make_capture_device_query();

}  // namespace taliven
