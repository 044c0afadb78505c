// Provider profiles (the fixed five, connect, disconnect) and their cached voice catalogs.
#include "db_fixture.h"
#include "records/answer_records.h"

namespace taliven::testing {
namespace {

// Each test drives the provider functions against the fixture's database and then reads the tables
// with plain SQL to see what was left behind. A profile row must exist before a catalog can be
// stored for it, so the catalog tests save a connection first. Saving, disconnecting and expiry
// all decide whether a cached catalog may still be used. Times are passed in as small plain
// numbers, which lets the tests stand exactly on a boundary.
class Providers : public DbFixture {
 protected:
  // The credential reference is the same whichever provider is saved; only the region varies, and
  // leaving it out stores no region at all.
  ProviderConnection connection(std::optional<std::string> region = std::nullopt) {
    ProviderConnection c;
    c.region = std::move(region);
    c.credential_reference = "taliven/openai";
    return c;
  }
  // Writes the row directly, so a test can plant catalog text that store_voice_cache would never
  // produce. OR REPLACE lets a loop reuse one provider. The provider needs a row in
  // engine_profiles first, or the foreign key refuses the insert.
  void put_cache(const std::string& provider, const std::string& voices, std::int64_t expires_at) {
    auto lock = lock_database(db_);
    ASSERT_TRUE((*lock)->execute("INSERT OR REPLACE INTO provider_voice_cache VALUES (?1, ?2, ?3, 1)",
                                 {provider, voices, expires_at}));
  }
};

// The id and the name are the only parts that vary, so two voices with equally long ids differ in
// serialized size only by their names.
VoiceSummary voice(const std::string& id, const std::string& name = "Name") {
  VoiceSummary v;
  v.id = id;
  v.display_name = name;
  v.language = "en-US";
  v.engine_id = "openai";
  v.location = EngineLocation::cloud;
  v.languages = {"en-US"};
  v.supports_say_as = true;
  return v;
}

TEST_F(Providers, EmptyTableListsTheFiveDefaultsInOrder) {
  auto profiles = list_provider_profiles(db_);
  ASSERT_TRUE(profiles.has_value());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"azure", "Azure AI Speech"},
      {"amazon", "Amazon Polly"},
      {"google", "Google Cloud Text-to-Speech"},
      {"ibm", "IBM Watson Text to Speech"},
      {"openai", "OpenAI Text to Speech"},
  };
  ASSERT_EQ(profiles->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ProviderProfile& p = (*profiles)[i];
    EXPECT_EQ(p.id, expected[i].first);
    EXPECT_EQ(p.provider, expected[i].first);
    EXPECT_EQ(p.label, expected[i].second);
    EXPECT_FALSE(p.connected);
    EXPECT_FALSE(p.acknowledged);
    EXPECT_EQ(p.credential_hint, std::nullopt);
    EXPECT_EQ(p.last_tested_at, std::nullopt);
  }
}

TEST_F(Providers, ConnectingOneKeepsTheOrderAndShowsOnlyAHint) {
  ProviderConnection c = connection("eastus");
  c.routing_organization = "org";
  auto saved = save_provider_profile(db_, "openai", c);
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->connected);
  EXPECT_TRUE(saved->acknowledged);
  // The hint is one three-byte character repeated four times. It holds no part of the credential
  // reference, not even its length.
  EXPECT_EQ(saved->credential_hint, "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
  auto profiles = list_provider_profiles(db_).value();
  std::vector<std::string> order;
  for (auto& p : profiles) order.push_back(p.id);
  EXPECT_EQ(order, (std::vector<std::string>{"azure", "amazon", "google", "ibm", "openai"}));
  const ProviderProfile& openai = profiles.back();
  EXPECT_TRUE(openai.connected);
  EXPECT_TRUE(openai.acknowledged);
  EXPECT_EQ(openai.credential_hint, saved->credential_hint);
  EXPECT_EQ(openai.region, "eastus");
  EXPECT_EQ(openai.routing_organization, "org");
  // There is no separate test time here: the value shown as last tested is the row's created_at.
  EXPECT_EQ(openai.last_tested_at, scalar("SELECT created_at FROM engine_profiles WHERE id = 'openai'"));
  EXPECT_EQ(openai.last_tested_at, saved->last_tested_at);
  EXPECT_EQ(to_json(openai).find("taliven/openai"), std::string::npos);  // the reference never reaches the page
}

TEST_F(Providers, ReconnectingReplacesOptionalValuesAndDropsTheCatalog) {
  ASSERT_TRUE(save_provider_profile(db_, "azure", connection("westeurope")));
  // Values that no save would write by itself, so the check below can tell an update of the row
  // from a delete and fresh insert.
  exec("UPDATE engine_profiles SET created_at = 5, label = 'Kept label';");
  put_cache("azure", "[]", 100);
  // This connection has no region. The stored westeurope must become NULL instead of surviving as
  // a leftover.
  ASSERT_TRUE(save_provider_profile(db_, "azure", connection()));
  // In SQL, joining NULL with || makes the whole result NULL, hence the COALESCE around region.
  EXPECT_EQ(text("SELECT COALESCE(region, 'null') || ' ' || created_at || ' ' || label FROM engine_profiles"),
            "null 5 Kept label");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM provider_voice_cache"), 0);
}

TEST_F(Providers, UnknownIdsAreRefused) {
  // An empty id, a known id in the wrong case, and an id outside the five: matching is exact, and
  // reading and saving refuse alike.
  for (const char* id : {"", "Azure", "windows-native-tts"}) {
    EXPECT_EQ(describe(get_provider_profile(db_, id)), "validation_failed:provider") << id;
    EXPECT_EQ(describe(save_provider_profile(db_, id, connection())), "validation_failed:provider") << id;
  }
  // A known id without a row is no error: it yields the default profile, not connected.
  auto ibm = get_provider_profile(db_, "ibm");
  ASSERT_TRUE(ibm.has_value());
  EXPECT_EQ(ibm->label, "IBM Watson Text to Speech");
  EXPECT_FALSE(ibm->connected);
}

TEST_F(Providers, CredentialReferenceOnlyWhileEnabled) {
  EXPECT_EQ(get_credential_reference(db_, "openai").value(), std::nullopt);
  ASSERT_TRUE(save_provider_profile(db_, "openai", connection()));
  EXPECT_EQ(get_credential_reference(db_, "openai").value(), "taliven/openai");
  // The reference is still in the row after this update, so the empty answer below can only come
  // from the enabled flag.
  exec("UPDATE engine_profiles SET enabled = 0;");
  EXPECT_EQ(get_credential_reference(db_, "openai").value(), std::nullopt);
}

TEST_F(Providers, DisconnectAllTouchesOnlyConnectedProfiles) {
  ASSERT_TRUE(save_provider_profile(db_, "openai", connection()));
  // A profile that is already disabled, with updated_at 7. If the disconnect updated every row,
  // that 7 would be overwritten.
  exec("INSERT INTO engine_profiles(id, engine_id, label, enabled, created_at, updated_at) "
       "VALUES ('ibm', 'ibm', 'IBM Watson Text to Speech', 0, 1, 7);");
  put_cache("openai", "[]", 1);
  // Catalogs go for all providers, including this one whose profile row is left alone.
  put_cache("ibm", "[]", 1);
  ASSERT_TRUE(disconnect_all_providers(db_));
  // Expected "0nn": disabled, with both the reference and the acknowledgement cleared to NULL. The
  // row itself stays.
  EXPECT_EQ(text("SELECT enabled || COALESCE(credential_reference, 'n') || COALESCE(acknowledged_at, 'n') "
                 "FROM engine_profiles WHERE id = 'openai'"),
            "0nn");
  EXPECT_EQ(scalar("SELECT updated_at FROM engine_profiles WHERE id = 'ibm'"), 7);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM provider_voice_cache"), 0);
  EXPECT_FALSE(get_provider_profile(db_, "openai")->connected);
  EXPECT_EQ(get_provider_profile(db_, "openai")->credential_hint, std::nullopt);
}

TEST_F(Providers, CatalogRoundTripsAndExpiresAtItsTime) {
  ASSERT_TRUE(save_provider_profile(db_, "openai", connection()));
  std::vector<VoiceSummary> voices = {voice("alloy"), voice("echo")};
  voices[1].gender = "female";
  ASSERT_TRUE(store_voice_cache(db_, "openai", voices, 1000));
  auto before = load_cached_voices(db_, "openai", 999);
  // Two layers: the outer one fails on an error, the inner one is empty when there is no usable
  // catalog. Both must be checked before the voices are read.
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(before->has_value());
  ASSERT_EQ((*before)->size(), 2u);
  EXPECT_EQ((**before)[1].gender, "female");
  EXPECT_TRUE((**before)[0].supports_say_as);
  EXPECT_EQ((**before)[0].languages, std::vector<std::string>{"en-US"});
  // The expiry time itself is already too late: a catalog stored with 1000 is served at 999 and
  // not at 1000.
  EXPECT_EQ(load_cached_voices(db_, "openai", 1000).value(), std::nullopt);
  EXPECT_EQ(describe(store_voice_cache(db_, "ibm", voices, 1000)), "database_operation_failed");  // no profile row
}

TEST_F(Providers, CatalogSizeBoundIsInBytes) {
  ASSERT_TRUE(save_provider_profile(db_, "openai", connection()));
  ASSERT_TRUE(store_voice_cache(db_, "openai", {voice("kept")}, 1000));
  JsonWriter w;
  // Measures the JSON of a one-voice list whose name is empty. Every 'n' added to the name needs
  // no escaping and adds exactly one byte, so a name of (bytes - overhead) characters gives a text
  // of the wanted size.
  write_voice_list(w, {voice("big", "")});
  const std::size_t overhead = w.text().size();
  auto sized = [&](std::size_t bytes) { return std::vector<VoiceSummary>{voice("big", std::string(bytes - overhead, 'n'))}; };
  ASSERT_TRUE(store_voice_cache(db_, "openai", sized(2000000), 1000));
  // SQLite's length() counts characters, which equals bytes here because the text is plain ASCII.
  // It also confirms that the overhead was measured on the same JSON that is stored.
  EXPECT_EQ(scalar("SELECT length(voices_json) FROM provider_voice_cache"), 2000000);
  // Puts a small catalog back, so the refusal that follows can be seen to leave the earlier row in
  // place.
  ASSERT_TRUE(store_voice_cache(db_, "openai", {voice("kept")}, 1000));
  EXPECT_EQ(describe(store_voice_cache(db_, "openai", sized(2000001), 1000)), "voice_catalog_too_large");
  EXPECT_EQ((*load_cached_voices(db_, "openai", 0).value())[0].id, "kept");
  // 700000 three-byte characters: few characters, too many bytes
  std::string wide;
  // 700000 times 3 is 2100000 bytes, above the limit of 2000000, while a count of characters would
  // let it pass.
  for (int i = 0; i < 700000; ++i) wide += "\xE2\x82\xAC";
  EXPECT_EQ(describe(store_voice_cache(db_, "openai", {voice("wide", wide)}, 1000)), "voice_catalog_too_large");
}

TEST_F(Providers, StoredCatalogTextsThatDoNotRead) {
  ASSERT_TRUE(save_provider_profile(db_, "openai", connection()));
  // Holds just the five required fields. The cases below cut off its closing brace with substr and
  // append further fields together with a new brace.
  const std::string minimal = R"({"id":"a","displayName":"A","language":"en","engineId":"openai","location":"cloud"})";
  // Unknown fields and a null gender are accepted. A missing location, a wrong type for styles or
  // supportsSayAs, and text after the array each make the whole catalog unreadable.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "ok:0"},
      {"  [" + minimal + "]", "ok:1"},
      {"[" + minimal.substr(0, minimal.size() - 1) + R"(,"extra":{"x":1},"gender":null})" + "]", "ok:1"},
      {"{}", "voice_cache_invalid"},
      {"[1]", "voice_cache_invalid"},
      {R"([{"id":"a","displayName":"A","language":"en","engineId":"openai"}])", "voice_cache_invalid"},
      {"[" + minimal.substr(0, minimal.size() - 1) + R"(,"location":"remote"})" + "]", "voice_cache_invalid"},
      {"[" + minimal.substr(0, minimal.size() - 1) + R"(,"styles":"a"})" + "]", "voice_cache_invalid"},
      {"[" + minimal.substr(0, minimal.size() - 1) + R"(,"supportsSayAs":1})" + "]", "voice_cache_invalid"},
      {"[] x", "voice_cache_invalid"},
  };
  for (const auto& [stored, expected] : cases) {
    // Expiry 1000 against a current time of 0 keeps the row fresh, so each outcome depends on the
    // text alone.
    put_cache("openai", stored, 1000);
    auto loaded = load_cached_voices(db_, "openai", 0);
    std::string got = loaded ? "ok:" + std::to_string((*loaded)->size()) : describe(loaded.error());
    EXPECT_EQ(got, expected) << stored;
    EXPECT_EQ(text("SELECT voices_json FROM provider_voice_cache"), stored);  // a bad row stays as it was
  }
}

}  // namespace
}  // namespace taliven::testing
