// Reading the application settings from the page and from the stored text.
#include <gtest/gtest.h>

#include "record_test_support.h"
#include "records/answer_records.h"
#include "records/settings_reader.h"

namespace taliven {
namespace {

using testing::page_value;

// Missing fields are no failure in this record, so an empty object and an empty array both read. A
// null is not the same as a missing key: it is refused for the recording switch. The reader checks
// types but not sensible periods, which is why -4 days reads. The array form has nine positions,
// so ten elements are too many.
TEST(SettingsReader, FailureTextsAndAcceptedForms) {
  testing::run_read_cases({
      {"empty object", testing::outcome_of(&deserialize_app_settings), "{}", "ok"},
      {"unknown key", testing::outcome_of(&deserialize_app_settings), R"({"fontSize":12})", "ok"},
      {"period as float", testing::outcome_of(&deserialize_app_settings), R"({"logsRetentionDays":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {"period beyond i64", testing::outcome_of(&deserialize_app_settings),
       R"({"cacheRetentionDays":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"negative period reads", testing::outcome_of(&deserialize_app_settings), R"({"historyRetentionDays":-4})",
       "ok"},
      {"locale not text", testing::outcome_of(&deserialize_app_settings), R"({"locale":1})",
       "invalid type: integer `1`, expected a string"},
      {"switch not a flag", testing::outcome_of(&deserialize_app_settings), R"({"rawRecordingEnabled":null})",
       "invalid type: null, expected a boolean"},
      {"not a record", testing::outcome_of(&deserialize_app_settings), "true",
       "invalid type: boolean `true`, expected struct AppSettings"},
      {"short array", testing::outcome_of(&deserialize_app_settings), R"(["ms-MY","dark",true])", "ok"},
      {"empty array", testing::outcome_of(&deserialize_app_settings), "[]", "ok"},
      {"array too long", testing::outcome_of(&deserialize_app_settings),
       R"(["en","dark",true,1,2,3,4,5,6,7])", "invalid length 10, expected fewer elements in array"},
  });
}

TEST(SettingsReader, MissingFieldsKeepTheirDefaults) {
  // Positions follow the field order: locale, theme, recording switch, history period. The five
  // periods after them are not given and must come from the defaults.
  auto read = deserialize_app_settings(page_value(R"(["ms-MY","dark",true,7])"));
  ASSERT_TRUE(read);
  AppSettings expected = default_app_settings();
  expected.locale = "ms-MY";
  expected.theme = "dark";
  expected.raw_recording_enabled = true;
  expected.history_retention_days = 7;
  // Comparing the whole record also catches a value that landed in a neighbouring field.
  EXPECT_EQ(*read, expected);

  // The comparison above takes its expected values from default_app_settings itself and would not
  // notice a changed default. The literals from here on fix the values.
  const AppSettings defaults = default_app_settings();
  EXPECT_EQ(defaults.locale, "en");
  EXPECT_EQ(defaults.theme, "system");
  EXPECT_FALSE(defaults.raw_recording_enabled);
  // Six periods of the same type are easy to swap, so they are compared as one list in a set
  // order.
  EXPECT_EQ((std::vector<std::int64_t>{defaults.history_retention_days, defaults.logs_retention_days,
                                       defaults.raw_recordings_retention_days, defaults.recovery_retention_days,
                                       defaults.generated_audio_retention_days, defaults.cache_retention_days}),
            (std::vector<std::int64_t>{90, 30, 90, 14, 90, 30}));
}

TEST(SettingsReader, StoredTextRefusesARepeatAndRoundTrips) {
  // Text is read with its repeats still visible, so a second `theme` is refused even though each
  // value is valid alone.
  EXPECT_EQ(app_settings_from_text(R"({"theme":"dark","theme":"light"})").error(), "duplicate field `theme`");
  // The same text as a page value has already lost the first `theme` when the reader sees it, so
  // the read succeeds with the last one.
  auto page = deserialize_app_settings(page_value(R"({"theme":"dark","theme":"light"})"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->theme, "light");

  AppSettings settings;
  settings.locale = "zh-CN";
  settings.theme = "light";
  settings.raw_recording_enabled = true;
  settings.history_retention_days = 3650;
  settings.logs_retention_days = 1;
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal, and
  // the minus sign would be applied only after that.
  settings.raw_recordings_retention_days = -9223372036854775807 - 1;
  settings.recovery_retention_days = 365;
  settings.generated_audio_retention_days = 9223372036854775807;
  settings.cache_retention_days = 0;
  // The periods include both ends of i64. A writer or reader that went through a double would
  // change 9223372036854775807 and fail here.
  EXPECT_EQ(app_settings_from_text(to_json(settings)), settings);
}

}  // namespace
}  // namespace taliven
