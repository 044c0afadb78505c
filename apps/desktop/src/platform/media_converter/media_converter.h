// Conversion of a finished WAV file into an AAC audio file in an MP4 container, for audio exports.
// One real converter (ffmpeg's libavformat/libavcodec); a scriptable stand-in for tests in tests/support/platform/.
//
//   MediaConverter& converter = libav_media_converter();
//   Status ok = converter.transcode(wav_path, mp4_path);   // the target is created (or emptied) first
#pragma once

#include <filesystem>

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

}  // namespace taliven
