// The JSON text reader: the two key regimes, what it refuses, and how numbers are kept.
#include <gtest/gtest.h>

#include "records/json_reader.h"
#include "records/record_reader.h"

namespace taliven {
namespace {

// A compact description of a tree, enough to compare shapes and values.
std::string shape(const JsonValue& v) {
  // There is no default branch, so a compiler with switch warnings on can point out a kind that
  // was added without a form here.
  switch (v.kind) {
    case JsonKind::null: return "null";
    case JsonKind::boolean: return v.flag ? "true" : "false";
    // The prefix letter keeps the number kinds apart: 2 read as an integer gives u2, while 2.0
    // gives f2.0.
    case JsonKind::unsigned_integer: return "u" + std::to_string(v.unsigned_value);
    case JsonKind::negative_integer: return "i" + std::to_string(v.negative_value);
    case JsonKind::floating: return "f" + format_found_float(v.float_value);
    case JsonKind::string: return "'" + v.text + "'";
    case JsonKind::array: {
      std::string out = "[";
      for (const auto& item : v.items) out += shape(item) + ",";
      return out + "]";
    }
    case JsonKind::object: {
      std::string out = "{";
      // Members are listed in stored order and repeats are kept, which is what lets the tables
      // tell the two key regimes apart.
      for (const auto& m : v.members) out += m.key + ":" + shape(m.value) + ",";
      return out + "}";
    }
  }
  // Reached only when kind holds a value outside the listed ones; it also gives the function a
  // return on that path.
  return "?";
}

TEST(JsonReader, AcceptedTextsInBothKeyRegimes) {
  // The page regime sorts keys by byte and keeps the last of a repeat: b=1, a=2, b=3 becomes a=2,
  // b=3. In the second row Z (0x5A) comes before z (0x7A), and é, whose first byte is 0xC3, goes
  // last. Numbers are the same in both regimes: 18446744073709551615 still fits 64 bits unsigned,
  // and one more turns into a float.
  struct Row {
    const char* text;
    const char* page;
    const char* as_written;
  } rows[] = {
      {R"( {"b":1,"a":2,"b":3} )", "{a:u2,b:u3,}", "{b:u1,a:u2,b:u3,}"},
      {R"({"é":1,"z":2,"Z":3})", "{Z:u3,z:u2,é:u1,}", "{é:u1,z:u2,Z:u3,}"},
      {R"([{"y":{"b":0,"a":0}}])", "[{y:{a:u0,b:u0,},},]", "[{y:{b:u0,a:u0,},},]"},
      {"-0", "u0", "u0"},
      {"-12", "i-12", "i-12"},
      {"18446744073709551615", "u18446744073709551615", "u18446744073709551615"},
      {"18446744073709551616", "f18446744073709552000.0", "f18446744073709552000.0"},
      {"-9223372036854775808", "i-9223372036854775808", "i-9223372036854775808"},
      {"1E2", "f100.0", "f100.0"},
      {"1e-400", "f0.0", "f0.0"},
      {"-1e-400", "f-0.0", "f-0.0"},
      {R"("\u00e9\ud83d\ude00\/\t")", "'é😀/\t'", "'é😀/\t'"},
      {"[true,false,null]", "[true,false,null,]", "[true,false,null,]"},
  };
  for (const auto& row : rows) {
    auto page = parse_json(row.text, JsonKeyOrder::page);
    auto written = parse_json(row.text, JsonKeyOrder::as_written);
    ASSERT_TRUE(page) << row.text << ": " << page.error();
    ASSERT_TRUE(written) << row.text;
    EXPECT_EQ(shape(*page), row.page) << row.text;
    EXPECT_EQ(shape(*written), row.as_written) << row.text;
  }
}

TEST(JsonReader, RefusedTexts) {
  struct Row {
    std::string text;
    const char* error;
  } rows[] = {
      {"", "unexpected end of text at byte 0"},
      {"{} x", "trailing characters at byte 3"},
      {"{}{}", "trailing characters at byte 2"},
      {"[1,]", "expected value at byte 3"},
      {"{\"a\":1,}", "expected a key at byte 7"},
      {"01", "leading zero in number at byte 1"},
      {"1.", "expected digit after . at byte 2"},
      {"+1", "expected value at byte 0"},
      {"1e400", "number out of range at byte 0"},
      {"-1.5e309", "number out of range at byte 0"},
      {"nul", "invalid literal at byte 0"},
      {"\"a\nb\"", "control character in string at byte 2"},
      {"\"\\ud800\"", "lone surrogate at byte 7"},
      {"\"\\udc00\"", "lone surrogate at byte 7"},
      {"\"\\x\"", "invalid escape at byte 3"},
      {"\"\xC0\x80\"", "invalid UTF-8 at byte 1"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 at byte 1"},
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 at byte 1"},
      {"\"\xE2\x82\"", "invalid UTF-8 at byte 1"},
      {"\"abc", "unterminated string at byte 4"},
      {std::string(129, '[') + std::string(129, ']'), "nesting too deep at byte 128"},
  };
  for (const auto& row : rows) {
    auto parsed = parse_json(row.text, JsonKeyOrder::as_written);
    ASSERT_FALSE(parsed) << row.text;
    EXPECT_EQ(parsed.error(), row.error) << row.text;
  }
  // The nesting limit from its accepted side: 128 open brackets pass, and the 129th, at byte 128,
  // is the one refused above.
  EXPECT_TRUE(parse_json(std::string(128, '[') + std::string(128, ']'), JsonKeyOrder::page));
}

TEST(JsonReader, FloatsKeepTheirLiteral) {
  // The extra digits lie far below the precision of a double near 0.1, so the number alone could
  // not give them back. Readers that convert to a narrower type need the literal to round
  // correctly.
  auto parsed = parse_json("[0.1000000000000000000001, 2e0]", JsonKeyOrder::as_written);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->items[0].text, "0.1000000000000000000001");
  EXPECT_EQ(parsed->items[1].float_value, 2.0);
}

TEST(JsonReader, FoundFloatForm) {
  struct Row {
    double value;
    const char* text;
  } rows[] = {
      {2.0, "2.0"},   {1.5, "1.5"},   {-0.0, "-0.0"},         {0.1, "0.1"},
      {1e-7, "0.0000001"}, {1e21, "1000000000000000000000.0"}, {123456.789, "123456.789"},
  };
  // The form has no exponent and marks a whole number with .0, so 1e21 becomes a 1 with 21 zeros
  // and then .0. Negative zero keeps its sign.
  for (const auto& row : rows) EXPECT_EQ(format_found_float(row.value), row.text);
  // The smallest positive double needs 323 zeros after the point before its single digit, so the
  // result is 326 characters long. A short fixed buffer would not hold it.
  EXPECT_EQ(format_found_float(5e-324), "0." + std::string(323, '0') + "5");
  // Large values are the shortest digits padded with zeros, not the exact binary value written
  // out: 1 and then 300 zeros.
  EXPECT_EQ(format_found_float(1e300), "1" + std::string(300, '0') + ".0");
}

}  // namespace
}  // namespace taliven
