// The JSON text writer and the shortest-form float formatting it shares with other writers.
#include "application/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace taliven {

namespace {

// Turns values into JSON text in one output string, with no document tree in between. Each value
// first passes before_value, which consults the stack of open containers and the pending-key flag
// to decide on comma and indentation. Floats are reduced to shortest digits and a power of ten,
// then laid out as plain or exponent text. Callers must balance begin and end calls and write one
// value after each key, since nothing here checks the nesting.
template <typename F>
ShortestDigits shortest_digits_of(F value) {
  char buf[64];
  // Without a precision argument to_chars picks the fewest digits that read back to the same F:
  // 0.0125 becomes "1.25e-02", which splits into digits "125" and exponent -2.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e_pos = sci.find('e');
  ShortestDigits out;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') out.digits.push_back(c);
  }
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars rejects a leading plus sign and would leave exp10 at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), out.exp10);
  return out;
}

}  // namespace

ShortestDigits shortest_digits(float value) { return shortest_digits_of(value); }
ShortestDigits shortest_digits(double value) { return shortest_digits_of(value); }

namespace {

// Lays out the shortest digits of a finite value: plain decimals for moderate magnitudes, otherwise d.ddde-N
// with no plus sign and no padding. max_kk is where plain decimals stop.
template <typename F>
std::string format_shortest(F value, int max_kk) {
  std::string out;
  // signbit also sees negative zero, which therefore comes out as "-0.0".
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out += "0.0";
    return out;
  }
  auto [digits, exp10] = shortest_digits(std::fabs(value));
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= value < 10^kk
  // A k of zero or more means the digits end at or before the decimal point, and k zeros fill the
  // gap: 1500 has digits "15", kk 4 and k 2, giving "1500.0".
  const int k = kk - length;
  if (k >= 0 && kk <= max_kk) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_kk) {
    // The point falls inside the digits: 12.5 has "125" and kk 2, giving "12" and "5".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    // 0.0125 has kk -1, so one zero precedes "125". The smallest plain form has kk -5, as in
    // 0.00000123; 1e-7 has kk -6 and takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

// The limit counts digits before the point: 1e12f has kk 13 and stays plain, while 1e13f becomes
// "1e13".
std::string format_f32(float value) { return format_shortest(value, 13); }
std::string format_f64(double value) { return format_shortest(value, 16); }

void append_json_string(std::string& out, std::string_view value) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (char ch : value) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fall under the 0x20
    // test; as unsigned they are copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void JsonWriter::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
  // The key has already written the comma and indentation for this member, so its value adds
  // neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (style_ == JsonStyle::indented) newline_indent(levels_.size());
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back({});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // Read before the pop, which destroys the level. An empty container closes on the same line as
  // "{}", and a container must be open here.
  bool was_empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == JsonStyle::indented && !was_empty) newline_indent(levels_.size());
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({});
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  bool was_empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == JsonStyle::indented && !was_empty) newline_indent(levels_.size());
  out_.push_back(']');
  return *this;
}

// The key takes the separator in its value's place, then sets the flag that makes the next
// before_value skip it.
JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += style_ == JsonStyle::indented ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
  return *this;
}

JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& value) {
  return value ? string(*value) : null();
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::i64(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::u64(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::optional_i64(const std::optional<std::int64_t>& value) {
  return value ? i64(*value) : null();
}

JsonWriter& JsonWriter::f32(float value) {
  // This test comes before before_value because null() calls it itself; a second call would add a
  // stray comma inside an array.
  if (!std::isfinite(value)) return null();
  before_value();
  out_ += format_f32(value);
  return *this;
}

JsonWriter& JsonWriter::f64(double value) {
  if (!std::isfinite(value)) return null();
  before_value();
  out_ += format_f64(value);
  return *this;
}

JsonWriter& JsonWriter::string_list(const std::vector<std::string>& values) {
  begin_array();
  for (const auto& v : values) string(v);
  return end_array();
}

JsonWriter& JsonWriter::string_map(const std::map<std::string, std::string>& values) {
  begin_object();
  for (const auto& [k, v] : values) key(k).string(v);
  return end_object();
}

// The text is neither checked nor re-indented, so it must be exactly one complete JSON value.
JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace taliven
