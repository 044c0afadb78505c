// Conversion of a finished WAV file into an AAC audio file in an MP4 container, for audio exports.
// One real converter (ffmpeg's libavformat/libavcodec) and one scriptable stand-in for tests.
//
//   MediaConverter& converter = libav_media_converter();
//   Status ok = converter.transcode(wav_path, mp4_path);   // the target is created (or emptied) first
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "application/app_error.h"

namespace taliven {

inline constexpr const char* kCodeAudioConversionUnavailable = "audio_conversion_unavailable";
inline constexpr const char* kMessageAudioConversionFormat = "error.audioConversionFormat";

class MediaConverter {
 public:
  virtual ~MediaConverter() = default;
  // Writes the WAV source as AAC in MP4 at the target path. Fails with "filesystem_operation_failed" when the
  // target cannot be created, "audio_conversion_unavailable" when no AAC encoder or MP4 muxer exists, and
  // "audio_conversion_failed" for any other failure; source reading errors pass through.
  virtual Status transcode(const std::filesystem::path& source, const std::filesystem::path& target) = 0;
};

// The process-wide converter built on libavformat and libavcodec (stateless, safe from any thread).
MediaConverter& libav_media_converter();

// A stand-in that records its calls and either writes scripted bytes or fails with a scripted error.
class FakeMediaConverter final : public MediaConverter {
 public:
  struct Call {
    std::filesystem::path source;
    std::filesystem::path target;
  };
  Status transcode(const std::filesystem::path& source, const std::filesystem::path& target) override;

  std::vector<unsigned char> output = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '};  // a minimal MP4 start
  std::optional<AppError> failure;  // answered instead of writing, after the target was created
  std::vector<Call> calls;
};

}  // namespace taliven
