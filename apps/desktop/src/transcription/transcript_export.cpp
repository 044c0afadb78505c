// The transcript writer (target checks, numbered names, the synced temporary file, the replace with its
// backup, the no-replace move, the exports row and its event), the parked conflicts, and the two commands.
// The file's text comes from transcript_render.cpp.
#include "transcription/transcript_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "application/ascii_case.h"
#include "application/ids.h"
#include "application/json_writer.h"
#include "application/paths.h"
#include "application/unicode_text.h"
#include "application/unique_fd.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "records/answer_records.h"
#include "records/command_argument.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

constexpr const char* kCodeExportConflict = "export_conflict";
constexpr const char* kMessageExportConflict = "tts.exportConflict";
constexpr const char* kCodeExportNameExhausted = "export_name_exhausted";
constexpr const char* kCodeExportReplaceFailed = "export_replace_failed";
constexpr const char* kCodeExportDialogFailed = "export_dialog_failed";
constexpr int kFirstNumberedName = 2;  // "notes (2).srt" follows "notes.srt"
constexpr int kLastNumberedName = 10000;

AppError fixed_error(const char* code, const char* key, bool retryable) {
  return AppError{code, key, retryable, std::nullopt, nullptr};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A folder (or a link to one) at the path: never a place for the file, nor something to set aside and replace.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

Status check_target(const fs::path& target, const std::string& extension) {
  const AppError refused = validation_error("export_path");
  if (!target.is_absolute()) return fail(refused);
  const std::string ext = target.extension().string();
  if (ext.size() < 2 || !is_valid_utf8(ext) || ascii_lower(ext.substr(1)) != extension) return fail(refused);
  std::error_code ec;
  if (!target.has_parent_path() || !fs::is_directory(target.parent_path(), ec)) return fail(refused);
  if (is_folder(target)) return fail(refused);
  return {};
}

fs::path numbered_name(const fs::path& target, const std::string& stem, int n, const std::string& extension) {
  return target.parent_path() / (stem + " (" + std::to_string(n) + ")." + extension);
}

// The first numbered name from `from` on whose metadata cannot be read.
Result<int> first_free_number(const fs::path& target, const std::string& stem, int from, const std::string& ext) {
  for (int n = from; n <= kLastNumberedName; ++n) {
    if (!path_exists(numbered_name(target, stem, n, ext))) return n;
  }
  return fail(fixed_error(kCodeExportNameExhausted, kMessageGeneric, false));
}

// Creates the temporary file as a new file, writes the whole content and flushes it to the disk.
Status write_temporary(const fs::path& path, std::string_view content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(filesystem_error());
  // The process's own files are private; an export is the user's file, with the mode their umask gives.
  if (::fchmod(fd.get(), user_file_mode()) != 0) return fail(filesystem_error());
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(filesystem_error());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || !fd.close_checked()) return fail(filesystem_error());
  return {};
}

Status replace_with(const fs::path& temporary, const fs::path& final_path) {
  const fs::path backup = final_path.parent_path() / (".taliven-" + new_uuid_v4() + ".backup");
  std::error_code ec;
  fs::rename(final_path, backup, ec);
  if (ec) return fail(filesystem_error());
  fs::rename(temporary, final_path, ec);
  if (ec) {
    std::error_code ignored;
    fs::rename(backup, final_path, ignored);
    remove_quietly(temporary);
    return fail(fixed_error(kCodeExportReplaceFailed, kMessageGeneric, true));
  }
  remove_quietly(backup);
  return {};
}

Status insert_transcript_export(Database& database, const std::string& project_id, const std::string& format,
                                const fs::path& final_path) {
  for (auto f : {TranscriptFormat::txt, TranscriptFormat::md, TranscriptFormat::json, TranscriptFormat::srt,
                 TranscriptFormat::vtt}) {
    if (format != to_text(f)) continue;
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    auto inserted = (*lock)->execute(
        "INSERT INTO exports(id, project_id, job_id, format, settings_json, final_path, created_at) "
        "VALUES (?1, ?2, NULL, ?3, '{}', ?4, ?5)",
        {new_uuid_v4(), project_id, format, encode_utf8(decode_utf8(final_path.string())), now_ms()});
    if (!inserted) return fail(inserted.error());
    return {};
  }
  return fail(validation_error("export_format"));
}

std::optional<std::string> unicode_file_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

bool path_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

Result<ExportResolution> export_transcript(AppState& state, EventEmitter& emitter, const TranscriptExportFile& file,
                                           TranscriptExportMode mode, const std::function<void()>& before_move) {
  if (auto ok = check_target(file.target, file.extension); !ok) return fail(ok.error());
  fs::path final_path = file.target;
  std::string stem;
  int number = 0;  // the numbered name in use, 0 for the target's own
  if (mode == TranscriptExportMode::keep_both && path_exists(file.target)) {
    stem = file.target.stem().string();
    if (stem.empty() || !is_valid_utf8(stem)) return fail(validation_error("export_path"));
    auto free = first_free_number(file.target, stem, kFirstNumberedName, file.extension);
    if (!free) return fail(free.error());
    number = *free;
    final_path = numbered_name(file.target, stem, number, file.extension);
  } else if (mode == TranscriptExportMode::new_target && path_exists(file.target)) {
    return fail(fixed_error(kCodeExportConflict, kMessageExportConflict, false));
  }

  const fs::path temporary = final_path.parent_path() / (".taliven-" + new_uuid_v4() + ".tmp");
  if (auto ok = write_temporary(temporary, file.content); !ok) {
    remove_quietly(temporary);
    return fail(ok.error());
  }
  if (before_move) before_move();
  if (mode == TranscriptExportMode::replace && path_exists(final_path)) {
    if (auto ok = replace_with(temporary, final_path); !ok) {
      remove_quietly(temporary);
      return fail(ok.error());
    }
  } else {
    // Never a plain rename: a file that appeared at the name since the check must survive.
    for (;;) {
      auto moved = rename_without_replacing(temporary, final_path);
      if (!moved) {
        remove_quietly(temporary);
        return fail(moved.error());
      }
      if (*moved) break;
      if (mode != TranscriptExportMode::keep_both) {
        remove_quietly(temporary);
        return fail(fixed_error(kCodeExportConflict, kMessageExportConflict, false));
      }
      if (stem.empty()) stem = file.target.stem().string();
      auto next = first_free_number(file.target, stem, number == 0 ? kFirstNumberedName : number + 1, file.extension);
      if (!next) {
        remove_quietly(temporary);
        return fail(next.error());
      }
      number = *next;
      final_path = numbered_name(file.target, stem, number, file.extension);
    }
  }

  if (auto ok = insert_transcript_export(*state.database, file.project_id, file.extension, final_path); !ok) {
    return fail(ok.error());
  }
  ExportResolution resolution{"completed", std::nullopt, unicode_file_name(final_path)};
  JsonWriter w;
  w.begin_object();
  w.key("sessionId").string(file.session_id);
  w.key("fileName").optional_string(resolution.file_name);
  w.end_object();
  try {
    emitter.emit(kEventSttExported, w.take());
  } catch (...) {
    // The page does not listen to this event; a lost one changes nothing.
  }
  return resolution;
}

Result<std::string> park_transcript_export(AppState& state, PendingTranscriptExport pending) {
  std::string token = new_uuid_v4();
  auto map = state.pending_transcript_exports.lock(kCodeExportLockFailed);
  if (!map) return fail(map.error());
  (**map)[token] = std::make_shared<PendingTranscriptExport>(std::move(pending));
  return token;
}

Result<ExportResolution> resolve_transcript_export(AppState& state, EventEmitter& emitter, const std::string& token,
                                                   ExportConflictChoice choice, std::int64_t now) {
  if (auto ok = validate_identifier(token); !ok) return fail(ok.error());
  std::shared_ptr<PendingTranscriptExport> pending;
  {
    auto map = state.pending_transcript_exports.lock(kCodeExportLockFailed);
    if (!map) return fail(map.error());
    auto it = (*map)->find(token);
    if (it != (*map)->end()) {
      pending = std::move(it->second);
      (*map)->erase(it);
    }
  }
  if (!pending || pending->expires_at_ms < now) return fail(validation_error("export_conflict"));
  switch (choice) {
    case ExportConflictChoice::replace:
      return export_transcript(state, emitter, pending->file, TranscriptExportMode::replace);
    case ExportConflictChoice::keep_both:
      return export_transcript(state, emitter, pending->file, TranscriptExportMode::keep_both);
    case ExportConflictChoice::cancel:
      break;
  }
  return ExportResolution{"cancelled", std::nullopt, std::nullopt};
}

// ---- commands ----

namespace {

constexpr const char* kBeginCommand = "begin_transcript_export";

struct ExportStart {
  Invoke invoke;
  AppState* state = nullptr;
  TranscriptExportFile file;
};

void answer_resolution(Invoke& invoke, const Result<ExportResolution>& resolution) {
  if (!resolution) return answer_app_error(invoke, resolution.error());
  answer_record(invoke, to_json(*resolution));
}

void finish_export(ExportStart& start, const std::optional<fs::path>& chosen) {
  if (!chosen) return answer_resolution(start.invoke, ExportResolution{"cancelled", std::nullopt, std::nullopt});
  if (chosen->empty() || !chosen->is_absolute()) {
    return answer_app_error(start.invoke, validation_error("export_path"));
  }
  if (is_folder(*chosen)) return answer_app_error(start.invoke, validation_error("export_path"));
  start.file.target = *chosen;
  Shell& shell = *start.invoke.shell;
  if (!path_exists(*chosen)) {
    return answer_resolution(start.invoke, export_transcript(*start.state, shell.emitter(), start.file,
                                                             TranscriptExportMode::new_target));
  }
  auto token = park_transcript_export(*start.state,
                                      PendingTranscriptExport{start.file, now_ms() + kPendingTranscriptExportMs});
  if (!token) return answer_app_error(start.invoke, token.error());
  answer_resolution(start.invoke, ExportResolution{"conflict", *token, std::nullopt});
}

void begin_transcript_export_task(Invoke invoke) {
  auto request = read_argument(request_argument(kBeginCommand, invoke.arguments),
                               &deserialize_export_transcript_request);
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg(kBeginCommand, invoke);
  if (!state) return answer_error_string(invoke, state.error());
  AppState& app = **state;
  if (app.database == nullptr) return answer_app_error(invoke, database_error());
  if (auto ok = validate_identifier(request->session_id); !ok) return answer_app_error(invoke, ok.error());
  // Everything that can fail before the dialog fails here, so the user is never asked for a place in vain.
  auto session = load_stt_session(*app.database, request->session_id);
  if (!session) return answer_app_error(invoke, session.error());
  auto segments = load_export_segments(*app.database, session->id);
  if (!segments) return answer_app_error(invoke, segments.error());
  auto content = render_transcript(request->format, *segments);
  if (!content) return answer_app_error(invoke, content.error());
  const std::string extension = to_text(request->format);
  FileDialogOptions options;
  options.suggested_name = transcript_file_name(request->suggested_name, extension);
  options.filters = {FileFilter{extension, {extension}}};

  auto start = std::make_shared<ExportStart>();
  start->invoke = std::move(invoke);
  start->state = &app;
  start->file = TranscriptExportFile{{}, extension, std::move(*content), session->project_id, session->id};
  Shell& shell = *start->invoke.shell;
  // The dialog with no lock held; several exports may wait on their dialogs at once.
  ask_file_dialog(shell, DialogKind::save, std::move(options), [start](DialogOutcome outcome) {
    if (outcome.failed) return answer_app_error(start->invoke, generic_error(kCodeExportDialogFailed));
    finish_export(*start, outcome.path);
  });
}

}  // namespace

void begin_transcript_export_command(Invoke invoke) {
  spawn_command_task(std::move(invoke), begin_transcript_export_task);
}

void resolve_transcript_export_command(Invoke invoke) {
  constexpr const char* kCommand = "resolve_transcript_export";
  auto request = read_argument(request_argument(kCommand, invoke.arguments),
                               &deserialize_resolve_transcript_export_request);
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg(kCommand, invoke);
  if (!state) return answer_error_string(invoke, state.error());
  if ((*state)->database == nullptr) return answer_app_error(invoke, database_error());
  answer_resolution(invoke, resolve_transcript_export(**state, invoke.shell->emitter(), request->conflict_token,
                                                      request->choice, now_ms()));
}

}  // namespace taliven
