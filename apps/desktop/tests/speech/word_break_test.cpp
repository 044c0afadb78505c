// Word and grapheme-cluster boundaries against the Unicode conformance files, and the character properties
// word finding and chunking use.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "application/unicode_text.h"
#include "speech/word_break.h"

namespace taliven {
namespace {

// Debian's unicode-data package; the same Unicode version the tables were generated from.
constexpr const char* kWordBreakTest = "/usr/share/unicode/auxiliary/WordBreakTest.txt";

struct ConformanceCase {
  std::size_t line;
  std::u32string text;
  std::vector<std::size_t> boundaries;
};

constexpr const char* kGraphemeBreakTest = "/usr/share/unicode/auxiliary/GraphemeBreakTest.txt";

// "÷ 0041 × 0308 ÷ 0020 ÷": code points in hex, ÷ a boundary and × none.
std::vector<ConformanceCase> read_conformance_file(const char* path) {
  std::vector<ConformanceCase> cases;
  std::ifstream in(path);
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = line.substr(0, line.find('#'));
    ConformanceCase c{number, {}, {}};
    std::istringstream tokens(line);
    std::string token;
    while (tokens >> token) {
      if (token == "\xC3\xB7") {
        c.boundaries.push_back(c.text.size());
      } else if (token != "\xC3\x97") {
        c.text.push_back(static_cast<char32_t>(std::stoul(token, nullptr, 16)));
      }
    }
    if (!c.text.empty()) cases.push_back(std::move(c));
  }
  return cases;
}

TEST(WordBreak, ConformanceFilesPassInFull) {
  struct File {
    const char* path;
    std::vector<std::size_t> (*boundaries)(std::u32string_view);
  };
  for (const File& file : {File{kWordBreakTest, word_boundaries}, File{kGraphemeBreakTest, grapheme_boundaries}}) {
    const auto cases = read_conformance_file(file.path);
    ASSERT_GT(cases.size(), 500u) << "cannot read " << file.path;
    std::size_t failures = 0;
    for (const auto& c : cases) {
      if (file.boundaries(c.text) == c.boundaries) continue;
      if (++failures <= 10) ADD_FAILURE() << file.path << " line " << c.line;
    }
    EXPECT_EQ(failures, 0u) << file.path;
  }
}

TEST(WordBreak, SentenceEndingCharacters) {
  struct Row {
    char32_t c;
    bool terminal, full_stop, close;
  } rows[] = {
      {U'.', true, true, false},      {U'!', true, false, false},       {U'?', true, false, false},
      {U'\u3002', true, false, false}, {U'\uff01', true, false, false},  {U'\uff1f', true, false, false},
      {U'\uff0e', true, true, false},  {U'\u0964', true, false, false},  {U'\u061f', true, false, false},
      {U'\u300d', false, false, true}, {U')', false, false, true},       {U'"', false, false, true},
      {U',', false, false, false},    {U'\u3001', false, false, false}, {U'a', false, false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_sentence_terminal(row.c), row.terminal) << std::hex << static_cast<std::uint32_t>(row.c);
    EXPECT_EQ(is_full_stop(row.c), row.full_stop) << std::hex << static_cast<std::uint32_t>(row.c);
    EXPECT_EQ(is_sentence_close(row.c), row.close) << std::hex << static_cast<std::uint32_t>(row.c);
  }
}

TEST(WordBreak, CharacterProperties) {
  struct Row {
    char32_t c;
    bool alphabetic;
    bool numeric;
    bool white;
  } rows[] = {
      {U'a', true, false, false},      {U'\u00e9', true, false, false}, {U'\u4e2d', true, false, false},
      {U'7', false, true, false},      {U'\u0663', false, true, false}, {U'\u2167', true, true, false},
      {U'\u00bd', false, true, false}, {U'-', false, false, false},     {U'\U0001F600', false, false, false},
      {U' ', false, false, true},      {U'\u00a0', false, false, true}, {U'\u3000', false, false, true},
      {U'\u200b', false, false, false}, {U'\u0085', false, false, true}, {U'\u000b', false, false, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_alphabetic(row.c), row.alphabetic) << std::hex << static_cast<std::uint32_t>(row.c);
    EXPECT_EQ(is_numeric(row.c), row.numeric) << std::hex << static_cast<std::uint32_t>(row.c);
    EXPECT_EQ(is_white_space(row.c), row.white) << std::hex << static_cast<std::uint32_t>(row.c);
  }
}

}  // namespace
}  // namespace taliven
