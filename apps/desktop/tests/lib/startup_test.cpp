// Start-up rules: the Vulkan loader variable, the previews reset and the asset scope.
#include <gtest/gtest.h>

#include <filesystem>

#include "application/temp_folder.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "lib/commands.h"
#include "lib/startup.h"
#include "support/ipc/in_process_shell.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

TEST(VulkanLayersDisable, Table) {
  struct Case {
    const char* current;   // null: unset
    const char* expected;  // null: left unchanged
  };
  const Case cases[] = {
      {nullptr, "~implicit~"},
      {"", "~implicit~"},
      {"foo", "foo,~implicit~"},
      {"  ", "  ~implicit~"},
      {"a,b", "a,b,~implicit~"},
      {" a ", " a ,~implicit~"},
      {"~implicit~", nullptr},
      {" ~implicit~ ,x", nullptr},
      {"x, ~implicit~", nullptr},
      {"~implicit~x", "~implicit~x,~implicit~"},
      {"\xff\xfe", "~implicit~"},  // not UTF-8: counts as empty
  };
  for (const auto& c : cases) {
    auto got = vulkan_layers_disable_value(c.current);
    std::string label = c.current == nullptr ? "<unset>" : c.current;
    if (c.expected == nullptr) {
      EXPECT_FALSE(got) << label;
    } else {
      ASSERT_TRUE(got) << label;
      EXPECT_EQ(*got, c.expected) << label;
    }
  }
}

TEST(ResetPreviews, EmptiesTheFolderAndCreatesIt) {
  TempFolder root;
  write_text(root.path() / "temp" / "previews" / "old.wav", "x");
  ASSERT_TRUE(reset_previews_folder(root.path()));
  EXPECT_TRUE(fs::is_directory(root.path() / "temp" / "previews"));
  EXPECT_TRUE(fs::is_empty(root.path() / "temp" / "previews"));

  TempFolder fresh;
  ASSERT_TRUE(reset_previews_folder(fresh.path()));
  EXPECT_TRUE(fs::is_directory(fresh.path() / "temp" / "previews"));
}

TEST(ResetPreviews, LinkedPreviewsFolderIsRefusedAndNothingIsDeleted) {
  TempFolder outside;
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& root)> target;
  };
  const Case cases[] = {
      {"outside", [&](const fs::path&) { return outside.path(); }},
      {"the data root", [](const fs::path& root) { return root; }},
      {"projects", [](const fs::path& root) { return root / "projects"; }},
  };
  for (const auto& c : cases) {
    TempFolder root;
    write_text(root.path() / "projects" / "p" / "keep.txt", "project");
    write_text(outside.path() / "keep.txt", "outside");
    fs::create_directories(root.path() / "temp");
    fs::create_directory_symlink(c.target(root.path()), root.path() / "temp" / "previews");
    auto got = reset_previews_folder(root.path());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), validation_error("path")) << c.name;
    EXPECT_EQ(read_text(root.path() / "projects" / "p" / "keep.txt"), "project") << c.name;
    EXPECT_EQ(read_text(outside.path() / "keep.txt"), "outside") << c.name;
  }
}

TEST(SetupApp, MarksJobsLeftRunningAsInterrupted) {
  TempFolder folder;
  fs::path root = folder.path() / "TalivenData";
  fs::create_directories(root);
  {
    auto db = open_database(root / "taliven.sqlite3");
    ASSERT_TRUE(db);
    auto lock = lock_database(*db);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((**lock).execute(
        "INSERT INTO jobs (id, project_id, label, kind, status, engine_location, effective_settings_json, created_at, "
        "updated_at) VALUES (?1, NULL, 'j', 'tts_synthesis', 'running', 'local', '{}', 1, 1)",
        {std::string("job-1")}));
  }
  Runtime runtime(1);
  InProcessShell shell(folder.path(), runtime, invoke_handler_entry);
  ASSERT_TRUE(shell.setup(setup_app));
  ASSERT_NE(shell.registry().get<AppState>(), nullptr);

  auto db = open_database(root / "taliven.sqlite3");
  ASSERT_TRUE(db);
  auto lock = lock_database(*db);
  ASSERT_TRUE(lock);
  auto st = (**lock).query("SELECT status, error_code, retryable FROM jobs WHERE id = ?1", {std::string("job-1")});
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->row().text(0), "failed");
  EXPECT_EQ(*st->row().optional_text(1), std::optional<std::string>("app_interrupted"));
  EXPECT_TRUE(*st->row().flag(2));
}

}  // namespace
}  // namespace taliven
