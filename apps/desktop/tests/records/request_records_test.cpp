// Reading the page's request records: field rules, enumerations, array forms and the exact failure texts.
#include <gtest/gtest.h>

#include "record_test_support.h"
#include "records/request_records.h"

namespace taliven {
namespace {

using testing::outcome_of;
using testing::page_value;
using testing::ReadCase;

// Whole failure texts are compared, so a change of wording or of checking order shows up here.
// Values are checked first, in the sorted key order of a page object: with title=1, projectType=2
// and locale=3 the report is about 3, because `locale` sorts first. Missing fields come after
// that, in declaration order: an object with just `title` lacks `projectType` and `locale`, and
// `projectType` is named.
TEST(RequestRecords, FailureTextsAndAcceptedForms) {
  // The array form follows declaration order, here projectType, title, locale. An array with two
  // of the three is refused with its length, not with the name of the missing field.
  const auto create = outcome_of(&deserialize_create_project_request);
  // A status may be a text or an object with one key whose value is null. The key is checked
  // before its value, so {"gone":1} reports the unknown variant and not the 1. Matching is exact
  // about case, which is why `Archived` fails.
  const auto status = outcome_of(&deserialize_update_project_status_request);
  // An enumeration of two texts is worded with "or" between them; the longer ones use "expected
  // one of" and a comma-separated list.
  const auto move = outcome_of(&deserialize_move_job_request);
  // `limit` must be an integer from 0 to 65535. A wrong size or sign is an invalid value, while
  // 20.0 is an invalid type even though it is whole. `afterPosition` may be absent or null, but a
  // value of another type is still refused and not treated as absent.
  const auto page = outcome_of(&deserialize_transcript_page_request);
  // `speakerCount` is a u8, so 256 is the first value too large. The recording flag takes true or
  // false; 0 is not converted.
  const auto start = outcome_of(&deserialize_start_stt_session_request);
  // The 64-bit limits are tested here. 9223372036854775808 is one more than an i64 holds, yet it
  // is reported as an integer because the JSON reader can keep it unsigned. `splitIndex` accepts
  // 18446744073709551615, so it must not pass through a signed type.
  const auto split = outcome_of(&deserialize_split_transcript_segment_request);
  // With a single field this is the smallest record, which makes it handy for failures of the
  // record as a whole: null, a number, an empty array or one with too many elements.
  const auto id = outcome_of(&deserialize_id_request);
  // The rule's fields sit in the same object as `id`, not under a key of their own. Such a record
  // has no array form: even an array with a value for each position is refused by type. Failures
  // inside the rule keep their own text, without mention of the outer record.
  const auto update_rule = outcome_of(&deserialize_update_pronunciation_request);
  // `secret` may be null and the keys for region and endpoint may be left out, but `acknowledged`
  // has no default and must be sent.
  const auto credential = outcome_of(&deserialize_provider_credential_request);
  // In the array form an optional field that comes before a required one still holds a position.
  // [5] is therefore one element short, and leaving the first value out has to be written as
  // [null,5].
  const auto history = outcome_of(&deserialize_history_page_request);
  const auto export_tx = outcome_of(&deserialize_export_transcript_request);
  const auto resolve = outcome_of(&deserialize_resolve_audio_export_request);
  // A failure within the nested settings reaches the caller unchanged, so the text does not say
  // that it arose under `settings`.
  const auto save_tts = outcome_of(&deserialize_save_tts_project_settings_request);
  // -9223372036854775809 is one below the smallest i64, so the JSON reader has already made it a
  // float and the message shows the rounded -9223372036854776000.0. 1e3 is refused likewise: its
  // exponent makes it a float although its value is whole.
  const auto bookmark = outcome_of(&deserialize_add_stt_bookmark_request);

  // The rows are independent of each other: a mismatch is recorded with its label and input, and
  // the loop goes on. Inputs are parsed in the page regime, so a row cannot show how a repeated
  // key is refused, since the repeat is gone before the reader runs.
  testing::run_read_cases({
      {"locale missing", create, R"({"projectType":"tts_document","title":"T"})", "missing field `locale`"},
      {"extra key ignored", create, R"({"projectType":"stt_live","title":"T","locale":"en","x":[1,{"y":2}]})", "ok"},
      {"not a record", create, R"("x")", R"(invalid type: string "x", expected struct CreateProjectRequest)"},
      {"number is not a record", id, "5", "invalid type: integer `5`, expected struct IdRequest"},
      {"null is not a record", id, "null", "invalid type: null, expected struct IdRequest"},
      {"smallest wrong key is reported", create, R"({"title":1,"projectType":2,"locale":3})",
       "invalid type: integer `3`, expected a string"},
      {"first missing field in declaration order", create, R"({"title":"T"})", "missing field `projectType`"},
      {"status in other case", status, R"({"id":"p","status":"Archived"})",
       "unknown variant `Archived`, expected one of `active`, `archived`, `trashed`"},
      {"status as single-key map", status, R"({"id":"p","status":{"archived":null}})", "ok"},
      {"unit variant with a value", status, R"({"id":"p","status":{"archived":1}})",
       "invalid type: integer `1`, expected unit"},
      {"unknown key in map before its value", status, R"({"id":"p","status":{"gone":1}})",
       "unknown variant `gone`, expected one of `active`, `archived`, `trashed`"},
      {"map with two keys", status, R"({"id":"p","status":{"active":null,"trashed":null}})",
       "invalid value: map, expected map with a single key"},
      {"empty map", status, R"({"id":"p","status":{}})", "invalid value: map, expected map with a single key"},
      {"enum as number", status, R"({"id":"p","status":2})", "invalid type: integer `2`, expected string or map"},
      {"enum as list", status, R"({"id":"p","status":["active"]})", "invalid type: sequence, expected string or map"},
      {"two-text enumeration", move, R"({"id":"j","direction":"left"})",
       "unknown variant `left`, expected `up` or `down`"},
      {"transcript format", export_tx, R"({"sessionId":"s","format":"doc","suggestedName":"n"})",
       "unknown variant `doc`, expected one of `txt`, `md`, `json`, `srt`, `vtt`"},
      {"conflict choice", resolve, R"({"conflictToken":"t","choice":"Replace"})",
       "unknown variant `Replace`, expected one of `replace`, `keep_both`, `cancel`"},
      {"u16 too large", page, R"({"sessionId":"s","limit":70000})", "invalid value: integer `70000`, expected u16"},
      {"u16 as float", page, R"({"sessionId":"s","limit":20.0})", "invalid type: floating point `20.0`, expected u16"},
      {"u16 negative", page, R"({"sessionId":"s","limit":-1})", "invalid value: integer `-1`, expected u16"},
      {"optional i64 absent", page, R"({"sessionId":"s","limit":20})", "ok"},
      {"optional i64 null", page, R"({"sessionId":"s","afterPosition":null,"limit":20})", "ok"},
      {"optional i64 as text", page, R"({"sessionId":"s","afterPosition":"3","limit":20})",
       R"(invalid type: string "3", expected i64)"},
      {"u8 too large", start,
       R"({"projectId":"p","locale":"en","inputDeviceId":"d","rawRecordingEnabled":false,"speakerCount":256})",
       "invalid value: integer `256`, expected u8"},
      {"flag as number", start,
       R"({"projectId":"p","locale":"en","inputDeviceId":"d","rawRecordingEnabled":0,"speakerCount":2})",
       "invalid type: integer `0`, expected a boolean"},
      {"usize negative", split, R"({"id":"s","splitMs":1,"splitIndex":-1,"expectedRevision":1})",
       "invalid value: integer `-1`, expected usize"},
      {"i64 too large", split, R"({"id":"s","splitMs":9223372036854775808,"splitIndex":0,"expectedRevision":1})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 smallest", split, R"({"id":"s","splitMs":-9223372036854775808,"splitIndex":0,"expectedRevision":1})",
       "ok"},
      {"i64 beyond 64 bits is a float", bookmark, R"({"sessionId":"s","positionMs":-9223372036854775809,"label":""})",
       "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {"i64 with exponent", bookmark, R"({"sessionId":"s","positionMs":1e3,"label":""})",
       "invalid type: floating point `1000.0`, expected i64"},
      {"usize largest", split,
       R"({"id":"s","splitMs":1,"splitIndex":18446744073709551615,"expectedRevision":1})", "ok"},
      {"one-element array", id, R"(["a"])", "ok"},
      {"empty array", id, "[]", "invalid length 0, expected struct IdRequest with 1 element"},
      {"array too long", id, R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {"array element of wrong type", id, "[1]", "invalid type: integer `1`, expected a string"},
      {"array form of several keys", create, R"(["stt_live","T","en"])", "ok"},
      {"short array", create, R"(["stt_live","T"])",
       "invalid length 2, expected struct CreateProjectRequest with 3 elements"},
      {"optional position must be present", history, "[5]",
       "invalid length 1, expected struct HistoryPageRequest with 2 elements"},
      {"optional position as null", history, "[null,5]", "ok"},
      {"embedded rule lacks scope", update_rule, R"({"id":"r","source":"a","replacement":"b","caseSensitive":true})",
       "missing field `scope`"},
      {"embedded rule reads", update_rule,
       R"({"id":"r","source":"a","replacement":"b","scope":"global","caseSensitive":true,"other":1})", "ok"},
      {"embedded rule type failure unchanged", update_rule,
       R"({"id":"r","source":"a","replacement":"b","scope":"global","caseSensitive":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {"rule update lacks id", update_rule, R"({"source":"a","replacement":"b","scope":"global","caseSensitive":true})",
       "missing field `id`"},
      {"rule update as array", update_rule, R"(["r","a","b","global",null,null,null,true])",
       "invalid type: sequence, expected struct UpdatePronunciationRequest"},
      {"credential optionals", credential, R"({"provider":"azure","credential":"k","secret":null,"acknowledged":true})",
       "ok"},
      {"credential without acknowledgement", credential, R"({"provider":"azure","credential":"k"})",
       "missing field `acknowledged`"},
      {"nested settings failure unchanged", save_tts, R"({"projectId":"p","text":"t","settings":{}})",
       "missing field `engineId`"},
      {"nested settings as text", save_tts, R"({"projectId":"p","text":"t","settings":"x"})",
       R"(invalid type: string "x", expected struct TtsProjectSettings)"},
  });
}

TEST(RequestRecords, ValuesComeThroughTheirFields) {
  auto credential = deserialize_provider_credential_request(page_value(
      R"({"provider":"amazon","credential":"AK","secret":null,"region":"eu-west-1","acknowledged":true})"));
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->provider, "amazon");
  // A null in the input and a key that was not sent, as for `endpoint` below, end in the same
  // empty optional.
  EXPECT_FALSE(credential->secret.has_value());
  EXPECT_EQ(credential->region, "eu-west-1");
  EXPECT_FALSE(credential->endpoint.has_value());
  EXPECT_TRUE(credential->acknowledged);

  // A key the page sent twice has kept its last value.
  auto id = deserialize_id_request(page_value(R"({"id":"first","id":"last"})"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->id, "last");

  // The array form and the single-key map form combine: the second position holds the status,
  // written here as a map with null.
  auto status = deserialize_update_project_status_request(page_value(R"(["p",{"trashed":null}])"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, ProjectStatus::trashed);

  // 65535 is the largest u16, the last value before the refusal that the table above shows for
  // 70000.
  auto page = deserialize_transcript_page_request(page_value(R"({"sessionId":"s","limit":65535})"));
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->after_position.has_value());
  EXPECT_EQ(page->limit, 65535);

  // One flat object fills two levels: `id` goes to the outer record and the remaining keys to its
  // embedded rule. The two adjacent literals join into a single JSON text.
  auto rule = deserialize_update_pronunciation_request(page_value(
      R"({"id":"r","source":"Taliven","replacement":"ta lee ven","scope":"project","projectId":"p",)"
      R"("locale":null,"caseSensitive":false})"));
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->id, "r");
  EXPECT_EQ(rule->rule.source, "Taliven");
  EXPECT_EQ(rule->rule.replacement, "ta lee ven");
  EXPECT_EQ(rule->rule.project_id, "p");
  // `locale` was sent as null, which reads as no value and not as an empty text.
  EXPECT_FALSE(rule->rule.locale.has_value());
}

}  // namespace
}  // namespace taliven
