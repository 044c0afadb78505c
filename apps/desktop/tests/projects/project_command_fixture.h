// The program's setup step on a temporary data root behind the in-process shell, with the in-memory
// credential vault, and small helpers for calling commands and looking at what they stored.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "application/json_text.h"
#include "application/temp_folder.h"
#include "application/app_state.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "lib/commands.h"
#include "lib/startup.h"
#include "support/application/counting_thread_watch.h"
#include "support/infrastructure/provider/credential_vault_memory.h"
#include "support/ipc/in_process_shell.h"

namespace taliven::testing {

inline std::string validation_json(const char* field) { return serialize_app_error(validation_error(field)); }

// Times differ from run to run: every "updatedAt" and "createdAt" value becomes T.
inline std::string without_times(const std::string& json) {
  static const std::regex kTime(R"re("(updatedAt|createdAt)":-?[0-9]+)re");
  return std::regex_replace(json, kTime, "\"$1\":T");
}

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell.setup([this](Shell& s) { return setup_app_with(s, platform_layers()); }));
    state = shell.registry().get<AppState>();
    ASSERT_NE(state, nullptr);
    state->thread_watch = threads;
  }
  // The layers the setup step gets; a fixture may add its own stand-ins.
  virtual PlatformLayers platform_layers() { return PlatformLayers{vault}; }
  // Tasks the setup step started (the job worker) hold the shell: they finish before it goes.
  void TearDown() override { runtime.shutdown(); }

  std::filesystem::path data_root() const { return folder.path() / "TalivenData"; }
  std::filesystem::path project_folder(const std::string& id) const { return data_root() / "projects" / id; }
  // The "state" an STT session's recovery manifest holds ("" when the file or the field is missing).
  std::string recovery_state(const std::string& project_id, const std::string& session_id) const {
    std::string manifest = read_text(project_folder(project_id) / "recovery" / session_id / "manifest.json");
    std::smatch m;
    static const std::regex kState(R"re("state": "([a-z]+)")re");
    if (!std::regex_search(manifest, m, kState)) return "";
    return m[1];
  }

  CallAnswer call(const std::string& command, const std::string& arguments = "") {
    return shell.call(command, arguments);
  }

  // A new project's id; fails the test when the call fails.
  std::string create_project(const std::string& type = "tts_document", const std::string& title = "Project") {
    CallAnswer a = call("create_project", R"({"request":{"projectType":")" + type + R"(","title":")" + title +
                                              R"(","locale":"en-US"}})");
    EXPECT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
    std::smatch m;
    static const std::regex kId(R"re("id":"([0-9a-f-]{36})")re");
    if (!std::regex_search(a.json, m, kId)) return "";
    return m[1];
  }

  CallAnswer set_status(const std::string& id, const std::string& status) {
    return call("update_project_status", R"({"request":{"id":")" + id + R"(","status":")" + status + "\"}}");
  }

  void exec(const std::string& sql) {
    auto lock = lock_database(*state->database);
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE((*lock)->execute_batch(sql).has_value()) << sql;
  }

  // Column 0 of the first row as an integer (-1 without a row).
  std::int64_t scalar(const std::string& sql, const std::vector<SqlValue>& values = {}) {
    auto lock = lock_database(*state->database);
    auto st = (*lock)->query(sql, values);
    if (!st || !st->step().value_or(false)) return -1;
    return st->row().i64(0).value_or(-1);
  }

  std::optional<std::string> text(const std::string& sql, const std::vector<SqlValue>& values = {}) {
    auto lock = lock_database(*state->database);
    auto st = (*lock)->query(sql, values);
    if (!st || !st->step().value_or(false)) return std::nullopt;
    return st->row().optional_text(0).value_or(std::nullopt);
  }

  TempFolder folder;
  Runtime runtime{1};
  std::shared_ptr<MemoryCredentialVault> vault = std::make_shared<MemoryCredentialVault>();
  // The threads that commands left running (a live capture's worker, a recogniser's reader).
  std::shared_ptr<CountingThreadWatch> threads = std::make_shared<CountingThreadWatch>();
  InProcessShell shell{folder.path(), runtime, invoke_handler_entry};
  AppState* state = nullptr;
};

}  // namespace taliven::testing
