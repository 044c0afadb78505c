// Value rules, failure templates and the object/array walk shared by every record reader. The records and
// their field tables are elsewhere (request_records.cpp, synthesis_records.cpp, settings_reader.cpp).
#include "records/record_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "application/json_writer.h"

namespace taliven {

namespace {

void append_escaped(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
}

// The wording depends on the number of choices: one gives "expected `a`", two give "`a` or `b`",
// and more give "one of `a`, `b`, `c`", in table order.
std::string unknown_variant(std::string_view met, std::span<const char* const> texts) {
  std::string out = "unknown variant `";
  out += met;
  out += "`, expected ";
  if (texts.size() == 1) {
    out += "`" + std::string(texts[0]) + "`";
  } else if (texts.size() == 2) {
    out += "`" + std::string(texts[0]) + "` or `" + std::string(texts[1]) + "`";
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out += ", ";
      out += "`" + std::string(texts[i]) + "`";
    }
  }
  return out;
}

std::optional<std::size_t> find_text(std::string_view text, std::span<const char* const> texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (text == texts[i]) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_field(std::string_view key, const RecordShape& shape) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (key == shape.fields[i].key) return i;
  }
  return std::nullopt;
}

// A negative integer is an invalid value, since the kind is right and only the range is wrong; any
// other kind is an invalid type. 300 read as u8 gives "invalid value: integer `300`, expected u8".
// A number written `1.0` is floating and is refused as well.
ReadResult<std::uint64_t> read_unsigned(const JsonValue& value, std::uint64_t max, std::string_view expected) {
  if (value.kind == JsonKind::unsigned_integer) {
    if (value.unsigned_value > max) return read_failure(invalid_value(value, expected));
    return value.unsigned_value;
  }
  if (value.kind == JsonKind::negative_integer) return read_failure(invalid_value(value, expected));
  return read_failure(invalid_type(value, expected));
}

// Names only the first absent required field, in table order rather than text order. Fields with
// another need pass silently, and the visitor is not called for them.
ReadStatus settle_missing(const RecordShape& shape, const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i] && shape.fields[i].need == FieldNeed::required) {
      return read_failure(missing_field(shape.fields[i].key));
    }
  }
  return {};
}

// Walks the members in their stored order, so with several bad members the earliest one is
// reported. `seen` has one slot per table field and is read afterwards by settle_missing.
ReadStatus visit_members(const JsonValue& value, const RecordShape& shape, const FieldVisitor& visit,
                         std::vector<bool>& seen, JsonValue* rest) {
  for (const auto& member : value.members) {
    auto field = find_field(member.key, shape);
    if (!field) {
      // Unknown keys are never an error: they are copied into `rest` when the caller gave one and
      // skipped otherwise. Repeats among them are not checked.
      if (rest != nullptr) rest->members.push_back(member);
      continue;
    }
    // Tested before the visitor runs, so a repeated field never overwrites the first value. Only
    // as_written texts can get here with a repeat, because page order has already collapsed them.
    if (seen[*field]) return read_failure(duplicate_field(member.key));
    seen[*field] = true;
    auto status = visit(*field, member.value);
    if (!status) return status;
  }
  return {};
}

}  // namespace

std::string format_found_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
  // prints as "-0.0".
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";
  // Shortest round-trip digits d1d2...dn and the power of ten of d1, laid out without an exponent.
  auto [digits, exp10] = shortest_digits(std::fabs(value));
  const int length = static_cast<int>(digits.size());
  // For 0.0015 the digits are "15" and exp10 is -3, so two zeros follow the point.
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (exp10 + 1 >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(exp10 + 1 - length), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exp10 + 1));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(exp10 + 1));
  }
  return out;
}

std::string describe_found(const JsonValue& value) {
  switch (value.kind) {
    case JsonKind::null: return "null";
    case JsonKind::boolean: return value.flag ? "boolean `true`" : "boolean `false`";
    case JsonKind::unsigned_integer: return "integer `" + std::to_string(value.unsigned_value) + "`";
    case JsonKind::negative_integer: return "integer `" + std::to_string(value.negative_value) + "`";
    case JsonKind::floating: return "floating point `" + format_found_float(value.float_value) + "`";
    case JsonKind::string: {
      std::string out = "string \"";
      append_escaped(out, value.text);
      out += "\"";
      return out;
    }
    case JsonKind::array: return "sequence";
    case JsonKind::object: return "map";
  }
  return "null";
}

// For a node of the wrong kind; invalid_value is for a node whose kind fits but whose range or
// shape does not.
std::string invalid_type(const JsonValue& found, std::string_view expected) {
  return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const JsonValue& found, std::string_view expected) {
  return "invalid value: " + describe_found(found) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string struct_expectation(const RecordShape& shape) { return std::string("struct ") + shape.name; }

ReadResult<std::string> read_text_value(const JsonValue& value) {
  if (value.kind != JsonKind::string) return read_failure(invalid_type(value, "a string"));
  return value.text;
}

ReadResult<std::optional<std::string>> read_optional_text_value(const JsonValue& value) {
  if (value.kind == JsonKind::null) return std::optional<std::string>();
  if (value.kind != JsonKind::string) return read_failure(invalid_type(value, "a string"));
  return std::optional<std::string>(value.text);
}

ReadResult<bool> read_flag_value(const JsonValue& value) {
  if (value.kind != JsonKind::boolean) return read_failure(invalid_type(value, "a boolean"));
  return value.flag;
}

ReadResult<std::int64_t> read_i64_value(const JsonValue& value) {
  if (value.kind == JsonKind::negative_integer) return value.negative_value;
  if (value.kind == JsonKind::unsigned_integer) {
    // The parser stores non-negative integers as unsigned, so the upper half of that range must be
    // refused before the cast: 9223372036854775808 is an invalid value here. Integers beyond 64
    // bits arrive as floating and fail as an invalid type instead.
    if (value.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return read_failure(invalid_value(value, "i64"));
    }
    return static_cast<std::int64_t>(value.unsigned_value);
  }
  return read_failure(invalid_type(value, "i64"));
}

ReadResult<std::optional<std::int64_t>> read_optional_i64_value(const JsonValue& value) {
  // Null gives an empty optional, which is a success; any other node must pass the plain i64
  // rules.
  if (value.kind == JsonKind::null) return std::optional<std::int64_t>();
  auto read = read_i64_value(value);
  if (!read) return std::unexpected(read.error());
  return std::optional<std::int64_t>(*read);
}

ReadResult<std::uint8_t> read_u8_value(const JsonValue& value) {
  auto read = read_unsigned(value, std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!read) return std::unexpected(read.error());
  // The limit passed above guarantees that the narrowing cast loses nothing; the u16 and u32
  // readers rely on the same check.
  return static_cast<std::uint8_t>(*read);
}

ReadResult<std::uint16_t> read_u16_value(const JsonValue& value) {
  auto read = read_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!read) return std::unexpected(read.error());
  return static_cast<std::uint16_t>(*read);
}

ReadResult<std::uint32_t> read_u32_value(const JsonValue& value) {
  auto read = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!read) return std::unexpected(read.error());
  return static_cast<std::uint32_t>(*read);
}

ReadResult<std::uint64_t> read_usize_value(const JsonValue& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "usize");
}

ReadResult<float> read_f32_value(const JsonValue& value) {
  switch (value.kind) {
    case JsonKind::unsigned_integer: return static_cast<float>(value.unsigned_value);
    case JsonKind::negative_integer: return static_cast<float>(value.negative_value);
    case JsonKind::floating: {
      // From the literal when there is one, so the value is the float nearest to what was written rather than
      // a rounding of a rounding; beyond the float range (or below it) the double's own rounding serves.
      if (!value.text.empty()) {
        float parsed = 0;
        const char* begin = value.text.data();
        const char* end = begin + value.text.size();
        auto res = std::from_chars(begin, end, parsed);
        if (res.ec == std::errc() && res.ptr == end) return parsed;
      }
      return static_cast<float>(value.float_value);
    }
    default: return read_failure(invalid_type(value, "f32"));
  }
}

// Accepts a choice as plain text, "a", or as an object with one member whose value is null, {"a":
// null}. Both give the index in `texts`, so the order of that table must match what the caller
// does with the index.
ReadResult<std::size_t> read_enum_value(const JsonValue& value, std::span<const char* const> texts) {
  if (value.kind == JsonKind::string) {
    auto index = find_text(value.text, texts);
    if (!index) return read_failure(unknown_variant(value.text, texts));
    return *index;
  }
  if (value.kind == JsonKind::object) {
    if (value.members.size() != 1) return read_failure(invalid_value(value, "map with a single key"));
    const JsonMember& only = value.members.front();
    // The key is checked before its value, so an unknown name is reported even when the value is
    // wrong too.
    auto index = find_text(only.key, texts);
    if (!index) return read_failure(unknown_variant(only.key, texts));
    if (only.value.kind != JsonKind::null) return read_failure(invalid_type(only.value, "unit"));
    return *index;
  }
  return read_failure(invalid_type(value, "string or map"));
}

// Reads a record from an object by key or from an array by position. In both forms the visitor
// receives the index into shape.fields, so reordering that table changes the meaning of arrays and
// of the visitor's indexes.
ReadStatus read_record(const JsonValue& value, const RecordShape& shape, const FieldVisitor& visit) {
  const std::size_t count = shape.fields.size();
  if (value.kind == JsonKind::object) {
    std::vector<bool> seen(count, false);
    auto walked = visit_members(value, shape, visit, seen, nullptr);
    if (!walked) return walked;
    return settle_missing(shape, seen);
  }
  if (value.kind == JsonKind::array) {
    for (std::size_t i = 0; i < count; ++i) {
      if (i < value.items.size()) {
        auto status = visit(i, value.items[i]);
        if (!status) return status;
        continue;
      }
      FieldNeed need = shape.fields[i].need;
      // Only these two needs let an array end early. With three required fields and two items, the
      // walk stops at index 2 with "invalid length 2, expected struct ... with 3 elements".
      if (need == FieldNeed::defaulted || need == FieldNeed::optional_end) continue;
      std::string expected = struct_expectation(shape) + " with " + std::to_string(count) +
                             (count == 1 ? " element" : " elements");
      return read_failure(invalid_length(i, expected));
    }
    // Checked after the visits, so a bad value within the known positions is reported ahead of
    // surplus items.
    if (value.items.size() > count) return read_failure(invalid_length(value.items.size(), "fewer elements in array"));
    return {};
  }
  return read_failure(invalid_type(value, struct_expectation(shape)));
}

// The object-only form, for callers that keep unknown members: an array is refused here although
// read_record takes one.
ReadStatus read_record_object(const JsonValue& value, const RecordShape& shape, const FieldVisitor& visit,
                              JsonValue& rest) {
  if (value.kind != JsonKind::object) return read_failure(invalid_type(value, struct_expectation(shape)));
  // Whatever the caller had in `rest` is dropped first, so it ends up as an object holding just
  // the unknown members, in their stored order, and is empty when there are none. After a failure
  // it may hold only part of them.
  rest = JsonValue{};
  rest.kind = JsonKind::object;
  std::vector<bool> seen(shape.fields.size(), false);
  auto walked = visit_members(value, shape, visit, seen, &rest);
  if (!walked) return walked;
  return settle_missing(shape, seen);
}

}  // namespace taliven
