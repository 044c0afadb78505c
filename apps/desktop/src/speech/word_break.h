// Word finding for synthesis text preparation: the word boundaries of Unicode Standard Annex #29 (from
// generated tables and our own rule machine) and the Alphabetic and Numeric properties. The UTF-8 and
// White_Space helpers are application/unicode_text.h.
//
//   std::u32string chars = decode_utf8(text);
//   std::vector<std::size_t> cuts = word_boundaries(chars);   // 0, ..., chars.size()
//   bool word = has_alphabetic_or_numeric(std::u32string_view(chars).substr(a, b - a));
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace taliven {

// Every word boundary position, ascending, including 0 and the text's length (none for an empty text).
std::vector<std::size_t> word_boundaries(std::u32string_view text);

bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
bool has_alphabetic_or_numeric(std::u32string_view text);

}  // namespace taliven
