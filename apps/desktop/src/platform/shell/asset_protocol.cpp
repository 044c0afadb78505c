// The asset protocol's one answer for both servers: query, scope, range, content type and the read loop.
// Sockets, the token and the Host check are the servers' own (gtk/asset_server.cpp, serve_routes.cpp).
#include "platform/shell/asset_protocol.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "application/ascii_case.h"

namespace taliven {

namespace {

// Decimal digits that fit a 64-bit count with room to spare (18 at most, so no overflow to check).
std::optional<std::uint64_t> range_number(std::string_view s) {
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::stoull(std::string(s));
}

// Reads exactly length bytes from offset first; false on an error or a file that ends early.
bool read_span(int fd, std::uint64_t first, std::uint64_t length, char* into) {
  std::uint64_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, into + got, length - got, static_cast<off_t>(first + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string_view> query_raw_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
  }
  return std::nullopt;
}

std::optional<ByteSpan> asset_range_parse(std::string_view spec, std::uint64_t size) {
  if (!spec.starts_with("bytes=") || spec.find(',') != std::string_view::npos || size == 0) return std::nullopt;
  spec.remove_prefix(6);
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a_text = spec.substr(0, dash), b_text = spec.substr(dash + 1);
  auto a = range_number(a_text);
  auto b = range_number(b_text);
  if (a_text.empty()) {
    // A suffix: the last n bytes, the whole file when n reaches past its start.
    if (!b || *b == 0) return std::nullopt;
    return ByteSpan{*b >= size ? 0 : size - *b, size - 1};
  }
  if (!a || (!b_text.empty() && !b)) return std::nullopt;
  ByteSpan span{*a, b ? std::min(*b, size - 1) : size - 1};
  if (span.first >= size || span.first > span.last) return std::nullopt;
  return span;
}

std::string asset_content_type(const std::filesystem::path& file) {
  const std::string ext = ascii_lower(file.extension().string());
  if (ext == ".wav") return "audio/wav";
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".ogg") return "audio/ogg";
  if (ext == ".webm") return "audio/webm";
  return "application/octet-stream";
}

AssetAnswer asset_protocol_answer(const AssetRequest& request, const AssetOpen& open) {
  auto raw = query_raw_value(request.query, "path");
  auto requested = raw ? asset_path_decode(*raw) : std::nullopt;
  if (!requested || requested->empty()) return AssetAnswer{400, {}, {}};
  std::optional<OpenedAsset> file;
  // Only an absolute path reaches the opener, whichever opener it is.
  if (open && requested->front() == '/') file = open(*requested);
  if (!file) return AssetAnswer{403, {}, {}};

  const std::uint64_t size = file->size;
  ByteSpan span{0, size == 0 ? 0 : size - 1};
  const bool partial = request.range.has_value();
  if (partial) {
    auto parsed = asset_range_parse(*request.range, size);
    if (!parsed) return AssetAnswer{416, {{"Content-Range", "bytes */" + std::to_string(size)}}, {}};
    span = *parsed;
  }
  const std::uint64_t length = size == 0 ? 0 : span.last - span.first + 1;
  std::string body(length, '\0');
  if (!read_span(file->fd.get(), span.first, length, body.data())) return AssetAnswer{500, {}, {}};

  AssetAnswer answer{partial ? 206 : 200,
                     {{"Content-Type", asset_content_type(file->path)}, {"Accept-Ranges", "bytes"}},
                     std::move(body)};
  if (partial) {
    answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                                     std::to_string(span.last) + "/" + std::to_string(size));
  }
  return answer;
}

}  // namespace taliven
