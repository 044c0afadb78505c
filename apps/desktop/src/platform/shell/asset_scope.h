// The asset protocol's scope: which local files the page may load (the audio the core wrote), shared by the
// window's loopback asset server and serve mode's /asset route.
//
//   AssetScope scope = app_asset_scope(context, app_data_folder);     // the context's globs under $APPDATA
//   auto decoded = asset_path_decode(raw_query_value);                // once, strictly
//   if (auto file = asset_scope_open(scope, *decoded)) serve(file->fd.get(), file->size);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/unique_fd.h"

namespace taliven {

// Stands for the application's data folder (the identifier's folder) at the head of a scope glob.
inline constexpr std::string_view kAppDataVariable = "$APPDATA";

struct AssetScope {
  std::filesystem::path app_data_folder;  // what $APPDATA stands for
  std::vector<std::string> allowed;       // globs written "$APPDATA/..."
  std::vector<std::string> denied;        // a denial wins over an allowance
};

// ---- matching ----

// A glob over "/"-separated text: "*" matches any run of characters except "/", "?" one character except
// "/", and a whole component "**" matches any number of components (none included).
bool glob_match(std::string_view glob, std::string_view path);

// Percent-decodes once. None for a malformed escape, a NUL, or a text that still holds an escape after
// decoding (a doubly encoded path is never what the shell's own URLs carry).
std::optional<std::string> asset_path_decode(std::string_view encoded);

// A file opened for serving: what is served is read from this descriptor and nothing else.
struct OpenedAsset {
  Fd fd;
  std::filesystem::path path;  // where the opened file is (links resolved)
  std::uint64_t size = 0;
};

// Opens the requested absolute path and serves it only if the file it opened may be served, or none: the
// path must be absolute, hold no ".." component and no escape, open as a regular file, and the opened
// file's own path (links resolved) must lie in the canonical data folder, match an allowed glob and no
// denied one. Checking what was opened, not the name, means a folder swapped for a link between the check
// and the read cannot hand out a file from elsewhere.
std::optional<OpenedAsset> asset_scope_open(const AssetScope& scope, std::string_view requested);

}  // namespace taliven
