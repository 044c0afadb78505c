// The float forms, string escapes and the indented layout of the JSON writer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "application/json_writer.h"

namespace taliven {
namespace {

std::string f32_text(float value) {
  JsonWriter w;
  w.f32(value);
  return w.take();
}

TEST(JsonWriter, FloatForms) {
  struct Case {
    float value;
    const char* text;
  };
  // 16777217 is 2^24 + 1, which a float cannot hold, so it is already 16777216 when the writer
  // gets it. Small values turn to the exponent form between 1e-6 and 1e-7. JSON has no infinity or
  // NaN, so these become null.
  const Case cases[] = {
      {1.0f, "1.0"},
      {0.5f, "0.5"},
      {0.1f, "0.1"},
      {1e-7f, "1e-7"},
      {1e-6f, "0.000001"},
      {1.5e-7f, "1.5e-7"},
      {16777217.0f, "16777216.0"},
      {1e13f, "1e13"},
      {1234.5f, "1234.5"},
      {-2.25f, "-2.25"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_text(c.value), c.text) << c.text;
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  JsonWriter w;
  // The input holds a backslash followed by the letter n and then a real line break, which must
  // come out differently. The blank after \x01 ends that escape, which would otherwise take in the
  // c, a and f.
  w.string("q\"b\\n\n\x01 caf\xc3\xa9");
  EXPECT_EQ(w.take(), R"("q\"b\\n\n\u0001 café")");
}

TEST(JsonWriter, IndentedLayout) {
  JsonWriter w(JsonStyle::indented);
  w.begin_object();
  w.key("formatVersion").u64(1);
  w.key("files").begin_array();
  w.begin_object().key("path").string("taliven.sqlite3").key("size").u64(3).end_object();
  w.end_array();
  // An empty array or object stays on its key's line, without an inner line break.
  w.key("empty").begin_array().end_array();
  w.key("none").begin_object().end_object();
  w.key("flag").boolean(false);
  w.end_object();
  EXPECT_EQ(w.take(),
            "{\n"
            "  \"formatVersion\": 1,\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"taliven.sqlite3\",\n"
            "      \"size\": 3\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"none\": {},\n"
            "  \"flag\": false\n"
            "}");
}

}  // namespace
}  // namespace taliven
