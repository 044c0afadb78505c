// Reading a command's named argument: the refusal texts of the lookup and of the decoder.
#include <gtest/gtest.h>

#include "records/command_argument.h"

namespace taliven {
namespace {

// A body that fails to parse records a non-fatal failure naming the body, and the test then goes
// on with empty arguments, so later expectations may fail as a consequence of the first one.
InvokeArguments args_of(std::string_view body) {
  auto parsed = parse_page_arguments(body);
  EXPECT_TRUE(parsed) << body;
  return parsed ? std::move(*parsed) : InvokeArguments{};
}

TEST(CommandArgument, RefusalTexts) {
  // Built by hand because args_of goes through the text parser, while this case needs the raw_body
  // flag that selects the bytes payload refusal.
  InvokeArguments bytes;
  bytes.raw_body = true;
  // An empty body, an empty object and a body that is an array end in the same refusal: the lookup
  // finds no `request` key in them.
  const InvokeArguments none = args_of("");
  const InvokeArguments empty = args_of("{}");
  const InvokeArguments not_object = args_of("[1]");
  const InvokeArguments no_title = args_of(R"({"request":{"projectType":"tts_document","locale":"en"}})");
  struct Row {
    CommandArgument item;
    const char* expected;
  } rows[] = {
      {{"create_project", "request", empty},
       "invalid args `request` for command `create_project`: command create_project missing required key request"},
      {{"create_project", "request", none},
       "invalid args `request` for command `create_project`: command create_project missing required key request"},
      {{"create_project", "request", not_object},
       "invalid args `request` for command `create_project`: command create_project missing required key request"},
      {{"create_project", "request", bytes},
       "invalid args `request` for command `create_project`: command create_project expected a value for key "
       "request but the IPC call used a bytes payload"},
      {{"create_project", "", empty},
       "invalid args `` for command `create_project`: command create_project has an argument with no name with a "
       "non-optional value"},
      {{"create_project", "request", no_title},
       "invalid args `request` for command `create_project`: missing field `title`"},
  };
  for (const auto& row : rows) {
    // In the last row the lookup succeeds and the decoder fails. Its own text, missing field
    // `title`, follows the same prefix that names the argument and the command, so both stages
    // share one outer form.
    auto read = read_argument(row.item, &deserialize_create_project_request);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), row.expected);
  }
}

TEST(CommandArgument, SharedRequestReadersAndPlainValues) {
  // One argument object serves several commands here. Keys that a reader does not ask for, such as
  // `other`, do not disturb it.
  const InvokeArguments args = args_of(R"({"request":{"id":"job-1"},"expectedRevision":4,"locale":"en","other":1})");
  auto id = parse_id_request(request_argument("cancel_job", args));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->id, "job-1");
  EXPECT_EQ(*read_argument(CommandArgument{"merge_transcript_segment", "expectedRevision", args}, &read_i64_value),
            4);
  // The failure names the value found and the type wanted, so the text "en" given to a u8 reader
  // is quoted in the message.
  EXPECT_EQ(read_argument(CommandArgument{"test_audio_input", "locale", args}, &read_u8_value).error(),
            R"(invalid args `locale` for command `test_audio_input`: invalid type: string "en", expected u8)");
  EXPECT_EQ(parse_provider_request(request_argument("test_provider", args)).error(),
            "invalid args `request` for command `test_provider`: missing field `provider`");
  // A body cut off after its opening brace is refused, unlike the empty body above, which args_of
  // accepts.
  EXPECT_FALSE(parse_page_arguments("{"));
}

}  // namespace
}  // namespace taliven
