// What every command function shares: its arguments read through argument items, its answers through these
// helpers. The table that matches a name to its function is start-up's (lib/commands.h).
//
//   auto request = read_argument(request_argument("load_project", invoke.arguments), &deserialize_id_request);
//   if (!request) return answer_error_string(invoke, request.error());
//   auto state = app_state_arg("load_project", invoke);      // after the page's arguments
//   answer_record(invoke, to_json(summary));  /  answer_app_error(invoke, error);
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "application/app_error.h"
#include "application/app_state.h"
#include "platform/shell/shell.h"
#include "records/records.h"

namespace taliven {

// ---- arguments ----

// The shared state (the argument "state"), looked up in the shell's registry of shared values.
ArgumentResult<AppState*> app_state_arg(std::string_view command, const Invoke& invoke);
// The same, the refusal answered when it is not registered: null then, and the command returns.
AppState* app_state_or_refuse(Invoke& invoke, std::string_view command);
ArgumentResult<IdRequest> parse_id_request(std::string_view command, const Invoke& invoke);

// ---- answers ----

// A record's compact JSON text.
void answer_record(Invoke& invoke, std::string json);
void answer_null(Invoke& invoke);
// The error's JSON object.
void answer_app_error(Invoke& invoke, const AppError& error);
// A plain text as a JSON string error value (argument refusals, the plain-text failures).
void answer_error_string(Invoke& invoke, std::string_view text);
// The record's JSON (its to_json), or the error's.
template <typename T>
void answer_result(Invoke& invoke, const Result<T>& result) {
  if (!result) return answer_app_error(invoke, result.error());
  answer_record(invoke, to_json(*result));
}

// Runs a task on the shell's asynchronous runtime, the invoke moved into it.
void spawn_command_task(Invoke invoke, void (*body)(Invoke invoke));

// ---- file dialogs ----

// What a file dialog gave: the picked path (none: cancelled), or failed when the dialog broke down.
struct DialogOutcome {
  std::optional<std::filesystem::path> path;
  bool failed = false;
};

// Asks the shell's dialogs and runs `then` with the outcome on the blocking pool. Where the dialogs can be
// asked with no thread waiting (the page's own chooser in serve mode), none waits for the user, so unanswered
// dialogs never hold back another page's dialog, an import or a diarization; else one blocking thread asks.
void ask_file_dialog(Shell& shell, DialogKind kind, FileDialogOptions options,
                     std::function<void(DialogOutcome)> then);

}  // namespace taliven
