// Cloud voice catalogs: the strict reply readers, each provider's conversion over list_voices against the
// loopback fake, Amazon's signed paging, and the 24-hour cache.
#include "providers/voice_catalog.h"

#include <gtest/gtest.h>

#include "infrastructure/provider/polly_signing.h"
#include "providers/provider_command_fixture.h"
#include "providers/provider_rules.h"

namespace taliven::testing {
namespace {

// Checks cloud voice listing from raw reply text up to what a list_voices call answers and stores.
// The first two tests call the reply readers and the form encoder directly; the others run
// commands through a fixture that connects a provider, queues replies on the fake server, then
// looks at the answer, the recorded requests and the provider_voice_cache row. A row that has not
// expired answers without a request, so a test that needs a second fetch ages or deletes the row
// first. Queued replies are handed out in order, so their number has to match the requests a
// listing makes. The last two tests reach the same catalog through synthesis and preview.
TEST(VoiceCatalogReplies, BodiesThatReadAndBodiesThatFail) {
  struct Case {
    const char* provider;
    std::string body;
    bool reads;
  };
  // Duplicate keys and text after the closing bracket fail, while unknown keys and outer
  // whitespace pass. For Azure a null Gender reads but a null StyleList does not. A record may
  // also be an array of values in field order: four entries with a null gender read, three do not.
  // The empty containers differ too: Amazon takes {} but not [], while Google takes both.
  const Case cases[] = {
      {"azure", R"([{"ShortName":"a","DisplayName":"b","Locale":"en","Id":1,"ShortName":"c"}])", false},
      {"azure", R"([{"ShortName":"a","DisplayName":"b","Locale":"en"}])", true},
      {"azure", R"( [{"ShortName":"a","DisplayName":"b","Locale":"en","Gender":null,"Extra":{"x":[1,null]}}] )", true},
      {"azure", R"([{"ShortName":"a","DisplayName":"b","Locale":"en"}]x)", false},
      {"azure", R"([{"ShortName":"a","DisplayName":"b","Locale":"en","StyleList":null}])", false},
      {"azure", R"([{"ShortName":5,"DisplayName":"b","Locale":"en"}])", false},
      {"azure", R"([{"ShortName":"a","DisplayName":"b"}])", false},
      {"azure", R"({"ShortName":"a","DisplayName":"b","Locale":"en"})", false},
      {"azure", R"([["a","b","en",null]])", true},
      {"azure", R"([["a","b","en"]])", false},
      {"azure", "", false},
      {"azure", "[]", true},
      {"amazon", "[]", false},
      {"amazon", "{}", true},
      {"amazon", R"({"Voices":[{"Id":"J","Name":"J","LanguageCode":"en-US","Gender":null}],"NextToken":null})", true},
      {"amazon", R"({"Voices":[{"Id":"J","Id":"K","Name":"J","LanguageCode":"en-US"}]})", false},
      {"google", "{}", true},
      {"google", "[]", true},
      {"google", R"({"voices":[{"name":"x"}],"voices":[]})", false},
      {"google", R"({"voices":[{"name":"x","languageCodes":["en",1]}]})", false},
      {"ibm", "{}", true},
      {"ibm", R"({"voices":[{"name":"x","language":"en","gender":"female","url":"u"}]})", true},
      {"ibm", R"({"voices":[{"name":"x"}]})", false},
  };
  for (const auto& c : cases) {
    // A string_view makes the comparisons below go by content; two const char pointers would
    // compare addresses.
    std::string_view p = c.provider;
    // The last branch catches whatever is not matched above it, so a case for a new provider needs
    // its own branch or it would be read as IBM.
    bool read = p == "azure"    ? read_azure_voices(c.body).has_value()
                : p == "amazon" ? read_amazon_voice_page(c.body).has_value()
                : p == "google" ? read_google_voices(c.body).has_value()
                                : read_ibm_voices(c.body).has_value();
    EXPECT_EQ(read, c.reads) << c.provider << " " << c.body;
  }
  // This voice lacks SupportedEngines and the page lacks NextToken. The reader still accepts both,
  // giving an empty engine list and no token, which is how a last page looks.
  auto page = read_amazon_voice_page(R"({"Voices":[{"Id":"J","Name":"N","LanguageCode":"en-US"}]})");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->voices[0].supported_engines.empty());
  EXPECT_FALSE(page->next_token);
}

TEST(VoiceCatalogReplies, FormEncoding) {
  // Form rules differ from the query rules used for Amazon's pages further down: here a space
  // becomes "+", "*" stays and "~" turns into %7E. The accented letter is encoded per UTF-8 byte,
  // so one character gives %C3%A9.
  EXPECT_EQ(form_encode("a+b/c=d e*-._~\u00e9"), "a%2Bb%2Fc%3Dd+e*-._%7E%C3%A9");
}

// One record as the page receives it, from the conversion tables' values.
std::string voice(const std::string& id, const std::string& name, const std::string& language, const char* gender,
                  const std::string& engine, const std::string& quality, const std::string& languages,
                  const std::string& styles, const std::string& effects, bool emphasis, bool say_as, bool text_effects) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  // Values are pasted in without escaping, so ids and names must need none. The languages, styles
  // and effects arguments are already JSON arrays, and a null gender pointer becomes a bare null.
  // Answers are compared as text, so the key order here has to match the serializer's.
  return R"({"id":")" + id + R"(","displayName":")" + name + R"(","language":")" + language + R"(","gender":)" +
         (gender ? "\"" + std::string(gender) + "\"" : "null") + R"(,"engineId":")" + engine +
         R"(","location":"cloud","quality":")" + quality + R"(","languages":)" + languages + R"(,"styles":)" + styles +
         R"(,"effects":)" + effects + R"(,"supportsEmphasis":)" + flag(emphasis) + R"(,"supportsSayAs":)" + flag(say_as) +
         R"(,"supportsTextEffects":)" + flag(text_effects) + "}";
}

class VoiceCatalog : public ProviderCommandFixture {
 protected:
  CallAnswer list(const std::string& engine) {
    return call("list_voices", R"({"request":{"engineId":")" + engine + "\"}}");
  }
  // The tests below read -1 as "no row for this provider"; a stored row gives its own expiry time.
  std::int64_t expires_at(const std::string& provider) {
    return scalar("SELECT expires_at FROM provider_voice_cache WHERE provider_id = ?1", {provider});
  }
};

TEST_F(VoiceCatalog, EachProviderConvertsItsReply) {
  for (const auto& request : {azure_connect(), amazon_connect(), google_connect(), ibm_connect(), openai_connect()}) {
    ASSERT_EQ(connect(request).kind, CallAnswer::Kind::ok);
  }
  // One of the Azure genders is 51 characters long and is expected back as null, just like the
  // empty one. "MALE" comes back with its case unchanged.
  const std::string long_gender(51, 'g');
  const std::string azure_effects = R"(["eq_car","eq_telecomhp8k"])";
  // These four go with each Google record, even the plain-text voices whose three support flags
  // are all false.
  const std::string google_effects =
      R"(["headphone-class-device","handset-class-device","large-automotive-class-device","telephony-class-application"])";
  // The voice named "many" is sent 25 codes, l0 to l24, and its record keeps the first 20, l0 to
  // l19. Its main language is the first one kept, l0.
  std::string google_codes, retained;
  for (int i = 0; i < 25; ++i) {
    google_codes += std::string(i ? "," : "") + "\"l" + std::to_string(i) + "\"";
    if (i < 20) retained += std::string(i ? "," : "") + "\"l" + std::to_string(i) + "\"";
  }
  struct Case {
    const char* provider;
    std::string reply;
    std::string answer;
  };
  // Locales with an underscore are dropped: en_US removes the Azure voice "Bad" but only one of
  // two codes from en-US-Chirp-Neural, which falls back to en-GB. Amazon gives one record per
  // known engine, in reply order, so Joanna yields two, Ruth three without "x", and Matthew none
  // because "Neural" does not match in case. When a name holds two quality words, one wins:
  // Wavenet beats Chirp, and IBM's Natural beats Expressive, though the Expressive styles are
  // still listed.
  const Case cases[] = {
      {"azure",
       R"([{"ShortName":"en-US-JennyNeural","DisplayName":"Jenny","Locale":"en-US","Gender":"Female","StyleList":["cheerful","sad","angry"],"SampleRateHertz":"24000"},)"
       R"({"ShortName":"en_US-Bad","DisplayName":"Bad","Locale":"en_US"},)"
       R"({"ShortName":"en-US-GuyNeural","DisplayName":"","Locale":"en-US","Gender":"MALE"},)"
       R"({"ShortName":"de-DE-Katja","DisplayName":"Katja","Locale":"de-DE","Gender":""},)"
       R"({"ShortName":"fr-FR-Denise","DisplayName":"Denise","Locale":"fr-FR","Gender":")" + long_gender + R"("}])",
       "[" + voice("azure:en-US-JennyNeural", "Jenny", "en-US", "Female", "azure", "Neural \u00b7 3 styles", R"(["en-US"])",
                   R"(["cheerful","sad","angry"])", azure_effects, false, true, true) + "," +
           voice("azure:en-US-GuyNeural", "en-US-GuyNeural", "en-US", "MALE", "azure", "Neural", R"(["en-US"])", "[]",
                 azure_effects, true, true, true) + "," +
           voice("azure:de-DE-Katja", "Katja", "de-DE", nullptr, "azure", "Neural", R"(["de-DE"])", "[]", azure_effects,
                 false, true, true) + "," +
           voice("azure:fr-FR-Denise", "Denise", "fr-FR", nullptr, "azure", "Neural", R"(["fr-FR"])", "[]",
                 azure_effects, false, true, true) + "]"},
      {"amazon",
       R"({"Voices":[{"Id":"Joanna","Name":"Joanna","LanguageCode":"en-US","Gender":"Female","SupportedEngines":["neural","standard"]},)"
       R"({"Id":"Matthew","Name":"","LanguageCode":"en-US","SupportedEngines":["Neural"]},)"
       R"({"Id":"Ruth","Name":"Ruth","LanguageCode":"en-US","SupportedEngines":["long-form","generative","x","standard","neural"]}]})",
       "[" + voice("amazon:neural:Joanna", "Joanna", "en-US", "Female", "amazon", "neural", R"(["en-US"])", "[]",
                   R"(["drc"])", false, true, false) + "," +
           voice("amazon:standard:Joanna", "Joanna", "en-US", "Female", "amazon", "standard", R"(["en-US"])", "[]",
                 R"(["drc","soft","whispered"])", true, true, true) + "," +
           voice("amazon:long-form:Ruth", "Ruth", "en-US", nullptr, "amazon", "long-form", R"(["en-US"])", "[]",
                 R"(["drc"])", false, true, false) + "," +
           voice("amazon:generative:Ruth", "Ruth", "en-US", nullptr, "amazon", "generative", R"(["en-US"])", "[]", "[]",
                 false, true, false) + "," +
           voice("amazon:standard:Ruth", "Ruth", "en-US", nullptr, "amazon", "standard", R"(["en-US"])", "[]",
                 R"(["drc","soft","whispered"])", true, true, true) + "]"},
      {"google",
       R"({"voices":[{"name":"en-US-Wavenet-Chirp","languageCodes":["en-US"],"ssmlGender":"FEMALE"},)"
       R"({"name":"en-US-Chirp-Neural","languageCodes":["en_US","en-GB"]},)"
       R"({"name":"en-US-Studio-O","languageCodes":["en-US"]},{"name":"en-US-Neural2-A","languageCodes":["en-US"]},)"
       R"({"name":"en-US-Chirp3-HD-Charon","languageCodes":["en-US"]},{"name":"en-US-Journey-D","languageCodes":["en-US"]},)"
       R"({"name":"many","languageCodes":[)" + google_codes + R"(]},{"name":"none","languageCodes":["x_y"]}]})",
       "[" + voice("google:en-US-Wavenet-Chirp", "en-US-Wavenet-Chirp", "en-US", "FEMALE", "google", "WaveNet",
                   R"(["en-US"])", "[]", google_effects, true, true, true) + "," +
           voice("google:en-US-Chirp-Neural", "en-US-Chirp-Neural", "en-GB", nullptr, "google", "Chirp neural",
                 R"(["en-GB"])", "[]", google_effects, true, true, true) + "," +
           voice("google:en-US-Studio-O", "en-US-Studio-O", "en-US", nullptr, "google", "Studio neural", R"(["en-US"])",
                 "[]", google_effects, true, true, true) + "," +
           voice("google:en-US-Neural2-A", "en-US-Neural2-A", "en-US", nullptr, "google", "Neural", R"(["en-US"])", "[]",
                 google_effects, true, true, true) + "," +
           // The plain-text voices render no markup.
           voice("google:en-US-Chirp3-HD-Charon", "en-US-Chirp3-HD-Charon", "en-US", nullptr, "google", "Chirp neural",
                 R"(["en-US"])", "[]", google_effects, false, false, false) + "," +
           voice("google:en-US-Journey-D", "en-US-Journey-D", "en-US", nullptr, "google", "Standard", R"(["en-US"])",
                 "[]", google_effects, false, false, false) + "," +
           voice("google:many", "many", "l0", nullptr, "google", "Standard", "[" + retained + "]", "[]", google_effects,
                 true, true, true) + "]"},
      {"ibm",
       R"({"voices":[{"name":"en-US_AllisonExpressive","language":"en-US","gender":"female"},)"
       R"({"name":"en-US_EllieNatural","language":"en-US"},{"name":"en-US_NaturalExpressive","language":"en-US"},)"
       R"({"name":"en-GB_KateV3Voice","language":"en-GB"}]})",
       "[" + voice("ibm:en-US_AllisonExpressive", "en-US_AllisonExpressive", "en-US", "female", "ibm", "Expressive neural",
                   R"(["en-US"])", R"(["cheerful","empathetic","neutral","uncertain"])", "[]", true, true, false) + "," +
           voice("ibm:en-US_EllieNatural", "en-US_EllieNatural", "en-US", nullptr, "ibm", "Natural", R"(["en-US"])", "[]",
                 "[]", false, true, false) + "," +
           voice("ibm:en-US_NaturalExpressive", "en-US_NaturalExpressive", "en-US", nullptr, "ibm", "Natural",
                 R"(["en-US"])", R"(["cheerful","empathetic","neutral","uncertain"])", "[]", true, true, false) + "," +
           voice("ibm:en-GB_KateV3Voice", "en-GB_KateV3Voice", "en-GB", nullptr, "ibm", "Enhanced neural", R"(["en-GB"])",
                 "[]", "[]", false, true, false) + "]"},
  };
  for (const auto& c : cases) {
    fake.push({.body = c.reply});
    CallAnswer a = list(c.provider);
    ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << c.provider << " " << a.json;
    // Comparing the whole answer also covers record order and the entries that must be missing,
    // which a search for single records would not notice.
    EXPECT_EQ(a.json, c.answer) << c.provider;
  }
  // OpenAI's list is built in: nothing is asked.
  std::size_t asked = fake.request_count();
  CallAnswer openai = list("openai");
  ASSERT_EQ(openai.kind, CallAnswer::Kind::ok);
  // Only the end of the list is compared, so voices can be added ahead of the last one without
  // touching this test.
  EXPECT_TRUE(openai.json.ends_with(
      voice("openai:gpt-4o-mini-tts:cedar", "Cedar", "multilingual", nullptr, "openai", "gpt-4o-mini-tts",
            R"(["multilingual"])", "[]", "[]", false, false, false) + "]"));
  EXPECT_EQ(fake.request_count(), asked);
  // The built-in list is cached like a fetched one; without a row this would be -1.
  EXPECT_GT(expires_at("openai"), 0);
}

TEST_F(VoiceCatalog, TheCacheServesForADayAndFailuresWriteNothing) {
  ASSERT_EQ(connect(azure_connect()).kind, CallAnswer::Kind::ok);
  const std::string one = R"([{"ShortName":"en-US-A","DisplayName":"A","Locale":"en-US"}])";
  fake.push({.body = one});
  ASSERT_EQ(list("azure").kind, CallAnswer::Kind::ok);
  std::size_t asked = fake.request_count();
  vault->set_faults({.read_fails = true});  // a fresh row reads no secret
  ASSERT_EQ(list("azure").kind, CallAnswer::Kind::ok);
  vault->set_faults({});
  // The second listing succeeded while the vault could not be read and sent no request, so it must
  // have come from the stored row.
  EXPECT_EQ(fake.request_count(), asked);

  // An expiry of 1 makes the row stale without removing it. It also serves as a marker: a failed
  // refresh that wrote anything would change the value checked in the loop below.
  exec("UPDATE provider_voice_cache SET expires_at = 1, updated_at = 1 WHERE provider_id = 'azure'");
  std::string entries = "[";
  // Each locale here has an underscore, so conversion would keep none of the 2,001 entries. The
  // refusal therefore shows that the cap counts what the reply holds, not the records that remain.
  for (int i = 0; i < 2001; ++i) entries += std::string(i ? "," : "") + R"({"ShortName":"x","DisplayName":"x","Locale":"x_y"})";
  entries += "]";
  struct Case {
    FakeReply reply;
    const char* code;
  };
  // The second body is one byte past 2,000,000. It is only spaces, so the size has to be judged
  // before the text is parsed, or the code would be the one for an invalid reply.
  const Case failures[] = {
      {{.body = entries}, "voice_catalog_too_large"},
      {{.body = std::string(2'000'001, ' ')}, "provider_response_too_large"},
      {{.status = 500}, "provider_service_unavailable"},
      {{.body = R"([{"ShortName":"a","DisplayName":"b","Locale":"en"}] x)"}, "provider_response_invalid"},
  };
  for (const auto& c : failures) {
    fake.push(c.reply);
    CallAnswer a = list("azure");
    EXPECT_NE(a.json.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << a.json.substr(0, 200);
    EXPECT_EQ(expires_at("azure"), 1) << c.code;
  }
  // A catalog whose reply fits its cap but whose stored JSON passes 2,000,000 bytes: refused, not answered.
  ASSERT_EQ(connect(google_connect()).kind, CallAnswer::Kind::ok);
  // The stale row goes in after connecting, because connecting drops the provider's row. Its
  // expiry of 1 is again the marker that must survive the refusal.
  exec("INSERT INTO provider_voice_cache(provider_id, voices_json, expires_at, updated_at) VALUES ('google', '[]', 1, 1)");
  std::string codes;
  // Each code is 28 letters plus a number from 10 to 29, so 30 characters and all distinct. Twenty
  // is the number conversion keeps, so none are cut and the record stays as large as possible.
  for (int i = 0; i < 20; ++i) codes += std::string(i ? "," : "") + "\"" + std::string(28, 'a') + std::to_string(10 + i) + "\"";
  std::string big = "{\"voices\":[";
  // There are 2,000 entries, one fewer than the count refused above. Each takes 879 bytes, which
  // with commas and the wrapper makes a reply of 1,760,012 bytes. As the page receives it, a
  // record holds the 190-character name twice, the main language again and four effects: over
  // 1,180 bytes before its keys, so well past 2,000,000 in total.
  for (int i = 0; i < 2000; ++i) {
    big += std::string(i ? "," : "") + R"({"name":")" + std::to_string(1000 + i) + std::string(186, 'n') +
           R"(","languageCodes":[)" + codes + "]}";
  }
  big += "]}";
  // Guards the premise: a larger reply would be refused for its own size and the limit on the
  // stored JSON would go untested.
  ASSERT_LE(big.size(), 2'000'000u);
  fake.push({.body = big});
  CallAnswer refused = list("google");
  EXPECT_NE(refused.json.find("\"code\":\"voice_catalog_too_large\""), std::string::npos) << refused.json.substr(0, 200);
  EXPECT_EQ(expires_at("google"), 1);

  // After four failed refreshes a good reply still replaces the stale row, so a failure does not
  // block later attempts.
  fake.push({.body = one});
  ASSERT_EQ(list("azure").kind, CallAnswer::Kind::ok);
  std::int64_t lifetime =
      scalar("SELECT expires_at - updated_at FROM provider_voice_cache WHERE provider_id = 'azure'");
  // Times are in milliseconds: 24 × 60 × 60 × 1,000 = 86,400,000. The lower bound leaves one
  // second of slack between the two stored times.
  EXPECT_LE(lifetime, 86'400'000);
  EXPECT_GE(lifetime, 86'399'000);

  // Connecting and disconnecting drop the row.
  ASSERT_EQ(provider_call("disconnect_provider", "azure").json, "null");
  EXPECT_EQ(expires_at("azure"), -1);
}

TEST_F(VoiceCatalog, AmazonPagesAreSignedOneByOne) {
  ASSERT_EQ(connect(amazon_connect()).kind, CallAnswer::Kind::ok);
  // A null token leaves NextToken out, while an empty string writes it as "". The token goes into
  // the JSON text unescaped, so a caller can pass a JSON escape sequence through it.
  auto page = [](const std::string& id, const char* token) {
    std::string body = R"({"Voices":[{"Id":")" + id + R"(","Name":"N","LanguageCode":"en-US","SupportedEngines":["neural"]}])";
    if (token) body += std::string(R"(,"NextToken":")") + token + "\"";
    return FakeReply{.body = body + "}"};
  };
  // The first three tokens hold characters that a query must encode. The fourth page's empty token
  // has to end the listing just as a missing one does; following it would make a fifth request.
  fake.push(page("A", "t+1"));
  fake.push(page("B", "t/2 ~*"));
  fake.push(page("C", "t=3"));
  fake.push(page("D", ""));
  // Remembering the count skips whatever was requested before, so the checks below index only this
  // listing's four pages.
  std::size_t first = fake.request_count();
  CallAnswer a = list("amazon");
  ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
  EXPECT_NE(a.json.find("amazon:neural:D"), std::string::npos);
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), first + 4);
  // Encoded as the service re-encodes a query before it checks the signature: "~" kept, a space %20.
  const char* targets[] = {"/v1/voices", "/v1/voices?NextToken=t%2B1", "/v1/voices?NextToken=t%2F2%20~%2A",
                           "/v1/voices?NextToken=t%3D3"};
  // Request i carries the token from page i - 1. The second page's "t/2 ~*" must therefore appear
  // in the third request as t%2F2%20~%2A, with "*" encoded, unlike in form_encode.
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string& request = requests[first + i];
    EXPECT_TRUE(request.starts_with(std::string("GET ") + targets[i] + " HTTP/1.1\r\n")) << request;
    // The signature the signing core gives for exactly that URL at the fixed time.
    auto expected = sign_polly_request("GET", *parse_https_url(std::string("https://polly.us-east-1.amazonaws.com") + targets[i]),
                                       "", {"AKID", "polly-secret/K+1", std::nullopt}, "us-east-1", kFixedSigningTime);
    ASSERT_TRUE(expected);
    // The authorization value is picked by position, so this relies on sign_polly_request putting
    // it third in its header list. The signed URL names the real host although the request goes to
    // the loopback fake.
    EXPECT_NE(request.find("Authorization: " + expected->headers[2].second + "\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("x-amz-date: 20260102T030405Z\r\n"), std::string::npos);
  }

  // Ten pages that all go on fail; ten whose tenth ends succeed.
  exec("DELETE FROM provider_voice_cache");
  // The row left by the first listing is deleted beforehand; while fresh it would be served and
  // none of these pages would be asked for.
  for (int i = 0; i < 10; ++i) fake.push(page("P" + std::to_string(i), "more"));
  EXPECT_NE(list("amazon").json.find("\"code\":\"voice_catalog_pagination_limit\""), std::string::npos);
  // Ten pages had been read by then, yet no partial catalog is stored.
  EXPECT_EQ(expires_at("amazon"), -1);
  // Only the tenth page, Q9, lacks a token. Ten pages are therefore within the limit, and it is
  // the wish for an eleventh that fails.
  for (int i = 0; i < 10; ++i) fake.push(page("Q" + std::to_string(i), i == 9 ? nullptr : "more"));
  CallAnswer ten = list("amazon");
  ASSERT_EQ(ten.kind, CallAnswer::Kind::ok) << ten.json.substr(0, 200);
  EXPECT_NE(ten.json.find("amazon:neural:Q9"), std::string::npos);

  // A token that cannot be sent back leaves pages unreachable: the listing fails instead of passing for whole.
  // A token of exactly 4,096 bytes is still followed.
  // Each refusal has a message of its own.
  struct TokenCase {
    std::string token;
    std::string expected;
  };
  // The first two sit on either side of the length limit. The third is seven characters of JSON
  // text that decode to "t" and a control character, so it is refused for its content, not its
  // length.
  const TokenCase tokens[] = {
      {std::string(4096, 't'), "amazon:neural:S2"},
      {std::string(4097, 't'), R"("code":"voice_catalog_token_too_long","messageKey":"error.voiceCatalogToken")"},
      {"t\\u0001", R"("code":"provider_response_invalid","messageKey":"error.providerResponseInvalid")"},
  };
  for (const TokenCase& c : tokens) {
    // The accepted token leaves a fresh row behind, which would answer the next case without a
    // request.
    exec("DELETE FROM provider_voice_cache");
    fake.push(page("S1", c.token.c_str()));
    // The second page is queued only where the token is followed. In the refused cases it would
    // stay in the queue and be handed to the next listing.
    const bool followed = c.token.size() == 4096;
    if (followed) fake.push(page("S2", nullptr));
    CallAnswer answer = list("amazon");
    EXPECT_NE(answer.json.find(c.expected), std::string::npos) << c.token.size() << " " << answer.json.substr(0, 200);
  }

  // A page of 600 voices gives records for its first 500 only.
  exec("DELETE FROM provider_voice_cache");
  std::string voices;
  for (int i = 0; i < 600; ++i) {
    voices += std::string(i ? "," : "") + R"({"Id":"V)" + std::to_string(i) + R"(","Name":"N","LanguageCode":"en-US","SupportedEngines":["neural"]})";
  }
  fake.push({.body = R"({"Voices":[)" + voices + "]}"});
  CallAnswer many = list("amazon");
  // Ids count from zero, so V499 is the 500th voice and V500 the first one cut. The quotes in the
  // search text make it match the whole id.
  EXPECT_NE(many.json.find("\"amazon:neural:V499\""), std::string::npos);
  EXPECT_EQ(many.json.find("\"amazon:neural:V500\""), std::string::npos);
}

TEST_F(VoiceCatalog, SynthesisFindsCloudVoicesOnTheCatalog) {
  std::string project = create_project();
  ASSERT_EQ(connect(azure_connect()).kind, CallAnswer::Kind::ok);
  // Nothing has been listed yet, so the first synthesis below has to fetch the catalog itself and
  // uses up this one reply.
  fake.push({.body = R"([{"ShortName":"en-US-A","DisplayName":"A","Locale":"en-US"}])"});
  auto synthesize = [&](const std::string& engine, const std::string& voice_id) {
    return call("synthesize", R"({"request":{"projectId":")" + project + R"(","text":"Hi.","voiceId":")" + voice_id +
                                  R"(","engineId":")" + engine + R"(","rate":1,"pitch":0,"volume":1,"cloudAcknowledged":true}})");
  };
  // The catalog loads but holds only en-US-A, so the unknown id gets the same error as a voice
  // that is not installed.
  CallAnswer missing = synthesize("azure", "azure:en-US-B");
  EXPECT_EQ(missing.json, serialize_app_error(AppError{"voice_not_installed", "error.nativeUnavailable", false,
                                                       std::nullopt, "open_os_speech_settings"}));
  // The voice id belongs to Azure, but the engine named in the request decides: Google is not
  // connected, and that is what gets reported.
  CallAnswer other_engine = synthesize("google", "azure:en-US-A");
  EXPECT_EQ(other_engine.json, serialize_app_error(provider_not_connected_error()));
  // The row keeps its fresh expiry, so the damaged text is read and reported instead of being
  // replaced by a new fetch.
  exec("UPDATE provider_voice_cache SET voices_json = 'not json' WHERE provider_id = 'azure'");
  EXPECT_NE(synthesize("azure", "azure:en-US-A").json.find("voice_cache_invalid"), std::string::npos);
  // Each of the three refusals came before a job row was written.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 0);
}

TEST_F(VoiceCatalog, WordEmphasisAVoiceCannotImitateIsRefusedBeforeAnythingIsQueued) {
  std::string project = create_project();
  ASSERT_EQ(connect(amazon_connect()).kind, CallAnswer::Kind::ok);
  fake.push({.body = R"({"Voices":[{"Id":"Joanna","Name":"Joanna","LanguageCode":"en-US","SupportedEngines":["neural"]}]})"});
  const std::size_t requests = fake.request_count() + 1;  // the voice list, then nothing
  // The user set no pitch: the strong emphasis alone would need one, which neural Polly voices lack.
  const std::string fields = R"("text":"Very good.","voiceId":"amazon:neural:Joanna","engineId":"amazon","locale":"en-US",)"
                             R"("rate":1,"pitch":0,"volume":1,"cloudAcknowledged":true,)"
                             R"("textEffects":[{"start":0,"end":4,"kind":"emphasis","value":"strong"}])";
  const std::string refused = serialize_app_error(emphasis_unavailable_error());
  CallAnswer job = call("synthesize", R"({"request":{"projectId":")" + project + R"(",)" + fields + "}}");
  EXPECT_EQ(job.json, refused);
  // Preview has to refuse with the same error as synthesis. It finds the voice in the row stored
  // by the call before it, so the voice list is requested just once for both.
  CallAnswer preview = call("preview_voice", R"({"request":{"projectId":")" + project + R"(",)" + fields + "}}");
  EXPECT_EQ(preview.json, refused);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 0);
  // One request in total means that no speech was asked of the provider by either command.
  EXPECT_EQ(fake.request_count(), requests);
}

}  // namespace
}  // namespace taliven::testing
