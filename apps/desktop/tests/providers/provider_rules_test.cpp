// The provider connection rules, the voice vocabulary and the endpoints, as tables of cases.
#include "providers/provider_rules.h"

#include <gtest/gtest.h>

#include "application/unicode_text.h"
#include "providers/provider_chunks.h"
#include "providers/provider_endpoints.h"

namespace taliven {
namespace {

// The refused field, or "" when the check passed.
std::string field_of(const Status& s) {
  if (s) return "";
  // An error without details answers with its code instead, which is how the "not connected" row
  // of the stored profiles reads "provider_not_connected" where the other refusals name a field.
  if (!s.error().safe_details) return s.error().code;
  return s.error().safe_details->at("field");
}

template <typename T>
std::string field_of(const Result<T>& r) {
  if (r) return "";
  // Wraps the error in a Status so that both overloads follow one rule. The success has already
  // returned above, as error() may be called only on a failure.
  return field_of(Status(std::unexpected(r.error())));
}

// The second argument of the secret and routing checks is the field name they report back. The
// checks run while the table is built; the loop afterwards compares their outcomes.
TEST(ProviderRules, CredentialTextsRegionsAndRoutingValues) {
  struct Case {
    const char* what;
    Status result;
    const char* field;
  };
  const Case cases[] = {
      {"16384 bytes", validate_secret_text(std::string(16384, 'k'), "credential"), ""},
      {"16385 bytes", validate_secret_text(std::string(16385, 'k'), "credential"), "credential"},
      {"spaces around", validate_secret_text("  key  ", "secret"), ""},
      {"trailing line break", validate_secret_text("key\n", "secret"), "secret"},
      {"inner tab", validate_secret_text("k\tey", "session_token"), "session_token"},
      {"C1 control", validate_secret_text("k\u0085ey", "credential"), "credential"},
      {"spaces only", validate_secret_text("   ", "credential"), "credential"},
      {"ideographic space only", validate_secret_text("\u3000", "credential"), "credential"},
      {"empty", validate_secret_text("", "credential"), "credential"},
      {"region", validate_region("west-europe2"), ""},
      {"region 64 a-z", validate_region(std::string(64, 'a')), ""},
      {"region 65", validate_region(std::string(65, 'a')), "region"},
      {"region upper", validate_region("eastUS"), "region"},
      {"region underscore", validate_region("east_us"), "region"},
      {"region empty", validate_region(""), "region"},
      {"region absent", validate_region(std::nullopt), "region"},
      {"routing ok", validate_routing_value("proj_1.a-B", "routing_project"), ""},
      {"routing absent", validate_routing_value(std::nullopt, "routing_project"), ""},
      {"routing space", validate_routing_value("a b", "routing_organization"), "routing_organization"},
      {"routing empty", validate_routing_value("", "routing_project"), "routing_project"},
      {"routing 129", validate_routing_value(std::string(129, 'a'), "routing_project"), "routing_project"},
      {"provider upper", validate_provider_id("Azure"), "provider"},
      {"provider space", validate_provider_id(" azure"), "provider"},
      {"provider google", validate_provider_id("google"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(field_of(c.result), c.field) << c.what;
}

TEST(ProviderRules, Endpoints) {
  struct Case {
    const char* provider;
    const char* text;
    const char* result;  // the validated URL, or "" when refused
  };
  // Azure keeps scheme and host alone: a path such as /cognitiveservices/v1 is dropped, and so is
  // port 443, while 8443 is refused. IBM keeps the path with one closing slash: in
  // /instances/a/../b c the two dots remove a and the space becomes %20, which gives
  // /instances/b%20c/. A query is refused even when nothing follows the question mark. The host is
  // matched after normalizing, so capitals, a tab inside the name and %76 for v lead to the same
  // host, but the bare suffix with no label before it is refused.
  const Case cases[] = {
      {"azure", "https://myvoice.cognitiveservices.azure.com", "https://myvoice.cognitiveservices.azure.com/"},
      {"azure", "https://myvoice.cognitiveservices.azure.com:443/", "https://myvoice.cognitiveservices.azure.com/"},
      {"azure", "https://myvoice.cognitiveservices.azure.com:8443/", ""},
      {"azure", "http://myvoice.cognitiveservices.azure.com/", ""},
      {"azure", "https://user@myvoice.cognitiveservices.azure.com/", ""},
      {"azure", "https://user:pw@myvoice.cognitiveservices.azure.com/", ""},
      {"azure", "https://myvoice.cognitiveservices.azure.com/?a=1", ""},
      {"azure", "https://myvoice.cognitiveservices.azure.com/?", ""},
      {"azure", "https://myvoice.cognitiveservices.azure.com/#top", ""},
      {"azure", "https://cognitiveservices.azure.com/", ""},
      {"azure", "https://.cognitiveservices.azure.com/", ""},
      {"azure", "https://eastus.tts.speech.microsoft.com/cognitiveservices/v1", "https://eastus.tts.speech.microsoft.com/"},
      {"azure", "HTTPS://MyVoice.CognitiveServices.Azure.com/", "https://myvoice.cognitiveservices.azure.com/"},
      {"azure", "  https://my\tvoice.cognitive\nservices.azure.com/  ", "https://myvoice.cognitiveservices.azure.com/"},
      {"azure", "https:\\\\myvoice.cognitiveservices.azure.com\\x", "https://myvoice.cognitiveservices.azure.com/"},
      {"azure", "https://b\u00fccher.speech.microsoft.com/", "https://xn--bcher-kva.speech.microsoft.com/"},
      {"azure", "https://my%76oice.cognitiveservices.azure.com/", "https://myvoice.cognitiveservices.azure.com/"},
      {"azure", "https://192.168.0.1/", ""},
      {"azure", "https://[::1]/", ""},
      {"azure", "https://exa mple.speech.microsoft.com/", ""},
      {"azure", "https://example.com/", ""},
      {"azure", "not a url", ""},
      {"ibm", "https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc",
       "https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc/"},
      {"ibm", "https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc/",
       "https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc/"},
      {"ibm", "https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/a/../b c",
       "https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/b%20c/"},
      {"ibm", "https://stream.watsonplatform.net/text-to-speech/api", "https://stream.watsonplatform.net/text-to-speech/api/"},
      {"ibm", "https://text-to-speech.watson.cloud.ibm.com/", ""},
      {"ibm", "https://api.us-south.text-to-speech.watson.cloud.ibm.com/instances/abc?x", ""},
  };
  for (const auto& c : cases) {
    // The view makes this a comparison of text, since == on two char pointers would compare
    // addresses. A provider other than "azure" goes to the IBM check, so rows for a third provider
    // need a branch of their own.
    auto url = std::string_view(c.provider) == "azure" ? validate_azure_endpoint(c.text) : validate_ibm_endpoint(c.text);
    if (*c.result == '\0') {
      EXPECT_EQ(field_of(url), "endpoint") << c.text;
    } else {
      // ASSERT leaves the test here because the next line reads the value, which a failed Result
      // does not hold.
      ASSERT_TRUE(url) << c.text;
      EXPECT_EQ(url->text(), c.result) << c.text;
    }
  }
}

TEST(ProviderRules, StoredProfilesAndCredentials) {
  // Gives a connected profile whose id equals its provider and sets no routing values, so that a
  // refusal comes from what the row itself changes.
  auto profile = [](const char* provider, std::optional<std::string> region, std::optional<std::string> endpoint) {
    ProviderProfile p;
    p.id = p.provider = provider;
    p.connected = true;
    p.region = std::move(region);
    p.endpoint = std::move(endpoint);
    return p;
  };
  ProviderProfile disconnected = profile("azure", "eastus", std::nullopt);
  disconnected.connected = false;
  ProviderProfile bad_routing = profile("openai", std::nullopt, std::nullopt);
  bad_routing.routing_organization = "a b";
  ProviderProfile google_routing = profile("google", std::nullopt, std::nullopt);
  google_routing.routing_project = "p";  // refused at connect, not here
  struct Case {
    const char* what;
    Status result;
    const char* field;
  };
  const Case cases[] = {
      {"azure region", resolve_provider_profile(profile("azure", "eastus", std::nullopt)), ""},
      {"azure blank endpoint", resolve_provider_profile(profile("azure", "eastus", "   ")), ""},
      {"azure endpoint bad", resolve_provider_profile(profile("azure", "eastus", "https://x.com")), "endpoint"},
      {"azure no region", resolve_provider_profile(profile("azure", std::nullopt, std::nullopt)), "region"},
      {"ibm no endpoint", resolve_provider_profile(profile("ibm", "eastus", std::nullopt)), "endpoint"},
      {"amazon region", resolve_provider_profile(profile("amazon", "EU", std::nullopt)), "region"},
      {"openai anything", resolve_provider_profile(profile("openai", "EU!", "http://x")), ""},
      {"not connected", resolve_provider_profile(disconnected), "provider_not_connected"},
      {"unknown", resolve_provider_profile(profile("Azure", "eastus", std::nullopt)), "provider"},
      {"routing", resolve_provider_profile(bad_routing), "routing_organization"},
      {"google routing", resolve_provider_profile(google_routing), ""},
      {"amazon no secret", validate_provider_credential("amazon", {"AKID", std::nullopt, std::nullopt}), "secret"},
      {"amazon tab secret", validate_provider_credential("amazon", {"AKID", "s\tx", std::nullopt}), "secret"},
      {"azure tab secret ignored", validate_provider_credential("azure", {"key", "s\tx", std::nullopt}), ""},
      {"empty token", validate_provider_credential("amazon", {"AKID", "s", ""}), "session_token"},
      {"bad credential first", validate_provider_credential("amazon", {"", std::nullopt, ""}), "credential"},
  };
  for (const auto& c : cases) EXPECT_EQ(field_of(c.result), c.field) << c.what;
}

TEST(ProviderRules, VoiceIds) {
  struct Case {
    const char* provider;
    std::string voice;
    bool ok;
  };
  // The limit counts what follows the prefix: 200 characters pass for Azure and 201 do not; for a
  // Polly voice after its engine it is 100 against 101. Amazon and OpenAI ids have exactly three
  // parts, so a further colon is refused, whereas Azure takes one inside the name, as in
  // en-US-Ava:Neural. Case counts too: "Neural" is no engine and "Alloy" no voice.
  const Case cases[] = {
      {"azure", "azure:", false},
      {"azure", "azure:" + std::string(200, 'v'), true},
      {"azure", "azure:" + std::string(201, 'v'), false},
      {"azure", "azure:en-US-Ava:Neural", true},
      {"azure", "google:x", false},
      {"google", std::string(301, 'g'), false},
      {"google", "google:en-US-Wavenet-A", true},
      {"ibm", "ibm:en-US_AllisonV3Voice", true},
      {"ibm", "ibm:a\u0090b", false},
      {"amazon", "amazon:neural:Joanna", true},
      {"amazon", "amazon:neural:", false},
      {"amazon", "amazon:neural:" + std::string(100, 'j'), true},
      {"amazon", "amazon:neural:" + std::string(101, 'j'), false},
      {"amazon", "amazon:Neural:Joanna", false},
      {"amazon", "amazon:neural:Joanna:x", false},
      {"amazon", "amazon:long-form:Ruth", true},
      {"openai", "openai:gpt-4o-mini-tts:alloy", true},
      {"openai", "openai:gpt-4o-mini-tts:Alloy", false},
      {"openai", "openai:tts-1:alloy", false},
      {"openai", "openai:gpt-4o-mini-tts:alloy:x", false},
      {"other", "other:x", false},
  };
  for (const auto& c : cases) {
    // An unknown provider is refused as "voice" here, unlike in the profile and endpoint checks,
    // which answer "provider".
    EXPECT_EQ(field_of(validate_provider_voice(c.provider, c.voice)), c.ok ? "" : "voice") << c.voice;
  }
  auto polly = parse_polly_voice_id("amazon:generative:Matthew");
  ASSERT_TRUE(polly);
  EXPECT_EQ(polly->engine, "generative");
  EXPECT_EQ(polly->voice, "Matthew");
  auto openai = parse_openai_voice_id("openai:gpt-4o-mini-tts:alloy");
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->model, "gpt-4o-mini-tts");
  EXPECT_EQ(openai->voice, "alloy");
}

TEST(ProviderRules, TheBuiltInOpenAiVoices) {
  auto voices = openai_builtin_voices();
  // ASSERT, as the fixed indexes below reach up to 12 and would run past a shorter list. They also
  // pin the order, so adding or moving voices means changing these lines.
  ASSERT_EQ(voices.size(), 13u);
  EXPECT_EQ(voices[0].id, "openai:gpt-4o-mini-tts:alloy");
  EXPECT_EQ(voices[0].display_name, "Alloy");
  EXPECT_EQ(voices[9].id, "openai:gpt-4o-mini-tts:shimmer");
  EXPECT_EQ(voices[9].display_name, "Shimmer");
  EXPECT_EQ(voices[12].display_name, "Cedar");
  for (const auto& v : voices) {
    EXPECT_EQ(v.language, "multilingual");
    EXPECT_EQ(v.languages, std::vector<std::string>{"multilingual"});
    EXPECT_EQ(v.engine_id, "openai");
    EXPECT_EQ(v.location, EngineLocation::cloud);
    EXPECT_EQ(v.quality, "gpt-4o-mini-tts");
    EXPECT_FALSE(v.gender);
    EXPECT_TRUE(v.styles.empty() && v.effects.empty());
    EXPECT_FALSE(v.supports_emphasis || v.supports_say_as || v.supports_text_effects);
  }
}

TEST(ProviderRules, WhatEachVoiceTakes) {
  struct Row {
    const char* voice;
    bool rate, pitch, ssml, markup_effects;  // markup_effects: emphasis, say-as and text effects
  };
  // Polly keeps pitch for its standard engine and loses it for neural, long-form and generative.
  // For Google the word Chirp alone does not decide: en-US-Wavenet-Chirp keeps everything,
  // Chirp3-HD keeps the rate but none of the other columns, and Chirp-HD and Journey lose the rate
  // as well.
  const Row rows[] = {
      {"amazon:standard:Joanna", true, true, true, true},
      {"amazon:neural:Joanna", true, false, true, true},
      {"amazon:long-form:Danielle", true, false, true, true},
      {"amazon:generative:Ruth", true, false, true, true},
      {"amazon:Neural:Joanna", true, true, true, true},  // not a Polly voice id: the engine's record unchanged
      {"google:en-US-Neural2-A", true, true, true, true},
      {"google:en-US-Wavenet-Chirp", true, true, true, true},
      {"google:en-US-Chirp3-HD-Charon", true, false, false, false},
      {"google:en-US-Chirp-HD-D", false, false, false, false},
      {"google:en-US-Journey-D", false, false, false, false},
      {"azure:en-US-AvaNeural", true, true, true, true},
      {"openai:gpt-4o-mini-tts:alloy", false, false, false, false},
  };
  for (const Row& row : rows) {
    // The engine is the text before the first colon: in "amazon:standard:Joanna" find gives 6 and
    // substr(0, 6) gives "amazon".
    const std::string provider = std::string(row.voice).substr(0, std::string(row.voice).find(':'));
    // Dereferenced without a test, so a new row needs a prefix that engine_output_formats knows.
    // The engine's own record is kept to compare the voice's with it below.
    const TtsCapabilities engine = *engine_output_formats(provider);
    const TtsCapabilities voice = voice_capabilities(engine, row.voice);
    EXPECT_EQ(voice.supports_rate, row.rate) << row.voice;
    EXPECT_EQ(voice.supports_pitch, row.pitch) << row.voice;
    EXPECT_EQ(voice.supports_ssml, row.ssml) << row.voice;
    EXPECT_EQ(voice.supports_emphasis && voice.supports_say_as && voice.supports_text_effects, row.markup_effects)
        << row.voice;
    // Volume and formats stay the engine's.
    EXPECT_EQ(voice.supports_volume, engine.supports_volume) << row.voice;
    EXPECT_EQ(voice.output_formats, engine.output_formats) << row.voice;
  }
}

TEST(ProviderEndpoints, ResolvedUrls) {
  struct Case {
    ProviderConnectionSettings settings;
    const char* synthesis;  // "" when refused
    const char* probe;      // the refused field when refused
    const char* voices;     // "" when none
  };
  // An Azure endpoint wins over the region, which is then not checked: "BAD" passes beside a
  // custom host. The path given is dropped, and a cognitiveservices.azure.com host gets /tts in
  // front of the service path where a speech.microsoft.com host does not. Amazon ignores the
  // endpoint, and OpenAI both settings. IBM's instance path is kept, and v1/synthesize follows it
  // after a single slash whether or not it ended in one. OpenAI probes its models list and has no
  // voices URL; for the other providers the probe is the voices URL.
  const Case cases[] = {
      {{"azure", "eastus", std::nullopt}, "https://eastus.tts.speech.microsoft.com/cognitiveservices/v1",
       "https://eastus.tts.speech.microsoft.com/cognitiveservices/voices/list",
       "https://eastus.tts.speech.microsoft.com/cognitiveservices/voices/list"},
      {{"azure", "eastus", "   "}, "https://eastus.tts.speech.microsoft.com/cognitiveservices/v1",
       "https://eastus.tts.speech.microsoft.com/cognitiveservices/voices/list",
       "https://eastus.tts.speech.microsoft.com/cognitiveservices/voices/list"},
      {{"azure", std::nullopt, "https://myvoice.cognitiveservices.azure.com/some/path"},
       "https://myvoice.cognitiveservices.azure.com/tts/cognitiveservices/v1",
       "https://myvoice.cognitiveservices.azure.com/tts/cognitiveservices/voices/list",
       "https://myvoice.cognitiveservices.azure.com/tts/cognitiveservices/voices/list"},
      {{"azure", "BAD", "https://custom.speech.microsoft.com/x"}, "https://custom.speech.microsoft.com/cognitiveservices/v1",
       "https://custom.speech.microsoft.com/cognitiveservices/voices/list",
       "https://custom.speech.microsoft.com/cognitiveservices/voices/list"},
      {{"azure", std::nullopt, std::nullopt}, "", "region", ""},
      {{"azure", "eastus", "https://evil.example/"}, "", "endpoint", ""},
      {{"amazon", "us-east-1", "ignored"}, "https://polly.us-east-1.amazonaws.com/v1/speech",
       "https://polly.us-east-1.amazonaws.com/v1/voices", "https://polly.us-east-1.amazonaws.com/v1/voices"},
      {{"amazon", "US-east-1", std::nullopt}, "", "region", ""},
      {{"openai", "x", "y"}, "https://api.openai.com/v1/audio/speech", "https://api.openai.com/v1/models", ""},
      {{"google", std::nullopt, std::nullopt}, "https://texttospeech.googleapis.com/v1/text:synthesize",
       "https://texttospeech.googleapis.com/v1/voices", "https://texttospeech.googleapis.com/v1/voices"},
      {{"ibm", "ignored", "https://api.eu-de.text-to-speech.watson.cloud.ibm.com/instances/i-1"},
       "https://api.eu-de.text-to-speech.watson.cloud.ibm.com/instances/i-1/v1/synthesize",
       "https://api.eu-de.text-to-speech.watson.cloud.ibm.com/instances/i-1/v1/voices",
       "https://api.eu-de.text-to-speech.watson.cloud.ibm.com/instances/i-1/v1/voices"},
      {{"ibm", std::nullopt, "https://api.eu-de.text-to-speech.watson.cloud.ibm.com/instances/i-1/"},
       "https://api.eu-de.text-to-speech.watson.cloud.ibm.com/instances/i-1/v1/synthesize",
       "https://api.eu-de.text-to-speech.watson.cloud.ibm.com/instances/i-1/v1/voices",
       "https://api.eu-de.text-to-speech.watson.cloud.ibm.com/instances/i-1/v1/voices"},
      {{"ibm", "eastus", std::nullopt}, "", "endpoint", ""},
      {{"Azure", "eastus", std::nullopt}, "", "provider", ""},
  };
  for (const auto& c : cases) {
    auto endpoints = resolve_provider_endpoint(c.settings);
    // An empty synthesis marks a refused row, whose probe column then holds the field name. The
    // continue keeps such a row from the reads below, which need a value.
    if (*c.synthesis == '\0') {
      EXPECT_EQ(field_of(endpoints), c.probe) << c.settings.provider;
      continue;
    }
    ASSERT_TRUE(endpoints) << c.settings.provider << " " << endpoints.error();
    EXPECT_EQ(endpoints->synthesis.text(), c.synthesis);
    EXPECT_EQ(endpoints->probe.text(), c.probe);
    EXPECT_EQ(endpoints->voices ? endpoints->voices->text() : "", c.voices);
  }
}

TEST(ProviderEndpoints, ChunkCounts) {
  SynthesisRequest segment;
  segment.engine_id = "openai";
  // The loop adds five characters at a time and stops at exactly 4,000, which is 800 words.
  std::string words;
  while (words.size() < 4000) words += "word ";
  segment.text = words;  // over 3500, under 4096
  auto count = count_provider_chunks(segment);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1u);
  // The same text goes over Amazon's 2,800 characters, so it takes two requests where OpenAI took
  // one.
  segment.engine_id = "amazon";
  count = count_provider_chunks(segment);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  segment.engine_id = "Azure";
  EXPECT_EQ(field_of(count_provider_chunks(segment)), "provider");
}

// An Azure request holds at most eight minutes at the rate asked, each character at the slow end of its own
// script's pace: one ideograph slows only itself, and a figure is read as words, slower than its letters.
TEST(ProviderEndpoints, AzureRequestsHoldEightMinutesEachCharacterAtItsOwnPace) {
  // Appends whole pieces until the count is reached, so the text may run past it: "Plain words. "
  // has 13 characters, and 12,000 asked gives 924 pieces, or 12,012 characters. Scalars are
  // counted and not bytes, because the ideographs and kana take three bytes each in UTF-8.
  const auto repeated = [](const std::string& piece, std::size_t chars) {
    std::string text;
    while (count_scalars(text) < chars) text += piece;
    return text;
  };
  struct Row {
    const char* what;
    std::string text;
    float rate;
    std::uint64_t requests;
  };
  // In English 12,012 characters at 6,400 a request make 2, and at half the rate 3,200 fit, which
  // makes 4. At rate 2 the pace alone would allow 12,800 and one request, so the 8,000 limit is
  // what gives 2. The mixed row has 6,008 characters and stays one request; at 2,000 for the whole
  // text it would need 4. The figures come to 2,002 characters, which would fit one request at the
  // pace of letters but need 3.
  const std::vector<Row> rows = {
      {"english: 6,400 characters a request", repeated("Plain words. ", 12'000), 1.0f, 2},
      {"english at rate 2: the 8,000 characters of the chunk limit", repeated("Plain words. ", 12'000), 2.0f, 2},
      {"english at rate 0.5", repeated("Plain words. ", 12'000), 0.5f, 4},
      {"chinese: 2,000 ideographs a request, its stops quicker", repeated("\u8fd9\u662f\u6587\u6863\u3002", 4'500), 1.0f, 2},
      {"japanese kana: 2,400 a request", repeated("\u3053\u308c\u306f\u3067\u3059\u3002", 4'500), 1.0f, 2},
      {"english with one ideograph", repeated("Plain words. ", 6'000) + "\u6587.", 1.0f, 1},
      {"figures", repeated("4096 1024. ", 2'000), 1.0f, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SynthesisRequest segment;
    segment.engine_id = "azure";
    segment.voice_id = "azure:en-US-AvaNeural";
    segment.locale = "en-US";
    segment.text = row.text;
    segment.rate = row.rate;
    auto budget = provider_chunk_budget(segment);
    ASSERT_TRUE(budget);
    // The cap reads 8,000 for slow and fast rows alike, so a request that closes earlier is closed
    // by the pace.
    EXPECT_EQ(budget->max_chars, 8000u);
    auto count = count_provider_chunks(segment);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, row.requests);
  }
}

TEST(ProviderEndpoints, ChunkBudgetsCountTheRequestTextAsSent) {
  // 3,000 Cyrillic characters are 6,000 bytes: one chunk by characters, more by bytes at Google and IBM. Each
  // sentence begins with a capital, so each is a sentence of its own to the program too.
  std::string cyrillic;
  while (count_scalars(cyrillic) < 3000) cyrillic += "\u0421\u043b\u043e\u0432\u043e. ";
  struct Row {
    const char* engine;
    const char* voice;
    std::string text;
    std::size_t max_sent;    // 0: characters alone
    bool markup;             // the overhead is the markup around the text
    std::uint64_t chunks;
  };
  // The text is 429 sentences of 7 characters, so 3,003 characters, and 5,148 bytes in UTF-8. That
  // is over the 5,000 of Google and IBM even before markup, hence two chunks for the Chirp voice,
  // which has none. Amazon splits by its 2,800 characters, the text's bytes alone being under
  // 6,000. Azure and OpenAI hold it whole.
  const std::vector<Row> rows = {
      {"google", "google:en-US-Neural2-A", cyrillic, 5000, true, 2},
      {"google", "google:en-US-Chirp3-HD-Charon", cyrillic, 5000, false, 2},
      {"ibm", "ibm:en-US_AllisonV3Voice", cyrillic, 5000, true, 2},
      {"amazon", "amazon:neural:Joanna", cyrillic, 6000, true, 2},  // 2,800 characters
      {"azure", "azure:en-US-AvaNeural", cyrillic, 65536, true, 1},
      {"openai", "openai:gpt-4o-mini-tts:alloy", cyrillic, 0, false, 1},
  };
  for (const Row& row : rows) {
    SynthesisRequest segment;
    segment.engine_id = row.engine;
    segment.voice_id = row.voice;
    segment.locale = "ru-RU";
    segment.text = row.text;
    segment.rate = 1.5f;
    auto budget = provider_chunk_budget(segment);
    ASSERT_TRUE(budget) << row.voice;
    EXPECT_EQ(budget->max_sent, row.max_sent) << row.voice;
    // Only the presence of overhead is checked, not its size, so a change in the markup's length
    // matters here when it moves a chunk count.
    EXPECT_EQ(budget->sent_overhead > 0, row.markup) << row.voice;
    EXPECT_EQ(*count_provider_chunks(segment), row.chunks) << row.voice;
  }
  // A voice the markup builder refuses counts by characters alone; the request reports the refusal later.
  SynthesisRequest refused;
  refused.engine_id = "google";
  // Nothing follows the prefix, so there is no voice to build markup for. The budget is still a
  // success, with max_sent at 0 where the valid Google voices above give 5,000.
  refused.voice_id = "google:";
  refused.locale = "en-US";
  EXPECT_EQ(provider_chunk_budget(refused)->max_sent, 0u);
}

}  // namespace
}  // namespace taliven
