// list_history and clear_history over the history repository. Paging rules (limits, the time cursor) are the
// repository's; this file only reads the page's arguments and answers.
#include "care/history_commands.h"

#include "application/json_writer.h"
#include "ipc/dispatcher.h"
#include "records/answer_records.h"
#include "records/command_argument.h"

namespace taliven {

Result<HistoryPage> list_history(AppState& state, const HistoryPageRequest& request) {
  if (state.database == nullptr) return fail(database_error());
  return list_history_page(*state.database, request.before, request.limit);
}

Status clear_history(AppState& state) {
  if (state.database == nullptr) return fail(database_error());
  auto lock = lock_database(*state.database);
  if (!lock) return fail(lock.error());
  // Outside any transaction: one statement, and the clearing itself leaves no event.
  auto deleted = (*lock)->execute("DELETE FROM history_events");
  if (!deleted) return fail(deleted.error());
  return {};
}

void list_history_command(Invoke invoke) {
  auto request =
      read_argument(request_argument("list_history", invoke.arguments), &deserialize_history_page_request);
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg("list_history", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  auto page = list_history(**state, *request);
  if (!page) return answer_app_error(invoke, page.error());
  JsonWriter out;
  write_history_page(out, page->events, page->next_before);
  answer_record(invoke, out.take());
}

void clear_history_command(Invoke invoke) {
  auto state = app_state_arg("clear_history", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  auto cleared = clear_history(**state);
  if (!cleared) return answer_app_error(invoke, cleared.error());
  answer_null(invoke);
}

}  // namespace taliven
