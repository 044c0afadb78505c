// The import command and its worker. Steps of one import run strictly one after another: the checks on a
// runtime worker, then the dialog, the worker and the stores on the blocking pool. Only one import runs in the
// process at a time; its place is in AppState. The audio reading and windowing live in import_audio,
// diarization in diarization_handoff.
#include "transcription/media_import.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "application/app_state.h"
#include "application/ids.h"
#include "application/json_writer.h"
#include "application/paths.h"
#include "application/unicode_text.h"
#include "infrastructure/audio/audio.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "platform/native_speech/native_speech.h"
#include "records/command_argument.h"
#include "transcription/diarization_handoff.h"
#include "transcription/import_audio.h"
#include "transcription/import_copy.h"
#include "transcription/session_files.h"

namespace fs = std::filesystem;

namespace taliven {

// The import that holds the place in AppState::media_import. A cancel releases it at once, so the next import
// may start while the stopped one winds down (it stores nothing more).
struct MediaImportRun {
  std::uint64_t id = 0;
  std::string project_id;
  std::shared_ptr<std::atomic<bool>> stop;
  bool committed = false;  // past its last stop: it completes, a cancel comes too late
};

namespace {

constexpr const char* kCommand = "import_media_for_transcription";
// The argument that, given instead of "request", has the import make a project of its own with that title.
constexpr const char* kNewProjectTitleKey = "projectTitle";
constexpr int kMinSpeakers = 1;
constexpr int kMaxSpeakers = 10;
constexpr int kDiarizeFromSpeakers = 2;

// Takes the one import place for a project; none while another import holds it.
std::optional<MediaImportRun> begin_import_run(MediaImportPlace& place, const std::string& project_id) {
  std::lock_guard lock(place.mutex);
  if (place.run) return std::nullopt;
  place.run = std::make_shared<MediaImportRun>(
      MediaImportRun{++place.last_run_id, project_id, std::make_shared<std::atomic<bool>>(false), false});
  return *place.run;
}

// True when the run was not stopped; from then on a cancel leaves it alone.
bool commit_import_run(MediaImportPlace& place, std::uint64_t id, const std::atomic<bool>& stop) {
  std::lock_guard lock(place.mutex);
  if (stop.load()) return false;
  if (place.run && place.run->id == id) place.run->committed = true;
  return true;
}

// Stops and releases the project's import unless it is past its last stop; true when one was stopped.
bool cancel_import_run(MediaImportPlace& place, const std::string& project_id) {
  std::lock_guard lock(place.mutex);
  if (!place.run || place.run->project_id != project_id || place.run->committed) return false;
  place.run->stop->store(true);
  place.run.reset();  // the place is free now; the stopped import only cleans up after itself
  return true;
}

// Releases the import place on every way out, also when a task is dropped unrun, unless a cancel released it
// already (and a newer import may hold it now).
struct ImportBusyGuard {
  ImportBusyGuard(MediaImportPlace& import_place, std::uint64_t run_id) : place(import_place), id(run_id) {}
  ImportBusyGuard(const ImportBusyGuard&) = delete;
  ImportBusyGuard& operator=(const ImportBusyGuard&) = delete;
  ~ImportBusyGuard() {
    std::lock_guard lock(place.mutex);
    if (place.run && place.run->id == id) place.run.reset();
  }
  MediaImportPlace& place;
  std::uint64_t id;
};

AppError fixed_error(const char* code, const char* key, bool retryable) {
  return AppError{code, key, retryable, std::nullopt, nullptr};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

bool watch_stopped(const ImportWatch* watch) { return watch != nullptr && watch->stop && watch->stop->load(); }

std::uint64_t samples_ms(std::uint64_t samples) { return samples / (kRecognitionRate / 1000); }

Result<std::vector<RecognizedSegment>> recognize_copy(ImportRecognizer& recognizer, const fs::path& copy,
                                                      const ImportMedia& media, const ImportWatch* watch) {
  if (!recognizer.windows) {
    // The offline recogniser reads the file in one run: a stop is seen before and after it.
    if (watch_stopped(watch)) return fail(import_cancelled_error());
    auto segments = recognizer.whole_file(copy);
    if (watch_stopped(watch)) return fail(import_cancelled_error());
    return segments;
  }
  auto reader = Pcm16MonoReader::open(copy, media);
  if (!reader) return fail(reader.error());
  struct Window {
    std::uint64_t start = 0, length = 0, total = 0;
  } current;
  auto report = [watch](std::uint64_t done, std::uint64_t total) {
    if (watch != nullptr && watch->on_progress) {
      watch->on_progress(kImportStageRecognition, samples_ms(done), samples_ms(total));
    }
  };
  WindowWatch windows;
  windows.stopped = [watch] { return watch_stopped(watch); };
  windows.on_window = [&current, &report](std::uint64_t start, std::uint64_t length, std::uint64_t total) {
    current = Window{start, length, total};
    report(start, total);
  };
  if (recognizer.watch) {
    recognizer.watch->stop = watch != nullptr ? watch->stop : nullptr;
    recognizer.watch->on_progress = [&current, &report](int percent) {
      const auto share = static_cast<std::uint64_t>(std::clamp(percent, 0, 100));
      report(current.start + current.length * share / 100, current.total);
    };
  }
  auto segments = recognize_in_windows(*reader, recognizer.windows, kWindowSamples, &windows);
  // The watch outlives this frame, whose window it reads.
  if (recognizer.watch) recognizer.watch->on_progress = nullptr;
  return segments;
}

// The block loops' watch for one stage: the import's stop, and progress as the share of the recording's time
// done, sent only when it moves by a whole percent.
ImportBlockWatch block_watch(const ImportWatch* watch, const char* stage, const ImportMedia& media) {
  ImportBlockWatch out;
  if (watch == nullptr) return out;
  out.stopped = [watch] { return watch_stopped(watch); };
  if (!watch->on_progress) return out;
  const std::uint64_t total_ms = media.duration_ms;
  out.on_block = [watch, stage, total_ms, sent = std::uint64_t{0}](std::uint64_t done, std::uint64_t total) mutable {
    const auto percent = static_cast<std::uint64_t>(static_cast<unsigned __int128>(done) * 100 / total);
    if (percent == sent && done < total) return;
    sent = percent;
    watch->on_progress(stage, static_cast<std::uint64_t>(static_cast<unsigned __int128>(total_ms) * done / total),
                       total_ms);
  };
  return out;
}

std::string picked_file_name(const fs::path& picked) {
  std::string name = picked.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return kFallbackImportName;
  return name;
}

// The session the import stores needs an active project: checked before anything is copied, so that an
// unknown project id leaves no file and no folder behind.
Status require_active_project(Database& database, const std::string& project_id) {
  auto status = get_project_status(database, project_id);
  if (!status) return fail(status.error());
  if (*status != "active") return fail(validation_error("stt_session"));
  return {};
}

// The worker; a project the import makes itself is stored later, with the session, so it is not looked for.
Result<ImportMaterial> import_worker(const std::string& project_id, AppState& state, const fs::path& picked,
                                     const std::string& locale, const std::string& engine_id, SpeechEngines& engines,
                                     const ImportWatch* watch, bool project_stored) {
  auto media = probe_import_media(picked, [watch] { return watch_stopped(watch); });
  if (!media) return fail(media.error());
  if (media->sample_rate < kMinSpeechSampleRate) {
    return fail(fixed_error(kCodeMediaSampleRateTooLow, kMessageSampleRateTooLow, false));
  }
  if (project_stored) {
    if (auto ok = require_active_project(*state.database, project_id); !ok) return fail(ok.error());
  }
  ImportMaterial material;
  material.byte_size = media->byte_size;
  material.duration_ms = media->duration_ms;
  material.sample_rate = media->sample_rate;
  material.channels = media->channels;
  const std::string copy_name = new_uuid_v4() + ".wav";
  material.relative_path = "projects/" + project_id + "/source/" + copy_name;
  auto copy = resolve_data_path(state.data_root, material.relative_path);
  if (!copy) return fail(copy.error());
  material.copy_path = *copy;
  // Under its working name until it is whole and hashed, so that start-up knows a crash's leftover for one.
  const fs::path working = material.copy_path.parent_path() / (kImportWorkingPrefix + copy_name);
  FileSystem& files = *state.file_system;
  if (auto ok = copy_import_file(files, picked, working, media->byte_size, block_watch(watch, kImportStageCopy, *media));
      !ok) {
    return fail(ok.error());
  }
  auto digest = digest_import_file(files, working, media->byte_size, block_watch(watch, kImportStageDigest, *media));
  if (!digest || !files.rename(working, material.copy_path)) {
    (void)files.remove(working);
    return fail(digest ? filesystem_error() : digest.error());
  }
  files.step("import.copied");
  material.sha256 = std::move(*digest);
  // A model that cannot be resolved or loaded leaves the copy; a failed recognition takes it away.
  auto recognizer = engines.open_recognizer(state, engine_id, locale);
  if (!recognizer) return fail(recognizer.error());
  if (watch_stopped(watch)) {
    remove_quietly(material.copy_path);
    return fail(import_cancelled_error());
  }
  auto segments = recognize_copy(*recognizer, material.copy_path, *media, watch);
  if (!segments) {
    remove_quietly(material.copy_path);
    return fail(segments.error());
  }
  material.segments = std::move(*segments);
  return material;
}

// ---- the stores after the worker ----

struct ImportStart {
  Invoke invoke;
  AppState* state = nullptr;
  std::string project_id;
  // Set when the import makes its own project: stored with the session, so an import that stores no session
  // leaves no project behind.
  std::optional<std::string> new_project_title;
  bool project_stored = false;
  std::string locale;
  int speaker_count = 1;
  std::string engine_id;
  std::uint64_t run_id = 0;
  std::shared_ptr<std::atomic<bool>> stop;
  std::unique_ptr<ImportBusyGuard> busy;
};

bool stopped(const ImportStart& start) { return start.stop && start.stop->load(); }

// A stop seen while storing: the session goes with everything stored under it, and so does the copy; a
// project the import made goes too, and its folder after it.
AppError discard_import(ImportStart& start, const std::string& session_id, const fs::path& copy) {
  Database& db = *start.state->database;
  if (!start.new_project_title) {
    (void)discard_stt_session_with_media(db, session_id);
  } else if (discard_import_project(db, start.project_id)) {
    start.project_stored = false;
  }
  remove_quietly(copy);
  return import_cancelled_error();
}

// The summary; an import that made its own project names it last.
std::string import_result_json(const std::string& session_id, const std::string& file_name,
                               const ImportMaterial& material, std::uint64_t segment_count,
                               const std::optional<std::string>& new_project_id) {
  JsonWriter w;
  w.begin_object();
  w.key("sessionId").string(session_id);
  w.key("fileName").string(file_name);
  w.key("container").string("WAVE");
  w.key("codec").string(material.codec);
  w.key("durationMs").u64(material.duration_ms);
  w.key("sampleRate").u64(material.sample_rate);
  w.key("channels").u64(material.channels);
  w.key("byteSize").u64(material.byte_size);
  w.key("segmentCount").u64(segment_count);
  if (new_project_id) w.key("projectId").string(*new_project_id);
  w.end_object();
  return w.take();
}

// Session, media row, segments, diarization, completion and manifest; what is stored before a failure stays.
Result<std::string> store_import(ImportStart& start, const ImportMaterial& material, const std::string& file_name) {
  AppState& state = *start.state;
  Database& db = *state.database;
  if (start.new_project_title) {
    auto project = insert_project(db, start.project_id, ProjectType::stt_import, *start.new_project_title, start.locale);
    if (!project) return fail(project.error());
    start.project_stored = true;
    if (auto layout = ensure_project_layout(state.data_root, start.project_id); !layout) return fail(layout.error());
    state.file_system->step("import.project-stored");
  }
  auto session = create_stt_session(db, start.project_id, "import", start.locale, false, start.speaker_count,
                                    start.engine_id, std::nullopt);
  if (!session) return fail(session.error());
  auto media = register_session_media(db, session->id, start.project_id, material.relative_path,
                                      static_cast<std::int64_t>(material.byte_size), material.sha256,
                                      import_media_metadata(material, file_name));
  if (!media) return fail(media.error());
  std::uint64_t committed = 0;
  for (const RecognizedSegment& segment : material.segments) {
    if (stopped(start)) return fail(discard_import(start, session->id, material.copy_path));
    const std::int64_t begin = segment.start_ms > 0 ? segment.start_ms : 0;
    const std::int64_t end = std::max(saturating_add(segment.start_ms, segment.duration_ms), segment.start_ms);
    auto stored = commit_transcript_segment(db, session->id, segment.text, segment.confidence, begin, end);
    if (!stored) return fail(stored.error());
    ++committed;
  }
  if (stopped(start)) return fail(discard_import(start, session->id, material.copy_path));
  if (start.speaker_count >= kDiarizeFromSpeakers) {
    // Past the run a stop comes too late: the speakers are stored and the import completes.
    auto keep = [&state, &start] { return commit_import_run(state.media_import, start.run_id, *start.stop); };
    if (auto ok = diarize_import_session(state, start.invoke.shell->emitter(), session->id, material.copy_path,
                                         start.speaker_count, start.stop.get(), keep);
        !ok) {
      if (ok.error().code == std::string_view(kCodeImportCancelled)) {
        return fail(discard_import(start, session->id, material.copy_path));
      }
      return fail(ok.error());
    }
  }
  if (!commit_import_run(state.media_import, start.run_id, *start.stop)) {
    return fail(discard_import(start, session->id, material.copy_path));
  }
  auto completed = set_stt_session_state(db, session->id, "completed", std::nullopt);
  if (!completed) return fail(completed.error());
  if (auto ok = write_recovery_manifest(state, *completed); !ok) return fail(ok.error());
  return import_result_json(session->id, file_name, material, committed,
                            start.new_project_title ? std::optional(start.project_id) : std::nullopt);
}

// The import's answer: the stored record, none when the dialog was cancelled, or the error.
Result<std::optional<std::string>> import_picked_file(ImportStart& start, const DialogOutcome& dialog) {
  Shell& shell = *start.invoke.shell;
  if (dialog.failed) return fail(generic_error(kCodeImportDialogFailed));
  const std::optional<fs::path>& picked = dialog.path;
  if (!picked) return std::optional<std::string>{};
  if (stopped(start)) return fail(import_cancelled_error());
  if (picked->empty() || !picked->is_absolute()) return fail(validation_error("media_path"));
  ImportWatch watch;
  watch.stop = start.stop;
  EventEmitter& emitter = shell.emitter();
  watch.on_progress = [&emitter, &start](const char* stage, std::uint64_t processed_ms, std::uint64_t total_ms) {
    JsonWriter w;
    w.begin_object();
    w.key("projectId").string(start.project_id);
    w.key("stage").string(stage);
    w.key("processedMs").u64(processed_ms);
    w.key("totalMs").u64(total_ms);
    w.end_object();
    emitter.emit(kEventSttImportProgress, w.take());
  };
  Result<ImportMaterial> material = fail(generic_error(kCodeImportWorkerFailed));
  try {
    material = import_worker(start.project_id, *start.state, *picked, start.locale, start.engine_id,
                             speech_engines(*start.state), &watch, !start.new_project_title);
  } catch (...) {
    return fail(generic_error(kCodeImportWorkerFailed));
  }
  if (!material) return fail(material.error());
  if (stopped(start)) {
    // Recognised to the end, stopped before anything was stored.
    remove_quietly(material->copy_path);
    return fail(import_cancelled_error());
  }
  Result<std::string> answer = fail(generic_error(kCodeImportWorkerFailed));
  try {
    answer = store_import(start, *material, picked_file_name(*picked));
  } catch (...) {
    return fail(generic_error(kCodeImportWorkerFailed));
  }
  if (!answer) return fail(answer.error());
  return std::optional<std::string>(std::move(*answer));
}

void run_after_dialog(ImportStart& start, const DialogOutcome& dialog) {
  auto outcome = import_picked_file(start, dialog);
  if (start.new_project_title && !start.project_stored) {
    // The folder of a project that was never stored: a fresh id, so nothing else is in it.
    std::error_code ignored;
    fs::remove_all(start.state->data_root / "projects" / start.project_id, ignored);
  }
  // Free before answering: a caller may start the next import the moment this one has answered.
  start.busy.reset();
  if (!outcome) return answer_app_error(start.invoke, outcome.error());
  if (!*outcome) return answer_null(start.invoke);
  answer_record(start.invoke, std::move(**outcome));
}

// The project the import stores into: the request's, or with "projectTitle" given instead a new one, made
// under a fresh id once the import has something to store. The title, when given.
using ImportTarget = std::pair<std::string, std::optional<std::string>>;

ArgumentResult<ImportTarget> read_import_target(const InvokeArguments& arguments) {
  const JsonValue& value = arguments.value;
  if (value.is_object() && value.find(kNewProjectTitleKey) != nullptr) {
    auto title = read_argument(CommandArgument{kCommand, kNewProjectTitleKey, arguments}, &read_text_value);
    if (!title) return std::unexpected(std::move(title.error()));
    // Kept as a project's title is: white space trimmed at both ends.
    return ImportTarget{new_uuid_v4(), std::string(trim_white_space(*title))};
  }
  auto request = read_argument(request_argument(kCommand, arguments), &deserialize_project_stt_request);
  if (!request) return std::unexpected(std::move(request.error()));
  return ImportTarget{std::move(request->project_id), std::nullopt};
}

void import_task(Invoke invoke) {
  auto target = read_import_target(invoke.arguments);
  if (!target) return answer_error_string(invoke, target.error());
  auto& [project_id, new_project_title] = *target;
  auto locale = read_argument(CommandArgument{kCommand, "locale", invoke.arguments}, &read_text_value);
  if (!locale) return answer_error_string(invoke, locale.error());
  auto speakers = read_argument(CommandArgument{kCommand, "speakerCount", invoke.arguments}, &read_u8_value);
  if (!speakers) return answer_error_string(invoke, speakers.error());
  auto state = app_state_arg(kCommand, invoke);
  if (!state) return answer_error_string(invoke, state.error());
  AppState& app = **state;

  if (auto ok = validate_identifier(project_id); !ok) return answer_app_error(invoke, ok.error());
  if (new_project_title) {
    if (auto ok = validate_title(*new_project_title); !ok) return answer_app_error(invoke, ok.error());
  }
  if (auto ok = validate_locale(*locale); !ok) return answer_app_error(invoke, ok.error());
  if (*speakers < kMinSpeakers || *speakers > kMaxSpeakers) {
    return answer_app_error(invoke, validation_error("speaker_count"));
  }
  if (app.database == nullptr) return answer_app_error(invoke, database_error());
  auto capability = speech_engines(app).import_capability(app, *locale);
  if (!capability) return answer_app_error(invoke, capability.error());
  if (!capability->available || !capability->offline_guaranteed || !capability->supports_import ||
      !capability->engine_id) {
    AppError refused = fixed_error(kCodeOfflineLocaleNotInstalled, kMessageNativeUnavailable, false);
    refused.remediation = kRemediationOpenSpeechSettings;
    return answer_app_error(invoke, refused);
  }
  auto run = begin_import_run(app.media_import, project_id);
  if (!run) return answer_app_error(invoke, fixed_error(kCodeImportAlreadyRunning, kMessageImportBusy, true));
  auto start = std::make_shared<ImportStart>();
  start->busy = std::make_unique<ImportBusyGuard>(app.media_import, run->id);
  start->run_id = run->id;
  start->stop = run->stop;
  start->invoke = std::move(invoke);
  start->state = &app;
  start->project_id = project_id;
  start->new_project_title = new_project_title;
  start->locale = *locale;
  start->speaker_count = *speakers;
  start->engine_id = *capability->engine_id;
  Shell& shell = *start->invoke.shell;
  FileDialogOptions options;
  options.filters = {FileFilter{"PCM WAV audio", {"wav"}}};
  ask_file_dialog(shell, DialogKind::open, std::move(options),
                  [start](DialogOutcome outcome) { run_after_dialog(*start, outcome); });
}

}  // namespace

std::string import_media_metadata(const ImportMaterial& material, const std::string& file_name) {
  JsonWriter w;
  w.begin_object();
  w.key("container").string("WAVE");
  w.key("codec").string(material.codec);
  w.key("durationMs").u64(material.duration_ms);
  w.key("sampleRate").u64(material.sample_rate);
  w.key("channels").u64(material.channels);
  // The session list names an import by the file the user picked; the copy's own name is a UUID.
  if (!file_name.empty()) w.key("fileName").string(file_name);
  w.end_object();
  return w.take();
}

Result<ImportMaterial> run_import_worker(const std::string& project_id, AppState& state,
                                         const fs::path& picked, const std::string& locale,
                                         const std::string& engine_id, SpeechEngines& engines,
                                         const ImportWatch* watch) {
  return import_worker(project_id, state, picked, locale, engine_id, engines, watch, true);
}

void stop_media_import_at_end(AppState& state) {
  std::lock_guard lock(state.media_import.mutex);
  if (state.media_import.run && !state.media_import.run->committed) state.media_import.run->stop->store(true);
}

void import_media_for_transcription_command(Invoke invoke) { spawn_command_task(std::move(invoke), import_task); }

void cancel_media_import_command(Invoke invoke) {
  constexpr const char* kCancelCommand = "cancel_media_import";
  auto request = parse_project_stt_request(request_argument(kCancelCommand, invoke.arguments));
  if (!request) return answer_error_string(invoke, request.error());
  if (auto ok = validate_identifier(request->project_id); !ok) return answer_app_error(invoke, ok.error());
  // No shared state: no import can have started.
  auto state = app_state_arg(kCancelCommand, invoke);
  const bool cancelled = state && cancel_import_run((*state)->media_import, request->project_id);
  JsonWriter w;
  w.begin_object();
  w.key("cancelled").boolean(cancelled);
  w.end_object();
  answer_record(invoke, w.take());
}

}  // namespace taliven
