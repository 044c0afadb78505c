// Digests of whole files, streamed; what the digests are compared with is the callers' business.
#include "application/ids.h"
#include "infrastructure/audio/audio.h"

namespace taliven {

namespace {
constexpr std::size_t kHashBlockBytes = 65536;
}  // namespace

Result<std::string> sha256_of_file(const std::filesystem::path& path, std::uint64_t* bytes_read) {
  auto file = FileStream::open_read(path);
  if (!file) return fail(filesystem_error());
  Sha256 sha;
  std::vector<std::uint8_t> block(kHashBlockBytes);
  std::uint64_t total = 0;
  for (;;) {
    auto n = file->read(block);
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      return fail(filesystem_error());
    }
    if (*n == 0) break;
    total += *n;
    sha.update(block.data(), *n);
  }
  if (bytes_read != nullptr) *bytes_read = total;
  return sha.finish_hex();
}

}  // namespace taliven
