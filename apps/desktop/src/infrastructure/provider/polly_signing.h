// AWS Signature Version 4 for Amazon Polly: a signing core over the canonical parts (method, path, query,
// canonical headers, payload hash, time, region, service), so published test vectors run through the same code,
// and sign_polly_request, which forms those parts for one Polly request.
//
//   auto request = sign_polly_request("GET", url, "", material, "us-east-1", clock_ms);
//   if (!request) return fail(request.error());            // fields "endpoint" or "secret"
//   send_provider_request(client, *request, flag);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/app_error.h"
#include "infrastructure/provider/credential_vault.h"
#include "infrastructure/provider/http_client.h"
#include "infrastructure/provider/https_url.h"

namespace taliven {

// ---- hashing ----

// (SHA-256 in hexadecimal is application/ids.h's sha256_hex.)
// The raw 32-byte HMAC-SHA256 of data under key.
std::string hmac_sha256(std::string_view key, std::string_view data);

// ---- the signing core ----

struct SigV4Parts {
  std::string method;
  std::string path;   // as the URL serialises it
  std::string query;  // as the URL holds it, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in signing order
  std::string payload_hash;
  std::string date_time;  // "%Y%m%dT%H%M%SZ"
  std::string region;
  std::string service;
};

struct SigV4Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "a;b;c"
  std::string credential_scope;
  std::string signature;       // 64 lower-case hex characters
};

// The raw signing key of the standard chain: "AWS4" + secret over date, region, service, "aws4_request".
std::string sigv4_signing_key(std::string_view secret, std::string_view date, std::string_view region,
                              std::string_view service);
SigV4Signature sigv4_sign(const SigV4Parts& parts, std::string_view secret);

// ---- Polly ----

// UTC texts of a time in ms since the epoch: "20150830T123600Z" and "20150830".
std::string amz_date_time(std::int64_t time_ms);
// A query value as Signature Version 4 encodes it: A-Z a-z 0-9 "-" "_" "." "~" kept, every other byte
// %XX in upper case (a space is %20, never "+"). The service re-encodes what it receives this way before it
// checks the signature, so a URL built with it is signed exactly as it is read.
std::string sigv4_query_encode(std::string_view text);

// The request with Content-Type, x-amz-date, Authorization and (for a non-empty token) x-amz-security-token.
Result<HttpRequest> sign_polly_request(std::string_view method, const HttpsUrl& url, std::string body,
                                       const SecretMaterial& material, std::string_view region, std::int64_t time_ms);

}  // namespace taliven
