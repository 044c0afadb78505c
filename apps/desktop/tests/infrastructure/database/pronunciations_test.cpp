// The pronunciation dictionary (checks and rendering), audio artifacts, export records and voice snapshots.
#include "db_fixture.h"

namespace taliven::testing {
namespace {

// Project p is active and old is archived; the validation test needs both, to tell a usable
// project from one that exists but is refused.
class Dictionary : public DbFixture {
 protected:
  void SetUp() override {
    exec("INSERT INTO projects VALUES ('p', 'tts_document', 'T', 'active', 'en', 1, 1, NULL);"
         "INSERT INTO projects VALUES ('old', 'tts_document', 'T', 'archived', 'en', 1, 1, NULL);");
  }
  // scope 'project' rules belong to project p.
  void rule(const std::string& source, const std::string& replacement, bool project = false,
            bool case_sensitive = true, std::optional<std::string> locale = std::nullopt,
            std::optional<std::string> engine = std::nullopt, std::int64_t updated_at = 1) {
    auto lock = lock_database(db_);
    // A fatal assertion in a helper returns from the helper alone. The test itself carries on, so
    // a failed insert may be followed by failed renderings.
    ASSERT_TRUE((*lock)->execute(
        "INSERT INTO pronunciations VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9)",
        {new_uuid_v4(), source, replacement, project ? "project" : "global",
         project ? std::optional<std::string>("p") : std::nullopt, locale, engine, case_sensitive, updated_at}));
  }
  // Despite its name, load_pronunciation_rules gives back the text with the rules for project p
  // already applied. Errors are turned into text here, so that a test can compare either outcome
  // with one string.
  std::string render(const std::string& text, const std::string& locale = "en",
                     const std::string& engine = "windows-native-tts") {
    auto out = load_pronunciation_rules(db_, std::string("p"), locale, engine, text);
    return out ? *out : "error:" + describe(out.error());
  }
};

// At the start of "New York, York" both the position and the longer source decide for "New York",
// giving NYC; the later York becomes Y. Were the shorter rule applied first, the result would be
// "New Y, Y". A source also matches inside a word, hence "Yshire".
TEST_F(Dictionary, LongestSourceWinsAndRulesKnowNoWordBoundaries) {
  rule("York", "Y");
  EXPECT_EQ(render("Yorkshire"), "Yshire");
  rule("New York", "NYC");
  EXPECT_EQ(render("New York, York"), "NYC, Y");
  EXPECT_EQ(render(""), "");
}

// Both abc rules have length 3 and updated_at 1, so scope decides between them. The xyz rules
// share length and scope, so the larger updated_at, 9 against 5, wins.
TEST_F(Dictionary, ProjectRuleBeatsGlobalRuleOfEqualLengthThenNewestWins) {
  rule("abc", "global");
  rule("abc", "project", true);
  EXPECT_EQ(render("abc"), "project");
  rule("xyz", "older", false, true, std::nullopt, std::nullopt, 5);
  rule("xyz", "newer", false, true, std::nullopt, std::nullopt, 9);
  EXPECT_EQ(render("xyz"), "newer");
}

// A case-insensitive rule matches on lower-cased text, while DEF is case-sensitive and leaves
// "def" alone. The exclamation mark after the Greek words is not a letter, so the sigma before it
// still counts as word-final.
TEST_F(Dictionary, CaseRulesUseFullLowerCasing) {
  rule("ABC", "i", false, false);
  rule("DEF", "s", false, true);
  rule("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "road", false, false);  // capital omicron delta omicron sigma
  rule("STRASSE", "street", false, false);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc AbC ABC", "i i i"},
      {"DEF def", "s def"},
      // the lower case of a word-final capital sigma is the final form, so both spellings match
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3!", "road!"},
      {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82!", "road!"},
      {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83!", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83!"},  // medial sigma is another letter
      {"strasse", "street"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(render(input), expected) << input;
}

// The text is read once from left to right, and output is not fed back in. For "ab", the a yields
// "ab" and reading goes on at the input's own b, which yields X: "abX". The b that came from the
// first replacement stays.
TEST_F(Dictionary, ReplacementsAreNotScannedAgainAndMatchesEndOnCharacterBoundaries) {
  rule("a", "ab");
  rule("b", "X");
  EXPECT_EQ(render("ab"), "abX");
  rule("\xC3\xA9", "e");  // é
  // The é takes up two bytes and is replaced as a whole, and the three-byte euro sign passes
  // through intact. The a still becomes "ab", hence "cabfe".
  EXPECT_EQ(render("caf\xC3\xA9 \xE2\x82\xAC"), "cabfe \xE2\x82\xAC");
}

// A locale must match exactly: a rule for en-US does not apply to a text in en. A rule without
// locale or engine applies in both calls, as "three" shows.
TEST_F(Dictionary, LocaleEngineAndProjectFilters) {
  rule("one", "1", false, true, std::string("en-US"));
  rule("two", "2", false, true, std::nullopt, std::string("windows-native-tts"));
  rule("three", "3", true);
  EXPECT_EQ(render("one two three", "en", "windows-native-tts"), "one 2 3");
  EXPECT_EQ(render("one two three", "en-US", "azure"), "1 two 3");
  // No project named other exists in the table, and this is not an error. Project p's rule just
  // does not apply, as when no project is given, and the text comes back unchanged.
  auto other = load_pronunciation_rules(db_, std::string("other"), "en", "azure", "three");
  EXPECT_EQ(other.value(), "three");
  auto none = load_pronunciation_rules(db_, std::nullopt, "en", "azure", "three");
  EXPECT_EQ(none.value(), "three");
}

// Each x grows to 500 characters, so 4000 of them give exactly 2,000,000, the largest size
// accepted. One more would give 2,000,500, and the call then fails as a whole instead of cutting
// the text short.
TEST_F(Dictionary, RenderedTextIsBounded) {
  rule("x", std::string(500, 'y'));
  EXPECT_EQ(render(std::string(4000, 'x')).size(), 2000000u);
  EXPECT_EQ(render(std::string(4001, 'x')), "error:validation_failed:pronunciation_output");
}

// The rule with updated_at 9 comes before the one with 5. Fields stored as NULL come back as empty
// optionals, not as empty strings.
TEST_F(Dictionary, ListIsNewestFirst) {
  rule("a", "1", false, true, std::nullopt, std::nullopt, 5);
  rule("b", "2", true, false, std::string("en"), std::string("windows-native-tts"), 9);
  auto rules = list_pronunciations(db_);
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].source, "b");
  EXPECT_EQ((*rules)[0].scope, PronunciationScope::project);
  EXPECT_EQ((*rules)[0].project_id, "p");
  EXPECT_EQ((*rules)[0].locale, "en");
  EXPECT_FALSE((*rules)[0].case_sensitive);
  EXPECT_EQ((*rules)[1].project_id, std::nullopt);
  EXPECT_TRUE((*rules)[1].case_sensitive);
}

// Project scope requires a project id and global scope forbids one. The project must also be
// usable: an archived one and a missing one give the same error. Of the engines tried, the two
// native ones are accepted and azure is refused, although rendering takes azure as an engine.
TEST_F(Dictionary, ValidationRunsItsChecksInOrder) {
  auto request = [](std::string source, std::string scope, std::optional<std::string> project = std::nullopt,
                    std::optional<std::string> locale = std::nullopt, std::optional<std::string> engine = std::nullopt) {
    AddPronunciationRequest r;
    r.source = std::move(source);
    r.replacement = "r";
    r.scope = std::move(scope);
    r.project_id = std::move(project);
    r.locale = std::move(locale);
    r.engine_id = std::move(engine);
    return r;
  };
  // Each euro sign is three bytes, so this source is 1500 bytes long and still passes. The limit
  // is therefore not 500 bytes; adding one more character, the 501st, is refused.
  std::string five_hundred_euros;
  for (int i = 0; i < 500; ++i) five_hundred_euros += "\xE2\x82\xAC";
  const std::vector<std::pair<AddPronunciationRequest, std::string>> cases = {
      {request("a", "global"), "ok"},
      {request(five_hundred_euros, "global"), "ok"},
      {request(five_hundred_euros + "e", "global"), "validation_failed:pronunciation"},
      {request("", "global"), "validation_failed:pronunciation"},
      {request("a", "Global"), "validation_failed:pronunciation"},
      {request("a", "project"), "validation_failed:pronunciation_scope"},
      {request("a", "global", "p"), "validation_failed:pronunciation_scope"},
      {request("a", "global", std::nullopt, "en_US"), "validation_failed:locale"},
      {request("a", "global", std::nullopt, "en-US", "azure"), "validation_failed:pronunciation_engine"},
      {request("a", "global", std::nullopt, "en-US", "macos-native-tts"), "ok"},
      {request("a", "project", "p", std::nullopt, "windows-native-tts"), "ok"},
      {request("a", "project", "old"), "validation_failed:project"},
      {request("a", "project", "missing"), "validation_failed:project"},
  };
  for (const auto& [r, expected] : cases) {
    // The label is cut to eight bytes to keep a failure message from printing the 1500-byte
    // source.
    EXPECT_EQ(describe(validate_pronunciation(db_, r)), expected) << r.source.substr(0, 8) << " " << r.scope;
  }
  // The request helper fills in "r" as the replacement, so the empty one has to be set afterwards.
  // It gives the same error as an empty source.
  AddPronunciationRequest empty_replacement = request("a", "global");
  empty_replacement.replacement = "";
  EXPECT_EQ(describe(validate_pronunciation(db_, empty_replacement)), "validation_failed:pronunciation");
}

// Of the three artifacts, a1 alone meets both conditions of the lookup. a2 belongs to the
// completed job but is a waveform, and a3 is audio but its job is still running.
class Artifacts : public DbFixture {
 protected:
  void SetUp() override {
    exec("INSERT INTO projects VALUES ('p', 'tts_document', 'T', 'active', 'en', 1, 1, NULL);"
         "INSERT INTO jobs(id, project_id, label, kind, status, engine_location, effective_settings_json, "
         "created_at, updated_at) VALUES ('done', 'p', 'J', 'tts_synthesis', 'completed', 'local', '{}', 1, 1),"
         "('busy', 'p', 'J', 'tts_synthesis', 'running', 'local', '{}', 1, 1);"
         "INSERT INTO job_artifacts VALUES ('a1', 'done', 'audio', 'projects/p/generated/a.wav', 44, 'h', 7),"
         "('a2', 'done', 'waveform', 'projects/p/waveform/a.json', 4, NULL, 7),"
         "('a3', 'busy', 'audio', 'projects/p/generated/b.wav', 4, NULL, 7);");
  }
};

// Wrong kind, unfinished job and unknown id give the same error, so a caller cannot tell them
// apart.
TEST_F(Artifacts, OnlyAudioOfCompletedJobsIsFound) {
  auto artifact = get_completed_audio_artifact(db_, "a1");
  ASSERT_TRUE(artifact.has_value());
  EXPECT_EQ(artifact->job_id, "done");
  EXPECT_EQ(artifact->project_id, "p");
  EXPECT_EQ(artifact->relative_path, "projects/p/generated/a.wav");
  EXPECT_EQ(artifact->byte_size, 44);
  EXPECT_EQ(artifact->created_at, 7);
  for (const char* id : {"a2", "a3", "missing"}) {
    EXPECT_EQ(describe(get_completed_audio_artifact(db_, id)), "validation_failed:artifact") << id;
  }
  // The artifact's project comes from its job. A job that has lost its project, as happens when a
  // trashed project is deleted, still gives access to its audio, with an empty project id.
  exec("UPDATE jobs SET project_id = NULL;");
  EXPECT_EQ(get_completed_audio_artifact(db_, "a1")->project_id, std::nullopt);
}

// The format must match exactly, so "MP4" is refused. The path is stored as given, and no file has
// to exist there, since the test creates none.
TEST_F(Artifacts, ExportRecordsTakeOnlyAudioFormats) {
  const std::vector<std::pair<std::string, std::string>> formats = {
      {"mp4", "ok"}, {"wav", "ok"}, {"webm", "ok"}, {"MP4", "validation_failed:export_format"},
      {"flac", "validation_failed:export_format"}, {"", "validation_failed:export_format"},
  };
  for (const auto& [format, expected] : formats) {
    EXPECT_EQ(describe(insert_export_record(db_, "p", "done", "/home/u/out." + format, format)), expected) << format;
  }
  EXPECT_EQ(text("SELECT format || ' ' || settings_json || ' ' || final_path || ' ' || job_id FROM exports "
                 "WHERE format = 'mp4'"),
            "mp4 {} /home/u/out.mp4 done");
  // The format is valid here, so the failure comes from the missing project, and it is reported as
  // a database error.
  EXPECT_EQ(describe(insert_export_record(db_, "missing", "done", "/x.wav", "wav")), "database_operation_failed");
}

// The job, engine and voice ids go into columns of their own, and the rest is stored as JSON with
// its keys in alphabetical order, which lets the test compare the whole text. Unset gender is
// written as null and empty effects as [], not left out. The location does not appear in the
// metadata.
TEST_F(Artifacts, VoiceSnapshotKeepsTheVoiceMetadataInKeyOrder) {
  VoiceSummary voice;
  voice.id = "v1";
  voice.display_name = "Voice \"One\"";
  voice.language = "en-US";
  voice.engine_id = "azure";
  voice.location = EngineLocation::cloud;
  voice.languages = {"en-US", "en-GB"};
  voice.styles = {"cheerful"};
  voice.quality = "neural";
  ASSERT_TRUE(insert_voice_snapshot(db_, "done", voice));
  EXPECT_EQ(text("SELECT job_id || ' ' || engine_id || ' ' || voice_id || ' ' || metadata_json FROM voice_snapshots"),
            "done azure v1 {\"displayName\":\"Voice \\\"One\\\"\",\"effects\":[],\"gender\":null,"
            "\"language\":\"en-US\",\"languages\":[\"en-US\",\"en-GB\"],\"quality\":\"neural\","
            "\"styles\":[\"cheerful\"]}");
}

}  // namespace
}  // namespace taliven::testing
