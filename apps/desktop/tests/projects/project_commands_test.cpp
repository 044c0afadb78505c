// The project, document and settings commands end to end: the setup step on a temporary data root, every call
// through the dispatcher of the in-process shell, answers compared as the page receives them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "project_command_fixture.h"
#include "projects/project_commands.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::CommandFixture;
using testing::json_text;
using testing::read_text;
using testing::validation_json;
using testing::without_times;
using testing::write_text;

using Kind = CallAnswer::Kind;

// Runs commands against a real data root and checks the answer together with what it left in the
// database and on disk. The request builders make the argument text, summary makes the expected
// project object with its time written as T, and without_times brings real answers into the same
// form. The scripted session is one long table in which steps build on the state left by earlier
// ones; the other tests start from a data root of their own, and several loop over cases. The
// tests of copy_folder_tree and copy_project_files skip the commands, because they choose the cap
// or the target themselves.
const std::string kTransitionRefused =
    R"({"code":"invalid_project_transition","messageKey":"error.validation","remediation":null,"retryable":false,)"
    R"("safeDetails":null})";
// Comes from the program's own serializer and so follows a change of the error format, while the
// refusal above is spelled out and pins that format.
const std::string kDatabaseFailed = serialize_app_error(database_error());

// The values are joined in unescaped, so a JSON escape in a title, such as the one for the wide
// space U+3000, is decoded by the command and not here.
std::string create_request(const std::string& type, const std::string& title, const std::string& locale) {
  return R"({"request":{"projectType":")" + type + R"(","title":")" + title + R"(","locale":")" + locale + "\"}}";
}
std::string id_request(const std::string& id) { return R"({"request":{"id":")" + id + "\"}}"; }
std::string status_request(const std::string& id, const std::string& status) {
  return R"({"request":{"id":")" + id + R"(","status":")" + status + "\"}}";
}
std::string rename_request(const std::string& id, const std::string& title) {
  return R"({"request":{"id":")" + id + R"(","title":")" + title + "\"}}";
}
std::string document_request(const std::string& id, const std::string& original, const std::string& normalized) {
  return R"({"request":{"projectId":")" + id + R"(","originalText":")" + original + R"(","normalizedText":")" +
         normalized + "\"}}";
}
// Answers are compared as text, so the order of the members matters. T stands without quotes
// because it replaces a bare number.
std::string summary(const std::string& id, const std::string& title, const std::string& type,
                    const std::string& status, const std::string& locale) {
  return R"({"id":")" + id + R"(","title":")" + title + R"(","projectType":")" + type + R"(","status":")" + status +
         R"(","locale":")" + locale + R"(","updatedAt":T})";
}

// One call of a scripted session: "$A" and "$B" stand for the ids the named creations answered.
struct Step {
  std::string command;
  // May hold names such as $A, which are filled in just before the call.
  std::string arguments;
  Kind kind;
  std::string expected;  // times written as T
  std::string capture = "";  // the name that the answer's project id is bound to, or empty
};

class ProjectCommands : public CommandFixture {
 protected:
  // Replaces each known name with its id and leaves an unknown one as it stands. The search
  // restarts from the beginning after a replacement, which ends because ids contain no dollar
  // sign. No name may be the start of another: with both A and AB bound, $AB would turn into the
  // id of A followed by a B.
  std::string bind(std::string text) const {
    for (const auto& [name, id] : ids) {
      for (std::size_t at = text.find("$" + name); at != std::string::npos; at = text.find("$" + name)) {
        text.replace(at, name.size() + 1, id);
      }
    }
    return text;
  }
  // Filled by the scripted session as its creations succeed, and read by bind for the later steps.
  std::map<std::string, std::string> ids;
};

TEST_F(ProjectCommands, ScriptedSession) {
  // The longest locale that creation accepts; one more character is refused further down.
  const std::string locale35(35, 'a');
  // Well formed but belonging to no project, so a refusal comes from looking the project up and
  // not from the form of the id.
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  // The tail of a load_project answer, including its closing brace. It holds the original text of
  // the first save and the normalized text of the second. It is used again after the refused save
  // of three, to show that the document did not move.
  const std::string document_two = R"("document":{"originalText":"one","normalizedText":"two","revision":2,)"
                                   R"("updatedAt":T},"ttsSettings":null})";
  // The order is part of the test, since a step put in between changes what later ones meet. The
  // same mistake can have different answers: a malformed id is identifier for load_project but
  // project for rename_project, and saving a document for an unknown project is a database error.
  // The settings steps sit on both sides of their limits, such as 365 and 366 or 3650 and 3651.
  const Step steps[] = {
      // creating: titles are trimmed, locales are not, and both have bounds
      {"create_project", create_request("tts_document", "  Notes \\t", "en-US"), Kind::ok,
       summary("$A", "Notes", "tts_document", "active", "en-US"), "A"},
      {"create_project", create_request("stt_live", std::string(200, 'x'), locale35), Kind::ok,
       summary("$B", std::string(200, 'x'), "stt_live", "active", locale35), "B"},
      {"create_project", create_request("tts_document", " \\u3000 ", "en"), Kind::error, validation_json("title")},
      {"create_project", create_request("tts_document", std::string(201, 'x'), "en"), Kind::error,
       validation_json("title")},
      {"create_project", create_request("tts_document", "T", " en"), Kind::error, validation_json("locale")},
      {"create_project", create_request("tts_document", "T", ""), Kind::error, validation_json("locale")},
      {"create_project", create_request("tts_document", "T", locale35 + "a"), Kind::error, validation_json("locale")},
      {"create_project", create_request("tts_document", "T", "en_US"), Kind::error, validation_json("locale")},
      {"create_project", create_request("TTS", "T", "en"), Kind::error,
       json_text("invalid args `request` for command `create_project`: unknown variant `TTS`, expected one of "
                 "`tts_document`, `stt_live`, `stt_import`")},

      // opening
      {"load_project", id_request("$A"), Kind::ok,
       R"({"project":)" + summary("$A", "Notes", "tts_document", "active", "en-US") +
           R"(,"document":null,"ttsSettings":null})"},
      {"load_project", id_request("not an id"), Kind::error, validation_json("identifier")},
      {"load_project", id_request(unknown), Kind::error, validation_json("project")},

      // documents: the first save keeps its original text, every save counts
      {"save_document", document_request("$A", "one", "one"), Kind::ok, "null"},
      {"save_document", document_request("$A", "two", "two"), Kind::ok, "null"},
      {"load_project", id_request("$A"), Kind::ok,
       R"({"project":)" + summary("$A", "Notes", "tts_document", "active", "en-US") + "," + document_two},
      {"save_document", document_request(unknown, "x", "x"), Kind::error, kDatabaseFailed},

      // renaming: trimmed, any status, an unknown id of any form is "project"
      {"rename_project", rename_request("$A", "  Renamed  "), Kind::ok, "null"},
      {"rename_project", rename_request(std::string(200, 'i'), "Name"), Kind::error, validation_json("project")},
      {"rename_project", rename_request("$A", "   "), Kind::error, validation_json("title")},
      {"load_project", id_request("$A"), Kind::ok,
       R"({"project":)" + summary("$A", "Renamed", "tts_document", "active", "en-US") + "," + document_two},

      // the transition table and its refused pairs
      {"update_project_status", status_request("$A", "active"), Kind::error, kTransitionRefused},
      {"update_project_status", status_request("$A", "archived"), Kind::ok, "null"},
      {"update_project_status", status_request("$A", "archived"), Kind::error, kTransitionRefused},
      {"save_document", document_request("$A", "three", "three"), Kind::error, validation_json("project")},
      {"update_project_status", status_request("$A", "active"), Kind::ok, "null"},
      {"update_project_status", status_request("$A", "trashed"), Kind::ok, "null"},
      {"update_project_status", status_request("$A", "trashed"), Kind::error, kTransitionRefused},
      {"update_project_status", status_request("$A", "archived"), Kind::error, kTransitionRefused},
      {"rename_project", rename_request("$A", "Binned"), Kind::ok, "null"},
      {"update_project_status", status_request(unknown, "archived"), Kind::error, validation_json("project")},
      {"update_project_status", status_request("$A", "deleted"), Kind::error,
       json_text("invalid args `request` for command `update_project_status`: unknown variant `deleted`, expected "
                 "one of `active`, `archived`, `trashed`")},
      {"load_project", id_request("$A"), Kind::ok,
       R"({"project":)" + summary("$A", "Binned", "tts_document", "trashed", "en-US") + "," + document_two},

      // permanent deletion: only trashed projects, only well-formed ids
      {"permanently_delete_project", id_request("$B"), Kind::error, validation_json("project")},
      {"permanently_delete_project", id_request(std::string(65, 'a')), Kind::error, validation_json("identifier")},
      {"permanently_delete_project", id_request(unknown), Kind::error, validation_json("project")},
      {"permanently_delete_project", id_request("$A"), Kind::ok, "null"},
      {"load_project", id_request("$A"), Kind::error, validation_json("project")},
      {"permanently_delete_project", id_request("$A"), Kind::error, validation_json("project")},

      // settings: the ranges saving allows
      {"save_settings", R"({"request":{}})", Kind::ok, "null"},
      {"save_settings", R"({"request":{"recoveryRetentionDays":365}})", Kind::ok, "null"},
      {"save_settings", R"({"request":{"recoveryRetentionDays":366}})", Kind::error, validation_json("settings")},
      {"save_settings", R"({"request":{"historyRetentionDays":3650}})", Kind::ok, "null"},
      {"save_settings", R"({"request":{"historyRetentionDays":3651}})", Kind::error, validation_json("settings")},
      {"save_settings", R"({"request":{"historyRetentionDays":0}})", Kind::error, validation_json("settings")},
      {"save_settings", R"({"request":{"cacheRetentionDays":-3}})", Kind::error, validation_json("settings")},
      {"save_settings", R"({"request":{"locale":"ZH-cn"}})", Kind::error, validation_json("settings")},
      {"save_settings", R"({"request":{"theme":"Dark"}})", Kind::error, validation_json("settings")},
      {"save_settings", R"({"request":{"logsRetentionDays":1.5}})", Kind::error,
       json_text("invalid args `request` for command `save_settings`: invalid type: floating point `1.5`, "
                 "expected i64")},
      {"save_settings", R"({"request":{"locale":"ms-MY","theme":"dark","rawRecordingEnabled":true,"extra":[1]}})",
       Kind::ok, "null"},
  };

  for (const Step& step : steps) {
    // Names are filled in here and not in the table, because the ids do not exist until the
    // creations have run.
    const std::string arguments = bind(step.arguments);
    CallAnswer a = call(step.command, arguments);
    // After a failed creation the name stays unbound, so later steps send it literally and fail
    // where it can be seen.
    if (!step.capture.empty() && a.kind == Kind::ok) {
      auto at = a.json.find(R"("id":")");
      ASSERT_NE(at, std::string::npos) << a.json;
      // Six characters lead up to the id and 36 belong to it. Binding has to happen before the
      // comparison below, because the expected answer of a creation already contains its own name.
      ids[step.capture] = a.json.substr(at + 6, 36);
    }
    EXPECT_EQ(a.kind, step.kind) << step.command << " " << arguments << "\n" << a.json;
    EXPECT_EQ(without_times(a.json), bind(step.expected)) << step.command << " " << arguments;
  }

  // What the session left behind: the deleted project's document went with it; the last settings are stored
  // whole, without the unknown key.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents"), 0);
  // Members that a request omits go back to their defaults and do not keep the stored value.
  // Earlier steps saved 365 recovery days and 3650 history days, yet after the last request, which
  // names neither, the row holds 14 and 90.
  EXPECT_EQ(text("SELECT value_json FROM app_settings WHERE key = 'main'"),
            R"({"locale":"ms-MY","theme":"dark","rawRecordingEnabled":true,"historyRetentionDays":90,)"
            R"("logsRetentionDays":30,"rawRecordingsRetentionDays":90,"recoveryRetentionDays":14,)"
            R"("generatedAudioRetentionDays":90,"cacheRetentionDays":30})");
  // B was never trashed, so the attempt to delete it was refused and its folder is complete.
  EXPECT_TRUE(fs::is_directory(project_folder(ids["B"]) / "recordings"));
  EXPECT_FALSE(fs::exists(project_folder(ids["A"])));
}

TEST_F(ProjectCommands, HistoryEventsOfCreationStatusAndDeletion) {
  std::string id = create_project();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(set_status(id, "archived").json, "null");
  // The refused change must leave no event, so the list below goes straight from archived to
  // trashed.
  ASSERT_EQ(set_status(id, "archived").json, kTransitionRefused);
  ASSERT_EQ(set_status(id, "trashed").json, "null");
  ASSERT_EQ(call("permanently_delete_project", id_request(id)).json, "null");

  struct Expected {
    const char* event_type;
    const char* metadata;
  };
  // The events are found by the id of a project that is gone by now: deletion adds its own event
  // and keeps the earlier ones.
  const Expected expected[] = {
      {"project_created", R"({"projectType":"tts_document"})"},
      {"project_status_changed", R"({"status":"archived"})"},
      {"project_status_changed", R"({"status":"trashed"})"},
      {"project_deleted", "{}"},
  };
  // This lock is held until the test ends. The helpers scalar, text and exec take it as well, so
  // calls to them belong above this line.
  auto lock = lock_database(*state->database);
  // Ordering by rowid follows the order of insertion, even where two events share the same time.
  auto rows = (*lock)->query(
      "SELECT event_type, safe_metadata_json FROM history_events WHERE entity_id = ?1 ORDER BY rowid", {id});
  ASSERT_TRUE(rows.has_value());
  for (const Expected& e : expected) {
    ASSERT_TRUE(rows->step().value_or(false)) << e.event_type;
    EXPECT_EQ(rows->row().text(0).value_or(""), e.event_type);
    EXPECT_EQ(rows->row().text(1).value_or(""), e.metadata) << e.event_type;
  }
  // The default is true here and false in the loop, so a failing step counts as a failure in both
  // places.
  EXPECT_FALSE(rows->step().value_or(true));
}

TEST_F(ProjectCommands, TrashingSetsDeletedAtAndRestoringClearsIt) {
  std::string id = create_project();
  // Gives 1 or 0 for a row that exists, while scalar answers -1 without one, so an expected 0 also
  // shows that the project is still there.
  const std::string deleted_at = "SELECT deleted_at IS NOT NULL FROM projects WHERE id = ?1";
  ASSERT_EQ(set_status(id, "archived").json, "null");
  EXPECT_EQ(scalar(deleted_at, {id}), 0);
  ASSERT_EQ(set_status(id, "trashed").json, "null");
  EXPECT_EQ(scalar(deleted_at, {id}), 1);
  ASSERT_EQ(set_status(id, "active").json, "null");
  EXPECT_EQ(scalar(deleted_at, {id}), 0);
}

TEST_F(ProjectCommands, CreationAnswersTheFolderFailureButKeepsTheRow) {
  // A file where the projects folder belongs makes every project folder impossible to create.
  fs::remove_all(data_root() / "projects");
  // Setup had already made the folder, so it is removed first to free the name for the file.
  write_text(data_root() / "projects", "not a folder");
  CallAnswer a = call("create_project", create_request("tts_document", "Kept", "en"));
  EXPECT_EQ(a.json, serialize_app_error(filesystem_error()));
  // An error answer does not mean that nothing was stored: the project and its creation event both
  // stay, without a folder.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects WHERE title = 'Kept'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history_events WHERE event_type = 'project_created'"), 1);
}

// ---- duplicates ----

TEST_F(ProjectCommands, DuplicateCopiesSourceAndRecordingsButNotGenerated) {
  std::string id = create_project("tts_document", "Original");
  ASSERT_EQ(call("save_document", document_request(id, "first", "first")).json, "null");
  // Changing just the normalized text makes the two texts differ, so a copy that mixed them up
  // would show. It also brings the source to revision 2, which the copy must not take over.
  ASSERT_EQ(call("save_document", document_request(id, "first", "second")).json, "null");
  write_text(project_folder(id) / "source" / "deep" / "er" / "notes.txt", "source text");
  write_text(project_folder(id) / "recordings" / "take.wav", "RIFF");
  // This file and the waveform one exist so that the empty folders checked below prove something.
  write_text(project_folder(id) / "generated" / "out.wav", "RIFF");
  write_text(project_folder(id) / "waveform" / "out.json", "[]");

  CallAnswer a = call("duplicate_project", id_request(id));
  ASSERT_EQ(a.kind, Kind::ok) << a.json;
  std::string copy = a.json.substr(a.json.find(R"("id":")") + 6, 36);
  // The copy keeps the title as it is, with nothing added to mark it as a copy.
  EXPECT_EQ(without_times(a.json), summary(copy, "Original", "tts_document", "active", "en-US"));

  EXPECT_EQ(read_text(project_folder(copy) / "source" / "deep" / "er" / "notes.txt"), "source text");
  EXPECT_EQ(read_text(project_folder(copy) / "recordings" / "take.wav"), "RIFF");
  // The folders themselves must exist, so that the copy has them as a newly made project does.
  for (const char* empty : {"generated", "waveform", "recovery"}) {
    EXPECT_TRUE(fs::is_directory(project_folder(copy) / empty)) << empty;
    EXPECT_TRUE(fs::is_empty(project_folder(copy) / empty)) << empty;
  }
  // The copy's document starts again at revision 1 with the source's texts.
  EXPECT_EQ(without_times(call("load_project", id_request(copy)).json),
            R"({"project":)" + summary(copy, "Original", "tts_document", "active", "en-US") +
                R"(,"document":{"originalText":"first","normalizedText":"second","revision":1,"updatedAt":T},)"
                R"("ttsSettings":null})");
}

TEST_F(ProjectCommands, DuplicateRefusalsRemoveTheHalfMadeCopy) {
  struct Case {
    const char* name;
    // A plain function pointer, so the preparing lambdas cannot capture anything and get what they
    // need as an argument.
    void (*prepare)(const fs::path& project);
    const char* status;  // the source's status before the call
    std::string answer;
  };
  // The links point at a folder of the same project and are refused all the same. The trashed row
  // holds an ordinary file, which leaves the status as the sole reason for its refusal.
  const Case cases[] = {
      {"link inside source",
       [](const fs::path& p) {
         // A real file next to the link gives the copy something it may already have written when
         // it meets the link, so there can be a half-made folder to remove.
         write_text(p / "source" / "a.txt", "a");
         fs::create_directory_symlink(p / "generated", p / "source" / "link");
       },
       "active", validation_json("path")},
      {"link in place of recordings",
       [](const fs::path& p) {
         // The folder has to go first, because a link cannot be made where an entry already
         // exists.
         fs::remove_all(p / "recordings");
         fs::create_directory_symlink(p / "generated", p / "recordings");
       },
       "active", validation_json("path")},
      {"trashed source", [](const fs::path& p) { write_text(p / "source" / "a.txt", "a"); }, "trashed",
       validation_json("project")},
  };
  for (const Case& c : cases) {
    std::string id = create_project();
    c.prepare(project_folder(id));
    if (std::string(c.status) == "trashed") {
      ASSERT_EQ(set_status(id, "trashed").json, "null");
    }
    // A refused call does not tell the id of its attempt, so leftovers are looked for by counting
    // rows and folders. The counts are taken anew in each round, since the rounds share one data
    // root and each adds a project.
    const std::int64_t projects_before = scalar("SELECT COUNT(*) FROM projects");
    const auto folders_before = std::distance(fs::directory_iterator(data_root() / "projects"), {});

    CallAnswer a = call("duplicate_project", id_request(id));
    EXPECT_EQ(a.json, c.answer) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects"), projects_before) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(data_root() / "projects"), {}), folders_before) << c.name;
  }
}

TEST_F(ProjectCommands, DuplicateOfAProjectWithoutFolderOrWithABadId) {
  std::string id = create_project();
  fs::remove_all(project_folder(id));
  // The record is still there, so the lookup succeeds and it is the missing folder that fails the
  // call.
  EXPECT_EQ(call("duplicate_project", id_request(id)).json, serialize_app_error(filesystem_error()));
  // The answer is identifier and not project: the form of the id is refused, whether or not such a
  // project exists.
  EXPECT_EQ(call("duplicate_project", id_request("../x")).json, validation_json("identifier"));
}

TEST_F(ProjectCommands, TreeCopyCountsEveryEntryAgainstItsCap) {
  // Five entries: the root, a folder, and three files at two depths.
  fs::path source = folder.path() / "tree";
  write_text(source / "a.txt", "a");
  write_text(source / "inner" / "b.txt", "b");
  write_text(source / "inner" / "c.txt", "c");
  struct Case {
    std::size_t cap;
    std::string answer;
  };
  // A cap equal to the number of entries still passes, so the limit is inclusive. With a cap of 4
  // the fifth entry is too many, and with 1 the root alone uses it up.
  const Case cases[] = {{5, "ok"}, {4, "validation_failed:project"}, {1, "validation_failed:project"}};
  for (const Case& c : cases) {
    // Each cap gets its own target, so whatever a refused copy leaves behind cannot disturb the
    // next one.
    fs::path target = folder.path() / ("copy-" + std::to_string(c.cap));
    Status copied = copy_folder_tree(source, target, c.cap);
    EXPECT_EQ(copied ? "ok" : "validation_failed:" + copied.error().safe_details->at("field"), c.answer) << c.cap;
    if (copied) {
      EXPECT_EQ(read_text(target / "inner" / "c.txt"), "c");
      EXPECT_EQ(read_text(target / "a.txt"), "a");
    }
  }
}

TEST_F(ProjectCommands, TreeCopyRefusesWhatIsNotAFileOrFolder) {
  fs::path source = folder.path() / "tree";
  write_text(source / "a.txt", "a");
  // A named pipe is neither a file nor a folder. Opening one to read waits for a writer, so the
  // copy has to look at the type first; otherwise the test would hang.
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
  Status copied = copy_folder_tree(source, folder.path() / "copy", kMaxCopiedEntries);
  ASSERT_FALSE(copied.has_value());
  // An odd kind of entry is a filesystem error, unlike a link, which the duplicate command answers
  // as a path error.
  EXPECT_EQ(copied.error(), filesystem_error());
}

TEST_F(ProjectCommands, CopyRefusesATakenTarget) {
  std::string id = create_project();
  std::string taken = create_project();
  // The target id belongs to a project whose folder setup of that project already made, so the
  // name is taken before the copy begins.
  auto copied = copy_project_files(data_root(), id, taken);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), validation_error("project"));
  // Clearing up after a refusal must not reach a folder that the copy did not make itself.
  EXPECT_TRUE(fs::exists(project_folder(taken)));
}

// ---- permanent deletion ----

TEST_F(ProjectCommands, PermanentDeletionRemovesOnlyTheProjectsOwnFolder) {
  // A bystander whose file is read again after each case, so a deletion that followed a link would
  // be noticed.
  std::string keep = create_project("tts_document", "Keep");
  write_text(project_folder(keep) / "source" / "keep.txt", "keep");

  struct Case {
    const char* name;
    // Puts something at projects/<id> of the trashed project and answers what it points at.
    void (*prepare)(const fs::path& projects, const fs::path& folder, const std::string& keep);
    std::string answer;
    // Decides two checks: a record that stays has no deletion event, and one that goes has exactly
    // one.
    bool record_stays;
  };
  const Case cases[] = {
      {"link to the projects folder",
       [](const fs::path& projects, const fs::path& folder, const std::string&) {
         fs::remove_all(folder);
         // Following this link would empty the folder that holds the projects, the bystander's
         // among them.
         fs::create_directory_symlink(projects, folder);
       },
       validation_json("path"), true},
      {"link to another project",
       [](const fs::path& projects, const fs::path& folder, const std::string& keep) {
         fs::remove_all(folder);
         // Here the link leads to a living project, so following it would destroy that project's
         // files while deleting another.
         fs::create_directory_symlink(projects / keep, folder);
       },
       validation_json("path"), true},
      {"dangling link",
       [](const fs::path&, const fs::path& folder, const std::string&) {
         fs::remove_all(folder);
         // The link's target does not exist, so a check that follows links would take this for a
         // folder that is already gone and answer null. The link itself has to be examined to tell
         // the two cases apart.
         fs::create_directory_symlink("/nonexistent-taliven-folder", folder);
       },
       validation_json("path"), true},
      {"a file",
       [](const fs::path&, const fs::path& folder, const std::string&) {
         fs::remove_all(folder);
         // Something that is not a folder is refused and not removed, even though it stands at the
         // project's own path.
         write_text(folder, "x");
       },
       validation_json("path"), true},
      {"real folder", [](const fs::path&, const fs::path& folder,
                         const std::string&) { write_text(folder / "recordings" / "r.wav", "RIFF"); },
       "null", false},
      {"folder already removed by hand",
       [](const fs::path&, const fs::path& folder, const std::string&) { fs::remove_all(folder); }, "null", false},
  };
  for (const Case& c : cases) {
    std::string id = create_project("tts_document", "Bin");
    ASSERT_EQ(set_status(id, "trashed").json, "null");
    // Runs after the project is trashed, so the status allows the deletion and what lies at the
    // path decides the answer.
    c.prepare(data_root() / "projects", project_folder(id), keep);

    EXPECT_EQ(call("permanently_delete_project", id_request(id)).json, c.answer) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects WHERE id = ?1", {id}), c.record_stays ? 1 : 0) << c.name;
    // The event is bound to the id of this round, because earlier rounds may have left deletion
    // events of their own.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM history_events WHERE event_type = 'project_deleted' AND entity_id = ?1",
                     {id}),
              c.record_stays ? 0 : 1)
        << c.name;
    EXPECT_EQ(read_text(project_folder(keep) / "source" / "keep.txt"), "keep") << c.name;
    if (!c.record_stays) {
      // symlink_status looks at the entry itself. A plain exists follows links and would report a
      // dangling one that was left behind as absent.
      EXPECT_FALSE(fs::exists(fs::symlink_status(project_folder(id)))) << c.name;
    }
  }
}

TEST_F(ProjectCommands, PermanentDeletionOfAnActiveProjectKeepsEverything) {
  std::string id = create_project();
  write_text(project_folder(id) / "source" / "a.txt", "a");
  // The folder is an ordinary one that could be deleted, so the status is what refuses the call.
  EXPECT_EQ(call("permanently_delete_project", id_request(id)).json, validation_json("project"));
  // The file and the record are checked separately, since a refusal that came too late could have
  // removed one and kept the other.
  EXPECT_EQ(read_text(project_folder(id) / "source" / "a.txt"), "a");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects WHERE id = ?1", {id}), 1);
}

}  // namespace
}  // namespace taliven
