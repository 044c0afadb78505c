// Synthesis text preparation: validation, engine support, emphasis fallback, rendering through a renderer,
// segmentation by effects and by words, local emphasis, and chunking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "application/unicode_text.h"
#include "speech/text_preparation.h"
#include "speech/word_break.h"

namespace taliven {
namespace {

SynthesisRequest base_request(std::string text) {
  SynthesisRequest r;
  r.project_id = "p";
  r.text = std::move(text);
  r.voice_id = "voice-a";
  r.engine_id = kWindowsNativeEngineId;
  return r;
}

TtsTextEffect fx(std::uint64_t start, std::uint64_t end, TextEffectKind kind,
                 std::optional<std::string> value = std::nullopt, std::optional<std::string> locale = std::nullopt) {
  return TtsTextEffect{start, end, kind, std::move(value), std::move(locale)};
}

// "" when the status is success, else the validation field.
std::string field_of(const Status& status) {
  if (status) return "";
  const auto& details = status.error().safe_details;
  return details && details->count("field") ? details->at("field") : status.error().code;
}
template <typename T>
std::string field_of(const Result<T>& result) {
  if (result) return "";
  return field_of(Status(std::unexpected(result.error())));
}

TEST(TextPreparation, ValidationOfControlsAndEffects) {
  struct Row {
    const char* what;
    std::function<void(SynthesisRequest&)> change;
    const char* field;
  };
  const std::vector<Row> rows = {
      {"plain request", [](SynthesisRequest&) {}, ""},
      {"empty voice", [](SynthesisRequest& r) { r.voice_id.clear(); }, "synthesis"},
      {"rate at its bounds", [](SynthesisRequest& r) { r.rate = 2.0f; r.pitch = -1; r.volume = 0; }, ""},
      {"rate too low", [](SynthesisRequest& r) { r.rate = 0.49f; }, "synthesis"},
      {"rate NaN", [](SynthesisRequest& r) { r.rate = std::nanf(""); }, "synthesis"},
      {"pitch too high", [](SynthesisRequest& r) { r.pitch = 1.01f; }, "synthesis"},
      {"volume above full", [](SynthesisRequest& r) { r.volume = 1.5f; }, "synthesis"},
      {"word pause too long", [](SynthesisRequest& r) { r.word_pause_ms = 2001; }, "synthesis"},
      {"style degree 0 without a style", [](SynthesisRequest& r) { r.style_degree = 0; }, "synthesis"},
      {"101 effects",
       [](SynthesisRequest& r) { r.text_effects.assign(101, fx(0, 1, TextEffectKind::mute)); }, "synthesis"},
      {"100 effects on one range",
       [](SynthesisRequest& r) { r.text_effects.assign(100, fx(0, 1, TextEffectKind::mute)); }, ""},
      {"empty range", [](SynthesisRequest& r) { r.text_effects = {fx(2, 2, TextEffectKind::mute)}; },
       "tts_text_effect"},
      {"starts before the previous one",
       [](SynthesisRequest& r) { r.text_effects = {fx(3, 5, TextEffectKind::mute), fx(2, 6, TextEffectKind::beep)}; },
       "tts_text_effect"},
      {"overlapping the previous one",
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 5, TextEffectKind::mute), fx(4, 6, TextEffectKind::beep)}; },
       "tts_text_effect"},
      {"adjacent ranges",
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 5, TextEffectKind::mute), fx(5, 6, TextEffectKind::beep)}; },
       ""},
      {"range past the text counted in characters",
       [](SynthesisRequest& r) { r.text = "\U0001F600\U0001F600"; r.text_effects = {fx(0, 3, TextEffectKind::mute)}; },
       "tts_text_effect"},
      {"range to the end of an emoji text",
       [](SynthesisRequest& r) { r.text = "\U0001F600\U0001F600"; r.text_effects = {fx(0, 2, TextEffectKind::mute)}; },
       ""},
      {"rate value fast", [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::rate, "fast")}; },
       "tts_text_effect"},
      {"rate value 3", [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::rate, "3")}; },
       "tts_text_effect"},
      {"rate value 1.5e0", [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::rate, "1.5e0")}; },
       ""},
      {"rate value with blank", [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::rate, " 1")}; },
       "tts_text_effect"},
      {"timbre negative", [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::timbre, "-0.5")}; },
       ""},
      {"volume value missing", [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::volume)}; },
       "tts_text_effect"},
      {"mute with a value", [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::mute, "x")}; },
       "tts_text_effect"},
      {"style with a voice locale",
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::style, "calm", "en")}; },
       "tts_text_effect"},
      {"style of 65 bytes",
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::style, std::string(65, 's'))}; },
       "tts_text_effect"},
      {"say-as in other case",
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::say_as, "Digits")}; },
       "tts_text_effect"},
      {"say-as telephone",
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::say_as, "telephone")}; }, ""},
      {"emphasis already local",
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::emphasis, "local:moderate")}; },
       "tts_text_effect"},
      {"voice without locale", [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::voice, "v")}; },
       "tts_text_effect"},
      {"voice with a bad locale",
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::voice, "v", "en_US")}; },
       "tts_text_effect"},
      {"voice id of 256 bytes",
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::voice, std::string(256, 'v'), "en")}; },
       ""},
      {"voice id of 257 bytes",
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::voice, std::string(257, 'v'), "en")}; },
       "tts_text_effect"},
  };
  for (const auto& row : rows) {
    SynthesisRequest r = base_request("Hello world");
    row.change(r);
    EXPECT_EQ(field_of(validate_tts_controls(r)), row.field) << row.what;
  }
}

TEST(TextPreparation, TextLengthCountsCharacters) {
  std::string four_byte;
  for (int i = 0; i < 1'000'000; ++i) four_byte += "\U0001F600";
  EXPECT_TRUE(validate_tts_controls(base_request(four_byte)));
  EXPECT_TRUE(check_synthesis_text_size(base_request(four_byte)));
  EXPECT_EQ(field_of(validate_tts_controls(base_request(four_byte + "a"))), "synthesis");
  EXPECT_EQ(field_of(check_synthesis_text_size(base_request(four_byte + "a"))), "synthesis");
}

VoiceSummary voice(std::string id, std::string engine, std::string language, bool emphasis = false) {
  VoiceSummary v;
  v.id = std::move(id);
  v.engine_id = std::move(engine);
  v.language = std::move(language);
  v.supports_emphasis = emphasis;
  return v;
}

TEST(TextPreparation, EngineSupport) {
  VoiceSummary azure_voice = voice("az-1", "azure", "en-US", true);
  azure_voice.styles = {"cheerful"};
  azure_voice.effects = {"robot"};
  azure_voice.supports_say_as = true;
  azure_voice.supports_text_effects = true;
  VoiceSummary other = voice("az-2", "azure", "de-DE");
  other.languages = {"fr-FR"};
  const std::vector<VoiceSummary> azure_voices = {azure_voice, other};
  const TtsCapabilities azure = *engine_output_formats("azure");
  const TtsCapabilities openai = *engine_output_formats("openai");
  const TtsCapabilities windows = windows_native_capabilities();
  const VoiceSummary windows_voice = voice("voice-a", kWindowsNativeEngineId, "en-US");

  struct Row {
    const char* what;
    const TtsCapabilities* caps;
    std::function<void(SynthesisRequest&)> change;
    const char* field;
  };
  const std::vector<Row> rows = {
      {"windows plain", &windows, [](SynthesisRequest& r) { r.rate = 1.5f; r.volume = 0.2f; }, ""},
      {"openai pitch", &openai, [](SynthesisRequest& r) { r.pitch = 0.5f; }, "unsupported_tts_control"},
      {"openai pitch within epsilon", &openai, [](SynthesisRequest& r) { r.pitch = 1e-8f; }, ""},
      {"openai volume", &openai, [](SynthesisRequest& r) { r.volume = 0.5f; }, "unsupported_tts_control"},
      {"openai rate, which its model ignores", &openai, [](SynthesisRequest& r) { r.rate = 1.2f; },
       "unsupported_tts_control"},
      {"windows mp3", &windows, [](SynthesisRequest& r) { r.output_format = AudioFormat::mp3; },
       "unsupported_tts_feature"},
      {"azure webm", &azure, [](SynthesisRequest& r) { r.output_format = AudioFormat::webm; }, ""},
      {"azure mp4", &azure, [](SynthesisRequest& r) { r.output_format = AudioFormat::mp4; },
       "unsupported_tts_feature"},
      {"style of the voice", &azure, [](SynthesisRequest& r) { r.style = "cheerful"; }, ""},
      {"style the voice lacks", &azure, [](SynthesisRequest& r) { r.style = "sad"; }, "unsupported_tts_feature"},
      {"voice effect", &azure, [](SynthesisRequest& r) { r.voice_effect = "robot"; }, ""},
      {"emphasis on windows", &windows, [](SynthesisRequest& r) { r.emphasis = EmphasisLevel::strong; },
       "unsupported_tts_feature"},
      {"say-as on windows", &windows,
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::say_as, "digits")}; },
       "unsupported_tts_feature"},
      {"say-as on azure", &azure,
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::say_as, "digits")}; }, ""},
      {"emphasis effect needs nothing", &windows,
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::emphasis, "strong")}; }, ""},
      {"voice effect effect only on amazon", &azure,
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::voice_effect, "robot")}; },
       "unsupported_tts_feature"},
      {"voice by language", &azure,
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::voice, "az-2", "de-DE")}; }, ""},
      {"voice by its languages", &azure,
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::voice, "az-2", "fr-FR")}; }, ""},
      {"voice in another language", &azure,
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::voice, "az-2", "es-ES")}; },
       "unsupported_tts_feature"},
      {"voice unknown", &azure,
       [](SynthesisRequest& r) { r.text_effects = {fx(0, 1, TextEffectKind::voice, "az-9", "de-DE")}; },
       "unsupported_tts_feature"},
  };
  for (const auto& row : rows) {
    SynthesisRequest r = base_request("Hello world");
    const bool is_windows = row.caps == &windows;
    r.engine_id = is_windows ? kWindowsNativeEngineId : row.caps->engine_id;
    row.change(r);
    EXPECT_EQ(field_of(check_engine_controls(r, is_windows ? windows_voice : azure_voice, *row.caps,
                                             is_windows ? std::vector<VoiceSummary>{windows_voice} : azure_voices)),
              row.field)
        << row.what;
  }
  EXPECT_EQ(field_of(engine_output_formats("windows-native-tts")), "engine");
  EXPECT_EQ(*provider_chunk_limit("amazon"), 2800u);
  EXPECT_EQ(field_of(provider_chunk_limit("Azure")), "provider");
}

TEST(TextPreparation, EmphasisFallsBackToLocal) {
  const VoiceSummary plain = voice("a", "azure", "en-US", false);
  const VoiceSummary emphatic = voice("b", "azure", "en-US", true);
  const std::vector<VoiceSummary> voices = {plain, emphatic};
  std::vector<TtsTextEffect> effects = {
      fx(0, 2, TextEffectKind::emphasis, "strong"),
      fx(3, 4, TextEffectKind::emphasis, "reduced"), fx(3, 4, TextEffectKind::voice, "a", "en-US"),
      fx(5, 6, TextEffectKind::emphasis, "moderate"), fx(5, 6, TextEffectKind::voice, "missing", "en-US"),
  };
  resolve_local_voice_ids(effects, emphatic, true, voices);
  EXPECT_EQ(effects[0].value, "strong");         // the request's voice can emphasise
  EXPECT_EQ(effects[1].value, "local:reduced");  // the range's own voice cannot
  EXPECT_EQ(effects[3].value, "moderate");       // an unknown voice falls back to the request's voice
  resolve_local_voice_ids(effects, emphatic, false, voices);
  EXPECT_EQ(effects[0].value, "local:strong");   // the engine cannot
  EXPECT_EQ(effects[1].value, "local:reduced");  // already local: left alone
}

// Replaces every "Dr" with "Doctor" and records each piece it was given.
struct DoctorRenderer {
  std::vector<std::string>* pieces;
  Result<std::string> operator()(std::string_view piece) const {
    pieces->emplace_back(piece);
    std::string out;
    for (std::size_t i = 0; i < piece.size();) {
      if (piece.substr(i, 2) == "Dr") {
        out += "Doctor";
        i += 2;
      } else {
        out.push_back(piece[i++]);
      }
    }
    return out;
  }
};

TEST(TextPreparation, RenderingMovesEffectsOntoTheRenderedText) {
  std::vector<std::string> pieces;
  SynthesisRequest r = base_request("\U0001F600 Dr Who and Dr No");
  r.text_effects = {fx(2, 8, TextEffectKind::mute), fx(2, 8, TextEffectKind::beep),
                    fx(13, 15, TextEffectKind::say_as, "characters"), fx(16, 18, TextEffectKind::emphasis, "strong")};
  ASSERT_TRUE(render_text_ranges(DoctorRenderer{&pieces}, r));
  EXPECT_EQ(r.text, "\U0001F600 Doctor Who and Doctor No");
  EXPECT_EQ(pieces, (std::vector<std::string>{"\U0001F600 ", "Dr Who", " and ", "Dr", " ", "No", ""}));
  ASSERT_EQ(r.text_effects.size(), 4u);
  EXPECT_EQ(std::make_pair(r.text_effects[0].start, r.text_effects[0].end), std::make_pair(2ul, 12ul));
  EXPECT_EQ(std::make_pair(r.text_effects[1].start, r.text_effects[1].end), std::make_pair(2ul, 12ul));
  EXPECT_EQ(std::make_pair(r.text_effects[2].start, r.text_effects[2].end), std::make_pair(17ul, 23ul));
  EXPECT_EQ(std::make_pair(r.text_effects[3].start, r.text_effects[3].end), std::make_pair(24ul, 26ul));
  EXPECT_EQ(r.text_effects[2].value, "characters");

  // A rule never matches across an effect boundary.
  pieces.clear();
  SynthesisRequest split = base_request("Dr");
  split.text_effects = {fx(1, 2, TextEffectKind::mute)};
  ASSERT_TRUE(render_text_ranges(DoctorRenderer{&pieces}, split));
  EXPECT_EQ(split.text, "Dr");

  // A failing piece leaves the request as it was.
  SynthesisRequest kept = base_request("Dr Who");
  kept.text_effects = {fx(3, 6, TextEffectKind::mute)};
  const SynthesisRequest before = kept;
  int calls = 0;
  auto failing = [&](std::string_view piece) -> Result<std::string> {
    if (++calls == 2) return fail(database_error());
    return std::string(piece) + "!";
  };
  auto status = render_text_ranges(failing, kept);
  ASSERT_FALSE(status);
  EXPECT_STREQ(status.error().code, kCodeDatabaseFailed);
  EXPECT_EQ(kept, before);
}

std::vector<std::string> texts_of(const std::vector<SynthesisRequest>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.text);
  return out;
}

TEST(TextPreparation, EffectSplit) {
  // Engine markup alone keeps one segment with every effect in place, in any format.
  SynthesisRequest markup = base_request("Hello big world");
  markup.output_format = AudioFormat::mp3;
  markup.text_effects = {fx(0, 5, TextEffectKind::say_as, "characters"), fx(6, 9, TextEffectKind::mute),
                         fx(10, 15, TextEffectKind::emphasis, "strong"), fx(10, 15, TextEffectKind::style, "calm")};
  auto one = prepare_synthesis_text(markup);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], markup);

  markup.text_effects.push_back(fx(10, 15, TextEffectKind::rate, "1.5"));
  EXPECT_EQ(field_of(prepare_synthesis_text(markup)), "multi_voice_output_format");

  SynthesisRequest voices = base_request("Hello world");
  voices.locale = "en-US";
  voices.text_effects = {fx(6, 11, TextEffectKind::voice, "voice-b", "de-DE"), fx(6, 11, TextEffectKind::rate, "1.5"),
                         fx(6, 11, TextEffectKind::whisper)};
  auto two = prepare_synthesis_text(voices);
  ASSERT_TRUE(two);
  ASSERT_EQ(texts_of(*two), (std::vector<std::string>{"Hello ", "world"}));
  EXPECT_EQ((*two)[0].voice_id, "voice-a");
  EXPECT_EQ((*two)[0].locale, "en-US");
  EXPECT_TRUE((*two)[0].text_effects.empty());
  EXPECT_EQ((*two)[1].voice_id, "voice-b");
  EXPECT_EQ((*two)[1].locale, "de-DE");
  EXPECT_EQ((*two)[1].rate, 1.5f);
  ASSERT_EQ((*two)[1].text_effects.size(), 1u);
  EXPECT_EQ((*two)[1].text_effects[0], fx(0, 5, TextEffectKind::whisper));

  // A range of white space is dropped with its effects; a text of nothing else fails.
  SynthesisRequest blank = base_request("one   two");
  blank.text_effects = {fx(3, 6, TextEffectKind::soft)};
  auto dropped = prepare_synthesis_text(blank);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(texts_of(*dropped), (std::vector<std::string>{"one", "two"}));
  SynthesisRequest only_blank = base_request(" \u3000 ");
  only_blank.text_effects = {fx(1, 2, TextEffectKind::soft)};
  EXPECT_EQ(field_of(prepare_synthesis_text(only_blank)), "text");

  // Positions in an emoji text are scalar values, and a split effect gets the segment's length.
  SynthesisRequest emoji = base_request("\U0001F600\U0001F601 hi there");
  emoji.text_effects = {fx(6, 11, TextEffectKind::breath)};
  auto cut = prepare_synthesis_text(emoji);
  ASSERT_TRUE(cut);
  EXPECT_EQ(texts_of(*cut), (std::vector<std::string>{"\U0001F600\U0001F601 hi ", "there"}));
  EXPECT_EQ((*cut)[1].text_effects[0], fx(0, 5, TextEffectKind::breath));

  SynthesisRequest bad_value = base_request("Hello world");
  bad_value.text_effects = {fx(0, 5, TextEffectKind::rate, "fast")};
  EXPECT_EQ(field_of(prepare_synthesis_text(bad_value)), "tts_text_effect");
}

TEST(TextPreparation, WordSplit) {
  SynthesisRequest hello = base_request("Hello, world!");
  hello.word_pause_ms = 300;
  auto words = prepare_synthesis_text(hello);
  ASSERT_TRUE(words);
  ASSERT_EQ(texts_of(*words), (std::vector<std::string>{"Hello,", "world!"}));
  EXPECT_EQ((*words)[0].word_pause_ms, 300u);
  EXPECT_EQ((*words)[1].word_pause_ms, 0u);

  SynthesisRequest dots = base_request("...");
  dots.word_pause_ms = 300;
  auto no_words = prepare_synthesis_text(dots);
  ASSERT_TRUE(no_words);
  ASSERT_EQ(no_words->size(), 1u);
  EXPECT_EQ((*no_words)[0].text, "...");
  EXPECT_EQ((*no_words)[0].word_pause_ms, 0u);

  for (auto kind : {TextEffectKind::breath, TextEffectKind::whisper}) {
    SynthesisRequest r = base_request("one two three");
    r.word_pause_ms = 250;
    r.text_effects = {fx(0, 13, kind)};
    auto split = prepare_synthesis_text(r);
    ASSERT_TRUE(split);
    ASSERT_EQ(texts_of(*split), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ((*split)[0].word_pause_ms, 250u);
    EXPECT_EQ((*split)[2].word_pause_ms, 0u);
    const std::size_t with_effect = std::count_if(split->begin(), split->end(),
                                                  [](const SynthesisRequest& s) { return !s.text_effects.empty(); });
    if (kind == TextEffectKind::breath) {
      EXPECT_EQ(with_effect, 1u);
      EXPECT_EQ((*split)[2].text_effects[0], fx(0, 5, TextEffectKind::breath));
    } else {
      EXPECT_EQ(with_effect, 3u);
      EXPECT_EQ((*split)[1].text_effects[0], fx(0, 3, TextEffectKind::whisper));
    }
  }

  // The words are joined as WAV: any other output is refused here, as the effect split refuses it. Without a
  // word there is nothing to join.
  struct Format {
    const char* text;
    AudioFormat format;
    std::string field;
  };
  for (const Format& f : {Format{"Hello, world!", AudioFormat::wav, ""},
                          Format{"Hello, world!", AudioFormat::mp3, "multi_voice_output_format"},
                          Format{"Hello, world!", AudioFormat::ogg, "multi_voice_output_format"},
                          Format{"Hello", AudioFormat::webm, "multi_voice_output_format"},
                          Format{"...", AudioFormat::mp3, ""}}) {
    SynthesisRequest r = base_request(f.text);
    r.word_pause_ms = 200;
    r.output_format = f.format;
    EXPECT_EQ(field_of(prepare_synthesis_text(r)), f.field) << f.text << " " << to_text(f.format);
  }

  // An effect boundary inside a word cuts it; leading punctuation waits for the first word.
  SynthesisRequest inner = base_request("\"Taliven speaks");
  inner.word_pause_ms = 100;
  inner.text_effects = {fx(4, 8, TextEffectKind::rate, "1.2")};
  auto pieces = prepare_synthesis_text(inner);
  ASSERT_TRUE(pieces);
  EXPECT_EQ(texts_of(*pieces), (std::vector<std::string>{"\"Tal", "iven", "speaks"}));
  EXPECT_EQ((*pieces)[0].word_pause_ms, 0u);
  EXPECT_EQ((*pieces)[1].word_pause_ms, 100u);
  EXPECT_EQ((*pieces)[1].rate, 1.2f);
  EXPECT_EQ((*pieces)[0].rate, 1.0f);
}

TEST(TextPreparation, WordPausesInScriptsWrittenWithoutSpaces) {
  struct Row {
    const char* what;
    std::string text;
    std::vector<std::string> segments;
  };
  const std::vector<Row> rows = {
      {"thai words are never cut inside", "\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22",
       {"\u0e20\u0e32\u0e29\u0e32", "\u0e44\u0e17\u0e22"}},
      {"chinese words of two ideographs, the full stop with the last", "\u6211\u4eec\u559c\u6b22\u5b66\u4e60\u3002",
       {"\u6211\u4eec", "\u559c\u6b22", "\u5b66\u4e60\u3002"}},
      {"japanese words and particles", "\u65e5\u672c\u8a9e\u3092\u8a71\u3059",
       {"\u65e5\u672c\u8a9e", "\u3092", "\u8a71\u3059"}},
  };
  for (const auto& row : rows) {
    SynthesisRequest r = base_request(row.text);
    r.word_pause_ms = 200;
    auto segments = prepare_synthesis_text(r);
    ASSERT_TRUE(segments) << row.what;
    EXPECT_EQ(texts_of(*segments), row.segments) << row.what;
    for (std::size_t i = 0; i < segments->size(); ++i) {
      EXPECT_EQ((*segments)[i].word_pause_ms, i + 1 < segments->size() ? 200u : 0u) << row.what;
    }
  }
}

TEST(TextPreparation, CharactersMarkupCannotCarryLeaveTheText) {
  struct Row {
    const char* what;
    std::string text;
    std::uint32_t word_pause_ms;
    std::vector<TtsTextEffect> effects;
    std::vector<std::string> segments;
    std::vector<std::vector<TtsTextEffect>> segment_effects;  // empty: none checked
  };
  const std::vector<Row> rows = {
      {"a form feed between pages parts the words", "end of page\fNext page", 0, {}, {"end of page Next page"}, {}},
      {"a vertical tab parts them too", "one\vtwo", 0, {}, {"one two"}, {}},
      {"controls inside a word go", "ab\x01\x08" "c\x0e\x1f", 0, {}, {"abc"}, {}},
      {"a zero byte goes", std::string("a\0b", 3), 0, {}, {"ab"}, {}},
      {"the two non-characters go", "x\uFFFEy\uFFFFz", 0, {}, {"xyz"}, {}},
      {"tab, line feed and carriage return stay", "a\tb\nc\rd", 0, {}, {"a\tb\nc\rd"}, {}},
      {"effects move with the text", "Hi\x02\x03 there", 0, {fx(5, 10, TextEffectKind::rate, "1.5")},
       {"Hi ", "there"}, {{}, {}}},
      {"markup effects keep their words", "\x07" "Dr Who", 0, {fx(1, 3, TextEffectKind::say_as, "characters")},
       {"Dr Who"}, {{fx(0, 2, TextEffectKind::say_as, "characters")}}},
      {"word pauses", "one\x1b two\f", 100, {}, {"one", "two"}, {}},
  };
  for (const auto& row : rows) {
    SynthesisRequest r = base_request(row.text);
    r.word_pause_ms = row.word_pause_ms;
    r.text_effects = row.effects;
    const SynthesisRequest stored = r;
    auto segments = prepare_synthesis_text(r);
    ASSERT_TRUE(segments) << row.what;
    EXPECT_EQ(texts_of(*segments), row.segments) << row.what;
    for (std::size_t i = 0; i < row.segment_effects.size() && i < segments->size(); ++i) {
      EXPECT_EQ((*segments)[i].text_effects, row.segment_effects[i]) << row.what << " segment " << i;
    }
    EXPECT_EQ(r, stored) << row.what;  // the request itself keeps its text
  }
  // An effect over nothing but such characters would be left empty: the text is refused.
  SynthesisRequest emptied = base_request("ab\x01" "cd");
  emptied.text_effects = {fx(2, 3, TextEffectKind::whisper)};
  EXPECT_EQ(field_of(prepare_synthesis_text(emptied)), "text_effects");
  // The rate of the moved effect reaches the segment it covers.
  SynthesisRequest moved = base_request("Hi\x02\x03 there");
  moved.text_effects = {fx(5, 10, TextEffectKind::rate, "1.5")};
  auto segments = prepare_synthesis_text(moved);
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ((*segments)[1].rate, 1.5f);
}

TEST(TextPreparation, LocalEmphasis) {
  struct Row {
    const char* what;
    float rate;
    float pitch;
    float volume;
    std::vector<TtsTextEffect> effects;
    float want_rate;
    float want_pitch;
    float want_volume;
  } rows[] = {
      {"strong", 1.9f, 0, 1, {fx(0, 1, TextEffectKind::emphasis, "local:strong")}, 1.9f * 0.78f, 0.12f, 1},
      {"reduced clamps rate", 1.9f, 0, 1, {fx(0, 1, TextEffectKind::emphasis, "local:reduced")}, 2, -0.06f, 0.72f},
      {"reduced clamps pitch", 1, -0.98f, 0.5f, {fx(0, 1, TextEffectKind::emphasis, "local:reduced")}, 1.1f, -1,
       0.5f * 0.72f},
      {"last local emphasis decides", 1, 0, 1,
       {fx(0, 1, TextEffectKind::emphasis, "local:moderate"), fx(0, 1, TextEffectKind::emphasis, "local:strong"),
        fx(0, 1, TextEffectKind::emphasis, "strong")},
       0.78f, 0.12f, 1},
      {"plain emphasis changes nothing", 1, 0, 1, {fx(0, 1, TextEffectKind::emphasis, "strong")}, 1, 0, 1},
  };
  for (const auto& row : rows) {
    SynthesisRequest s = base_request("x");
    s.rate = row.rate;
    s.pitch = row.pitch;
    s.volume = row.volume;
    s.text_effects = row.effects;
    apply_local_emphasis(s);
    EXPECT_FLOAT_EQ(s.rate, row.want_rate) << row.what;
    EXPECT_FLOAT_EQ(s.pitch, row.want_pitch) << row.what;
    EXPECT_FLOAT_EQ(s.volume, row.want_volume) << row.what;
    EXPECT_EQ(s.text_effects.size(), row.effects.size()) << row.what;
  }
  EXPECT_FLOAT_EQ(1.9f * 0.78f, 1.482f);

  // In a split request the local emphasis both stays as an effect and shapes the segment.
  SynthesisRequest r = base_request("calm LOUD");
  r.rate = 1.9f;
  r.text_effects = {fx(5, 9, TextEffectKind::emphasis, "local:strong")};
  auto segments = prepare_synthesis_text(r);
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_FLOAT_EQ((*segments)[1].rate, 1.482f);
  EXPECT_FLOAT_EQ((*segments)[0].rate, 1.9f);

  const std::vector<TtsTextEffect> mixed = {fx(0, 1, TextEffectKind::mute), fx(0, 1, TextEffectKind::soft),
                                            fx(1, 2, TextEffectKind::emphasis, "strong"),
                                            fx(2, 3, TextEffectKind::emphasis, "local:moderate"),
                                            fx(3, 4, TextEffectKind::timbre, "0.3")};
  LocalEffectCursor cursor{&mixed};
  std::vector<TextEffectKind> found;
  while (auto next = next_local_effect(cursor)) found.push_back(next->kind);
  EXPECT_EQ(found, (std::vector<TextEffectKind>{TextEffectKind::soft, TextEffectKind::emphasis,
                                                TextEffectKind::timbre}));
  EXPECT_EQ(parse_local_emphasis(fx(0, 1, TextEffectKind::emphasis, "local:reduced")), 1);
  EXPECT_EQ(parse_local_emphasis(fx(0, 1, TextEffectKind::emphasis, "local:Strong")), std::nullopt);
  EXPECT_EQ(parse_local_emphasis(fx(0, 1, TextEffectKind::style, "local:strong")), std::nullopt);
}

TEST(TextPreparation, Chunks) {
  struct Row {
    const char* what;
    std::string text;
    std::optional<std::size_t> limit;
    std::vector<std::string> chunks;
  };
  const std::string long_word(5000, 'w');
  const std::string s30 = "Twenty nine letters and more.";  // 29 characters
  const std::string s40 = "Forty letters make a sentence that long.";
  const std::string question = std::string(28, 'q') + "?";
  const std::string shout = std::string(28, 's') + "!";
  std::string ideographs;  // 40 of them: two such sentences do not share a chunk of 64
  for (int i = 0; i < 40; ++i) ideographs += "\u6587";
  const std::vector<Row> rows = {
      {"empty", "", std::nullopt, {}},
      {"white space only", " \n\t\u3000 ", 100, {}},
      {"runs of space and line breaks", "a\n\n  b\tc", std::nullopt, {"a b c"}},
      {"room for both sentences", "A. B.", std::nullopt, {"A. B."}},
      {"a word longer than a chunk is cut between its letters", long_word, 4096,
       {long_word.substr(0, 4096), long_word.substr(4096)}},
      {"sentences kept whole", s30 + " " + s30 + " " + s30, 64, {s30 + " " + s30, s30}},
      {"limit below 64 behaves as 64", s30 + " " + s30 + " " + s30, 10, {s30 + " " + s30, s30}},
      {"cut after ! and ?", question + " " + shout + " " + question, 64, {question + " " + shout, question}},
      {"long sentence by words", std::string(40, 'a') + " " + std::string(30, 'b') + " c.", 64,
       {std::string(40, 'a'), std::string(30, 'b') + " c."}},
      {"emoji count as one character", std::string("\U0001F600") + std::string(61, 'x') + " y", 64,
       {std::string("\U0001F600") + std::string(61, 'x') + " y"}},
      {"a full stop inside a number or an address ends no sentence", "Pi is 3.14 at example.com. Yes.", std::nullopt,
       {"Pi is 3.14 at example.com. Yes."}},
      {"sentences without spaces are joined as written", "\u6587\u3002\u6587\uff01\u6587\uff1f", std::nullopt,
       {"\u6587\u3002\u6587\uff01\u6587\uff1f"}},
      {"an opening bracket goes with the sentence it opens", ideographs + "\u3002\u300c" + ideographs + "\u3002\u300d",
       64, {ideographs + "\u3002", "\u300c" + ideographs + "\u3002\u300d"}},
      {"so does an opening parenthesis after a quotation", s40 + "\"(" + s40 + ")", 64,
       {s40 + "\"", "(" + s40 + ")"}},
  };
  for (const auto& row : rows) EXPECT_EQ(split_text_chunks(row.text, row.limit), row.chunks) << row.what;

  // Words that fit a chunk are never cut, and no chunk exceeds the limit.
  std::string prose;
  for (int i = 0; i < 400; ++i) prose += (i % 7 == 6 ? "sentence. " : "word" + std::to_string(i) + " ");
  const auto chunks = split_text_chunks(prose, 64);
  std::string joined;
  for (const auto& chunk : chunks) {
    EXPECT_LE(chunk.size(), 64u);
    EXPECT_NE(chunk.front(), ' ');
    EXPECT_NE(chunk.back(), ' ');
    joined += (joined.empty() ? "" : " ") + chunk;
  }
  prose.pop_back();
  EXPECT_EQ(joined, prose);
}

// Concatenated, the chunks give back the text (it holds no white space).
std::string joined(const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& chunk : chunks) out += chunk;
  return out;
}

TEST(TextPreparation, TextWithoutSpacesIsCutBetweenWordsWithinTheBudget) {
  // Japanese sentences of ideographs and kana end at the ideographic full stop; a sentence longer than a chunk
  // is cut between the word boundaries Unicode gives (between ideographs, between kana).
  std::string japanese;
  while (count_scalars(japanese) < 17'600) japanese += "\u3053\u308c\u306f\u9577\u3044\u6587\u66f8\u3067\u3059\u3002";
  std::string run_on;
  for (int i = 0; i < 5000; ++i) run_on += "\u6f22";  // one sentence of 5,000 ideographs
  // Thai: no spaces between words; sara am (U+0E33) belongs to the cluster of the consonant before it.
  std::string thai;
  for (int i = 0; i < 3000; ++i) thai += "\u0e01\u0e33";
  // Ideographs with combining marks: a cluster is never split.
  std::string accents;
  for (int i = 0; i < 3000; ++i) accents += "\u6f22\u0301\u0302";
  // Runs with no word boundary in them, cut between grapheme clusters as a last resort: katakana, Devanagari
  // (a consonant with its virama or vowel sign is one cluster) and a word of 6,000 letters e and acute.
  std::string katakana;
  for (int i = 0; i < 2250; ++i) katakana += "\u30ab\u30bf\u30ab\u30ca";
  std::string devanagari;
  for (int i = 0; i < 1500; ++i) devanagari += "\u0928\u092e\u0938\u094d\u0924\u0947";
  std::string letters;
  for (int i = 0; i < 3000; ++i) letters += "e\u0301";
  // Words of Thai and Chinese, no spaces or punctuation: a cut falls between two words.
  const std::vector<std::string> thai_words = {"\u0e20\u0e32\u0e29\u0e32", "\u0e44\u0e17\u0e22"};
  std::string thai_text;
  for (int i = 0; i < 1000; ++i) thai_text += thai_words[0] + thai_words[1];
  const std::vector<std::string> chinese_words = {"\u6211\u4eec", "\u559c\u6b22", "\u5b66\u4e60", "\u4e2d\u6587"};
  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += chinese_words[0] + chinese_words[1] + chinese_words[2] + chinese_words[3];
  struct Row {
    const char* what;
    std::string text;
    ChunkBudget budget;
    std::vector<std::string> first_words = {};  // a chunk starts with one of these; none: unchecked
  };
  const auto bytes = [](char32_t c) -> std::size_t { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; };
  const std::vector<Row> rows = {
      {"japanese, characters only", japanese, ChunkBudget{std::nullopt}},
      {"japanese, 5000 bytes", japanese, ChunkBudget{4000, 5000, 0, bytes}},
      {"japanese, bytes and an overhead", japanese, ChunkBudget{4000, 5000, 300, bytes}},
      {"one long sentence of ideographs", run_on, ChunkBudget{4096}},
      {"one long sentence of ideographs, bytes", run_on, ChunkBudget{4000, 5000, 100, bytes}},
      {"thai", thai, ChunkBudget{4800, 5000, 0, bytes}},
      {"combining accents", accents, ChunkBudget{64}},
      {"katakana run, characters", katakana, ChunkBudget{2800}},
      {"katakana run, bytes", katakana, ChunkBudget{4000, 5000, 0, bytes}},
      {"devanagari without spaces, characters", devanagari, ChunkBudget{4096}},
      {"devanagari without spaces, bytes and an overhead", devanagari, ChunkBudget{4800, 5000, 200, bytes}},
      {"a word of 6000 letters, characters", letters, ChunkBudget{4096}},
      {"a word of 6000 letters, bytes", letters, ChunkBudget{4000, 5000, 0, bytes}},
      // With these overheads a cut counted in characters alone would fall inside a word.
      {"thai words, bytes", thai_text, ChunkBudget{4800, 5000, 100, bytes}, thai_words},
      {"chinese words, bytes", chinese, ChunkBudget{4000, 5000, 100, bytes}, chinese_words},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto chunks = split_text_chunks(row.text, row.budget);
    EXPECT_GT(chunks.size(), 1u);
    EXPECT_EQ(joined(chunks), row.text);
    const std::size_t max_chars = row.budget.max_chars ? std::max<std::size_t>(*row.budget.max_chars, 64) : 3500;
    const std::u32string whole = decode_utf8(row.text);
    const std::vector<std::size_t> clusters = grapheme_boundaries(whole);
    std::size_t at = 0;
    for (const auto& chunk : chunks) {
      const std::u32string chars = decode_utf8(chunk);
      EXPECT_LE(chars.size(), max_chars);
      if (row.budget.max_sent != 0) {
        EXPECT_LE(row.budget.sent_overhead + chunk.size(), row.budget.max_sent);
      }
      // Every chunk starts a grapheme cluster: nothing of the previous cluster is carried over.
      EXPECT_NE(chars.front(), U'\u0e33');
      EXPECT_NE(chars.front(), U'\u0301');
      EXPECT_NE(chars.front(), U'\u0302');
      EXPECT_TRUE(std::binary_search(clusters.begin(), clusters.end(), at)) << "chunk at " << at;
      at += chars.size();
      if (row.first_words.empty()) continue;
      EXPECT_TRUE(std::any_of(row.first_words.begin(), row.first_words.end(),
                              [&](const std::string& word) { return chunk.starts_with(word); }))
          << "chunk at " << at - chars.size();
    }
  }
  // The Japanese text ends its chunks at its full stops while whole sentences fit.
  for (const auto& chunk : split_text_chunks(japanese, ChunkBudget{4000, 5000, 0, bytes})) {
    EXPECT_TRUE(chunk.ends_with("\u3002"));
  }
}

TEST(TextPreparation, ChunksFitWhatTheyCostAsSent) {
  // A cost per character (an escape makes "&" five bytes) and an overhead count against the sent limit;
  // the characters still count against their own limit.
  const auto escaped = [](char32_t c) -> std::size_t { return c == U'&' ? 5 : 1; };
  std::string ampersands;
  for (int i = 0; i < 100; ++i) ampersands += "& ";
  const auto cut = split_text_chunks(ampersands, ChunkBudget{1000, 140, 40, escaped});
  std::string rejoined;
  for (const auto& chunk : cut) {
    std::size_t cost = 40;
    for (char32_t c : decode_utf8(chunk)) cost += escaped(c);
    EXPECT_LE(cost, 140u) << chunk;
    rejoined += (rejoined.empty() ? "" : " ") + chunk;
  }
  EXPECT_EQ(rejoined + " ", ampersands);
  EXPECT_EQ(cut.size(), 7u);  // 16 ampersands and their 15 spaces cost 95 + 40, 17 would cost 101 + 40
  // Without a sent limit only the characters count.
  EXPECT_EQ(split_text_chunks(ampersands, ChunkBudget{1000}).size(), 1u);
}

}  // namespace
}  // namespace taliven

namespace taliven {
namespace {

// The texts of the ranges, counted in characters of the text.
std::vector<std::string> texts_of(std::string_view text, const std::vector<TextRange>& ranges) {
  const std::u32string chars = decode_utf8(text);
  std::vector<std::string> out;
  for (const TextRange& r : ranges) out.push_back(encode_utf8(std::u32string_view(chars).substr(r.start, r.end - r.start)));
  return out;
}

std::size_t utf8_bytes(char32_t c) { return utf8_length(c); }

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TextPreparation, LongSentencesAreCutAtClauseMarksThenWordsThenClusters) {
  struct Row {
    const char* what;
    std::string text;
    std::size_t max_bytes;
    std::vector<TextRange> keep_whole;
    std::vector<std::string> pieces;  // none: the sentence fits
  };
  const std::vector<Row> rows = {
      {"fits", "Alpha beta, gamma delta.", 24, {}, {}},
      {"at the last clause mark within the bound", "Alpha beta, gamma delta; epsilon zeta eta theta.", 24, {},
       {"Alpha beta, gamma delta;", "epsilon zeta eta theta."}},
      {"no clause mark: at the last word boundary", "one two three four five six seven eight.", 16, {},
       {"one two three", "four five six", "seven eight."}},
      {"a stop inside a number is no clause mark", "It costs 3.14 or 1,000 units each day.", 20, {},
       {"It costs 3.14 or", "1,000 units each", "day."}},
      {"an ideographic comma needs no space", "\u6211\u4eec\u559c\u6b22\u5b66\u4e60\u4e2d\u6587\uff0c\u56e0\u4e3a"
       "\u4e2d\u6587\u5f88\u6709\u610f\u601d\u3002", 30, {},
       {"\u6211\u4eec\u559c\u6b22\u5b66\u4e60\u4e2d\u6587\uff0c", "\u56e0\u4e3a\u4e2d\u6587\u5f88\u6709\u610f\u601d\u3002"}},
      {"one word: between grapheme clusters", "abcdefghijabcdefghijabcdefghij", 12, {},
       {"abcdefghijab", "cdefghijabcd", "efghij"}},
      {"a cluster is never split", "e\u0301e\u0301e\u0301e\u0301e\u0301", 7, {}, {"e\u0301e\u0301", "e\u0301e\u0301", "e\u0301"}},
      {"a range kept whole is cut around", "Call 555 0100 today or tomorrow.", 12, {{5, 13}},
       {"Call", "555 0100", "today or", "tomorrow."}},
      {"a range kept whole bigger than the bound is cut inside", "Call 555 0100 2000 now.", 8, {{5, 18}},
       {"Call", "555 0100", "2000", "now."}},
      {"each sentence on its own", "Short one. Alpha beta, gamma delta; epsilon zeta eta theta. Short two.", 24, {},
       {"Alpha beta, gamma delta;", "epsilon zeta eta theta."}},
      {"a line break ends no sentence", "Alpha beta gamma\ndelta epsilon zeta\neta theta.", 24, {},
       {"Alpha beta gamma\ndelta", "epsilon zeta\neta theta."}},
      {"symbols after the last word too many to go with it stand alone, the word whole",
       "Happy birthday to you all " + repeat("\U0001F389", 10), 24, {},
       {"Happy birthday to you", "all " + repeat("\U0001F389", 5), repeat("\U0001F389", 5)}},
      {"a few stops after the last word stay with it", "one two three four five six seven eight!!!", 16, {},
       {"one two three", "four five six", "seven eight!!!"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(texts_of(row.text, long_sentence_pieces(row.text, row.max_bytes, row.keep_whole)), row.pieces);
  }
}

TEST(TextPreparation, ChunksMarkThePiecesOfLongSentencesOrEndAtThem) {
  const std::string text = "Short one. Alpha beta, gamma delta; epsilon zeta eta theta. Short two.";
  ChunkBudget marked{4000, 5000, 0, utf8_bytes};
  marked.max_sentence_bytes = 24;
  marked.sentence_mark_bytes = 7;
  auto chunks = cut_text_chunks(text, marked);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, text);
  EXPECT_EQ(texts_of(chunks[0].text, chunks[0].sentences),
            (std::vector<std::string>{"Alpha beta, gamma delta;", "epsilon zeta eta theta."}));

  // An engine that cannot mark a sentence gets each cut as the end of a request.
  ChunkBudget unmarked = marked;
  unmarked.sentence_mark_bytes.reset();
  std::vector<std::string> texts;
  for (const TextChunk& chunk : cut_text_chunks(text, unmarked)) {
    EXPECT_TRUE(chunk.sentences.empty());
    texts.push_back(chunk.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Short one. Alpha beta, gamma delta;", "epsilon zeta eta theta. Short two."}));
  // Its own sentence ends are the only ones the program knows: a stop inside a cut sentence ("incl.") is no
  // sentence end to it, so that cut ends its request too.
  texts.clear();
  ChunkBudget abbreviation = unmarked;
  abbreviation.max_sentence_bytes = 30;
  for (const TextChunk& chunk : cut_text_chunks("Short one. Gifts came from donors incl. the large ones here.", abbreviation)) {
    texts.push_back(chunk.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Short one. Gifts came from donors incl.", "the large ones here."}));

  // The marks count against the size as sent: pieces of 24 bytes, 7 more each, 80 bytes a request.
  std::string many;
  for (int i = 0; i < 20; ++i) many += "Alpha beta, gamma delta; epsilon zeta eta theta. ";
  ChunkBudget tight = marked;
  tight.max_sent = 80;
  std::size_t pieces = 0;
  for (const TextChunk& chunk : cut_text_chunks(many, tight)) {
    EXPECT_LE(chunk.text.size() + 7 * chunk.sentences.size(), 80u) << chunk.text;
    pieces += chunk.sentences.size();
    for (const std::string& piece : texts_of(chunk.text, chunk.sentences)) EXPECT_LE(piece.size(), 24u);
  }
  EXPECT_EQ(pieces, 40u);
  // Without a sentence bound nothing is cut or marked: every other engine's chunks stay as they were.
  ChunkBudget plain{4000, 5000, 0, utf8_bytes};
  EXPECT_EQ(split_text_chunks(many, plain), split_text_chunks(many, ChunkBudget{4000, 5000, 0, utf8_bytes}));
  ASSERT_EQ(cut_text_chunks(many, plain).size(), 1u);
  EXPECT_TRUE(cut_text_chunks(many, plain)[0].sentences.empty());
}

}  // namespace
}  // namespace taliven
