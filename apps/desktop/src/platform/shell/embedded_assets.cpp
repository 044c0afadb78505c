// Finding and decompressing the embedded page files; the table itself is generated at build time by
// tools/embed from the page's build output.
#include "platform/shell/embedded_assets.h"

#include <brotli/decode.h>

namespace taliven {

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& asset : embedded_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::optional<std::string> embedded_asset_bytes(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  auto* target = reinterpret_cast<std::uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &decoded, target) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.size) {
    return std::nullopt;
  }
  return out;
}

std::optional<PageAsset> embedded_page_asset(std::string_view path) {
  const EmbeddedAsset* asset = find_embedded_asset(path);
  if (asset == nullptr) return std::nullopt;
  auto bytes = embedded_asset_bytes(*asset);
  if (!bytes) return std::nullopt;
  return PageAsset{std::string(asset->content_type), std::move(*bytes)};
}

}  // namespace taliven
