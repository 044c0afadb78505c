// Backups and restore: the manifest and marker formats, the checked copy of a data root into "backups", the
// complete check of a backup folder, staging a picked backup in "temp", and applying it at the next start
// with its roll-back. Every file-system call goes through the FileSystem seam.
//
//   auto folder = create_backup(state);                        // backups/taliven-backup-<time>-<id>, verified
//   auto summary = verify_backup_directory(fs, folder, 5);     // reads only
//   auto applied = apply_pending_restore(fs, data_root);       // start-up, before the database opens
//   finish_applied_restore(fs, data_root);                     // when applied: once providers are disconnected
//   remove_restore_leftovers(fs, data_root);                   // start-up, after it
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/app_error.h"
#include "application/file_system.h"

namespace taliven {

struct AppState;
class Database;

// ---- records ----

struct BackupFile {
  std::string path;  // relative, "/"-separated
  std::uint64_t size = 0;
  std::string sha256;
};

struct BackupManifest {
  std::uint8_t format_version = 1;
  std::string app;
  std::string app_version;
  std::int64_t schema_version = 0;
  std::int64_t created_at = 0;
  std::vector<BackupFile> files;
  bool credentials_included = false;
};

struct BackupSummary {
  std::string app_version;
  std::int64_t schema_version = 0;
  std::int64_t created_at = 0;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
};

// ---- limits and names ----

// Largest "manifest.json" read or written: 4 MiB.
inline constexpr std::uint64_t kMaxManifestBytes = 4194304;
// Largest "pending-restore.json" read.
inline constexpr std::uint64_t kMaxRestoreMarkerBytes = 4096;
// Largest single copied file and largest backup: 20 GiB.
inline constexpr std::uint64_t kMaxBackupBytes = 21474836480ull;
// Most files a backup holds, the database included.
inline constexpr std::size_t kMaxBackupEntries = 100000;
// The schema version this build's migrations produce: the newest a restore accepts.
inline constexpr std::int64_t kRestoreMaxSchemaVersion = 5;
// Every staged folder's name begins with this.
inline constexpr std::string_view kRestoreStagePrefix = "restore-stage-";
inline constexpr std::string_view kRestoreRollbackPrefix = "restore-rollback-";
inline constexpr const char* kRestoreMarkerName = "pending-restore.json";
// Written before a swap moves anything; names the rollback folder until the swap is finished or undone.
inline constexpr const char* kRestoreSwapJournalName = "restore-swap.json";

// Codes of this module.
inline constexpr const char* kCodeBackupActiveWork = "backup_active_work";
inline constexpr const char* kCodeRestoreActiveWork = "restore_active_work";
inline constexpr const char* kCodeBackupManifestFailed = "backup_manifest_failed";
inline constexpr const char* kCodeRestoreMarkerFailed = "restore_marker_failed";
inline constexpr const char* kCodeRestoreDialogFailed = "restore_dialog_failed";
inline constexpr const char* kCodeBackupSchemaIncompatible = "backup_schema_incompatible";
inline constexpr const char* kMessageActiveWork = "error.activeWork";
inline constexpr const char* kMessageBackupIncompatible = "error.backupIncompatible";
// The page's words for the backup and restore refusals that would otherwise read only "Something went wrong".
inline constexpr const char* kMessageRestoreNotABackup = "error.restoreNotABackup";
inline constexpr const char* kMessageRestoreBackupDamaged = "error.restoreBackupDamaged";
inline constexpr const char* kMessageRestoreFolderUnreadable = "error.restoreFolderUnreadable";
inline constexpr const char* kMessageRestoreInspectionExpired = "error.restoreInspectionExpired";
inline constexpr const char* kMessageFolderPickerFailed = "error.folderPickerFailed";
inline constexpr const char* kMessageRestoreStageFailed = "error.restoreStageFailed";
inline constexpr const char* kMessageBackupCreateFailed = "error.backupCreateFailed";

// ---- file-system helpers ----

// The entry and, for a folder, everything in it; links are removed, never followed.
Status remove_tree(FileSystem& fs, const std::filesystem::path& path);
// Flushes a folder's entries (new names, renames) to the storage device.
Status sync_folder(FileSystem& fs, const std::filesystem::path& folder);
// The whole file when it is a regular file of at most limit bytes; "filesystem_operation_failed" when it
// cannot be read, validation over_limit_field when it is longer or not a regular file.
Result<std::string> read_small_file(FileSystem& fs, const std::filesystem::path& file, std::uint64_t limit,
                                    const char* over_limit_field);
// The data root and "projects", "cache", "logs", "backups", "temp", "recovery" in it, in that order.
Status ensure_data_folders(FileSystem& fs, const std::filesystem::path& data_root);

// ---- formats ----

std::string serialize_backup_manifest(const BackupManifest& manifest);
Result<BackupManifest> deserialize_backup_manifest(std::string_view text);
Result<BackupManifest> read_backup_manifest(FileSystem& fs, const std::filesystem::path& folder);
std::string serialize_restore_marker(std::string_view staged_directory);
// The marker's "stagedDirectory".
Result<std::string> read_restore_marker(FileSystem& fs, const std::filesystem::path& marker);

// ---- paths ----

// A manifest path placed under base; validation "backup_path" when it is not plain.
Result<std::filesystem::path> resolve_manifest_path(const std::filesystem::path& base, std::string_view path);
Result<std::string> manifest_relative_path(const std::filesystem::path& relative);

// Walks folder depth-first, never through a link ("backup_symlink"), counting every entry it meets (the folder
// included) against at_most ("backup_file_count" beyond it). visit(kind, path, manifest path) is called for
// each entry that is not a folder; the manifest path (below folder, prefix first) only for regular files. A
// failure of visit ends the walk. A missing folder (ENOENT) is walked as empty.
Status walk_backup_folder(FileSystem& fs, const std::filesystem::path& folder, std::string_view prefix,
                          std::size_t at_most,
                          const std::function<Status(FileKind, const std::filesystem::path&, std::string)>& visit);

// ---- hashing and copying ----

// The file opened for reading when it is a regular file (never a link, a FIFO, a socket or a device, which
// could block or never end): validation refused_field otherwise, "filesystem_operation_failed" when it cannot
// be opened.
Result<FsHandle> open_regular_file(FileSystem& fs, const std::filesystem::path& file, const char* refused_field);

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;
};
Result<FileDigest> hash_file_sha256(FileSystem& fs, const std::filesystem::path& file);
// Copies source over target (its folders created), refusing a source that is a link; the target is flushed
// unless the caller flushes it later (flush_file), which lets many copies reach the disk together.
Result<FileDigest> copy_file_with_digest(FileSystem& fs, const std::filesystem::path& source,
                                         const std::filesystem::path& target, bool flush = true);
// Flushes a file's content to the storage device.
Status flush_file(FileSystem& fs, const std::filesystem::path& file);

// ---- checking ----

Result<BackupSummary> verify_backup_directory(FileSystem& fs, const std::filesystem::path& folder,
                                              std::int64_t max_schema_version);
Status check_no_extra_backup_files(FileSystem& fs, const std::filesystem::path& folder,
                                   const std::set<std::string>& paths);
// Opened read-only and immutable: sound, of the expected version, and made by this build's migrations.
Status check_backup_database(const std::filesystem::path& database, std::int64_t expected_version,
                             std::int64_t max_schema_version);

// ---- creating ----

// The new backup folder's full path.
Result<std::filesystem::path> create_backup(AppState& state);

// ---- staging ----

// A checked backup folder waiting for its token.
struct InspectedRestore {
  std::filesystem::path folder;  // canonical
  std::int64_t expires_at = 0;
};
struct RestoreInspection {
  std::string token;
  BackupSummary summary;
};
// Checks the picked folder and keeps it under a new token for ten minutes.
Result<RestoreInspection> inspect_restore_folder(AppState& state, const std::filesystem::path& picked);
// Copies the token's folder into temp/restore-stage-<uuid>, checks the copy, writes the marker and removes
// the providers' secrets.
Status stage_restore_backup(AppState& state, const std::string& token);
// Undoes a staged restore as far as it can; reports nothing.
void discard_pending_restore(FileSystem& fs, const std::filesystem::path& data_root);

// ---- applying at start-up ----

struct RestoreMoves {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;  // (rollback path, former path)
  std::vector<std::filesystem::path> copied;                                   // targets in the data root
  bool all_moved = false;  // every swapped name that existed was moved aside
};

Status swap_in_staged_restore(FileSystem& fs, const std::filesystem::path& data_root,
                              const std::filesystem::path& rollback, const BackupManifest& manifest,
                              const std::filesystem::path& staged, RestoreMoves& moves);
// Puts the data root back as it was before the swap; true when every moved item is back.
bool roll_back_restore(FileSystem& fs, const std::filesystem::path& data_root, const RestoreMoves& moves);
// Applies a staged restore named by temp/pending-restore.json; true when one was applied in this call. The
// marker stays, so that a start that ends before finish_applied_restore applies the restore again.
Result<bool> apply_pending_restore(FileSystem& fs, const std::filesystem::path& data_root);
// After an applied restore's database is open and its providers are disconnected: removes the marker, then
// the staged copy and the replaced data, and makes the data folders.
Status finish_applied_restore(FileSystem& fs, const std::filesystem::path& data_root);
// Removes what interrupted backups and stagings left without unique data, and the rollback folders once no
// restore is pending and no swap journal names one.
void remove_restore_leftovers(FileSystem& fs, const std::filesystem::path& data_root);

// ---- commands ----

struct Invoke;
void create_backup_command(Invoke invoke);
void inspect_restore_backup_command(Invoke invoke);
void stage_restore_backup_command(Invoke invoke);

}  // namespace taliven
