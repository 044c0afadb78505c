// The cloud markup builder and the providers' format names: number forms, escaping, effect rendering and
// refusals, nesting per provider, and the five format tables.
#include "providers/cloud_markup.h"

#include <gtest/gtest.h>

#include "providers/output_formats.h"
#include "speech/text_preparation.h"

namespace taliven {
namespace {

std::string field_of(const AppError& error) {
  return error.safe_details ? error.safe_details->at("field") : std::string(error.code);
}

TEST(CloudMarkupNumbers, PercentagesRoundTiesToEvenAndKeepTheSign) {
  const std::pair<float, const char*> percents[] = {
      {10.2f, "+10%"}, {0.5f, "+0%"},  {1.5f, "+2%"},  {2.5f, "+2%"},  {-0.4f, "-0%"}, {-0.5f, "-0%"},
      {-0.0f, "-0%"},  {0.0f, "+0%"},  {-25.0f, "-25%"}, {-2.5f, "-2%"}, {100.0f, "+100%"},
  };
  for (const auto& [value, text] : percents) EXPECT_EQ(format_markup_percent(value), text) << value;
  // std::round would give 1.00 and 0.13; the exact binary value of 0.125 ties to the even 0.12.
  const std::pair<float, const char*> degrees[] = {{1.0f, "1.00"}, {0.125f, "0.12"}, {0.375f, "0.38"}, {2.0f, "2.00"}};
  for (const auto& [value, text] : degrees) EXPECT_EQ(format_style_degree(value), text) << value;
}

TEST(CloudMarkupNumbers, EscapingAndEffectNumbers) {
  EXPECT_EQ(escape_xml_text("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e&apos;f&amp;amp;");
  struct Case {
    std::optional<std::string> value;
    bool accepted;
  };
  const Case cases[] = {{"2", true}, {"0.5", true}, {"2.01", false}, {" 1", false}, {"1 ", false},
                        {"inf", false}, {"nan", false}, {"", false}, {std::nullopt, false}, {"1e0", true}};
  for (const auto& c : cases) {
    auto n = parse_effect_number(c.value, 0.5f, 2.0f);
    EXPECT_EQ(n.has_value(), c.accepted) << c.value.value_or("(none)");
    if (!n) {
      EXPECT_EQ(field_of(n.error()), "text_effect");
    }
  }
}

constexpr const char* kAzureRoot =
    "<speak xmlns='http://www.w3.org/2001/10/synthesis' xmlns:mstts='http://www.w3.org/2001/mstts' version='1.0' "
    "xml:lang='en-US'>";

std::string plain_root(const std::string& body) {
  return "<speak version='1.0' xml:lang='en-US'>" + body + "</speak>";
}
// Controls at their defaults write no prosody element.
std::string neutral(const std::string& body) { return body; }

TtsTextEffect effect(TextEffectKind kind, std::uint64_t start, std::uint64_t end,
                     std::optional<std::string> value = std::nullopt) {
  return TtsTextEffect{start, end, kind, std::move(value), std::nullopt};
}

TEST(CloudMarkup, DocumentsPerProviderAndTheirRefusals) {
  using K = TextEffectKind;
  struct Case {
    const char* what;
    const char* provider;
    std::string text;
    std::function<void(SynthesisRequest&)> setup;
    std::string expected;  // the markup, or the refused field
  };
  const auto none = [](SynthesisRequest&) {};
  const std::vector<Case> cases = {
      {"escaped text alone", "ibm", "a<b", none, plain_root(neutral("a&lt;b"))},
      {"same range: first effect innermost", "amazon", "12 34",
       [](SynthesisRequest& s) {
         s.text_effects = {effect(K::say_as, 0, 2, "digits"), effect(K::emphasis, 0, 2, "strong")};
       },
       plain_root(neutral("<emphasis level='strong'><say-as interpret-as='digits'>12</say-as></emphasis> 34"))},
      {"adjacent ranges", "amazon", "abcdef",
       [](SynthesisRequest& s) { s.text_effects = {effect(K::mute, 3, 5), effect(K::beep, 0, 3)}; },
       plain_root(neutral("<say-as interpret-as='expletive'>abc</say-as><prosody volume='silent'>de</prosody>f"))},
      {"overlapping ranges", "azure", "abcdef",
       [](SynthesisRequest& s) { s.text_effects = {effect(K::mute, 0, 5), effect(K::mute, 2, 4)}; }, "text_effects"},
      {"empty range", "azure", "abc", [](SynthesisRequest& s) { s.text_effects = {effect(K::mute, 1, 1)}; },
       "text_effects"},
      {"range past the text", "azure", "abc", [](SynthesisRequest& s) { s.text_effects = {effect(K::mute, 1, 4)}; },
       "text_effects"},
      {"rate effect at its top", "azure", "ab", [](SynthesisRequest& s) { s.text_effects = {effect(K::rate, 0, 1, "2")}; },
       std::string(kAzureRoot) + "<voice name='Ava'>" + neutral("<prosody rate='+100%'>a</prosody>b") + "</voice></speak>"},
      {"rate effect over its top", "azure", "ab",
       [](SynthesisRequest& s) { s.text_effects = {effect(K::rate, 0, 1, "2.01")}; }, "text_effect"},
      {"rate effect with a space", "azure", "ab",
       [](SynthesisRequest& s) { s.text_effects = {effect(K::rate, 0, 1, " 1")}; }, "text_effect"},
      {"pitch 0.01 is a tie to +0: no change, no element", "ibm", "ab",
       [](SynthesisRequest& s) { s.text_effects = {effect(K::pitch, 0, 2, "0.01")}; }, plain_root("ab")},
      {"volume effect in percent", "azure", "ab",
       [](SynthesisRequest& s) { s.text_effects = {effect(K::volume, 0, 2, "0.25")}; },
       std::string(kAzureRoot) + "<voice name='Ava'><prosody volume='-75%'>ab</prosody></voice></speak>"},
      {"volume effect in decibels for polly", "amazon", "ab",
       [](SynthesisRequest& s) { s.text_effects = {effect(K::volume, 0, 2, "0.25")}; },
       plain_root("<prosody volume='-12.0dB'>ab</prosody>")},
      {"volume effect for ibm", "ibm", "ab", [](SynthesisRequest& s) { s.text_effects = {effect(K::volume, 0, 2, "0.25")}; },
       "text_effect"},
      {"mute for ibm", "ibm", "ab", [](SynthesisRequest& s) { s.text_effects = {effect(K::mute, 0, 2)}; }, "text_effect"},
      {"pitch effect on a generative polly voice", "amazon", "ab",
       [](SynthesisRequest& s) {
         s.voice_id = "amazon:generative:Ava";
         s.text_effects = {effect(K::pitch, 0, 2, "0.5")};
       },
       "text_effect"},
      {"polly standard: rate of the default, pitch in percent, volume in dB", "amazon", "hi",
       [](SynthesisRequest& s) {
         s.rate = 1.5f;
         s.pitch = -0.4f;
         s.volume = 0.5f;
       },
       plain_root("<prosody rate='150%' pitch='-20%' volume='-6.0dB'>hi</prosody>")},
      {"polly neural: slowest rate, silence", "amazon", "hi",
       [](SynthesisRequest& s) {
         s.voice_id = "amazon:neural:Ava";
         s.rate = 0.5f;
         s.volume = 0.0f;
       },
       plain_root("<prosody rate='50%' volume='silent'>hi</prosody>")},
      {"polly neural refuses a pitch", "amazon", "hi",
       [](SynthesisRequest& s) {
         s.voice_id = "amazon:neural:Ava";
         s.pitch = 0.2f;
       },
       "unsupported_tts_control"},
      {"polly neural refuses emphasis", "amazon", "hi",
       [](SynthesisRequest& s) {
         s.voice_id = "amazon:long-form:Ava";
         s.emphasis = EmphasisLevel::moderate;
       },
       "unsupported_tts_feature"},
      {"polly neural refuses an emphasis effect", "amazon", "hi",
       [](SynthesisRequest& s) {
         s.voice_id = "amazon:neural:Ava";
         s.text_effects = {effect(K::emphasis, 0, 2, "strong")};
       },
       "text_effect"},
      {"polly voice id not of polly", "amazon", "hi", [](SynthesisRequest& s) { s.voice_id = "azure:Ava"; }, "voice"},
      {"ibm: rate alone", "ibm", "hi", [](SynthesisRequest& s) { s.rate = 0.8f; },
       plain_root("<prosody rate='-20%'>hi</prosody>")},
      {"ibm refuses a volume", "ibm", "hi", [](SynthesisRequest& s) { s.volume = 0.5f; }, "unsupported_tts_control"},
      {"positions count characters", "ibm", "\U0001F600ab&",
       [](SynthesisRequest& s) { s.text_effects = {effect(K::say_as, 1, 2, "characters")}; },
       plain_root(neutral("\U0001F600<say-as interpret-as='characters'>a</say-as>b&amp;"))},
      {"say-as value outside the list", "ibm", "ab",
       [](SynthesisRequest& s) { s.text_effects = {effect(K::say_as, 0, 2, "Digits")}; }, "text_effect"},
      {"local effect kinds are never markup", "ibm", "ab",
       [](SynthesisRequest& s) { s.text_effects = {effect(K::whisper, 0, 2)}; }, "text_effect"},
      {"effect style for azure carries no degree", "azure", "ab",
       [](SynthesisRequest& s) { s.text_effects = {effect(K::style, 0, 1, "o'k")}; },
       std::string(kAzureRoot) + "<voice name='Ava'>" +
           neutral("<mstts:express-as style='o&apos;k'>a</mstts:express-as>b") + "</voice></speak>"},
      {"effect voice effect only amazon's", "amazon", "ab",
       [](SynthesisRequest& s) { s.text_effects = {effect(K::voice_effect, 0, 2, "soft")}; },
       plain_root(neutral("<amazon:effect phonation='soft'>ab</amazon:effect>"))},
      {"effect voice effect on ibm", "ibm", "ab",
       [](SynthesisRequest& s) { s.text_effects = {effect(K::voice_effect, 0, 2, "soft")}; }, "text_effect"},
      {"google: voice effect accepted, no prosody", "google", "hi",
       [](SynthesisRequest& s) {
         s.voice_effect = "handset-class-device";
         s.rate = 1.5f;
       },
       plain_root("hi")},
      {"google refuses a style", "google", "hi", [](SynthesisRequest& s) { s.style = "calm"; }, "style"},
      {"azure effect attribute, every control", "azure", "hi",
       [](SynthesisRequest& s) {
         s.voice_effect = "eq_car";
         s.style = "cheerful";
         s.style_degree = 1.5f;
         s.emphasis = EmphasisLevel::strong;
         s.rate = 1.1f;
         s.pitch = 0.5f;
         s.volume = 0.5f;
       },
       std::string(kAzureRoot) +
           "<voice name='Ava' effect='eq_car'><prosody rate='+10%' pitch='+25%' volume='-50%'>"
           "<mstts:express-as style='cheerful' styledegree='1.50'><emphasis level='strong'>hi</emphasis>"
           "</mstts:express-as></prosody></voice></speak>"},
      {"amazon: domain inside the effect", "amazon", "hi",
       [](SynthesisRequest& s) {
         s.style = "newscaster";
         s.voice_effect = "whispered";
       },
       plain_root(neutral("<amazon:effect name='whispered'><amazon:domain name='news'>hi</amazon:domain></amazon:effect>"))},
      {"amazon: another style", "amazon", "hi", [](SynthesisRequest& s) { s.style = "cheerful"; }, "style"},
      {"amazon: azure's effect", "amazon", "hi", [](SynthesisRequest& s) { s.voice_effect = "eq_car"; }, "voice_effect"},
      {"ibm: any voice effect", "ibm", "hi", [](SynthesisRequest& s) { s.voice_effect = "whispered"; }, "voice_effect"},
      {"ibm: style", "ibm", "hi", [](SynthesisRequest& s) { s.style = "GoodNews"; },
       plain_root(neutral("<express-as style='GoodNews'>hi</express-as>"))},
      {"style of 65 bytes", "ibm", "hi", [](SynthesisRequest& s) { s.style = std::string(65, 's'); }, "style"},
      {"locale with an underscore", "ibm", "hi", [](SynthesisRequest& s) { s.locale = "en_US"; }, "voice"},
      {"openai takes no markup", "openai", "hi", none, "provider"},
  };
  for (const Case& c : cases) {
    SynthesisRequest segment;
    segment.locale = "en-US";
    if (std::string(c.provider) == "amazon") segment.voice_id = "amazon:standard:Ava";
    c.setup(segment);
    auto markup = build_cloud_ssml(c.provider, segment.locale, "Ava", c.text, segment);
    if (markup) {
      EXPECT_EQ(*markup, c.expected) << c.what;
    } else {
      EXPECT_EQ(field_of(markup.error()), c.expected) << c.what;
    }
  }
}

TEST(CloudMarkup, LimitsOfVoiceNameAndEffectCount) {
  SynthesisRequest segment;
  segment.locale = "en-US";
  const std::string text(200, 'a');
  EXPECT_EQ(field_of(build_cloud_ssml("azure", "en-US", "", "hi", segment).error()), "voice");
  EXPECT_TRUE(build_cloud_ssml("azure", "en-US", std::string(200, 'v'), "hi", segment));
  EXPECT_EQ(field_of(build_cloud_ssml("azure", "en-US", std::string(201, 'v'), "hi", segment).error()), "voice");
  EXPECT_EQ(field_of(build_cloud_ssml("azure", "en-US", "a\x7f", "hi", segment).error()), "voice");
  for (std::uint64_t i = 0; i < 100; ++i) segment.text_effects.push_back(effect(TextEffectKind::mute, i, i + 1));
  EXPECT_TRUE(build_cloud_ssml("azure", "en-US", "v", text, segment));
  segment.text_effects.push_back(effect(TextEffectKind::mute, 100, 101));
  EXPECT_EQ(field_of(build_cloud_ssml("azure", "en-US", "v", text, segment).error()), "text_effects");
}

TEST(CloudOutputFormats, ProviderNamesAndRefusals) {
  using F = AudioFormat;
  using Mapper = Result<const char*> (*)(AudioFormat);
  struct Case {
    const char* name;
    Mapper mapper;
    std::array<const char*, 5> names;  // wav, mp3, ogg, webm, mp4; null: refused
  };
  const Case cases[] = {
      {"mime", audio_format_mime, {"audio/wav", "audio/mp3", "audio/ogg;codecs=opus", "audio/webm;codecs=opus", nullptr}},
      {"azure", azure_output_format,
       {"riff-24khz-16bit-mono-pcm", "audio-24khz-160kbitrate-mono-mp3", "ogg-24khz-16bit-mono-opus",
        "webm-24khz-16bit-mono-opus", nullptr}},
      {"amazon", polly_output_format, {"pcm", "mp3", "ogg_opus", nullptr, nullptr}},
      {"google", google_audio_encoding, {"LINEAR16", "MP3", "OGG_OPUS", nullptr, nullptr}},
      {"openai", openai_response_format, {"wav", "mp3", "opus", nullptr, nullptr}},
  };
  const F formats[] = {F::wav, F::mp3, F::ogg, F::webm, F::mp4};
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < 5; ++i) {
      auto name = c.mapper(formats[i]);
      if (c.names[i] == nullptr) {
        ASSERT_FALSE(name) << c.name << " " << i;
        EXPECT_EQ(field_of(name.error()), "output_format");
      } else {
        ASSERT_TRUE(name) << c.name << " " << i;
        EXPECT_STREQ(*name, c.names[i]);
      }
    }
  }
  // Each mapper refuses exactly what its engine's record does not list (IBM's names are the MIME types).
  const std::pair<const char*, Mapper> engines[] = {{"azure", azure_output_format},    {"amazon", polly_output_format},
                                                    {"google", google_audio_encoding}, {"openai", openai_response_format},
                                                    {"ibm", audio_format_mime}};
  for (const auto& [engine, mapper] : engines) {
    auto caps = engine_output_formats(engine);
    ASSERT_TRUE(caps);
    for (F f : formats) {
      const bool listed = std::find(caps->output_formats.begin(), caps->output_formats.end(), f) != caps->output_formats.end();
      EXPECT_EQ(mapper(f).has_value(), listed) << engine << " " << to_text(f);
    }
  }
}

}  // namespace
}  // namespace taliven
