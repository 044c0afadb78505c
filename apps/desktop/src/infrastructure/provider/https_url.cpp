// The WHATWG parsing steps an absolute https URL goes through, and relative path resolution under a base.
// Domains go to ASCII through ICU's UTS #46 with the standard's flags; what the providers do with a URL is
// decided by their callers.
#include "infrastructure/provider/https_url.h"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <limits>
#include <cstdio>
#include <vector>

#include "application/ascii_case.h"

namespace taliven {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_slash(char c) { return c == '/' || c == '\\'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

enum class EncodeSet { path, query, fragment, userinfo };

// '%' is in none of the sets, so escapes already in the text pass through and are not encoded
// twice. The test is per byte: a non-ASCII character is escaped byte by byte, so U+00E9 in UTF-8
// becomes "%C3%A9".
bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;  // the C0 control percent-encode set
  switch (set) {
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return needs_encoding(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it stays as it is. Decoding is a single pass: "%2541"
    // gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool single_dot(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

// The path state of a special URL over input (which starts after the first separator), on top of segments.
void parse_path(std::vector<std::string>& segments, std::string_view input) {
  // The segment is collected in encoded form. Since '%' is left alone, "%2e" reaches the dot
  // checks intact and counts as a dot.
  std::string buffer;
  for (std::size_t i = 0;; ++i) {
    const bool end = i == input.size();
    // The end of the input closes a segment just as a separator does, so the last one is stored
    // here too; "a//b" keeps its empty middle segment.
    if (end || is_slash(input[i])) {
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the very end leaves an empty segment, which keeps the closing slash:
        // "a/b/.." becomes {"a", ""} and joins to "/a/".
        if (end) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (end) return;
      continue;
    }
    percent_encode(buffer, input.substr(i, 1), EncodeSet::path);
  }
}

std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out.empty() ? "/" : out;
}

// One part of an IPv4 address: decimal, octal with a leading 0, hex with 0x; none when it is none of them.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // The prefix tests need two characters, so a lone "0" stays decimal zero, while "0x" with
  // nothing after it counts as 0 below. "010" is octal 8, and "08" fails on its second digit.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = radix == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) ? c - '0' : -1);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + static_cast<std::uint64_t>(digit);
    // Stopping here keeps value far from 64-bit overflow however long the part is; the returned
    // maximum then fails the range checks in parse_ipv4.
    if (value > 0xFFFFFFFFull * 256) return std::numeric_limits<std::uint64_t>::max();  // too large either way
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Decides whether a host must be an IPv4 address. Only the last label counts, after one closing
// dot is dropped: "1.example" does not qualify, but "example.1" does, and parse_host then rejects
// it because "example" is no number.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  }
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n numbers the last one has 5 - n bytes: a single number may reach 2^32 - 1, the fourth of
  // four only 255.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> parse_ipv6(std::string_view text) {
  std::array<unsigned char, 16> bytes{};
  std::string input(text);
  if (inet_pton(AF_INET6, input.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Starting from length 1 leaves a lone zero piece uncompressed, and the strict comparison
    // keeps the first of two equal runs.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // Each piece before the run has already written its own ':', so one more completes "::";
      // only a run at the very start needs both. 2001:db8:0:0:1:0:0:1 becomes [2001:db8::1:0:0:1].
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    char piece[8];
    std::snprintf(piece, sizeof piece, "%x", pieces[i]);
    out += piece;
    if (i != 7) out += ":";
  }
  return out + "]";
}

// Applied after percent-decoding and IDNA, since decoding can bring delimiters into a host:
// "a%2Fb" turns into "a/b" and is rejected. '%' is listed too, so a host that still holds one
// after the single decoding fails.
bool forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^':
    case '|': case '%':
      return true;
    default:
      return false;
  }
}

// Domain to ASCII with CheckHyphens, VerifyDnsLength and UseSTD3ASCIIRules off, as the URL standard asks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  static UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  if (idna == nullptr) return std::nullopt;
  // An output longer than this buffer makes ICU report an overflow status, and the host is refused
  // instead of cut short.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // ICU reports rule violations in info.errors, apart from status. These length, hyphen and
  // empty-label bits are masked out so that such names still pass; another bit refuses the host.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  if (out.empty()) return std::nullopt;
  return out;
}

// Decoding comes before IDNA so that escaped UTF-8 is mapped like plain text, and the IPv4 test
// runs on the ASCII result, so full-width digits count as digits. A host that ends in a number is
// an IPv4 address or nothing; it does not fall back to a domain name.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// tail starts with "?" or "#".
void parse_query_and_fragment(HttpsUrl& url, std::string_view tail) {
  // The first '#' ends the query, and a later '?' belongs to the fragment. For "?a=1#b" the '#' is
  // at 4, so 3 characters from position 1 form the query "a=1".
  auto hash = tail.find('#');
  if (tail.front() == '?') {
    url.query.emplace();
    percent_encode(*url.query, tail.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                   EncodeSet::query);
  }
  if (hash != std::string_view::npos) {
    url.fragment.emplace();
    percent_encode(*url.fragment, tail.substr(hash + 1), EncodeSet::fragment);
  }
}

}  // namespace

std::string HttpsUrl::text() const {
  std::string out = "https://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<HttpsUrl> parse_https_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view s = text;

  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t colon = 0;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.')) {
    ++colon;
  }
  if (colon == s.size() || s[colon] != ':' || !equals_ignoring_ascii_case(s.substr(0, colon), "https")) return std::nullopt;
  s.remove_prefix(colon + 1);
  while (!s.empty() && is_slash(s.front())) s.remove_prefix(1);

  std::size_t authority_end = 0;
  while (authority_end < s.size() && !is_slash(s[authority_end]) && s[authority_end] != '?' && s[authority_end] != '#') {
    ++authority_end;
  }
  std::string_view authority = s.substr(0, authority_end);
  std::string_view rest = s.substr(authority_end);

  HttpsUrl url;
  // The last '@' divides, so in "a@b@host" the user name is "a@b", stored as "a%40b". The first
  // ':' then separates name and password; further ones belong to the password and are encoded.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    auto split = credentials.find(':');
    percent_encode(url.username, credentials.substr(0, split), EncodeSet::userinfo);
    if (split != std::string_view::npos) percent_encode(url.password, credentials.substr(split + 1), EncodeSet::userinfo);
    authority.remove_prefix(at + 1);
  }

  // The port follows the last ":" outside brackets.
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  // Colons inside an IPv6 literal are skipped. The scan stops at the first colon outside brackets,
  // so in "h:1:2" the port text is "1:2", which fails the digit check.
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_text = authority.substr(0, i);
      port_text = authority.substr(i + 1);
      break;
    }
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit bounds port at 655359, so a long run of digits cannot overflow
      // it; leading zeros are accepted.
      if (port > 65535) return std::nullopt;
    }
    if (port != 443) url.port = static_cast<std::uint16_t>(port);
  }

  std::size_t path_end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, path_end);
  std::vector<std::string> segments;
  if (path.empty()) {
    segments.emplace_back();
  } else {
    parse_path(segments, path.substr(1));
  }
  url.path = join_path(segments);
  if (path_end != std::string_view::npos) parse_query_and_fragment(url, rest.substr(path_end));
  return url;
}

// Splits the base path back into segments and lets parse_path continue on them, so ".." in the
// reference can climb into the base. From "/v1/x/voices", "../speech" starts with {"v1", "x"},
// drops "x" and gives "/v1/speech". User info, host and port stay those of the base.
std::optional<HttpsUrl> resolve_https_path(const HttpsUrl& base, std::string_view relative) {
  if (relative.empty() || is_slash(relative.front())) return std::nullopt;
  HttpsUrl url = base;
  url.query.reset();
  url.fragment.reset();
  // The base's segments without its last one: the reference replaces what follows the last "/".
  std::vector<std::string> segments;
  std::string_view base_path = base.path;
  auto last = base_path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    std::string_view dir = base_path.substr(1, last - 1);
    std::size_t start = 0;
    for (;;) {
      auto slash = dir.find('/', start);
      segments.emplace_back(dir.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  std::size_t path_end = relative.find_first_of("?#");
  parse_path(segments, relative.substr(0, path_end));
  url.path = join_path(segments);
  if (path_end != std::string_view::npos) parse_query_and_fragment(url, relative.substr(path_end));
  return url;
}

}  // namespace taliven
