// import_media_for_transcription in process, with stand-in engines that answer chosen segments, turns or
// errors: the checks before the dialog, the busy flag, the stored session, media row, segments and manifest,
// the diarization hand-off, and the files the worker leaves or removes.
#include "transcription/media_import.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "care/restore_fixture.h"
#include "infrastructure/audio/wav_fixtures.h"
#include "infrastructure/diarization/diarization_models_fixture.h"
#include "projects/project_command_fixture.h"
#include "application/ids.h"
#include "lib/commands.h"
#include "support/segmentation_model.h"
#include "transcription/import_audio.h"
#include "transcription/import_copy.h"
#include "transcription/session_files.h"

namespace taliven::testing {
namespace {

// The tests steer the import through the public fields, and the same object records what the
// import asked of it. The fixture and the app state share it, so a test may change a field between
// two imports and the next call sees the change.
class StandInEngines : public SpeechEngines {
 public:
  // The locale is ignored: a test turns importing off by flipping a field, not by asking for a
  // special locale.
  Result<ImportCapability> import_capability(AppState&, const std::string&) override {
    return capability;
  }
  Result<ImportRecognizer> open_recognizer(AppState&, const std::string& engine_id,
                                           const std::string&) override {
    // A scripted error returns before the engine id is noted, so opened_engine names only a
    // recogniser that really opened.
    if (open_error) return fail(*open_error);
    opened_engine = engine_id;
    ImportRecognizer r;
    // The callback holds a plain pointer to this object, so the engines must outlive the
    // recogniser they hand out. The window's size is stored before the hook runs, which makes the
    // hook's index zero-based: the first window gives windows.size() 1 and index 0. Each window
    // answers the same segments.
    r.windows = [this](std::span<const float> samples) -> Result<std::vector<RecognizedSegment>> {
      windows.push_back(samples.size());
      if (on_window) on_window(windows.size() - 1);
      return segments;
    };
    return r;
  }
  // The path is noted and the hook runs before any result is chosen, so a test can stop the import
  // from inside the diarization whether the turns are scripted or computed. The stop flag goes on
  // to the real run but is not looked at when turns are scripted.
  Result<std::vector<SpeakerTurnMs>> diarize(const std::filesystem::path& models, const DiarizationModels& files,
                                             const std::filesystem::path& audio, int count,
                                             const std::atomic<bool>* stop) override {
    diarized_audio = audio;
    if (on_diarize) on_diarize();
    if (!turns) return run_diarization(audio, models, count, files, stop);  // the host: no model files here
    return *turns;
  }

  // The last value is the engine id. The import must pass it on unchanged to open_recognizer and
  // store it in the session row.
  ImportCapability capability{true, true, true, std::string("whisper.cpp:tiny-test")};
  std::optional<AppError> open_error;
  // The numbers after the score are start and duration in milliseconds, while the database stores
  // start and end: 100 with 900 becomes 100-1000, and 1200 with 700 becomes 1200-1900.
  std::vector<RecognizedSegment> segments = {{"Hello there.", 0.9, 100, 900}, {"Second part", 0.5, 1200, 700}};
  // Left empty, diarization goes to the real function, which is how the tests reach its
  // missing-model error.
  std::optional<std::vector<SpeakerTurnMs>> turns;
  std::string opened_engine;
  // The length of each window in samples, in the order of recognition. A test that runs several
  // imports clears it between them, or the indexes given to on_window would run on.
  std::vector<std::size_t> windows;
  std::filesystem::path diarized_audio;
  std::function<void(std::size_t index)> on_window;  // inside the recognition of each window
  std::function<void()> on_diarize;
};

// The process's file system with the import's block work watched: every read and write is counted, `on_read`
// runs after each read with the count so far, and writes fail with EFBIG from the `fail_write`-th on.
class WatchedFileSystem final : public ForwardingFileSystem {
 public:
  // The real read comes first, so when the hook runs for count n the n-th block is already in the
  // buffer but has not yet gone back to the caller. Reads that fail or meet the end of the file
  // count as well.
  FsResult<std::size_t> read(int fd, char* buffer, std::size_t size) override {
    auto n = real_->read(fd, buffer, size);
    const std::uint64_t count = ++reads;
    if (on_read) on_read(count);
    return n;
  }
  FsResult<void> write(int fd, const char* data, std::size_t size) override {
    // Writes are counted only while a failure is armed, because the first test short-circuits.
    // With fail_write at 3, writes 1 and 2 reach the disk, and the third and later ones fail
    // without touching it.
    if (fail_write != 0 && ++writes >= fail_write) return std::unexpected(EFBIG);
    return real_->write(fd, data, size);
  }

  std::atomic<std::uint64_t> reads = 0;
  std::atomic<std::uint64_t> writes = 0;
  std::uint64_t fail_write = 0;
  std::function<void(std::uint64_t reads)> on_read;
};

// Drives the commands in process with scripted engines and a watched file system. Both are made
// with the fixture object itself, so they exist before SetUp runs and tests can reach them
// directly.
class MediaImport : public CommandFixture {
 protected:
  PlatformLayers platform_layers() override {
    PlatformLayers layers{vault};
    layers.file_system = files;
    return layers;
  }

  void SetUp() override {
    CommandFixture::SetUp();
    // The base SetUp must come first, since it provides the app state whose engines are replaced
    // here. The swap comes before the test body, so no import of the test meets other engines.
    state->speech_engines = engines;
    project = create_project("stt_import");
  }

  // The text is put together without escaping, so a locale with a quote would break the JSON.
  // Values out of range pass through unchanged, which the refusal test relies on.
  std::string args(int speakers = 1, const std::string& locale = "en-US") {
    return R"({"request":{"projectId":")" + project + R"("},"locale":")" + locale +
           R"(","speakerCount":)" + std::to_string(speakers) + "}";
  }

  // Calls with the same name write to the same path, so a recording must have been used before the
  // next one is written under that name.
  std::filesystem::path recording(const Bytes& bytes, const std::string& name = "talk.wav") {
    return write_bytes(folder.path() / name, bytes);
  }

  std::string cancel_args() const { return R"({"request":{"projectId":")" + project + "\"}}"; }
  // The whole answer of a stopped import, made by the program's own serializer so that tests can
  // compare it as text.
  static std::string cancelled_json() {
    return serialize_app_error(AppError{"import_cancelled", "stt.importCancelled", false, std::nullopt, nullptr});
  }

  // A project without a source folder counts as 0, because the iterator made with an error code is
  // then the end iterator. Dot files are counted too, so an unfinished copy under a hidden name
  // would show.
  std::size_t source_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(project_folder(project) / "source", ec);
         it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }

  std::shared_ptr<StandInEngines> engines = std::make_shared<StandInEngines>();
  std::shared_ptr<WatchedFileSystem> files = std::make_shared<WatchedFileSystem>();
  std::string project;
};

Bytes stereo_48k_ten_seconds() {
  // 10 s x 48,000 frames x 2 channels x 2 bytes make 1,920,000 bytes. The loop sets the high byte
  // of each little-endian sample to 0..63, a ramp up to 16,128, so the recording is not silent.
  Bytes data(1920000, 0);
  for (std::size_t i = 0; i < data.size(); i += 2) data[i + 1] = static_cast<std::uint8_t>((i / 2) % 64);
  // The nine-byte LIST chunk is odd and needs a padding byte, which a parser must step over to
  // find the format. The file is 12 + 18 + 24 + 8 + 1,920,000 = 1,920,062 bytes long.
  return riff({{"LIST", Bytes(9, 'x')}, {"fmt ", fmt_body(1, 2, 48000, 16)}, {"data", data}});
}

TEST_F(MediaImport, ImportsStoresAndAnswersTheSummary) {
  shell.scripted_dialogs().push(recording(stereo_48k_ten_seconds()));
  CallAnswer a = call("import_media_for_transcription", args());
  ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
  // The id starts after the 14 characters of {"sessionId":" and a UUID takes 36.
  const std::string session_id = a.json.substr(14, 36);
  EXPECT_EQ(a.json, R"({"sessionId":")" + session_id +
                        R"(","fileName":"talk.wav","container":"WAVE","codec":"PCM","durationMs":10000,)"
                        R"("sampleRate":48000,"channels":2,"byteSize":1920062,"segmentCount":2})");
  EXPECT_EQ(engines->opened_engine, "whisper.cpp:tiny-test");
  // The recogniser gets 16 kHz mono whatever the file holds: 10 s are 160,000 samples, in one
  // window. The braces make a list with one element, not a vector of that length.
  EXPECT_EQ(engines->windows, std::vector<std::size_t>{160000});

  // The join goes through the session's media_asset_id, so it also proves that the session is
  // linked to the media row.
  auto relative = text("SELECT relative_path FROM media_assets m JOIN stt_sessions s ON s.media_asset_id = m.id "
                       "WHERE s.id = ?1",
                       {session_id});
  ASSERT_TRUE(relative.has_value());
  static const std::regex kCopy("projects/" + project + "/source/[0-9a-f-]{36}\\.wav");
  EXPECT_TRUE(std::regex_match(*relative, kCopy)) << *relative;
  // The stored file must equal the picked one byte for byte, LIST chunk included; conversion to 16
  // kHz is for the recogniser and never reaches the copy.
  const Bytes copy = read_bytes(data_root() / *relative);
  EXPECT_EQ(copy, stereo_48k_ten_seconds());
  EXPECT_EQ(text("SELECT sha256 FROM media_assets"),
            sha256_hex(std::string_view(reinterpret_cast<const char*>(copy.data()), copy.size())));
  EXPECT_EQ(text("SELECT metadata_json FROM media_assets"),
            R"({"container":"WAVE","codec":"PCM","durationMs":10000,"sampleRate":48000,"channels":2,)"
            R"("fileName":"talk.wav"})");
  // The size of the whole file with its headers, not of the sample data.
  EXPECT_EQ(scalar("SELECT byte_size FROM media_assets"), 1920062);

  // One speaker was asked for, so diarization is disabled and not merely pending.
  EXPECT_EQ(text("SELECT state || ' ' || source_kind || ' ' || engine_id || ' ' || diarization_state FROM "
                 "stt_sessions WHERE id = ?1",
                 {session_id}),
            "completed import whisper.cpp:tiny-test disabled");
  // The inner query sorts first, because group_concat alone promises no order.
  EXPECT_EQ(text("SELECT group_concat(edited_text || '@' || start_ms || '-' || end_ms, '|') FROM "
                 "(SELECT * FROM transcript_segments ORDER BY position)"),
            "Hello there.@100-1000|Second part@1200-1900");
  EXPECT_EQ(scalar("SELECT uncertain FROM transcript_segments WHERE position = 1"), 1);
  auto manifest = read_text(project_folder(project) / "recovery" / session_id / "manifest.json");
  // Matched as text, so the key order and the two-space indent of the manifest count as well as
  // the values.
  EXPECT_NE(manifest.find("\"state\": \"completed\",\n  \"committedSegments\": 2,"), std::string::npos) << manifest;
  // An import delivers its segments through the database and must not send the segment event.
  for (const auto& e : shell.events()) EXPECT_NE(e.name, "stt-segment");
}

TEST_F(MediaImport, RefusedBeforeAnyDialog) {
  // The speaker counts 0 and 11 are refused, a locale may not hold a space, and the project id
  // "../x" would lead out of the projects folder if it were used as a path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {args(0), validation_json("speaker_count")},
      {args(11), validation_json("speaker_count")},
      {args(1, "en US"), validation_json("locale")},
      {R"({"request":{"projectId":"../x"},"locale":"en","speakerCount":1})", validation_json("identifier")},
  };
  shell.scripted_dialogs().push(recording(stereo_48k_ten_seconds()));
  for (const auto& [arguments, error] : cases) {
    CallAnswer a = call("import_media_for_transcription", arguments);
    EXPECT_EQ(a.kind, CallAnswer::Kind::error) << arguments;
    EXPECT_EQ(a.json, error) << arguments;
  }
  // The arguments are valid from here on, so the refusal can come only from the capability.
  engines->capability.supports_import = false;
  CallAnswer refused = call("import_media_for_transcription", args());
  EXPECT_EQ(refused.json, serialize_app_error(AppError{"offline_locale_not_installed", "error.nativeUnavailable",
                                                       false, std::nullopt, "open_os_speech_settings"}));
  // The scripted answer is still there: no dialog opened.
  engines->capability.supports_import = true;
  EXPECT_EQ(call("import_media_for_transcription", args()).kind, CallAnswer::Kind::ok);
}

TEST_F(MediaImport, CancelledDialogAnswersNullAndFreesTheNextImport) {
  shell.scripted_dialogs().push(std::nullopt);
  CallAnswer cancelled = call("import_media_for_transcription", args());
  EXPECT_EQ(cancelled.kind, CallAnswer::Kind::ok);
  // A cancelled pick is a successful call with an empty result, not an error, and it must give up
  // the busy flag on that path too.
  EXPECT_EQ(cancelled.json, "null");
  shell.scripted_dialogs().push(recording(stereo_48k_ten_seconds()));
  EXPECT_EQ(call("import_media_for_transcription", args()).kind, CallAnswer::Kind::ok);
  // One row after two calls: the cancelled one stored nothing.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stt_sessions"), 1);
}

// A dialog that stays open until the test lets it answer.
class WaitingDialogs : public ScriptedDialogs {
 public:
  // Signals first and then blocks, so the test knows that the import is inside its dialog. A
  // promise can be set only once, so an object of this class serves a single dialog. The filter is
  // written before the return, and a reader must first wait for the import's answer.
  std::optional<std::filesystem::path> pick_open_file(const FileDialogOptions& options) override {
    opened.set_value();
    released.get_future().wait();
    filter = options.filters.at(0).name + ":" + options.filters.at(0).extensions.at(0);
    return std::nullopt;
  }
  std::promise<void> opened;
  std::promise<void> released;
  std::string filter;
};

class WaitingShell : public InProcessShell {
 public:
  using InProcessShell::InProcessShell;
  // The import asks the shell for its dialogs, so this override is enough to put the blocking one
  // in its way.
  Dialogs& dialogs() override { return waiting; }
  WaitingDialogs waiting;
};

TEST(MediaImportBusy, SecondImportWhileTheDialogIsOpenIsRefused) {
  // A shell of its own is built here because the dialogs have to be replaced. It is declared after
  // the folder and the runtime it uses and is therefore destroyed before them.
  TempFolder folder;
  Runtime runtime{2};
  WaitingShell shell{folder.path(), runtime, invoke_handler_entry};
  ASSERT_TRUE(shell.setup([](Shell& s) { return setup_app_with(s, PlatformLayers{std::make_shared<MemoryCredentialVault>()}); }));
  AppState* state = shell.registry().get<AppState>();
  state->speech_engines = std::make_shared<StandInEngines>();
  CallAnswer project = shell.call("create_project", R"({"request":{"projectType":"stt_import","title":"P","locale":"en"}})");
  // The id follows the seven characters of {"id":".
  const std::string id = project.json.substr(7, 36);
  const std::string arguments = R"({"request":{"projectId":")" + id + R"("},"locale":"en","speakerCount":1})";
  auto first = shell.call_async("import_media_for_transcription", arguments);
  // Without this wait the second call could be the one to reach the dialog first, and the test
  // would then block on it for good.
  shell.waiting.opened.get_future().wait();
  CallAnswer second = shell.call("import_media_for_transcription", arguments);
  EXPECT_EQ(second.json,
            serialize_app_error(AppError{"import_already_running", "stt.importBusy", true, std::nullopt, nullptr}));
  // Released only after the second call has its answer, so the first import was surely still
  // running, and before first.get(), which would otherwise wait forever.
  shell.waiting.released.set_value();
  EXPECT_EQ(first.get().json, "null");
  EXPECT_EQ(shell.waiting.filter, "PCM WAV audio:wav");
  runtime.shutdown();
}

TEST_F(MediaImport, BadFilesLeaveNoSessionAndNoCopy) {
  // The third value is the size the chunk declares: 5,000 bytes where only 8 follow.
  Bytes past_end = riff({{"fmt ", fmt_body(1, 1, 16000, 16)}, {"data", Bytes(8, 1), 5000}});
  // One byte less than the 44 that a plain RIFF header with its format and data chunk headers
  // takes.
  Bytes short_file(43, 0);
  // The cases fail at different depths: in the header, at the codec (format tag 3 is IEEE float),
  // at the recogniser after the copy was made, and at the sample rate, where 7,999 Hz is refused
  // while other tests import at 8,000.
  const std::vector<std::pair<Bytes, const char*>> cases = {
      {short_file, kCodeMediaInvalid},
      {riff({{"fmt ", fmt_body(3, 1, 16000, 32)}, {"data", Bytes(8, 1)}}), kCodeMediaCodecUnsupported},
      {past_end, kCodeMediaInvalid},
      // The probe takes 24-bit; the recogniser does not, and the copy goes again.
      {riff({{"fmt ", fmt_body(1, 1, 16000, 24)}, {"data", Bytes(300, 1)}}), kCodeWhisperAudioUnsupported},
      // 32 KB at 8 Hz would be 2,000 s of 16 kHz input holding no speech at all.
      {riff({{"fmt ", fmt_body(1, 1, 8, 16)}, {"data", Bytes(32000, 1)}}), kCodeMediaSampleRateTooLow},
      {riff({{"fmt ", fmt_body(1, 1, 7999, 16)}, {"data", Bytes(32000, 1)}}), kCodeMediaSampleRateTooLow},
  };
  for (const auto& [bytes, code] : cases) {
    shell.scripted_dialogs().push(recording(bytes));
    CallAnswer a = call("import_media_for_transcription", args());
    // The code is looked for as a complete JSON member, so the same word inside a message would
    // not pass.
    EXPECT_NE(a.json.find(std::string("\"code\":\"") + code + "\""), std::string::npos) << a.json;
  }
  // Checked after the loop, so a row or copy left by any one of the cases fails the test.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stt_sessions"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_assets"), 0);
  EXPECT_EQ(source_files(), 0u);

  // A model that cannot be loaded leaves the copy in place.
  engines->open_error = AppError{"whisper_model_load_failed", "error.nativeUnavailable", false, std::nullopt, nullptr};
  // The recogniser is opened after the copy is made, which is why this failure has a copy to keep,
  // unlike a failure of the recording itself.
  shell.scripted_dialogs().push(recording(stereo_48k_ten_seconds()));
  EXPECT_NE(call("import_media_for_transcription", args()).json.find("whisper_model_load_failed"), std::string::npos);
  EXPECT_EQ(source_files(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stt_sessions"), 0);
}

// With a title in place of a request the import makes its own project, and stores it only with the session:
// a refused try, a cancelled pick, a file that fails or a stop while storing leaves no project row and no
// project folder.
TEST_F(MediaImport, ANewProjectIsStoredOnlyWithItsSession) {
  const std::string arguments = R"({"projectTitle":" Audio transcription ","locale":"en-GB","speakerCount":1})";
  // Adding the bool counts directories and passes over plain files. The fixture's project already
  // has its folder, so 1 means that nothing was added.
  auto folders = [&] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(data_root() / "projects")) n += entry.is_directory();
    return n;
  };
  struct Case {
    const char* name;
    std::optional<Bytes> picked;  // none: the pick is cancelled
    bool capable;
    const char* answer;           // a code in the error, or the whole answer
  };
  // The three ways out lie before the dialog, in the dialog and after it, so a project stored too
  // early at any of these points would show.
  const Case cases[] = {
      {"no speech model", stereo_48k_ten_seconds(), false, "offline_locale_not_installed"},
      {"cancelled pick", std::nullopt, true, "null"},
      {"a file that is no recording", Bytes(43, 0), true, kCodeMediaInvalid},
  };
  for (const auto& c : cases) {
    engines->capability.supports_import = c.capable;
    // A refusal opens no dialog, so only the others get an answer.
    if (c.capable) shell.scripted_dialogs().push(c.picked ? std::optional(recording(*c.picked)) : std::nullopt);
    CallAnswer a = call("import_media_for_transcription", arguments);
    EXPECT_NE(a.json.find(c.answer), std::string::npos) << c.name << ": " << a.json;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects"), 1) << c.name;  // the fixture's own
    EXPECT_EQ(folders(), 1u) << c.name;
  }
  engines->capability.supports_import = true;

  // A stop once the project and its session are stored, while the speakers are found, takes the project too.
  engines->turns = std::vector<SpeakerTurnMs>{{0, 1100, 4}, {1100, 2000, 9}};
  std::string cancel_answer;
  // Runs inside the import, between the stored session and the import's answer. The import chose
  // the project id itself, so the test reads it from the latest progress event; 13 is the length
  // of "projectId":" before it.
  engines->on_diarize = [&] {
    const std::string progress = shell.event_payloads("stt-import-progress").back();
    const std::string id = progress.substr(progress.find(R"("projectId":")") + 13, 36);
    // Proves that the rows exist at the moment of the stop, so their absence afterwards means that
    // they were removed.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stt_sessions WHERE project_id = ?1", {id}), 1);
    cancel_answer = call("cancel_media_import", R"({"request":{"projectId":")" + id + "\"}}").json;
  };
  shell.scripted_dialogs().push(recording(stereo_48k_ten_seconds()));
  EXPECT_EQ(call("import_media_for_transcription", R"({"projectTitle":"Stopped","locale":"en-GB","speakerCount":2})").json,
            cancelled_json());
  engines->on_diarize = nullptr;
  EXPECT_EQ(cancel_answer, R"({"cancelled":true})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stt_sessions"), 0);
  // The history entry of the stopped project must go with its row, or the two counts would differ.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history_events WHERE event_type = 'project_created'"),
            scalar("SELECT COUNT(*) FROM projects"));
  EXPECT_EQ(folders(), 1u);

  shell.scripted_dialogs().push(recording(stereo_48k_ten_seconds()));
  CallAnswer made = call("import_media_for_transcription", arguments);
  ASSERT_EQ(made.kind, CallAnswer::Kind::ok) << made.json;
  // The key is added to the answer only when the import made the project; the summary for an
  // existing project ends at segmentCount. The prefix is 14 characters long, hence the offset
  // below.
  const std::size_t at = made.json.find(R"(,"projectId":")");
  ASSERT_NE(at, std::string::npos) << made.json;
  const std::string id = made.json.substr(at + 14, 36);
  EXPECT_TRUE(made.json.ends_with(R"("segmentCount":2,"projectId":")" + id + R"("})")) << made.json;
  // The spaces around the title in the arguments are gone in the stored row.
  EXPECT_EQ(text("SELECT project_type || ' ' || title || ' ' || locale || ' ' || status FROM projects WHERE id = ?1",
                 {id}),
            "stt_import Audio transcription en-GB active");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stt_sessions WHERE project_id = ?1 AND state = 'completed'", {id}), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_assets WHERE project_id = ?1", {id}), 1);
  EXPECT_TRUE(std::filesystem::is_directory(project_folder(id) / "generated"));

  // The title is checked before anything is asked.
  CallAnswer blank = call("import_media_for_transcription", R"({"projectTitle":" ","locale":"en-GB","speakerCount":1})");
  // A title of spaces is empty once trimmed, so it is refused like a missing one.
  EXPECT_EQ(blank.json, validation_json("title"));
}

// 1250 s of 8 kHz mono: three recognition windows, none quiet enough to be skipped.
Bytes three_windows() {
  // 1,250 s x 8,000 samples x 2 bytes are 20,000,000 bytes.
  Bytes data(1250ULL * 8000 * 2, 0);
  // The high byte takes the even values 0 to 126, so it stays below 128 and every sample is zero
  // or positive, up to 32,256.
  for (std::size_t i = 0; i < data.size(); i += 2) data[i + 1] = static_cast<std::uint8_t>(((i / 2) % 64) * 2);
  return riff({{"fmt ", fmt_body(1, 1, 8000, 16)}, {"data", data}});
}

TEST_F(MediaImport, CancelStopsAtTheNextWindowLeavesNothingAndFreesTheNextImportAtOnce) {
  const auto path = recording(three_windows());
  const std::string cancel = cancel_args();
  const std::string cancelled = cancelled_json();
  engines->turns = std::vector<SpeakerTurnMs>{{0, 1100, 4}, {1100, 2000, 9}};
  struct Case {
    const char* when;
    std::optional<std::size_t> window;  // cancelled inside this window's recognition, else in the diarization
    int speakers;
    std::size_t windows_seen;
  };
  // A stop does not break off the window it falls in, so the number of windows seen is its index
  // plus one. The last case has seen all three, since diarization follows the recognition.
  const std::vector<Case> cases = {
      {"at the first window", 0, 1, 1},
      {"mid-way", 1, 1, 2},
      {"after the last window", 2, 1, 3},
      {"while the stored session is diarised", std::nullopt, 2, 3},
  };
  for (const Case& c : cases) {
    engines->windows.clear();
    std::string cancel_answer;
    std::string next_import;
    std::size_t sessions_at_stop = 0;
    // Called from a hook, so both commands below run while the outer import is still waiting for
    // its engine. The event count is taken right after the cancel; whatever the stopped import
    // sends later would raise it.
    auto stop_now = [&] {
      cancel_answer = call("cancel_media_import", cancel).json;
      sessions_at_stop = shell.event_payloads("stt-session").size();
      // The stopped import has not answered yet, and the place is already free.
      shell.scripted_dialogs().push(std::nullopt);
      // Were the place still taken, this would answer the busy error instead of null. It ends at
      // its dialog and opens no recogniser, so the hooks are not entered a second time.
      next_import = call("import_media_for_transcription", args()).json;
    };
    engines->on_window = [&](std::size_t index) {
      if (c.window && index == *c.window) stop_now();
    };
    engines->on_diarize = [&] {
      if (!c.window) stop_now();
    };
    shell.scripted_dialogs().push(path);
    CallAnswer a = call("import_media_for_transcription", args(c.speakers));
    EXPECT_EQ(a.json, cancelled) << c.when;
    EXPECT_EQ(cancel_answer, R"({"cancelled":true})") << c.when;
    EXPECT_EQ(next_import, "null") << c.when;
    EXPECT_EQ(engines->windows.size(), c.windows_seen) << c.when;
    // Nothing is sent for a session that no longer exists.
    EXPECT_EQ(shell.event_payloads("stt-session").size(), sessions_at_stop) << c.when;
    // In the diarization case these rows had already been written, so zero there means removal; in
    // the other cases they were never stored.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stt_sessions"), 0) << c.when;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_assets"), 0) << c.when;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcript_segments"), 0) << c.when;
    EXPECT_EQ(source_files(), 0u) << c.when;
  }
  // Progress went out before each window and at the end, in milliseconds of the recording.
  std::vector<std::string> progress;
  // The events of all four cases are still in the list: the first match comes from the first case,
  // and the last from the one that recognised the whole recording.
  for (const auto& e : shell.events()) {
    if (e.name == "stt-import-progress" && e.payload.find("\"recognition\"") != std::string::npos) {
      progress.push_back(e.payload);
    }
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(),
            R"({"projectId":")" + project + R"(","stage":"recognition","processedMs":0,"totalMs":1250000})");
  EXPECT_EQ(progress.back(),
            R"({"projectId":")" + project + R"(","stage":"recognition","processedMs":1250000,"totalMs":1250000})");

  // Nothing runs: nothing to cancel; a finished import is never undone by a late cancel.
  engines->on_window = nullptr;
  engines->on_diarize = nullptr;
  EXPECT_EQ(call("cancel_media_import", cancel).json, R"({"cancelled":false})");
  shell.scripted_dialogs().push(recording(stereo_48k_ten_seconds()));
  ASSERT_EQ(call("import_media_for_transcription", args()).kind, CallAnswer::Kind::ok);
  EXPECT_EQ(call("cancel_media_import", cancel).json, R"({"cancelled":false})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stt_sessions WHERE state = 'completed'"), 1);
}

// A 16 kHz mono recording whose data chunk makes the file `bytes` long, all of it a hole but the header.
std::filesystem::path sparse_recording(const std::filesystem::path& path, std::uint64_t bytes) {
  // The header declares the data without holding it. The size field has 32 bits, so a length above
  // 4 GiB plus the header would be cut short here; the largest one used, 0xFFFFFFF0, still fits.
  const Bytes header = riff({{"fmt ", fmt_body(1, 1, 16000, 16)}, {"data", {}, static_cast<std::uint32_t>(bytes - 44)}});
  write_bytes(path, header);
  // Growing the file comes after the header is written. The new part reads as zeros, which is
  // silence, and takes no disk space where the file system supports holes.
  std::filesystem::resize_file(path, bytes);
  return path;
}

TEST_F(MediaImport, AStopDuringTheCopyOrItsDigestEndsWithinOneBlockAndLeavesNothing) {
  // 4 GiB: a copy run to the end before the stop is looked at would read thousands of blocks more.
  const auto huge = sparse_recording(folder.path() / "huge.wav", 44 + 0xFFFFFFF0ULL);
  const auto small = sparse_recording(folder.path() / "small.wav", 5 * kImportBlockBytes + 44);
  const std::string cancel = cancel_args();
  const std::string cancelled = cancelled_json();
  struct Case {
    const char* when;
    std::filesystem::path picked;
    std::uint64_t stop_at_read;  // reads of the import's block loops: the copy's first, then the digest's
    std::uint64_t fail_write;    // 0: writes succeed
    std::string answer;
  };
  // The stop is placed by the count of reads. The copy of the small file takes 7, so read 9 is the
  // digest's second. In the last case read 3 brings the stop and write 3 then fails, and the
  // failure decides the answer although the cancel was accepted.
  const std::vector<Case> cases = {
      {"during the copy of a 4 GiB file", huge, 3, 0, cancelled},
      // The copy reads five whole blocks, the last 44 bytes and the end; the digest then reads the same.
      {"during the digest", small, 7 + 2, 0, cancelled},
      // The write of the block in which the stop came fails first: the copy answers its own failure.
      {"a copy failing as the stop comes", small, 3, 3, serialize_app_error(filesystem_error())},
  };
  for (const Case& c : cases) {
    std::uint64_t reads_at_stop = 0;
    std::size_t events_at_stop = 0;
    std::string cancel_answer, next_import;
    // The hook compares absolute counts, so both counters must start again at zero for each case.
    files->reads = 0;
    files->writes = 0;
    files->fail_write = c.fail_write;
    // Reads before the copy's first are the probe's (FileStream, not counted here).
    files->on_read = [&](std::uint64_t count) {
      // Equality makes the stop fire once, even if one more read follows.
      if (count != c.stop_at_read) return;
      reads_at_stop = count;
      cancel_answer = call("cancel_media_import", cancel).json;
      // Events of every kind are counted, so a late progress report fails the test just as a
      // session event would.
      events_at_stop = shell.events().size();
      shell.scripted_dialogs().push(std::nullopt);
      next_import = call("import_media_for_transcription", args()).json;
    };
    shell.scripted_dialogs().push(c.picked);
    CallAnswer a = call("import_media_for_transcription", args());
    // The hook holds references to variables of this round of the loop and must be gone before
    // they are.
    files->on_read = nullptr;
    files->fail_write = 0;
    EXPECT_EQ(a.json, c.answer) << c.when;
    EXPECT_EQ(cancel_answer, R"({"cancelled":true})") << c.when;
    EXPECT_EQ(next_import, "null") << c.when;
    // One further read is allowed, for a block loop that looks at the stop only after its next
    // block.
    EXPECT_LE(files->reads - reads_at_stop, 1u) << c.when;
    EXPECT_EQ(shell.events().size(), events_at_stop) << c.when;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stt_sessions"), 0) << c.when;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_assets"), 0) << c.when;
    EXPECT_EQ(source_files(), 0u) << c.when;
  }
  // What a stop left behind does not trouble the next import.
  shell.scripted_dialogs().push(recording(stereo_48k_ten_seconds()));
  ASSERT_EQ(call("import_media_for_transcription", args()).kind, CallAnswer::Kind::ok);
  EXPECT_EQ(source_files(), 1u);
}

TEST_F(MediaImport, TheCopyIsPrivateAndItsProgressReachesTheWholeRecording) {
  const auto picked = sparse_recording(folder.path() / "open.wav", 3 * kImportBlockBytes + 44);
  // The picked file gets mode 4777, as open as it can be, so a copy that took over the source's
  // mode would be noticed.
  std::filesystem::permissions(picked, std::filesystem::perms::all | std::filesystem::perms::set_uid);
  shell.scripted_dialogs().push(picked);
  ASSERT_EQ(call("import_media_for_transcription", args()).kind, CallAnswer::Kind::ok);
  auto relative = text("SELECT relative_path FROM media_assets");
  ASSERT_TRUE(relative.has_value());
  // Compared for equality: exactly 0600, with no set-user-id bit carried over.
  EXPECT_EQ(std::filesystem::status(data_root() / *relative).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The copy and the digest move block by block up to the recording's length; then the recognition.
  std::map<std::string, std::vector<std::uint64_t>> processed;
  for (const auto& payload : shell.event_payloads("stt-import-progress")) {
    static const std::regex kProgress(R"re("stage":"([a-z]+)","processedMs":([0-9]+),"totalMs":([0-9]+))re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(payload, m, kProgress)) << payload;
    // 16 kHz mono at 16 bits is 32 bytes per millisecond, and three blocks of 1,048,576 bytes
    // divided by 32 give 98,304. Every stage reports in milliseconds of the recording, even those
    // that work in bytes.
    EXPECT_EQ(m[3].str(), "98304") << payload;
    processed[m[1].str()].push_back(std::stoull(m[2].str()));
  }
  for (const char* stage : {"copy", "digest"}) {
    ASSERT_EQ(processed[stage].size(), 4u) << stage;  // three whole blocks and the header's 44 bytes
    EXPECT_TRUE(std::is_sorted(processed[stage].begin(), processed[stage].end())) << stage;
    // The file is 44 bytes longer than its sound, yet the last report must not pass the total.
    EXPECT_EQ(processed[stage].back(), 98304u) << stage;
  }
  EXPECT_EQ(processed["recognition"].back(), 98304u);
}

TEST_F(MediaImport, FileNameThatIsNotUtf8BecomesAudioWav) {
  // The bytes ff and fe never occur in UTF-8, while a Linux file name may hold them. The dot ends
  // the second escape, which would otherwise swallow hexadecimal digits after it.
  shell.scripted_dialogs().push(recording(stereo_48k_ten_seconds(), "take\xff\xfe.wav"));
  CallAnswer a = call("import_media_for_transcription", args());
  EXPECT_NE(a.json.find(R"("fileName":"audio.wav")"), std::string::npos) << a.json;
}

// Gives the state and the error code of each session event in the order sent. The code stays raw
// JSON, so an absent one reads null and a present one keeps its quotes. An event without the two
// fields side by side is skipped.
std::vector<std::string> session_event_states(InProcessShell& shell) {
  std::vector<std::string> states;
  static const std::regex kDiarization(R"re("diarizationState":"([a-z]+)","diarizationErrorCode":([^,]+),)re");
  for (const auto& e : shell.events()) {
    std::smatch m;
    if (e.name == "stt-session" && std::regex_search(e.payload, m, kDiarization)) {
      states.push_back(m[1].str() + " " + m[2].str());
    }
  }
  return states;
}

TEST_F(MediaImport, TwoSpeakersWithoutModelFilesFailDiarizationButCompleteTheImport) {
  shell.scripted_dialogs().push(recording(stereo_48k_ten_seconds()));
  CallAnswer a = call("import_media_for_transcription", args(2));
  ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
  // The running event must go out before the failure, so a listener sees both steps.
  EXPECT_EQ(session_event_states(shell),
            (std::vector<std::string>{"running null", "failed \"diarization_model_missing\""}));
  EXPECT_EQ(text("SELECT state || ' ' || diarization_state || ' ' || diarization_error_code FROM stt_sessions"),
            "completed failed diarization_model_missing");
  // Diarization reads the project's own copy, not the picked file. The expected folder is made
  // canonical because the path handed over has its symbolic links resolved.
  EXPECT_EQ(engines->diarized_audio.parent_path(), std::filesystem::canonical(project_folder(project) / "source"));
}

TEST_F(MediaImport, DiarizationTurnsLabelSegmentsOrFindNoSpeech) {
  // The turns carry the speaker numbers 4 and 9, which must become Speaker 1 and Speaker 2. The
  // segment at 100-1000 ms lies within the first turn and the one at 1200-1900 within the second.
  engines->turns = std::vector<SpeakerTurnMs>{{0, 1100, 4}, {1100, 2000, 9}};
  shell.scripted_dialogs().push(recording(stereo_48k_ten_seconds()));
  ASSERT_EQ(call("import_media_for_transcription", args(3)).kind, CallAnswer::Kind::ok);
  EXPECT_EQ(text("SELECT group_concat(speaker_label, '|') FROM (SELECT * FROM transcript_segments ORDER BY position)"),
            "Speaker 1|Speaker 2");
  // Three speakers were asked for and two found; the stored count is the number found.
  EXPECT_EQ(text("SELECT diarization_state || ' ' || detected_speaker_count FROM stt_sessions"), "completed 2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stt_speakers"), 2);

  // This turn starts at 50 s, beyond both segments and beyond the 10 s recording, so no segment
  // can take a speaker from it.
  engines->turns = std::vector<SpeakerTurnMs>{{50000, 60000, 1}};
  shell.scripted_dialogs().push(recording(stereo_48k_ten_seconds()));
  CallAnswer a = call("import_media_for_transcription", args(2));
  ASSERT_EQ(a.kind, CallAnswer::Kind::ok);
  EXPECT_EQ(text("SELECT diarization_error_code FROM stt_sessions WHERE id = ?1", {a.json.substr(14, 36)}),
            "diarization_no_speech");
}

// The real diarization host on generated model files: the import completes and its segments carry speakers.
class MediaImportDiarized : public MediaImport {
 protected:
  // Replaces the base version and does not extend it, so the watched file system is not installed
  // here and its counters stay unused.
  PlatformLayers platform_layers() override {
    PlatformLayers layers{vault};
    layers.diarization_models =
        std::make_shared<const DiarizationModels>(write_generated_models(folder.path() / "models"));
    return layers;
  }
};

TEST_F(MediaImportDiarized, TwoSpeakersCompleteWithSpeakerLabels) {
  const std::vector<float> talk = tessarine_kernels::test::test_waveform(16000 * 6, 9);
  const auto path = folder.path() / "talk.wav";
  ASSERT_TRUE(write_pcm_wav(path, talk).has_value());
  // Three segments of 1.9 s with gaps of 0.1 s end at 5,900 ms, inside the 6 s recording. No turns
  // are scripted, so the speakers come from the real run.
  engines->segments = {{"One.", 0.9, 0, 1900}, {"Two.", 0.9, 2000, 1900}, {"Three.", 0.9, 4000, 1900}};
  shell.scripted_dialogs().push(path);
  // The run on a loaded machine may take a while: wait for it rather than for the usual answer time.
  CallAnswer a = shell.call("import_media_for_transcription", args(2));
  ASSERT_EQ(a.kind, CallAnswer::Kind::ok) << a.json;
  EXPECT_EQ(session_event_states(shell), (std::vector<std::string>{"running null", "completed null"}));
  EXPECT_EQ(text("SELECT state || ' ' || diarization_state FROM stt_sessions"), "completed completed");
  // Either label is accepted for each segment, but every one of the three must have one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcript_segments WHERE speaker_label GLOB 'Speaker [12]'"), 3);
  // The number of speakers found is not fixed in advance; the speaker rows only have to agree with
  // the count stored in the session.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stt_speakers"), scalar("SELECT detected_speaker_count FROM stt_sessions"));
}

}  // namespace
}  // namespace taliven::testing
