// The argument and answer helpers every command function shares. The table of commands and the handler that
// looks a name up in it are start-up's (lib/commands.cpp).
#include "ipc/dispatcher.h"

#include "application/json_writer.h"
#include "ipc/runtime.h"
#include "records/answer_records.h"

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

}  // namespace taliven
