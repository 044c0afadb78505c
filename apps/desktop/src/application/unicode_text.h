// UTF-8 and white-space helpers shared by every part that handles the user's text: scalar values from UTF-8
// and back, validity, lengths and offsets counted in scalar values, and trimming by the White_Space property.
//
//   std::u32string chars = decode_utf8(text);           // an ill-formed byte becomes U+FFFD
//   std::string_view title = trim_white_space(raw);     // same bytes, White_Space trimmed at both ends
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace taliven {

// Appends the UTF-8 bytes of a Unicode scalar value (the caller has refused surrogates and values past U+10FFFF).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Bytes of a Unicode scalar value in UTF-8.
inline std::size_t utf8_length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);
// Scalar values of a UTF-8 text; an ill-formed byte becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);
// Scalar values in a UTF-8 text (an ill-formed byte counts as one).
std::size_t count_scalars(std::string_view text);
// Byte offset of the scalar value with the given index (the text's size when index reaches the end).
std::size_t scalar_offset(std::string_view text, std::size_t index);
// Byte length of the scalar value starting at offset (1 for an ill-formed byte).
std::size_t scalar_length_at(std::string_view text, std::size_t offset);

// The White_Space property.
bool is_white_space(char32_t c);
// The text without leading and trailing White_Space characters.
std::u32string_view trim_white_space(std::u32string_view text);
std::string_view trim_white_space(std::string_view text);
bool is_all_white_space(std::u32string_view text);

// True when the UTF-8 text holds a control character: C0 (U+0000-U+001F), DEL or C1 (U+0080-U+009F).
bool has_control_character(std::string_view text);

// True when the UTF-8 text holds a character that breaks or reorders the line it is shown on without being
// seen: the line and paragraph separators (U+2028, U+2029) and the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069).
bool has_line_break_or_bidi_control(std::string_view text);

}  // namespace taliven
