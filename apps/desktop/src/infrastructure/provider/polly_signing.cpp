// Signature Version 4 on OpenSSL's SHA-256 and HMAC, and the Polly request built around it. The request's
// sending is provider_http.cpp's; the credentials come from the vault through the caller.
#include "infrastructure/provider/polly_signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include "application/ids.h"

namespace taliven {

namespace {

std::string hex_lower(std::string_view bytes) {
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The service trims a header value and collapses each inner run of spaces to one before it checks the
// signature, so the value is signed in that form.
std::string canonical_header_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // A run of spaces is held back in this flag and written as one space only when another character
  // follows, so leading and trailing spaces vanish: "  a   b " becomes "a b".
  bool space = false;
  for (char c : value) {
    if (c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

// Returns the 32 raw digest bytes, which may include zeros, not hex text: sigv4_signing_key feeds
// them straight back in as the next key.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Each result is the key of the next step, so the order date, region, service must match the
// credential scope. date is the eight-digit day, not the full time.
std::string sigv4_signing_key(std::string_view secret, std::string_view date, std::string_view region,
                              std::string_view service) {
  std::string key = hmac_sha256("AWS4" + std::string(secret), date);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  return hmac_sha256(key, "aws4_request");
}

// Joins the headers in the order given and neither sorts nor lower-cases their names, though
// Signature Version 4 requires both, so the caller must pass them that way. Path and query also go
// in as given.
SigV4Signature sigv4_sign(const SigV4Parts& parts, std::string_view secret) {
  SigV4Signature out;
  std::string canonical_headers;
  for (const auto& [name, value] : parts.headers) {
    canonical_headers += name + ":" + canonical_header_value(value) + "\n";
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += name;
  }
  // canonical_headers already ends with a line break, so the extra one makes the empty line
  // between the headers and the list of their names.
  out.canonical_request = parts.method + "\n" + parts.path + "\n" + parts.query + "\n" + canonical_headers + "\n" +
                          out.signed_headers + "\n" + parts.payload_hash;
  std::string date = parts.date_time.substr(0, 8);
  out.credential_scope = date + "/" + parts.region + "/" + parts.service + "/aws4_request";
  out.string_to_sign = "AWS4-HMAC-SHA256\n" + parts.date_time + "\n" + out.credential_scope + "\n" +
                       sha256_hex(out.canonical_request);
  out.signature = hex_lower(hmac_sha256(sigv4_signing_key(secret, date, parts.region, parts.service), out.string_to_sign));
  return out;
}

// For -1 ms the quotient is 0, less 1 for the negative remainder, which gives second -1 and
// "19691231T235959Z"; 1500 ms gives "19700101T000001Z".
std::string amz_date_time(std::int64_t time_ms) {
  // Floor division, so a time before the epoch still lands in its own second.
  std::int64_t seconds = time_ms / 1000 - (time_ms % 1000 < 0 ? 1 : 0);
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// For a single name or value, not a whole query, since '&' and '=' are escaped as well. A space
// becomes "%20", not '+'.
std::string sigv4_query_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (kept) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<HttpRequest> sign_polly_request(std::string_view method, const HttpsUrl& url, std::string body,
                                       const SecretMaterial& material, std::string_view region, std::int64_t time_ms) {
  if (url.host.empty()) return fail(validation_error("endpoint"));
  if (!material.secret) return fail(validation_error("secret"));
  // The signed host must equal the Host header libcurl derives from the URL, which carries a port
  // only when it is not the default; parse_https_url leaves port unset for 443.
  std::string host = url.host;
  if (url.port) host += ":" + std::to_string(*url.port);
  const std::string date_time = amz_date_time(time_ms);
  const bool token = material.session_token && !material.session_token->empty();

  SigV4Parts parts;
  parts.method = std::string(method);
  parts.path = url.path;
  parts.query = url.query.value_or("");
  // The names are in lower case and alphabetical order, with the token last, as sigv4_sign needs
  // them.
  parts.headers = {{"content-type", "application/json"}, {"host", host}, {"x-amz-date", date_time}};
  if (token) parts.headers.emplace_back("x-amz-security-token", *material.session_token);
  parts.payload_hash = sha256_hex(body);
  parts.date_time = date_time;
  parts.region = std::string(region);
  parts.service = "polly";
  SigV4Signature signature = sigv4_sign(parts, *material.secret);

  HttpRequest request;
  request.method = parts.method;
  request.url = url.text();
  // These values repeat the signed ones; a difference in one would void the signature. Host is
  // left out because libcurl builds it from the URL.
  request.headers = {
      {"Content-Type", "application/json"},
      {"x-amz-date", date_time},
      {"Authorization", "AWS4-HMAC-SHA256 Credential=" + material.credential + "/" + signature.credential_scope +
                            ", SignedHeaders=" + signature.signed_headers + ", Signature=" + signature.signature},
  };
  if (token) request.headers.emplace_back("x-amz-security-token", *material.session_token);
  request.body = std::move(body);
  return request;
}

}  // namespace taliven
