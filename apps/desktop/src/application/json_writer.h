// JSON text writer for the records the core answers with, stores and exports.
//
// Keys come out exactly in the order they are written (records have a fixed key order), every value is
// written by the caller (absent values as null), and 32-bit floats keep their own shortest form.
//
//   JsonWriter w;                       // compact; JsonWriter(JsonStyle::indented) for files people read
//   w.begin_object();
//   w.key("id").string(id);
//   w.key("rate").f32(1.0f);           // 1.0
//   w.end_object();
//   std::string text = w.take();
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taliven {

enum class JsonStyle { compact, indented };

class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::compact) : style_(style) {}

  // structure
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  // values
  JsonWriter& string(std::string_view value);
  JsonWriter& optional_string(const std::optional<std::string>& value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& i64(std::int64_t value);
  JsonWriter& u64(std::uint64_t value);
  JsonWriter& optional_i64(const std::optional<std::int64_t>& value);
  JsonWriter& f32(float value);  // null when not finite
  JsonWriter& f64(double value);  // null when not finite
  JsonWriter& string_list(const std::vector<std::string>& values);
  JsonWriter& string_map(const std::map<std::string, std::string>& values);  // keys in byte order
  // An already written JSON value (another record's writer output), inserted as it is.
  JsonWriter& raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Level {
    bool empty = true;
  };
  void before_value();
  void newline_indent(std::size_t depth);

  JsonStyle style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// The shortest decimal text that reads back to the same float, always with a fraction or an exponent:
// 1 -> "1.0", 0.1 -> "0.1", 1e-7 -> "1e-7", 16777217 -> "16777216.0". The caller handles non-finite values.
std::string format_f32(float value);
// The same rule for 64-bit doubles.
std::string format_f64(double value);

// The shortest round-trip digits of a finite, non-zero magnitude and the power of ten of the first digit:
// 0.0125 -> {"125", -2}. Other layouts of a number (the reader's found forms) start from these.
struct ShortestDigits {
  std::string digits;
  int exp10 = 0;
};
ShortestDigits shortest_digits(float value);
ShortestDigits shortest_digits(double value);

// Appends value as a JSON string literal (quotes, reverse solidus and control characters escaped).
void append_json_string(std::string& out, std::string_view value);

}  // namespace taliven
