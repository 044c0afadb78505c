// The activity history: metadata bounds and form on insert, and paging newest first with a cursor.
#include "db_fixture.h"

namespace taliven::testing {
namespace {

// Exercises writing and reading of history events. Writes go through insert_history_event inside a
// transaction the caller owns, and reads through list_history_page, which takes the lock itself.
// Rows that need chosen ids, or metadata the insert would refuse, are planted with exec instead.
class History : public DbFixture {
 protected:
  // A refused event returns before the commit, so the transaction rolls back and the lock is freed
  // for the next helper call.
  Status insert(const std::string& metadata, std::int64_t created_at = 1, const char* type = "project_created") {
    auto lock = lock_database(db_);
    auto tx = begin_transaction(**lock);
    auto inserted = insert_history_event(**lock, type, std::string("entity"), metadata, created_at);
    if (!inserted) return inserted;
    return commit_transaction(*tx);
  }
};

TEST_F(History, InsertChecksMetadataBoundsAndForm) {
  // {"k":"vvv..."} padded to an exact byte size
  auto object_of_size = [](std::size_t size) { return "{\"k\":\"" + std::string(size - 8, 'v') + "\"}"; };
  // The frame {"k":""} takes 8 bytes, so 2048 means 2040 letters and is the largest accepted size.
  // The form is one flat object with string values; whitespace around it is fine, while numbers,
  // flags, nesting and trailing text are refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {object_of_size(2048), "ok"},
      {object_of_size(2049), "validation_failed:history"},
      {"  {}  ", "ok"},
      {"\t{\"a\":\"1\",\"b\":\"x\"}\r\n", "ok"},
      {"[]", "validation_failed:history"},
      {"{\"count\":12}", "validation_failed:history"},
      {"{\"flag\":true}", "validation_failed:history"},
      {"{\"a\":\"1\"} x", "validation_failed:history"},
      {"", "validation_failed:history"},
      {"\"text\"", "validation_failed:history"},
      {"{\"a\":{\"b\":\"c\"}}", "validation_failed:history"},
  };
  for (const auto& [metadata, expected] : cases) {
    EXPECT_EQ(describe(insert(metadata)), expected) << metadata.substr(0, 40);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history_events"), 3);
  // Two spaces, two braces and two spaces make 6: the text is stored as given, not rewritten.
  EXPECT_EQ(text("SELECT safe_metadata_json FROM history_events WHERE length(safe_metadata_json) = 6"), "  {}  ");
}

TEST_F(History, FailedInsertFailsTheCallersTransaction) {
  {
    auto lock = lock_database(db_);
    auto tx = begin_transaction(**lock);
    ASSERT_TRUE((*lock)->execute("INSERT INTO app_settings VALUES ('main', '{}', 1)"));
    // An array is refused, and leaving the block without a commit drops the settings row too,
    // because both writes share one transaction.
    ASSERT_FALSE(insert_history_event(**lock, "project_renamed", std::nullopt, "[1]", 1));
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_settings"), 0);
}

TEST_F(History, PagesRunNewestFirstWithACursor) {
  ASSERT_TRUE(insert("{\"n\":\"1\"}", 100));
  ASSERT_TRUE(insert("{\"n\":\"2\"}", 200));
  // A repeated key is accepted, and its last value wins on reading.
  ASSERT_TRUE(insert("{\"n\":\"3\",\"n\":\"later\"}", 300));
  auto first = list_history_page(db_, std::nullopt, 2);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->events.size(), 2u);
  EXPECT_EQ(first->events[0].created_at, 300);
  EXPECT_EQ(first->events[0].safe_metadata, (std::map<std::string, std::string>{{"n", "later"}}));
  EXPECT_EQ(first->events[0].entity_id, "entity");
  EXPECT_EQ(first->events[1].created_at, 200);
  // The cursor is the time of the last event returned, and the next page takes strictly earlier
  // ones, here just 100.
  EXPECT_EQ(first->next_before, 200);
  auto second = list_history_page(db_, first->next_before, 2);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->events.size(), 1u);
  EXPECT_EQ(second->events[0].created_at, 100);
  // One event for a limit of 2 means the end, so no cursor is given.
  EXPECT_EQ(second->next_before, std::nullopt);
}

TEST_F(History, EqualTimesOrderByIdAndACursorSkipsTheRestOfTheRun) {
  exec("INSERT INTO history_events VALUES ('a', 't', NULL, '{}', 50), ('c', 't', NULL, '{}', 50),"
       "('b', 't', NULL, '{}', 50), ('z', 't', NULL, '{}', 10);");
  // Equal times fall back to descending id: c, b, a, whatever the insertion order.
  auto first = list_history_page(db_, std::nullopt, 2);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->events.size(), 2u);
  EXPECT_EQ(first->events[0].id, "c");
  EXPECT_EQ(first->events[1].id, "b");
  EXPECT_EQ(first->events[0].entity_id, std::nullopt);
  // The cursor holds the time 50 and no id, so 'a' at 50 is passed over and 'z' at 10 comes next.
  auto second = list_history_page(db_, first->next_before, 2);
  ASSERT_EQ(second->events.size(), 1u);
  EXPECT_EQ(second->events[0].id, "z");
}

TEST_F(History, LimitsAndUnreadableStoredMetadata) {
  // The accepted range is 1 to 100; both neighbours are refused.
  for (std::uint16_t limit : {0, 101}) {
    EXPECT_EQ(describe(list_history_page(db_, std::nullopt, limit)), "validation_failed:history_limit");
  }
  EXPECT_EQ(describe(list_history_page(db_, std::nullopt, 100)), "ok");
  // Written around the insert check, which would refuse a number as value.
  exec("INSERT INTO history_events VALUES ('a', 't', NULL, '{\"n\":1}', 50);");
  auto page = list_history_page(db_, std::nullopt, 1);
  // One unreadable row fails the whole page instead of being left out.
  EXPECT_EQ(describe(page), "history_metadata_invalid");
  EXPECT_FALSE(page.error().retryable);
}

}  // namespace
}  // namespace taliven::testing
