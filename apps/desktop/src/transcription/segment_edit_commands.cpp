// The five segment edit commands. Revisions are optimistic: the page sends the revision it saw, and the
// repository's UPDATE holds that condition, so a segment changed in between answers "transcript_revision".
#include <string>
#include <string_view>

#include "application/paths.h"
#include "application/unicode_text.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "records/answer_records.h"
#include "records/command_argument.h"
#include "transcription/transcript_commands.h"

namespace taliven {

namespace {

// Checked after trimming in an update and after joining in a merge, in both cases against the
// edited text only; the recognised text has no limit here.
constexpr std::size_t kMaxSegmentText = 10000;  // scalar values
constexpr std::size_t kMaxSpeakerLabel = 100;

// The text without White_Space at its end, or at its start.
std::string trim_end(std::string_view text) {
  // The kept view points into the text, so the pointer difference is the length of the leading
  // white space. For one space, "ab" and two spaces it is 1, and 1 + 2 characters are kept: the
  // space and "ab". Blank text returns early, so the subtraction never depends on where an empty
  // view points.
  std::string_view kept = trim_white_space(text);
  if (kept.empty()) return {};
  return std::string(text.substr(0, static_cast<std::size_t>(kept.data() - text.data()) + kept.size()));
}
std::string trim_start(std::string_view text) {
  std::string_view kept = trim_white_space(text);
  if (kept.empty()) return {};
  return std::string(text.substr(static_cast<std::size_t>(kept.data() - text.data())));
}

void answer_segment(Invoke& invoke, const Result<TranscriptSegment>& segment) {
  if (!segment) return answer_app_error(invoke, segment.error());
  answer_record(invoke, to_json(*segment));
}

// The pointer is borrowed; the state keeps ownership. On null the callers return at once and add
// no answer of their own.
Database* database_of(Invoke& invoke, std::string_view command) {
  AppState* state = transcript_state(invoke, command);
  return state == nullptr ? nullptr : state->database.get();
}

// Shared body of delete and restore, which differ only in the flag. The request carries just an
// id: no expected revision is read or passed on, unlike in update, split and merge.
void set_deleted(Invoke invoke, const char* command, bool deleted) {
  auto request = parse_id_request(command, invoke);
  if (!request) return answer_error_string(invoke, request.error());
  Database* db = database_of(invoke, command);
  if (db == nullptr) return;
  if (auto ok = validate_identifier(request->id); !ok) return answer_app_error(invoke, ok.error());
  answer_segment(invoke, set_segment_deleted(*db, request->id, deleted));
}

}  // namespace

void update_transcript_segment_command(Invoke invoke) {
  constexpr const char* kCommand = "update_transcript_segment";
  auto request = read_argument(request_argument(kCommand, invoke.arguments),
                               &deserialize_update_transcript_segment_request);
  if (!request) return answer_error_string(invoke, request.error());
  Database* db = database_of(invoke, kCommand);
  if (db == nullptr) return;
  if (auto ok = validate_identifier(request->id); !ok) return answer_app_error(invoke, ok.error());
  // The trimmed text is what gets measured and stored, so white space around it does not count
  // towards the limit, and a blank edit is refused rather than saved as empty.
  const std::string text(trim_white_space(request->edited_text));
  if (text.empty() || count_scalars(text) > kMaxSegmentText || request->expected_revision < 1) {
    return answer_app_error(invoke, validation_error("transcript_segment"));
  }
  // A missing label and a blank one both reach the update as no label; a label of spaces trims to
  // nothing and is not stored as an empty string.
  std::optional<std::string> label;
  if (request->speaker_label) {
    std::string trimmed(trim_white_space(*request->speaker_label));
    if (count_scalars(trimmed) > kMaxSpeakerLabel) return answer_app_error(invoke, validation_error("speaker_label"));
    if (!trimmed.empty()) label = std::move(trimmed);
  }
  // The segment is not loaded beforehand, so a stale revision shows up only as this call's error.
  if (auto ok = update_segment_edit(*db, request->id, text, label, request->uncertain, request->expected_revision);
      !ok) {
    return answer_app_error(invoke, ok.error());
  }
  answer_segment(invoke, load_transcript_segment(*db, request->id));
}

void split_transcript_segment_command(Invoke invoke) {
  constexpr const char* kCommand = "split_transcript_segment";
  auto request = read_argument(request_argument(kCommand, invoke.arguments),
                               &deserialize_split_transcript_segment_request);
  if (!request) return answer_error_string(invoke, request.error());
  Database* db = database_of(invoke, kCommand);
  if (db == nullptr) return;
  if (auto ok = validate_identifier(request->id); !ok) return answer_app_error(invoke, ok.error());
  auto segment = load_transcript_segment(*db, request->id);
  if (!segment) return answer_app_error(invoke, segment.error());
  // Both bounds are exclusive so that each half lasts at least 1 ms: a segment from 1000 to 3000
  // can be split from 1001 to 2999. A revision already stale here answers "transcript_split"; the
  // expected revision goes to the write as well, for a change made after this load.
  if (segment->deleted || segment->revision != request->expected_revision || request->split_ms <= segment->start_ms ||
      request->split_ms >= segment->end_ms) {
    return answer_app_error(invoke, validation_error("transcript_split"));
  }
  auto edited = split_segment_text(segment->edited_text, static_cast<std::size_t>(request->split_index));
  if (!edited) return answer_app_error(invoke, edited.error());
  // The recognised text is cut at the same index where it is long enough, else before its last character.
  const std::size_t n = count_scalars(segment->original_text);
  // The zero test keeps the unsigned n - 1 from wrapping. With n = 5, index 3 stays 3, while index
  // 8 becomes 4 and leaves the last character to the second half. For two or more characters k
  // ends between 1 and n - 1.
  std::size_t k = n == 0 ? 0 : std::min<std::uint64_t>(request->split_index, n - 1);
  if (k < 1) k = 1;
  auto original = split_segment_text(segment->original_text, k);
  if (!original) return answer_app_error(invoke, original.error());
  // The fields are filled by position: the time, the edited halves, then the recognised halves.
  // Both pairs have the same types, so swapping them would still compile.
  SegmentSplit split{request->split_ms, std::move(edited->first), std::move(edited->second),
                     std::move(original->first), std::move(original->second)};
  // The first half is read back under the old id and the second under the new one; the answer
  // lists them in that order.
  auto new_id = split_segment_rows(*db, *segment, split, request->expected_revision);
  if (!new_id) return answer_app_error(invoke, new_id.error());
  auto first = load_transcript_segment(*db, segment->id);
  if (!first) return answer_app_error(invoke, first.error());
  auto second = load_transcript_segment(*db, *new_id);
  if (!second) return answer_app_error(invoke, second.error());
  JsonWriter w;
  w.begin_array();
  write_transcript_segment(w, *first);
  write_transcript_segment(w, *second);
  w.end_array();
  answer_record(invoke, w.take());
}

void merge_transcript_segment_command(Invoke invoke) {
  constexpr const char* kCommand = "merge_transcript_segment";
  auto request = parse_id_request(kCommand, invoke);
  if (!request) return answer_error_string(invoke, request.error());
  auto expected = read_argument(CommandArgument{kCommand, "expectedRevision", invoke.arguments}, &read_i64_value);
  if (!expected) return answer_error_string(invoke, expected.error());
  Database* db = database_of(invoke, kCommand);
  if (db == nullptr) return;
  if (auto ok = validate_identifier(request->id); !ok) return answer_app_error(invoke, ok.error());
  auto current = load_transcript_segment(*db, request->id);
  if (!current) return answer_app_error(invoke, current.error());
  if (current->deleted || current->revision != *expected) {
    return answer_app_error(invoke, validation_error("transcript_merge"));
  }
  // Two layers are checked: the outer result is a failed lookup, the inner one is empty when no
  // segment follows, which is refused because there is nothing to merge with.
  auto next_id = next_live_segment_id(*db, current->session_id, current->position);
  if (!next_id) return answer_app_error(invoke, next_id.error());
  if (!*next_id) return answer_app_error(invoke, validation_error("transcript_merge"));
  auto next = load_transcript_segment(*db, **next_id);
  if (!next) return answer_app_error(invoke, next.error());
  // Only the white space at the seam is replaced by a single space; the start of the first text
  // and the end of the second stay as they were.
  const std::string edited = trim_end(current->edited_text) + " " + trim_start(next->edited_text);
  const std::string recognised = trim_end(current->original_text) + " " + trim_start(next->original_text);
  // The joining space counts: 6000 and 3999 characters just fit, 6000 and 4000 do not.
  if (count_scalars(edited) > kMaxSegmentText) return answer_app_error(invoke, validation_error("transcript_merge"));
  // The page sends a revision for the first segment only; the following one is passed as it was
  // just loaded.
  if (auto ok = merge_segment_rows(*db, *current, *next, edited, recognised, *expected); !ok) {
    return answer_app_error(invoke, ok.error());
  }
  answer_segment(invoke, load_transcript_segment(*db, request->id));
}

void delete_transcript_segment_command(Invoke invoke) {
  set_deleted(std::move(invoke), "delete_transcript_segment", true);
}

void restore_transcript_segment_command(Invoke invoke) {
  set_deleted(std::move(invoke), "restore_transcript_segment", false);
}

}  // namespace taliven
