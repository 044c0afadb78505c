// Sentence, word and grapheme-cluster boundaries from ICU's break iterators over a UTF-16 copy of the text,
// mapped back to scalar-value positions, and the character properties from ICU's property data. How the
// boundaries are used (word pauses, chunking) is text_preparation.cpp.
#include "speech/word_break.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <memory>
#include <string>

namespace taliven {

namespace {

struct BreakIteratorCloser {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};
using BreakIterator = std::unique_ptr<UBreakIterator, BreakIteratorCloser>;

// The boundaries of one kind. ICU counts UTF-16 units; a scalar past U+FFFF takes two of them.
std::vector<std::size_t> boundaries_of(UBreakIteratorType type, std::u32string_view text) {
  std::vector<std::size_t> out;
  if (text.empty()) return out;
  std::u16string units;
  units.reserve(text.size());
  for (char32_t c : text) {
    // A surrogate or a value past U+10FFFF is no scalar value; it stands as one replacement character.
    const UChar32 cp = (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ? 0xFFFD : static_cast<UChar32>(c);
    if (U_IS_BMP(cp)) {
      units.push_back(static_cast<char16_t>(cp));
    } else {
      units.push_back(static_cast<char16_t>(U16_LEAD(cp)));
      units.push_back(static_cast<char16_t>(U16_TRAIL(cp)));
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  BreakIterator it(ubrk_open(type, "", reinterpret_cast<const UChar*>(units.data()),
                             static_cast<int32_t>(units.size()), &status));
  if (U_FAILURE(status) || !it) {
    // ICU's data is part of the library, so this does not happen; the whole text as one piece is safe.
    return {0, text.size()};
  }
  std::size_t scalar = 0;  // index of the scalar that starts at UTF-16 offset `unit`
  std::size_t unit = 0;
  for (int32_t b = ubrk_first(it.get()); b != UBRK_DONE; b = ubrk_next(it.get())) {
    const auto target = static_cast<std::size_t>(b);
    while (unit < target && scalar < text.size()) {
      unit += U16_IS_LEAD(units[unit]) && unit + 1 < units.size() && U16_IS_TRAIL(units[unit + 1]) ? 2 : 1;
      ++scalar;
    }
    out.push_back(scalar);
  }
  return out;
}

bool is_opening_mark(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION;
}

}  // namespace

std::vector<std::size_t> word_boundaries(std::u32string_view text) { return boundaries_of(UBRK_WORD, text); }

std::vector<std::size_t> grapheme_boundaries(std::u32string_view text) {
  return boundaries_of(UBRK_CHARACTER, text);
}

std::vector<std::size_t> sentence_boundaries(std::u32string_view text) {
  std::vector<std::size_t> out = boundaries_of(UBRK_SENTENCE, text);
  // Unicode keeps every bracket and quotation mark after a terminator with the sentence it ends (rule SB9),
  // the opening ones too. One written straight before the next sentence's text (no space between) opens it.
  for (std::size_t i = 1; i + 1 < out.size(); ++i) {
    std::size_t b = out[i];
    while (b > out[i - 1] + 1 && is_opening_mark(text[b - 1])) --b;
    out[i] = b;
  }
  return out;
}

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool has_alphabetic_or_numeric(std::u32string_view text) {
  return std::any_of(text.begin(), text.end(), [](char32_t c) { return is_alphabetic(c) || is_numeric(c); });
}

}  // namespace taliven
