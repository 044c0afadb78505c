// Cleanup of expired data: a scan of the six retention categories that removes nothing, and the removal of
// exactly what a preview found. Files go first into a quarantine folder in "temp", then the rows go in one
// transaction, and only after that commit is the quarantine deleted; until then every file can go back.
//
//   auto preview = preview_retention(state);               // keeps its candidates under a token
//   auto removed = apply_retention(state, preview->token);  // the same files and cut-offs, once
//   recover_retention_quarantine(fs, data_root, db);        // start-up: an interrupted apply's files go back,
//                                                           // or go for good once its removal was committed
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_error.h"
#include "application/file_system.h"

namespace taliven {

class Database;
struct AppState;
struct AppSettings;

// ---- limits and names ----

// Most entries one scan examines, one folder lists, or one scan finds expired.
inline constexpr std::uint64_t kMaxRetentionEntries = 100000;
// A preview may be applied for this long.
inline constexpr std::int64_t kRetentionPreviewLifetimeMs = 600000;
inline constexpr std::string_view kRetentionQuarantinePrefix = "retention-quarantine-";

inline constexpr const char* kCodeRetentionScopeTooLarge = "retention_scope_too_large";
inline constexpr const char* kCodeRetentionActiveWork = "retention_active_work";
inline constexpr const char* kCodeRetentionFilesKept = "retention_files_kept";
inline constexpr const char* kCodeRetentionLockFailed = "retention_lock_failed";
inline constexpr const char* kMessageRetentionScope = "error.retentionScope";
inline constexpr const char* kMessageRetentionFilesKept = "error.retentionFilesKept";
// A cleanup's preview or apply that failed on the data folder's files or records, with nothing removed.
inline constexpr const char* kMessageRetentionFailed = "error.retentionFailed";

// The categories in answer order.
inline constexpr std::array<std::string_view, 6> kRetentionCategories = {
    "history", "logs", "raw_recordings", "recovery", "generated_audio", "cache"};

// ---- records ----

struct RetentionCandidate {
  std::string relative;       // below the canonical data root, "/"-separated as the database stores it
  std::string_view category;       // one of kRetentionCategories
  std::uint64_t size = 0;
  // The file as the scan saw it: a file replaced since then is not removed.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
};

struct RetentionCategorySummary {
  std::string_view category;
  std::uint64_t item_count = 0;
  std::uint64_t byte_size = 0;
};

struct RetentionPreview {
  std::array<RetentionCategorySummary, 6> categories{};
  std::uint64_t total_items = 0;
  std::uint64_t total_bytes = 0;
  // Kept inside the core for the apply.
  std::vector<RetentionCandidate> candidates;  // scan order
  std::int64_t history_cutoff = 0;
  std::int64_t cache_cutoff = 0;
};

// A preview waiting for its apply.
struct StoredRetentionPreview {
  RetentionPreview preview;
  std::int64_t expires_at = 0;
};

// ---- scanning ----

// now - days x 86400000; validation "retention_days" on overflow.
Result<std::int64_t> retention_cutoff(std::int64_t now, std::int64_t days);
// The folder's entry names, all read before any is examined; empty when the folder cannot be looked at.
// dir as for FileSystem::open (".": the opened folder itself).
Result<std::vector<std::string>> list_directory_limited(FileSystem& fs, const std::filesystem::path& folder,
                                                        std::optional<int> dir = std::nullopt);
// The folder relative below the opened data root, each component opened without following a link; none when
// it or a folder on the way is missing or not a folder. A link on the way: validation "retention_symlink"
// ("retention_path" when it leads out of the data root).
Result<std::optional<FsHandle>> open_scanned_folder(FileSystem& fs, int root, const std::filesystem::path& root_path,
                                                    const std::filesystem::path& relative);
// Appends the files below folder last written before cutoff. Folders in skipped are counted, not entered.
Status walk_retention_tree(FileSystem& fs, const std::filesystem::path& data_root, const std::filesystem::path& folder,
                           std::string_view category, std::int64_t cutoff, std::vector<RetentionCandidate>& candidates,
                           std::uint64_t& entries, const std::vector<std::filesystem::path>& skipped = {});
// Files and row counts of every category at one reading of the clock.
Result<RetentionPreview> scan_retention(AppState& state, const AppSettings& settings, std::int64_t now);
// {"categories", "totalItems", "totalBytes", "externalFilesAffected"}, then "previewToken" when given.
std::string serialize_retention_preview(const RetentionPreview& preview,
                                        std::optional<std::string_view> token = std::nullopt);
// Six summaries and totals over the candidates and the two row counts; "retention_category" for an unknown one.
Result<RetentionPreview> summarize_retention(std::vector<RetentionCandidate> candidates, std::uint64_t history_rows,
                                             std::uint64_t cache_rows);

// ---- applying ----

struct QuarantinedFile {
  std::filesystem::path quarantine;  // where the file is now
  std::filesystem::path source;      // where it was
};

// Moves the files back, the last moved first, never over a file that has taken a place since. Answers the
// records of the files that could not go back.
std::vector<QuarantinedFile> restore_quarantined_files(FileSystem& fs, const std::filesystem::path& canonical_root,
                                                       const std::vector<QuarantinedFile>& moved);

struct RetentionPreviewAnswer {
  std::string token;
  RetentionPreview preview;  // without its candidates: they are kept under the token
};
Result<RetentionPreviewAnswer> preview_retention(AppState& state);
// What was removed, counted like a preview.
Result<RetentionPreview> apply_retention(AppState& state, const std::string& token);

// Start-up, with the database open: the quarantine folder whose removal was committed is deleted; every other
// "temp/retention-quarantine-*" folder has its files moved back where their places are free, files that
// cannot go back stay, and the folder goes once empty.
void recover_retention_quarantine(FileSystem& fs, const std::filesystem::path& data_root, Database& database);

// ---- commands ----

struct Invoke;
void preview_retention_command(Invoke invoke);
void apply_retention_command(Invoke invoke);

}  // namespace taliven
