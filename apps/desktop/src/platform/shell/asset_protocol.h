// The asset protocol's answers, the same for the window's asset server and serve mode's /asset route: the
// path from the query (decoded once, strictly), the scope's open, one byte range, the content type, and the
// bytes read from the opened descriptor. Who may ask (token, Host, method) is each server's own check.
//
//   AssetAnswer a = asset_protocol_answer({.query = raw_query, .range = range_header}, open);
//   reply(a.status, a.headers, a.body);   // plus the headers every answer of that server carries
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/asset_scope.h"

namespace taliven {

// Opens the requested absolute path for serving, or none when it may not be served (asset_scope_open).
using AssetOpen = std::function<std::optional<OpenedAsset>(std::string_view requested)>;

// ---- one request ----

struct AssetRequest {
  std::string_view query;                 // the target's text after "?", still encoded
  std::optional<std::string_view> range;  // the Range header's value, when there is one
};

struct AssetAnswer {
  int status = 200;
  // "Content-Type" first on a 200 or 206; refusals carry at most "Content-Range" and never a body.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// 200 with the whole file, 206 with one range, 400 for a missing or malformed path, 403 for a path outside
// the scope (or with no opener), 416 for a range that is malformed or cannot be satisfied, 500 when the
// opened file cannot be read to its size.
AssetAnswer asset_protocol_answer(const AssetRequest& request, const AssetOpen& open);

// ---- pieces ----

// The still encoded value of the first pair of the query with this name ("" for the bare name); none when
// no pair has it. Serve mode reads its other query values with it too.
std::optional<std::string_view> query_raw_value(std::string_view query, std::string_view name);

struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// One range "bytes=a-b", "bytes=a-" or "bytes=-n" (what media elements send) within size; none when it is
// malformed, asks for several ranges, or cannot be satisfied.
std::optional<ByteSpan> asset_range_parse(std::string_view spec, std::uint64_t size);

// By the extension, whatever its case; "application/octet-stream" for any other.
std::string asset_content_type(const std::filesystem::path& file);

}  // namespace taliven
