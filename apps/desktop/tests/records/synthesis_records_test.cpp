// The synthesis records: defaults, value rules, array forms, stored-text repeats, and writer/reader round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "record_test_support.h"
#include "records/synthesis_records.h"

namespace taliven {
namespace {

using testing::outcome_of;
using testing::page_value;

// These six keys have no default in a request. The braces are left off so that further keys can be
// added before the object is closed.
constexpr const char* kMinimalRequest = R"("projectId":"p","text":"Hello","voiceId":"v","rate":1,"pitch":0,"volume":1)";

// The extra members are joined on as plain text without a check. That allows a test to repeat a
// key that the minimal part already holds.
std::string request_with(const std::string& extra) {
  const std::string_view minimal = kMinimalRequest;
  std::string request;
  // The 3 covers the opening brace, the comma and the closing brace; with no extra members the
  // comma's byte stays unused.
  request.reserve(minimal.size() + extra.size() + 3);
  request.append("{").append(minimal);
  // Without this condition an empty extra would leave a comma before the closing brace, which the
  // JSON reader refuses.
  if (!extra.empty()) request.append(",").append(extra);
  return request.append("}");
}

TEST(SynthesisRecords, MissingKeysTakeTheirDefaults) {
  auto read = deserialize_synthesis_request(page_value(request_with("")));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->engine_id, "");
  EXPECT_FALSE(read->cloud_acknowledged);
  // The locale falls back to "en" for a request, whereas a preview without one is refused, as the
  // table in the next test shows.
  EXPECT_EQ(read->locale, "en");
  EXPECT_EQ(read->selection_mode, SelectionMode::entire_document);
  EXPECT_EQ(read->word_pause_ms, 0u);
  EXPECT_EQ(read->output_format, AudioFormat::wav);
  EXPECT_FALSE(read->style.has_value());
  EXPECT_FALSE(read->voice_effect.has_value());
  // The default is 1, not the zero a float would get from value initialisation.
  EXPECT_EQ(read->style_degree, 1.0f);
  EXPECT_EQ(read->emphasis, EmphasisLevel::none);
  EXPECT_TRUE(read->text_effects.empty());
}

TEST(SynthesisRecords, FailureTextsAndAcceptedForms) {
  // A default applies when the key is absent. A null under `engineId` or `textEffects` is a value
  // of the wrong type and is refused.
  const auto request = outcome_of(&deserialize_synthesis_request);
  // A preview ignores keys that belong to the full request, whatever their values. In the array
  // form its first position is the optional project, yet that place must be filled, so [] fails at
  // length 0.
  const auto preview = outcome_of(&deserialize_preview_request);
  // In the array form `value` must be present, if only as null, while the voice locale at the end
  // may be left off: [0,1,"mute"] fails and [0,1,"mute",null] reads.
  const auto effect = outcome_of(&deserialize_text_effect);
  // The array form of the settings needs all 14 positions, so leaving off the final effect list is
  // refused at length 13.
  const auto settings = outcome_of(&deserialize_tts_project_settings);
  // `sayAs`, `style` and `voiceEffect` are left out on purpose. The rows show that the first is
  // required, and that the other two may be absent once it is added.
  const std::string full_settings =
      R"("engineId":"e","voiceId":"v","localeFilter":"all","rate":1,"pitch":0,"volume":100,"wordPauseMs":0,)"
      R"("exportFormat":"wav","styleDegree":1,"emphasis":"none","textEffects":[])";
  const std::string r = request_with("");
  // ReadCase keeps its input as a bare pointer, and request_with returns a temporary string. This
  // row type owns the text, so it still exists when the loop below reads it.
  struct Row {
    const char* what;
    testing::Outcome read;
    std::string input;
    const char* expected;
  };
  // A request array has 17 positions, and the seven after `volume` may be left off. The length in
  // a refusal is the position of the first required value that is missing, not the size of the
  // array. With ["p","t","v","e"] the positions 4, 5 and 6 take their defaults, and position 7,
  // `rate`, has none, so the text says 7 and not 4.
  const std::vector<Row> rows = {
      {"empty request", request, "{}", "missing field `projectId`"},
      {"empty preview", preview, "{}", "missing field `text`"},
      {"empty effect", effect, "{}", "missing field `start`"},
      {"empty settings", settings, "{}", "missing field `engineId`"},
      {"rate and volume missing", request, R"({"projectId":"p","text":"t","voiceId":"v","pitch":0})",
       "missing field `rate`"},
      {"preview without locale", preview, R"({"text":"t","voiceId":"v","rate":1,"pitch":0,"volume":1})",
       "missing field `locale`"},
      {"preview with no project", preview,
       R"({"projectId":null,"text":"t","voiceId":"v","locale":"en","rate":1,"pitch":0,"volume":1})", "ok"},
      {"preview skips keys of the request", preview,
       R"({"text":"t","voiceId":"v","locale":"en","rate":1,"pitch":0,"volume":1,"selectionMode":5,)"
       R"("outputFormat":{"a":[1,2]}})",
       "ok"},
      {"null does not take the default", request, request_with(R"("engineId":null)"),
       "invalid type: null, expected a string"},
      {"null effect list", request, request_with(R"("textEffects":null)"), "invalid type: null, expected a sequence"},
      {"effect list as map", request, request_with(R"("textEffects":{})"), "invalid type: map, expected a sequence"},
      {"effect element not a record", request, request_with(R"("textEffects":[5])"),
       "invalid type: integer `5`, expected struct TtsTextEffect"},
      {"rate as text", request, R"({"projectId":"p","text":"t","voiceId":"v","rate":"1","pitch":0,"volume":1})",
       R"(invalid type: string "1", expected f32)"},
      {"found text keeps escapes", request,
       R"({"projectId":"p","text":"t","voiceId":"v","rate":"a\"b\\\n\u0001","pitch":0,"volume":1})",
       R"(invalid type: string "a\"b\\\n\u{1}", expected f32)"},
      {"rate as flag", request, R"({"projectId":"p","text":"t","voiceId":"v","rate":true,"pitch":0,"volume":1})",
       "invalid type: boolean `true`, expected f32"},
      {"u32 negative", request, request_with(R"("wordPauseMs":-1)"), "invalid value: integer `-1`, expected u32"},
      {"u32 too large", request, request_with(R"("wordPauseMs":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 as float", request, request_with(R"("wordPauseMs":1.5)"),
       "invalid type: floating point `1.5`, expected u32"},
      {"u32 largest", request, request_with(R"("wordPauseMs":4294967295)"), "ok"},
      {"position as float", effect, R"({"start":2.0,"end":3,"kind":"mute"})",
       "invalid type: floating point `2.0`, expected usize"},
      {"position negative", effect, R"({"start":-2,"end":3,"kind":"mute"})",
       "invalid value: integer `-2`, expected usize"},
      {"emphasis in other case", request, request_with(R"("emphasis":"Strong")"),
       "unknown variant `Strong`, expected one of `none`, `reduced`, `moderate`, `strong`"},
      {"selection mode", request, request_with(R"("selectionMode":"all")"),
       "unknown variant `all`, expected one of `selected_text`, `from_cursor`, `current_paragraph`, "
       "`entire_document`"},
      {"effect kind", effect, R"({"start":0,"end":1,"kind":"shout"})",
       "unknown variant `shout`, expected one of `say_as`, `mute`, `beep`, `rate`, `pitch`, `volume`, `emphasis`, "
       "`style`, `voice_effect`, `soft`, `breath`, `whisper`, `drc`, `timbre`, `voice`"},
      {"format as single-key map", request, request_with(R"("outputFormat":{"ogg":null})"), "ok"},
      {"format map with a value", request, request_with(R"("outputFormat":{"ogg":1})"),
       "invalid type: integer `1`, expected unit"},
      {"format as empty map", request, request_with(R"("outputFormat":{})"),
       "invalid value: map, expected map with a single key"},
      {"format as number", request, request_with(R"("outputFormat":2)"),
       "invalid type: integer `2`, expected string or map"},
      {"format unknown", request, request_with(R"("outputFormat":"flac")"),
       "unknown variant `flac`, expected one of `wav`, `mp3`, `mp4`, `ogg`, `webm`"},
      {"settings without sayAs", settings, "{" + full_settings + "}", "missing field `sayAs`"},
      {"settings without style", settings, "{" + full_settings + R"(,"sayAs":"digits"})", "ok"},
      {"request array leaving defaults off", request, R"(["p","t","v","",false,"en","from_cursor",1,0,1])", "ok"},
      {"request array without volume", request, R"(["p","t","v","",false,"en","from_cursor",1,0])",
       "invalid length 9, expected struct SynthesisRequest with 17 elements"},
      {"request array stopping in the defaults", request, R"(["p","t","v","e"])",
       "invalid length 7, expected struct SynthesisRequest with 17 elements"},
      {"request array too long", request,
       R"(["p","t","v","",false,"en","from_cursor",1,0,1,0,"wav",null,1,"none",null,[],0])",
       "invalid length 18, expected fewer elements in array"},
      {"effect array without value", effect, R"([0,1,"mute"])",
       "invalid length 3, expected struct TtsTextEffect with 5 elements"},
      {"effect array without voice locale", effect, R"([0,1,"mute",null])", "ok"},
      {"preview array needs its project position", preview, "[]",
       "invalid length 0, expected struct PreviewRequest with 15 elements"},
      {"settings array needs every position", settings,
       R"(["e","v","all",1,0,100,0,"wav",null,1,"none",null,"digits"])",
       "invalid length 13, expected struct TtsProjectSettings with 14 elements"},
      {"settings array", settings, R"(["e","v","all",1,0,100,0,"wav",null,1,"none",null,"digits",[[0,1,"mute",null]]])",
       "ok"},
  };
  // Parsing happens here, in the page regime, and a mismatch is reported by the row's label while
  // the remaining rows still run.
  for (const auto& row : rows) EXPECT_EQ(row.read(page_value(row.input)), row.expected) << row.what;
}

// 16777217 is 2^24 + 1, halfway between two floats, and goes to the even one, 16777216. Values
// past the float range become infinity and are not refused, since 1e39 still fits the double of
// the JSON reader. The last row needs the literal text: as a double it would lose its final
// digits, land exactly on the midpoint and then round down to 1.0 instead of up.
TEST(SynthesisRecords, NumbersBecomeTheNearestFloat) {
  struct Row {
    const char* rate;
    float expected;
  } rows[] = {
      {"1", 1.0f},
      {"-0.5", -0.5f},
      {"16777217", 16777216.0f},
      {"-9223372036854775808", -9223372036854775808.0f},
      {"0.1", 0.1f},
      {"1e39", std::numeric_limits<float>::infinity()},
      {"-1e39", -std::numeric_limits<float>::infinity()},
      {"1e-50", 0.0f},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"1.00000005960464477539062500001", 1.00000011920928955078125f},  // just above a midpoint
  };
  for (const auto& row : rows) {
    // The rate is spliced in as text, so the digits reach the reader as written and are not
    // rounded by the test first.
    auto read = deserialize_synthesis_request(
        page_value(std::string(R"({"projectId":"p","text":"t","voiceId":"v","pitch":0,"volume":1,"rate":)") +
                   row.rate + "}"));
    ASSERT_TRUE(read) << row.rate;
    // Exact equality is meant: a neighbouring float would be a rounding error, so a tolerance
    // would hide what this test looks for.
    EXPECT_EQ(read->rate, row.expected) << row.rate;
  }
}

TEST(SynthesisRecords, StoredTextRefusesARepeatedField) {
  // The minimal part already holds `text` with "Hello", so this adds a second one with another
  // value.
  const std::string text = request_with(R"("text":"again")");
  EXPECT_EQ(synthesis_request_from_text(text).error(), "duplicate field `text`");
  // A page object with the same repeat keeps the last value instead.
  auto page = deserialize_synthesis_request(page_value(text));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->text, "again");
  // Keys that match no field may repeat; the first bad value in text order is the one reported.
  EXPECT_TRUE(synthesis_request_from_text(request_with(R"("x":1,"x":2)")));
  // Text is read in written order, so the bad `volume` is reported although `rate` sorts before
  // it. The bad value also takes precedence over the missing required fields.
  EXPECT_EQ(synthesis_request_from_text(R"({"volume":"a","rate":"b"})").error(),
            R"(invalid type: string "a", expected f32)");
  // Two equal values are still a repeat, and the repeat is reported before the other missing
  // settings.
  EXPECT_EQ(tts_project_settings_from_text(R"({"engineId":"e","engineId":"e"})").error(),
            "duplicate field `engineId`");
  // A valid request followed by further text is refused, so the reader has to check that it used
  // up the whole input.
  EXPECT_FALSE(synthesis_request_from_text(request_with("") + " x"));
}

// The list is far longer than in the other tests, so a cap on the count or a loss while the list
// grows would show.
TEST(SynthesisRecords, ALongEffectListReadsInFull) {
  std::string text = request_with("") ;
  // Takes off the closing brace so that the list can be added as one more member; the brace is put
  // back after the loop.
  text.pop_back();
  text += R"(,"textEffects":[)";
  for (int i = 0; i < 20000; ++i) {
    // The comma goes before each effect but the first, because the JSON reader refuses one that
    // stands before the closing bracket.
    if (i > 0) text += ",";
    // `value` and `voiceLocale` are left out, which the object form allows, unlike the array form
    // with its required fourth position.
    text += R"({"start":)" + std::to_string(i) + R"(,"end":)" + std::to_string(i + 1) + R"(,"kind":"beep"})";
  }
  text += "]}";
  auto read = synthesis_request_from_text(text);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->text_effects.size(), 20000u);
  // The last effect starts at 19999 because the loop counts from 0. It shows that the end of the
  // list came through, not just the right count.
  EXPECT_EQ(read->text_effects.back().start, 19999u);
}

// The braces fill TtsTextEffect by position, so this line depends on the order of its fields:
// start, end, kind, value, voice locale.
TtsTextEffect effect(std::uint64_t start, std::uint64_t end, TextEffectKind kind, std::optional<std::string> value,
                     std::optional<std::string> locale = std::nullopt) {
  return TtsTextEffect{start, end, kind, std::move(value), std::move(locale)};
}

TEST(SynthesisRecords, WritersReadBackIntoEqualRecords) {
  SynthesisRequest request;
  request.project_id = "p-1";
  // A quote and a line break need escapes in JSON, and the other two characters take two and four
  // bytes in UTF-8. The text has to survive both.
  request.text = "Line \"one\"\n\u00e9\U0001F600";
  request.voice_id = "voice";
  request.engine_id = "azure";
  request.cloud_acknowledged = true;
  request.locale = "ms-MY";
  request.selection_mode = SelectionMode::current_paragraph;
  request.rate = 1.25f;
  // -0.1 has no exact binary form, so the writer must give enough digits for the reader to reach
  // the same float again.
  request.pitch = -0.1f;
  request.volume = 0.3f;
  request.word_pause_ms = 4294967295u;
  request.output_format = AudioFormat::webm;
  request.style = "cheerful";
  request.style_degree = 1.0e-7f;
  request.emphasis = EmphasisLevel::strong;
  // The second effect starts at the largest 64-bit value and ends at 1. The reader checks each
  // position by itself and does not compare the two, so the pair must come back unchanged.
  request.text_effects = {effect(0, 4, TextEffectKind::voice, "v2", "en-GB"),
                          effect(18446744073709551615u, 1, TextEffectKind::say_as, std::nullopt)};
  const std::string text = serialize_synthesis_request(request);
  // The written text is read along both ways, directly and as a page value. Sorting the keys for
  // the page must make no difference to the record.
  EXPECT_EQ(synthesis_request_from_text(text), request) << text;
  EXPECT_EQ(deserialize_synthesis_request(page_value(text)), request);

  // `pitch`, `word_pause_ms`, `style` and `style_degree` are not set, so the expected text below
  // also fixes their initial values as 0.0, 0, null and 1.0.
  TtsProjectSettings settings;
  settings.engine_id = "windows-native-tts";
  settings.voice_id = "v";
  settings.locale_filter = "all";
  settings.rate = 0.7f;
  settings.volume = 100.0f;
  settings.export_format = AudioFormat::mp3;
  settings.emphasis = EmphasisLevel::moderate;
  settings.voice_effect = "robot";
  settings.say_as = "digits";
  settings.text_effects = {effect(2, 3, TextEffectKind::pitch, "+10%")};
  const std::string settings_text = serialize_tts_project_settings(settings);
  // The exact text is compared because a round trip alone would miss a change that writer and
  // reader make together, such as a renamed key. Whole floats carry .0, an empty optional is
  // written as null and not dropped, and 0.7f comes out as 0.7 without the further digits of its
  // binary value.
  EXPECT_EQ(settings_text,
            R"({"engineId":"windows-native-tts","voiceId":"v","localeFilter":"all","rate":0.7,"pitch":0.0,)"
            R"("volume":100.0,"wordPauseMs":0,"exportFormat":"mp3","style":null,"styleDegree":1.0,)"
            R"("emphasis":"moderate","voiceEffect":"robot","sayAs":"digits","textEffects":[{"start":2,"end":3,)"
            R"("kind":"pitch","value":"+10%","voiceLocale":null}]})");
  EXPECT_EQ(tts_project_settings_from_text(settings_text), settings);
}

TEST(SynthesisRecords, FloatsRoundTripThroughTheWriter) {
  // Bit patterns spread over the whole finite range, every exponent included.
  for (std::uint32_t bits = 1; bits < 0x7F800000u; bits += 0x00123457u) {
    // The pattern runs from 1, the smallest positive float, to just below 0x7F800000, which is
    // infinity, so infinity and NaN stay out. The step is about a seventh of the 2^23 patterns
    // that share an exponent. Each exponent is therefore met around seven times, with 1793 values
    // in total.
    float value = 0;
    // Copying the bytes gives the float with exactly this pattern; reading the integer through a
    // float pointer would be undefined behaviour.
    std::memcpy(&value, &bits, sizeof value);
    SynthesisRequest request;
    request.rate = value;
    // The negated value covers the other sign with the same digits, so the loop need not visit the
    // negative patterns.
    request.pitch = -value;
    auto read = synthesis_request_from_text(serialize_synthesis_request(request));
    ASSERT_TRUE(read);
    // A fatal check stops at the first bad value instead of flooding the output, and the printed
    // pattern is enough to rebuild that float.
    ASSERT_EQ(read->rate, value) << bits;
    ASSERT_EQ(read->pitch, -value) << bits;
  }
}

}  // namespace
}  // namespace taliven
