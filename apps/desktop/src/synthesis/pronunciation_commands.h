// The pronunciation dictionary's commands: add, change and delete one rule, each with one statement. Rules are
// read by the bootstrap snapshot and by every synthesis (database.h).
//
//   auto rule = add_pronunciation(state, request);          // the new rule with a fresh id
//   auto rule = update_pronunciation(state, id, request);   // every field written again
//   Status ok = delete_pronunciation(state, id);
#pragma once

#include <string>

#include "application/app_error.h"
#include "application/app_state.h"
#include "records/records.h"
#include "records/request_records.h"

namespace taliven {

struct Invoke;

Result<PronunciationRule> add_pronunciation(AppState& state, const AddPronunciationRequest& request);
// No rule with the id: field "pronunciation".
Result<PronunciationRule> update_pronunciation(AppState& state, const std::string& id,
                                               const AddPronunciationRequest& request);
// No rule with the id: field "pronunciation".
Status delete_pronunciation(AppState& state, const std::string& id);

void add_pronunciation_command(Invoke invoke);
void update_pronunciation_command(Invoke invoke);
void delete_pronunciation_command(Invoke invoke);

}  // namespace taliven
