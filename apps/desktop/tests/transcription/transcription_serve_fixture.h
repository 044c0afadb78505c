// The transcription tests over the serve-mode bridge: the program started with the crafted Whisper model installed
// and selected and with scripted dialog answers, imports through it, reads of its SQLite file, and sessions stored
// in the data file before the program starts.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

#include "application/temp_folder.h"
#include "infrastructure/whisper/whisper_fixtures.h"
#include "ipc/dispatcher_serve_client.h"
#include "projects/project_command_fixture.h"
#include "support/wait_until.h"
#include "application/ids.h"
#include "infrastructure/database/database.h"

namespace taliven::testing {

// One text column of the first row, read straight from the program's SQLite file ("" when there is none).
inline std::string query_text(const std::filesystem::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

class TranscriptionServe : public ::testing::Test {
 protected:
  // Starts the program with the crafted English model installed and selected; each open or save dialog takes the
  // next of `answers` (none: cancelled), with the harness's `extra` options. Without a project stored before, one
  // is created over the bridge.
  void start(const std::vector<std::optional<std::filesystem::path>>& answers,
             const std::vector<std::string>& extra = {}) {
    const auto model = make_whisper_test_model({});
    write_text(folder_.path() / "catalogue.json", serve_stt_catalogue({{"base-en-q5", &model}}).dump());
    write_binary(root() / "models" / "stt" / "ggml-base.en-q5_1.bin", model);
    write_text(root() / "models" / "stt" / "active-model", "base-en-q5");
    std::string lines;
    for (const auto& file : answers) lines += (file ? nlohmann::json(file->string()) : nlohmann::json()).dump() + "\n";
    write_text(folder_.path() / "answers.txt", lines);
    ProgramOptions options;
    options.extra_arguments = {"--stt-catalogue", (folder_.path() / "catalogue.json").string(), "--dialog-answers",
                               (folder_.path() / "answers.txt").string()};
    options.extra_arguments.insert(options.extra_arguments.end(), extra.begin(), extra.end());
    program_.reset();  // one program per data folder: the last one ends before the next starts
    program_ = std::make_unique<ServedProgram>(folder_.path() / "xdg", options);
    ASSERT_NE(program_->port(), 0) << program_->banner();
    if (!project_.empty()) return;
    auto project = call("create_project", {{"request", {{"projectType", "stt_import"}, {"title", "Talk"}, {"locale", "en"}}}});
    ASSERT_EQ(project.status, 200) << project.body;
    project_ = nlohmann::json::parse(project.body)["id"];
  }

  HttpResult call(const std::string& command, const nlohmann::json& body) {
    return program_->post(command, body.dump());
  }
  HttpResult import(int speakers) {
    return call("import_media_for_transcription",
                {{"request", {{"projectId", project_}}}, {"locale", "en-US"}, {"speakerCount", speakers}});
  }

  // Runs `fill` on the data file before the program starts; the first call also stores an import project.
  void prepare(const std::function<void(Database&)>& fill) {
    std::filesystem::create_directories(root());
    auto database = open_database(root() / "taliven.sqlite3");
    ASSERT_TRUE(database.has_value());
    if (project_.empty()) project_ = prepared_project(*database);
    fill(*database);
  }
  std::string prepared_project(Database& database) {
    const std::string id = new_uuid_v4();
    execute(database, "INSERT INTO projects(id, project_type, title, status, locale, created_at, updated_at) "
                      "VALUES ('" + id + "', 'stt_import', 'Talk', 'active', 'en-US', 1, 1)");
    return id;
  }
  static void execute(Database& database, const std::string& sql) {
    auto lock = lock_database(database);
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE((*lock)->execute(sql, {}).has_value()) << sql;
  }
  // A session of the project (the prepared one by default) with `texts` as segments one second apart, each 900 ms.
  std::string prepared_session(Database& database, const std::vector<std::string>& texts,
                               const std::string& project = "") {
    auto session = create_stt_session(database, project.empty() ? project_ : project, "import", "en-US", false, 1,
                                      std::string("whisper.cpp:base-en-q5"), std::nullopt);
    EXPECT_TRUE(session.has_value());
    if (!session) return "";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto start = static_cast<std::int64_t>(i) * 1000;
      EXPECT_TRUE(commit_transcript_segment(database, session->id, texts[i], 0.9, start, start + 900).has_value());
    }
    return session->id;
  }

  std::filesystem::path root() const { return folder_.path() / "xdg" / "com.brimcote.taliven" / "TalivenData"; }
  std::string db(const std::string& sql) const { return query_text(root() / "taliven.sqlite3", sql); }
  std::int64_t count(const std::string& sql) const { return std::stoll(db(sql)); }

  TempFolder folder_;
  std::unique_ptr<ServedProgram> program_;
  std::string project_;
};

}  // namespace taliven::testing
