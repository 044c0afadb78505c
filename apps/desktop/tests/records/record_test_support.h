// Helpers for the record reader tests: parse a literal in either key regime and reduce a read to "ok" or its
// failure text, so one table can hold readers of different records.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "records/json_reader.h"
#include "records/record_reader.h"

namespace taliven::testing {

inline JsonValue page_value(std::string_view text) {
  auto parsed = parse_json(text, JsonKeyOrder::page);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? std::move(*parsed) : JsonValue{};
}

using Outcome = std::function<std::string(const JsonValue&)>;

// "ok" for a successful read, else the failure text.
template <typename T>
Outcome outcome_of(ReadResult<T> (*reader)(const JsonValue&)) {
  return [reader](const JsonValue& value) {
    auto read = reader(value);
    return read ? std::string("ok") : read.error();
  };
}

struct ReadCase {
  const char* what;
  Outcome read;
  const char* input;  // page regime
  const char* expected;
};

inline void run_read_cases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(page_value(c.input)), c.expected) << c.what << ": " << c.input;
  }
}

}  // namespace taliven::testing
