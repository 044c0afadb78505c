// The media converter's stand-in for the export tests: records each call and writes scripted bytes or answers
// a scripted error. The interface and the real converter are in platform/media_converter/media_converter.h.
//
//   FakeMediaConverter converter;
//   converter.output = {'n', 'o', 't', ' ', 'm', 'p', '4'};   // or converter.failure = an AppError
//   Status ok = converter.transcode(wav_path, mp4_path);      // converter.calls holds both paths
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "application/app_error.h"
#include "platform/media_converter/media_converter.h"

namespace taliven {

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
