// Word finding for synthesis text preparation: the word and grapheme-cluster boundaries of Unicode Standard
// Annex #29 (from generated tables and our own rule machines), the Alphabetic and Numeric properties and the
// sentence-ending characters chunking cuts after. The UTF-8 and White_Space helpers are
// application/unicode_text.h.
//
//   std::u32string chars = decode_utf8(text);
//   std::vector<std::size_t> cuts = word_boundaries(chars);       // 0, ..., chars.size()
//   std::vector<std::size_t> clusters = grapheme_boundaries(chars);
//   bool word = has_alphabetic_or_numeric(std::u32string_view(chars).substr(a, b - a));
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace taliven {

// Every word boundary position, ascending, including 0 and the text's length (none for an empty text).
std::vector<std::size_t> word_boundaries(std::u32string_view text);

// Every extended grapheme cluster boundary position, ascending, including 0 and the text's length.
std::vector<std::size_t> grapheme_boundaries(std::u32string_view text);

// Sentence-break STerm or ATerm: ". ! ?", the ideographic and full-width stops (U+3002, U+FF01, U+FF1F), ...
bool is_sentence_terminal(char32_t c);
// ATerm: ".", U+2024, U+FE52, U+FF0E, which also stand inside numbers and abbreviations.
bool is_full_stop(char32_t c);
// Sentence-break Close: closing brackets and quotation marks that stay with the sentence they end.
bool is_sentence_close(char32_t c);

bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
bool has_alphabetic_or_numeric(std::u32string_view text);

}  // namespace taliven
