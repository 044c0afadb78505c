// Voice listing and resolution: installed voices as records with their gender text, the list_voices command
// for the system engine and for cached provider catalogs, and the exact matching of resolve_voice. The last
// test lists the real espeak-ng voices.
#include <gtest/gtest.h>

#include "application/app_error.h"
#include "job_worker_fixture.h"
#include "synthesis/voice_listing.h"
#include "synthesis/voice_resolution.h"

namespace taliven {
namespace {

// The one system voice of the fixture, compared as exact text. The first piece needs the delimiter
// j because VoiceGender(1) is followed by a quote, and a closing parenthesis with a quote would
// end a plain raw string.
const char* kFemaleVoiceJson =
    R"j({"id":"windows-native-tts:v1","displayName":"Voice One","language":"en-US","gender":"VoiceGender(1)",)j"
    R"("engineId":"windows-native-tts","location":"local","quality":null,"languages":["en-US"],"styles":[],)"
    R"("effects":[],"supportsEmphasis":false,"supportsSayAs":false,"supportsTextEffects":false})";

// Gender and quality are left unset and are listed as null. The engine is passed apart from the
// id, so that a test can build a voice whose two disagree.
VoiceSummary cloud_voice(const std::string& id, const std::string& engine) {
  VoiceSummary voice;
  voice.id = id;
  voice.display_name = "Cloud";
  voice.language = "en-US";
  voice.engine_id = engine;
  voice.location = EngineLocation::cloud;
  return voice;
}

class VoiceListing : public testing::WorkerFixture {
 protected:
  // A connected profile row, which a cached catalog needs, and the catalog itself.
  void cache_catalog(const std::string& provider, const std::vector<VoiceSummary>& voices, std::int64_t expires_at) {
    // OR IGNORE keeps an existing profile, so a provider can be cached more than once in a test.
    exec("INSERT OR IGNORE INTO engine_profiles(id, engine_id, label, enabled, created_at, updated_at) VALUES ('" +
         provider + "', '" + provider + "', 'Provider', 1, 1, 1)");
    ASSERT_TRUE(store_voice_cache(*database, provider, voices, expires_at).has_value());
  }

  CallAnswer list(const std::string& engine_id) {
    return shell->call("list_voices", R"({"request":{"engineId":")" + engine_id + R"("}})");
  }

  // The shared state around another system synthesizer.
  AppState state_with(std::shared_ptr<NativeSpeech> engine) { return AppState(data_root, database, std::move(engine)); }
};

TEST_F(VoiceListing, SystemVoicesUnderBothEngineIds) {
  for (const char* engine : {"", "windows-native-tts"}) {
    SCOPED_TRACE(engine);
    CallAnswer a = list(engine);
    ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
    EXPECT_EQ(a.json, std::string("[") + kFemaleVoiceJson + "]");
  }
}

// The voices are given as b then a and must be listed that way, not sorted. Male becomes
// VoiceGender(0) and female VoiceGender(1).
TEST_F(VoiceListing, InstalledVoicesInTheSystemsOrderWithTheirGenderText) {
  auto speech = std::make_shared<ScriptedNativeSpeech>(std::vector<NativeVoice>{
      {"b", "Bee", "fr-FR", NativeVoiceGender::male}, {"a", "Ay", "en-GB", NativeVoiceGender::female}});
  AppState two = state_with(speech);
  auto voices = list_native_voices(two);
  ASSERT_TRUE(voices.has_value());
  ASSERT_EQ(voices->size(), 2u);
  EXPECT_EQ((*voices)[0].id, "windows-native-tts:b");
  EXPECT_EQ((*voices)[0].gender, "VoiceGender(0)");
  EXPECT_EQ((*voices)[0].languages, std::vector<std::string>{"fr-FR"});
  EXPECT_EQ((*voices)[1].id, "windows-native-tts:a");
  EXPECT_EQ((*voices)[1].gender, "VoiceGender(1)");

  AppState none = state_with(std::make_shared<ScriptedNativeSpeech>(std::vector<NativeVoice>{}));
  // The fallback holds one voice, so a failed listing counts 1 and cannot pass for an empty one.
  EXPECT_EQ(list_native_voices(none).value_or(std::vector<VoiceSummary>{VoiceSummary{}}).size(), 0u);
  // Having no voices is not a fault of the speech system: listing succeeds with nothing, and only
  // resolving a voice fails.
  auto unresolved = resolve_voice(none, "", "windows-native-tts:a");
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error(), voice_not_installed_error());

  // The state two shares this synthesizer, so the failure reaches it without building a new state.
  // Callers get native_speech_error() and not the synthesizer's own error, and a state without a
  // synthesizer answers the same.
  speech->fail_voice_listing(generic_error("anything"));
  auto failed = list_native_voices(two);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), native_speech_error());
  AppState missing = state_with(nullptr);
  EXPECT_EQ(list_native_voices(missing).error(), native_speech_error());
}

TEST_F(VoiceListing, ProviderCatalogsComeFromAFreshCacheElseTheirProvider) {
  cache_catalog("azure", {cloud_voice("azure:Jenny", "azure")}, now_ms() + 60'000);
  cache_catalog("google", {cloud_voice("google:Old", "google")}, 1);  // long expired
  struct Case {
    const char* engine;
    std::optional<std::string> answer;  // none: failed
    AppError error;
  };
  // Without a fresh row the provider's secret is read: these providers were never connected.
  const AppError not_connected{"provider_not_connected", "error.providerNotConnected", false, std::nullopt, nullptr};
  // The google row has expired and ibm has none, and both end at the same error; an unknown name
  // is refused as an invalid provider instead.
  const Case cases[] = {
      {"azure", R"([{"id":"azure:Jenny","displayName":"Cloud","language":"en-US","gender":null,"engineId":"azure",)"
                R"("location":"cloud","quality":null,"languages":[],"styles":[],"effects":[],)"
                R"("supportsEmphasis":false,"supportsSayAs":false,"supportsTextEffects":false}])",
       {}},
      {"google", std::nullopt, not_connected},
      {"ibm", std::nullopt, not_connected},
      {"nowhere", std::nullopt, validation_error("provider")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    CallAnswer a = list(c.engine);
    if (c.answer) {
      EXPECT_EQ(a.kind, CallAnswer::Kind::ok);
      EXPECT_EQ(a.json, *c.answer);
    } else {
      EXPECT_EQ(a.json, serialize_app_error(c.error));
    }
  }
  // The row has not expired, so it is read and its broken text is reported; it is not treated like
  // an absent row, which would send the command on to the provider.
  exec("UPDATE provider_voice_cache SET voices_json = 'not json' WHERE provider_id = 'azure'");
  EXPECT_EQ(list("azure").json,
            serialize_app_error(AppError{"voice_cache_invalid", kMessageGeneric, false, std::nullopt, nullptr}));
}

// Both parts must match by exact spelling: V1 does not find v1, and an id without its engine
// prefix finds nothing. One entry in the azure catalog claims the engine google, so its id alone
// must not be enough.
TEST_F(VoiceListing, ResolutionMatchesIdAndEngineExactly) {
  cache_catalog("azure", {cloud_voice("azure:Other", "google"), cloud_voice("azure:Jenny", "azure")},
                now_ms() + 60'000);
  struct Case {
    const char* engine;
    const char* voice;
    bool found;
  };
  const Case cases[] = {
      {"", "windows-native-tts:v1", true},
      {"windows-native-tts", "windows-native-tts:v1", true},
      {"windows-native-tts", "windows-native-tts:V1", false},
      {"windows-native-tts", "v1", false},
      {"azure", "azure:Jenny", true},
      {"azure", "azure:Other", false},  // the id matches, the engine does not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " " + c.voice);
    auto resolved = resolve_voice(*state, c.engine, c.voice);
    if (!c.found) {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error(), voice_not_installed_error());
      continue;
    }
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    EXPECT_EQ(resolved->voice.id, c.voice);
    const bool cloud = std::string(c.engine) == "azure";
    EXPECT_EQ(resolved->capabilities.location, cloud ? EngineLocation::cloud : EngineLocation::local);
    // The result carries the whole catalog the voice was found in: two for azure, with the
    // mismatched entry still counted, and one for the system.
    EXPECT_EQ(resolved->voices.size(), cloud ? 2u : 1u);
  }
  // The same unknown name gives the error engine here but provider from list_voices.
  EXPECT_EQ(resolve_voice(*state, "nowhere", "x").error(), validation_error("engine"));
  EXPECT_EQ(voice_not_installed_error().remediation, std::string_view(kRemediationOpenSpeechSettings));
}

// Runs against the espeak-ng voices installed on the machine, so it checks only what holds for
// each voice and no names or numbers. The state gets a null database, which means
// list_native_voices must not need one.
TEST(RealVoiceListing, EspeakVoicesAreListedWithTheTwoGenderTexts) {
  testing::TempFolder folder;
  AppState real(folder.path(), nullptr, make_espeak_native_speech());
  auto voices = list_native_voices(real);
  ASSERT_TRUE(voices.has_value()) << voices.error();
  ASSERT_FALSE(voices->empty());
  for (const VoiceSummary& voice : *voices) {
    SCOPED_TRACE(voice.id);
    EXPECT_TRUE(voice.id.starts_with("windows-native-tts:"));
    EXPECT_TRUE(voice.gender == "VoiceGender(0)" || voice.gender == "VoiceGender(1)");
    EXPECT_EQ(voice.languages, std::vector<std::string>{voice.language});
  }
}

}  // namespace
}  // namespace taliven
