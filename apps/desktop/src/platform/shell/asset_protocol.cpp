// The asset protocol's one answer for both servers: query, scope, the Range header, content type, and the
// block reads from the opened file. Sockets, the token and the Host check are the servers' own
// (gtk/asset_server.cpp, serve_routes.cpp), and so is sending: nothing here holds more than a caller's block.
#include "platform/shell/asset_protocol.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "application/ascii_case.h"
#include "application/unicode_text.h"

namespace taliven {

namespace {

// A run of decimal digits as a count, held at the largest count when it is longer: no file reaches it, so a
// first position that large is past any end and a last position that large is cut to the end.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

// Whether the digits of a stand for a smaller number than those of b, at any length.
bool decimal_less(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

bool is_bytes_unit(std::string_view unit) { return equals_ignoring_ascii_case(unit, "bytes"); }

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

AssetRange asset_range_read(std::string_view header, std::uint64_t size) {
  const AssetRange whole{};
  const std::size_t eq = header.find('=');
  if (eq == std::string_view::npos || !is_bytes_unit(trim_white_space(header.substr(0, eq)))) return whole;
  std::string_view set = header.substr(eq + 1);
  std::size_t ranges = 0;
  std::size_t satisfiable = 0;
  ByteSpan first_satisfiable;
  for (;;) {
    const std::size_t comma = set.find(',');
    // A list may hold empty elements ("0-1, ,5-6"); they count for nothing.
    const std::string_view spec = trim_white_space(set.substr(0, comma));
    if (!spec.empty()) {
      ++ranges;
      const std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return whole;
      const std::string_view first_text = spec.substr(0, dash), last_text = spec.substr(dash + 1);
      const auto last = decimal(last_text);
      bool ok = false;
      ByteSpan span;
      if (first_text.empty()) {
        // A suffix: the last n bytes, the whole file when n reaches past its start.
        if (!last) return whole;
        ok = *last > 0;
        span = ByteSpan{*last >= size ? 0 : size - *last, size == 0 ? 0 : size - 1};
      } else {
        const auto first = decimal(first_text);
        if (!first || (!last_text.empty() && !last)) return whole;
        if (last && decimal_less(last_text, first_text)) return whole;  // an end before its start
        ok = *first < size;
        span = ByteSpan{*first, last ? std::min(*last, size - 1) : size - 1};
      }
      if (ok && satisfiable++ == 0) first_satisfiable = span;
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (ranges == 0) return whole;
  if (satisfiable == 0) return AssetRange{AssetRange::Kind::unsatisfiable, {}};
  // Several ranges, or a suffix of an empty file: the whole file answers them.
  if (ranges > 1 || size == 0) return whole;
  return AssetRange{AssetRange::Kind::span, first_satisfiable};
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
  auto answer_of = [](int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
    AssetAnswer answer;
    answer.status = status;
    answer.headers = std::move(headers);
    return answer;
  };
  if (!requested || requested->empty()) return answer_of(400);
  std::optional<OpenedAsset> file;
  // Only an absolute path reaches the opener, whichever opener it is.
  if (open && requested->front() == '/') file = open(*requested);
  if (!file) return answer_of(403);

  const std::uint64_t size = file->size;
  AssetRange range;
  if (request.range && request.get && !request.if_range) range = asset_range_read(*request.range, size);
  if (range.kind == AssetRange::Kind::unsatisfiable) {
    return answer_of(416, {{"Content-Range", "bytes */" + std::to_string(size)}});
  }
  const bool partial = range.kind == AssetRange::Kind::span;
  AssetAnswer answer = answer_of(partial ? 206 : 200, {{"Content-Type", asset_content_type(file->path)},
                                                      {"Accept-Ranges", "bytes"}});
  answer.body_first = partial ? range.span.first : 0;
  answer.body_length = partial ? range.span.last - range.span.first + 1 : size;
  if (partial) {
    answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.span.first) + "-" +
                                                     std::to_string(range.span.last) + "/" + std::to_string(size));
  }
  answer.file = std::move(file);
  return answer;
}

std::optional<std::size_t> asset_body_read(const AssetAnswer& answer, std::uint64_t offset, char* into,
                                           std::size_t capacity) {
  if (!answer.file || offset >= answer.body_length) return std::size_t{0};
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, answer.body_length - offset));
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(answer.file->fd.get(), into + got, want - got,
                        static_cast<off_t>(answer.body_first + offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // an error, or the file is shorter now than it was when opened
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace taliven
