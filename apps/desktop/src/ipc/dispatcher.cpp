// The command handler and the argument and answer helpers every command function shares.
// The table of commands and the bodies not yet carried by this build are in commands.cpp.
#include "ipc/dispatcher.h"

#include "application/json_writer.h"
#include "ipc/commands.h"
#include "ipc/runtime.h"
#include "records/answer_records.h"

namespace taliven {

bool invoke_handler(Invoke invoke) {
  const CommandEntry* entry = find_command(invoke.command);
  if (entry == nullptr) return false;  // released unanswered; the shell rejects it as not found
  entry->run(std::move(invoke));
  return true;
}

bool invoke_handler_entry(Invoke invoke) { return invoke_handler(std::move(invoke)); }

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
