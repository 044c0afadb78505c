// preview_diagnostics and export_diagnostics. The file is written through the data-care file-system seam,
// atomically, so a reader never sees half of it.
#include "care/diagnostics_commands.h"

#include "application/app_state.h"
#include "application/ids.h"
#include "application/json_writer.h"
#include "application/paths.h"
#include "ipc/dispatcher.h"

namespace fs = std::filesystem;

namespace taliven {

std::string diagnostics_text(std::int64_t generated_at) {
  JsonWriter w(JsonStyle::indented);
  w.begin_object();
  w.key("app").string("Taliven");
  w.key("version").string("1.0.0");
  w.key("platform").string("linux");
  w.key("generatedAt").i64(generated_at);
  w.key("privacy").string("No content, filenames, personal paths, or credentials are included.");
  w.end_object();
  return w.take();
}

Result<fs::path> export_diagnostics(AppState& state) {
  const std::string text = diagnostics_text(now_ms());
  // A second reading of the clock names the file; two exports in one second share the name.
  fs::path target = state.data_root / "logs" / ("taliven-diagnostics-" + utc_file_stamp(now_ms()) + ".json");
  if (auto ok = write_file_atomic(*state.file_system, target, text); !ok) return fail(ok.error());
  return target;
}

void preview_diagnostics_command(Invoke invoke) { answer_record(invoke, kDiagnosticsPreviewJson); }

void export_diagnostics_command(Invoke invoke) {
  auto state = app_state_arg("export_diagnostics", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  auto path = export_diagnostics(**state);
  if (!path) return answer_app_error(invoke, generic_in_words(path.error(), kMessageDiagnosticsExportFailed));
  std::string json;
  append_json_string(json, path->string());
  answer_record(invoke, std::move(json));
}

}  // namespace taliven
