// The transcript commands in process on sessions stored through the repositories: revisioned edits, splits and
// merges, soft deletes, notes and bookmarks, recovery, and the workspace with its pages.
#include "transcription/transcript_commands.h"

#include <gtest/gtest.h>

#include "projects/project_command_fixture.h"
#include "application/unicode_text.h"
#include "records/answer_records.h"

namespace taliven::testing {
namespace {

// Sends JSON requests to the transcript commands and compares the answers, and the rows and files
// left behind, with what is expected. Helpers store sessions and segments straight through the
// repositories, build the requests and read rows back, so an answer can be checked against the
// database. Sessions made without a project id share one project, created on first use. Edits,
// splits and merges carry the revision the caller last saw, so the tests keep count: a segment
// starts at 1, a success moves it on by one and a refusal leaves it. States and times a test
// depends on are set with plain SQL.
class TranscriptCommands : public CommandFixture {
 protected:
  std::string new_session(const std::string& project_id = "") {
    auto session = create_stt_session(*state->database, project_id.empty() ? project() : project_id, "import",
                                      "en-US", false, 1, std::string("whisper.cpp:t"), std::nullopt);
    EXPECT_TRUE(session.has_value());
    return session->id;
  }
  // Creates the project on the first call and returns the same id afterwards, so a session and a
  // later request in one test name the same project.
  std::string project() {
    if (project_id_.empty()) project_id_ = create_project("stt_import");
    return project_id_;
  }
  // Segments at 1000 ms apart, texts "s0", "s1", ...
  std::vector<TranscriptSegment> add_segments(const std::string& session, int count, const std::string& text = "") {
    std::vector<TranscriptSegment> out;
    for (int i = 0; i < count; ++i) {
      // Segment i runs from i * 1000 to i * 1000 + 900 and takes position i, which leaves a gap of
      // 100 ms before the next. Segment 2, for example, covers 2000 to 2900. Later checks on end
      // times and durations rest on these numbers.
      auto s = commit_transcript_segment(*state->database, session, text.empty() ? "s" + std::to_string(i) : text,
                                         0.9, i * 1000, i * 1000 + 900);
      EXPECT_TRUE(s.has_value());
      out.push_back(*s);
    }
    return out;
  }
  // Reads the row afresh, so changes made by a command or by plain SQL are seen. The id must
  // exist, since the result is dereferenced unchecked.
  TranscriptSegment segment(const std::string& id) { return *load_transcript_segment(*state->database, id); }
  std::int64_t revision_rows(const std::string& id) {
    return scalar("SELECT COUNT(*) FROM transcript_revisions WHERE segment_id = ?1", {id});
  }
  // The label is pasted in as raw JSON, so a caller passes null or a string with its quotes. The
  // text is plain and is escaped here, which lets tests use line breaks and quotes.
  CallAnswer update(const std::string& id, const std::string& text, std::int64_t revision,
                    const std::string& label = "null") {
    return call("update_transcript_segment", R"({"request":{"id":")" + id + R"(","editedText":)" + json_text(text) +
                                                 R"(,"speakerLabel":)" + label +
                                                 R"(,"uncertain":true,"expectedRevision":)" +
                                                 std::to_string(revision) + "}}");
  }
  CallAnswer split(const std::string& id, std::int64_t ms, std::int64_t index, std::int64_t revision) {
    return call("split_transcript_segment", R"({"request":{"id":")" + id + R"(","splitMs":)" + std::to_string(ms) +
                                                R"(,"splitIndex":)" + std::to_string(index) +
                                                R"(,"expectedRevision":)" + std::to_string(revision) + "}}");
  }
  // Unlike in the update and split requests, expectedRevision stands beside the request object
  // here, not inside it.
  CallAnswer merge(const std::string& id, std::int64_t revision) {
    return call("merge_transcript_segment",
                R"({"request":{"id":")" + id + R"("},"expectedRevision":)" + std::to_string(revision) + "}");
  }
  CallAnswer by_id(const char* command, const std::string& id) {
    return call(command, R"({"request":{"id":")" + id + "\"}}");
  }
  std::string project_id_;
};

TEST_F(TranscriptCommands, UpdateMovesTheRevisionOnceAndRefusesStaleOrDeleted) {
  auto segs = add_segments(new_session(), 2);
  // The spaces and the line break around the text and the label are there to be trimmed before
  // storing.
  CallAnswer a = update(segs[0].id, "  Fixed text \n", 1, R"("  Host ")");
  ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
  TranscriptSegment s = segment(segs[0].id);
  EXPECT_EQ(a.json, to_json(s));
  EXPECT_EQ(s.revision, 2);
  EXPECT_EQ(s.edited_text, "Fixed text");
  EXPECT_EQ(s.original_text, "s0");
  EXPECT_EQ(s.speaker_label, "Host");
  EXPECT_TRUE(s.uncertain);
  // Committing the segment stored the first revision row and the edit added the second. A refused
  // edit must leave the count at 2.
  EXPECT_EQ(revision_rows(segs[0].id), 2);

  EXPECT_EQ(update(segs[0].id, "again", 1).json, validation_json("transcript_revision"));
  EXPECT_EQ(revision_rows(segs[0].id), 2);
  EXPECT_EQ(segment(segs[0].id).edited_text, "Fixed text");
  // Deleting does not move the revision, so 1 is still current for this segment and the next
  // refusal can only come from the deletion. Stale, deleted and unknown segments are answered with
  // the same error.
  ASSERT_EQ(by_id("delete_transcript_segment", segs[1].id).kind, CallAnswer::Kind::ok);
  EXPECT_EQ(update(segs[1].id, "x", 1).json, validation_json("transcript_revision"));
  EXPECT_EQ(update("no-such-segment", "x", 1).json, validation_json("transcript_revision"));
}

TEST_F(TranscriptCommands, UpdateLimits) {
  auto segs = add_segments(new_session(), 1);
  const std::string ten_thousand(10000, 'a');
  // Exactly 100 characters but 101 bytes in UTF-8, because the last letter takes two. A limit
  // counted in bytes would refuse this label.
  const std::string hundred = std::string(99, 'b') + "\u00e9";
  struct Case {
    std::string text;
    std::string label;
    std::int64_t revision;
    std::string error;  // empty: accepted
  };
  std::int64_t revision = 1;
  // The order of the rows matters: the first accepted row needs revision 1 and the second needs 2,
  // and the refused ones before them must not have moved it. The row with a space on both sides
  // has 10002 characters but is accepted, since the limit of 10000 applies to the trimmed text.
  const std::vector<Case> cases = {
      {"x", "null", 0, validation_json("transcript_segment")},
      {" \n\t ", "null", 1, validation_json("transcript_segment")},
      {ten_thousand + "a", "null", 1, validation_json("transcript_segment")},
      {"x", json_text(hundred + "c"), 1, validation_json("speaker_label")},
      {"bad id", "null", 1, ""},  // placeholder for the identifier row below
      {" " + ten_thousand + " ", json_text(hundred), 1, ""},
      {"y", R"("   ")", 2, ""},
  };
  for (const auto& c : cases) {
    // This row only marks the place for a call with a malformed segment id, so its text never
    // reaches the command.
    if (c.text == "bad id") {
      EXPECT_EQ(update("../x", "x", 1).json, validation_json("identifier"));
      continue;
    }
    CallAnswer a = update(segs[0].id, c.text, c.revision, c.label);
    if (c.error.empty()) {
      EXPECT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
      ++revision;
    } else {
      EXPECT_EQ(a.json, c.error) << c.text.size();
    }
  }
  TranscriptSegment s = segment(segs[0].id);
  // Two accepted edits take the revision from 1 to 3; a refused one that still wrote would show up
  // here.
  EXPECT_EQ(s.revision, revision);
  EXPECT_EQ(s.edited_text, "y");
  EXPECT_EQ(s.speaker_label, std::nullopt);  // a blank label is stored as none
}

TEST_F(TranscriptCommands, SplitInTheMiddleMovesLaterSegmentsDeletedOnesToo) {
  const std::string session = new_session();
  auto segs = add_segments(session, 10, "hello big world");
  // A deleted segment behind the cut must move up as well. If it kept position 7, it would collide
  // with the segment that moves from 6 to 7.
  ASSERT_EQ(by_id("delete_transcript_segment", segs[7].id).kind, CallAnswer::Kind::ok);
  // Cut segment 4 (400..., 4000-4900 ms) before "world" (index 10).
  CallAnswer a = split(segs[4].id, 4500, 10, 1);
  ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
  TranscriptSegment first = segment(segs[4].id);
  EXPECT_EQ(first.edited_text, "hello big");
  EXPECT_EQ(first.original_text, "hello big");
  EXPECT_EQ(first.end_ms, 4500);
  EXPECT_EQ(first.revision, 2);
  // Looking up by position alone is enough because the database holds a single session in this
  // test.
  const std::string new_id = *text("SELECT id FROM transcript_segments WHERE position = 5");
  TranscriptSegment second = segment(new_id);
  EXPECT_EQ(a.json, "[" + to_json(first) + "," + to_json(second) + "]");
  EXPECT_EQ(second.edited_text, "world");
  EXPECT_EQ(second.start_ms, 4500);
  EXPECT_EQ(second.end_ms, 4900);
  // The second half is a new segment with a history of its own, starting at revision 1 with one
  // row, while the first half keeps its id and goes on to revision 2. The confidence is carried
  // over to the new half.
  EXPECT_EQ(second.revision, 1);
  EXPECT_EQ(second.confidence, 0.9);
  for (int i = 0; i < 10; ++i) {
    // Segments up to the cut stay where they are and later ones move up by one: 4 stays at 4, 5
    // goes to 6 and 9 goes to 10.
    EXPECT_EQ(segment(segs[i].id).position, i < 5 ? i : i + 1) << i;
  }
  EXPECT_TRUE(segment(segs[7].id).deleted);
  EXPECT_EQ(revision_rows(segs[4].id), 2);
  EXPECT_EQ(revision_rows(new_id), 1);
}

TEST_F(TranscriptCommands, SplitRefusals) {
  const std::string session = new_session();
  auto segs = add_segments(session, 2, "ab cd");
  // A recognised text shorter than the edited one is cut before its last character.
  ASSERT_EQ(update(segs[1].id, "abcdefgh", 1).kind, CallAnswer::Kind::ok);
  struct Case {
    std::string id;
    std::int64_t ms;
    std::int64_t index;
    std::int64_t revision;
    std::string error;
  };
  // Segment 0 covers 0 to 900 ms and its text has 5 characters, so both ends of the time range and
  // of the text are refused: either would leave one half empty. Apart from the two id rows, each
  // case spoils one value of a split that would otherwise be valid.
  const std::vector<Case> cases = {
      {segs[0].id, 0, 2, 1, validation_json("transcript_split")},      // at the start
      {segs[0].id, 900, 2, 1, validation_json("transcript_split")},    // at the end
      {segs[0].id, 500, 0, 1, validation_json("transcript_split")},    // index 0
      {segs[0].id, 500, 5, 1, validation_json("transcript_split")},    // past the text
      {segs[0].id, 500, 2, 2, validation_json("transcript_split")},    // stale revision
      {"../x", 500, 2, 1, validation_json("identifier")},
      {"unknown", 500, 2, 1, validation_json("transcript_segment")},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.id, c.ms, c.index, c.revision).json, c.error) << c.index;
  // Written with SQL because the update command trims its text and could not store these trailing
  // spaces. A cut at 3 gives "ab " and three spaces, and the second half is empty once trimmed.
  exec("UPDATE transcript_segments SET edited_text = 'ab    ' WHERE id = '" + segs[0].id + "'");
  EXPECT_EQ(split(segs[0].id, 500, 3, 1).json, validation_json("transcript_split"));  // a half of only spaces
  // Segment 1 covers 1000 to 1900 ms and is at revision 2 after the edit above. Index 7 cuts the
  // edited "abcdefgh" into "abcdefg" and "h", but lies beyond the 5 characters of the recognised
  // text.
  CallAnswer a = split(segs[1].id, 1500, 7, 2);
  ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
  EXPECT_EQ(segment(segs[1].id).edited_text, "abcdefg");
  EXPECT_EQ(segment(segs[1].id).original_text, "ab c");  // k = min(7, 5 - 1) = 4
  // The two stored segments and the one new half; the refused splits inserted nothing.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcript_segments"), 3);
}

TEST_F(TranscriptCommands, MergeJoinsWithOneSpaceSkipsDeletedAndNeverShowsTheAbsorbedAgain) {
  const std::string session = new_session();
  auto segs = add_segments(session, 4);
  // Leaves the first segment at revision 2, which the merge below has to pass.
  ASSERT_EQ(update(segs[0].id, "first  \n", 1).kind, CallAnswer::Kind::ok);
  ASSERT_EQ(by_id("delete_transcript_segment", segs[1].id).kind, CallAnswer::Kind::ok);
  ASSERT_EQ(update(segs[2].id, "\t second", 1).kind, CallAnswer::Kind::ok);
  // Segment 1 is deleted, so the next live one, segment 2, is absorbed. The result takes that
  // segment's end, 2000 + 900 = 2900, and joins both the edited and the recognised texts.
  CallAnswer a = merge(segs[0].id, 2);
  ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
  TranscriptSegment merged = segment(segs[0].id);
  EXPECT_EQ(a.json, to_json(merged));
  EXPECT_EQ(merged.edited_text, "first second");
  EXPECT_EQ(merged.original_text, "s0 s2");
  EXPECT_EQ(merged.end_ms, 2900);
  EXPECT_EQ(merged.revision, 3);
  TranscriptSegment absorbed = segment(segs[2].id);
  EXPECT_TRUE(absorbed.deleted);
  EXPECT_EQ(absorbed.edited_text, "");         // handed to the merge
  EXPECT_EQ(absorbed.original_text, "s2");
  EXPECT_EQ(revision_rows(segs[2].id), 2);    // its revision rows keep what it said

  // Restoring the absorbed segment would show "second" twice; the deletion the merge skipped stays undoable.
  EXPECT_EQ(by_id("restore_transcript_segment", segs[2].id).json, validation_json("transcript_restore"));
  EXPECT_TRUE(segment(segs[2].id).deleted);
  EXPECT_EQ(update(segs[2].id, "back", 1).json, validation_json("transcript_revision"));
  // Deleting an absorbed segment again succeeds, but must not turn it into an ordinary deletion
  // that could be restored.
  ASSERT_EQ(by_id("delete_transcript_segment", segs[2].id).kind, CallAnswer::Kind::ok);  // stays absorbed
  EXPECT_EQ(by_id("restore_transcript_segment", segs[2].id).json, validation_json("transcript_restore"));

  // Neither the workspace nor a page offers it; the skipped deletion is still there to restore.
  CallAnswer workspace = call("load_stt_workspace", R"({"request":{"projectId":")" + project() + "\"}}");
  CallAnswer page = call("list_transcript_segments", R"({"request":{"sessionId":")" + session + R"(","limit":10}})");
  // An ordinary deleted segment is still listed, so that it can be offered for restoring, while an
  // absorbed one is left out of both answers.
  for (const CallAnswer* answer : {&workspace, &page}) {
    EXPECT_EQ(answer->json.find(segs[2].id), std::string::npos) << answer->json;
    EXPECT_NE(answer->json.find(segs[1].id), std::string::npos) << answer->json;
  }
  CallAnswer restored = by_id("restore_transcript_segment", segs[1].id);
  ASSERT_EQ(restored.kind, CallAnswer::Kind::ok) << restored.json;
  EXPECT_FALSE(segment(segs[1].id).deleted);

  EXPECT_EQ(merge(segs[3].id, 1).json, validation_json("transcript_merge"));  // the last live segment
  // Segment 1 is live again and could be merged, so the refusal comes from the revision alone: the
  // first merge moved it from 2 to 3.
  EXPECT_EQ(merge(segs[0].id, 2).json, validation_json("transcript_merge"));  // stale
  EXPECT_EQ(merge(segs[2].id, 1).json, validation_json("transcript_merge"));  // absorbed
}

TEST_F(TranscriptCommands, DeleteTwiceStoresALaterTimeAndRestoreOfALiveSegmentChangesNothing) {
  auto segs = add_segments(new_session(), 1);
  ASSERT_EQ(by_id("delete_transcript_segment", segs[0].id).kind, CallAnswer::Kind::ok);
  // An old time makes the second delete visible; two deletes in quick succession could otherwise
  // store the same value.
  exec("UPDATE transcript_segments SET deleted_at = 5");
  CallAnswer again = by_id("delete_transcript_segment", segs[0].id);
  EXPECT_NE(again.json.find(R"("deleted":true)"), std::string::npos);
  EXPECT_GT(scalar("SELECT deleted_at FROM transcript_segments"), 5);
  ASSERT_EQ(by_id("restore_transcript_segment", segs[0].id).kind, CallAnswer::Kind::ok);
  // Restoring a live segment is no error: it answers with the row as it stands. The revision is
  // still 1 afterwards, so neither deleting nor restoring counts as an edit.
  EXPECT_EQ(by_id("restore_transcript_segment", segs[0].id).json, to_json(segment(segs[0].id)));
  EXPECT_EQ(segment(segs[0].id).revision, 1);
  for (const char* command : {"delete_transcript_segment", "restore_transcript_segment"}) {
    EXPECT_EQ(by_id(command, "nothing").json, validation_json("transcript_segment"));
  }
}

TEST_F(TranscriptCommands, NotesAndBookmarks) {
  const std::string session = new_session();
  auto notes = [&](const std::string& session_id, const std::string& text) {
    return call("save_stt_notes",
                R"({"request":{"sessionId":")" + session_id + R"(","notes":)" + json_text(text) + "}}");
  };
  EXPECT_EQ(notes(session, std::string(10001, 'n')).json, validation_json("stt_notes"));
  // Notes are stored as typed, without trimming, and blank notes are allowed. Saving again
  // replaces the session's row, so after two accepted saves one row is left.
  EXPECT_EQ(notes(session, std::string(10000, 'n')).json, "null");
  EXPECT_EQ(notes(session, "  \n ").json, "null");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stt_session_notes"), 1);
  EXPECT_EQ(text("SELECT notes FROM stt_session_notes"), "  \n ");
  EXPECT_NE(notes("unknown-session", "x").json.find("database_operation_failed"), std::string::npos);

  auto bookmark = [&](const std::string& session_id, std::int64_t ms, const std::string& label) {
    return call("add_stt_bookmark", R"({"request":{"sessionId":")" + session_id + R"(","positionMs":)" +
                                        std::to_string(ms) + R"(,"label":)" + json_text(label) + "}}");
  };
  // The label is measured after trimming: 200 letters with a space on both sides pass, 201 letters
  // do not. A label of only spaces and a negative position are refused.
  const std::vector<std::tuple<std::int64_t, std::string, std::string>> cases = {
      {-1, "x", validation_json("stt_bookmark")},
      {0, "   ", validation_json("stt_bookmark")},
      {0, std::string(201, 'l'), validation_json("stt_bookmark")},
      {0, " " + std::string(200, 'l') + " ", ""},
      {0, "  Intro  ", ""},
  };
  for (const auto& [ms, label, error] : cases) {
    CallAnswer a = bookmark(session, ms, label);
    if (error.empty()) {
      const std::string trimmed(trim_white_space(label));
      // The id is new on each call, so it is cut out of the answer: it starts after the 7
      // characters of {"id":" and is 36 long. The rest of the answer is compared exactly.
      EXPECT_EQ(a.json, R"({"id":")" + a.json.substr(7, 36) + R"(","positionMs":0,"label":)" + json_text(trimmed) +
                            "}");
    } else {
      EXPECT_EQ(a.json, error) << label.size();
    }
  }
  // Both accepted bookmarks sit at position 0, so a position may be used twice, and the refused
  // ones stored nothing.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stt_bookmarks WHERE position_ms = 0"), 2);
  EXPECT_NE(bookmark("unknown-session", 1, "x").json.find("database_operation_failed"), std::string::npos);
}

TEST_F(TranscriptCommands, RecoveryOnlyFromRecoverable) {
  const std::string session = new_session();
  add_segments(session, 2);
  const std::string other = new_session();
  // Sets an error code too, so that the check on recovery below can tell whether it is cleared.
  exec("UPDATE stt_sessions SET state = 'recoverable', last_error_code = 'recording_interrupted' WHERE id = '" +
       session + "'");
  for (const char* state_text : {"paused", "recording", "completed"}) {
    exec(std::string("UPDATE stt_sessions SET state = '") + state_text + "' WHERE id = '" + other + "'");
    for (const char* command : {"recover_stt_session", "delete_stt_recovery"}) {
      EXPECT_EQ(call(command, R"({"request":{"sessionId":")" + other + "\"}}").json, validation_json("stt_recovery"));
    }
  }
  // The refused delete requests must have left the other session in place.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stt_sessions"), 2);
  CallAnswer recovered = call("recover_stt_session", R"({"request":{"sessionId":")" + session + "\"}}");
  ASSERT_EQ(recovered.kind, CallAnswer::Kind::ok) << recovered.json;
  EXPECT_NE(recovered.json.find(R"("state":"paused")"), std::string::npos);
  EXPECT_NE(recovered.json.find(R"("lastErrorCode":null)"), std::string::npos);
  // Recovery also rewrites the manifest on disk, with the new state and the number of stored
  // segments.
  auto manifest = read_text(project_folder(project()) / "recovery" / session / "manifest.json");
  EXPECT_NE(manifest.find("\"state\": \"paused\",\n  \"committedSegments\": 2,"), std::string::npos) << manifest;
  // An unknown session is reported as missing, not as one in the wrong state.
  EXPECT_EQ(call("recover_stt_session", R"({"request":{"sessionId":"missing"}})").json,
            validation_json("stt_session"));
}

TEST_F(TranscriptCommands, DeleteRecoveryRemovesTheFolderAndEverythingOfTheSession) {
  const std::string session = new_session();
  auto segs = add_segments(session, 2);
  // This edit and the two inserts after it put at least one row in each table that is counted at
  // the end, so that a table left out of the deletion would show.
  ASSERT_EQ(update(segs[0].id, "edited", 1).kind, CallAnswer::Kind::ok);
  ASSERT_TRUE(upsert_session_notes(*state->database, session, "n").has_value());
  ASSERT_TRUE(insert_bookmark(*state->database, session, SttBookmark{"b1", 5, "x"}).has_value());
  exec("UPDATE stt_sessions SET state = 'recoverable' WHERE id = '" + session + "'");
  const auto folder = project_folder(project()) / "recovery" / session;
  write_text(folder / "manifest.json", "{}");
  // A link inside the folder to a file outside the data root: the link goes, the file stays.
  TempFolder outside;
  write_text(outside.path() / "keep.txt", "keep");
  std::filesystem::create_symlink(outside.path() / "keep.txt", folder / "link");
  EXPECT_EQ(call("delete_stt_recovery", R"({"request":{"sessionId":")" + session + "\"}}").json, "null");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(read_text(outside.path() / "keep.txt"), "keep");
  // The counts cover whole tables, which works because this is the only session stored so far.
  for (const char* table : {"stt_sessions", "transcript_segments", "transcript_revisions", "stt_session_notes",
                            "stt_bookmarks"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // Already gone from disk: the database step still runs.
  const std::string again = new_session();
  exec("UPDATE stt_sessions SET state = 'recoverable' WHERE id = '" + again + "'");
  EXPECT_EQ(call("delete_stt_recovery", R"({"request":{"sessionId":")" + again + "\"}}").json, "null");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stt_sessions"), 0);
}

TEST_F(TranscriptCommands, WorkspaceAndPages) {
  auto workspace = [&]() { return call("load_stt_workspace", R"({"request":{"projectId":")" + project() + "\"}}"); };
  CallAnswer empty = workspace();
  EXPECT_EQ(empty.json,
            R"({"session":null,"segments":[],"segmentsNextAfterPosition":null,"notes":null,"bookmarks":[],)"
            R"("recoveries":[],"sessions":[],"transcribing":false,"waitingForModel":false,"chunkNotWritten":false})");

  const std::string older = new_session();
  const std::string newer = new_session();
  // The workspace opens with at most 250 segments. One session goes a single segment over that and
  // the other fits exactly, so both sides of the limit are covered.
  add_segments(older, 251);
  add_segments(newer, 250);
  // The session created last gets the earlier update time, so choosing by creation order would
  // open the wrong one.
  exec("UPDATE stt_sessions SET updated_at = 100 WHERE id = '" + newer + "'");
  exec("UPDATE stt_sessions SET updated_at = 200, state = 'recoverable' WHERE id = '" + older + "'");
  const std::string bare = new_session();
  exec("UPDATE stt_sessions SET updated_at = 50, state = 'recoverable' WHERE id = '" + bare + "'");
  CallAnswer a = workspace();
  ASSERT_EQ(a.kind, CallAnswer::Kind::ok);
  EXPECT_NE(a.json.find(R"({"session":{"id":")" + older), std::string::npos);  // updated later, created earlier
  // The 251 segments have positions 0 to 250. The first page ends at 249, and the next one is
  // asked for after that position.
  EXPECT_NE(a.json.find(R"("segmentsNextAfterPosition":249,"notes":null)"), std::string::npos);
  EXPECT_NE(a.json.find(R"("recoveries":[{"sessionId":")" + older + R"(","projectId":")" + project() +
                        R"(","locale":"en-US","segmentCount":251,"updatedAt":200},{"sessionId":")" + bare +
                        R"(","projectId":")" + project() + R"(","locale":"en-US","segmentCount":0,"updatedAt":50}])"),
            std::string::npos);
  // Makes the session with exactly 250 segments the latest. Its page is full but nothing follows,
  // so a full page alone must not produce a next position.
  exec("UPDATE stt_sessions SET updated_at = 300 WHERE id = '" + newer + "'");
  EXPECT_NE(workspace().json.find(R"("segmentsNextAfterPosition":null)"), std::string::npos);

  // The position is pasted in as raw JSON, so that null can be passed as well as a number.
  auto page = [&](const std::string& session, const std::string& after, int limit) {
    return call("list_transcript_segments", R"({"request":{"sessionId":")" + session + R"(","afterPosition":)" +
                                                after + R"(,"limit":)" + std::to_string(limit) + "}}");
  };
  for (const auto& [after, limit] : std::vector<std::pair<std::string, int>>{{"null", 0}, {"null", 501}, {"-1", 5}}) {
    EXPECT_EQ(page(older, after, limit).json, validation_json("transcript_page")) << after << " " << limit;
  }
  const std::string many = new_session();
  // Positions run from 0 to 500. Asking for those after 0 leaves exactly 500, the largest page
  // allowed, with nothing beyond it.
  add_segments(many, 501);
  CallAnswer rest = page(many, "0", 500);
  std::size_t items = 0;
  // Counts the items by their sessionId key, which a segment's JSON contains once.
  for (std::size_t at = rest.json.find("\"sessionId\""); at != std::string::npos;
       at = rest.json.find("\"sessionId\"", at + 1)) {
    ++items;
  }
  EXPECT_EQ(items, 500u);
  EXPECT_NE(rest.json.find(R"(],"nextAfterPosition":null})"), std::string::npos);
  // Leaving afterPosition out starts at the beginning. Two items cover positions 0 and 1, so the
  // next page follows 1.
  CallAnswer first = call("list_transcript_segments", R"({"request":{"sessionId":")" + many + R"(","limit":2}})");
  EXPECT_NE(first.json.find(R"("position":0,)"), std::string::npos);
  EXPECT_NE(first.json.find(R"("nextAfterPosition":1})"), std::string::npos);
  // A session that does not exist gives an empty page here, where other commands answer with an
  // error.
  EXPECT_EQ(page("well-formed-unknown", "null", 10).json, R"({"items":[],"nextAfterPosition":null})");
}

TEST_F(TranscriptCommands, WorkspaceListsEverySessionAndOpensTheOneAskedFor) {
  const std::string first = new_session();
  // The texts "earlier" and "later" serve as markers: they show below which session's segments an
  // answer holds.
  add_segments(first, 3, "earlier");
  ASSERT_EQ(call("save_stt_notes", R"({"request":{"sessionId":")" + first + R"(","notes":"first notes"}})").kind,
            CallAnswer::Kind::ok);
  ASSERT_EQ(call("add_stt_bookmark", R"({"request":{"sessionId":")" + first + R"(","positionMs":5,"label":"Mark"}})")
                .kind,
            CallAnswer::Kind::ok);
  const std::string second = new_session();
  auto later = add_segments(second, 2, "later");
  // Afterwards the list counts one segment for this session but still gives a duration of 1900 ms,
  // the end of the deleted one. Deleting changes the count and not the length.
  ASSERT_EQ(by_id("delete_transcript_segment", later[1].id).kind, CallAnswer::Kind::ok);
  // Fixed times, 10 and 20, make the order of the list certain and allow createdAt to be compared
  // exactly.
  exec("UPDATE stt_sessions SET created_at = 10, started_at = 10, updated_at = 10 WHERE id = '" + first + "'");
  exec("UPDATE stt_sessions SET created_at = 20, started_at = 20, updated_at = 20, source_kind = 'live', "
       "input_device_id = 'desktop-default', state = 'completed' WHERE id = '" + second + "'");
  const std::string other_project = create_project("stt_live");
  const std::string elsewhere = new_session(other_project);

  // An empty argument leaves the sessionId key out altogether, which is a different request from
  // sending it as null; both must open the latest session.
  auto load = [&](const std::string& session) {
    const std::string id = session.empty() ? "" : R"(,"sessionId":)" + session;
    return call("load_stt_workspace", R"({"request":{"projectId":")" + project() + "\"" + id + "}}");
  };
  // Newest first, with what tells them apart; live segments counted.
  const std::string sessions = R"("sessions":[{"id":")" + second +
                               R"(","sourceKind":"live","inputDeviceId":"desktop-default","fileName":null,)"
                               R"("state":"completed","createdAt":20,"durationMs":1900,"segmentCount":1},)"
                               R"({"id":")" + first +
                               R"(","sourceKind":"import","inputDeviceId":null,"fileName":null,"state":"ready",)"
                               R"("createdAt":10,"durationMs":2900,"segmentCount":3}],"transcribing":false,"waitingForModel":false,"chunkNotWritten":false})";
  struct Case {
    std::string session;  // JSON value of sessionId, or none
    std::string opened;   // the session answered, or the error
  };
  const std::vector<Case> cases = {
      {"", second},                                           // none asked: the latest, as before
      {"null", second},
      {"\"" + first + "\"", first},                           // an earlier one, with its notes and bookmark
      {"\"" + elsewhere + "\"", validation_json("stt_session")},  // another project's
      {"\"no-such-session\"", validation_json("stt_session")},
      {"\"bad id\"", validation_json("identifier")},
  };
  for (const Case& c : cases) {
    CallAnswer a = load(c.session);
    // An error answer is a JSON object and starts with a brace, which a session id does not, so
    // one field can hold either expectation.
    if (c.opened.starts_with("{")) {
      EXPECT_EQ(a.json, c.opened) << c.session;
      continue;
    }
    ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << c.session << a.json;
    EXPECT_TRUE(a.json.starts_with(R"({"session":{"id":")" + c.opened)) << c.session;
    // The list is the same whichever session is opened, and the session of the other project is
    // not in it.
    EXPECT_TRUE(a.json.ends_with(sessions)) << a.json;
    const bool earlier = c.opened == first;
    EXPECT_EQ(a.json.find(R"("notes":"first notes")") != std::string::npos, earlier) << c.session;
    EXPECT_EQ(a.json.find(R"("label":"Mark")") != std::string::npos, earlier) << c.session;
    // Segments of the session that was not opened must not leak into the answer.
    EXPECT_EQ(a.json.find(earlier ? "later" : "earlier"), std::string::npos) << c.session;
  }
}

}  // namespace
}  // namespace taliven::testing
