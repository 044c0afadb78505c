// The page's backup and restore commands: create_backup copies the data into a verified folder under
// "backups"; inspect_restore_backup checks a picked folder and keeps it under a token; stage_restore_backup
// copies it into "temp" for the next start and disconnects the providers. Applying the staged copy is
// restore_apply.cpp's, at start-up.
#include <fcntl.h>

#include <algorithm>
#include <set>

#include "application/app_state.h"
#include "application/file_system.h"
#include "application/ids.h"
#include "application/session_work_book.h"
#include "application/paths.h"
#include "care/backup.h"
#include "infrastructure/database/database.h"
#include "infrastructure/provider/credential_vault.h"
#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "platform/shell/shell.h"
#include "records/command_argument.h"
#include "records/request_records.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

// An inspected backup may be staged for this long.
constexpr std::int64_t kInspectionLifetimeMs = 600000;
constexpr const char* kAppVersion = "1.0.0";

AppError active_work_error(const char* code) { return AppError{code, kMessageActiveWork, true, std::nullopt, nullptr}; }

Status refuse_active_work(AppState& state, const char* code) {
  if (state.database == nullptr) return fail(database_error());
  auto active = has_active_work(*state.database);
  if (!active) return fail(active.error());
  if (*active) return fail(active_work_error(code));
  // A stopped live session still recognising what it captured counts as active too: its transcript is not
  // whole yet and its waiting chunks may live outside what a backup holds. Nothing is there to cancel, so the
  // words say it ends on its own.
  if (session_work_running(state)) {
    return fail(AppError{code, kMessageRecordingStillTranscribing, true, std::nullopt, nullptr});
  }
  return {};
}

// (source path, manifest path) pairs under one data folder, appended in walk order.
using BackupEntries = std::vector<std::pair<fs::path, std::string>>;

Status collect_backup_files(FileSystem& files, const fs::path& folder, std::string_view prefix,
                            BackupEntries& entries) {
  return walk_backup_folder(files, folder, prefix, SIZE_MAX,
                            [&](FileKind kind, const fs::path& entry, std::string manifest_path) -> Status {
                              if (kind != FileKind::regular) return {};
                              entries.emplace_back(entry, std::move(manifest_path));
                              // The database takes one place of the limit.
                              if (entries.size() + 1 > kMaxBackupEntries) {
                                return fail(validation_error("backup_file_count"));
                              }
                              return {};
                            });
}

// Steps 6 to 12 inside the staging folder; the caller removes it on failure.
Status fill_backup_folder(AppState& state, const fs::path& staging) {
  FileSystem& files = *state.file_system;
  BackupEntries entries;
  if (auto ok = collect_backup_files(files, state.data_root / "projects", "projects", entries); !ok) return ok;
  if (auto ok = collect_backup_files(files, state.data_root / "recovery", "recovery", entries); !ok) return ok;

  // The database by SQLite's online backup: one self-contained file, consistent while jobs write.
  fs::path database_copy = staging / "taliven.sqlite3";
  auto schema_version =
      copy_database_online(*state.database, database_copy, [&files] { files.step("backup.database-step"); });
  if (!schema_version) return fail(schema_version.error());
  if (auto ok = flush_file(files, database_copy); !ok) return ok;
  auto database_digest = hash_file_sha256(files, database_copy);
  if (!database_digest) return fail(database_digest.error());
  if (database_digest->size > kMaxBackupBytes) return fail(validation_error("backup_size"));

  std::vector<BackupFile> copied{{"taliven.sqlite3", database_digest->size, database_digest->sha256}};
  std::vector<fs::path> copied_files;
  std::uint64_t total = database_digest->size;
  for (const auto& [source, manifest_path] : entries) {
    auto target = resolve_manifest_path(staging, manifest_path);
    if (!target) return fail(target.error());
    // Flushed together below: one wait for the disk instead of one per file.
    auto digest = copy_file_with_digest(files, source, *target, false);
    if (!digest) return fail(digest.error());
    copied_files.push_back(*target);
    if (total + digest->size < total || total + digest->size > kMaxBackupBytes) {
      return fail(validation_error("backup_size"));
    }
    total += digest->size;
    copied.push_back(BackupFile{manifest_path, digest->size, std::move(digest->sha256)});
  }
  for (const fs::path& file : copied_files) {
    if (auto ok = flush_file(files, file); !ok) return ok;
  }
  std::sort(copied.begin(), copied.end(), [](const BackupFile& a, const BackupFile& b) { return a.path < b.path; });

  BackupManifest manifest{1, "Taliven", kAppVersion, *schema_version, now_ms(), std::move(copied), false};
  std::string text = serialize_backup_manifest(manifest);
  if (text.size() > kMaxManifestBytes) return fail(validation_error("backup_manifest"));
  if (auto ok = write_file_atomic(files, staging / "manifest.json", text); !ok) return ok;
  files.step("backup.manifest");
  // The copies' folder entries reach the disk before the folder gets its final name; each folder once.
  std::set<fs::path> folders;
  for (const auto& entry : entries) {
    auto target = resolve_manifest_path(staging, entry.second);
    if (target) folders.insert(target->parent_path());
  }
  for (const fs::path& folder : folders) (void)sync_folder(files, folder);
  if (auto ok = sync_folder(files, staging); !ok) return ok;
  if (auto ok = verify_backup_directory(files, staging, *schema_version); !ok) return fail(ok.error());
  return {};
}

}  // namespace

Result<fs::path> create_backup(AppState& state) {
  if (auto ok = refuse_active_work(state, kCodeBackupActiveWork); !ok) return fail(ok.error());
  FileSystem& files = *state.file_system;
  files.step("backup.active-work-checked");
  {
    auto lock = lock_database(*state.database);
    if (!lock) return fail(lock.error());
    if (auto ok = (*lock)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"); !ok) return fail(ok.error());
  }

  std::string name = utc_file_stamp(now_ms()) + "-" + new_uuid_v4().substr(0, 8);
  fs::path backups = state.data_root / "backups";
  fs::path staging = backups / (".taliven-backup-" + name + ".tmp");
  fs::path final_folder = backups / ("taliven-backup-" + name);
  if (!files.mkdir(staging)) return fail(filesystem_error());

  auto filled = fill_backup_folder(state, staging);
  if (filled && !files.rename(staging, final_folder)) filled = fail(filesystem_error());
  if (!filled) {
    if (files.lstat(staging)) (void)remove_tree(files, staging);
    return fail(filled.error());
  }
  files.step("backup.renamed");
  // The new name reaches the disk with its folder. The backup is whole once renamed, so a failed flush is
  // not answered as a failed backup; should the rename be lost, the next start removes the staging name.
  (void)sync_folder(files, backups);
  return final_folder;
}

Result<RestoreInspection> inspect_restore_folder(AppState& state, const fs::path& picked) {
  if (picked.empty() || !picked.is_absolute()) return fail(validation_error("restore_path"));
  FileSystem& files = *state.file_system;
  auto canonical = files.canonical(picked);
  if (!canonical) return fail(filesystem_error());
  auto summary = verify_backup_directory(files, *canonical, kRestoreMaxSchemaVersion);
  if (!summary) return fail(summary.error());
  std::string token = new_uuid_v4();
  {
    auto lock = state.inspected_restores.lock(kCodeRestoreLockFailed);
    if (!lock) return fail(lock.error());
    (*lock)->insert_or_assign(
        token, std::make_shared<InspectedRestore>(InspectedRestore{*canonical, now_ms() + kInspectionLifetimeMs}));
  }
  return RestoreInspection{token, std::move(*summary)};
}

namespace {

// Steps 6 to 11 inside the staging folder; the caller removes it on failure.
Status fill_staging_folder(FileSystem& files, const fs::path& backup, const fs::path& staging,
                           const fs::path& temp) {
  auto manifest = read_backup_manifest(files, backup);
  if (!manifest) return fail(manifest.error());
  std::vector<fs::path> targets;
  for (const auto& entry : manifest->files) {
    auto source = resolve_manifest_path(backup, entry.path);
    if (!source) return fail(source.error());
    auto target = resolve_manifest_path(staging, entry.path);
    if (!target) return fail(target.error());
    auto copied = copy_file_with_digest(files, *source, *target);
    if (!copied) return fail(copied.error());
    targets.push_back(*target);
  }
  auto manifest_copy = copy_file_with_digest(files, backup / "manifest.json", staging / "manifest.json");
  if (!manifest_copy) return fail(manifest_copy.error());
  // Every staged name reaches the disk before the marker says the restore is staged.
  std::set<fs::path> folders{staging};
  for (const auto& t : targets) {
    for (fs::path p = t.parent_path(); p != staging && path_is_within(p, staging); p = p.parent_path()) folders.insert(p);
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (auto ok = sync_folder(files, *it); !ok) return ok;
  }
  if (auto ok = sync_folder(files, temp); !ok) return ok;
  if (auto ok = verify_backup_directory(files, staging, kRestoreMaxSchemaVersion); !ok) return fail(ok.error());
  std::string marker = serialize_restore_marker(staging.filename().string());
  return write_file_atomic(files, temp / kRestoreMarkerName, marker);
}

}  // namespace

Status stage_restore_backup(AppState& state, const std::string& token) {
  if (auto ok = refuse_active_work(state, kCodeRestoreActiveWork); !ok) return ok;
  std::shared_ptr<InspectedRestore> inspected;
  {
    auto lock = state.inspected_restores.lock(kCodeRestoreLockFailed);
    if (!lock) return fail(lock.error());
    auto found = (*lock)->find(token);
    if (found != (*lock)->end()) {
      inspected = found->second;
      (*lock)->erase(found);
    }
  }
  if (!inspected || inspected->expires_at < now_ms()) return fail(validation_error("restore_token"));

  FileSystem& files = *state.file_system;
  if (auto ok = verify_backup_directory(files, inspected->folder, kRestoreMaxSchemaVersion); !ok) {
    return fail(ok.error());
  }
  fs::path temp = state.data_root / "temp";
  fs::path staging = temp / (std::string(kRestoreStagePrefix) + new_uuid_v4());
  if (!files.mkdir(staging)) return fail(filesystem_error());
  if (auto ok = fill_staging_folder(files, inspected->folder, staging, temp); !ok) {
    // A marker whose write was answered as failed may stand all the same: it goes first when it names ours.
    auto named = read_restore_marker(files, temp / kRestoreMarkerName);
    if (named && *named == staging.filename().string()) {
      (void)files.remove(temp / kRestoreMarkerName);
      (void)sync_folder(files, temp);
    }
    if (files.lstat(staging)) (void)remove_tree(files, staging);
    return ok;
  }
  files.step("stage.marker");

  // Staged from here on. Any failure below undoes the staging before it is answered: a user told that the
  // restore failed must not find it applied at the next start.
  auto undo = [&](AppError error) -> Status {
    discard_pending_restore(files, state.data_root);
    return fail(std::move(error));
  };
  auto profiles = list_provider_profiles(*state.database);
  if (!profiles) return undo(profiles.error());
  for (const auto& profile : *profiles) {
    auto reference = get_credential_reference(*state.database, profile.id);
    if (!reference) return undo(reference.error());
    if (!*reference) continue;
    if (auto deleted = delete_provider_credential(state, profile.id, **reference); !deleted) {
      return undo(deleted.error());
    }
  }
  if (auto ok = disconnect_all_providers(*state.database); !ok) return undo(ok.error());
  return {};
}

// ---- commands ----

void create_backup_command(Invoke invoke) {
  auto state = app_state_arg("create_backup", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  auto folder = create_backup(**state);
  if (!folder) return answer_app_error(invoke, generic_in_words(folder.error(), kMessageBackupCreateFailed));
  std::string json;
  append_json_string(json, folder->string());
  answer_record(invoke, std::move(json));
}

namespace {

// A restore's refusal in words: a backup that fails its checks or a token that is used up or expired says
// so (its code and field kept), and a failure that has no words of its own gets the step's. A database copy
// that cannot be opened or queried is as damaged as one that fails its checks: nothing on the page is to
// be corrected, so the validation words would name no reason.
AppError restore_refusal(AppError error, const char* generic_key) {
  const std::string_view code = error.code;
  const bool refused = code == kCodeValidationFailed && error.safe_details && error.safe_details->contains("field");
  const std::string field = refused ? error.safe_details->at("field") : std::string();
  // A backup of another version already carries its own words.
  const bool worded = std::string_view(error.message_key) == kMessageBackupIncompatible;
  if (!worded && (field.starts_with("backup") || code.starts_with("backup_database_"))) {
    error.message_key = kMessageRestoreBackupDamaged;
  }
  if (field == "restore_token") error.message_key = kMessageRestoreInspectionExpired;
  return generic_in_words(std::move(error), generic_key);
}

void answer_inspection(Invoke& invoke, const Result<RestoreInspection>& inspection) {
  if (!inspection) return answer_app_error(invoke, restore_refusal(inspection.error(), kMessageRestoreFolderUnreadable));
  JsonWriter w;
  w.begin_object();
  w.key("token").string(inspection->token);
  w.key("appVersion").string(inspection->summary.app_version);
  w.key("schemaVersion").i64(inspection->summary.schema_version);
  w.key("createdAt").i64(inspection->summary.created_at);
  w.key("fileCount").u64(inspection->summary.file_count);
  w.key("totalBytes").u64(inspection->summary.total_bytes);
  w.key("providerConnectionsWillDisconnect").boolean(true);
  w.end_object();
  answer_record(invoke, w.take());
}

void inspect_restore_backup_task(Invoke invoke) {
  auto state = app_state_arg("inspect_restore_backup", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  auto shared = std::make_shared<Invoke>(std::move(invoke));
  AppState* app = *state;
  Shell& shell = *shared->shell;
  // The picker, with no worker waiting for the user; its answer goes back to a runtime worker for the check.
  ask_file_dialog(shell, DialogKind::folder, FileDialogOptions{}, [shared, app, &shell](DialogOutcome outcome) {
    shell.runtime().spawn([shared, app, picked = std::move(outcome.path), failed = outcome.failed] {
      if (failed) {
        return answer_app_error(*shared,
                                AppError{kCodeRestoreDialogFailed, kMessageFolderPickerFailed, true, std::nullopt, nullptr});
      }
      if (!picked) return answer_null(*shared);
      answer_inspection(*shared, inspect_restore_folder(*app, *picked));
    });
  });
}

}  // namespace

void inspect_restore_backup_command(Invoke invoke) { spawn_command_task(std::move(invoke), inspect_restore_backup_task); }

void stage_restore_backup_command(Invoke invoke) {
  auto request = read_argument(request_argument("stage_restore_backup", invoke.arguments), &deserialize_stage_restore_request);
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg("stage_restore_backup", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  if (auto ok = stage_restore_backup(**state, request->token); !ok) {
    return answer_app_error(invoke, restore_refusal(ok.error(), kMessageRestoreStageFailed));
  }
  answer_record(invoke, R"({"restartRequired":true,"providerConnectionsDisconnected":true})");
}

}  // namespace taliven
