// bootstrap_app: everything the page shows at start, assembled from separate reads (each holding the
// database lock for its own statements only), and the provider status list it carries.
#include "projects/bootstrap.h"

#include <filesystem>
#include <system_error>

#include "application/json_writer.h"
#include "infrastructure/database/database.h"
#include "infrastructure/provider/credential_vault.h"
#include "ipc/dispatcher.h"
#include "records/answer_records.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

// The history page the snapshot carries; the page asks for older ones itself.
constexpr std::uint16_t kBootstrapHistoryPage = 50;

// Folders directly inside the data root's "recovery" folder; links and files do not count.
Result<std::uint64_t> count_recovery_folders(const fs::path& data_root) {
  std::error_code ec;
  fs::directory_iterator it(data_root / "recovery", ec);
  if (ec) return fail(filesystem_error());
  std::uint64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    fs::file_status status = it->symlink_status(ec);
    if (ec) return fail(filesystem_error());
    if (fs::is_directory(status)) ++count;
  }
  if (ec) return fail(filesystem_error());
  return count;
}

Result<std::uint64_t> count_recoverable_sessions(Database& database) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto count = query_single_i64(**lock, "SELECT COUNT(*) FROM stt_sessions WHERE state = 'recoverable'");
  if (!count) return fail(count.error());
  if (*count < 0) return fail(validation_error("recovery_count"));
  return static_cast<std::uint64_t>(*count);
}

Result<std::string> bootstrap_snapshot(AppState& state) {
  auto folders = count_recovery_folders(state.data_root);
  if (!folders) return fail(folders.error());
  if (state.database == nullptr) return fail(database_error());
  Database& database = *state.database;
  auto sessions = count_recoverable_sessions(database);
  if (!sessions) return fail(sessions.error());

  auto settings = load_settings(database);
  if (!settings) return fail(settings.error());
  auto projects = list_projects(database);
  if (!projects) return fail(projects.error());
  auto jobs = list_jobs(database);
  if (!jobs) return fail(jobs.error());
  auto providers = load_provider_status(state);
  if (!providers) return fail(providers.error());
  auto pronunciations = list_pronunciations(database);
  if (!pronunciations) return fail(pronunciations.error());
  auto history = list_history_page(database, std::nullopt, kBootstrapHistoryPage);
  if (!history) return fail(history.error());

  JsonWriter w;
  w.begin_object();
  w.key("dataRoot").string(state.data_root.string());
  w.key("settings");
  write_app_settings(w, *settings);
  w.key("projects");
  write_project_list(w, *projects);
  w.key("jobs");
  write_job_list(w, *jobs);
  w.key("providers");
  write_provider_list(w, *providers);
  w.key("pronunciations");
  write_pronunciation_list(w, *pronunciations);
  w.key("recoveryCount").u64(*folders + *sessions);
  w.key("recentHistory");
  write_history_list(w, history->events);
  w.end_object();
  return w.take();
}

}  // namespace

Result<std::vector<ProviderProfile>> load_provider_status(AppState& state) {
  if (state.database == nullptr) return fail(database_error());
  auto profiles = list_provider_profiles(*state.database);
  if (!profiles) return fail(profiles.error());
  for (ProviderProfile& profile : *profiles) {
    if (!profile.connected) continue;
    // Only success or failure matters here: the secret goes out of scope at once, and the failure is dropped.
    if (read_provider_secret(state, profile.provider)) continue;
    profile.connected = false;
    profile.credential_hint.reset();
  }
  return profiles;
}

void bootstrap_app_command(Invoke invoke) {
  auto state = app_state_arg("bootstrap_app", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  auto snapshot = bootstrap_snapshot(**state);
  if (!snapshot) return answer_app_error(invoke, snapshot.error());
  answer_record(invoke, std::move(*snapshot));
}

}  // namespace taliven
