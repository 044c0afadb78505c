// Transcript export: each format's exact bytes on the worked example, the timeline check, timestamps, proposed
// names, and the writer and commands in process (conflicts, replace, keep both, expiry, a clash at the move).
#include "transcription/transcript_export.h"

#include <gtest/gtest.h>

#include "projects/project_command_fixture.h"

namespace taliven::testing {
namespace {

// Builds a segment in memory with the same text as original and edited. Each one has position 0,
// so the cue numbers the tests expect can come only from the order in the list.
TranscriptSegment seg(std::int64_t start, std::int64_t end, std::string text, std::optional<std::string> label = {},
                      bool deleted = false) {
  return TranscriptSegment{"id", "sess", 0, start, end, text, text, std::nullopt, label, false, 1, deleted};
}

// The deleted segment lies between the two kept ones and must not use up a cue number: the second
// kept text is cue 2, not 3.
std::vector<TranscriptSegment> worked_example() {
  return {seg(1000, 2500, " Hello there. ", "Host"), seg(3500, 3600, "gone", std::nullopt, true),
          seg(3723004, 3725000, "Second line")};
}

// Renders the same three segments in each text format, then one segment as JSON. Text formats trim
// the text and skip deleted segments, and Markdown names an unlabelled speaker "Speaker".
TEST(TranscriptRender, WorkedExampleInEveryTextFormat) {
  const std::vector<std::pair<TranscriptFormat, std::string>> cases = {
      {TranscriptFormat::txt, "Hello there.\n\nSecond line"},
      {TranscriptFormat::md, "**Host \u00b7 00:00:01.000**\n\nHello there.\n\n**Speaker \u00b7 01:02:03.004**\n\nSecond line"},
      {TranscriptFormat::srt,
       "1\n00:00:01,000 --> 00:00:02,500\nHello there.\n\n2\n01:02:03,004 --> 01:02:05,000\nSecond line"},
      {TranscriptFormat::vtt,
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nHello there.\n\n01:02:03.004 --> 01:02:05.000\nSecond line"},
  };
  for (const auto& [format, expected] : cases) {
    // A failed rendering turns into "?", which no case expects, so it shows up as a mismatch and
    // not as an exception.
    EXPECT_EQ(render_transcript(format, worked_example()).value_or("?"), expected) << to_text(format);
  }
  // The outer spaces and the quote show that JSON keeps the text untrimmed and escapes it, where
  // the other formats trim.
  const std::vector<TranscriptSegment> one = {seg(0, 5, " a\"b ", "X")};
  auto json = render_transcript(TranscriptFormat::json, one);
  EXPECT_EQ(json.value_or("?"),
            "[\n  {\n    \"id\": \"id\",\n    \"sessionId\": \"sess\",\n    \"position\": 0,\n    \"startMs\": 0,\n"
            "    \"endMs\": 5,\n    \"originalText\": \" a\\\"b \",\n    \"editedText\": \" a\\\"b \",\n"
            "    \"confidence\": null,\n    \"speakerLabel\": \"X\",\n    \"uncertain\": false,\n"
            "    \"revision\": 1,\n    \"deleted\": false\n  }\n]");
}

// Covers a transcript with nothing left to export, which is no error, and the rules a timeline has
// to meet before it is rendered.
TEST(TranscriptRender, EmptySelectionsAndTheTimelineCheck) {
  const std::vector<TranscriptSegment> all_deleted = {seg(0, 1, "x", std::nullopt, true)};
  // With no kept segments the formats still give a valid result: the header alone for vtt, an
  // empty array for json and an empty text for the rest.
  const std::vector<std::pair<TranscriptFormat, std::string>> empties = {
      {TranscriptFormat::txt, ""}, {TranscriptFormat::md, ""}, {TranscriptFormat::srt, ""},
      {TranscriptFormat::vtt, "WEBVTT\n\n"}, {TranscriptFormat::json, "[]"}};
  for (const auto& [format, expected] : empties) {
    EXPECT_EQ(render_transcript(format, all_deleted).value_or("?"), expected) << to_text(format);
  }
  // Each list is paired with whether it passes. A kept segment may start together with the one
  // before it and may have no length, but it must not start earlier, end before its start, start
  // below 0 or hold only white space.
  const std::vector<std::pair<std::vector<TranscriptSegment>, bool>> timelines = {
      {{seg(10, 20, "a"), seg(10, 10, "b")}, true},                       // equal starts, end at its start
      {{seg(10, 20, "a"), seg(9, 30, "b")}, false},                       // starts 1 ms before its predecessor
      {{seg(10, 20, "a"), seg(5, 6, "b", std::nullopt, true)}, true},     // a deleted one is not tested
      {{seg(10, 20, " \n\t\r\n ")}, false},
      {{seg(10, 9, "a")}, false},
      {{seg(-1, 9, "a")}, false},
  };
  for (const auto& [segments, passes] : timelines) {
    auto rendered = render_transcript(TranscriptFormat::srt, segments);
    EXPECT_EQ(rendered.has_value(), passes) << segments.front().start_ms;
    if (!rendered) {
      EXPECT_EQ(rendered.error(), validation_error("transcript_timeline"));
    }
  }
}

// A cue ends at a blank line and its timing is marked by an arrow, so a text containing either
// could break out of its cue. These cases fix how each subtitle format prevents that.
TEST(TranscriptRender, CueTextsKeepOneCueEach) {
  const std::vector<TranscriptSegment> segments = {seg(0, 1000, "a & b\n \n\n<i> --> c")};
  EXPECT_EQ(render_transcript(TranscriptFormat::vtt, segments).value_or("?"),
            "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\na &amp; b\n&lt;i&gt; --&gt; c");
  // SubRip has no entities to escape with, so & and < stay as they are and a space is put inside
  // the arrow.
  EXPECT_EQ(render_transcript(TranscriptFormat::srt, segments).value_or("?"),
            "1\n00:00:00,000 --> 00:00:01,000\na & b\n<i> -- > c");
  // A text that would read as a numbered cue of its own, and arrows at a line's ends and side by side.
  const std::vector<std::pair<std::string, std::string>> srt_texts = {
      {"x\n2\n00:00:05,000 --> 00:00:06,000\ninjected", "x\n2\n00:00:05,000 -- > 00:00:06,000\ninjected"},
      {"-->", "-- >"},
      {"--->-->", "--- >-- >"},
      {"a -> b - > c", "a -> b - > c"},
  };
  // Each complete "-->" gets its own space, so "--->-->" becomes "--- >-- >". Shorter arrows such
  // as "->" are left alone.
  for (const auto& [text, expected] : srt_texts) {
    EXPECT_EQ(render_transcript(TranscriptFormat::srt, std::vector<TranscriptSegment>{seg(0, 1000, text)}).value_or("?"),
              "1\n00:00:00,000 --> 00:00:01,000\n" + expected)
        << text;
  }
  // txt, md and json keep the text as it stands.
  EXPECT_EQ(render_transcript(TranscriptFormat::txt, segments).value_or("?"), "a & b\n \n\n<i> --> c");
}

TEST(TranscriptRender, TimestampsAndProposedNames) {
  // The separator is a comma for srt and a point elsewhere. Hours do not wrap or get cut:
  // 360,000,000 ms is 100 hours and takes three digits, 1 ms less still takes two.
  const std::vector<std::tuple<std::int64_t, char, std::string>> stamps = {
      {0, ',', "00:00:00,000"}, {3723004, '.', "01:02:03.004"},
      {359999999, '.', "99:59:59.999"}, {360000000, '.', "100:00:00.000"}};
  for (const auto& [ms, separator, text] : stamps) EXPECT_EQ(format_timestamp_ms(ms, separator), text);
  // The proposed name loses its folders and its last extension, so "a/b.c.txt" becomes "b.c"
  // before ".vtt" is added. Characters unfit for a file name turn into "_", and 130 letters are
  // cut to 120 without counting the new extension. A name that is empty, blank, only dots or not
  // valid UTF-8 falls back to "transcript".
  const std::vector<std::tuple<std::string, std::string, std::string>> names = {
      {"", "txt", "transcript.txt"},
      {"  ", "txt", "transcript.txt"},
      {"..", "txt", "transcript.txt"},
      {"Q3: review?", "md", "Q3_ review_.md"},
      {"interview.txt", "srt", "interview.srt"},
      {"a/b.c.txt", "vtt", "b.c.vtt"},
      {std::string(130, 'x') + ".txt", "json", std::string(120, 'x') + ".json"},
      {"bad\xff", "txt", "transcript.txt"},
  };
  for (const auto& [suggested, ext, expected] : names) EXPECT_EQ(transcript_file_name(suggested, ext), expected);
}

// Runs the export commands in process on a session with two segments, with queued dialog answers
// and recorded events. Most tests go through begin() and resolve(); file() skips rendering and
// dialog and hands a finished content straight to the writer, for cases that need control over the
// time or the moment of the move.
class TranscriptExport : public CommandFixture {
 protected:
  void SetUp() override {
    // Has to run first, since it sets up the state whose database is used below.
    CommandFixture::SetUp();
    auto session = create_stt_session(*state->database, create_project("stt_import"), "import", "en-US", false, 1,
                                      std::nullopt, std::nullopt);
    ASSERT_TRUE(session.has_value());
    session_id = session->id;
    project_id = session->project_id;
    auto first = commit_transcript_segment(*state->database, session_id, "Hello there.", 0.9, 1000, 2500);
    ASSERT_TRUE(commit_transcript_segment(*state->database, session_id, "Second line", 0.9, 3723004, 3725000));
    // Committing a segment takes no speaker label, so it is set afterwards.
    exec("UPDATE transcript_segments SET speaker_label = 'Host' WHERE id = '" + first->id + "'");
    exports = out.path();
  }
  // Queues the dialog's answer before the call. If the export is refused before its dialog opens,
  // the answer stays queued for the next one.
  CallAnswer begin(const std::string& format, const std::optional<std::filesystem::path>& chosen,
                   const std::string& suggested = "notes") {
    shell.scripted_dialogs().push(chosen);
    return call("begin_transcript_export", R"({"request":{"sessionId":")" + session_id + R"(","format":")" + format +
                                               R"(","suggestedName":)" + json_text(suggested) + "}}");
  }
  CallAnswer resolve(const std::string& token, const std::string& choice) {
    return call("resolve_transcript_export",
                R"({"request":{"conflictToken":")" + token + R"(","choice":")" + choice + "\"}}");
  }
  // The answer begins with {"status":"conflict","conflictToken":" which is 38 characters, and the
  // token itself has 36. Only a conflict answer has a token at that place.
  static std::string token_of(const CallAnswer& a) { return a.json.substr(38, 36); }
  // Lists everything in the folder, so a temporary file left behind shows up in the comparison.
  std::vector<std::string> files() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(exports)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The content is the fixed text "new", which tells a file made by the writer from one a test put
  // there.
  TranscriptExportFile file(const std::string& name, const std::string& ext = "srt") {
    return TranscriptExportFile{exports / name, ext, "new", project_id, session_id};
  }

  TempFolder out;
  std::filesystem::path exports;
  std::string session_id;
  std::string project_id;
};

// Follows one export to a free name from the command to its three results: the file, the row in
// exports and the event.
TEST_F(TranscriptExport, WritesTheFileRecordsItAndAnnounces) {
  CallAnswer a = begin("srt", exports / "notes.srt");
  EXPECT_EQ(a.json, R"({"status":"completed","conflictToken":null,"fileName":"notes.srt"})");
  EXPECT_EQ(read_text(exports / "notes.srt"),
            "1\n00:00:01,000 --> 00:00:02,500\nHello there.\n\n2\n01:02:03,004 --> 01:02:05,000\nSecond line");
  // The row belongs to no job, because the command writes the file itself.
  EXPECT_EQ(text("SELECT format || ' ' || settings_json || ' ' || final_path FROM exports WHERE job_id IS NULL"),
            "srt {} " + (exports / "notes.srt").string());
  auto events = shell.events();
  // Has to hold before back() is called, which is undefined on an empty list.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "stt-exported");
  EXPECT_EQ(events.back().payload, R"({"sessionId":")" + session_id + R"(","fileName":"notes.srt"})");
  EXPECT_EQ(files(), std::vector<std::string>{"notes.srt"});
}

TEST_F(TranscriptExport, ConflictsReplaceKeepBothAndCancel) {
  write_text(exports / "notes.srt", "old");
  CallAnswer parked = begin("srt", exports / "notes.srt");
  // Only part of the answer is compared, because the token differs from run to run.
  ASSERT_NE(parked.json.find(R"("status":"conflict")"), std::string::npos) << parked.json;
  EXPECT_EQ(read_text(exports / "notes.srt"), "old");
  EXPECT_EQ(resolve(token_of(parked), "replace").json,
            R"({"status":"completed","conflictToken":null,"fileName":"notes.srt"})");
  EXPECT_NE(read_text(exports / "notes.srt").find("Hello there."), std::string::npos);
  EXPECT_EQ(files(), std::vector<std::string>{"notes.srt"});  // no backup, no temporary file left
  // The token was used up by the first replace, so repeating it cannot write the file again.
  EXPECT_EQ(resolve(token_of(parked), "replace").json, validation_json("export_conflict"));

  write_text(exports / "notes (2).srt", "two");
  // notes.srt exists since the replace above, so the same target parks again.
  CallAnswer again = begin("srt", exports / "notes.srt");
  EXPECT_EQ(resolve(token_of(again), "keep_both").json,
            R"({"status":"completed","conflictToken":null,"fileName":"notes (3).srt"})");
  EXPECT_EQ(read_text(exports / "notes (2).srt"), "two");

  CallAnswer cancelled = begin("srt", exports / "notes.srt");
  EXPECT_EQ(resolve(token_of(cancelled), "cancel").json,
            R"({"status":"cancelled","conflictToken":null,"fileName":null})");
  EXPECT_EQ(resolve(token_of(cancelled), "replace").json, validation_json("export_conflict"));
  // The replace and the keep both were recorded, the cancelled export was not.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM exports"), 2);

  // An existing file with the wrong extension is parked, then refused by the writer.
  write_text(exports / "notes.txt", "text");
  // The conflict is found before the extension is looked at, so the refusal comes only with the
  // choice.
  CallAnswer wrong = begin("srt", exports / "notes.txt");
  EXPECT_EQ(resolve(token_of(wrong), "replace").json, validation_json("export_path"));
  EXPECT_EQ(read_text(exports / "notes.txt"), "text");
}

// Passes the time in as an argument, so expiry is tested without waiting.
TEST_F(TranscriptExport, ParkedExportExpiresAfterTenMinutes) {
  const std::int64_t now = now_ms();
  // Parked directly with its last valid moment: 600,000 ms are the ten minutes.
  auto token = park_transcript_export(*state, PendingTranscriptExport{file("late.srt"), now + 600000});
  ASSERT_TRUE(token.has_value());
  // One millisecond past the limit is already too late.
  auto late = resolve_transcript_export(*state, shell.emitter(), *token, ExportConflictChoice::replace, now + 600001);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), validation_error("export_conflict"));
  // Asks again with a time well before the limit. It still fails, because the late attempt removed
  // the parked export.
  auto gone = resolve_transcript_export(*state, shell.emitter(), *token, ExportConflictChoice::replace, now);
  EXPECT_FALSE(gone.has_value());
  EXPECT_FALSE(std::filesystem::exists(exports / "late.srt"));
}

// Checks that a transcript which cannot be exported is refused before the user is asked for a
// place to save it.
TEST_F(TranscriptExport, RefusedBeforeAnyDialog) {
  // Queues one answer but makes two calls, the second as txt, and expects the same error from
  // both. The timeline check therefore holds for plain text as well, not only for subtitles.
  auto refused_without_dialog = [&](const std::string& format, const std::string& error) {
    shell.scripted_dialogs().push(exports / ("x." + format));
    CallAnswer a = call("begin_transcript_export",
                        R"({"request":{"sessionId":")" + session_id + R"(","format":")" + format +
                            R"(","suggestedName":"x"}})");
    EXPECT_EQ(a.json, error);
    // The scripted answer is still queued: the next export takes it.
    EXPECT_EQ(call("begin_transcript_export", R"({"request":{"sessionId":")" + session_id +
                                                  R"(","format":"txt","suggestedName":"x"}})")
                  .json,
              error);
  };
  // Position 5 comes last, but its start of 10 ms lies before the 3,723,004 ms of the segment
  // ahead of it, so the order of the times is broken.
  exec("INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text, edited_text, "
       "uncertain, revision) VALUES ('late', '" + session_id + "', 5, 10, 20, 'x', 'x', 0, 1)");
  refused_without_dialog("srt", validation_json("transcript_timeline"));
  // Now the times are in order, and equal start and end are allowed, so only the blank text can
  // cause the refusal.
  exec("UPDATE transcript_segments SET start_ms = 4000000, end_ms = 4000000, edited_text = ' \n ' WHERE id = 'late'");
  refused_without_dialog("md", validation_json("transcript_timeline"));
  exec("DELETE FROM transcript_segments WHERE id = 'late'");
  EXPECT_TRUE(files().empty());
  // The answers come out in the order they were queued. Getting the very first one shows that none
  // of the four calls opened a dialog.
  EXPECT_EQ(shell.scripted_dialogs().pick_save_file({}), exports / "x.srt");
}

// Sits exactly on the limit of 100,000 segments and then one above it. The added ones are all
// marked deleted, so they count towards the limit although they would not be exported.
TEST_F(TranscriptExport, TooManySegmentsCountDeletedOnes) {
  // The numbers 2 to 99,999 give 99,998 rows, which with the two segments from SetUp make 100,000.
  exec("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
       "INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text, edited_text, "
       "uncertain, revision, deleted_at) SELECT 'g' || i, '" + session_id +
       "', i, 3800000, 3800000, 'x', 'x', 0, 1, 1 FROM n");
  EXPECT_EQ(load_export_segments(*state->database, session_id).value().size(), 100000u);
  exec("INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, original_text, edited_text, "
       "uncertain, revision, deleted_at) VALUES ('last', '" + session_id + "', 100001, 1, 1, 'x', 'x', 0, 1, 1)");
  // Deleted segments are not tested against the timeline, so the early start of the last one
  // cannot be what refuses this export.
  CallAnswer a = begin("txt", exports / "big.txt");
  EXPECT_EQ(a.json, serialize_app_error(AppError{"transcript_export_too_large", "error.transcriptTooLarge", false,
                                                 std::nullopt, nullptr}));
}

// A closed dialog ends the export without a file, a row or an event.
TEST_F(TranscriptExport, CancelledDialogWritesNothing) {
  EXPECT_EQ(begin("vtt", std::nullopt).json, R"({"status":"cancelled","conflictToken":null,"fileName":null})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM exports"), 0);
  for (const auto& e : shell.events()) EXPECT_NE(e.name, "stt-exported");
  // The chosen path has to be absolute; a relative one is refused by the writer.
  EXPECT_EQ(begin("vtt", std::filesystem::path("relative.vtt")).json, validation_json("export_path"));
}

// Lets another file take the target name between the writer's checks and its final move, which a
// test of the commands alone could not time. The new target reports a conflict, while keep both
// looks for the next free name.
TEST_F(TranscriptExport, TheWriterNeverOverwritesAFileThatAppearsBeforeTheMove) {
  // Makes the hook that the writer calls just before the move. It holds its own copy of the name,
  // so it does not depend on the argument given here.
  const auto clash = [&](const std::filesystem::path& name) {
    return [this, name] { write_text(exports / name, "theirs"); };
  };
  // race.srt does not exist when the writer starts, so its first check passes and only the move
  // itself can notice the clash.
  auto direct = export_transcript(*state, shell.emitter(), file("race.srt"), TranscriptExportMode::new_target,
                                  clash("race.srt"));
  ASSERT_FALSE(direct.has_value());
  EXPECT_STREQ(direct.error().code, "export_conflict");
  EXPECT_EQ(read_text(exports / "race.srt"), "theirs");
  EXPECT_EQ(files(), std::vector<std::string>{"race.srt"});  // the temporary file is gone too

  // race.srt exists by now, so the writer picks "race (2).srt". The hook takes that name as well,
  // and the writer goes on to 3.
  auto both = export_transcript(*state, shell.emitter(), file("race.srt"), TranscriptExportMode::keep_both,
                                clash("race (2).srt"));
  ASSERT_TRUE(both.has_value()) << both.error();
  EXPECT_EQ(both->file_name, "race (3).srt");
  EXPECT_EQ(read_text(exports / "race (2).srt"), "theirs");
  EXPECT_EQ(read_text(exports / "race (3).srt"), "new");

  // An empty code marks a target that must be accepted: the extension is compared without regard
  // to case, so .SRT passes for srt. Another extension, a relative path and a folder that does not
  // exist are refused.
  const std::vector<std::pair<std::filesystem::path, std::string>> targets = {
      {exports / "upper.SRT", ""}, {exports / "wrong.txt", "export_path"}, {"relative.srt", "export_path"},
      {exports / "gone" / "x.srt", "export_path"}};
  for (const auto& [target, code] : targets) {
    auto r = export_transcript(*state, shell.emitter(), TranscriptExportFile{target, "srt", "c", project_id, session_id},
                               TranscriptExportMode::new_target);
    EXPECT_EQ(r.has_value(), code.empty()) << target;
  }
}

// A folder at the target, also one that took the name after the conflict was parked, is refused in every
// mode and stays as it was: never set aside under another name, never replaced.
TEST_F(TranscriptExport, TheWriterRefusesAFolderInEveryMode) {
  // Missing parent folders are made on the way, so this line also creates the folder that blocks
  // the target.
  write_text(exports / "folder.srt" / "mine.txt", "mine");
  // Keep both is refused as well and does not move on to "folder (2).srt", as it would for a file
  // of that name.
  for (auto mode : {TranscriptExportMode::new_target, TranscriptExportMode::replace, TranscriptExportMode::keep_both}) {
    auto r = export_transcript(*state, shell.emitter(), file("folder.srt"), mode);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), validation_error("export_path"));
  }
  EXPECT_EQ(read_text(exports / "folder.srt" / "mine.txt"), "mine");
  EXPECT_EQ(files(), std::vector<std::string>{"folder.srt"});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM exports"), 0);
}

}  // namespace
}  // namespace taliven::testing
