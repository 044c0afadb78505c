// save_document and save_tts_project_settings. Neither writes a history event nor sends an event; every
// failure leaves the stored document and settings block as they were.
#include "projects/document_commands.h"

#include <string_view>

#include "application/app_state.h"
#include "application/ids.h"
#include "application/paths.h"
#include "application/unicode_text.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "records/command_argument.h"
#include "records/request_records.h"
#include "speech/text_preparation.h"

namespace taliven {

namespace {

// Byte limits of the stored settings' texts.
constexpr std::size_t kMaxEngineIdBytes = 256;
// The voice id has only this upper limit, since check_tts_settings lets an empty one through but
// refuses an empty engine id.
constexpr std::size_t kMaxVoiceIdBytes = 256;
constexpr std::size_t kMaxLocaleFilterBytes = 35;
constexpr std::size_t kMaxSettingsStyleBytes = 64;
constexpr std::size_t kMaxSettingsVoiceEffectBytes = 64;
// The say-as kinds the settings may hold, exact case.
constexpr std::string_view kSayAsKinds[] = {"digits", "cardinal", "ordinal", "date", "characters", "telephone"};
// A check request is never synthesised; its locale only has to be a valid one.
constexpr const char* kCheckLocale = "en-US";

// Writes the document and the project's new timestamp in one transaction, so neither is kept
// without the other.
Status save_document(AppState& state, const SaveDocumentRequest& request) {
  // Both texts are counted in scalar values, not bytes, so a three-byte character costs one.
  // Exactly 1,000,000 passes and 1,000,001 is refused, before any lock is taken.
  if (count_scalars(request.original_text) > kMaxDocumentChars) return fail(validation_error("document"));
  if (count_scalars(request.normalized_text) > kMaxDocumentChars) return fail(validation_error("document"));
  if (state.database == nullptr) return fail(database_error());
  const std::string id = new_uuid_v4();
  // One reading of the clock serves both statements, so the document and its project carry the
  // same updated_at.
  const std::int64_t now = now_ms();

  // Declared before the transaction and so destroyed after it: on an early return the transaction
  // ends while the lock is still held. Keep this order.
  auto lock = lock_database(*state.database);
  if (!lock) return fail(lock.error());
  Connection& conn = **lock;
  auto transaction = begin_transaction(conn);
  if (!transaction) return fail(transaction.error());
  // A later save keeps the row's id and its first original text; only the current text and revision move.
  auto saved = conn.execute(
      "INSERT INTO documents(id, project_id, original_text, normalized_text, updated_at) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(project_id) DO UPDATE SET normalized_text = excluded.normalized_text, "
      "revision = documents.revision + 1, updated_at = excluded.updated_at",
      {id, request.project_id, request.original_text, request.normalized_text, now});
  if (!saved) return fail(saved.error());
  // Only an active project takes a save; an archived or trashed one matches no row here.
  auto touched = execute_one_row(conn, "UPDATE projects SET updated_at = ?1 WHERE id = ?2 AND status = 'active'",
                                 {now, request.project_id}, "project");
  if (!touched) return fail(touched.error());  // the transaction rolls the document back
  return commit_transaction(*transaction);
}

// The comparison is exact, so "Digits" or an empty string is refused.
bool is_say_as_kind(const std::string& value) {
  for (std::string_view kind : kSayAsKinds) {
    if (value == kind) return true;
  }
  return false;
}

// An absent value passes, and the limit is inclusive and in bytes: against 64, a style of 22
// three-byte characters is 66 bytes and fails.
bool within_bytes(const std::optional<std::string>& value, std::size_t most) {
  return !value || value->size() <= most;
}

// Covers the text, the ids and the names; rate, pitch and the other controls are left to
// validate_tts_controls. Every failure here gives the one field "tts_settings", whichever value
// caused it.
Status check_tts_settings(const SaveTtsProjectSettingsRequest& request) {
  const TtsProjectSettings& s = request.settings;
  bool valid = !is_all_white_space(decode_utf8(request.text)) && !s.engine_id.empty() &&
               s.engine_id.size() <= kMaxEngineIdBytes && s.voice_id.size() <= kMaxVoiceIdBytes &&
               s.locale_filter.size() <= kMaxLocaleFilterBytes && is_say_as_kind(s.say_as) &&
               within_bytes(s.style, kMaxSettingsStyleBytes) &&
               within_bytes(s.voice_effect, kMaxSettingsVoiceEffectBytes);
  if (!valid) return fail(validation_error("tts_settings"));
  return {};
}

// The settings as a request that is only checked, never queued; the settings keep volume as a percentage.
SynthesisRequest check_request(const SaveTtsProjectSettingsRequest& request) {
  // say_as and locale_filter are not carried over, so check_tts_settings is where they are tested.
  const TtsProjectSettings& s = request.settings;
  SynthesisRequest check;
  check.project_id = request.project_id;
  check.text = request.text;
  check.voice_id = s.voice_id;
  check.engine_id = s.engine_id;
  check.cloud_acknowledged = false;
  check.locale = kCheckLocale;
  check.selection_mode = SelectionMode::entire_document;
  check.rate = s.rate;
  check.pitch = s.pitch;
  // A stored 80 becomes 0.8; the float divisor keeps the fraction.
  check.volume = s.volume / 100.0f;
  check.word_pause_ms = s.word_pause_ms;
  check.output_format = AudioFormat::wav;
  check.style = s.style;
  check.style_degree = s.style_degree;
  check.emphasis = s.emphasis;
  check.voice_effect = s.voice_effect;
  check.text_effects = s.text_effects;
  return check;
}

// All validation comes before the database test, so a bad request gets its validation error even
// when no database is open.
Status save_tts_project_settings(AppState& state, const SaveTtsProjectSettingsRequest& request) {
  if (auto ok = validate_identifier(request.project_id); !ok) return ok;
  if (auto ok = check_tts_settings(request); !ok) return ok;
  if (auto ok = validate_tts_controls(check_request(request)); !ok) return ok;
  if (state.database == nullptr) return fail(database_error());
  // Stores the settings as they came, with volume still a percentage; the check request is
  // dropped. No lock is taken here, as the call receives the Database itself.
  return upsert_tts_settings_block(*state.database, request.project_id, request.text, request.settings);
}

// Success carries no data, so the page gets null.
void answer_status(Invoke& invoke, const Status& status) {
  if (!status) return answer_app_error(invoke, status.error());
  answer_null(invoke);
}

}  // namespace

// An unreadable request or a missing state is answered as an error string, while a failure of the
// save itself goes out as an app error. The request is read first, so its error wins when both are
// wrong.
void save_document_command(Invoke invoke) {
  auto request =
      read_argument(request_argument("save_document", invoke.arguments), &deserialize_save_document_request);
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg("save_document", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  answer_status(invoke, save_document(**state, *request));
}

// Follows the same order and the same two kinds of error answer as save_document_command.
void save_tts_project_settings_command(Invoke invoke) {
  auto request = read_argument(request_argument("save_tts_project_settings", invoke.arguments),
                               &deserialize_save_tts_project_settings_request);
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg("save_tts_project_settings", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  answer_status(invoke, save_tts_project_settings(**state, *request));
}

}  // namespace taliven
