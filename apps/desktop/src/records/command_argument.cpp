// The argument item's lookup and refusal texts. Which command reads which argument is the dispatcher's.
#include "records/command_argument.h"

namespace taliven {

// Turns the body of a page call into arguments and hands one named argument to a record reader.
// parse_page_arguments fills InvokeArguments, argument_value finds the item's key in it, and
// read_argument passes the found value to a deserializer; from the lookup on, each failure is
// wrapped by refuse_argument. An empty body leaves the value null, so a later lookup reports a
// missing key. The pointer handed out points into the call's arguments, which must outlive it.
JsonResult<InvokeArguments> parse_page_arguments(std::string_view body) {
  InvokeArguments out;
  if (body.empty()) return out;
  auto parsed = parse_json(body, JsonKeyOrder::page);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  out.value = std::move(*parsed);
  return out;
}

std::string refuse_argument(const CommandArgument& item, std::string_view inner) {
  std::string out = "invalid args `";
  out += item.key;
  out += "` for command `";
  out += item.command;
  out += "`: ";
  out += inner;
  return out;
}

ArgumentResult<const JsonValue*> argument_value(const CommandArgument& item) {
  const std::string command(item.command);
  if (item.key.empty()) {
    return std::unexpected(
        refuse_argument(item, "command " + command + " has an argument with no name with a non-optional value"));
  }
  const std::string key(item.key);
  if (item.arguments.raw_body) {
    return std::unexpected(refuse_argument(
        item, "command " + command + " expected a value for key " + key + " but the IPC call used a bytes payload"));
  }
  // A body that is null, an array or a plain value counts as an object without the key: `[1]`
  // gives "missing required key". A key that is present with null is found, and the reader decides
  // whether null is acceptable.
  const JsonValue* value = item.arguments.value.is_object() ? item.arguments.value.find(item.key) : nullptr;
  if (value == nullptr) {
    return std::unexpected(refuse_argument(item, "command " + command + " missing required key " + key));
  }
  return value;
}

ArgumentResult<IdRequest> parse_id_request(const CommandArgument& item) {
  return read_argument(item, &deserialize_id_request);
}
ArgumentResult<ProviderRequest> parse_provider_request(const CommandArgument& item) {
  return read_argument(item, &deserialize_provider_request);
}
ArgumentResult<SttSessionRequest> parse_stt_session_request(const CommandArgument& item) {
  return read_argument(item, &deserialize_stt_session_request);
}
ArgumentResult<ProjectSttRequest> parse_project_stt_request(const CommandArgument& item) {
  return read_argument(item, &deserialize_project_stt_request);
}
ArgumentResult<SttModelRequest> parse_stt_model_request(const CommandArgument& item) {
  return read_argument(item, &deserialize_stt_model_request);
}
ArgumentResult<TtsEngineRequest> parse_tts_engine_request(const CommandArgument& item) {
  return read_argument(item, &deserialize_tts_engine_request);
}

}  // namespace taliven
