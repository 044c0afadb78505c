// Unicode text helpers for synthesis text preparation: scalar values from UTF-8 and back, the word
// boundaries of Unicode Standard Annex #29 (from generated tables and our own rule machine), and the
// Alphabetic, Numeric and White_Space properties.
//
//   std::u32string chars = decode_utf8(text);
//   std::vector<std::size_t> cuts = word_boundaries(chars);   // 0, ..., chars.size()
//   bool word = has_alphabetic_or_numeric(std::u32string_view(chars).substr(a, b - a));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace taliven {

// Scalar values of a UTF-8 text; an ill-formed byte becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);
// Scalar values in a UTF-8 text (an ill-formed byte counts as one).
std::size_t count_scalars(std::string_view text);

// Every word boundary position, ascending, including 0 and the text's length (none for an empty text).
std::vector<std::size_t> word_boundaries(std::u32string_view text);

bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
// The White_Space property.
bool is_white_space(char32_t c);
bool has_alphabetic_or_numeric(std::u32string_view text);
std::u32string_view trim_white_space(std::u32string_view text);
bool is_all_white_space(std::u32string_view text);

}  // namespace taliven
