// A migrated database in a fresh temporary folder, with small helpers to poke at it with raw SQL.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "application/temp_folder.h"
#include "infrastructure/database/database.h"

namespace taliven::testing {

inline Database open_test_database(const std::filesystem::path& path) {
  auto db = open_database(path);
  if (!db) {
    ADD_FAILURE() << "open_database failed: " << db.error();
    std::abort();
  }
  return std::move(*db);
}

class DbFixture : public ::testing::Test {
 protected:
  DbFixture() : path_(folder_.path() / "taliven.sqlite3"), db_(open_test_database(path_)) {}

  // Runs statements directly on the connection; fails the test on an SQLite error.
  void exec(const std::string& sql) {
    auto lock = lock_database(db_);
    ASSERT_TRUE(lock.has_value());
    auto ran = (*lock)->execute_batch(sql);
    ASSERT_TRUE(ran.has_value()) << sql;
  }
  // true when the batch succeeded.
  bool try_exec(const std::string& sql) {
    auto lock = lock_database(db_);
    if (!lock) return false;
    return (*lock)->execute_batch(sql).has_value();
  }
  std::int64_t scalar(const std::string& sql) {
    auto lock = lock_database(db_);
    auto st = (*lock)->query(sql);
    if (!st || !st->step().value_or(false)) {
      ADD_FAILURE() << "no row: " << sql;
      return -1;
    }
    auto value = st->row().i64(0);
    return value.value_or(-1);
  }
  std::optional<std::string> text(const std::string& sql) {
    auto lock = lock_database(db_);
    auto st = (*lock)->query(sql);
    if (!st || !st->step().value_or(false)) return std::nullopt;
    auto value = st->row().optional_text(0);
    return value.value_or(std::nullopt);
  }

  TempFolder folder_;
  std::filesystem::path path_;
  Database db_;
};

// "code" or, for a validation error, "validation_failed:field"; "ok" for success.
inline std::string describe(const AppError& error) {
  std::string text = error.code;
  if (error.safe_details && error.safe_details->count("field")) text += ":" + error.safe_details->at("field");
  return text;
}
template <typename T>
std::string describe(const Result<T>& result) {
  return result ? std::string("ok") : describe(result.error());
}

}  // namespace taliven::testing
