// bootstrap_app end to end: its eight keys in order, the recovery count rule, the history page, and the
// provider list checked against the in-memory credential vault.
#include <gtest/gtest.h>

#include <filesystem>

#include "infrastructure/provider/credential_vault.h"
#include "project_command_fixture.h"
#include "projects/bootstrap.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::CommandFixture;
using testing::json_text;
using testing::without_times;
using testing::write_text;

using Kind = CallAnswer::Kind;

// Tests here prepare state directly, by inserting rows, making folders or filling the in-memory
// vault, then ask for the start-up answer and compare its JSON as text. default_provider builds
// the expected entry of a provider that has no profile, and section cuts one key's value out of
// the answer so that a test depends on that part alone. Database rows and vault entries are set up
// separately, which lets a test pair a stored connection with a vault that cannot be read. The
// last test skips the command and calls load_provider_status itself.
std::string default_provider(const char* id, const char* label) {
  return std::string(R"({"id":")") + id + R"(","provider":")" + id + R"(","label":")" + label +
         R"(","region":null,"connected":false,"lastTestedAt":null,"credentialHint":null,"endpoint":null,)"
         R"("routingProject":null,"routingOrganization":null,"acknowledged":false})";
}

class Bootstrap : public CommandFixture {
 protected:
  // A connected profile whose vault entry holds the given password; answers its reference.
  std::string connect(const std::string& provider, const std::optional<std::string>& password) {
    // A new uuid each time means that connecting the same provider again points at a reference
    // with nothing under it yet. A password stored by an earlier round can therefore not make a
    // later round look readable.
    std::string reference = "provider:" + provider + ":" + new_uuid_v4();
    ProviderConnection connection;
    connection.region = "westeurope";
    connection.credential_reference = reference;
    EXPECT_TRUE(save_provider_profile(*state->database, provider, connection).has_value());
    // Without a password the profile still names its reference, but the vault holds nothing there.
    if (password) vault->put(reference, *password);
    return reference;
  }

  // Writes the row directly, so a session can be in any state without a capture having run. The
  // arguments are joined into the SQL as they are and must not contain a single quote.
  void add_session(const std::string& project_id, const std::string& session_state) {
    exec("INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, raw_recording_enabled, created_at, "
         "updated_at) VALUES ('" + new_uuid_v4() + "', '" + project_id + "', 'live', 'en-US', '" + session_state +
         "', 0, 1, 1)");
  }

  // The part of the answer between a key and the next one.
  static std::string section(const std::string& json, const std::string& key, const std::string& next) {
    // Both searches take the first match in the whole answer, so next has to be a key that follows
    // this one. A missing key gives an empty string, which then fails the caller's comparison.
    auto from = json.find("\"" + key + "\":");
    auto to = json.find(",\"" + next + "\":");
    if (from == std::string::npos || to == std::string::npos) return "";
    // Skips the two quotes and the colon around the key: for recoveryCount that is 13 + 3 = 16
    // characters.
    from += key.size() + 3;
    return json.substr(from, to - from);
  }
};

TEST_F(Bootstrap, FreshDataRootAnswersExactlyItsKeys) {
  CallAnswer a = call("bootstrap_app");
  ASSERT_EQ(a.kind, Kind::ok) << a.json;
  // Comparing the complete text pins the order of the keys and the default settings, and an
  // additional key fails the test too.
  const std::string expected =
      R"({"dataRoot":)" + json_text(data_root().string()) +
      R"(,"settings":{"locale":"en","theme":"system","rawRecordingEnabled":false,"historyRetentionDays":90,)"
      R"("logsRetentionDays":30,"rawRecordingsRetentionDays":90,"recoveryRetentionDays":14,)"
      R"("generatedAudioRetentionDays":90,"cacheRetentionDays":30},"projects":[],"jobs":[],"providers":[)" +
      default_provider("azure", "Azure AI Speech") + "," + default_provider("amazon", "Amazon Polly") + "," +
      default_provider("google", "Google Cloud Text-to-Speech") + "," +
      default_provider("ibm", "IBM Watson Text to Speech") + "," +
      default_provider("openai", "OpenAI Text to Speech") +
      R"(],"pronunciations":[],"recoveryCount":0,"recentHistory":[]})";
  EXPECT_EQ(a.json, expected);
}

TEST_F(Bootstrap, RecoveryCountAddsFoldersAndRecoverableSessions) {
  std::string project = create_project("stt_live", "Talk");
  // The completed and recording sessions are there to be left out of the count.
  for (const char* s : {"recoverable", "recoverable", "recoverable", "completed", "recording"}) add_session(project, s);
  fs::path recovery = data_root() / "recovery";
  fs::create_directories(recovery / "one");
  fs::create_directories(recovery / "two" / "nested");
  write_text(recovery / "a-file.json", "{}");
  fs::create_directory_symlink(recovery / "one", recovery / "link-to-folder");

  CallAnswer a = call("bootstrap_app");
  ASSERT_EQ(a.kind, Kind::ok) << a.json;
  // Three recoverable sessions plus the folders one and two make 5. The nested folder, the plain
  // file and the link to a folder add nothing; counting any of them would give 6 or more.
  EXPECT_EQ(section(a.json, "recoveryCount", "recentHistory"), "5");
}

TEST_F(Bootstrap, MissingRecoveryFolderFails) {
  // The folder goes away after setup has run, and the command answers an error instead of a count
  // of 0.
  fs::remove_all(data_root() / "recovery");
  EXPECT_EQ(call("bootstrap_app").json, serialize_app_error(filesystem_error()));
}

TEST_F(Bootstrap, CarriesProjectsSettingsAndTheNewestFiftyHistoryEvents) {
  std::string id = create_project("tts_document", "Listed");
  ASSERT_EQ(call("save_settings", R"({"request":{"theme":"dark"}})").json, "null");
  for (int i = 0; i < 59; ++i) {
    // Times run from 1000 for h0 to 1058 for h58, so no two inserted events tie and their order is
    // fixed.
    exec("INSERT INTO history_events(id, event_type, entity_id, safe_metadata_json, created_at) VALUES ('h" +
         std::to_string(i) + "', 'job_queued', NULL, '{}', " + std::to_string(1000 + i) + ")");
  }
  CallAnswer a = call("bootstrap_app");
  ASSERT_EQ(a.kind, Kind::ok) << a.json;
  EXPECT_EQ(a.json.find("nextBefore"), std::string::npos);
  EXPECT_NE(section(a.json, "settings", "projects").find(R"("theme":"dark")"), std::string::npos);
  EXPECT_EQ(without_times(section(a.json, "projects", "jobs")),
            R"([{"id":")" + id + R"(","title":"Listed","projectType":"tts_document","status":"active",)"
            R"("locale":"en-US","updatedAt":T}])");

  // 60 events (59 plus the creation, which is the newest): the page holds the 50 newest, newest first.
  const std::string history = a.json.substr(a.json.find("\"recentHistory\":"));
  std::size_t count = 0;
  // Each event carries one eventType key, so counting the keys counts the events.
  for (std::size_t at = history.find("\"eventType\""); at != std::string::npos;
       at = history.find("\"eventType\"", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 50u);
  EXPECT_NE(history.find(R"("eventType":"project_created")"), std::string::npos);
  // The creation event takes one of the 50 places and h58 down to h10 take the other 49, which
  // makes h9 the first event left out.
  EXPECT_NE(history.find(R"("id":"h10")"), std::string::npos);
  EXPECT_EQ(history.find(R"("id":"h9")"), std::string::npos);
}

TEST_F(Bootstrap, ProviderShownConnectedOnlyWhileItsSecretReads) {
  const std::string readable = R"({"credential":"key","secret":null,"sessionToken":null})";
  struct Case {
    const char* name;
    std::optional<std::string> password;  // none: the entry was removed by hand
    MemoryCredentialVault::Faults faults;
    bool shown_connected;
  };
  // The entry with extra keys also lacks secret and sessionToken and still counts as readable,
  // while the bare word key fails because it is not JSON.
  const Case cases[] = {
      {"readable entry", readable, {}, true},
      {"entry with extra keys", R"({"credential":"k","extra":1})", {}, true},
      {"entry removed by hand", std::nullopt, {}, false},
      {"entry not JSON", "key", {}, false},
      {"vault unreachable", readable, {.unavailable = true}, false},
      {"vault refuses reads", readable, {.read_fails = true}, false},
  };
  for (const Case& c : cases) {
    connect("azure", c.password);
    // Faults are set once connect has filled the vault and cleared right after the call, so they
    // cover just the command's own reads.
    vault->set_faults(c.faults);
    CallAnswer a = call("bootstrap_app");
    vault->set_faults({});
    ASSERT_EQ(a.kind, Kind::ok) << c.name << a.json;
    std::string azure = section(a.json, "providers", "pronunciations");
    // The section starts with the list's bracket, so the position of the first closing brace
    // equals the length of the first object: in [{a},{b}] it is 3, and three characters from index
    // 1 are {a}. The time needs its own pattern because without_times does not know lastTestedAt.
    azure = std::regex_replace(azure.substr(1, azure.find("},{")), std::regex(R"("lastTestedAt":[0-9]+)"),
                               "\"lastTestedAt\":T");
    const std::string hint = c.shown_connected ? json_text(kCredentialHint) : "null";
    EXPECT_EQ(azure, std::string(R"({"id":"azure","provider":"azure","label":"Azure AI Speech","region":"westeurope",)") +
                         R"("connected":)" + (c.shown_connected ? "true" : "false") +
                         R"(,"lastTestedAt":T,"credentialHint":)" + hint +
                         R"(,"endpoint":null,"routingProject":null,"routingOrganization":null,"acknowledged":true})")
        << c.name;
    // The stored row stays connected whatever the vault says.
    EXPECT_EQ(scalar("SELECT enabled FROM engine_profiles WHERE id = 'azure'"), 1) << c.name;
  }
}

TEST_F(Bootstrap, LoadProviderStatusChecksOnlyConnectedProfiles) {
  connect("amazon", R"({"credential":"AKIA","secret":"s","sessionToken":null})");
  exec("UPDATE engine_profiles SET enabled = 0 WHERE id = 'amazon'");  // disconnected but still referenced
  // With the vault unreachable a check would take the credential hint away, as the test above
  // shows. The hint still being there at the end proves that this profile was not checked.
  vault->set_faults({.unavailable = true});
  auto providers = load_provider_status(*state);
  ASSERT_TRUE(providers.has_value());
  ASSERT_EQ(providers->size(), 5u);
  // The list keeps its fixed order, with amazon second, and has five entries although a single
  // profile was saved.
  const ProviderProfile& amazon = (*providers)[1];
  EXPECT_EQ(amazon.provider, "amazon");
  EXPECT_FALSE(amazon.connected);
  EXPECT_EQ(amazon.credential_hint, std::optional<std::string>(kCredentialHint));  // not checked, left as stored
}

}  // namespace
}  // namespace taliven
