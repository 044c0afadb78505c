// The program's side of the media module: loading it once on first use, and the two ways in (the converter
// of exports, the diarization loader's decoder) that forward to it.
#include "platform/media_converter/media_module.h"

#include <mutex>

#include "infrastructure/audio/audio.h"
#include "platform/media_converter/media_converter.h"
#include "platform/shell/program_module.h"

namespace taliven {

namespace {

class ModuleMediaConverter final : public MediaConverter {
 public:
  Status transcode(const std::filesystem::path& source, const std::filesystem::path& target) override {
    const MediaModule* media = load_media_module();
    if (media == nullptr) return fail(audio_error(kCodeAudioConversionUnavailable, kMessageAudioConversionFormat));
    return media->transcode(source, target);
  }
};

}  // namespace

const MediaModule* load_media_module() {
  static std::once_flag once;
  static const MediaModule* media = nullptr;
  std::call_once(once, [] { media = static_cast<const MediaModule*>(load_program_module(kMediaModuleName, kMediaModuleEntry)); });
  return media;
}

MediaConverter& libav_media_converter() {
  static ModuleMediaConverter converter;
  return converter;
}

}  // namespace taliven

namespace tessarine {

std::expected<void, AudioLoadError> decode_general(int fd, const std::filesystem::path& path, MonoSink& sink) {
  const taliven::MediaModule* media = taliven::load_media_module();
  if (media == nullptr) {
    return std::unexpected(AudioLoadError{AudioLoadError::Unsupported{"the media codecs could not be loaded"}});
  }
  return media->decode_general(fd, path, sink);
}

}  // namespace tessarine
