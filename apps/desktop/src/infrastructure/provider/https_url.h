// Absolute https URLs as the provider settings need them: the WHATWG URL parsing of an absolute "https" URL
// (white space and tabs, "\" as "/", user info, port 443 dropped, host percent-decoding and IDNA to ASCII, IP
// hosts, dot segments, path percent-encoding), and the resolution of a relative path under a base. Nothing
// more of the standard: no other schemes, no relative input without a base.
//
//   auto url = parse_https_url("HTTPS://Example.com:443/a/../b");   // https://example.com/b
//   if (url && !url->query && !url->fragment) ... url->host, url->path
//   auto joined = resolve_https_path(*url, "v1/voices");             // https://example.com/v1/voices
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taliven {

struct HttpsUrl {
  std::string username;  // percent-encoded as parsed
  std::string password;
  std::string host;      // ASCII: a domain, a dotted IPv4 address or a bracketed IPv6 address
  std::optional<std::uint16_t> port;  // none for 443
  std::string path;      // begins with "/"
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The serialised URL.
  std::string text() const;
};

// none when the text is not an absolute URL or its scheme is not "https" (in any case).
std::optional<HttpsUrl> parse_https_url(std::string_view text);
// The reference relative (a path without a leading "/") resolved against base: base's directory plus it, dot
// segments removed, the query and fragment of the reference kept (the base's dropped); none when it fails.
std::optional<HttpsUrl> resolve_https_path(const HttpsUrl& base, std::string_view relative);

}  // namespace taliven
