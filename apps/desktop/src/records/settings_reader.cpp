// The field table and reader of the application settings; ranges allowed when saving are checked by the
// save command, not here.
#include "records/settings_reader.h"

namespace taliven {

namespace {

// Every field has a default, so a short array (or a missing key) keeps the rest at their defaults.
constexpr RecordField kSettingsFields[] = {
    {"locale", FieldNeed::defaulted},
    {"theme", FieldNeed::defaulted},
    {"rawRecordingEnabled", FieldNeed::defaulted},
    {"historyRetentionDays", FieldNeed::defaulted},
    {"logsRetentionDays", FieldNeed::defaulted},
    {"rawRecordingsRetentionDays", FieldNeed::defaulted},
    {"recoveryRetentionDays", FieldNeed::defaulted},
    {"generatedAudioRetentionDays", FieldNeed::defaulted},
    {"cacheRetentionDays", FieldNeed::defaulted},
};
constexpr RecordShape kSettingsShape{"AppSettings", kSettingsFields};

}  // namespace

AppSettings default_app_settings() { return AppSettings{}; }

ReadResult<AppSettings> deserialize_app_settings(const JsonValue& value) {
  AppSettings out = default_app_settings();
  auto status = read_record(value, kSettingsShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field + 1) {
      case 1: return assign(out.locale, read_text_value(v));
      case 2: return assign(out.theme, read_text_value(v));
      case 3: return assign(out.raw_recording_enabled, read_flag_value(v));
      case 4: return assign(out.history_retention_days, read_i64_value(v));
      case 5: return assign(out.logs_retention_days, read_i64_value(v));
      case 6: return assign(out.raw_recordings_retention_days, read_i64_value(v));
      case 7: return assign(out.recovery_retention_days, read_i64_value(v));
      case 8: return assign(out.generated_audio_retention_days, read_i64_value(v));
      default: return assign(out.cache_retention_days, read_i64_value(v));
    }
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return out;
}

ReadResult<AppSettings> app_settings_from_text(std::string_view text) {
  auto parsed = parse_json(text, JsonKeyOrder::as_written);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return deserialize_app_settings(*parsed);
}

}  // namespace taliven
