// What start-up needs of backups: the data folders, the restore marker, the backup manifest, the complete
// check of a backup folder, and applying a staged restore with its roll-back.
//
//   ensure_data_folders(root);
//   auto applied = apply_pending_restore(root);   // false when no marker; the data root unchanged on failure
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/app_error.h"

namespace taliven {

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

// Largest "manifest.json" read: 4 MiB.
inline constexpr std::uintmax_t kMaxManifestBytes = 4194304;
// Largest "pending-restore.json" read.
inline constexpr std::uintmax_t kMaxRestoreMarkerBytes = 4096;
// Largest single copied file and largest backup: 20 GiB.
inline constexpr std::uint64_t kMaxBackupBytes = 21474836480ull;
// The schema version this build's migrations produce: the newest a restore accepts.
inline constexpr std::int64_t kRestoreMaxSchemaVersion = 5;
// Every staged folder's name begins with this.
inline constexpr std::string_view kRestoreStagePrefix = "restore-stage-";

// ---- folders ----

// The data root and "projects", "cache", "logs", "backups", "temp", "recovery" in it, in that order.
Status ensure_data_folders(const std::filesystem::path& data_root);

// ---- files ----

// The marker's "stagedDirectory".
Result<std::string> read_restore_marker(const std::filesystem::path& marker);
Result<BackupManifest> deserialize_backup_manifest(std::string_view text);
Result<BackupManifest> read_backup_manifest(const std::filesystem::path& folder);
// A manifest path placed under base; validation "backup_path" when it is not plain.
Result<std::filesystem::path> resolve_manifest_path(const std::filesystem::path& base, std::string_view path);
Result<std::string> manifest_relative_path(const std::filesystem::path& relative);

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;
};
Result<FileDigest> hash_file_sha256(const std::filesystem::path& file);
// Copies source over target (its folders created), refusing a source that is a link; the target is flushed.
Result<FileDigest> copy_file_with_digest(const std::filesystem::path& source, const std::filesystem::path& target);

// ---- checking ----

Result<BackupSummary> verify_backup_directory(const std::filesystem::path& folder, std::int64_t max_schema_version);
Status check_no_extra_backup_files(const std::filesystem::path& folder, const std::set<std::string>& paths);
Status check_backup_database(const std::filesystem::path& database, std::int64_t expected_version,
                             std::int64_t max_schema_version);

// ---- applying ----

struct RestoreMoves {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;  // (rollback path, former path)
  std::vector<std::filesystem::path> copied;                                   // targets in the data root
  bool all_moved = false;  // every swapped name that existed was moved aside
};

// Swaps the staged copy in; on failure the caller rolls back with the moves recorded so far.
Status swap_in_staged_restore(const std::filesystem::path& data_root, const std::filesystem::path& rollback,
                              const BackupManifest& manifest, const std::filesystem::path& staged,
                              RestoreMoves& moves);

// Puts the data root back as it was before the swap; every failure here is ignored.
void roll_back_restore(const std::filesystem::path& data_root, const RestoreMoves& moves);

// Applies a staged restore named by temp/pending-restore.json; true when one was applied in this call.
Result<bool> apply_pending_restore(const std::filesystem::path& data_root);

}  // namespace taliven
