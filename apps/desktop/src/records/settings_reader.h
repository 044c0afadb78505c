// Reading the application settings record from the page's value or from its stored text. The record itself
// is in records.h; its writer is with the other answer writers.
//
//   auto settings = deserialize_app_settings(value);        // missing keys keep their defaults
//   auto stored = app_settings_from_text(value_json);       // text order; a key written twice fails
#pragma once

#include <string_view>

#include "records/record_reader.h"
#include "records/records.h"

namespace taliven {

AppSettings default_app_settings();

ReadResult<AppSettings> deserialize_app_settings(const JsonValue& value);
ReadResult<AppSettings> app_settings_from_text(std::string_view text);

}  // namespace taliven
