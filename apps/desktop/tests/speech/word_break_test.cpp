// Word and grapheme-cluster boundaries against the Unicode conformance files, the words of the scripts written
// without spaces, sentence boundaries, and the character properties word finding and chunking use.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "application/unicode_text.h"
#include "speech/word_break.h"

namespace taliven {
namespace {

// Debian's unicode-data package; the same Unicode version as Debian's ICU.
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

// Ideographs, kana and the scripts of South-East Asia, which word finding splits by dictionary where the
// conformance file's rules alone put a boundary between every two characters (or none in a katakana run).
bool segmented_by_dictionary(std::u32string_view text) {
  return std::any_of(text.begin(), text.end(), [](char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(cp, &status);
    return u_hasBinaryProperty(cp, UCHAR_IDEOGRAPHIC) || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
           u_getIntPropertyValue(cp, UCHAR_LINE_BREAK) == U_LB_COMPLEX_CONTEXT;
  });
}

// The common locale data that word finding follows takes the colon out of MidLetter ("a:b" is two words;
// only Swedish and Finnish keep "S:t" whole), which the conformance file's default rules do not.
bool has_colon(std::u32string_view text) { return text.find(U':') != std::u32string_view::npos; }

TEST(WordBreak, ConformanceFilesPassInFull) {
  struct File {
    const char* path;
    std::vector<std::size_t> (*boundaries)(std::u32string_view);
    bool tailored_cases;  // the file's cases in dictionary scripts and with a colon hold too
  };
  for (const File& file : {File{kWordBreakTest, word_boundaries, false},
                           File{kGraphemeBreakTest, grapheme_boundaries, true}}) {
    const auto cases = read_conformance_file(file.path);
    ASSERT_GT(cases.size(), 500u) << "cannot read " << file.path;
    std::size_t failures = 0;
    for (const auto& c : cases) {
      if (!file.tailored_cases && (segmented_by_dictionary(c.text) || has_colon(c.text))) continue;
      if (file.boundaries(c.text) == c.boundaries) continue;
      if (++failures <= 10) ADD_FAILURE() << file.path << " line " << c.line;
    }
    EXPECT_EQ(failures, 0u) << file.path;
  }
}

TEST(WordBreak, WordsOfScriptsWrittenWithoutSpaces) {
  struct Row {
    const char* what;
    std::u32string text;
    std::vector<std::size_t> boundaries;
  } rows[] = {
      {"thai: language | thai", U"\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22", {0, 4, 7}},
      {"chinese: we | like | study", U"\u6211\u4eec\u559c\u6b22\u5b66\u4e60", {0, 2, 4, 6}},
      {"japanese: japanese | wo | speak", U"\u65e5\u672c\u8a9e\u3092\u8a71\u3059", {0, 3, 4, 6}},
      {"latin keeps its apostrophe and decimal point", U"can't 3.14", {0, 5, 6, 10}},
      {"an emoji counts as one position", U"\U0001F600 ab", {0, 1, 2, 4}},
  };
  for (const auto& row : rows) EXPECT_EQ(word_boundaries(row.text), row.boundaries) << row.what;
}

TEST(WordBreak, SentenceBoundaries) {
  struct Row {
    const char* what;
    std::u32string text;
    std::vector<std::size_t> boundaries;
  } rows[] = {
      {"the space after a full stop ends the sentence", U"A. B.", {0, 3, 5}},
      {"! and ?", U"No! Yes? Ok", {0, 4, 9, 11}},
      {"a full stop in a number, an address or before a small letter", U"Pi is 3.14 at example.com. Yes.",
       {0, 27, 31}},
      {"e.g. before a small letter", U"See e.g. the list. Then", {0, 19, 23}},
      {"ideographic and full-width stops", U"\u6587\u3002\u6587\uff01\u6587\uff1f\u6587", {0, 2, 4, 6, 7}},
      {"devanagari danda and arabic question mark", U"\u0915\u0964 \u0916 \u061f \u0644", {0, 3, 7, 8}},
      {"a closing bracket stays with its sentence", U"\u300c\u6587\u3002\u300d\u6b21", {0, 4, 5}},
      {"an opening corner bracket opens the next", U"\u6587\u3002\u300c\u6b21\u300d", {0, 2, 5}},
      {"an opening quotation mark opens the next", U"\u4ed6\u3002\u201c\u8d70\u3002\u201d", {0, 2, 6}},
      {"a straight quote closes, a bracket opens", U"Go.\"(Now) yes.", {0, 4, 14}},
      {"the same with a space between", U"Go.\" (Now) yes.", {0, 5, 15}},
      {"a closing bracket and the space after it", U"(Done.) Next.", {0, 8, 13}},
      {"a low-high quotation closes before a space", U"\u201eJa.\u201c Er ging.", {0, 6, 14}},
      {"positions count scalar values", U"\U0001F600. Hi.", {0, 3, 6}},
  };
  for (const auto& row : rows) EXPECT_EQ(sentence_boundaries(row.text), row.boundaries) << row.what;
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
