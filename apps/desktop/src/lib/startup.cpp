// The Vulkan loader rule, the application context and the setup step of the program's start-up.
// The command table is in ipc/; the front ends are in platform/shell/.
#include "lib/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "application/app_state.h"
#include "application/data_root_lock.h"
#include "application/file_system.h"
#include "application/paths.h"
#include "application/unicode_text.h"
#include "care/backup.h"
#include "care/retention.h"
#include "infrastructure/database/database.h"
#include "infrastructure/provider/http_client.h"
#include "infrastructure/whisper/model_download.h"
#include "platform/credential_vault/libsecret_vault.h"
#include "platform/native_speech/native_speech.h"
#include "synthesis/job_worker.h"
#include "transcription/diarization_handoff.h"
#include "transcription/import_copy.h"
#include "transcription/live_pipeline.h"
#include "transcription/session_work.h"

namespace fs = std::filesystem;

namespace taliven {

// ---- Vulkan loader layers ----

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> vulkan_layers_disable_value(const char* current) {
  std::string_view old = current == nullptr ? std::string_view() : std::string_view(current);
  if (!is_valid_utf8(old)) old = {};
  std::string_view rest = old;
  for (;;) {
    std::size_t comma = rest.find(',');
    if (trim_blanks(rest.substr(0, comma)) == kImplicitLayers) return std::nullopt;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::string value(old);
  if (!trim_blanks(old).empty()) value.push_back(',');
  value += kImplicitLayers;
  return value;
}

void disable_implicit_vulkan_layers() {
  if (auto value = vulkan_layers_disable_value(std::getenv(kVulkanLayersDisableVariable))) {
    ::setenv(kVulkanLayersDisableVariable, value->c_str(), 1);
  }
}

// ---- setup ----

Status reset_previews_folder(const fs::path& data_root) {
  auto previews = resolve_data_path(data_root, "temp/previews");
  if (!previews) return fail(previews.error());
  std::error_code ec;
  if (fs::exists(*previews, ec)) {
    fs::path root = fs::canonical(data_root, ec);
    if (ec) return fail(filesystem_error());
    fs::path real = fs::canonical(*previews, ec);
    if (ec) return fail(filesystem_error());
    // Only the root's own previews folder is ever deleted: a link from there to the root or to "projects"
    // would otherwise take the database or every project with it.
    if (real != root / "temp" / "previews") return fail(validation_error("path"));
    fs::remove_all(real, ec);
    if (ec) return fail(filesystem_error());
  }
  fs::create_directories(*previews, ec);
  if (ec) return fail(filesystem_error());
  return {};
}

Status setup_app(Shell& shell) { return setup_app_with(shell, PlatformLayers{}); }

Status setup_app_with(Shell& shell, PlatformLayers layers) {
  auto folder = shell.app_data_folder();
  if (!folder) return fail(folder.error());
  fs::path data_root = *folder / kDataRootName;

  // The lock comes before anything reads or changes the root: a second start while another program runs
  // must not sweep, mark, restore or migrate under it. Creating a missing root cannot disturb anyone.
  std::error_code created;
  fs::create_directories(data_root, created);
  if (created) return fail(filesystem_error());
  auto lock = lock_data_root(data_root);
  if (!lock) return fail(lock.error());

  std::shared_ptr<FileSystem> files = layers.file_system ? std::move(layers.file_system) : make_posix_file_system();
  if (auto ok = ensure_data_folders(*files, data_root); !ok) return fail(ok.error());
  if (auto ok = reset_previews_folder(data_root); !ok) return fail(ok.error());
  auto restored = apply_pending_restore(*files, data_root);
  if (!restored) return fail(restored.error());

  auto opened = open_database(data_root / kDatabaseFileName);
  if (!opened) return fail(opened.error());
  auto database = std::make_shared<Database>(std::move(*opened));
  // From here on a failure drops the database, which closes it, before the error is returned.

  // A backup never holds the vault's secrets, so a restored database keeps no provider connected. The restore
  // counts as done only after this: a start that ends earlier applies it again.
  if (*restored) {
    if (auto ok = disconnect_all_providers(*database); !ok) return fail(ok.error());
    files->step("restore.providers-disconnected");
    if (auto ok = finish_applied_restore(*files, data_root); !ok) return fail(ok.error());
  }
  remove_restore_leftovers(*files, data_root);
  recover_retention_quarantine(*files, data_root, *database);
  if (auto jobs = recover_interrupted_jobs(*database); !jobs) return fail(jobs.error());
  remove_job_working_files(data_root);  // what the jobs just marked interrupted were writing
  if (auto sessions = mark_interrupted_recordings(*database); !sessions) return fail(sessions.error());
  if (auto sessions = mark_interrupted_diarizations(*database); !sessions) return fail(sessions.error());
  remove_unrecorded_import_copies(*files, data_root, *database);  // what an import ended mid-way had copied

  auto speech = layers.native_speech ? std::move(layers.native_speech) : make_espeak_native_speech();
  auto state = std::make_shared<AppState>(data_root, std::move(database), std::move(speech),
                                          std::move(layers.stt_catalogue), std::move(layers.offline_recognizer),
                                          std::move(layers.audio_devices), std::move(files),
                                          std::move(layers.diarization_models));
  state->credential_vault = layers.credential_vault ? std::move(layers.credential_vault) : make_libsecret_vault();
  state->provider_transport =
      layers.provider_transport ? std::move(layers.provider_transport) : std::make_shared<const HttpTransport>();
  state->provider_clock = std::move(layers.provider_clock);
  state->update_clock = std::move(layers.update_clock);
  state->stt_download_transport = layers.stt_download_transport ? std::move(layers.stt_download_transport)
                                                               : std::make_shared<const HttpTransport>(model_download_transport());
  state->audio_capture = std::move(layers.audio_capture);
  state->speech_engines = std::move(layers.speech_engines);
  shell.registry().manage(std::make_shared<DataRootLock>(std::move(*lock)));  // held until the process ends
  shell.registry().manage(state);

  ensure_job_worker(shell);  // jobs left queued by the last run go on
  // Audio a stopped session captured is recognised too, and the speakers it waited for follow.
  recover_session_work(shell, *state);
  return {};
}

}  // namespace taliven
