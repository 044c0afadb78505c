// The shared rules by which every request and stored record is read from a JsonValue: the value rules
// (text, flag, integers of each width, f32, enumerations) with their failure texts, and the walk over a
// record's object or array form. The records themselves live in request_records.h, synthesis_records.h and
// settings_reader.h.
//
//   static constexpr RecordField kFields[] = {{"id", FieldNeed::required}};
//   RecordShape shape{"IdRequest", kFields};
//   auto done = read_record(value, shape, [&](std::size_t field, const JsonValue& v) { ... return ok; });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/json_reader.h"

namespace taliven {

// A record read, or the one failure text that ends it.
template <typename T>
using ReadResult = std::expected<T, std::string>;
using ReadStatus = std::expected<void, std::string>;

inline std::unexpected<std::string> read_failure(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// ---- found values and failure templates ----

// "null", "boolean `true`", "integer `-3`", "floating point `2.0`", "string \"a\"", "sequence", "map".
std::string describe_found(const JsonValue& value);
std::string invalid_type(const JsonValue& found, std::string_view expected);
std::string invalid_value(const JsonValue& found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view expected);
// The found form of a floating number: its shortest round-trip digits, written without an exponent, with ".0"
// added when the value is whole.
std::string format_found_float(double value);

// ---- value rules ----

ReadResult<std::string> read_text_value(const JsonValue& value);
ReadResult<std::optional<std::string>> read_optional_text_value(const JsonValue& value);
ReadResult<bool> read_flag_value(const JsonValue& value);
ReadResult<std::int64_t> read_i64_value(const JsonValue& value);
ReadResult<std::optional<std::int64_t>> read_optional_i64_value(const JsonValue& value);
ReadResult<std::uint8_t> read_u8_value(const JsonValue& value);
ReadResult<std::uint16_t> read_u16_value(const JsonValue& value);
ReadResult<std::uint32_t> read_u32_value(const JsonValue& value);
// u64 positions and sizes; their expectation text is "usize".
ReadResult<std::uint64_t> read_usize_value(const JsonValue& value);
// Any number, rounded to the nearest 32-bit float; beyond the 32-bit range it becomes infinite.
ReadResult<float> read_f32_value(const JsonValue& value);

// An enumeration given by its texts in declaration order: a string, or an object with that single key and
// null as its value. Returns the index of the text.
ReadResult<std::size_t> read_enum_value(const JsonValue& value, std::span<const char* const> texts);

// ---- records ----

enum class FieldNeed : std::uint8_t {
  required,      // a missing key fails; every array position must be present
  defaulted,     // a missing key keeps the record's default; may be left off the end of an array
  optional_end,  // an optional value: absent when missing; may be left off the end of an array
  optional_inner,  // an optional value: absent when missing; its array position must be present
};

struct RecordField {
  const char* key;
  FieldNeed need;
};

struct RecordShape {
  const char* name;  // the record's name as failure texts give it, e.g. "SynthesisRequest"
  std::span<const RecordField> fields;
};

// Reads one field's value; field is its index in the shape.
using FieldVisitor = std::function<ReadStatus(std::size_t field, const JsonValue& value)>;

// Object form (keys matched exactly, others skipped, a repeated field refused) or array form (values by
// position), then the fields that were not met are settled.
ReadStatus read_record(const JsonValue& value, const RecordShape& shape, const FieldVisitor& visit);

// Object form only, for a record whose leftover keys are read by an embedded record: keys of the shape are
// visited and settled, every other member is copied, in order, into the object rest. An array fails with the
// invalid-type text naming "sequence".
ReadStatus read_record_object(const JsonValue& value, const RecordShape& shape, const FieldVisitor& visit,
                              JsonValue& rest);

// "struct Name"
std::string struct_expectation(const RecordShape& shape);

// Stores a value rule's result into a record's field, or passes its failure on.
template <typename Field, typename Read>
ReadStatus assign(Field& field, ReadResult<Read> read) {
  if (!read) return read_failure(std::move(read.error()));
  field = std::move(*read);
  return {};
}

}  // namespace taliven
