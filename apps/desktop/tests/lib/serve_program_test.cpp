// The --port value both the program and the test harness read.
#include <gtest/gtest.h>

#include <optional>

#include "lib/serve_program.h"

namespace taliven {
namespace {

TEST(ServePort, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> expected;  // none: refused
  };
  const Case cases[] = {
      {"0", 0},
      {"8080", 8080},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"80x", std::nullopt},
      {"x80", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_serve_port(c.text), c.expected);
  }
}

}  // namespace
}  // namespace taliven
