// The capture's stand-in, for tests and the serve harness: both sources play a 16-bit PCM WAV file, and each
// kind of device trouble can be scripted. The interface and the system's capture are in
// platform/audio_capture/audio_capture.h.
//
//   state.audio_capture = make_wav_audio_capture({.wav = file, .speed = 0.0, .fail_after_blocks = 3});
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/audio_capture/audio_capture.h"

namespace taliven {

// A capture fed from a 16-bit PCM WAV file: both sources deliver the file's frames in blocks, at real pace
// times `speed` (0: as fast as they are taken), then the stream ends on its own.
struct WavCaptureScript {
  std::filesystem::path wav;
  double speed = 0.0;
  std::uint32_t block_frames = 960;
  bool has_microphone = true;
  bool has_desktop = true;
  std::optional<CaptureFormat> reported_format{};  // answered instead of the file's (the stream still sends i16)
  std::optional<std::size_t> fail_after_blocks{};  // report a failure after this many blocks
  bool overrun_first = false;                    // report an overrun before the first block
  bool fail_to_build = false;
  bool fail_to_start = false;
  bool hold_at_end = false;                      // keep the stream open, silent, once the file has run out
};
std::shared_ptr<AudioCapture> make_wav_audio_capture(WavCaptureScript script);

}  // namespace taliven
