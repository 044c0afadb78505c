// Text forms shared by the package's error values: the number formats of the display texts and the pieces of the
// debug form (quoted texts, field lists). Locale-independent; used only inside the package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tessarine::text_form {

// A number with exactly three digits after the decimal point (0.1 -> "0.100").
std::string three_decimals(float value);
// The shortest text that reads back as the same float.
std::string shortest(float value);
std::string decimal(std::uint64_t value);
// "[1, 80, 200]".
std::string integer_list(std::span<const std::uint64_t> values);
// The first `count` characters (UTF-8 code points) of a text, or all of it when shorter.
std::string first_characters(std::string_view text, std::size_t count);

// Debug pieces: a text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);
std::string debug_quoted_path(const std::filesystem::path& path);
// "Name { a: 1, b: 2 }" from already formatted values.
std::string with_fields(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields);
// "Name(value)".
std::string with_value(std::string_view name, const std::string& value);

}  // namespace tessarine::text_form
