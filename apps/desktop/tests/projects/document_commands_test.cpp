// save_document's size limits and rollback, and save_tts_project_settings' checks, end to end through the
// dispatcher on a temporary data root.
#include <gtest/gtest.h>

#include "project_command_fixture.h"
#include "projects/document_commands.h"

namespace taliven {
namespace {

using testing::CommandFixture;
using testing::validation_json;
using testing::without_times;

// Sends requests built as JSON text, compares the answers, and then reads the database or loads
// the project to see what was really kept. The builders join their arguments in without escaping,
// so callers pass text that is already valid inside a JSON string; a backslash and a t in a case
// therefore arrive as a tab. The rows of a table share one project, so the checks after a loop see
// the combined effect of the rows, and the order of the accepted ones matters.
std::string document_request(const std::string& id, const std::string& original, const std::string& normalized) {
  return R"({"request":{"projectId":")" + id + R"(","originalText":")" + original + R"(","normalizedText":")" +
         normalized + "\"}}";
}

// Repeats a whole byte sequence, which the fill constructor of std::string cannot do for a
// character of four bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class DocumentCommands : public CommandFixture {};

TEST_F(DocumentCommands, TextLimitsCountCharacters) {
  std::string id = create_project();
  struct Case {
    const char* name;
    std::string original;
    std::string normalized;
    std::string answer;
  };
  // The second row has four times the bytes of the first and is accepted as well, so a limit
  // counted in bytes or in UTF-16 units would fail here. The last two rows put the excess in one
  // text at a time, since each text has to keep the limit by itself.
  const Case cases[] = {
      {"a million ASCII characters", "a", repeat("a", kMaxDocumentChars), "null"},
      {"a million four-byte characters", "a", repeat("\xF0\x9F\x98\x80", kMaxDocumentChars), "null"},
      {"one character too many", "a", repeat("a", kMaxDocumentChars + 1), validation_json("document")},
      {"original text too long", repeat("a", kMaxDocumentChars + 1), "a", validation_json("document")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("save_document", document_request(id, c.original, c.normalized)).json, c.answer) << c.name;
  }
  // Only the two accepted saves counted.
  EXPECT_EQ(scalar("SELECT revision FROM documents WHERE project_id = ?1", {id}), 2);
}

TEST_F(DocumentCommands, SaveForANonActiveProjectLeavesTheDocumentAsItWas) {
  // One project has a document that a refused save could overwrite, the other has none that it
  // could create by mistake.
  std::string with_document = create_project();
  std::string without_document = create_project();
  ASSERT_EQ(call("save_document", document_request(with_document, "kept", "kept")).json, "null");
  ASSERT_EQ(set_status(with_document, "archived").json, "null");
  ASSERT_EQ(set_status(without_document, "trashed").json, "null");

  EXPECT_EQ(call("save_document", document_request(with_document, "new", "new")).json, validation_json("project"));
  EXPECT_EQ(call("save_document", document_request(without_document, "new", "new")).json,
            validation_json("project"));
  // Joining text and revision shows in one comparison that neither moved.
  EXPECT_EQ(text("SELECT normalized_text || '/' || revision FROM documents WHERE project_id = ?1", {with_document}),
            "kept/1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents WHERE project_id = ?1", {without_document}), 0);
}

// ---- synthesis settings ----

// The settings the page saves, with one member replaced by the given text (key and value).
std::string settings_json(const std::string& replace_key = "", const std::string& replace_value = "") {
  // The values are raw JSON, so strings carry their own quotes and a replacement must bring them
  // too: a pair of quotes is the empty string, while an empty replacement would break the JSON.
  const std::pair<const char*, const char*> members[] = {
      {"engineId", R"("windows-native-tts")"}, {"voiceId", R"("windows-native-tts:en")"},
      {"localeFilter", R"("en")"},            {"rate", "1.0"},
      {"pitch", "0.0"},                        {"volume", "100.0"},
      {"wordPauseMs", "0"},                    {"exportFormat", R"("wav")"},
      {"style", "null"},                       {"styleDegree", "1.0"},
      {"emphasis", R"("none")"},               {"voiceEffect", "null"},
      {"sayAs", R"("cardinal")"},              {"textEffects", "[]"},
  };
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // A size above 1 means that something already follows the opening brace, so the first member
    // gets no comma.
    if (out.size() > 1) out += ",";
    // A key that matches no member leaves the settings as they are. That is how the default
    // arguments work, but a misspelt key in a case would also go unnoticed here.
    out += "\"" + std::string(key) + "\":" + (key == replace_key ? replace_value : std::string(value));
  }
  return out + "}";
}

// The settings go in without quotes because they are an object, while the text is put between
// quotes.
std::string tts_request(const std::string& id, const std::string& text, const std::string& settings) {
  return R"({"request":{"projectId":")" + id + R"(","text":")" + text + R"(","settings":)" + settings + "}}";
}

TEST_F(DocumentCommands, SynthesisSettingsChecks) {
  std::string id = create_project();
  std::string live = create_project("stt_live");
  struct Case {
    const char* name;
    std::string project;
    std::string text;
    std::string key;    // the settings member replaced, or empty
    std::string value;
    std::string answer;
  };
  // The answers differ by the check that refused: an empty voice is a synthesis error, but a voice
  // of 257 bytes is a tts_settings error. In the effect row the range ends at 9 while Hello has 5
  // characters.
  const Case cases[] = {
      {"saved", id, "Hello", "", "", "null"},
      {"volume 100 is the full volume", id, "Hello", "volume", "100.0", "null"},
      {"volume over 100", id, "Hello", "volume", "150.0", validation_json("synthesis")},
      {"blank text", id, " \\t ", "", "", validation_json("tts_settings")},
      {"empty engine", id, "Hello", "engineId", R"("")", validation_json("tts_settings")},
      {"engine of 257 bytes", id, "Hello", "engineId", "\"" + std::string(257, 'e') + "\"",
       validation_json("tts_settings")},
      {"empty voice", id, "Hello", "voiceId", R"("")", validation_json("synthesis")},
      {"voice of 257 bytes", id, "Hello", "voiceId", "\"" + std::string(257, 'v') + "\"",
       validation_json("tts_settings")},
      {"locale filter of 36 bytes", id, "Hello", "localeFilter", "\"" + std::string(36, 'l') + "\"",
       validation_json("tts_settings")},
      {"say-as in other case", id, "Hello", "sayAs", R"("Digits")", validation_json("tts_settings")},
      {"style of 65 bytes", id, "Hello", "style", "\"" + std::string(65, 's') + "\"",
       validation_json("tts_settings")},
      {"voice effect of 64 bytes", id, "Hello", "voiceEffect", "\"" + std::string(64, 'f') + "\"", "null"},
      {"rate out of range", id, "Hello", "rate", "3.0", validation_json("synthesis")},
      {"effect past the text", id, "Hello", "textEffects", R"([{"start":0,"end":9,"kind":"mute"}])",
       validation_json("tts_text_effect")},
      {"malformed project id", "not/an/id", "Hello", "", "", validation_json("identifier")},
      {"speech-to-text project", live, "Hello", "", "", validation_json("project")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("save_tts_project_settings", tts_request(c.project, c.text, settings_json(c.key, c.value))).json,
              c.answer)
        << c.name;
  }
  // The last accepted save is what the project opens with; refused ones changed nothing.
  CallAnswer loaded = call("load_project", R"({"request":{"id":")" + id + "\"}}");
  EXPECT_NE(loaded.json.find(R"("voiceEffect":")" + std::string(64, 'f') + "\""), std::string::npos) << loaded.json;
  // Three saves for the first project were accepted, yet one block exists in the whole table: a
  // save replaces the block instead of adding one, and the speech-to-text project got none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tts_blocks"), 1);
  EXPECT_EQ(text("SELECT text FROM tts_blocks WHERE project_id = ?1", {id}), "Hello");
  // Position 1 is right behind the opening brace, so project has to be the first key of the
  // answer.
  EXPECT_EQ(without_times(loaded.json).find(R"("project":{"id":")" + id), 1u);
}

}  // namespace
}  // namespace taliven
