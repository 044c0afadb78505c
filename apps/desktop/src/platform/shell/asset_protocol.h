// The asset protocol's answers, the same for the window's asset server and serve mode's /asset route: the
// path from the query (decoded once, strictly), the scope's open, the Range header, the content type, and the
// bytes read in blocks from the opened descriptor. Who may ask (token, Host, method) is each server's own check.
//
//   AssetAnswer a = asset_protocol_answer({.query = raw_query, .range = range_header, .get = true}, open);
//   send_head(a.status, a.headers, a.body_length);     // plus the headers every answer of that server carries
//   while (auto n = asset_body_read(a, at, block, sizeof block)) ...   // a GET only; HEAD reads nothing
#pragma once

#include <cstddef>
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

// Bytes an answer's body is read and sent in, at most: what one connection holds of a file at a time.
inline constexpr std::size_t kAssetBlockBytes = 64 * 1024;

// ---- one request ----

struct AssetRequest {
  std::string_view query;                 // the target's text after "?", still encoded
  std::optional<std::string_view> range;  // the Range header's value, when there is one
  bool get = true;                        // a GET; ranges mean nothing to any other method (HEAD)
  bool if_range = false;                  // an If-Range header came: no validator of ours can match it
};

struct AssetAnswer {
  int status = 200;
  // "Content-Type" first on a 200 or 206; refusals carry at most "Content-Range" and never a body.
  std::vector<std::pair<std::string, std::string>> headers;
  // The opened file the body is read from (none on a refusal), kept open from the scope's check to the
  // last byte, so a path swapped meanwhile cannot redirect the answer.
  std::optional<OpenedAsset> file;
  std::uint64_t body_first = 0;   // offset of the body's first byte in the file
  std::uint64_t body_length = 0;  // the Content-Length
};

// 200 with the whole file, 206 with one range, 400 for a missing or malformed path, 403 for a path outside
// the scope (or with no opener), 416 when no range of the header can be satisfied. Nothing is read here.
AssetAnswer asset_protocol_answer(const AssetRequest& request, const AssetOpen& open);

// Reads up to `capacity` bytes of the body from `offset` (counted from the body's start) into `into`:
// the count, 0 at the body's end, or none when the file cannot be read or ends before its announced size.
std::optional<std::size_t> asset_body_read(const AssetAnswer& answer, std::uint64_t offset, char* into,
                                           std::size_t capacity);

// ---- pieces ----

// The still encoded value of the first pair of the query with this name ("" for the bare name); none when
// no pair has it. Serve mode reads its other query values with it too.
std::optional<std::string_view> query_raw_value(std::string_view query, std::string_view name);

struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// What a Range header asks of a file of this size, read as HTTP reads it: a header it cannot read or
// whose unit is not bytes is ignored (the whole file); one satisfiable range is that span, its end cut to
// the file's; several ranges of which any is satisfiable are answered with the whole file (never
// multipart); none satisfiable is unsatisfiable. Numbers of any length are read without overflow.
struct AssetRange {
  enum class Kind { whole, span, unsatisfiable } kind = Kind::whole;
  ByteSpan span;  // for Kind::span
};
AssetRange asset_range_read(std::string_view header, std::uint64_t size);

// By the extension, whatever its case; "application/octet-stream" for any other.
std::string asset_content_type(const std::filesystem::path& file);

}  // namespace taliven
