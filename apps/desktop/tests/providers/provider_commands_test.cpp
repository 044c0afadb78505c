// connect_provider, test_provider and disconnect_provider over the in-process shell, with the in-memory vault
// and every provider host on the loopback fake.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "providers/provider_command_fixture.h"

namespace taliven::testing {
namespace {

using namespace std::chrono_literals;

std::string without_tested_at(const std::string& json) {
  static const std::regex kTime(R"re("lastTestedAt":[0-9]+)re");
  return std::regex_replace(json, kTime, "\"lastTestedAt\":T");
}

class ProviderCommands : public ProviderCommandFixture {
 protected:
  std::int64_t vault_entries() { return static_cast<std::int64_t>(vault->entry_count()); }
  std::optional<std::string> reference_of(const std::string& provider) {
    return text("SELECT credential_reference FROM engine_profiles WHERE id = ?1", {provider});
  }
  void cache_row(const std::string& provider) {
    exec("INSERT OR REPLACE INTO provider_voice_cache(provider_id, voices_json, expires_at, updated_at) VALUES ('" +
         provider + "', '[]', 9999999999999, 1)");
  }
  std::int64_t cache_rows(const std::string& provider) {
    return scalar("SELECT COUNT(*) FROM provider_voice_cache WHERE provider_id = ?1", {provider});
  }
};

TEST_F(ProviderCommands, RefusalsComeInTheirOrderBeforeAnyRequest) {
  struct Case {
    std::string request;
    const char* field;
  };
  const Case cases[] = {
      {R"({"provider":"Azure","credential":"k","region":"eastus","acknowledged":true})", "provider"},
      {R"({"provider":"azure","credential":"","region":"eastus","acknowledged":false})", "acknowledged"},
      {R"({"provider":"azure","credential":"k\n","region":"eastus","acknowledged":true})", "credential"},
      {R"({"provider":"amazon","credential":"AKID","region":"us-east-1","acknowledged":true})", "secret"},
      {R"({"provider":"amazon","credential":"AKID","secret":" \t","region":"us-east-1","acknowledged":true})", "secret"},
      {R"({"provider":"azure","credential":"k","sessionToken":"","region":"eastus","acknowledged":true})", "session_token"},
      {R"({"provider":"azure","credential":"k","endpoint":"https://myvoice.cognitiveservices.azure.com","acknowledged":true})",
       "region"},
      {R"({"provider":"azure","credential":"k","region":"eastus","endpoint":"https://example.com","acknowledged":true})",
       "endpoint"},
      {R"({"provider":"amazon","credential":"AKID","secret":"s","region":"US","acknowledged":true})", "region"},
      {R"({"provider":"ibm","credential":"k","acknowledged":true})", "endpoint"},
      {R"({"provider":"google","credential":"k","routingProject":"a b","acknowledged":true})", "routing_project"},
      {R"({"provider":"google","credential":"k","routingProject":"p","acknowledged":true})", "provider_routing"},
      {R"({"provider":"openai","credential":"k","routingOrganization":"","acknowledged":true})", "routing_organization"},
  };
  for (const auto& c : cases) {
    CallAnswer a = connect(c.request);
    EXPECT_EQ(a.json, validation_json(c.field)) << c.request;
  }
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_EQ(vault_entries(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM engine_profiles"), 0);
}

TEST_F(ProviderCommands, EachProviderConnectsWithItsOwnProbe) {
  struct Case {
    std::string request;
    std::string probe;
    std::string answer;
  };
  const Case cases[] = {
      {azure_connect(), azure_probe(),
       R"({"id":"azure","provider":"azure","label":"Azure AI Speech","region":"eastus","connected":true,"lastTestedAt":T,"credentialHint":"\u2022\u2022\u2022\u2022","endpoint":null,"routingProject":null,"routingOrganization":null,"acknowledged":true})"},
      {google_connect(), google_probe(),
       R"({"id":"google","provider":"google","label":"Google Cloud Text-to-Speech","region":null,"connected":true,"lastTestedAt":T,"credentialHint":"\u2022\u2022\u2022\u2022","endpoint":null,"routingProject":null,"routingOrganization":null,"acknowledged":true})"},
      {ibm_connect(), ibm_probe(),
       R"({"id":"ibm","provider":"ibm","label":"IBM Watson Text to Speech","region":null,"connected":true,"lastTestedAt":T,"credentialHint":"\u2022\u2022\u2022\u2022","endpoint":"https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc","routingProject":null,"routingOrganization":null,"acknowledged":true})"},
      {openai_connect(), openai_probe(),
       R"({"id":"openai","provider":"openai","label":"OpenAI Text to Speech","region":null,"connected":true,"lastTestedAt":T,"credentialHint":"\u2022\u2022\u2022\u2022","endpoint":null,"routingProject":"proj_1","routingOrganization":"org-1","acknowledged":true})"},
      {amazon_connect(), amazon_probe(),
       R"({"id":"amazon","provider":"amazon","label":"Amazon Polly","region":"us-east-1","connected":true,"lastTestedAt":T,"credentialHint":"\u2022\u2022\u2022\u2022","endpoint":null,"routingProject":null,"routingOrganization":null,"acknowledged":true})"},
  };
  for (const auto& c : cases) {
    std::size_t before = fake.request_count();
    CallAnswer a = connect(c.request);
    ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
    std::string bullets = "\u2022\u2022\u2022\u2022";
    std::string expected = std::regex_replace(c.answer, std::regex(R"(\\u2022\\u2022\\u2022\\u2022)"), bullets);
    EXPECT_EQ(without_tested_at(a.json), expected);
    ASSERT_EQ(fake.request_count(), before + 1);
    EXPECT_EQ(fake.requests().back(), c.probe);
  }
  EXPECT_EQ(vault_entries(), 5);
  // The stored reference names the entry, which holds the compact material.
  auto reference = reference_of("openai");
  ASSERT_TRUE(reference);
  EXPECT_TRUE(std::regex_match(*reference, std::regex("provider:openai:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(vault->password_of(*reference), R"({"credential":"sk-openai-1","secret":null,"sessionToken":null})");
}

TEST_F(ProviderCommands, OpenAiSendsRoutingHeadersOnlyWhenGivenAndStoresOtherSettingsUnchecked) {
  CallAnswer a = connect(R"({"provider":"openai","credential":"k","region":"NOT A REGION","endpoint":"http://x","routingOrganization":"org","acknowledged":true})");
  ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
  EXPECT_NE(a.json.find(R"("region":"NOT A REGION")"), std::string::npos);
  EXPECT_EQ(fake.requests().back(), std::string("GET /v1/models HTTP/1.1\r\nHost: api.openai.com\r\n") +
                                        kProbeLibraryLines + "Authorization: Bearer k\r\nOpenAI-Organization: org\r\n\r\n");
}

TEST_F(ProviderCommands, ReconnectingKeepsOneEntryTheLabelAndCreationAndDropsTheCache) {
  ASSERT_EQ(connect(azure_connect()).kind, CallAnswer::Kind::ok);
  auto first = reference_of("azure");
  exec("UPDATE engine_profiles SET created_at = 5, label = 'Kept' WHERE id = 'azure'");
  cache_row("azure");
  CallAnswer again = connect(azure_connect());
  ASSERT_EQ(again.kind, CallAnswer::Kind::ok) << again.json;
  auto second = reference_of("azure");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(vault_entries(), 1);
  EXPECT_FALSE(vault->password_of(*first));
  EXPECT_TRUE(vault->password_of(*second));
  EXPECT_EQ(scalar("SELECT created_at FROM engine_profiles WHERE id = 'azure'"), 5);
  EXPECT_EQ(text("SELECT label FROM engine_profiles WHERE id = 'azure'"), "Kept");
  EXPECT_EQ(cache_rows("azure"), 0);
}

TEST_F(ProviderCommands, AFailedProbeOrVaultLeavesTheEarlierConnection) {
  ASSERT_EQ(connect(azure_connect()).kind, CallAnswer::Kind::ok);
  auto reference = reference_of("azure");
  auto row = [&] {
    return text("SELECT credential_reference || '|' || last_tested_at || '|' || updated_at FROM engine_profiles");
  };
  auto before = row();
  cache_row("azure");
  struct Case {
    FakeReply reply;
    const char* code;
    const char* message_key;
    bool retryable;
  };
  const Case cases[] = {
      {{.status = 401}, "provider_authentication_failed", "error.providerAuthentication", false},
      {{.status = 403}, "provider_authentication_failed", "error.providerAuthentication", false},
      {{.status = 429}, "provider_rate_limited", "error.providerRateLimited", true},
      {{.status = 500}, "provider_service_unavailable", "error.providerUnavailable", true},
      {{.status = 503}, "provider_service_unavailable", "error.providerUnavailable", true},
      {{.status = 400}, "provider_request_rejected", "error.providerRejected", false},
      {{.framing = FakeReply::Framing::no_answer}, "provider_timeout", "error.providerTimeout", true},
  };
  for (const auto& c : cases) {
    fake.push(c.reply);
    CallAnswer a = connect(R"({"provider":"azure","credential":"other-key","region":"westeurope","acknowledged":true})");
    EXPECT_EQ(a.json, serialize_app_error(AppError{c.code, c.message_key, c.retryable, std::nullopt, nullptr})) << c.code;
    EXPECT_EQ(vault_entries(), 1);
    EXPECT_EQ(row(), before);
    EXPECT_EQ(cache_rows("azure"), 1);
  }

  // The vault cannot be reached once the probe passed: nothing is written.
  vault->set_faults({.unavailable = true});
  CallAnswer unavailable = connect(google_connect());
  EXPECT_NE(unavailable.json.find("\"code\":\"credential_vault_unavailable\""), std::string::npos) << unavailable.json;
  vault->set_faults({.write_fails = true});
  CallAnswer refused = connect(google_connect());
  EXPECT_NE(refused.json.find("\"code\":\"credential_store_failed\""), std::string::npos) << refused.json;
  vault->set_faults({});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM engine_profiles WHERE id = 'google'"), 0);
  EXPECT_EQ(vault_entries(), 1);
  EXPECT_EQ(reference_of("azure"), reference);
}

TEST_F(ProviderCommands, ACredentialWithinItsLimitCanStillBeTooLongForTheVault) {
  // 1,300 characters of U+00E9 pass the 16,384-byte rule (2,600 bytes) but take 2,600 bytes in UTF-16 too.
  std::string key;
  for (int i = 0; i < 1300; ++i) key += "\u00e9";
  CallAnswer a = connect(R"({"provider":"google","credential":")" + key + R"(","acknowledged":true})");
  EXPECT_NE(a.json.find("\"code\":\"credential_store_failed\""), std::string::npos) << a.json.substr(0, 200);
  EXPECT_EQ(vault_entries(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM engine_profiles"), 0);
  // Just inside the limit: 2,560 bytes of JSON text in UTF-16.
  std::string fits(1280 - std::string(R"({"credential":"","secret":null,"sessionToken":null})").size(), 'k');
  CallAnswer ok = connect(R"({"provider":"google","credential":")" + fits + R"(","acknowledged":true})");
  EXPECT_EQ(ok.kind, CallAnswer::Kind::ok) << ok.json.substr(0, 200);
}

TEST_F(ProviderCommands, TestingMovesTheTestTimeOrFindsNothing) {
  CallAnswer never = provider_call("test_provider", "google");
  EXPECT_EQ(never.json, serialize_app_error(provider_not_connected_error()));
  ASSERT_EQ(connect(google_connect()).kind, CallAnswer::Kind::ok);
  exec("UPDATE engine_profiles SET last_tested_at = 7 WHERE id = 'google'");
  CallAnswer tested = provider_call("test_provider", "google");
  ASSERT_EQ(tested.kind, CallAnswer::Kind::ok) << tested.json;
  EXPECT_GT(scalar("SELECT last_tested_at FROM engine_profiles WHERE id = 'google'"), 7);
  EXPECT_EQ(fake.requests().back(), google_probe());

  // A disconnect that lands while the probe waits (the fake holds its answer until then): the test records
  // nothing.
  const auto probe_answer = std::make_shared<FakeHold>();
  fake.push({.hold_head = probe_answer});
  const std::size_t probes = fake.request_count();
  auto raced = shell.call_async("test_provider", R"({"request":{"provider":"google"}})");
  ASSERT_TRUE(wait_until([&] { return fake.request_count() == probes + 1; }));
  EXPECT_EQ(provider_call("disconnect_provider", "google").json, "null");
  probe_answer->release();
  ASSERT_EQ(raced.wait_for(kHungTestDeadline), std::future_status::ready);
  EXPECT_EQ(raced.get().json, validation_json("provider"));
}

TEST_F(ProviderCommands, DisconnectingRemovesTheSecretAndKeepsTheSettings) {
  ASSERT_EQ(connect(ibm_connect()).kind, CallAnswer::Kind::ok);
  cache_row("ibm");
  EXPECT_EQ(provider_call("disconnect_provider", "ibm").json, "null");
  EXPECT_EQ(vault_entries(), 0);
  EXPECT_EQ(cache_rows("ibm"), 0);
  EXPECT_EQ(text("SELECT endpoint FROM engine_profiles WHERE id = 'ibm' AND enabled = 0 AND "
                 "credential_reference IS NULL AND acknowledged_at IS NULL"),
            "https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc");
  CallAnswer snapshot = call("bootstrap_app");
  EXPECT_NE(snapshot.json.find(R"("id":"ibm","provider":"ibm","label":"IBM Watson Text to Speech","region":null,"connected":false)"),
            std::string::npos);
  EXPECT_NE(snapshot.json.find(R"("endpoint":"https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc","routingProject":null,"routingOrganization":null,"acknowledged":false)"),
            std::string::npos);

  // An entry removed by hand, a provider never connected and an id naming nothing all answer null.
  ASSERT_EQ(connect(azure_connect()).kind, CallAnswer::Kind::ok);
  vault->remove(*reference_of("azure"));
  EXPECT_EQ(provider_call("disconnect_provider", "azure").json, "null");
  EXPECT_EQ(scalar("SELECT enabled FROM engine_profiles WHERE id = 'azure'"), 0);
  EXPECT_EQ(provider_call("disconnect_provider", "google").json, "null");
  EXPECT_EQ(provider_call("disconnect_provider", "nothing").json, "null");

  // A vault that fails to delete leaves the provider connected.
  ASSERT_EQ(connect(azure_connect()).kind, CallAnswer::Kind::ok);
  vault->set_faults({.delete_fails = true});
  EXPECT_NE(provider_call("disconnect_provider", "azure").json.find("credential_delete_failed"), std::string::npos);
  vault->set_faults({});
  EXPECT_EQ(scalar("SELECT enabled FROM engine_profiles WHERE id = 'azure'"), 1);
}

}  // namespace
}  // namespace taliven::testing
