// The activity history commands of the dashboard and settings views: page through the events newest first,
// and empty the history. The events themselves are written by the subsystems that change projects and jobs.
//
//   auto page = list_history(state, {.before = std::nullopt, .limit = 50});  // {items, nextBefore}
//   auto ok = clear_history(state);                                          // no event of its own
#pragma once

#include "application/app_error.h"
#include "application/app_state.h"
#include "infrastructure/database/database.h"
#include "records/request_records.h"

namespace taliven {

struct Invoke;

Result<HistoryPage> list_history(AppState& state, const HistoryPageRequest& request);
Status clear_history(AppState& state);

void list_history_command(Invoke invoke);
void clear_history_command(Invoke invoke);

}  // namespace taliven
