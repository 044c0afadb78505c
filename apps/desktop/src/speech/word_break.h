// Word finding for synthesis text preparation: the sentence, word and grapheme-cluster boundaries of a text
// (ICU's break iterators: Unicode's rules, and dictionaries for Thai, Lao, Khmer, Myanmar, Chinese and
// Japanese), and the Alphabetic and Numeric properties that tell a word from punctuation. The UTF-8 and
// White_Space helpers are application/unicode_text.h.
//
//   std::u32string chars = decode_utf8(text);
//   std::vector<std::size_t> cuts = word_boundaries(chars);       // 0, ..., chars.size()
//   std::vector<std::size_t> clusters = grapheme_boundaries(chars);
//   std::vector<std::size_t> sentences = sentence_boundaries(chars);
//   bool word = has_alphabetic_or_numeric(std::u32string_view(chars).substr(a, b - a));
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace taliven {

// ---- boundaries ----
// Each list holds every boundary position (in scalar values), ascending, including 0 and the text's length;
// an empty text has none.

std::vector<std::size_t> word_boundaries(std::u32string_view text);
std::vector<std::size_t> grapheme_boundaries(std::u32string_view text);
// A sentence keeps the closing brackets and quotation marks after its terminator and the spaces after them; an
// opening bracket or quotation mark written straight after a terminator ("。「", ".(") begins the next one.
std::vector<std::size_t> sentence_boundaries(std::u32string_view text);

// ---- character properties ----

bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
bool has_alphabetic_or_numeric(std::u32string_view text);

}  // namespace taliven
