// Signature Version 4: the published vectors through the signing core, RFC 4231's HMAC cases, and the Polly
// request's own choices.
#include "infrastructure/provider/polly_signing.h"

#include <gtest/gtest.h>

#include "application/ids.h"

namespace taliven {
namespace {

// Pins the signing code to literal expected strings at three levels: hmac_sha256 alone, sigv4_sign
// and sigv4_signing_key on hand-filled parts, and sign_polly_request, which turns a URL, body and
// secret into a finished request or an error. A fixed clock value makes the dated signatures
// repeatable. In PollyRequests, later checks lean on earlier results: the paged request is held
// against the core's own signature, and the messy tokens against the clean one.
std::string hex(std::string_view bytes) { return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()); }

std::string unhex(std::string_view text) {
  std::string out;
  // Takes two digits per byte, so "0b10" gives the bytes 11 and 16. An odd last digit is dropped
  // by the loop condition.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// 2026-01-02T03:04:05Z
constexpr std::int64_t kFixedTime = 1767323045000;

TEST(PollySigning, PublishedVectors) {
  SigV4Parts vanilla;
  vanilla.method = "GET";
  vanilla.path = "/";
  vanilla.headers = {{"host", "example.amazonaws.com"}, {"x-amz-date", "20150830T123600Z"}};
  // The request has no body, so the payload hash is that of the empty text.
  vanilla.payload_hash = sha256_hex("");
  vanilla.date_time = "20150830T123600Z";
  vanilla.region = "us-east-1";
  vanilla.service = "service";
  auto signature = sigv4_sign(vanilla, kExampleSecret);
  EXPECT_EQ(signature.signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  EXPECT_EQ(signature.signed_headers, "host;x-amz-date");
  // The scope takes only the day from date_time: 20150830T123600Z gives 20150830.
  EXPECT_EQ(signature.credential_scope, "20150830/us-east-1/service/aws4_request");

  // Header values are signed trimmed, each inner run of spaces as one ("get-header-value-trim").
  SigV4Parts trim = vanilla;
  trim.headers = {{"host", "example.amazonaws.com"}, {"my-header1", " value1"}, {"my-header2", " \"a   b   c\""},
                  {"x-amz-date", "20150830T123600Z"}};
  auto trimmed = sigv4_sign(trim, kExampleSecret);
  // Checked before the signature because a wrong canonical text can be read, while a wrong
  // signature only says that something differs. The empty line after the path is the empty query.
  EXPECT_EQ(trimmed.canonical_request,
            "GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value1\nmy-header2:\"a b c\"\n"
            "x-amz-date:20150830T123600Z\n\nhost;my-header1;my-header2;x-amz-date\n" + sha256_hex(""));
  EXPECT_EQ(trimmed.signature, "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736");

  // The key depends on the secret, day, region and service but on no request, so it can be checked
  // by itself. It comes back as raw bytes, hence hex.
  EXPECT_EQ(hex(sigv4_signing_key(kExampleSecret, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(PollySigning, HmacOfRfc4231) {
  struct Case {
    std::string key, data;
    const char* mac;
  };
  // The keys fall on both sides of SHA-256's 64-byte block: 4, 20 and 25 bytes are used as they
  // are, 131 bytes must be hashed first.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac) << c.data;
}

// Dereferences the result unchecked, so it is only for literals known to parse.
HttpsUrl url_of(const char* text) { return *parse_https_url(text); }

std::string header(const HttpRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

TEST(PollySigning, PollyRequests) {
  // The three secrets differ in the token alone: absent, present, and present but empty.
  const SecretMaterial plain{"AKID", "polly-secret/K+1", std::nullopt};
  const SecretMaterial with_token{"AKID", "polly-secret/K+1", "tok/en=="};
  const SecretMaterial empty_token{"AKID", "polly-secret/K+1", ""};

  // A GET probe: Content-Type signed too, the empty body's hash; golden signature from the algorithm by hand.
  auto probe = sign_polly_request("GET", url_of("https://polly.us-east-1.amazonaws.com/v1/voices"), "", plain,
                                  "us-east-1", kFixedTime);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->method, "GET");
  EXPECT_EQ(probe->url, "https://polly.us-east-1.amazonaws.com/v1/voices");
  // Host is not among the three headers although the signature covers it, so the Host sent must be
  // the one in the URL.
  ASSERT_EQ(probe->headers.size(), 3u);
  EXPECT_EQ(probe->headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(probe->headers[1], (std::pair<std::string, std::string>{"x-amz-date", "20260102T030405Z"}));
  EXPECT_EQ(probe->headers[2].second,
            "AWS4-HMAC-SHA256 Credential=AKID/20260102/us-east-1/polly/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=e1dfc0d52a7bd9ea276998ceff6c04ab1f02faf44d17cd44cbb03e914de74b55");
  EXPECT_EQ(probe->body, "");

  // The canonical request has an empty line after the headers, and a continuation query as the URL holds it.
  SigV4Parts parts;
  parts.method = "GET";
  parts.path = "/v1/voices";
  // The escapes must enter the canonical request untouched: encoding them again would turn %2B
  // into %252B and change the signature.
  parts.query = "NextToken=a%2Bb%2F%3D";
  parts.headers = {{"content-type", "application/json"}, {"host", "polly.us-east-1.amazonaws.com"},
                   {"x-amz-date", "20260102T030405Z"}};
  parts.payload_hash = sha256_hex("");
  parts.date_time = "20260102T030405Z";
  parts.region = "us-east-1";
  parts.service = "polly";
  auto core = sigv4_sign(parts, "polly-secret/K+1");
  EXPECT_EQ(core.canonical_request,
            "GET\n/v1/voices\nNextToken=a%2Bb%2F%3D\ncontent-type:application/json\nhost:polly.us-east-1.amazonaws.com\n"
            "x-amz-date:20260102T030405Z\n\ncontent-type;host;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto paged = sign_polly_request("GET", url_of("https://polly.us-east-1.amazonaws.com/v1/voices?NextToken=a%2Bb%2F%3D"),
                                  "", plain, "us-east-1", kFixedTime);
  ASSERT_TRUE(paged);
  // Equal signatures show that the request builder feeds the core the same path, query, headers
  // and payload hash as the parts filled in by hand.
  EXPECT_NE(header(*paged, "Authorization").find("Signature=" + core.signature), std::string::npos);

  // A token is signed and sent; an empty one is neither.
  auto tokened = sign_polly_request("POST", url_of("https://polly.us-east-1.amazonaws.com/v1/speech"), "{\"a\":1}",
                                    with_token, "us-east-1", kFixedTime);
  ASSERT_TRUE(tokened);
  EXPECT_NE(header(*tokened, "Authorization").find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token,"),
            std::string::npos);
  EXPECT_EQ(header(*tokened, "x-amz-security-token"), "tok/en==");
  EXPECT_EQ(tokened->body, "{\"a\":1}");
  auto untokened = sign_polly_request("POST", url_of("https://polly.us-east-1.amazonaws.com/v1/speech"), "{\"a\":1}",
                                      empty_token, "us-east-1", kFixedTime);
  ASSERT_TRUE(untokened);
  // The comma after x-amz-date does the work here: without it the text would also match a list
  // that goes on with x-amz-security-token.
  EXPECT_NE(header(*untokened, "Authorization").find("SignedHeaders=content-type;host;x-amz-date,"), std::string::npos);
  EXPECT_EQ(header(*untokened, "x-amz-security-token"), "<none>");

  // A token with stray spaces is signed as the service reads it: the same signature as the clean token.
  for (const char* spaced : {"  tok/en==", "tok/en==  ", " tok/en== "}) {
    auto messy = sign_polly_request("POST", url_of("https://polly.us-east-1.amazonaws.com/v1/speech"), "{\"a\":1}",
                                    {"AKID", "polly-secret/K+1", std::string(spaced)}, "us-east-1", kFixedTime);
    ASSERT_TRUE(messy);
    // The whole header value is compared, so the scope and the signed header list must match along
    // with the signature.
    EXPECT_EQ(header(*messy, "Authorization"), header(*tokened, "Authorization")) << '"' << spaced << '"';
  }
  // Copies the earlier parts and appends the token header, which keeps the names in sorted order.
  // Inner runs of two and three spaces must each shrink to one.
  SigV4Parts doubled = parts;
  doubled.headers.emplace_back("x-amz-security-token", "a  b   c");
  EXPECT_NE(sigv4_sign(doubled, "polly-secret/K+1").canonical_request.find("\nx-amz-security-token:a b c\n"),
            std::string::npos);

  // No secret: nothing is built.
  auto refused = sign_polly_request("GET", url_of("https://polly.us-east-1.amazonaws.com/v1/voices"), "",
                                    {"AKID", std::nullopt, std::nullopt}, "us-east-1", kFixedTime);
  // An assertion rather than an expectation, because the next line reads the error, which exists
  // only when the call was refused.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().safe_details->at("field"), "secret");
}

TEST(PollySigning, DateTexts) {
  EXPECT_EQ(amz_date_time(kFixedTime), "20260102T030405Z");
  // Milliseconds are cut off, not rounded: 999 ms later is still second 05.
  EXPECT_EQ(amz_date_time(kFixedTime + 999), "20260102T030405Z");
  // Times before the epoch must round down. Plain integer division of -1 by 1000 gives 0, which
  // would print as 19700101T000000Z.
  EXPECT_EQ(amz_date_time(-1), "19691231T235959Z");
}

}  // namespace
}  // namespace taliven
