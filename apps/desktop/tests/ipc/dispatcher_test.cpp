// The command dispatcher through the in-process shell: exact name matching, argument refusals, the
// asynchronous path, and the shared state.
#include <gtest/gtest.h>

#include <set>

#include "application/json_text.h"
#include "application/temp_folder.h"
#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "lib/commands.h"
#include "lib/startup.h"
#include "support/ipc/in_process_shell.h"

namespace taliven {
namespace {

using testing::json_text;
using testing::TempFolder;

// Sends commands by name and JSON text through an in-process shell and compares the kind and exact
// JSON of each answer. SetUp registers the shared state through setup_app before each fixture
// test; one test outside the fixture leaves that step out to reach the refusal it causes. The
// remaining tests use the command table, the scripted dialog answers and the runtime directly,
// with no shell between.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(shell.setup(setup_app)); }
  TempFolder folder;
  Runtime runtime{2};
  // Declared last because it takes the folder's path and the runtime; members are destroyed in
  // reverse, so the shell goes before both.
  InProcessShell shell{folder.path(), runtime, invoke_handler_entry};
};

TEST(CommandTable, HoldsEveryCommandOnceWithElevenAsynchronous) {
  std::set<std::string_view> names;
  std::set<std::string_view> async;
  for (const auto& entry : kCommands) {
    // insert reports false for a name already in the set, so a duplicate entry fails here under
    // its own name.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    // Comparing addresses proves that the lookup returns this very table entry, not merely one
    // with an equal name.
    EXPECT_EQ(find_command(entry.name), &entry);
    if (entry.mode == CommandMode::async) async.insert(entry.name);
  }
  // A new command changes this count, and an asynchronous one must also join the set below.
  EXPECT_EQ(names.size(), 72u);
  EXPECT_EQ(async, (std::set<std::string_view>{"list_voices", "preview_voice", "synthesize", "begin_audio_export",
                                                "begin_transcript_export", "download_stt_model",
                                                "import_media_for_transcription", "connect_provider", "test_provider",
                                                "inspect_restore_backup", "check_for_updates"}));
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  // Near misses: wrong case, trailing space, a prefix, one letter too many, nothing at all, and a
  // trailing newline. None may be trimmed or folded into a real name.
  for (const char* name : {"Bootstrap_app", "bootstrap_app ", "bootstrap", "bootstrap_apps", "", "get_job_audio\n"}) {
    CallAnswer a = shell.call(name, "");
    EXPECT_EQ(a.kind, CallAnswer::Kind::not_found) << name;
    // The name comes back unchanged, so the empty one leaves two spaces between "Command" and "not
    // found".
    EXPECT_EQ(a.json, json_text(std::string("Command ") + name + " not found")) << name;
  }
}

TEST_F(DispatcherTest, ArgumentRefusalTexts) {
  struct Case {
    const char* command;
    const char* arguments;
    const char* refusal;
  };
  // The name in backticks is the top-level argument, while the text after the colon says what
  // failed in it. Empty argument text is refused just like "{}". For merge_transcript_segment the
  // request passes, so the refusal names the second argument. An array is read as fields by
  // position, hence "invalid length 0" for [].
  const Case cases[] = {
      {"create_project", "{}",
       "invalid args `request` for command `create_project`: command create_project missing required key request"},
      {"create_project", "",
       "invalid args `request` for command `create_project`: command create_project missing required key request"},
      {"create_project", R"({"request":{"projectType":"tts_document","title":"t"}})",
       "invalid args `request` for command `create_project`: missing field `locale`"},
      {"move_job", R"({"request":{"id":"j","direction":"left"}})",
       "invalid args `request` for command `move_job`: unknown variant `left`, expected `up` or `down`"},
      {"merge_transcript_segment", R"({"request":{"id":"s"}})",
       "invalid args `expectedRevision` for command `merge_transcript_segment`: command merge_transcript_segment "
       "missing required key expectedRevision"},
      {"list_audio_input_devices", R"({"locale":5})",
       "invalid args `locale` for command `list_audio_input_devices`: invalid type: integer `5`, expected a string"},
      {"get_job_audio", R"({"request":[]})",
       "invalid args `request` for command `get_job_audio`: invalid length 0, expected struct IdRequest with 1 element"},
  };
  for (const auto& c : cases) {
    CallAnswer a = shell.call(c.command, c.arguments);
    EXPECT_EQ(a.kind, CallAnswer::Kind::error) << c.command;
    EXPECT_EQ(a.json, json_text(c.refusal)) << c.command;
  }
}

TEST_F(DispatcherTest, CommandsWithoutArgumentsIgnoreWhatIsSent) {
  // The answer to empty argument text is the reference; the loop demands the same bytes whatever
  // is sent.
  const std::string plain = shell.call("bootstrap_app", "").json;
  for (const char* arguments : {"{}", R"({"request":{"anything":1},"extra":true})"}) {
    CallAnswer a = shell.call("bootstrap_app", arguments);
    EXPECT_EQ(a.kind, CallAnswer::Kind::ok) << arguments;
    EXPECT_EQ(a.json, plain) << arguments;
  }
}

TEST_F(DispatcherTest, AsynchronousRefusalComesFromTheTask) {
  CallAnswer a = shell.call("list_voices", R"({"request":{}})");
  EXPECT_EQ(a.kind, CallAnswer::Kind::error);
  EXPECT_EQ(a.json, json_text("invalid args `request` for command `list_voices`: missing field `engineId`"));
}

TEST_F(DispatcherTest, TwoConcurrentAsynchronousCallsBothAnswer) {
  // Both calls are started before either is waited for, so they can be in flight together.
  auto first = shell.call_async("list_voices", R"({"request":{"engineId":false}})");
  auto second = shell.call_async("begin_audio_export", R"({"request":[]})");
  // get() would block without limit on a hung call; the bounded wait ends the test first.
  ASSERT_EQ(first.wait_for(kHungTestDeadline), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kHungTestDeadline), std::future_status::ready);
  EXPECT_EQ(first.get().json,
            json_text("invalid args `request` for command `list_voices`: invalid type: boolean `false`, expected a string"));
  EXPECT_EQ(second.get().json, json_text("invalid args `request` for command `begin_audio_export`: invalid length 0, "
                                           "expected struct BeginAudioExportRequest with 3 elements"));
}

TEST_F(DispatcherTest, GetJobAudio) {
  CallAnswer unknown = shell.call("get_job_audio", R"({"request":{"id":"no-such-job"}})");
  EXPECT_EQ(unknown.kind, CallAnswer::Kind::ok);
  EXPECT_EQ(unknown.json, "null");
  // An unknown but well-formed id is a success with null, while these malformed ones are errors:
  // 65 letters, a space, a dot.
  for (std::string id : {std::string(65, 'a'), std::string("bad id"), std::string("a.b")}) {
    // The id is pasted into the JSON unescaped, which works only for ids without quotes or
    // backslashes.
    CallAnswer a = shell.call("get_job_audio", R"({"request":{"id":")" + id + "\"}}");
    EXPECT_EQ(a.kind, CallAnswer::Kind::error) << id;
    EXPECT_EQ(a.json, serialize_app_error(validation_error("identifier"))) << id;
  }
}

TEST(Dispatcher, StateNotRegisteredIsRefusedWithItsKey) {
  TempFolder folder;
  Runtime runtime(1);
  InProcessShell shell(folder.path(), runtime, invoke_handler_entry);
  // setup was not called on this shell, so the command finds no shared state.
  CallAnswer a = shell.call("bootstrap_app");
  EXPECT_EQ(a.json, json_text("invalid args `state` for command `bootstrap_app`: the shared state is not registered"));
}

TEST(ScriptedDialogs, AnswersFromTheFileInOrderThenCancel) {
  TempFolder folder;
  // Three answers in four lines: the blank line is skipped and null is a cancelled dialog. If the
  // blank counted as an answer, pick_folder below would not get "/tmp/dir".
  testing::write_text(folder.path() / "answers.txt", "\"/tmp/out.wav\"\n\nnull\n\"/tmp/dir\"\n");
  auto answers = read_dialog_answers(folder.path() / "answers.txt");
  ASSERT_TRUE(answers) << answers.error();
  ScriptedDialogs dialogs(std::move(*answers));
  EXPECT_EQ(dialogs.pick_save_file({}), std::optional<std::filesystem::path>("/tmp/out.wav"));
  EXPECT_EQ(dialogs.pick_open_file({}), std::nullopt);
  EXPECT_EQ(dialogs.pick_folder({}), std::optional<std::filesystem::path>("/tmp/dir"));
  EXPECT_EQ(dialogs.pick_folder({}), std::nullopt);  // none left: cancelled

  // 42 is valid JSON but neither a path string nor null, so reading the file fails before a dialog
  // asks for anything.
  testing::write_text(folder.path() / "bad.txt", "42\n");
  auto bad = read_dialog_answers(folder.path() / "bad.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), validation_error("dialog_answers"));
}

TEST(Runtime, BlockingWorkRuns) {
  Runtime runtime(1);
  std::promise<void> blocking_ran;
  runtime.spawn_blocking([&] { blocking_ran.set_value(); });
  // Waiting with a deadline turns work that never runs into a failure instead of a hang.
  EXPECT_EQ(blocking_ran.get_future().wait_for(kHungTestDeadline), std::future_status::ready);
}

}  // namespace
}  // namespace taliven
