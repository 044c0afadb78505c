// Editing, annotating, paging and recovering transcripts over the serve-mode bridge: on a session made by a real
// import with the crafted Whisper model, and on sessions stored in the data file before the program starts.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "transcription_serve_fixture.h"

namespace taliven {
namespace {

using nlohmann::json;
using testing::validation_json;

// Drives the segment and session commands through the bridge and checks each answer against the
// rows in the data file. The helpers only wrap the arguments in the JSON shape a command expects
// or run a query, so a refusal reaches the test as an ordinary answer body. Sessions made with
// prepare() have to be stored before start(), while an import needs the program running.
class TranscriptEditsServe : public testing::TranscriptionServe {
 protected:
  // Sends no label and "not uncertain" with each edit, so a test varies only the text and the
  // revision. The expected revision has to match the stored one, or the edit is refused with
  // transcript_revision.
  testing::HttpResult update(const std::string& id, const std::string& text, int revision) {
    return call("update_transcript_segment",
                {{"request",
                  {{"id", id}, {"editedText", text}, {"speakerLabel", nullptr}, {"uncertain", false},
                   {"expectedRevision", revision}}}});
  }
  // The cut is given twice: ms divides the time range and index divides the text. Index 6 of
  // "first second" falls just before "second".
  testing::HttpResult split(const std::string& id, int ms, int index, int revision) {
    return call("split_transcript_segment",
                {{"request", {{"id", id}, {"splitMs", ms}, {"splitIndex", index}, {"expectedRevision", revision}}}});
  }
  // The expected revision stands beside the request object here, not inside it as for update and
  // split.
  testing::HttpResult merge(const std::string& id, int revision) {
    return call("merge_transcript_segment", {{"request", {{"id", id}}}, {"expectedRevision", revision}});
  }
  // For commands that name only a segment. Delete and restore go through here and carry no
  // expected revision.
  testing::HttpResult by_id(const char* command, const std::string& id) {
    return call(command, {{"request", {{"id", id}}}});
  }
  testing::HttpResult session_call(const char* command, const std::string& session) {
    return call(command, {{"request", {{"sessionId", session}}}});
  }
  // Counts the stored history rows of a segment, which shows whether a refused call wrote
  // something.
  std::int64_t revisions(const std::string& segment) {
    return count("SELECT COUNT(*) FROM transcript_revisions WHERE segment_id = '" + segment + "'");
  }
  // Positions count from 0. The query does not filter on deleted_at, so a deleted segment is found
  // at its position too.
  std::string segment_at(const std::string& session, int position) {
    return db("SELECT id FROM transcript_segments WHERE session_id = '" + session +
              "' AND position = " + std::to_string(position));
  }
};

TEST_F(TranscriptEditsServe, ImportedSessionIsEditedAnnotatedAndPaged) {
  const auto wav = folder_.path() / "speech.wav";
  ASSERT_TRUE(testing::speak_wav(wav, "A recording whose transcript is corrected."));
  start({wav});
  auto imported = import(1);
  ASSERT_EQ(imported.status, 200) << imported.body;
  const std::string session = json::parse(imported.body)["sessionId"];
  // No session filter is needed, because the import above made the only session in the data file.
  const std::string id = db("SELECT id FROM transcript_segments");
  ASSERT_FALSE(id.empty());
  // Taken as a baseline because the import may have stored history rows already; the checks below
  // look only at the growth.
  const std::int64_t before = revisions(id);

  auto updated = update(id, " first second ", 1);
  ASSERT_EQ(updated.status, 200) << updated.body;
  // The edit expected revision 1 and raised it to 2, which the split below has to name.
  EXPECT_EQ(json::parse(updated.body)["revision"], 2);
  EXPECT_EQ(revisions(id), before + 1);
  // The same call again is stale and stores nothing.
  auto stale = update(id, "other", 1);
  EXPECT_EQ(stale.body, validation_json("transcript_revision"));
  EXPECT_EQ(revisions(id), before + 1);
  // The edit was stored without its outer spaces, and only in edited_text: original_text still
  // holds what the model produced.
  EXPECT_EQ(db("SELECT edited_text || ' ' || original_text FROM transcript_segments WHERE id = '" + id + "'"),
            "first second w1000 w2000 w3000");

  // Cut before "second": the cut segment first, the new part right after it.
  auto parts = split(id, 400, 6, 2);
  ASSERT_EQ(parts.status, 200) << parts.body;
  auto halves = json::parse(parts.body);
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(halves[0]["id"], id);
  // Index 6 leaves "first " on the left, and the space at the cut is dropped from the stored text.
  EXPECT_EQ(halves[0]["editedText"], "first");
  // Both halves use the cut time, 400 as the end of one and the start of the other, so no gap or
  // overlap arises.
  EXPECT_EQ(halves[0]["endMs"], 400);
  EXPECT_EQ(halves[1]["position"], 1);
  EXPECT_EQ(halves[1]["editedText"], "second");
  EXPECT_EQ(halves[1]["startMs"], 400);
  const std::string second = halves[1]["id"];

  // Revision 3 follows from the steps so far: 1 after the import, 2 after the edit, 3 after the
  // split.
  auto merged = merge(id, 3);
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(json::parse(merged.body)["editedText"], "first second");
  // The end comes from the absorbed half, so the segment grows from 400 back to 1000 ms.
  EXPECT_EQ(json::parse(merged.body)["endMs"], 1000);
  // The absorbed part is deleted: an edit of it is stale, and it never comes back beside the merged text.
  EXPECT_EQ(update(second, "x", 1).body, validation_json("transcript_revision"));
  EXPECT_EQ(by_id("restore_transcript_segment", second).body, validation_json("transcript_restore"));
  EXPECT_EQ(merge(second, 1).body, validation_json("transcript_merge"));  // deleted
  // Deleting a segment that is already deleted succeeds, unlike restoring or merging it.
  auto deleted = by_id("delete_transcript_segment", second);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(json::parse(deleted.body)["deleted"], true);

  // Notes are kept exactly as sent, with the outer space and the line break, as the workspace
  // shows below. A bookmark label is trimmed.
  EXPECT_EQ(call("save_stt_notes", {{"request", {{"sessionId", session}, {"notes", " Follow up \n"}}}}).body, "null");
  auto bookmark = call("add_stt_bookmark", {{"request", {{"sessionId", session}, {"positionMs", 250}, {"label", " Intro "}}}});
  ASSERT_EQ(bookmark.status, 200) << bookmark.body;
  EXPECT_EQ(json::parse(bookmark.body)["label"], "Intro");

  // The request names only the project; which of its sessions is loaded is decided by the program.
  auto workspace = call("load_stt_workspace", {{"request", {{"projectId", project_}}}});
  ASSERT_EQ(workspace.status, 200) << workspace.body;
  auto loaded = json::parse(workspace.body);
  EXPECT_EQ(loaded["session"]["id"], session);
  EXPECT_EQ(loaded["session"]["state"], "completed");
  ASSERT_EQ(loaded["segments"].size(), 1u);  // the absorbed part left out: its text is in the first
  EXPECT_EQ(loaded["segments"][0]["editedText"], "first second");
  EXPECT_EQ(loaded["segmentsNextAfterPosition"], nullptr);
  EXPECT_EQ(loaded["notes"], " Follow up \n");
  ASSERT_EQ(loaded["bookmarks"].size(), 1u);
  // The workspace lists the bookmark in the same shape the add command returned, so the two are
  // compared whole.
  EXPECT_EQ(loaded["bookmarks"][0], json::parse(bookmark.body));
  EXPECT_EQ(loaded["recoveries"], json::array());

  // A limit equal to the number of remaining segments fills the page exactly. Without
  // afterPosition the page starts at the first segment.
  auto page = call("list_transcript_segments", {{"request", {{"sessionId", session}, {"limit", 1}}}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(json::parse(page.body)["items"][0]["id"], id);
  EXPECT_EQ(json::parse(page.body)["nextAfterPosition"], nullptr);  // the absorbed part is no further page
}

// Works on ten stored segments of 900 ms, one starting at each full second, to check how split and
// merge treat positions when a deleted segment lies between the others.
TEST_F(TranscriptEditsServe, PreparedTenSegmentsSplitAndMerge) {
  std::string session;
  prepare([&](Database& database) { session = prepared_session(database, std::vector<std::string>(10, "hello big world")); });
  start({});
  // Read before any change, so ids[i] keeps naming the segment that began at position i while the
  // positions move.
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(segment_at(session, i));
  auto position = [&](const std::string& id) {
    return count("SELECT position FROM transcript_segments WHERE id = '" + id + "'");
  };
  // Deleting only marks the row. It keeps its position and so takes part in the shift below.
  ASSERT_EQ(by_id("delete_transcript_segment", ids[7]).status, 200);

  // Cut segment 4 (4000-4900 ms) before "world": the later ones, the deleted one too, move up by one.
  auto parts = split(ids[4], 4500, 10, 1);
  // Index 10 is the length of "hello big ", so "world" starts the new part.
  ASSERT_EQ(parts.status, 200) << parts.body;
  auto halves = json::parse(parts.body);
  EXPECT_EQ(halves[0]["id"], ids[4]);
  EXPECT_EQ(halves[0]["editedText"], "hello big");
  EXPECT_EQ(halves[1]["position"], 5);
  EXPECT_EQ(halves[1]["editedText"], "world");
  // The new part takes position 5, so ids[4] stays at 4, ids[5] moves to 6 and ids[9] to 10.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(position(ids[i]), i < 5 ? i : i + 1) << i;
  // The cut segment had one history row from its creation and gains one from the split; the new
  // part starts a history of its own.
  EXPECT_EQ(revisions(ids[4]), 2);
  EXPECT_EQ(revisions(halves[1]["id"]), 1);
  // Moving the rows must neither clear the mark of the deleted segment nor set it on another.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments WHERE deleted_at IS NOT NULL"), 1);

  // Merging segment 6 skips the deleted 7 and takes 8, with exactly one space.
  auto merged = merge(ids[6], 1);
  // Revision 1 was accepted although the split had moved this segment, so a change of position
  // alone does not raise the revision.
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(json::parse(merged.body)["editedText"], "hello big world hello big world");
  // Segment 8 ran from 8000 to 8900 ms, and the merged segment takes over its end.
  EXPECT_EQ(json::parse(merged.body)["endMs"], 8900);
  // The absorbed segment stays in the table with a deletion time, yet it cannot be restored like
  // one the user deleted, since its text now lives in segment 6.
  EXPECT_FALSE(db("SELECT deleted_at FROM transcript_segments WHERE id = '" + ids[8] + "'").empty());
  EXPECT_EQ(by_id("restore_transcript_segment", ids[8]).body, validation_json("transcript_restore"));
  // The deletion the merge skipped is still the user's to undo.
  auto restored = by_id("restore_transcript_segment", ids[7]);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(json::parse(restored.body)["deleted"], false);
  ASSERT_EQ(by_id("delete_transcript_segment", ids[7]).status, 200);
  // ids[9] is the last segment, so nothing follows that it could take in.
  EXPECT_EQ(merge(ids[9], 1).body, validation_json("transcript_merge"));

  // A second delete stores a later time.
  const std::string deleted_at = "SELECT deleted_at FROM transcript_segments WHERE id = '" + ids[7] + "'";
  const std::int64_t first = count(deleted_at);
  // Without the pause both deletes could read the same clock value, and the strict comparison
  // below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(by_id("delete_transcript_segment", ids[7]).status, 200);
  EXPECT_GT(count(deleted_at), first);
}

// Stores sessions on both sides of the size limits and in several states, then checks which
// session a workspace loads, where its pages end, and what recovering or discarding an interrupted
// session does to its rows and folder.
TEST_F(TranscriptEditsServe, PreparedWorkspacesPagesAndRecoveries) {
  std::string full, overfull, many, recovered, bare, annotated, completed;
  std::string full_project, recovery_project;
  prepare([&](Database& database) {
    // A workspace shows one session per project, so the session of exactly 250 segments needs a
    // project of its own, apart from the one with 251.
    full_project = prepared_project(database);
    full = prepared_session(database, std::vector<std::string>(250, "s"), full_project);
    // The project's latest session by updatedAt, though created first.
    overfull = prepared_session(database, std::vector<std::string>(251, "s"));
    many = prepared_session(database, std::vector<std::string>(501, "s"));
    // Touches the sessions stored so far. With 300 against 100, overfull wins over many, which was
    // created after it.
    execute(database, "UPDATE stt_sessions SET updated_at = CASE id WHEN '" + overfull + "' THEN 300 ELSE 100 END");

    recovery_project = prepared_project(database);
    recovered = prepared_session(database, {"a", "b"}, recovery_project);
    bare = prepared_session(database, {}, recovery_project);
    annotated = prepared_session(database, {"c"}, recovery_project);
    completed = prepared_session(database, {"d"}, recovery_project);
    // The state an interrupted capture leaves behind. The completed session beside them must not
    // be offered for recovery.
    for (const auto& id : {recovered, bare, annotated}) {
      ASSERT_TRUE(set_stt_session_state(database, id, "recording", std::nullopt).has_value());
    }
    ASSERT_TRUE(set_stt_session_state(database, completed, "completed", std::nullopt).has_value());
    // Only the recovered session has a segment with this text, so it ends up with one kept and one
    // deleted segment.
    execute(database, "UPDATE transcript_segments SET deleted_at = 5 WHERE edited_text = 'b'");
    // Gives the discard below a row to remove in the notes and bookmark tables as well.
    ASSERT_TRUE(upsert_session_notes(database, annotated, "n").has_value());
    ASSERT_TRUE(insert_bookmark(database, annotated, SttBookmark{new_uuid_v4(), 5, "x"}).has_value());
  });
  // A recovery folder left by the capture, with its manifest.
  const auto recovery = [&](const std::string& session) {
    return root() / "projects" / recovery_project / "recovery" / session;
  };
  // Only bare gets a folder from the test, so the discard is also tried on a session for which
  // none was made.
  testing::write_text(recovery(bare) / "manifest.json", "{}");
  start({});

  auto workspace = [&](const std::string& project) {
    auto answer = call("load_stt_workspace", {{"request", {{"projectId", project}}}});
    // An ASSERT would not compile here, because it returns without a value and this lambda returns
    // one.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body);
  };
  auto first = workspace(full_project);
  EXPECT_EQ(first["session"]["id"], full);
  EXPECT_EQ(first["segments"].size(), 250u);
  // Exactly 250 segments fill the first page with nothing left over, so no cursor is given.
  EXPECT_EQ(first["segmentsNextAfterPosition"], nullptr);
  auto second = workspace(project_);
  EXPECT_EQ(second["session"]["id"], overfull);
  EXPECT_EQ(second["segments"].size(), 250u);
  // The cursor is the position of the last segment returned: 250 segments at positions 0 to 249,
  // with the one at 250 still to come.
  EXPECT_EQ(second["segmentsNextAfterPosition"], 249);

  auto page = [&](const std::string& session, const json& after, int limit) {
    return call("list_transcript_segments",
                {{"request", {{"sessionId", session}, {"afterPosition", after}, {"limit", limit}}}});
  };
  // afterPosition is exclusive. Of the positions 0 to 500, those after 0 are 500 segments, which
  // the largest accepted limit takes in one page.
  auto rest = json::parse(page(many, 0, 500).body);
  EXPECT_EQ(rest["items"].size(), 500u);
  EXPECT_EQ(rest["items"][0]["position"], 1);
  EXPECT_EQ(rest["nextAfterPosition"], nullptr);
  // Limits 0 and 501 lie just outside the accepted range of 1 to 500, and a cursor may be absent
  // but not negative.
  for (const auto& [after, limit] : std::vector<std::pair<json, int>>{{nullptr, 0}, {nullptr, 501}, {-1, 5}}) {
    EXPECT_EQ(page(many, after, limit).body, validation_json("transcript_page")) << after << " " << limit;
  }
  // An unknown session gives an empty page, not an error.
  EXPECT_EQ(page(new_uuid_v4(), nullptr, 10).body, R"({"items":[],"nextAfterPosition":null})");

  // Sessions left recording are recoverable at start, with their segment counts (deleted ones included).
  auto recoveries = workspace(recovery_project)["recoveries"];
  std::map<std::string, int> counts;
  // Collected in a map so that the order of the list does not matter.
  for (const auto& r : recoveries) counts[r["sessionId"]] = r["segmentCount"];
  EXPECT_EQ(counts, (std::map<std::string, int>{{recovered, 2}, {bare, 0}, {annotated, 1}}));

  auto answer = session_call("recover_stt_session", recovered);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json::parse(answer.body)["state"], "paused");
  EXPECT_EQ(json::parse(answer.body)["lastErrorCode"], nullptr);
  const auto manifest = testing::read_text(recovery(recovered) / "manifest.json");
  // Compared as text, so the order of the keys and the indentation count too. The 2 includes the
  // deleted segment.
  EXPECT_NE(manifest.find("\"state\": \"paused\",\n  \"committedSegments\": 2,"), std::string::npos) << manifest;

  // Discarded: the folder (also one already gone) and, by cascade, everything of the session.
  const std::string annotated_segment = segment_at(annotated, 0);
  // Makes sure there is history to lose; otherwise the zero below would prove nothing.
  ASSERT_GT(revisions(annotated_segment), 0);
  for (const auto& id : {bare, annotated}) {
    EXPECT_EQ(session_call("delete_stt_recovery", id).body, "null");
    EXPECT_FALSE(std::filesystem::exists(recovery(id)));
  }
  // History rows are found by segment, not by session, so they are checked apart from the tables
  // in the loop.
  EXPECT_EQ(revisions(annotated_segment), 0);
  for (const char* table : {"transcript_segments", "stt_session_notes", "stt_bookmarks"}) {
    const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
    EXPECT_EQ(count(sql + " WHERE session_id IN ('" + bare + "', '" + annotated + "')"), 0) << table;
  }
  // The recovered and the completed session remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stt_sessions WHERE project_id = '" + recovery_project + "'"), 2);

  // Any other state: refused, nothing changed.
  for (const auto& id : {recovered, completed}) {
    // The recovered session is paused by now, so even a second recovery of it is refused.
    for (const char* command : {"recover_stt_session", "delete_stt_recovery"}) {
      EXPECT_EQ(session_call(command, id).body, validation_json("stt_recovery")) << command;
    }
  }
  EXPECT_EQ(db("SELECT group_concat(state, ' ') FROM (SELECT state FROM stt_sessions WHERE project_id = '" +
               recovery_project + "' ORDER BY state)"),
            "completed paused");
}

}  // namespace
}  // namespace taliven
