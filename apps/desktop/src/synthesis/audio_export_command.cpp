// The begin_audio_export command in three steps: the checks of the artifact before any dialog (on a runtime
// worker), the save dialog (on the blocking pool), and the export or the parked conflict (back on a worker).
// The copy or conversion itself is the export step's (audio_export.cpp).
#include "synthesis/audio_export_command.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "application/app_state.h"
#include "application/ascii_case.h"
#include "application/ids.h"
#include "application/paths.h"
#include "infrastructure/audio/audio.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "records/answer_records.h"
#include "records/command_argument.h"
#include "records/request_records.h"
#include "synthesis/audio_export.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

constexpr const char* kCommand = "begin_audio_export";

// What the later steps carry: the page's call, the state and the artifact's id and format.
struct ExportStart {
  Invoke invoke;
  AppState* state = nullptr;
  std::string artifact_id;
  AudioFormat target_format = AudioFormat::wav;
};

// Steps after the dialog: a chosen file that exists is parked for the user's choice, any other is exported.
void finish_export(ExportStart& start, const fs::path& chosen) {
  AppState& state = *start.state;
  if (chosen.empty()) return answer_app_error(start.invoke, validation_error("export_path"));
  // Exists when its metadata can be read (a folder too); a failure to read it counts as absent, and the export
  // step then judges the target itself.
  std::error_code ec;
  const fs::file_status status = fs::status(chosen, ec);
  // A folder is refused at once rather than offered for replacing.
  if (!ec && fs::is_directory(status)) return answer_app_error(start.invoke, validation_error("export_path"));
  if (ec || !fs::exists(status)) {
    return answer_result(start.invoke, export_audio_artifact(state, start.artifact_id, chosen, ExportMode::new_target,
                                                             start.target_format));
  }
  auto token = register_pending_audio_export(
      state, PendingAudioExport{start.artifact_id, chosen, now_ms() + kPendingExportLifetimeMs, start.target_format});
  if (!token) return answer_app_error(start.invoke, token.error());
  answer_record(start.invoke, to_json(ExportResolution{"conflict", *token, std::nullopt}));
}

// The save dialog, with no worker waiting for the user; its answer goes back to a runtime worker.
void ask_for_target(std::shared_ptr<ExportStart> start, FileDialogOptions options) {
  Shell& shell = *start->invoke.shell;
  ask_file_dialog(shell, DialogKind::save, std::move(options), [start, &shell](DialogOutcome outcome) {
    shell.runtime().spawn([start, chosen = std::move(outcome.path), failed = outcome.failed] {
      if (failed) {
        return answer_app_error(start->invoke,
                                AppError{kCodeExportDialogFailed, kMessageGeneric, true, std::nullopt, nullptr});
      }
      if (!chosen) {
        return answer_record(start->invoke, to_json(ExportResolution{"cancelled", std::nullopt, std::nullopt}));
      }
      finish_export(*start, *chosen);
    });
  });
}

void begin_audio_export_task(Invoke invoke) {
  auto request = read_argument(request_argument(kCommand, invoke.arguments), &deserialize_begin_audio_export_request);
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg(kCommand, invoke);
  if (!state) return answer_error_string(invoke, state.error());
  AppState& app = **state;
  if (app.database == nullptr) return answer_app_error(invoke, database_error());

  // Everything that can fail before the dialog fails here, so the user is never asked for a target in vain.
  auto artifact = get_completed_audio_artifact(*app.database, request->artifact_id);
  if (!artifact) return answer_app_error(invoke, artifact.error());
  auto source = resolve_data_path(app.data_root, artifact->relative_path);
  if (!source) return answer_app_error(invoke, source.error());
  auto source_format = audio_format_from_path(*source);
  if (!source_format) return answer_app_error(invoke, source_format.error());
  if (auto ok = probe_audio_file(*source, *source_format); !ok) return answer_app_error(invoke, ok.error());

  FileDialogOptions options =
      audio_export_dialog_options(export_file_name(request->suggested_name, request->target_format),
                                  request->target_format);
  auto start = std::make_shared<ExportStart>(
      ExportStart{std::move(invoke), &app, artifact->id, request->target_format});
  ask_for_target(std::move(start), std::move(options));
}

}  // namespace

FileDialogOptions audio_export_dialog_options(std::string proposed_name, AudioFormat format) {
  const std::string extension = to_text(format);
  std::string filter_name = ascii_upper(extension);
  FileDialogOptions options;
  options.suggested_name = std::move(proposed_name);
  options.filters = {FileFilter{std::move(filter_name), {extension}}};
  return options;
}

void begin_audio_export_command(Invoke invoke) { spawn_command_task(std::move(invoke), begin_audio_export_task); }

}  // namespace taliven
