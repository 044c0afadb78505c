// A session whose diarization was still "running" when the process ended: at the next start the detection runs
// again, and a session whose speakers were found is left alone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "application/temp_folder.h"
#include "ipc/dispatcher_serve_client.h"
#include "support/wait_until.h"
#include "application/ids.h"
#include "infrastructure/database/database.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::ServedProgram;
using testing::TempFolder;

TEST(DiarizationRecoveryServe, RunningAtStartRunsAgain) {
  TempFolder xdg;
  const fs::path root = xdg.path() / "com.brimcote.taliven" / "TalivenData";
  const std::string project = new_uuid_v4();
  std::string running_id, completed_id;
  {
    fs::create_directories(root);
    auto db = open_database(root / "taliven.sqlite3");
    ASSERT_TRUE(db.has_value());
    {
      auto lock = lock_database(*db);
      ASSERT_TRUE(lock.has_value());
      ASSERT_TRUE((*lock)->execute("INSERT INTO projects(id, project_type, title, status, locale, created_at, "
                                   "updated_at) VALUES (?1, 'stt_live', 'Talk', 'active', 'en-US', 1, 1)",
                                   {project})
                      .has_value());
    }
    for (std::string* id : {&completed_id, &running_id}) {
      auto session = create_stt_session(*db, project, "live", "en-US", false, 2, std::nullopt, std::nullopt);
      ASSERT_TRUE(session.has_value());
      ASSERT_TRUE(set_stt_session_state(*db, session->id, "completed", std::nullopt).has_value());
      *id = session->id;
    }
    ASSERT_TRUE(store_diarization_result(*db, completed_id, SpeakerAssignment{2, {}}).has_value());
    ASSERT_TRUE(set_diarization_state(*db, running_id, "running", std::nullopt).has_value());
  }
  const fs::path chunks = root / "cache" / "stt-live" / running_id;
  testing::write_text(chunks / "desktop-0-a.wav", "chunk");

  ServedProgram program(xdg.path());
  ASSERT_NE(program.port(), 0) << program.banner();
  // The detection runs again; this chunk is no audio, so it ends failed on its own account, not as interrupted,
  // and without raw recording its chunks go with it.
  nlohmann::json session;
  ASSERT_TRUE(wait_until([&] {
    auto answer = program.post("load_stt_workspace", nlohmann::json{{"request", {{"projectId", project}}}}.dump());
    if (answer.status != 200) return false;
    session = nlohmann::json::parse(answer.body).at("session");
    return session.at("diarizationState") != "running";
  }));
  EXPECT_EQ(session.at("id"), running_id);  // the newest session of the project
  EXPECT_EQ(session.at("diarizationState"), "failed");
  EXPECT_NE(session.at("diarizationErrorCode"), "app_interrupted");
  EXPECT_FALSE(fs::exists(chunks));

  auto db = open_database(root / "taliven.sqlite3");
  ASSERT_TRUE(db.has_value());
  auto completed = load_stt_session(*db, completed_id);
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(completed->diarization_state, "completed");
}

}  // namespace
}  // namespace taliven
