// Backup and restore end to end: the program in serve mode over its bridge, restarted between the steps as a
// user would, and killed with SIGKILL at named steps to see that the next start of the real program copes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../dispatcher_serve_client.h"
#include "restore_fixture.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::HttpResult;
using testing::make_migrated_database;
using testing::ProgramOptions;
using testing::read_database_note;
using testing::read_text;
using testing::ServedProgram;
using testing::stage_restore;
using testing::TempFolder;
using testing::write_text;

// Only builds the path and creates nothing. The tests use it to check the program's folders on
// disk and, in the last test, to fill the data root before the program has ever run on it.
fs::path data_root_in(const TempFolder& xdg) { return xdg.path() / "com.brimcote.taliven" / "TalivenData"; }

// Titles come back sorted, so a comparison does not depend on the order the program lists projects
// in, but expected lists must be written sorted too ("After" before "Before"). A reply that cannot
// be used records a failure and gives an empty list, so the test goes on.
std::vector<std::string> project_titles(ServedProgram& program) {
  HttpResult boot = program.post("bootstrap_app", "");
  EXPECT_EQ(boot.status, 200) << boot.body;
  std::vector<std::string> titles;
  // With the last argument false a malformed or empty body gives a discarded value instead of
  // throwing, which lets the check below report the body itself.
  auto body = nlohmann::json::parse(boot.body, nullptr, false);
  if (body.is_discarded() || !body.contains("projects")) {
    ADD_FAILURE() << boot.body;
    return titles;
  }
  for (const auto& p : body.at("projects")) titles.push_back(p.at("title"));
  std::sort(titles.begin(), titles.end());
  return titles;
}

// The title is pasted into the JSON unescaped, so it must not hold quotes or backslashes.
void create_project(ServedProgram& program, const std::string& title) {
  HttpResult made = program.post(
      "create_project", R"({"request":{"projectType":"tts_document","title":")" + title + R"(","locale":"en-US"}})");
  EXPECT_EQ(made.status, 200) << made.body;
}

TEST(BackupServe, BackUpPickConfirmAndFindTheDataAfterTheNextStart) {
  TempFolder xdg;
  std::string backup;
  {
    ServedProgram program(xdg.path());
    create_project(program, "Before");
    HttpResult made = program.post("create_backup", "");
    ASSERT_EQ(made.status, 200) << made.body;
    backup = nlohmann::json::parse(made.body).get<std::string>();
    EXPECT_TRUE(fs::path(backup).parent_path() == data_root_in(xdg) / "backups") << backup;
    // Made after the backup, so this project tells the two states apart: listed until the restore
    // is applied, gone afterwards.
    create_project(program, "After");
  }
  fs::path answers = xdg.path() / "answers.jsonl";
  // One JSON value per line, one line per pick: the first inspection gets the backup path, the
  // second gets null. dump() adds the quotes and escapes the path.
  write_text(answers, nlohmann::json(backup).dump() + "\nnull\n");
  {
    ServedProgram program(xdg.path(), ProgramOptions{{"--dialog-answers", answers.string()}});
    HttpResult inspected = program.post("inspect_restore_backup", "");
    ASSERT_EQ(inspected.status, 200) << inspected.body;
    auto inspection = nlohmann::json::parse(inspected.body);
    std::vector<std::string> keys;
    for (auto it = inspection.begin(); it != inspection.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(inspection.at("appVersion"), "1.0.0");
    EXPECT_EQ(inspection.at("schemaVersion"), 5);
    EXPECT_EQ(inspection.at("providerConnectionsWillDisconnect"), true);
    EXPECT_EQ(program.post("inspect_restore_backup", "").body, "null");  // the picker cancelled
    // The token is from the first inspection, so this also checks that a cancelled pick in between
    // leaves it usable.
    HttpResult staged = program.post(
        "stage_restore_backup", R"({"request":{"token":")" + inspection.at("token").get<std::string>() + "\"}}");
    EXPECT_EQ(staged.status, 200);
    EXPECT_EQ(staged.body, R"({"restartRequired":true,"providerConnectionsDisconnected":true})");
    EXPECT_EQ(project_titles(program), (std::vector<std::string>{"After", "Before"}));  // nothing changed yet
  }
  // The restore is applied during this start, so the first listing already lacks "After".
  ServedProgram program(xdg.path());
  EXPECT_EQ(project_titles(program), std::vector<std::string>{"Before"});
  EXPECT_FALSE(fs::exists(data_root_in(xdg) / "temp" / "pending-restore.json"));
}

// The program killed at a step of a command: the next start of the release program works, with no
// half-made backup or staging left.
TEST(BackupServe, KilledDuringABackupOrAStagingTheNextStartCopes) {
  // The prefix matters: names starting with "backup." are reached through create_backup, the other
  // one through staging.
  for (const char* step : {"backup.database-step", "backup.manifest", "backup.renamed", "stage.marker"}) {
    TempFolder xdg;
    fs::path root = data_root_in(xdg);
    std::string backup;
    {
      // A first run without a fault leaves a complete backup, which the staging case needs as its
      // input.
      ServedProgram program(xdg.path());
      create_project(program, "Kept");
      backup = nlohmann::json::parse(program.post("create_backup", "").body).get<std::string>();
    }
    write_text(xdg.path() / "answers.jsonl", nlohmann::json(backup).dump() + "\n");
    {
      ServedProgram killed(xdg.path(), ProgramOptions{{"--file-system-fault", std::string("kill-step:") + step,
                                                       "--dialog-answers", (xdg.path() / "answers.jsonl").string()}});
      if (std::string_view(step).starts_with("backup.")) {
        // The process dies while handling the request, so no HTTP status arrives and the client
        // reports 0.
        EXPECT_EQ(killed.post("create_backup", "").status, 0) << step;
      } else {
        auto token = nlohmann::json::parse(killed.post("inspect_restore_backup", "").body).at("token").get<std::string>();
        EXPECT_EQ(killed.post("stage_restore_backup", R"({"request":{"token":")" + token + "\"}}").status, 0) << step;
      }
      // 128 plus the signal number, 137 for SIGKILL. This shows that the named step was really
      // reached and the request did not fail for some other reason.
      EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL) << step;
    }
    ServedProgram next(xdg.path(), ProgramOptions{.program = TALIVEN_BINARY_PATH});
    ASSERT_NE(next.port(), 0) << step << ": " << next.standard_error();
    // The backup holds the same single project, so this list is right for the staging case whether
    // or not a restore was applied at this start.
    EXPECT_EQ(project_titles(next), std::vector<std::string>{"Kept"}) << step;
    // Only unfinished names are refused; finished backups, such as the one from the first run, may
    // stay. The iterator throws if the folder is missing.
    for (const auto& e : fs::directory_iterator(root / "backups")) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << step << ": " << e.path();
    }
    for (const auto& e : fs::directory_iterator(root / "temp")) {
      EXPECT_FALSE(e.path().filename().string().starts_with("restore-stage-")) << step << ": " << e.path();
    }
  }
}

// Killed while a staged restore is applied at start: the next start of the release program finishes it.
TEST(BackupServe, KilledWhileApplyingARestoreTheNextStartFinishesIt) {
  for (const char* plan : {"kill-step:restore.journal", "kill-step:restore.moved", "kill:60", "kill-step:restore.copied",
                           "kill-step:restore.before-marker-removal", "kill-step:restore.after-marker-removal"}) {
    TempFolder xdg, scratch;
    fs::path root = data_root_in(xdg);
    // The data root is built by hand so that the program's very first start is the one that
    // applies the restore and gets killed.
    ASSERT_TRUE(ensure_data_folders(testing::posix_files(), root));
    make_migrated_database(root / "taliven.sqlite3", "previous");
    write_text(root / "projects" / "p1" / "source" / "a.txt", "previous project");
    make_migrated_database(scratch.path() / "b.sqlite3", "restored");
    write_text(scratch.path() / "b.txt", "restored project");
    // Pairs a path under the data root with the file that supplies its content. p1 is left out on
    // purpose: it must be gone at the end, which shows that projects are replaced and not merged.
    stage_restore(root, {{"taliven.sqlite3", scratch.path() / "b.sqlite3"},
                         {"projects/p2/source/b.txt", scratch.path() / "b.txt"}});
    {
      ServedProgram killed(xdg.path(), ProgramOptions{{"--file-system-fault", plan}});
      // No request is sent, because the kill has to come from the start itself.
      EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL) << plan;
    }
    {
      ServedProgram next(xdg.path(), ProgramOptions{.program = TALIVEN_BINARY_PATH});
      ASSERT_NE(next.port(), 0) << plan << ": " << next.standard_error();
      EXPECT_EQ(next.post("get_job_audio", R"({"request":{"id":"x"}})").body, "null") << plan;  // set up
    }
    // Read after the block above, once the program object has been destroyed. The note tells which
    // of the two databases is in place.
    EXPECT_EQ(read_database_note(root / "taliven.sqlite3"), "restored") << plan;
    EXPECT_EQ(read_text(root / "projects" / "p2" / "source" / "b.txt"), "restored project") << plan;
    EXPECT_FALSE(fs::exists(root / "projects" / "p1")) << plan;
    EXPECT_FALSE(fs::exists(root / "temp" / "pending-restore.json")) << plan;
    EXPECT_FALSE(fs::exists(root / "temp" / kRestoreSwapJournalName)) << plan;
  }
}

}  // namespace
}  // namespace taliven
