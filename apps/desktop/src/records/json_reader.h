// A strict JSON text reader producing a small value tree that keeps object members as the caller needs them.
//
//   auto page = parse_json(body, JsonKeyOrder::page);          // keys ascending, a repeated key keeps its last value
//   auto stored = parse_json(payload, JsonKeyOrder::as_written);  // keys in text order, repeats kept for the reader
//   if (!stored) report(stored.error());                        // a short text naming the fault and its byte offset
//
// Record readers (synthesis_records.h, request_records.h, settings_reader.h) take the resulting JsonValue.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace taliven {

// Deepest nesting of arrays and objects accepted; records nest four levels, so this only stops hostile input.
inline constexpr std::size_t kMaxJsonDepth = 128;

enum class JsonKind : std::uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

// Page objects come sorted with repeats collapsed; stored texts keep the order (and any repeat) of the text.
enum class JsonKeyOrder : std::uint8_t { page, as_written };

struct JsonMember;

struct JsonValue {
  JsonKind kind = JsonKind::null;
  bool flag = false;
  std::uint64_t unsigned_value = 0;  // unsigned_integer
  std::int64_t negative_value = 0;   // negative_integer (always below zero)
  double float_value = 0;            // floating
  std::string text;                  // a string's value; a floating number's literal when read from text
  std::vector<JsonValue> items;      // array
  std::vector<JsonMember> members;   // object

  bool is_object() const { return kind == JsonKind::object; }
  bool is_array() const { return kind == JsonKind::array; }
  // The member with this key (the last one when the key repeats), or null.
  const JsonValue* find(std::string_view key) const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

template <typename T>
using JsonResult = std::expected<T, std::string>;

// Whole-text reading: one value, surrounding white space, nothing else; UTF-8 checked; numbers beyond the
// 64-bit float range refused.
JsonResult<JsonValue> parse_json(std::string_view text, JsonKeyOrder order);

}  // namespace taliven
