// The provider connections end to end: the test harness in serve mode against the real Secret Service (run
// through tools/secret-service/run-with-secret-service.sh), every provider host on the loopback fake.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "application/temp_folder.h"
#include "infrastructure/provider/https_fake.h"
#include "ipc/dispatcher_serve_client.h"
#include "providers/provider_command_fixture.h"

namespace taliven::testing {
namespace {

bool secret_service_running() { return std::getenv("TALIVEN_TEST_SECRET_SERVICE") != nullptr; }

// Returns what the command printed, untrimmed. Its exit status is dropped and a pipe that fails to
// open gives "", so a failed lookup shows up as text that does not match.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The "user" attribute of every item the application keeps in the keyring.
std::vector<std::string> keyring_users() {
  // popen reads standard output alone; 2>&1 joins the error stream to it, so the attribute lines
  // are found whichever stream the tool prints them on.
  std::string listing = run("secret-tool search --all service com.brimcote.taliven 2>&1");
  std::vector<std::string> users;
  static const std::regex kUser(R"(attribute\.user = (\S+))");
  // The iterator refers to both the listing and the regex, so both must outlive the loop; a
  // temporary string here would dangle.
  for (std::sregex_iterator it(listing.begin(), listing.end(), kUser), end; it != end; ++it) users.push_back((*it)[1]);
  return users;
}

std::string keyring_secret(const std::string& user) {
  // The user goes between single quotes for the shell, so it must hold none itself.
  return run("secret-tool lookup service com.brimcote.taliven user '" + user + "' target '" + user +
             ".com.brimcote.taliven'");
}

// Every byte under a folder, file by file.
std::string all_bytes(const std::filesystem::path& root) {
  std::string bytes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) bytes += read_text(entry.path());
  }
  return bytes;
}

// The fields must already be a whole JSON object, as they are inserted unescaped: {"a":1} becomes
// {"request":{"a":1}}.
std::string request_of(const std::string& fields) { return R"({"request":)" + fields + "}"; }

TEST(ProviderServe, ConnectionsKeepTheirSecretsOnlyInTheSecretService) {
  if (!secret_service_running()) GTEST_SKIP() << "run through tools/secret-service/run-with-secret-service.sh";
  // The folder and the fake are declared before the program, so they are destroyed after it and
  // outlast its use of them.
  TempFolder home;
  FakeHttpsServer fake(shared_test_ca());
  ProgramOptions options;
  options.extra_arguments = provider_harness_arguments(fake);
  ServedProgram program(home.path(), options);
  ASSERT_NE(program.port(), 0) << program.banner();

  struct Case {
    const char* provider;
    std::string request;
    std::string probe;
    std::string material;
  };
  // The material is compared with the keyring as text, so the order of the keys and the written
  // nulls are part of what is checked.
  const Case cases[] = {
      {"azure", azure_connect(), azure_probe(), R"({"credential":"azure-key-1","secret":null,"sessionToken":null})"},
      {"google", google_connect(), google_probe(), R"({"credential":"google-key-1","secret":null,"sessionToken":null})"},
      {"ibm", ibm_connect(), ibm_probe(), R"({"credential":"ibm-key-1","secret":null,"sessionToken":null})"},
      {"openai", openai_connect(), openai_probe(), R"({"credential":"sk-openai-1","secret":null,"sessionToken":null})"},
      {"amazon", amazon_connect(), amazon_probe(),
       R"({"credential":"AKID","secret":"polly-secret/K+1","sessionToken":null})"},
  };
  for (const auto& c : cases) {
    auto answer = program.post("connect_provider", request_of(c.request));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(answer.body.starts_with(std::string(R"({"id":")") + c.provider + R"(","provider":")" + c.provider))
        << answer.body;
    EXPECT_NE(answer.body.find("\"credentialHint\":\"\u2022\u2022\u2022\u2022\""), std::string::npos);
    EXPECT_EQ(fake.requests().back(), c.probe) << c.provider;
  }
  auto users = keyring_users();
  // One item for each provider. The count covers the whole keyring listing, so an item left from
  // an earlier run would break it.
  ASSERT_EQ(users.size(), 5u);
  for (const auto& c : cases) {
    // The search goes by prefix because what follows the second colon is not known to the test.
    auto user = std::find_if(users.begin(), users.end(), [&](const std::string& u) {
      return u.starts_with(std::string("provider:") + c.provider + ":");
    });
    ASSERT_NE(user, users.end()) << c.provider;
    EXPECT_EQ(keyring_secret(*user), c.material) << c.provider;
  }

  // Reconnecting replaces the provider's item; a rejected credential changes nothing.
  ASSERT_EQ(program.post("connect_provider", request_of(google_connect())).status, 200);
  EXPECT_EQ(keyring_users().size(), 5u);
  // Queued before the post, so that the probe of the next connect is the request that receives the
  // 401.
  fake.push({.status = 401});
  auto rejected = program.post("connect_provider", request_of(R"({"provider":"google","credential":"wrong","acknowledged":true})"));
  EXPECT_EQ(rejected.status, 400);
  EXPECT_NE(rejected.body.find("provider_authentication_failed"), std::string::npos);
  EXPECT_EQ(keyring_users().size(), 5u);

  // No secret in the data root (database, its journal and every file) nor in anything the program printed.
  program.stop();
  std::string stored = all_bytes(home.path()) + program.standard_output() + program.standard_error();
  // "wrong" is the credential refused above. It is a plain word, so a message of the program that
  // used it would fail this check too.
  for (const char* secret : {"azure-key-1", "google-key-1", "ibm-key-1", "sk-openai-1", "polly-secret/K+1", "wrong"}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }
}

TEST(ProviderServe, WithoutASecretServiceNothingIsStored) {
  TempFolder home;
  FakeHttpsServer fake(shared_test_ca());
  ProgramOptions options;
  options.extra_arguments = provider_harness_arguments(fake);
  // The bus address leads to no socket, so the vault is out of reach even when the tests run
  // beside a real Secret Service. That is why this test needs no skip.
  options.environment = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  ServedProgram program(home.path(), options);
  ASSERT_NE(program.port(), 0) << program.banner();
  auto answer = program.post("connect_provider", request_of(azure_connect()));
  EXPECT_EQ(answer.status, 400);
  EXPECT_NE(answer.body.find("\"code\":\"credential_vault_unavailable\""), std::string::npos) << answer.body;
  EXPECT_EQ(fake.request_count(), 1u);  // the probe went first
  auto snapshot = program.post("bootstrap_app", "");
  // A null region and connected false show that the failed connect left the Azure entry
  // unconnected, although its probe had been sent.
  EXPECT_NE(snapshot.body.find(R"("id":"azure","provider":"azure","label":"Azure AI Speech","region":null,"connected":false)"),
            std::string::npos)
      << snapshot.body.substr(0, 400);
}

}  // namespace
}  // namespace taliven::testing
