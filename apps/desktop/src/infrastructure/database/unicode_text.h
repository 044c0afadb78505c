// Unicode rules the repositories apply to stored texts: validity, lengths in scalar values, trimming by
// the White_Space property and full lower-casing. Private to the database module; backed by ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace taliven::unicode_text {

// Well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);
// Unicode scalar values; an ill-formed byte sequence counts as one.
std::size_t count_scalars(std::string_view text);
// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);
// Full lower-case mapping (root locale, context such as a final sigma included).
std::string to_lower(std::string_view text);
// Byte offset of the scalar value with the given index (the text's size when index reaches the end).
std::size_t scalar_offset(std::string_view text, std::size_t index);
// Byte length of the scalar value starting at offset (1 for an ill-formed byte).
std::size_t scalar_length_at(std::string_view text, std::size_t offset);

}  // namespace taliven::unicode_text
