// The shared UTF-8 rules: decoding, validity, counting and offsets agree on what one scalar is, ill-formed
// bytes included, both trims remove exactly the White_Space property, and the unseen line breaks and direction
// marks are found.
#include "application/unicode_text.h"

#include <gtest/gtest.h>

namespace taliven {
namespace {

TEST(UnicodeText, Utf8RoundTripAndIllFormedBytes) {
  const std::string text = "a\u00e9\u4e2d\U0001F600";
  EXPECT_EQ(decode_utf8(text), U"a\u00e9\u4e2d\U0001F600");
  EXPECT_EQ(encode_utf8(decode_utf8(text)), text);
  EXPECT_EQ(count_scalars(text), 4u);
  EXPECT_EQ(decode_utf8("a\xFF" "b\xE2\x82"), U"a\uFFFDb\uFFFD\uFFFD");
  EXPECT_EQ(decode_utf8("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");
}

TEST(UnicodeText, ValidityCountsAndOffsetsAgree) {
  struct Row {
    std::string text;
    bool valid;
    std::size_t scalars;
  } rows[] = {
      {"", true, 0},
      {"plain", true, 5},
      {"\u00e9\u4e2d\U0001F600", true, 3},
      {"\xC0\xAF", false, 2},            // overlong "/"
      {"\xE0\x80\xAF", false, 3},        // overlong, three bytes
      {"\xED\xA0\x80", false, 3},        // a surrogate
      {"\xF4\x90\x80\x80", false, 4},    // past U+10FFFF
      {"\x80", false, 1},                // a stray continuation byte
      {"ab\xE2\x82", false, 4},          // cut short at the end
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_valid_utf8(row.text), row.valid) << row.text;
    EXPECT_EQ(count_scalars(row.text), row.scalars) << row.text;
    EXPECT_EQ(decode_utf8(row.text).size(), row.scalars) << row.text;
    EXPECT_EQ(scalar_offset(row.text, row.scalars), row.text.size()) << row.text;
  }
  const std::string mixed = "a\u00e9\U0001F600b";
  EXPECT_EQ(scalar_offset(mixed, 2), 3u);
  EXPECT_EQ(scalar_length_at(mixed, 3), 4u);
  EXPECT_EQ(scalar_length_at(mixed, mixed.size()), 0u);
}

TEST(UnicodeText, TrimsWhiteSpaceOnBothForms) {
  struct Row {
    std::string text;
    std::string trimmed;
  } rows[] = {
      {"  title\t\n", "title"},
      {"\u00a0\u3000inner space kept\u2029\u0085", "inner space kept"},
      {"\u200bzero width is not white space\u200b", "\u200bzero width is not white space\u200b"},
      {" \xFF ", "\xFF"},   // an ill-formed byte is kept, not trimmed
      {" \xE2\x80", "\xE2\x80"},
      {"\u2000\u200a", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(std::string(trim_white_space(std::string_view(row.text))), row.trimmed) << row.text;
    EXPECT_EQ(encode_utf8(trim_white_space(std::u32string_view(decode_utf8(row.text)))),
              encode_utf8(decode_utf8(row.trimmed)))
        << row.text;
  }
  EXPECT_TRUE(is_all_white_space(U" \t\u3000"));
  EXPECT_FALSE(is_all_white_space(U" x "));
}

// Each range's ends and the code points just outside them, and the same bytes when they do not form the
// character.
TEST(UnicodeText, FindsLineBreaksAndBidirectionalControls) {
  struct Row {
    std::string text;
    bool found;
  } rows[] = {
      {"https://host/path", false},
      {"a\u061cb", true},      {"a\u061bb", false},      {"a\u061db", false},
      {"\u200e", true},        {"\u200f", true},         {"\u200d", false},       {"\u2010", false},
      {"x\u2028", true},       {"x\u2029", true},        {"x\u2027", false},
      {"\u202a", true},        {"\u202e", true},         {"\u202f", false},
      {"\u2066", true},        {"\u2069", true},         {"\u2065", false},       {"\u206a", false},
      {"\u00a0\u0085", false},                           // white space and a C1 control: other rules' business
      {"\xE2\x80", false},      {"\xE2\x80\xE2\x80\xAE", true},  // cut short, then a whole U+202E
      {"\xE0\x82\x8E", false},                           // an overlong form of U+008E, not U+200E
  };
  for (const auto& row : rows) {
    EXPECT_EQ(has_line_break_or_bidi_control(row.text), row.found) << ::testing::PrintToString(row.text);
  }
}

}  // namespace
}  // namespace taliven
