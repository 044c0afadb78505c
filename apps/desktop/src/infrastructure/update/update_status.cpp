// The update status record and its cache file, the service-address rule (the https case of the URL Standard's
// parser, written out here because only that case is ever accepted), versions and RFC 3339 times.
#include "infrastructure/update/update_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "application/ascii_case.h"
#include "application/json_writer.h"
#include "application/unicode_text.h"
#include "records/answer_records.h"
#include "records/json_reader.h"

namespace fs = std::filesystem;

namespace taliven {

// ---- the status ----

UpdateStatus default_update_status() {
  // A new status and each fallback of load_update_status start from this one, so current_version
  // is filled in even when nothing could be read.
  UpdateStatus s;
  s.state = "not_checked";
  s.current_version = kUpdateAppVersion;
  return s;
}

namespace {

// The members of an object whose keys are all among keys and appear at most once; none otherwise.
const std::vector<JsonMember>* strict_members(const JsonValue& value, const std::set<std::string_view>& keys) {
  // The returned pointer refers to the vector inside value, so value has to outlive its use.
  // Because repeats are refused, a caller can prove that keys are present just by counting
  // members.
  if (!value.is_object()) return nullptr;
  std::set<std::string_view> seen;
  for (const JsonMember& m : value.members) {
    if (!keys.contains(m.key) || !seen.insert(m.key).second) return nullptr;
  }
  return &value.members;
}

// An UpdateStatus object: every key known, none twice, the three required ones there, types right.
std::optional<UpdateStatus> status_from(const JsonValue& value) {
  static const std::set<std::string_view> kKeys = {"state", "currentVersion", "latestVersion", "updateAvailable",
                                                    "publishedAt", "lastCheckedAt", "notes", "downloadPageUrl",
                                                    "errorCode"};
  const auto* members = strict_members(value, kKeys);
  if (members == nullptr) return std::nullopt;
  UpdateStatus s = default_update_status();
  // Counting is enough here: strict_members has already refused repeats, so a count of three means
  // that state, currentVersion and updateAvailable were each there once.
  int required = 0;
  for (const JsonMember& m : *members) {
    const JsonValue& v = m.value;
    if (m.key == "updateAvailable") {
      if (v.kind != JsonKind::boolean) return std::nullopt;
      s.update_available = v.flag;
      ++required;
      continue;
    }
    if (m.key == "state" || m.key == "currentVersion") {
      if (v.kind != JsonKind::string) return std::nullopt;
      (m.key == "state" ? s.state : s.current_version) = v.text;
      ++required;
      continue;
    }
    if (v.kind != JsonKind::null && v.kind != JsonKind::string) return std::nullopt;
    // A null stays an empty optional, the same as an absent key.
    std::optional<std::string> text;
    if (v.kind == JsonKind::string) text = v.text;
    // The final else takes whatever key is left, which is errorCode only because strict_members
    // limits the keys to kKeys. A key added to that set needs its own branch before it, or its
    // text lands in error_code.
    if (m.key == "latestVersion") s.latest_version = text;
    else if (m.key == "publishedAt") s.published_at = text;
    else if (m.key == "lastCheckedAt") s.last_checked_at = text;
    else if (m.key == "notes") s.notes = text;
    else if (m.key == "downloadPageUrl") s.download_page_url = text;
    else s.error_code = text;
  }
  if (required != 3) return std::nullopt;
  return s;
}

}  // namespace

std::string serialize_update_status(const UpdateStatus& status) { return to_json(status); }

fs::path update_status_cache_path(const fs::path& data_root) {
  return data_root / "cache" / "software-update-status.json";
}

// Whatever goes wrong, from a missing file to a wrong type, gives the default status instead of an
// error, so a damaged cache costs no more than a new check.
UpdateStatus load_update_status(const fs::path& data_root) {
  std::ifstream in(update_status_cache_path(data_root), std::ios::binary);
  if (!in) return default_update_status();
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return default_update_status();
  auto value = parse_json(text.str(), JsonKeyOrder::as_written);
  if (!value) return default_update_status();
  static const std::set<std::string_view> kKeys = {"serviceApiUrl", "status"};
  const auto* members = strict_members(*value, kKeys);
  // With unknown and repeated keys already refused, two members can only be serviceApiUrl and
  // status, once each.
  if (members == nullptr || members->size() != 2) return default_update_status();
  std::optional<UpdateStatus> status;
  bool same_service = false;
  for (const JsonMember& m : *members) {
    if (m.key == "serviceApiUrl") same_service = m.value.kind == JsonKind::string && m.value.text == kUpdateServiceApiUrl;
    else status = status_from(m.value);
  }
  // A status cached against another service or by another version is never shown.
  if (!same_service || !status || status->current_version != kUpdateAppVersion) return default_update_status();
  return *status;
}

// Storing is best effort: nothing is reported to the caller, and run_update_check answers with its
// status whether or not the file was written.
void store_update_status(const fs::path& data_root, const UpdateStatus& status) {
  JsonWriter w;
  w.begin_object();
  w.key("serviceApiUrl").string(kUpdateServiceApiUrl);
  w.key("status");
  write_update_status(w, status);
  w.end_object();
  const std::string text = w.take();
  fs::path file = update_status_cache_path(data_root);
  // The error code is not looked at, because a directory that could not be made shows up as the
  // open below failing.
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // O_NOFOLLOW makes the open fail when the file name itself is a symbolic link, so the link's
  // target is not truncated. A newly created file is readable and writable by its owner alone.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than it was given, so the loop goes on from the first byte not
    // yet written.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// ---- addresses ----

namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "é" turns into "%C3%A9". A
// "%" is in none of the three sets below and passes as it is, which keeps an existing "%20" from
// becoming "%2520".
void percent_encode_into(std::string& out, std::string_view text, bool (*encode)(unsigned char)) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || encode(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// The sets differ because each part has its own delimiters. A "?" has to be escaped in a path,
// where it would start the query, but may stand in a query or fragment; a "#" may stand only in a
// fragment.
bool path_set(unsigned char c) {
  return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
}
bool special_query_set(unsigned char c) { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\''; }
bool fragment_set(unsigned char c) { return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }

// The escaped spellings count as dots as well, so "%2E%2e" climbs one level just as ".." does.
bool single_dot(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

int hex_digit(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}

// Host text with its %XX sequences decoded (a "%" not followed by two hex digits stays).
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> validate_service_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || ascii_lower(std::string_view(text).substr(0, colon)) != "https") return std::nullopt;
  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  // A backslash ends the authority just as a slash does, so the host cannot run on past it.
  std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // The last "@" counts, so an earlier one belongs to the user info. Empty user info, "@host" or
  // ":@host", is accepted and dropped.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!userinfo.empty() && userinfo != ":") return std::nullopt;  // a user name or a password
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text = authority;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') return std::nullopt;  // an IPv6 address is never the host
  if (std::size_t p = authority.rfind(':'); p != std::string_view::npos) {
    host_text = authority.substr(0, p);
    port_text = authority.substr(p + 1);
  }
  std::optional<std::uint32_t> port;
  // An empty port, as in "host:", counts as no port, and 443 is dropped as the default of https.
  // Testing the range at each digit keeps value from overflowing however long the text is.
  if (!port_text.empty()) {
    std::uint32_t value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    if (value != 443) port = value;
  }
  // Decoding comes before lowercasing, so a letter written as an escape is compared in lower case
  // too: "%55" becomes "U" and then "u".
  std::string host = ascii_lower(percent_decode(host_text));
  if (host != kUpdateServiceHost) return std::nullopt;  // also refuses every non-ASCII or forbidden form

  // The path ends at the first "?" or "#", and what follows decides the rest: in "/a#b?c" the "#"
  // comes first, so the fragment is "b?c" and there is no query.
  std::string_view path_text = rest.substr(0, rest.find_first_of("?#"));
  rest.remove_prefix(path_text.size());
  // Optionals tell an empty part from an absent one: "/a?" keeps its "?" in the output, "/a" gets
  // none.
  std::optional<std::string_view> query, fragment;
  if (!rest.empty() && rest.front() == '?') {
    std::size_t hash = rest.find('#');
    query = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
    rest = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#') fragment = rest.substr(1);

  std::vector<std::string> segments;
  if (!path_text.empty()) {
    // The first character is the slash or backslash that ended the authority. It is cut off so
    // that it does not yield an empty first segment.
    std::string path(path_text.substr(1));
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    std::size_t start = 0;
    for (;;) {
      std::size_t slash = path.find('/', start);
      std::string_view segment = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      const bool last = slash == std::string::npos;
      // segments works as a stack: "/a/b/../c" pushes a and b, pops b and pushes c, which gives
      // "/a/c". A ".." on an empty stack is ignored, so the path cannot climb above the root.
      if (double_dot(segment)) {
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
        // "/a/b/.." becomes "/a/", not "/a".
        if (last) segments.emplace_back();
      } else if (single_dot(segment)) {
        if (last) segments.emplace_back();
      } else {
        std::string encoded;
        percent_encode_into(encoded, segment, path_set);
        segments.push_back(std::move(encoded));
      }
      if (last) break;
      start = slash + 1;
    }
  }
  std::string out = "https://" + host;
  if (port) out += ":" + std::to_string(*port);
  // The list is empty only when the address had no path, since the last segment of a path always
  // leaves an entry.
  if (segments.empty()) out += "/";
  for (const auto& s : segments) out += "/" + s;
  if (query) {
    out += "?";
    percent_encode_into(out, *query, special_query_set);
  }
  if (fragment) {
    out += "#";
    percent_encode_into(out, *fragment, fragment_set);
  }
  return out;
}

// ---- versions ----

namespace {

// Takes whole code points, not bytes, because most of these spaces are more than one byte long in
// UTF-8; parse_version_text decodes its input first for that reason.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// "0" is accepted, while "01", an empty text and a number too large for 64 bits are refused. The
// test of end refuses a text with anything after its digits.
std::optional<std::uint64_t> numeric(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits at the dots, so "rc.1" gives "rc" and "1", and an empty piece, as in "rc..1", refuses the
// whole text. With numeric_rule, "01" is refused too; compare_versions relies on that when it
// compares numbers by length.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numeric_rule) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return std::nullopt;
    }
    if (numeric_rule && all_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::optional<ServiceVersion> parse_version_text(std::string_view input) {
  std::u32string chars = decode_utf8(input);
  std::size_t first = 0, last = chars.size();
  while (first < last && is_unicode_space(chars[first])) ++first;
  while (last > first && is_unicode_space(chars[last - 1])) --last;
  std::string text = encode_utf8(std::u32string_view(chars).substr(first, last - first));
  if (!text.empty() && text.front() == 'v') text.erase(0, 1);
  else if (!text.empty() && text.front() == 'V') text.erase(0, 1);
  // The first "+" or "-" ends the numbers. A "-" after a "+" is therefore part of the build text:
  // "1.0.0+a-b" has no pre-release.
  std::size_t split = text.find_first_of("+-");
  std::string core = text.substr(0, split);
  std::string rest = split == std::string::npos ? "" : text.substr(split);
  // Only a version with exactly one dot is filled up: "v1.2" reads as 1.2.0, while "1" is refused
  // below.
  if (std::count(core.begin(), core.end(), '.') == 1) core += ".0";

  ServiceVersion v;
  std::array<std::uint64_t*, 3> parts = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.', start);
    if ((i < 2) == (dot == std::string::npos)) return std::nullopt;
    auto n = numeric(std::string_view(core).substr(start, i < 2 ? dot - start : std::string::npos));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    start = dot + 1;
  }
  std::string_view tail = rest;
  if (!tail.empty() && tail.front() == '-') {
    std::size_t plus = tail.find('+');
    auto pre = identifiers(tail.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    tail = plus == std::string_view::npos ? std::string_view{} : tail.substr(plus);
  }
  if (!tail.empty()) {
    auto build = identifiers(tail.substr(1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
  }
  return v;
}

// The build part is never looked at, so 1.0.0+a and 1.0.0+b rank as equal.
std::strong_ordering compare_versions(const ServiceVersion& a, const ServiceVersion& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() <=> b.pre_release.empty();  // without one ranks above
  }
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Digits are compared as text, so an identifier of any length works without overflow: "9" is
      // below "10" because it is shorter, and only equal lengths go on to the comparison by
      // character.
      if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters, so 1.0.0-1 comes before 1.0.0-alpha.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // All shared identifiers were equal, so the longer list ranks higher: alpha comes before
  // alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

// ---- times ----

namespace {

// Counts days from 1970-01-01 using years that begin in March, which puts the leap day at the end
// of the year. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097
// + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::string rfc3339_utc(std::int64_t unix_ns) {
  std::int64_t seconds = unix_ns / 1000000000;
  std::int64_t fraction = unix_ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 is moved down to keep the fraction and
  // the time of day positive: -1 ns becomes second -1 with fraction 999999999, written as
  // 1969-12-31T23:59:59.999999999+00:00.
  if (fraction < 0) {
    fraction += 1000000000;
    --seconds;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // civil_from_days
  days += 719468;
  // Undoes days_from_civil: day 0 is 719468 after the shift, giving era 4, doe 135080, yoe 369,
  // doy 306 and mp 10, which is January 1, and the year goes up by one to 1970 because January and
  // February belong to the March year before.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  std::string out = buffer;
  if (fraction != 0) {
    // The fraction takes the shortest of three, six or nine digits that loses nothing: half a
    // second is ".500", 1500 ns is ".000001500", and a whole second has no fraction at all.
    if (fraction % 1000000 == 0) std::snprintf(buffer, sizeof buffer, ".%03lld", static_cast<long long>(fraction / 1000000));
    else if (fraction % 1000 == 0) std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(fraction / 1000));
    else std::snprintf(buffer, sizeof buffer, ".%09lld", static_cast<long long>(fraction));
    out += buffer;
  }
  return out + "+00:00";
}

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view t) {
  // Returns none when the field would run past the end, so once the seconds at 17 are read the
  // text has at least 19 characters and the separator tests below stay in range.
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
       second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  // A second of 60 is let through for leap seconds and counts as the first second of the next
  // minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    // The fraction is checked for at least one digit and then dropped, so the result is rounded
    // down to the whole second.
    std::size_t start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || at + 3 >= t.size() || t[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is subtracted in the end because the written time is local:
    // 1970-01-01T01:00:00+01:00 is 3600 - 3600, so 0.
    offset = (t[at] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone refuses the whole time.
  if (at != t.size()) return std::nullopt;
  return days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 + *hour * 3600 +
         *minute * 60 + *second - offset;
}

}  // namespace taliven
