// Transcription records against a real file: sessions and their states, segment commits with the time shift
// and uncertainty threshold, splitting and renumbering, speaker relabelling, start-up marking, workspace rows.
#include <cmath>

#include "db_fixture.h"

namespace taliven::testing {
namespace {

// Sessions are created through the repository functions, and segments are then committed to them
// one at a time or as a chunk. Every commit depends on the segments already stored, because a new
// one may not start before the latest end. Splitting needs a fixed order inside one transaction:
// park the later segments, insert the new half, renumber. Plain SQL is used to force states, times
// and labels that the functions would not set on demand. Tests that use the connection directly
// hold the database lock while they do so.
class Transcripts : public DbFixture {
 protected:
  void SetUp() override {
    // One active project and one archived project; the second exists so that creating a session in
    // it can be refused.
    exec("INSERT INTO projects VALUES ('p', 'stt_live', 'T', 'active', 'en', 1, 1, NULL);"
         "INSERT INTO projects VALUES ('old', 'stt_live', 'T', 'archived', 'en', 1, 1, NULL);");
  }
  // The expectation here does not end the function, because ASSERT works only in functions that
  // return void. A failed creation therefore returns an empty id.
  std::string session(const std::string& source = "live", int speakers = 1) {
    auto created = create_stt_session(db_, "p", source, "en-US", true, speakers, std::string("whisper"),
                                      std::string("system-default"));
    EXPECT_TRUE(created.has_value());
    return created ? created->id : "";
  }
  // Puts the position, the stored times and the uncertain flag in one string, or the error code on
  // failure, so a single comparison covers either outcome. The times are those after shifting, not
  // the ones passed in.
  std::string commit(const std::string& session_id, const std::string& text, std::optional<double> confidence,
                     std::int64_t start, std::int64_t end) {
    auto segment = commit_transcript_segment(db_, session_id, text, confidence, start, end);
    if (!segment) return describe(segment.error());
    return std::to_string(segment->position) + " [" + std::to_string(segment->start_ms) + "," +
           std::to_string(segment->end_ms) + "] " + (segment->uncertain ? "uncertain" : "sure");
  }
};

TEST_F(Transcripts, CreateChecksInOrderAndStartsReady) {
  struct Case {
    std::string project, source, locale;
    int speakers;
    std::string expected;
  };
  // Each refused row has a single fault. Speaker counts 0 and 11 lie just outside the range, and
  // 10 is accepted. The locale needs a hyphen: en_US is refused with its own error.
  const std::vector<Case> cases = {
      {"p", "stream", "en", 1, "validation_failed:stt_session"},
      {"old", "live", "en", 1, "validation_failed:stt_session"},
      {"missing", "live", "en", 1, "validation_failed:stt_session"},
      {"p", "live", "en", 0, "validation_failed:stt_session"},
      {"p", "live", "en", 11, "validation_failed:stt_session"},
      {"p", "live", "en_US", 1, "validation_failed:locale"},
      {"p", "import", "en", 10, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(create_stt_session(db_, c.project, c.source, c.locale, false, c.speakers, std::nullopt,
                                          std::nullopt)),
              c.expected)
        << c.project << " " << c.source << " " << c.speakers;
  }
  auto one = load_stt_session(db_, session("live", 1)).value();
  EXPECT_EQ(one.state, "ready");
  // With one requested speaker there is nobody to tell apart, so diarization starts as disabled.
  // Two speakers, further down, start as pending.
  EXPECT_EQ(one.diarization_state, "disabled");
  EXPECT_EQ(one.requested_speaker_count, 1);
  EXPECT_TRUE(one.raw_recording_enabled);
  EXPECT_EQ(one.engine_id, "whisper");
  EXPECT_EQ(one.input_device_id, "system-default");
  // The comparison gives 1 when the two times are equal and '-' stands for a NULL manifest path,
  // so "1-" checks both.
  EXPECT_EQ(text("SELECT (started_at = created_at) || COALESCE(recovery_manifest_path, '-') FROM stt_sessions "
                 "WHERE id = '" + one.id + "'"),
            "1-");
  EXPECT_EQ(load_stt_session(db_, session("live", 2))->diarization_state, "pending");
  EXPECT_EQ(describe(load_stt_session(db_, "missing")), "validation_failed:stt_session");
}

TEST_F(Transcripts, StateChangesStampEndedAtOnEveryFinalEntry) {
  const std::string id = session();
  EXPECT_EQ(describe(set_stt_session_state(db_, id, "stopped", std::nullopt)), "validation_failed:stt_state");
  EXPECT_EQ(describe(set_stt_session_state(db_, "missing", "paused", std::nullopt)), "validation_failed:stt_session");
  auto ended_at = [&] { return text("SELECT COALESCE(CAST(ended_at AS TEXT), 'null') FROM stt_sessions WHERE id = '" + id + "'"); };
  // An error code may come with any state, and the next change without one clears it, as the check
  // after "completed" shows.
  ASSERT_TRUE(set_stt_session_state(db_, id, "paused", std::string("x")));
  EXPECT_EQ(ended_at(), "null");
  EXPECT_EQ(load_stt_session(db_, id)->last_error_code, "x");
  ASSERT_TRUE(set_stt_session_state(db_, id, "completed", std::nullopt));
  EXPECT_EQ(load_stt_session(db_, id)->last_error_code, std::nullopt);
  // A made-up old end time. Entering completed a second time must stamp a new one over it.
  exec("UPDATE stt_sessions SET ended_at = 5;");
  ASSERT_TRUE(set_stt_session_state(db_, id, "completed", std::nullopt));
  EXPECT_NE(ended_at(), "5");
  exec("UPDATE stt_sessions SET ended_at = 5;");
  // Going back to paused neither stamps nor clears the end time, so the 5 remains.
  ASSERT_TRUE(set_stt_session_state(db_, id, "paused", std::nullopt));
  EXPECT_EQ(ended_at(), "5");

  EXPECT_EQ(describe(set_diarization_state(db_, id, "done", std::nullopt)), "validation_failed:diarization_state");
  auto failed = set_diarization_state(db_, id, "failed", std::string("diarization_no_speech"));
  EXPECT_EQ(failed->diarization_error_code, "diarization_no_speech");
  EXPECT_EQ(describe(set_diarization_state(db_, "missing", "running", std::nullopt)), "validation_failed:stt_session");
}

TEST_F(Transcripts, InputDeviceSwitchOnlyForOpenLiveSessions) {
  const std::string live = session("live");
  const std::string imported = session("import");
  const std::string done = session("live");
  // The imported session is put in the same state as the live one, so its refusal is due to its
  // source. The third session is live, so its refusal is due to being completed.
  exec("UPDATE stt_sessions SET state = 'recording' WHERE id IN ('" + live + "', '" + imported + "');"
       "UPDATE stt_sessions SET state = 'completed' WHERE id = '" + done + "';");
  // The order matters: the switch that succeeds comes first, and the final check shows that the
  // refused device did not replace it.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {live, "desktop-default", "ok"},
      {live, "microphone-2", "validation_failed:input_device"},
      {imported, "desktop-default", "validation_failed:stt_session"},
      {done, "desktop-default", "validation_failed:stt_session"},
  };
  for (const auto& [id, device, expected] : cases) {
    EXPECT_EQ(describe(switch_session_input_device(db_, id, device)), expected) << device;
  }
  EXPECT_EQ(load_stt_session(db_, live)->input_device_id, "desktop-default");
}

TEST_F(Transcripts, CommitShiftsAfterTheLatestEndAndFlagsLowConfidence) {
  const std::string id = session();
  // A segment of zero length is allowed, and a missing confidence counts as sure.
  EXPECT_EQ(commit(id, "first", std::nullopt, 5000, 5000), "0 [5000,5000] sure");
  // The start of 1000 lies before the latest end of 5000, so both times move by 4000 and the
  // length of 1000 is kept.
  EXPECT_EQ(commit(id, "second", 0.9, 1000, 2000), "1 [5000,6000] sure");
  exec("UPDATE transcript_segments SET deleted_at = 1 WHERE position = 1;");  // deleted ones still count
  // The latest end is still 6000 from the deleted segment, so 0 to 1500 becomes 6000 to 7500. A
  // confidence of exactly 0.75 is sure; only values below it are uncertain.
  EXPECT_EQ(commit(id, "third", 0.75, 0, 1500), "2 [6000,7500] sure");
  // Starts after the latest end of 7500, so nothing is shifted and the gap stays.
  EXPECT_EQ(commit(id, "fourth", 0.7499, 9000, 9100), "3 [9000,9100] uncertain");
  EXPECT_EQ(load_stt_session(db_, id)->elapsed_ms, 9100);
  // Ahead of any segment end, to show that a commit raises the elapsed time but does not lower it.
  exec("UPDATE stt_sessions SET elapsed_ms = 20000;");
  EXPECT_EQ(commit(id, "fifth", 0.0, 9100, 9200), "4 [9100,9200] uncertain");
  EXPECT_EQ(load_stt_session(db_, id)->elapsed_ms, 20000);  // never shrinks

  // Longer than 10000 characters with its blanks, exactly 10000 without them.
  const std::string padded = "  " + std::string(10000, 'w') + " \n";
  // NaN needs its own case because it compares false with both bounds, so a plain range check
  // would let it pass. The last row is accepted: its text is trimmed before it is measured, its
  // position 5 shows that the refused ones used up no number, and its times move by 9200.
  const std::vector<std::tuple<std::string, std::optional<double>, std::int64_t, std::int64_t, std::string>> refused = {
      {"   ", std::nullopt, 0, 1, "validation_failed:transcript_segment"},
      {std::string(10001, 'w'), std::nullopt, 0, 1, "validation_failed:transcript_segment"},
      {"x", 1.5, 0, 1, "validation_failed:transcript_segment"},
      {"x", -0.1, 0, 1, "validation_failed:transcript_segment"},
      {"x", std::nan(""), 0, 1, "validation_failed:transcript_segment"},
      {"x", std::nullopt, -1, 1, "validation_failed:transcript_segment"},
      {"x", std::nullopt, 5, 4, "validation_failed:transcript_segment"},
      {padded, std::nullopt, 0, 1, "5 [9200,9201] sure"},
  };
  for (const auto& [text_in, confidence, start, end, expected] : refused) {
    EXPECT_EQ(commit(id, text_in, confidence, start, end), expected) << text_in.substr(0, 10);
  }
  EXPECT_EQ(scalar("SELECT length(original_text) FROM transcript_segments WHERE position = 5"), 10000);
  // There is no check for the session beforehand, so the failure arrives as a database error and
  // not as a validation error.
  EXPECT_EQ(commit("missing", "x", std::nullopt, 0, 1), "database_operation_failed");

  auto segment = load_transcript_segment(db_, text("SELECT id FROM transcript_segments WHERE position = 3").value());
  ASSERT_TRUE(segment.has_value());
  EXPECT_EQ(segment->original_text, "fourth");
  EXPECT_EQ(segment->edited_text, "fourth");
  EXPECT_EQ(segment->revision, 1);
  EXPECT_DOUBLE_EQ(segment->confidence.value(), 0.7499);
  // The first revision is written with the segment and carries the same text and uncertain flag:
  // "1", "fourth", "1".
  EXPECT_EQ(text("SELECT revision || edited_text || uncertain FROM transcript_revisions WHERE segment_id = '" +
                 segment->id + "'"),
            "1fourth1");
}

// A recognised chunk's segments go in together or not at all, each shifted as a single commit is, what is no
// segment left out, and only while the session is in an accepted state.
TEST_F(Transcripts, ChunkSegmentsAreStoredTogetherOrNotAtAll) {
  const std::string id = session();
  // A new session is "ready", which is not in the accepted list passed below.
  ASSERT_TRUE(set_stt_session_state(db_, id, "recording", std::nullopt).has_value());
  // "two" starts at 400, before the end of "one" at 500, so it moves by 100 to 500-1100. "three"
  // then moves by 100 as well, to 1100-1600. The blank entry is skipped and its end of 900 has no
  // effect on the shift.
  const std::vector<NewTranscriptSegment> chunk = {
      {"one", 0.9, 0, 500}, {"  ", 0.9, 500, 900}, {"two", 0.5, 400, 1000}, {"three", 0.9, 1000, 1500}};
  std::vector<std::size_t> steps;
  auto stored = commit_transcript_segments(db_, id, chunk, {"recording"}, [&](std::size_t i) { steps.push_back(i); });
  ASSERT_TRUE(stored.has_value()) << describe(stored);
  ASSERT_EQ(stored->size(), 3u);
  // The callback gets the index within the chunk, not the stored position, so the skipped entry
  // leaves a hole at 1.
  EXPECT_EQ(steps, (std::vector<std::size_t>{0, 2, 3}));
  // Ordered in an inner SELECT because group_concat itself promises no order.
  EXPECT_EQ(text("SELECT group_concat(position || ':' || start_ms || '-' || end_ms || ':' || original_text, ' ') "
                 "FROM (SELECT * FROM transcript_segments WHERE session_id = '" + id + "' ORDER BY position)"),
            "0:0-500:one 1:500-1100:two 2:1100-1600:three");
  // The third insert fails: nothing of the chunk is kept.
  exec("CREATE TRIGGER refuse_third BEFORE INSERT ON transcript_segments WHEN NEW.original_text = 'six' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_FALSE(commit_transcript_segments(db_, id, {{"four", 0.9, 0, 1}, {"five", 0.9, 1, 2}, {"six", 0.9, 2, 3}},
                                          {"recording"})
                   .has_value());
  // Still the three segments and the latest end from the first chunk, so "four" and "five" were
  // rolled back with "six".
  EXPECT_EQ(text("SELECT COUNT(*) || ' ' || MAX(end_ms) FROM transcript_segments WHERE session_id = '" + id + "'"),
            "3 1600");
  // The session is still recording, which is not among the states accepted here, so the chunk is
  // refused before anything is stored.
  EXPECT_EQ(describe(commit_transcript_segments(db_, id, {{"four", 0.9, 0, 1}}, {"paused", "completed"})),
            "validation_failed:stt_session");
}

TEST_F(Transcripts, CommitSaturatesAtTheEndOfTime) {
  const std::string id = session();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(commit(id, "late", std::nullopt, max - 10, max), "0 [" + std::to_string(max - 10) + "," +
                                                                 std::to_string(max) + "] sure");
  // The shift would be max, and adding it to the end of 100 would overflow a signed 64-bit number.
  // The end is held at max instead, which leaves a segment of zero length.
  EXPECT_EQ(commit(id, "later", std::nullopt, 0, 100), "1 [" + std::to_string(max) + "," + std::to_string(max) +
                                                            "] sure");
}

TEST_F(Transcripts, SegmentDeletionKeepsRevision) {
  const std::string id = session();
  commit(id, "a", std::nullopt, 0, 1);
  const std::string segment_id = text("SELECT id FROM transcript_segments").value();
  // Deleting only sets a flag, so the segment can be restored, and neither step counts as a new
  // revision.
  EXPECT_TRUE(set_segment_deleted(db_, segment_id, true)->deleted);
  auto restored = set_segment_deleted(db_, segment_id, false);
  EXPECT_FALSE(restored->deleted);
  EXPECT_EQ(restored->revision, 1);
  EXPECT_EQ(describe(set_segment_deleted(db_, "missing", true)), "validation_failed:transcript_segment");
}

// Splitting is a pure text function, so this test needs no database. Cutting at 0 or at the full
// length leaves an empty half and is refused. Blanks around the cut are trimmed, so "a   " cut at
// 1 has an empty second half as well, while "ab" shows that no blank is needed at the cut.
TEST(SplitSegmentText, IndexAndHalves) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"Hello world", 5, "Hello|world"},
      {"Hello world", 0, "validation_failed:transcript_split"},
      {"Hello world", 11, "validation_failed:transcript_split"},
      {"a   ", 1, "validation_failed:transcript_split"},
      {"\xC3\xA9t\xC3\xA9 ok", 3, "\xC3\xA9t\xC3\xA9|ok"},  // index in scalar values, not bytes
      {"ab", 1, "a|b"},
  };
  for (const auto& [text, index, expected] : cases) {
    auto halves = split_segment_text(text, index);
    EXPECT_EQ(halves ? halves->first + "|" + halves->second : describe(halves.error()), expected) << text << index;
  }
}

TEST_F(Transcripts, SplitInTheMiddleOfTenSegmentsRenumbersTheRest) {
  const std::string id = session();
  for (int i = 0; i < 10; ++i) commit(id, "s" + std::to_string(i), std::nullopt, i * 10, i * 10 + 5);
  {
    auto lock = lock_database(db_);
    Connection& conn = **lock;
    auto tx = begin_transaction(conn);
    // Positions are unique within a session, so s5 to s9 must leave theirs before a new segment
    // can take position 5. The returned offset is needed later to bring them back.
    auto offset = park_segments_after(conn, id, 4);
    ASSERT_TRUE(offset.has_value()) << describe(offset.error());
    // Takes the position just freed, directly after s4 at position 4.
    ASSERT_TRUE(conn.execute("INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, "
                             "original_text, edited_text) VALUES ('new', ?1, 5, 42, 45, 'half', 'half')",
                             {id}));
    // The five parked segments return as positions 6 to 10, one higher than before. Without this
    // step they would stay at their parked positions.
    EXPECT_EQ(renumber_segments(conn, id, *offset).value(), 5);
    ASSERT_TRUE(commit_transaction(*tx));
  }
  // Takes the lock again; the block above has released its own by now.
  auto lock = lock_database(db_);
  auto st = (*lock)->query("SELECT original_text FROM transcript_segments ORDER BY position");
  EXPECT_EQ(map_id_rows(*st).value(),
            (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4", "half", "s5", "s6", "s7", "s8", "s9"}));
  auto positions = (*lock)->query("SELECT group_concat(position) FROM transcript_segments");
  EXPECT_EQ(first_row_text(*positions).value(), "0,1,2,3,4,5,6,7,8,9,10");
}

TEST_F(Transcripts, SplittingTheLastSegmentParksNothing) {
  const std::string id = session();
  commit(id, "only", std::nullopt, 0, 5);
  auto lock = lock_database(db_);
  Connection& conn = **lock;
  auto tx = begin_transaction(conn);
  // No segment follows position 0, yet the call still returns an offset, so callers need no
  // special case for splitting the last segment.
  auto offset = park_segments_after(conn, id, 0);
  ASSERT_TRUE(conn.execute("INSERT INTO transcript_segments(id, session_id, position, start_ms, end_ms, "
                           "original_text, edited_text) VALUES ('new', ?1, 1, 3, 5, 'b', 'b')",
                           {id}));
  // The new segment at position 1 must not be mistaken for a parked one, so the count is 0.
  EXPECT_EQ(renumber_segments(conn, id, *offset).value(), 0);
  ASSERT_TRUE(commit_transaction(*tx));
}

TEST_F(Transcripts, DiarizationRelabelsOnlyAutomaticLabels) {
  const std::string id = session("live", 2);
  // "Speaker 3" counts as automatic and an empty entry means no label, so both may be replaced.
  // "Alice" and the lower-case "speaker 2" do not have the exact automatic form and are kept.
  const std::vector<std::string> labels = {"Speaker 3", "", "Alice", "speaker 2"};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    commit(id, "t" + std::to_string(i), std::nullopt, 0, 1);
    if (!labels[i].empty()) {
      exec("UPDATE transcript_segments SET speaker_label = '" + labels[i] + "' WHERE position = " + std::to_string(i));
    }
  }
  // A speaker from an earlier result, renamed by hand. The new result has only two speakers, so
  // this row must be gone afterwards.
  exec("INSERT INTO stt_speakers VALUES ('" + id + "', 3, 'Renamed', 3, 1, 1);");
  // Takes the lock only while the ids are read, so it is free again when store_diarization_result
  // is called.
  auto lock_ids = [&] {
    auto lock = lock_database(db_);
    auto st = (*lock)->query("SELECT id FROM transcript_segments ORDER BY position");
    return map_id_rows(*st).value();
  };
  auto ids = lock_ids();
  // Eleven speakers is one too many, and an assigned index must lie between 1 and the speaker
  // count: 3 out of 2 and 0 are both refused.
  EXPECT_EQ(describe(store_diarization_result(db_, id, SpeakerAssignment{11, {}})), "validation_failed:speaker_labels");
  EXPECT_EQ(describe(store_diarization_result(db_, id, SpeakerAssignment{2, {{ids[0], 3}}})),
            "validation_failed:speaker_labels");
  EXPECT_EQ(describe(store_diarization_result(db_, id, SpeakerAssignment{2, {{ids[0], 0}}})),
            "validation_failed:speaker_labels");
  // Every existing segment gets a speaker, including the two whose labels must not change. An id
  // without a segment is skipped and does not fail the whole result.
  SpeakerAssignment assignment{2, {{ids[0], 1}, {ids[1], 2}, {ids[2], 1}, {ids[3], 1}, {"missing", 2}}};
  auto stored = store_diarization_result(db_, id, assignment);
  ASSERT_TRUE(stored.has_value()) << describe(stored.error());
  EXPECT_EQ(stored->detected_speaker_count, 2);
  EXPECT_EQ(stored->diarization_state, "completed");
  EXPECT_EQ(stored->diarization_error_code, std::nullopt);
  auto lock = lock_database(db_);
  auto segments = (*lock)->query("SELECT COALESCE(speaker_label, '-') FROM transcript_segments ORDER BY position");
  EXPECT_EQ(map_id_rows(*segments).value(), (std::vector<std::string>{"Speaker 1", "Speaker 2", "Alice", "speaker 2"}));
  auto speakers = (*lock)->query(
      "SELECT speaker_index || ':' || display_name || ':' || color_index FROM stt_speakers ORDER BY speaker_index");
  EXPECT_EQ(map_id_rows(*speakers).value(), (std::vector<std::string>{"1:Speaker 1:1", "2:Speaker 2:2"}));
}

TEST_F(Transcripts, DiarizationOfAMissingSessionLeavesNothing) {
  const std::string id = session();
  // A speaker of another session, whose name must be untouched after the failed store.
  exec("INSERT INTO stt_speakers VALUES ('" + id + "', 1, 'Kept', 1, 1, 1);");
  EXPECT_EQ(describe(store_diarization_result(db_, "missing", SpeakerAssignment{1, {}})),
            "database_operation_failed");  // the speaker row's foreign key refuses it first
  EXPECT_EQ(text("SELECT display_name FROM stt_speakers"), "Kept");
}

TEST_F(Transcripts, StartUpMarksRecordingsRecoverable) {
  const std::string a = session();
  const std::string b = session();
  const std::string c = session();
  exec("UPDATE stt_sessions SET state = 'recording' WHERE id IN ('" + a + "', '" + b + "');"
       "UPDATE stt_sessions SET state = 'paused' WHERE id = '" + c + "';");
  // Only the two recording sessions count. A paused one was not cut off in the middle of recording
  // and keeps its state.
  EXPECT_EQ(mark_interrupted_recordings(db_).value(), 2);
  auto first = load_stt_session(db_, a).value();
  EXPECT_EQ(first.state, "recoverable");
  EXPECT_EQ(first.last_error_code, "recording_interrupted");
  EXPECT_EQ(load_stt_session(db_, c)->state, "paused");
  // A recoverable session has not ended, so no end time is stamped.
  EXPECT_EQ(text("SELECT COALESCE(CAST(ended_at AS TEXT), 'null') FROM stt_sessions WHERE id = '" + a + "'"), "null");
}

TEST_F(Transcripts, MediaDeletionAndWorkspaceRows) {
  const std::string id = session("import");
  // The path is stored with forward slashes, and the returned asset id is also linked to the
  // session.
  auto asset =
      register_session_media(db_, id, "p", "projects\\p\\source\\a.wav", 44, std::string(64, 'a'), "{\"x\":1}");
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(text("SELECT media_asset_id FROM stt_sessions"), *asset);
  EXPECT_EQ(text("SELECT media_kind || ' ' || metadata_json || ' ' || relative_path FROM media_assets"),
            "audio {\"x\":1} projects/p/source/a.wav");

  // The later bookmark is inserted first, so the order checked below has to come from ORDER BY.
  exec("INSERT INTO stt_bookmarks VALUES ('k2', '" + id + "', 900, 'late', 1), ('k1', '" + id +
       "', 100, 'early', 1);");
  {
    auto lock = lock_database(db_);
    // A session without notes gives an empty value, not an error.
    EXPECT_EQ(get_session_notes(**lock, id).value(), std::nullopt);
    ASSERT_TRUE((*lock)->execute("INSERT INTO stt_session_notes VALUES (?1, 'my notes', 1)", {id}));
    EXPECT_EQ(get_session_notes(**lock, id).value(), "my notes");
    auto st = (*lock)->query(
        "SELECT id, position_ms, label FROM stt_bookmarks WHERE session_id = ?1 ORDER BY position_ms LIMIT 1000", {id});
    auto bookmarks = collect_rows(*st, map_bookmark_row).value();
    ASSERT_EQ(bookmarks.size(), 2u);
    EXPECT_EQ(bookmarks[0].label, "early");
    EXPECT_EQ(bookmarks[1].position_ms, 900);
    // The count column has no alias, so the mapper has to rely on the order of the columns. Keep
    // the SELECT list in step with it.
    auto summary_st = (*lock)->query(
        "SELECT id, project_id, locale, (SELECT COUNT(*) FROM transcript_segments WHERE session_id = stt_sessions.id), "
        "updated_at FROM stt_sessions WHERE id = ?1",
        {id});
    // The statement must be stepped to a row before row() can be read.
    ASSERT_TRUE(summary_st->step().value());
    auto summary = map_recovery_summary_row(summary_st->row()).value();
    EXPECT_EQ(summary.locale, "en-US");
    EXPECT_EQ(summary.segment_count, 0);
  }
  // Gives the session a segment and a revision, so each of the four tables checked below had a row
  // to lose.
  commit(id, "a", std::nullopt, 0, 1);
  ASSERT_TRUE(delete_stt_session(db_, id));
  for (const char* table : {"transcript_segments", "transcript_revisions", "stt_bookmarks", "stt_session_notes"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // The media asset belongs to the project, so deleting the session leaves its row in place.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_assets"), 1);
  EXPECT_EQ(describe(delete_stt_session(db_, id)), "validation_failed:stt_session");
}

}  // namespace
}  // namespace taliven::testing
