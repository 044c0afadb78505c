// The general decoding path of the audio loader on the system's container and codec libraries.
#pragma once

#include <expected>
#include <filesystem>

#include "audio_sink.h"
#include "tessarine/audio_load.h"

namespace tessarine {

// Probes the open file, decodes its default audio track and hands mono blocks to `sink` (started with the rate).
std::expected<void, AudioLoadError> decode_general(int fd, const std::filesystem::path& path, MonoSink& sink);

}  // namespace tessarine
