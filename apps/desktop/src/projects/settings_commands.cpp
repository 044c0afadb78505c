// save_settings: reads the page's AppSettings (missing keys take their defaults), checks the allowed values
// and replaces the stored record. Reading the stored record back is load_settings in the database module.
#include "projects/settings_commands.h"

#include <string_view>

#include "application/app_state.h"
#include "application/ids.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "records/answer_records.h"
#include "records/command_argument.h"
#include "records/settings_reader.h"

namespace taliven {

namespace {

// A save that could not be stored, in the page's words.
constexpr const char* kMessageSettingsSaveFailed = "error.settingsSaveFailed";

// The interface languages of the page.
constexpr std::string_view kLocales[] = {"en", "zh-CN", "ms-MY"};
constexpr std::string_view kThemes[] = {"system", "light", "dark"};
// Ten years: the longest retention period offered.
constexpr std::int64_t kMaxRetentionDays = 3650;
// Recovery data is kept at most a year.
constexpr std::int64_t kMaxRecoveryRetentionDays = 365;

template <std::size_t N>
bool one_of(const std::string& value, const std::string_view (&allowed)[N]) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

bool in_days(std::int64_t value, std::int64_t most) { return value >= 1 && value <= most; }

Status save_settings(AppState& state, const AppSettings& settings) {
  if (auto ok = validate_app_settings(settings); !ok) return ok;
  // The writer cannot fail on a record, so "settings_serialize_failed" has no way to arise here.
  std::string json = to_json(settings);
  if (state.database == nullptr) return fail(database_error());
  auto lock = lock_database(*state.database);
  if (!lock) return fail(lock.error());
  auto stored = (*lock)->execute(
      "INSERT INTO app_settings(key, value_json, updated_at) VALUES ('main', ?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at",
      {json, now_ms()});
  if (!stored) return fail(stored.error());
  return {};
}

}  // namespace

Status validate_app_settings(const AppSettings& s) {
  bool valid = one_of(s.locale, kLocales) && one_of(s.theme, kThemes) &&
               in_days(s.history_retention_days, kMaxRetentionDays) &&
               in_days(s.logs_retention_days, kMaxRetentionDays) &&
               in_days(s.raw_recordings_retention_days, kMaxRetentionDays) &&
               in_days(s.recovery_retention_days, kMaxRecoveryRetentionDays) &&
               in_days(s.generated_audio_retention_days, kMaxRetentionDays) &&
               in_days(s.cache_retention_days, kMaxRetentionDays);
  if (!valid) return fail(validation_error("settings"));
  return {};
}

void save_settings_command(Invoke invoke) {
  auto request = read_argument(request_argument("save_settings", invoke.arguments), &deserialize_app_settings);
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg("save_settings", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  auto saved = save_settings(**state, *request);
  if (!saved) return answer_app_error(invoke, generic_in_words(saved.error(), kMessageSettingsSaveFailed));
  answer_null(invoke);
}

}  // namespace taliven
