// The argument and answer helpers every command function shares. The table of commands and the handler that
// looks a name up in it are start-up's (lib/commands.cpp).
#include "ipc/dispatcher.h"

#include "application/json_writer.h"
#include "ipc/runtime.h"
#include "records/answer_records.h"

namespace fs = std::filesystem;

namespace taliven {

ArgumentResult<AppState*> app_state_arg(std::string_view command, const Invoke& invoke) {
  AppState* state = invoke.shell == nullptr ? nullptr : invoke.shell->registry().get<AppState>();
  if (state == nullptr) {
    CommandArgument item{command, "state", invoke.arguments};
    return std::unexpected(refuse_argument(item, "the shared state is not registered"));
  }
  return state;
}

AppState* app_state_or_refuse(Invoke& invoke, std::string_view command) {
  auto state = app_state_arg(command, invoke);
  if (!state) {
    answer_error_string(invoke, state.error());
    return nullptr;
  }
  return *state;
}

ArgumentResult<IdRequest> parse_id_request(std::string_view command, const Invoke& invoke) {
  return parse_id_request(request_argument(command, invoke.arguments));
}

void answer_record(Invoke& invoke, std::string json) { invoke.answer->resolve(std::move(json)); }

void answer_null(Invoke& invoke) { invoke.answer->resolve("null"); }

void answer_app_error(Invoke& invoke, const AppError& error) { invoke.answer->reject(serialize_app_error(error)); }

void answer_error_string(Invoke& invoke, std::string_view text) {
  std::string json;
  append_json_string(json, text);
  invoke.answer->reject(std::move(json));
}

void spawn_command_task(Invoke invoke, void (*body)(Invoke invoke)) {
  Runtime& runtime = invoke.shell->runtime();
  auto shared = std::make_shared<Invoke>(std::move(invoke));
  runtime.spawn([shared, body] { body(std::move(*shared)); });
}

void ask_file_dialog(Shell& shell, DialogKind kind, FileDialogOptions options, std::function<void(DialogOutcome)> then) {
  Runtime& runtime = shell.runtime();
  auto shared_then = std::make_shared<std::function<void(DialogOutcome)>>(std::move(then));
  bool asked = false;
  try {
    asked = shell.dialogs().ask_without_waiting(kind, options, [&runtime, shared_then](std::optional<fs::path> path) {
      // The answer arrives on the thread that settled the dialog (the page's answer route, its stream's end):
      // what follows runs on the blocking pool instead.
      runtime.spawn_blocking([shared_then, path = std::move(path)] { (*shared_then)(DialogOutcome{path, false}); });
    });
  } catch (...) {  // a dialog that breaks down must still answer the page
    runtime.spawn_blocking([shared_then] { (*shared_then)(DialogOutcome{std::nullopt, true}); });
    return;
  }
  if (asked) return;
  runtime.spawn_blocking([&shell, kind, options = std::move(options), shared_then] {
    DialogOutcome outcome;
    try {
      outcome.path = shell.dialogs().pick(kind, options);
    } catch (...) {  // a dialog that breaks down must still answer the page
      outcome.failed = true;
    }
    (*shared_then)(std::move(outcome));
  });
}

}  // namespace taliven
