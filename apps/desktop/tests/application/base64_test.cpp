// Base64: the test vectors of RFC 4648 section 10 both ways, and the texts the strict decoder refuses.
#include "application/base64.h"

#include <gtest/gtest.h>

namespace taliven {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), std::optional<std::string>(plain)) << encoded;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, NonCanonicalTextsAreRefused) {
  const char* cases[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "Zm9v\n",    // white space
      "Zm 9v",     // white space inside
      "Zg==Zm9v",  // padding inside
      "Z=g=",      // "=" inside a group
      "Zm9v====",  // a group of padding only
      "Zm9*",      // outside the alphabet
      "Zm9-",      // the URL-safe alphabet
  };
  for (const char* text : cases) EXPECT_FALSE(base64_decode(text)) << text;
}

}  // namespace
}  // namespace taliven
