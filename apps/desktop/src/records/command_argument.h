// Reading one named argument of a page call: the argument item (command name, key, the call's arguments),
// the refusal texts the page receives when an argument cannot be read, and the shared request readers.
//
//   InvokeArguments args = *parse_page_arguments(body);          // keys ascending, last repeat kept
//   auto request = read_argument(request_argument("create_project", args), &deserialize_create_project_request);
//   if (!request) answer_error_string(request.error());          // "invalid args `request` for command ..."
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "records/json_reader.h"
#include "records/record_reader.h"
#include "records/request_records.h"

namespace taliven {

// What the page sent as a call's arguments.
struct InvokeArguments {
  JsonValue value;        // the parsed argument object (null when the page sent none)
  bool raw_body = false;  // the call carried a raw byte body instead of JSON
};

// One argument of one command; the command name and key only serve the refusal texts.
struct CommandArgument {
  std::string_view command;
  std::string_view key;
  const InvokeArguments& arguments;
};

// A value, or the complete refusal text that the page receives as a JSON string.
template <typename T>
using ArgumentResult = std::expected<T, std::string>;

// An empty body means no arguments; anything else must be one JSON text (page key order).
JsonResult<InvokeArguments> parse_page_arguments(std::string_view body);

inline CommandArgument request_argument(std::string_view command, const InvokeArguments& arguments) {
  return CommandArgument{command, "request", arguments};
}

// "invalid args `{key}` for command `{command}`: {inner}"
std::string refuse_argument(const CommandArgument& item, std::string_view inner);

// The argument's value, or the refusal for an empty key, a byte body, or an absent key.
ArgumentResult<const JsonValue*> argument_value(const CommandArgument& item);

// The argument read by a record or value reader; the reader's failure becomes the refusal's inner text.
template <typename T>
ArgumentResult<T> read_argument(const CommandArgument& item, ReadResult<T> (*reader)(const JsonValue&)) {
  auto value = argument_value(item);
  if (!value) return std::unexpected(std::move(value.error()));
  auto read = reader(**value);
  if (!read) return std::unexpected(refuse_argument(item, read.error()));
  return std::move(*read);
}

// The shared readers of the one-text requests, each from the item's key (normally "request").
ArgumentResult<IdRequest> parse_id_request(const CommandArgument& item);
ArgumentResult<ProviderRequest> parse_provider_request(const CommandArgument& item);
ArgumentResult<SttSessionRequest> parse_stt_session_request(const CommandArgument& item);
ArgumentResult<ProjectSttRequest> parse_project_stt_request(const CommandArgument& item);
ArgumentResult<SttModelRequest> parse_stt_model_request(const CommandArgument& item);
ArgumentResult<TtsEngineRequest> parse_tts_engine_request(const CommandArgument& item);

}  // namespace taliven
