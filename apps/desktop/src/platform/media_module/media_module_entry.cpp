// The media module's one exported entry point (see platform/media_converter/media_module.h). The module is
// linked -Bsymbolic, so the decoder named here is its own, not the program's forwarder of the same name.
#include "platform/media_converter/media_module.h"

namespace taliven {
Status libav_transcode(const std::filesystem::path& source, const std::filesystem::path& target);
}  // namespace taliven

namespace {

constexpr taliven::MediaModule kMedia{taliven::libav_transcode, tessarine::decode_general};

}  // namespace

extern "C" __attribute__((visibility("default"))) const taliven::MediaModule* taliven_media_module() {
  return &kMedia;
}
