// Retention and the diagnostics file end to end: the program in serve mode over its bridge on a data root
// filled before it starts, and killed with SIGKILL in the middle of an apply to see that the next start of
// the release program loses nothing.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "ipc/dispatcher_serve_client.h"
#include "retention_fixture.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::HttpResult;
using testing::ProgramOptions;
using testing::read_text;
using testing::retention_fixture_files;
using testing::serve_data_root;
using testing::ServedProgram;
using testing::TempFolder;
using testing::write_aged;

// The fixture's rows and files, made before the program starts.
void prepare(const fs::path& root, std::int64_t now, const std::string& more_sql = "") {
  fs::create_directories(root);
  {
    // The rows go straight into tables, so opening the database must already have created the
    // schema. The block ends before the files are written, which closes this connection before a
    // program is started on the same root.
    auto db = open_database(root / "taliven.sqlite3");
    // An ASSERT returns from the function it stands in and so needs a void one; that is why
    // prepare hands nothing back.
    ASSERT_TRUE(db.has_value());
    auto lock = lock_database(*db);
    ASSERT_TRUE((*lock)->execute_batch(testing::retention_fixture_sql(now) + more_sql).has_value());
  }
  testing::write_retention_files(root, now);
}

// Opens a connection of its own, so a test can read or change rows beside the running program as
// well as after it has ended.
template <typename F>
auto with_database(const fs::path& root, F&& use) {
  auto db = open_database(root / "taliven.sqlite3");
  // EXPECT rather than ASSERT, since this function returns a value.
  EXPECT_TRUE(db.has_value());
  auto lock = lock_database(*db);
  // The result is built while the lock is held; then the lock goes before the database, in reverse
  // order of declaration.
  return use(**lock);
}

// Cuts the random token out of a preview so that the rest can be compared with a constant. The
// leading comma goes with it, so the field must not be the first one. *token is written only on a
// match: a caller's empty string stays empty when the field is missing or has another form.
std::string without_token(const std::string& json, std::string* token = nullptr) {
  static const std::regex kToken(R"re(,"previewToken":"([0-9a-f-]{36})")re");
  std::smatch m;
  if (token != nullptr && std::regex_search(json, m, kToken)) *token = m[1];
  return std::regex_replace(json, kToken, "");
}

// Built with the application's own serializer, so a test compares the whole error body and only
// the field differs.
std::string validation_json(const char* field) { return serialize_app_error(validation_error(field)); }

// The token is put in unescaped, which its hex digits and hyphens allow.
std::string apply_body(const std::string& token) { return R"({"request":{"previewToken":")" + token + "\"}}"; }

// Follows from the fixture's sizes and rows: recovery is 16 + 18 = 34 bytes; cache is 13 + 15 = 28
// bytes in two files, and its third item is the expired voice catalog, a row that counts no bytes,
// like the two history events. Together 10 items and 109 bytes. A change to the fixture has to be
// carried over here.
constexpr const char* kFixturePreview =
    R"({"categories":[{"category":"history","itemCount":2,"byteSize":0},)"
    R"({"category":"logs","itemCount":1,"byteSize":11},{"category":"raw_recordings","itemCount":1,"byteSize":17},)"
    R"({"category":"recovery","itemCount":2,"byteSize":34},{"category":"generated_audio","itemCount":1,"byteSize":19},)"
    R"({"category":"cache","itemCount":3,"byteSize":28}],"totalItems":10,"totalBytes":109,"externalFilesAffected":false})";

// Between the preview and the apply the settings and the files change, so the result tells whether
// the apply keeps to the previewed list or scans again.
TEST(RetentionServe, AppliesExactlyWhatThePreviewShowedAndOnlyOnce) {
  TempFolder xdg;
  const fs::path root = serve_data_root(xdg);
  const std::int64_t now = now_ms();
  prepare(root, now);
  std::string token;
  {
    ServedProgram program(xdg.path());
    ASSERT_NE(program.port(), 0) << program.standard_error();
    HttpResult preview = program.post("preview_retention", "");
    ASSERT_EQ(preview.status, 200) << preview.body;
    // This call also fills token, which the apply below needs.
    EXPECT_EQ(without_token(preview.body, &token), kFixturePreview);
    ASSERT_FALSE(token.empty()) << preview.body;

    // Time moves on and a period is shortened: a new scan would take these too.
    EXPECT_EQ(program.post("save_settings", R"({"request":{"logsRetentionDays":1}})").status, 200);
    // One day old at the preview and so not listed. The size stays 20 and only the time changes,
    // so a new scan would find it expired.
    write_aged(root / "projects" / "p" / "generated" / "b.wav", 20, now - 400 * testing::kFixtureDayMs);
    write_aged(root / "logs" / "late.log", 5, now - 400 * testing::kFixtureDayMs);
    // A previewed file replaced by another of the same name is not the file the user saw.
    fs::remove(root / "recovery" / "orphan.json");
    // Still 400 days old, so its age alone would let it go; what differs from the previewed file
    // is its identity and its size, 30 bytes instead of 16.
    write_aged(root / "recovery" / "orphan.json", 30, now - 400 * testing::kFixtureDayMs);

    HttpResult applied = program.post("apply_retention", apply_body(token));
    ASSERT_EQ(applied.status, 200) << applied.body;
    // The preview less the replaced file at its old size: recovery falls from 2 items and 34 bytes
    // to 1 and 18, the totals from 10 to 9 and from 109 to 93.
    EXPECT_EQ(applied.body,
              R"({"categories":[{"category":"history","itemCount":2,"byteSize":0},)"
              R"({"category":"logs","itemCount":1,"byteSize":11},{"category":"raw_recordings","itemCount":1,"byteSize":17},)"
              R"({"category":"recovery","itemCount":1,"byteSize":18},{"category":"generated_audio","itemCount":1,"byteSize":19},)"
              R"({"category":"cache","itemCount":3,"byteSize":28}],"totalItems":9,"totalBytes":93,"externalFilesAffected":false})");
    // A successful apply uses the token up; the second try gets the same error as an unknown
    // token.
    HttpResult again = program.post("apply_retention", apply_body(token));
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, validation_json("retention_preview"));
  }
  std::vector<std::string> left, removed;
  for (const auto& f : retention_fixture_files()) (fs::exists(root / f.path) ? left : removed).push_back(f.path);
  // In fixture order, as the loop fills it. Of the seven expired files orphan.json is absent,
  // since its replacement stands at that path. The chunk of s1 is still there too: it goes at a
  // later start, and none happens here.
  EXPECT_EQ(removed, (std::vector<std::string>{"logs/old.log", "cache/voices.json", "cache/stt-live-old/chunk-0.wav",
                                               "projects/p/recordings/m.wav", "projects/p/recovery/s1/manifest.json",
                                               "projects/p/generated/a.wav"}));
  EXPECT_TRUE(fs::exists(root / "logs" / "late.log"));
  with_database(root, [&](Connection& c) {
    // A failed query or read comes back as a text in the list, so the comparison fails and shows
    // the reason.
    auto ids = [&](const char* sql) {
      auto statement = c.query(sql);
      if (!statement) return std::vector<std::string>{"<query failed>"};
      return map_id_rows(*statement).value_or(std::vector<std::string>{"<read failed>"});
    };
    // In LIKE the underscore stands for exactly one character, so events with longer ids are left
    // out of the comparison.
    EXPECT_EQ(ids("SELECT id FROM history_events WHERE id LIKE 'h_' ORDER BY id"), std::vector<std::string>{"h3"});
    EXPECT_EQ(ids("SELECT provider_id FROM provider_voice_cache"), std::vector<std::string>{"ibm"});
    EXPECT_EQ(ids("SELECT id FROM job_artifacts"), std::vector<std::string>{"a2"});
    EXPECT_EQ(ids("SELECT id FROM media_assets"), std::vector<std::string>{});
    // The session outlives its manifest: s1 keeps its row but loses the path and is marked failed.
    // COALESCE is needed because joining text with NULL gives NULL in SQL.
    EXPECT_EQ(ids("SELECT id || ' ' || state || ' ' || COALESCE(recovery_manifest_path, '-') || ' ' || "
                  "COALESCE(last_error_code, '-') FROM stt_sessions ORDER BY id"),
              (std::vector<std::string>{"s1 failed - recovery_expired", "s2 completed - -"}));
    EXPECT_EQ(testing::rows_without_files(c, root), std::vector<std::string>{});
    return 0;
  });
}

TEST(RetentionServe, PreviewsDuringActiveWorkButAppliesOnlyWithout) {
  TempFolder xdg;
  const fs::path root = serve_data_root(xdg);
  prepare(root, now_ms());
  ServedProgram program(xdg.path());
  ASSERT_NE(program.port(), 0) << program.standard_error();
  // A paused recording, written beside the running program (the start-up would have made it recoverable).
  with_database(root, [](Connection& c) {
    // The row has no manifest path and no files, so the preview below must still equal the
    // fixture's.
    return c.execute("INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, raw_recording_enabled, "
                     "created_at, updated_at) VALUES ('busy', 'p', 'live', 'en', 'paused', 0, 1, 1)")
        .has_value();
  });
  std::string token;
  HttpResult preview = program.post("preview_retention", "");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(without_token(preview.body, &token), kFixturePreview);
  HttpResult refused = program.post("apply_retention", apply_body(token));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"code":"retention_active_work","messageKey":"error.activeWork","remediation":null,)"
                          R"("retryable":true,"safeDetails":null})");
  EXPECT_TRUE(fs::exists(root / "logs" / "old.log"));
  // The refusal kept the preview: once the work is done it applies; an unknown token never does.
  with_database(root, [](Connection& c) { return c.execute("UPDATE stt_sessions SET state = 'completed' WHERE id = 'busy'").has_value(); });
  // Well formed but not issued by the program. It is sent before the real token, so the apply that
  // follows also shows that a wrong token does not use up the stored preview.
  EXPECT_EQ(program.post("apply_retention", apply_body(new_uuid_v4())).body, validation_json("retention_preview"));
  HttpResult applied = program.post("apply_retention", apply_body(token));
  EXPECT_EQ(applied.status, 200) << applied.body;
  EXPECT_FALSE(fs::exists(root / "logs" / "old.log"));
}

// Killed after the second move and right after the commit: the next start of the release program puts every
// file back before the commit and removes every expired one after it; no row points at a missing file and no
// quarantine is left.
TEST(RetentionServe, KilledDuringAnApplyTheNextStartLosesNothingAndRestoresNothingRemoved) {
  // The flag tells whether the database commit came before the kill, which decides in which
  // direction the next start has to finish the work.
  const std::pair<const char*, bool> steps[] = {{"retention.moved.2", false}, {"retention.committed", true}};
  for (const auto& [step, committed] : steps) {
    TempFolder xdg;
    const fs::path root = serve_data_root(xdg);
    prepare(root, now_ms());
    {
      ServedProgram killed(xdg.path(), ProgramOptions{{"--file-system-fault", std::string("kill-step:") + step}});
      ASSERT_NE(killed.port(), 0) << killed.standard_error();
      std::string token;
      without_token(killed.post("preview_retention", "").body, &token);
      // Status 0 means that no HTTP answer came: the process died while handling the request.
      EXPECT_EQ(killed.post("apply_retention", apply_body(token)).status, 0) << step;
      // 137, as SIGKILL is signal 9.
      EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL) << step;
    }
    // Makes sure the kill left a quarantine behind; without one the recovery checked below would
    // have had nothing to do.
    bool quarantined = false;
    for (const auto& e : fs::directory_iterator(root / "temp")) {
      quarantined |= e.path().filename().string().starts_with("retention-quarantine-");
    }
    EXPECT_TRUE(quarantined) << step;
    {
      // No request is sent: reaching a port is enough, so what is checked afterwards was done by
      // the start alone.
      ServedProgram next(xdg.path(), ProgramOptions{.program = TALIVEN_BINARY_PATH});
      ASSERT_NE(next.port(), 0) << step << ": " << next.standard_error();
    }
    for (const auto& f : retention_fixture_files()) {
      // Once the apply marked s1 failed, the next start removes its cached chunks: nothing recognises them again.
      const bool swept = committed && f.path == std::string("cache/stt-live/s1/chunk-0.wav");
      // Before the commit all 13 files must be back. After it the seven with a category are gone
      // and the swept chunk as well, which leaves five: new.log, b.wav, doc.txt, readme.txt and
      // old.tmp.
      const bool kept = (!committed || f.category == nullptr) && !swept;
      EXPECT_EQ(fs::exists(root / f.path), kept) << step << ": " << f.path;
    }
    for (const auto& e : fs::directory_iterator(root / "temp")) {
      EXPECT_FALSE(e.path().filename().string().starts_with("retention-quarantine-")) << step << ": " << e.path();
    }
    with_database(root, [&](Connection& c) {
      EXPECT_EQ(testing::rows_without_files(c, root), std::vector<std::string>{}) << step;
      return 0;
    });
  }
}

// Links at each level of the walked folders, made before the program starts: the preview is refused and the
// models, backups and sources they lead to are never touched.
TEST(RetentionServe, LinksAtAnyLevelAreRefusedAndNothingBehindThemIsRemoved) {
  // Each pair is the link and the folder it leads to. The targets all lie inside the data root, so
  // a check that paths stay within the root would not catch them; the link itself has to be
  // refused.
  const std::pair<const char*, const char*> links[] = {
      {"projects/p/generated", "models/stt"}, {"logs", "backups"}, {"cache", "projects/p/source"},
      {"projects/p/recordings/deep", "backups"}};
  for (const auto& [link, target] : links) {
    TempFolder xdg;
    const fs::path root = serve_data_root(xdg);
    prepare(root, now_ms());
    // The targets hold files 400 days old, so a scan that followed a link would find something to
    // expire.
    write_aged(root / "models" / "stt" / "ggml-old.bin", 3, now_ms() - 400 * testing::kFixtureDayMs);
    write_aged(root / "backups" / "b" / "manifest.json", 4, now_ms() - 400 * testing::kFixtureDayMs);
    // A link cannot be made where a folder already stands. For "deep" there is nothing to remove,
    // which is no error.
    fs::remove_all(root / link);
    fs::create_directory_symlink(root / target, root / link);
    {
      ServedProgram program(xdg.path());
      ASSERT_NE(program.port(), 0) << program.standard_error();
      HttpResult preview = program.post("preview_retention", "");
      EXPECT_EQ(preview.status, 400) << link;
      EXPECT_EQ(preview.body, validation_json("retention_symlink")) << link;
    }
    for (const char* kept : {"models/stt/ggml-old.bin", "backups/b/manifest.json", "projects/p/source/doc.txt"}) {
      EXPECT_TRUE(fs::exists(root / kept)) << link << ": " << kept;
    }
  }
}

TEST(DiagnosticsServe, PreviewIsFixedAndTheFileHoldsNothingOfTheUser) {
  TempFolder xdg;
  const fs::path root = serve_data_root(xdg);
  ServedProgram program(xdg.path());
  ASSERT_NE(program.port(), 0) << program.standard_error();
  HttpResult preview = program.post("preview_diagnostics", "");
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body,
            R"({"includedFields":["app","version","platform","generatedAt","privacy"],)"
            R"("excludedCategories":["content","filenames","personalPaths","credentials"]})");

  // Distinctive texts, so that finding one in the exported file can only mean it was copied from
  // the project.
  const std::string title = "Quarterly Plans Of Ada";
  const std::string document = "the secret plans for the harbour";
  HttpResult made = program.post(
      "create_project", R"({"request":{"projectType":"tts_document","title":")" + title + R"(","locale":"en-US"}})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string project = nlohmann::json::parse(made.body).at("id");
  HttpResult saved = program.post("save_document", nlohmann::json{{"request", {{"projectId", project},
                                                                             {"originalText", document},
                                                                             {"normalizedText", document}}}}.dump());
  EXPECT_EQ(saved.status, 200) << saved.body;

  // Taken before the export as the lower bound for generatedAt, in milliseconds.
  const std::int64_t before = now_ms();
  HttpResult exported = program.post("export_diagnostics", "");
  ASSERT_EQ(exported.status, 200) << exported.body;
  // The answer is a bare JSON string holding the file's path, so it is parsed to undo the quoting.
  const fs::path file = nlohmann::json::parse(exported.body).get<std::string>();
  EXPECT_EQ(file.parent_path(), root / "logs");
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(taliven-diagnostics-\d{8}-\d{6}\.json)")));
  const std::string text = read_text(file);
  std::smatch m;
  // The whole text has to match, so an added field or a changed line break fails too. The one
  // group captures generatedAt, the only value that varies.
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("\\{\n  \"app\": \"Taliven\",\n  \"version\": \"1.0.0\",\n  \"platform\": "
                                          "\"linux\",\n  \"generatedAt\": (\\d+),\n  \"privacy\": \"No content, "
                                          "filenames, personal paths, or credentials are included.\"\n\\}")))
      << text;
  EXPECT_GE(std::stoll(m[1]), before);
  // getpwuid gives null when the user id has no account entry, as can happen in a container;
  // "root" is then searched for instead.
  const passwd* user = ::getpwuid(::getuid());
  for (const std::string& secret : {program.token(), title, document, root.string(), xdg.path().string(),
                                    std::string(user != nullptr ? user->pw_name : "root")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace taliven
