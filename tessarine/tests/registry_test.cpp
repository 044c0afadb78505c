// The model registry against a loopback HTTPS server trusted through a test CA: the cap, the digest and the
// signature checks with what they leave on disk, the cached copy, unsafe file names and redirects, and the proxy
// taken from the environment.
#include "tessarine/registry.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>

#include "support/https_server.h"
#include "support/temp_dir.h"

namespace tessarine {
namespace {

using testing::TempDir;

using test::sha256_hex;

// Binary mode keeps the bytes unchanged for comparison. A file that cannot be opened reads as an
// empty string, so a missing file shows up as a content mismatch and not as an exception.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The proxy variables cleared for the test and put back afterwards.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : kNames) {
      // The value is copied into a string before the variable is unset, because the pointer from
      // getenv need not stay valid afterwards. Variables that were not set are not recorded.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  // Everything is unset first, so a variable that only the test introduced disappears; then the
  // recorded ones get their old values back.
  ~ProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  // Both spellings are listed because environment names are case-sensitive on POSIX systems. A
  // variable passed to set() has to be in this list, or it would outlive the test.
  static constexpr const char* kNames[] = {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy", "NO_PROXY", "no_proxy"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

class Registry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_dir = new TempDir();
    ca = new test::TestCa(ca_dir->path());
  }
  static void TearDownTestSuite() {
    delete ca;
    delete ca_dir;
  }
  RegistryClient client() const { return RegistryClient{ca->ca_file, key.public_key()}; }
  // Each call writes to the same target, so a file left by an earlier successful call acts as the
  // cached copy for the next one. Tests that need a real download must start without that file.
  std::expected<void, DownloadError> fetch(const std::string& path, const std::string& sha,
                                           std::optional<std::string> signature, std::uint64_t cap = kMaxModelBytes) {
    return fetch_verified_model(client(), server.url(path), sha, signature, target, cap);
  }
  bool nothing_written() const {
    return !std::filesystem::exists(target) && !std::filesystem::exists(partial_path_for(target));
  }

  static inline TempDir* ca_dir = nullptr;
  static inline test::TestCa* ca = nullptr;
  // Declared before the server so that the variables are cleared before it starts and restored
  // after it has been destroyed.
  ProxyEnvironment proxies;
  TempDir dir;
  test::HttpsServer server{*ca};
  // client() hands out this key's public half, so signatures made with it verify, while those of a
  // second MinisignKey do not.
  test::MinisignKey key;
  // 1005 bytes long; the cap cases depend on this size.
  const std::string body = std::string(1000, 'm') + "model";
  std::filesystem::path target = dir / "cache/seg/model.onnx";
};

TEST(RegistryParts, CapsAndPartialNames) {
  // The cap is twice the listed size, limited to kMaxModelBytes: 1000 gives 2000, while 600000000
  // doubled is cut to the limit. A size of zero or no size gives the limit itself.
  const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> caps = {
      {600000000, kMaxModelBytes}, {1000, 2000}, {0, kMaxModelBytes}, {std::nullopt, kMaxModelBytes},
      {kMaxModelBytes / 2, kMaxModelBytes}};
  for (const auto& [size, cap] : caps) EXPECT_EQ(model_size_cap(ModelEntry{"", "", "m", std::nullopt, size}), cap);
  EXPECT_EQ(partial_path_for("/c/seg/model.onnx"), std::filesystem::path("/c/seg/.model.onnx.partial"));
  // The byte 0xff is not valid UTF-8, so the partial name falls back to a fixed one instead of
  // being derived from the file name.
  EXPECT_EQ(partial_path_for("/c/seg/\xff.onnx"), std::filesystem::path("/c/seg/.model.partial"));

  ModelRegistry empty;
  EXPECT_EQ(resolve_model_path(empty, "powerset_int8").error(),
            RegistryError{RegistryError::ModelNotFound{"powerset_int8"}});
}

TEST_F(Registry, DownloadsOnceAndKeepsTheCachedCopy) {
  server.route("/m", {200, {}, body});
  ASSERT_TRUE(fetch("/m", sha256_hex(body), key.sign(body)).has_value());
  EXPECT_EQ(read_file(target), body);
  EXPECT_FALSE(std::filesystem::exists(partial_path_for(target)));
  // A newer file at the address does not replace a copy that still matches its digest.
  server.route("/m", {200, {}, "newer"});
  // The request count stays at 1 after this call, so the copy on disk is checked against the
  // digest before the server is contacted.
  ASSERT_TRUE(fetch("/m", sha256_hex(body), key.sign(body)).has_value());
  EXPECT_EQ(server.requests("/m"), 1);
  EXPECT_EQ(read_file(target), body);
  // A stale copy is downloaded anew.
  ASSERT_TRUE(fetch("/m", sha256_hex("newer"), std::nullopt).has_value());
  EXPECT_EQ(read_file(target), "newer");
  EXPECT_EQ(server.requests("/m"), 2);
}

TEST_F(Registry, FailuresLeaveNoPartialFileAndNoTarget) {
  server.route("/m", {200, {}, body});
  const std::filesystem::path partial = partial_path_for(target);
  struct Case {
    const char* name;
    std::string sha;
    // Without a value no signature is required: the last fetch of this test succeeds on its digest
    // and size alone.
    std::optional<std::string> signature;
    std::uint64_t cap;
    // TooLarge names the partial file, the one being written when the cap is hit; the digest and
    // signature errors name the final target.
    DownloadError expected;
  };
  test::MinisignKey other;
  const std::vector<Case> cases = {
      {"one byte past the cap", sha256_hex(body), std::nullopt, body.size() - 1,
       DownloadError{DownloadError::TooLarge{partial, body.size() - 1}}},
      {"digest mismatch", std::string(64, 'a'), std::nullopt, kMaxModelBytes,
       DownloadError{DownloadError::ChecksumMismatch{target, std::string(64, 'a'), sha256_hex(body)}}},
      {"signature of other bytes", sha256_hex(body), key.sign("other"), kMaxModelBytes,
       DownloadError{DownloadError::SignatureInvalid{target, SignatureError{SignatureError::VerificationFailed{"signature mismatch"}}}}},
      {"a changed trusted comment", sha256_hex(body),
       [&] {
         // The replacement has the same 11 characters in length and changes one digit of the
         // timestamp. The signature over the file still holds, so the failure must come from the
         // separate check of the trusted comment.
         std::string s = key.sign(body);
         return s.replace(s.find("timestamp:1"), 11, "timestamp:2");
       }(),
       kMaxModelBytes,
       DownloadError{DownloadError::SignatureInvalid{target, SignatureError{SignatureError::VerificationFailed{"trusted comment mismatch"}}}}},
      {"another signer", sha256_hex(body), other.sign(body), kMaxModelBytes,
       DownloadError{DownloadError::SignatureInvalid{target, SignatureError{SignatureError::VerificationFailed{"signature mismatch"}}}}},
      {"a signature that is not one", sha256_hex(body), std::string("untrusted comment: x\n!!!\n"), kMaxModelBytes,
       DownloadError{DownloadError::SignatureInvalid{target, SignatureError{SignatureError::BadSignature{"invalid signature"}}}}},
  };
  // The cases share one target, so each must leave the disk empty; a file left behind would be
  // present when the next case starts.
  for (const Case& c : cases) {
    auto got = fetch("/m", c.sha, c.signature, c.cap);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.expected) << c.name << ": " << got.error().debug();
    EXPECT_TRUE(nothing_written()) << c.name;
  }
  // Exactly at the cap is accepted.
  ASSERT_TRUE(fetch("/m", sha256_hex(body), std::nullopt, body.size()).has_value());
}

TEST_F(Registry, RefusedBeforeAnyRequest) {
  server.route("/m", {200, {}, body});
  EXPECT_EQ(fetch_verified_model(client(), "http://127.0.0.1/m", sha256_hex(body), std::nullopt, target, 10).error(),
            DownloadError{DownloadError::InsecureScheme{"http://127.0.0.1/m"}});
  // The refusal comes before even the target's directory is created.
  EXPECT_FALSE(std::filesystem::exists(target.parent_path()));
  // Capital letters in the scheme are fine.
  std::string upper = server.url("/m");
  upper.replace(0, 5, "HTTPS");
  EXPECT_TRUE(fetch_verified_model(client(), upper, sha256_hex(body), std::nullopt, target, kMaxModelBytes).has_value());
  // Removed so that the call with the unusable key starts without a cached copy.
  std::filesystem::remove(target);

  RegistryClient no_key = client();
  no_key.public_key = "";
  // The cap of 10 in the call below is smaller than the 1005-byte body, so a download would have
  // ended in TooLarge. Getting BadPublicKey instead shows that the key is parsed first.
  const DownloadError bad_key{
      DownloadError::SignatureInvalid{target, SignatureError{SignatureError::BadPublicKey{"invalid public key"}}}};
  EXPECT_EQ(fetch_verified_model(no_key, server.url("/m"), sha256_hex(body), key.sign(body), target, 10).error(), bad_key);

  ModelRegistry registry;
  registry.cache_dir = dir / "cache";
  registry.client = client();
  // Names are refused by their form and not by where they would lead: "a/./b" would stay inside
  // the cache and is still an error. Each refusal arrives as an Io error wrapped in
  // RegistryError::Download.
  for (const char* file : {"../x", "/etc/x", "a/../../x", "a/./b", "a//b", "a\\b", ""}) {
    registry.models["m"] = ModelEntry{server.url("/m"), sha256_hex(body), file, std::nullopt, std::nullopt};
    auto got = resolve_model_path(registry, "m");
    ASSERT_FALSE(got.has_value()) << file;
    auto* download = std::get_if<RegistryError::Download>(&got.error().value);
    ASSERT_NE(download, nullptr) << file;
    EXPECT_TRUE(std::holds_alternative<DownloadError::Io>(download->error.value)) << file;
  }
  EXPECT_EQ(server.requests("/m"), 1);  // only the capital-letter fetch above
  // This is where "../x" would have landed relative to the cache directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));

  // The listed size of 1000 is below the real 1005 bytes, yet the fetch passes because the cap is
  // double the listed size, 2000. Plain subdirectories are allowed and are created as needed.
  registry.models["m"] = ModelEntry{server.url("/m"), sha256_hex(body), "sub/dir/m.onnx", key.sign(body), 1000};
  auto got = resolve_model_path(registry, "m");
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(*got, dir / "cache/sub/dir/m.onnx");
}

TEST_F(Registry, RedirectsOnlyToHttps) {
  server.route("/m", {200, {}, body});
  server.route("/to-https", {302, {{"Location", server.url("/m")}}, ""});
  server.route("/to-http", {302, {{"Location", "http://127.0.0.1:" + std::to_string(server.port()) + "/m"}}, ""});
  // The refused redirect is tried first, while no file exists; after a successful fetch the cached
  // copy would answer without following any redirect.
  auto refused = fetch("/to-http", sha256_hex(body), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(std::holds_alternative<DownloadError::Network>(refused.error().value)) << refused.error().debug();
  EXPECT_TRUE(nothing_written());
  EXPECT_TRUE(fetch("/to-https", sha256_hex(body), std::nullopt).has_value());
}

TEST_F(Registry, ProxyOrderAndNoProxy) {
  server.route("/m", {200, {}, body});
  test::RecordingProxy first, second;
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1";
  // A value that does not parse is passed over; ALL_PROXY comes before HTTPS_PROXY.
  proxies.set("ALL_PROXY", "http://[::1");
  proxies.set("all_proxy", first.address());
  proxies.set("HTTPS_PROXY", second.address());
  auto through = fetch("/m", sha256_hex(body), std::nullopt);
  ASSERT_FALSE(through.has_value());
  EXPECT_TRUE(std::holds_alternative<DownloadError::Network>(through.error().value));
  // The recorded line shows that the lower-case all_proxy was used once the upper-case value
  // failed to parse. The failed fetch tries neither the second proxy nor a direct connection.
  EXPECT_EQ(first.first_lines(), std::vector<std::string>{connect});
  EXPECT_TRUE(second.first_lines().empty());
  EXPECT_TRUE(nothing_written());

  // The proxy variables stay set, so the exemption for this host has to win over them. The counts
  // below confirm it: no further line at the first proxy and one request at the server.
  proxies.set("no_proxy", "127.0.0.1");
  EXPECT_TRUE(fetch("/m", sha256_hex(body), std::nullopt).has_value());
  EXPECT_EQ(first.first_lines().size(), 1u);
  EXPECT_EQ(server.requests("/m"), 1);
}

}  // namespace
}  // namespace tessarine
