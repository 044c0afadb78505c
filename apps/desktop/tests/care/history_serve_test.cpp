// The history commands over the serve-mode bridge, on a database filled before the program starts.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "application/temp_folder.h"
#include "ipc/dispatcher_serve_client.h"
#include "infrastructure/database/database.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::HttpResult;
using testing::serve_data_root;
using testing::ServedProgram;
using testing::TempFolder;

// Rows straight into the database file, through a connection of the test's own.
void insert_events(const fs::path& database_file, const std::vector<std::pair<std::string, std::int64_t>>& events) {
  fs::create_directories(database_file.parent_path());
  auto db = open_database(database_file);
  ASSERT_TRUE(db.has_value());
  auto lock = lock_database(*db);
  ASSERT_TRUE(lock.has_value());
  for (const auto& [id, created_at] : events) {
    auto inserted = (*lock)->execute(
        "INSERT INTO history_events(id, event_type, entity_id, safe_metadata_json, created_at) "
        "VALUES (?1, 'project_created', NULL, '{\"n\":\"1\"}', ?2)",
        {id, created_at});
    ASSERT_TRUE(inserted.has_value());
  }
}

std::string page_request(std::optional<std::int64_t> before, int limit) {
  nlohmann::json request = {{"limit", limit}};
  if (before) request["before"] = *before;
  return nlohmann::json{{"request", request}}.dump();
}

struct Page {
  std::vector<std::int64_t> times;
  std::vector<std::string> ids;
  std::optional<std::int64_t> next_before;
};

Page list_page(ServedProgram& program, std::optional<std::int64_t> before, int limit) {
  HttpResult answer = program.post("list_history", page_request(before, limit));
  EXPECT_EQ(answer.status, 200) << answer.body;
  nlohmann::json body = nlohmann::json::parse(answer.body);
  Page page;
  for (const auto& item : body.at("items")) {
    page.times.push_back(item.at("createdAt").get<std::int64_t>());
    page.ids.push_back(item.at("id").get<std::string>());
  }
  if (!body.at("nextBefore").is_null()) page.next_before = body.at("nextBefore").get<std::int64_t>();
  return page;
}

TEST(HistoryCommands, PagesClearsAndRefusesLimits) {
  TempFolder xdg;
  fs::path database = serve_data_root(xdg) / "taliven.sqlite3";
  std::vector<std::pair<std::string, std::int64_t>> events;
  for (int i = 0; i < 120; ++i) events.emplace_back(new_uuid_v4(), 1'000'000 + i);
  insert_events(database, events);
  auto program_holder = std::make_unique<ServedProgram>(xdg.path());
  ServedProgram& program = *program_holder;
  ASSERT_NE(program.port(), 0);

  // The limit's range: 1 to 100.
  const std::string refused =
      R"({"code":"validation_failed","messageKey":"error.validation","remediation":null,"retryable":false,)"
      R"("safeDetails":{"field":"history_limit"}})";
  struct LimitCase {
    int limit;
    int status;
  };
  for (LimitCase c : {LimitCase{0, 400}, LimitCase{101, 400}, LimitCase{100, 200}, LimitCase{1, 200}}) {
    HttpResult answer = program.post("list_history", page_request(std::nullopt, c.limit));
    EXPECT_EQ(answer.status, c.status) << c.limit << ": " << answer.body;
    if (c.status == 400) {
      EXPECT_EQ(answer.body, refused) << c.limit;
    }
  }

  // 120 events in pages of 50: 50, 50, 20, the cursor the last time of each full page.
  Page first = list_page(program, std::nullopt, 50);
  ASSERT_EQ(first.times.size(), 50u);
  EXPECT_EQ(first.times.front(), 1'000'119);
  EXPECT_EQ(first.next_before, 1'000'070);
  Page second = list_page(program, first.next_before, 50);
  ASSERT_EQ(second.times.size(), 50u);
  EXPECT_EQ(second.times.front(), 1'000'069);
  EXPECT_EQ(second.next_before, 1'000'020);
  Page third = list_page(program, second.next_before, 50);
  EXPECT_EQ(third.times.size(), 20u);
  EXPECT_EQ(third.times.back(), 1'000'000);
  EXPECT_EQ(third.next_before, std::nullopt);

  // Pages of 40 end exactly at the last event: that page still has a cursor, and the next one is empty.
  Page last_full = list_page(program, 1'000'040, 40);
  ASSERT_EQ(last_full.times.size(), 40u);
  EXPECT_EQ(last_full.next_before, 1'000'000);
  Page after = list_page(program, last_full.next_before, 40);
  EXPECT_TRUE(after.times.empty());
  EXPECT_EQ(after.next_before, std::nullopt);

  // Clearing answers null and leaves no event of its own.
  HttpResult cleared = program.post("clear_history", "");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "null");
  EXPECT_EQ(program.post("list_history", page_request(std::nullopt, 50)).body, R"({"items":[],"nextBefore":null})");
  EXPECT_EQ(program.post("clear_history", "").body, "null");  // an empty history clears too

  // The cursor is the time alone: an event that shares the last time of a page but did not fit on it is not
  // on the next page either. Ids order a shared time, descending.
  // Rows go in between two runs, so no second connection meets the program's.
  program_holder.reset();
  insert_events(database, {{"e-30", 30}, {"b-20", 20}, {"a-20", 20}, {"d-10", 10}});
  ServedProgram again(xdg.path());
  ASSERT_NE(again.port(), 0);
  Page shared = list_page(again, std::nullopt, 2);
  EXPECT_EQ(shared.ids, (std::vector<std::string>{"e-30", "b-20"}));
  EXPECT_EQ(shared.next_before, 20);
  Page rest = list_page(again, shared.next_before, 2);
  EXPECT_EQ(rest.ids, std::vector<std::string>{"d-10"});
  EXPECT_EQ(rest.next_before, std::nullopt);
}

}  // namespace
}  // namespace taliven
