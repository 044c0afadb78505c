// Transcript export over the serve-mode bridge with scripted save dialogs, on sessions stored before the program
// starts: every format's bytes, the exports rows and events, ffprobe reading the cues back, and the conflict choices.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "transcription_serve_fixture.h"

namespace taliven {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::validation_json;

// Runs exports against save dialogs whose answers are queued at start(). An export that reaches
// its dialog takes the next answer, then completes, is cancelled, or parks as a conflict whose
// token goes to resolve(). The tests compare the files in out() with the exports rows, so the
// order of the queued answers has to match the order of the exports.
class TranscriptExportServe : public testing::TranscriptionServe {
 protected:
  // The worked example: " Hello there. " by Host at 1,000-2,500 ms, a deleted segment, "Second line" at
  // 3,723,004-3,725,000 ms without a label.
  std::string worked_example(Database& database) {
    const std::string session = prepared_session(database, {" Hello there. ", "gone", "Second line"});
    // Other sessions in the same data file use the same positions, so each update has to name the
    // session as well.
    const std::string of_session = " AND session_id = '" + session + "'";
    execute(database, "UPDATE transcript_segments SET start_ms = 1000, end_ms = 2500, speaker_label = 'Host' "
                      "WHERE position = 0" + of_session);
    execute(database, "UPDATE transcript_segments SET deleted_at = 5 WHERE position = 1" + of_session);
    // 3,723,004 ms is 1 h (3,600,000) + 2 min (120,000) + 3 s (3,000) + 4 ms, written 01:02:03.004
    // in the files.
    execute(database, "UPDATE transcript_segments SET start_ms = 3723004, end_ms = 3725000 WHERE position = 2" +
                          of_session);
    return session;
  }
  // The name is only what the dialog proposes. Where the file goes is decided by the queued
  // answer.
  testing::HttpResult begin(const std::string& session, const std::string& format,
                            const std::string& name = "notes") {
    return call("begin_transcript_export",
                {{"request", {{"sessionId", session}, {"format", format}, {"suggestedName", name}}}});
  }
  testing::HttpResult resolve(const std::string& token, const std::string& choice) {
    return call("resolve_transcript_export", {{"request", {{"conflictToken", token}, {"choice", choice}}}});
  }
  // Compared as text, so the order of the keys in the answer is checked too.
  static std::string completed(const std::string& name) {
    return R"({"status":"completed","conflictToken":null,"fileName":")" + name + "\"}";
  }
  // The number of cues ffprobe reads from a subtitle file.
  static int cues(const fs::path& file) {
    auto probe = testing::run_tool({"ffprobe", "-v", "error", "-show_entries", "packet=pts", "-of", "csv=p=0",
                                    file.string()});
    // A count of -1 matches no expected number, so a file the tool cannot read fails the test.
    if (probe.status != 0) return -1;
    std::istringstream lines(probe.output);
    int n = 0;
    // The tool prints one line per packet, and a packet is one cue.
    for (std::string line; std::getline(lines, line);) n += line.empty() ? 0 : 1;
    return n;
  }
  fs::path out() const { return folder_.path() / "out"; }
};

TEST_F(TranscriptExportServe, EveryFormatIsWrittenRecordedAndAnnounced) {
  std::string session, hard;
  prepare([&](Database& database) {
    session = worked_example(database);
    hard = prepared_session(database, {"a & b\n \n\n<i> --> c"});
  });
  fs::create_directories(out());
  const std::vector<std::pair<std::string, std::string>> formats = {
      {"txt", "Hello there.\n\nSecond line"},
      {"md", "**Host \u00b7 00:00:01.000**\n\nHello there.\n\n**Speaker \u00b7 01:02:03.004**\n\nSecond line"},
      {"json", ""},  // compared with the listed segments below
      {"srt", "1\n00:00:01,000 --> 00:00:02,500\nHello there.\n\n2\n01:02:03,004 --> 01:02:05,000\nSecond line"},
      {"vtt", "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nHello there.\n\n01:02:03.004 --> 01:02:05.000\nSecond line"},
  };
  // One answer per export in the order of the loops below: the five formats, then the two files of
  // the hard text.
  std::vector<std::optional<fs::path>> answers;
  for (const auto& [format, text] : formats) answers.push_back(out() / ("notes." + format));
  answers.push_back(out() / "hard.srt");
  answers.push_back(out() / "hard.vtt");
  start(answers);
  // Opened before the first export, so that the announcements of all of them arrive on it.
  const int events = testing::open_event_stream(*program_);
  ASSERT_GE(events, 0);

  for (const auto& [format, text] : formats) {
    auto answer = begin(session, format);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, completed("notes." + format));
    if (!text.empty()) {
      EXPECT_EQ(testing::read_text(out() / ("notes." + format)), text) << format;
    }
    // The row is found by the full path that was written. The project in it comes from the
    // session, as the request does not name one.
    EXPECT_EQ(db("SELECT format || ' ' || settings_json || ' ' || project_id FROM exports WHERE final_path = '" +
                 (out() / ("notes." + format)).string() + "'"),
              format + " {} " + project_);
  }
  // The JSON file: the kept segments, pretty-printed with two spaces.
  auto listed = nlohmann::ordered_json::parse(
      call("list_transcript_segments", {{"request", {{"sessionId", session}, {"limit", 10}}}}).body);
  auto kept = nlohmann::ordered_json::array();
  for (const auto& item : listed["items"]) {
    // The listing includes the deleted segment with its flag, while the export leaves it out.
    if (!item["deleted"].get<bool>()) kept.push_back(item);
  }
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(testing::read_text(out() / "notes.json"), kept.dump(2));
  EXPECT_EQ(cues(out() / "notes.srt"), 2);
  EXPECT_EQ(cues(out() / "notes.vtt"), 2);

  // A blank line, "-->", "&" and "<" inside a text still make one cue.
  for (const char* format : {"srt", "vtt"}) {
    auto answer = begin(hard, format, "hard");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(cues(out() / (std::string("hard.") + format)), 1) << format;
  }
  // The blank lines are dropped, since one would end the cue early, and &, < and > are written as
  // entities.
  EXPECT_EQ(testing::read_text(out() / "hard.vtt"), "WEBVTT\n\n00:00:00.000 --> 00:00:00.900\na &amp; b\n&lt;i&gt; --&gt; c");

  // The export to hard.vtt is the last one, so its event tells the reader that it has them all.
  auto announced = testing::read_events(
      events, "stt-exported", [](const std::string& data) { return data.find("hard.vtt") != std::string::npos; });
  ::close(events);
  ASSERT_EQ(announced.size(), formats.size() + 2);
  // Index 3 is the fourth export, srt. The event carries the file name without its folder.
  EXPECT_EQ(json::parse(announced[3]), (json{{"sessionId", session}, {"fileName", "notes.srt"}}));
}

// Takes one session through keep both, replace, cancel, a wrong extension and a closed dialog,
// checking each time which files changed and that a token works only once.
TEST_F(TranscriptExportServe, ConflictsAreParkedAndResolved) {
  std::string session, broken;
  prepare([&](Database& database) {
    session = worked_example(database);
    broken = prepared_session(database, {"a", "b"});
    // A text of nothing but white space fails the timeline check, which makes this session
    // impossible to export.
    execute(database, "UPDATE transcript_segments SET edited_text = ' \n\t\n ' WHERE edited_text = 'b'");
  });
  fs::create_directories(out());
  testing::write_text(out() / "notes.srt", "mine");
  testing::write_text(out() / "notes (2).srt", "mine too");
  testing::write_text(out() / "other.txt", "not a subtitle");
  // The first three answers serve keep both, replace and cancel in turn. The empty one at the end
  // stands for a dialog closed without a choice.
  start({out() / "notes.srt", out() / "notes.srt", out() / "notes.srt", out() / "other.txt", std::nullopt});

  // Refused before the dialog: the first answer is still there for the next export.
  EXPECT_EQ(begin(broken, "srt").body, validation_json("transcript_timeline"));

  auto parked = json::parse(begin(session, "srt").body);
  ASSERT_EQ(parked["status"], "conflict");
  EXPECT_EQ(parked["fileName"], nullptr);
  // Parking a conflict leaves the existing file alone until a choice arrives.
  EXPECT_EQ(testing::read_text(out() / "notes.srt"), "mine");
  // "notes (2).srt" is taken as well, so the next free number is 3.
  EXPECT_EQ(resolve(parked["conflictToken"], "keep_both").body, completed("notes (3).srt"));
  // The first answer used up the token.
  EXPECT_EQ(resolve(parked["conflictToken"], "keep_both").body, validation_json("export_conflict"));
  EXPECT_EQ(testing::read_text(out() / "notes.srt"), "mine");
  EXPECT_EQ(testing::read_text(out() / "notes (2).srt"), "mine too");

  parked = json::parse(begin(session, "srt").body);
  ASSERT_EQ(parked["status"], "conflict");
  EXPECT_EQ(resolve(parked["conflictToken"], "replace").body, completed("notes.srt"));
  // Both files now hold the same session in the same format, so equal contents show that "mine"
  // was replaced.
  EXPECT_EQ(testing::read_text(out() / "notes.srt"), testing::read_text(out() / "notes (3).srt"));

  parked = json::parse(begin(session, "srt").body);
  ASSERT_EQ(parked["status"], "conflict");
  EXPECT_EQ(resolve(parked["conflictToken"], "cancel").body,
            R"({"status":"cancelled","conflictToken":null,"fileName":null})");
  // Cancelling uses up the token too, so the export cannot be revived with another choice.
  EXPECT_EQ(resolve(parked["conflictToken"], "replace").body, validation_json("export_conflict"));

  // An existing file of another extension parks, then the writer refuses the path.
  parked = json::parse(begin(session, "srt").body);
  ASSERT_EQ(parked["status"], "conflict");
  EXPECT_EQ(resolve(parked["conflictToken"], "replace").body, validation_json("export_path"));
  EXPECT_EQ(testing::read_text(out() / "other.txt"), "not a subtitle");

  EXPECT_EQ(begin(session, "srt").body, R"({"status":"cancelled","conflictToken":null,"fileName":null})");

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out())) left.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order. The exact list also shows that no temporary file
  // stayed behind.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes (2).srt", "notes (3).srt", "notes.srt", "other.txt"}));
  // One row for keep both and one for replace. Exports that were refused or cancelled leave none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM exports"), 2);
}

// A text that would read as a numbered cue stays inside its own cue; a folder as the save target is refused
// and left as it was; the written file has the mode the user's umask gives while the data stays private.
TEST_F(TranscriptExportServe, HostileTextsFoldersAndModes) {
  std::string session;
  prepare([&](Database& database) {
    std::vector<std::string> texts(10, "plain");
    // Holds a cue number and a timing line of its own. Were the arrow written unchanged, a reader
    // could take it as the start of an eleventh cue.
    texts[3] = "x\n2\n00:00:05,000 --> 00:00:06,000\ninjected";
    session = prepared_session(database, texts);
  });
  // The folder's name ends in .srt, so the extension cannot be the reason for the refusal below.
  fs::create_directories(out() / "folder.srt");
  testing::write_text(out() / "folder.srt" / "mine.txt", "mine");
  start({out() / "notes.srt", out() / "folder.srt"});

  EXPECT_EQ(begin(session, "srt").body, completed("notes.srt"));
  EXPECT_EQ(cues(out() / "notes.srt"), 10);
  // The mask can only be read by setting it, so it is set to 0 here and put back on the next line.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022, for example, the file gets 0644.
  EXPECT_EQ(static_cast<mode_t>(fs::status(out() / "notes.srt").permissions()), 0666 & ~mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(root() / "backups").permissions()), 0700);  // made by the program

  // A folder in the way is refused at once and is not parked as a conflict, so there is no token
  // that could replace it.
  EXPECT_EQ(begin(session, "srt").body, validation_json("export_path"));
  EXPECT_EQ(testing::read_text(out() / "folder.srt" / "mine.txt"), "mine");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"folder.srt", "notes.srt"}));
}

}  // namespace
}  // namespace taliven
