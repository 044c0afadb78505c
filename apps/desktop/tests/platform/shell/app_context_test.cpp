// The application context: its policy text, its window and scope values, the parsers of its built-in
// values, and the embedded page with the script hash that the policy allows.
#include "platform/shell/app_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>

#include "platform/shell/embedded_assets.h"

namespace taliven {
namespace {

TEST(AppContext, PolicyPutsTheAssetOriginAndTheHashInPlace) {
  AppContext c = build_app_context();
  ASSERT_TRUE(c.fault.empty()) << c.fault;
  const std::string hash = c.index_script_hash;
  const std::string o = "http://127.0.0.1:40123";
  EXPECT_EQ(content_security_policy_text(c, o, true),
            "default-src 'self'; img-src 'self' data: asset: " + o + "; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' " + hash + "; connect-src 'self'; media-src 'self' blob: asset: " + o +
            "; font-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'self'; form-action 'self'");
  // Other page files carry no hash; serve mode's policy has no separate asset origin.
  EXPECT_EQ(content_security_policy_text(c, o, false).find("sha256-"), std::string::npos);
  EXPECT_EQ(c.content_security_policy.find("{asset-origin}"), std::string::npos);
  EXPECT_NE(c.content_security_policy.find("media-src 'self' blob: asset:;"), std::string::npos);
}

TEST(AppContext, WindowIdentityAndScope) {
  AppContext c = build_app_context();
  EXPECT_EQ(c.product_name, "Taliven");
  EXPECT_EQ(c.identifier, "com.brimcote.taliven");
  EXPECT_EQ(c.version.major, 1u);
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Taliven");
  EXPECT_EQ(c.window.width, 1440);
  EXPECT_EQ(c.window.height, 900);
  EXPECT_EQ(c.window.min_width, 900);
  EXPECT_EQ(c.window.min_height, 620);
  EXPECT_FALSE(c.window.developer_tools);
  EXPECT_EQ(c.dev_server.port, 1420);
  EXPECT_EQ(c.default_window_icon_rgba.size(), 4096u);
  EXPECT_EQ(c.asset_denied,
            (std::vector<std::string>{"$APPDATA/TalivenData/**/*credential*", "$APPDATA/TalivenData/**/*.sqlite3"}));
  EXPECT_EQ(c.asset_allowed.size(), 8u);  // four formats in each of the two folders
  AppContext threaded = build_app_context_on_thread();
  EXPECT_EQ(threaded.content_security_policy, c.content_security_policy);
}

TEST(AppContext, FirstWindowSizeFitsTheWorkArea) {
  const WindowConfig window = build_app_context().window;  // 1440x900, at least 900x620
  struct Case {
    const char* name;
    WindowSize work_area;
    WindowSize expected;
  };
  const Case cases[] = {
      {"a large screen", {1920, 1050}, {1440, 900}},
      {"exactly the configured size", {1440, 900}, {1440, 900}},
      {"a laptop screen below its panel", {1366, 736}, {1366, 736}},
      {"only too short", {1600, 800}, {1440, 800}},
      {"only too narrow", {1280, 1024}, {1280, 900}},
      {"smaller than the minimum", {800, 600}, {900, 620}},
      {"no work area known", {0, 0}, {1440, 900}},
      {"one side unknown", {1024, -1}, {1024, 900}},
  };
  for (const auto& c : cases) {
    const WindowSize got = window_first_size(window, c.work_area);
    EXPECT_EQ(got.width, c.expected.width) << c.name;
    EXPECT_EQ(got.height, c.expected.height) << c.name;
  }
}

TEST(AppContext, ParsersOfBuiltInValues) {
  struct VersionCase {
    const char* text;
    bool ok;
  };
  for (const auto& c : {VersionCase{"1.0.0", true}, VersionCase{"10.20.30", true}, VersionCase{"1.0", false},
                        VersionCase{"1.0.0.0", false}, VersionCase{"01.0.0", false}, VersionCase{"1.a.0", false},
                        VersionCase{"", false}}) {
    EXPECT_EQ(parse_semantic_version(c.text).has_value(), c.ok) << c.text;
  }
  struct AddressCase {
    const char* text;
    bool ok;
  };
  for (const auto& c : {AddressCase{"http://127.0.0.1:1420/", true}, AddressCase{"http://localhost:1420/x", true},
                        AddressCase{"http://10.0.0.1:1420/", false}, AddressCase{"http://127.0.0.1:0/", false},
                        AddressCase{"http://127.0.0.1:99999/", false}, AddressCase{"https://127.0.0.1:1420/", false},
                        AddressCase{"http://127.0.0.1/", false}}) {
    EXPECT_EQ(parse_dev_server_address(c.text).has_value(), c.ok) << c.text;
  }
}

std::string hash_source_of(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

TEST(EmbeddedAssets, EveryFileDecompressesAndTheHashCoversThePageScript) {
  for (const auto& asset : embedded_assets()) {
    auto bytes = embedded_asset_bytes(asset);
    ASSERT_TRUE(bytes) << asset.path;
    EXPECT_EQ(bytes->size(), asset.size) << asset.path;
  }
  auto index = embedded_page_asset("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("id=\"root\""), std::string::npos);
  EXPECT_FALSE(embedded_page_asset("/missing.js"));
  EXPECT_EQ(embedded_index_script_hash().size(), 53u);

  // The built page names its script file; the hash is that file's, so a stray inline script never matches.
  std::smatch script;
  if (std::regex_search(index->body, script, std::regex("<script[^>]*src=\"([^\"]+)\""))) {
    auto file = embedded_page_asset(script[1].str());
    ASSERT_TRUE(file) << script[1].str();
    EXPECT_EQ(embedded_index_script_hash(), hash_source_of(file->body));
  } else {
    EXPECT_TRUE(embedded_page_is_stand_in());
  }
}

}  // namespace
}  // namespace taliven
