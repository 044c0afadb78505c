// The media codecs (ffmpeg's libavformat and libavcodec, with their hundred libraries) are a module of their
// own, "taliven-media.so" beside the program, loaded on the first MP4 export or the first import of a
// non-WAV file: a start that does neither never maps them.
//
//   const MediaModule* media = load_media_module();   // none: the reason is on stderr
//   Status ok = media->transcode(wav_path, mp4_path);
#pragma once

#include <expected>
#include <filesystem>

#include "application/app_error.h"
#include "tessarine/audio_load.h"

namespace tessarine {
class MonoSink;
// The diarization loader's general decoding path; in the program it forwards to the module's.
std::expected<void, AudioLoadError> decode_general(int fd, const std::filesystem::path& path, MonoSink& sink);
}  // namespace tessarine

namespace taliven {

// The module's entry points.
struct MediaModule {
  // See MediaConverter::transcode.
  Status (*transcode)(const std::filesystem::path& source, const std::filesystem::path& target);
  // See tessarine::decode_general.
  std::expected<void, tessarine::AudioLoadError> (*decode_general)(int fd, const std::filesystem::path& path,
                                                                   tessarine::MonoSink& sink);
};

// The module's file name; it stands in the running program's own folder.
inline constexpr const char* kMediaModuleName = "taliven-media.so";
// The one symbol the module exports, a function answering its MediaModule.
inline constexpr const char* kMediaModuleEntry = "taliven_media_module";

// Loads the module beside the running program once; none when it cannot be loaded.
const MediaModule* load_media_module();

}  // namespace taliven
