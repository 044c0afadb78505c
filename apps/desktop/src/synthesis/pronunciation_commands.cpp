// The pronunciation commands. The checks of a rule (validate_pronunciation) and the reading of rules live with
// the database; nothing here writes history or events. The checks take the database lock themselves, so it is
// taken here only around the one statement.
#include "synthesis/pronunciation_commands.h"

#include "application/ids.h"
#include "application/paths.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "records/answer_records.h"
#include "records/command_argument.h"

namespace taliven {

namespace {

// The answer is built from the request as checked; the row is not read back.
PronunciationRule rule_of(std::string id, const AddPronunciationRequest& request) {
  // Both add and update answer through here, while their statements bind the request's fields
  // directly. A column added to those statements must be copied here too, or the answer will
  // differ from the stored row.
  PronunciationRule rule;
  rule.id = std::move(id);
  rule.source = request.source;
  rule.replacement = request.replacement;
  // validate_pronunciation accepted only the two texts.
  rule.scope = parse_pronunciation_scope(request.scope).value_or(PronunciationScope::global);
  rule.project_id = request.project_id;
  rule.locale = request.locale;
  rule.engine_id = request.engine_id;
  rule.case_sensitive = request.case_sensitive;
  return rule;
}

}  // namespace

// Refusals come first and write nothing; the id and time are made before the lock is taken, so it
// is held for the insert alone.
Result<PronunciationRule> add_pronunciation(AppState& state, const AddPronunciationRequest& request) {
  if (state.database == nullptr) return fail(database_error());
  if (auto ok = validate_pronunciation(*state.database, request); !ok) return fail(ok.error());
  std::string id = new_uuid_v4();
  // Bound once as ?9 and used for both created_at and updated_at, so a new rule starts with two
  // equal times.
  const std::int64_t now = now_ms();
  {
    auto lock = lock_database(*state.database);
    if (!lock) return fail(lock.error());
    // A project deleted since the check fails here on its foreign key.
    auto inserted = (*lock)->execute(
        "INSERT INTO pronunciations(id, source, replacement, scope, project_id, locale, engine_id, case_sensitive, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)",
        {id, request.source, request.replacement, request.scope, request.project_id, request.locale,
         request.engine_id, request.case_sensitive, now});
    if (!inserted) return fail(inserted.error());
  }
  // The id is moved only now, because the insert above still had to bind it.
  return rule_of(std::move(id), request);
}

// Replaces the whole rule: a field left empty in the request overwrites the stored value instead
// of keeping it.
Result<PronunciationRule> update_pronunciation(AppState& state, const std::string& id,
                                               const AddPronunciationRequest& request) {
  // The id's form is checked before the database is touched, so a malformed id is the error
  // answered even if the rule is invalid as well.
  if (auto ok = validate_identifier(id); !ok) return fail(ok.error());
  if (state.database == nullptr) return fail(database_error());
  if (auto ok = validate_pronunciation(*state.database, request); !ok) return fail(ok.error());
  {
    // Whether the rule exists is not asked beforehand. The update finds out by matching no row, so
    // a rule deleted since the checks gives an error, not a false success.
    auto lock = lock_database(*state.database);
    if (!lock) return fail(lock.error());
    // created_at stays as it was.
    auto changed = execute_one_row(
        **lock,
        "UPDATE pronunciations SET source = ?2, replacement = ?3, scope = ?4, project_id = ?5, locale = ?6, "
        "engine_id = ?7, case_sensitive = ?8, updated_at = ?9 WHERE id = ?1",
        {id, request.source, request.replacement, request.scope, request.project_id, request.locale, request.engine_id,
         request.case_sensitive, now_ms()},
        "pronunciation");
    if (!changed) return fail(changed.error());
  }
  return rule_of(id, request);
}

Status delete_pronunciation(AppState& state, const std::string& id) {
  if (auto ok = validate_identifier(id); !ok) return ok;
  if (state.database == nullptr) return fail(database_error());
  // Needs no inner block as in add and update: nothing after the statement needs the lock
  // released, so it is held until return.
  auto lock = lock_database(*state.database);
  if (!lock) return fail(lock.error());
  auto deleted = execute_one_row(**lock, "DELETE FROM pronunciations WHERE id = ?1", {id}, "pronunciation");
  if (!deleted) return fail(deleted.error());
  return {};
}

// ---- the commands ----

void add_pronunciation_command(Invoke invoke) {
  auto request = read_argument(request_argument("add_pronunciation", invoke.arguments),
                               &deserialize_add_pronunciation_request);
  if (!request) return answer_error_string(invoke, request.error());
  // Without a state this returns and sends nothing itself, as app_state_or_refuse takes the invoke
  // to answer the refusal.
  AppState* state = app_state_or_refuse(invoke, "add_pronunciation");
  if (state == nullptr) return;
  answer_result(invoke, add_pronunciation(*state, *request));
}

void update_pronunciation_command(Invoke invoke) {
  // One argument carries both the id and the rule's fields; they are separated again in the call
  // below.
  auto request = read_argument(request_argument("update_pronunciation", invoke.arguments),
                               &deserialize_update_pronunciation_request);
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = app_state_or_refuse(invoke, "update_pronunciation");
  if (state == nullptr) return;
  answer_result(invoke, update_pronunciation(*state, request->id, request->rule));
}

void delete_pronunciation_command(Invoke invoke) {
  auto request = parse_id_request("delete_pronunciation", invoke);
  if (!request) return answer_error_string(invoke, request.error());
  AppState* state = app_state_or_refuse(invoke, "delete_pronunciation");
  if (state == nullptr) return;
  // Success has no record to send, so the error and the null answer are sent separately here,
  // where add and update pass their result to answer_result.
  if (auto ok = delete_pronunciation(*state, request->id); !ok) return answer_app_error(invoke, ok.error());
  answer_null(invoke);
}

}  // namespace taliven
