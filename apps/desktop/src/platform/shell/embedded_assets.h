// The page's files, built into the program from the page's build output (brotli-compressed at build time)
// and decompressed when served. The generated table lives in the build folder (embedded_assets_data.cpp).
//
//   if (auto asset = embedded_page_asset("/index.html")) serve(asset->content_type, asset->body);
//   std::string_view hash = embedded_index_script_hash();   // "'sha256-...'"
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell/serve_shell.h"

namespace taliven {

struct EmbeddedAsset {
  std::string_view path;          // URL path, "/index.html", "/assets/..."
  std::string_view content_type;
  const unsigned char* brotli;    // the compressed bytes
  std::size_t brotli_size;
  std::size_t size;               // bytes after decompression
};

// ---- the generated table ----

std::span<const EmbeddedAsset> embedded_assets();
// The hash source of the script of "/index.html", computed when the program was built.
std::string_view embedded_index_script_hash();
// True when the page's build output was missing at build time and a stand-in page was embedded.
bool embedded_page_is_stand_in();

// ---- reading ----

const EmbeddedAsset* find_embedded_asset(std::string_view path);
// The decompressed bytes, or none when the path is unknown or the bytes do not decompress to their size.
std::optional<std::string> embedded_asset_bytes(const EmbeddedAsset& asset);
// "/" is the page itself; none for an unknown path.
std::optional<PageAsset> embedded_page_asset(std::string_view path);

}  // namespace taliven
