// The scripted stand-in for the media converter used by the export tests.
#include <fstream>

#include "support/platform/media_converter/fake_media_converter.h"

namespace taliven {

Status FakeMediaConverter::transcode(const std::filesystem::path& source, const std::filesystem::path& target) {
  calls.push_back({source, target});
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return fail(filesystem_error());
  if (failure) return fail(*failure);
  out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(output.size()));
  if (!out.flush()) return fail(filesystem_error());
  return {};
}

}  // namespace taliven
