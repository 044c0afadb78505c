// The pronunciation commands through the command table on a real database: the checks of a rule in their
// order, the limits counted in characters, rules stored as given, updates and deletes of missing rules.
#include <gtest/gtest.h>

#include <regex>

#include "application/json_text.h"
#include "application/app_error.h"
#include "job_worker_fixture.h"

namespace taliven {
namespace {

using testing::json_text;

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The request object's members after "source"; every case names its own.
std::string rule_json(const std::string& source, const std::string& rest) {
  return R"({"source":)" + json_text(source) + "," + rest + "}";
}

std::string id_of(const std::string& json) {
  static const std::regex kId(R"re("id":"([0-9a-f-]{36})")re");
  std::smatch m;
  return std::regex_search(json, m, kId) ? std::string(m[1]) : std::string();
}

class PronunciationCommands : public testing::WorkerFixture {
 protected:
  void SetUp() override {
    WorkerFixture::SetUp();
    for (const char* status : {"archived", "trashed"}) {
      exec(std::string("INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
                       "VALUES ('") + status + "-project', 'tts_document', 'Old', '" + status + "', 'en', 1, 1)");
    }
  }

  CallAnswer add(const std::string& rule) { return shell->call("add_pronunciation", R"({"request":)" + rule + "}"); }

  std::int64_t rules() { return scalar("SELECT COUNT(*) FROM pronunciations"); }
};

TEST_F(PronunciationCommands, AddChecksTheRuleInOrder) {
  const std::string plain = R"("replacement":"b","scope":"global","caseSensitive":false)";
  const std::string project = R"("replacement":"b","scope":"project","projectId":")";
  struct Case {
    const char* name;
    std::string request;
    const char* field;  // null: accepted
  };
  const Case cases[] = {
      {"500 characters", rule_json(repeat("a", 500), plain), nullptr},
      {"501 characters", rule_json(repeat("a", 501), plain), "pronunciation"},
      {"500 two-byte characters", rule_json(repeat("\u00e9", 500), plain), nullptr},
      {"501 two-byte characters", rule_json(repeat("\u00e9", 501), plain), "pronunciation"},
      {"empty source", rule_json("", plain), "pronunciation"},
      {"empty replacement", rule_json("a", R"("replacement":"","scope":"global","caseSensitive":true)"),
       "pronunciation"},
      {"501-character replacement",
       rule_json("a", R"("replacement":")" + repeat("b", 501) + R"(","scope":"global","caseSensitive":true)"),
       "pronunciation"},
      {"scope in the wrong case", rule_json("a", R"("replacement":"b","scope":"Global","caseSensitive":false)"),
       "pronunciation"},
      {"global with an empty project id",
       rule_json("a", R"("replacement":"b","scope":"global","projectId":"","caseSensitive":false)"),
       "pronunciation_scope"},
      {"project without a project id", rule_json("a", R"("replacement":"b","scope":"project","caseSensitive":false)"),
       "pronunciation_scope"},
      {"project with a null project id",
       rule_json("a", R"("replacement":"b","scope":"project","projectId":null,"caseSensitive":false)"),
       "pronunciation_scope"},
      {"project with an empty project id", rule_json("a", project + R"(","caseSensitive":false)"), "project"},
      {"empty locale", rule_json("a", R"("replacement":"b","scope":"global","locale":"","caseSensitive":false)"),
       "locale"},
      {"cloud engine", rule_json("a", R"("replacement":"b","scope":"global","engineId":"azure","caseSensitive":false)"),
       "pronunciation_engine"},
      {"other native engine",
       rule_json("a", R"("replacement":"b","scope":"global","engineId":"macos-native-tts","caseSensitive":false)"),
       nullptr},
      {"archived project", rule_json("a", project + R"(archived-project","caseSensitive":false)"), "project"},
      {"trashed project", rule_json("a", project + R"(trashed-project","caseSensitive":false)"), "project"},
      {"missing project", rule_json("a", project + R"(no-project","caseSensitive":false)"), "project"},
      {"active project", rule_json("a", project + project_id + R"(","locale":"en-US","caseSensitive":true)"),
       nullptr},
      // The scope is checked before the locale, the locale before the engine.
      {"scope before locale",
       rule_json("a", R"("replacement":"b","scope":"project","locale":"","engineId":"azure","caseSensitive":false)"),
       "pronunciation_scope"},
      {"locale before engine",
       rule_json("a", R"("replacement":"b","scope":"global","locale":"e n","engineId":"azure","caseSensitive":false)"),
       "locale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = rules();
    CallAnswer a = add(c.request);
    if (c.field == nullptr) {
      EXPECT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
      EXPECT_EQ(rules(), before + 1);
    } else {
      EXPECT_EQ(a.json, serialize_app_error(validation_error(c.field)));
      EXPECT_EQ(rules(), before);
    }
  }
}

TEST_F(PronunciationCommands, RulesAreStoredAndAnsweredAsGiven) {
  CallAnswer first = add(rule_json(" Taliven ", R"("replacement":"Tally Ven","scope":"global","caseSensitive":true)"));
  ASSERT_EQ(first.kind, CallAnswer::Kind::ok) << first.json;
  const std::string id = id_of(first.json);
  EXPECT_EQ(first.json, R"({"id":")" + id +
                            R"(","source":" Taliven ","replacement":"Tally Ven","scope":"global","projectId":null,)"
                            R"("locale":null,"engineId":null,"caseSensitive":true})");
  EXPECT_EQ(text("SELECT source FROM pronunciations WHERE id = ?1", {id}), " Taliven ");
  EXPECT_EQ(scalar("SELECT case_sensitive FROM pronunciations WHERE id = ?1", {id}), 1);

  // The same source again is a second rule.
  CallAnswer second = add(rule_json(" Taliven ", R"("replacement":"T","scope":"global","caseSensitive":false)"));
  ASSERT_EQ(second.kind, CallAnswer::Kind::ok) << second.json;
  EXPECT_NE(id_of(second.json), id);
  EXPECT_EQ(rules(), 2);
}

TEST_F(PronunciationCommands, UpdateWritesEveryFieldAndKeepsTheCreationTime) {
  CallAnswer added = add(rule_json("a", R"("replacement":"b","scope":"project","projectId":")" + project_id +
                                            R"(","locale":"en-US","engineId":"windows-native-tts","caseSensitive":true)"));
  const std::string id = id_of(added.json);
  ASSERT_FALSE(id.empty()) << added.json;
  exec("UPDATE pronunciations SET created_at = 5, updated_at = 5 WHERE id = '" + id + "'");

  CallAnswer updated = shell->call("update_pronunciation", R"({"request":{"id":")" + id +
                                                               R"(","source":"c","replacement":"d","scope":"global",)"
                                                               R"("projectId":null,"caseSensitive":false}})");
  ASSERT_EQ(updated.kind, CallAnswer::Kind::ok) << updated.json;
  EXPECT_EQ(updated.json, R"({"id":")" + id +
                              R"(","source":"c","replacement":"d","scope":"global","projectId":null,"locale":null,)"
                              R"("engineId":null,"caseSensitive":false})");
  EXPECT_EQ(text("SELECT project_id FROM pronunciations WHERE id = ?1", {id}), std::nullopt);
  EXPECT_EQ(text("SELECT engine_id FROM pronunciations WHERE id = ?1", {id}), std::nullopt);
  EXPECT_EQ(scalar("SELECT created_at FROM pronunciations WHERE id = ?1", {id}), 5);
  EXPECT_GT(scalar("SELECT updated_at FROM pronunciations WHERE id = ?1", {id}), 5);
}

TEST_F(PronunciationCommands, UpdateAndDeleteOfMissingOrMalformedIds) {
  const std::string body = R"(","source":"c","replacement":"d","scope":"global","caseSensitive":false}})";
  struct Case {
    const char* command;
    std::string id;
    const char* field;
  };
  const Case cases[] = {
      {"update_pronunciation", "no-such-rule", "pronunciation"},
      {"update_pronunciation", "with space", "identifier"},
      {"delete_pronunciation", "no-such-rule", "pronunciation"},
      {"delete_pronunciation", "with space", "identifier"},
      {"delete_pronunciation", "", "identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " '" + c.id + "'");
    const std::string args = std::string(c.command) == "update_pronunciation"
                                 ? R"({"request":{"id":")" + c.id + body
                                 : R"({"request":{"id":")" + c.id + R"("}})";
    EXPECT_EQ(shell->call(c.command, args).json, serialize_app_error(validation_error(c.field)));
  }

  const std::string id = id_of(add(rule_json("a", R"("replacement":"b","scope":"global","caseSensitive":false)")).json);
  const std::string args = R"({"request":{"id":")" + id + R"("}})";
  CallAnswer first = shell->call("delete_pronunciation", args);
  EXPECT_EQ(first.kind, CallAnswer::Kind::ok);
  EXPECT_EQ(first.json, "null");
  EXPECT_EQ(shell->call("delete_pronunciation", args).json, serialize_app_error(validation_error("pronunciation")));
  EXPECT_EQ(rules(), 0);
}

}  // namespace
}  // namespace taliven
