// Number and debug text forms of the error values; no error texts live here.
#include "text_form.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace tessarine::text_form {

std::string three_decimals(float value) {
  std::array<char, 64> buffer{};
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), static_cast<double>(value),
                              std::chars_format::fixed, 3);
  if (result.ec != std::errc{}) return "?";  // only for magnitudes beyond the buffer, which f32 cannot reach
  return std::string(buffer.data(), result.ptr);
}

std::string shortest(float value) {
  std::array<char, 64> buffer{};
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

std::string integer_list(std::span<const std::uint64_t> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  out += "]";
  return out;
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (continuation) continue;
    if (seen == count) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += "\"";
  return out;
}

std::string debug_quoted_path(const std::filesystem::path& path) { return debug_quoted(path.string()); }

std::string with_fields(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [field, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out += field;
    out += ": ";
    out += value;
  }
  out += " }";
  return out;
}

std::string with_value(std::string_view name, const std::string& value) {
  std::string out(name);
  out += "(";
  out += value;
  out += ")";
  return out;
}

}  // namespace tessarine::text_form
