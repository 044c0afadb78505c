// Removing what a retention preview found, and the page's two retention commands. A preview is kept under a
// token so the apply removes exactly the files and rows the user saw. Files are moved by renameat between
// folders opened one component at a time without following links: a link swapped in after the scan cannot
// bring a file from outside the data root into the quarantine, nor send one back outside it.
#include <fcntl.h>

#include <algorithm>

#include "application/app_state.h"
#include "application/file_system.h"
#include "application/ids.h"
#include "application/paths.h"
#include "application/unicode_text.h"
#include "care/backup.h"
#include "care/retention.h"
#include "infrastructure/database/database.h"
#include "ipc/dispatcher.h"
#include "records/command_argument.h"
#include "records/request_records.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

// Previews kept at once; an older one is dropped (each may hold a hundred thousand candidates).
constexpr std::size_t kMaxStoredPreviews = 4;

AppError files_kept_error(const fs::path& quarantine, const fs::path& root) {
  return AppError{kCodeRetentionFilesKept, kMessageRetentionFilesKept, true,
                  SafeDetails{{"folder", quarantine.lexically_relative(root).generic_string()}}, nullptr};
}

// The folder relative below base, each component opened without following a link.
FsResult<FsHandle> open_folder_below(FileSystem& files, int base, const fs::path& relative) {
  auto current = files.open(".", O_RDONLY | O_DIRECTORY, 0, base);
  if (!current) return current;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(EINVAL);
    auto next = files.open(part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, current->get());
    if (!next) return next;
    current = std::move(next);
  }
  return current;
}

// The candidate is still the file the scan saw.
bool same_file(const FileInfo& now, const RetentionCandidate& seen) {
  return now.kind == FileKind::regular && now.device == seen.device && now.inode == seen.inode &&
         now.size == seen.size && now.modified_seconds == seen.modified_seconds &&
         now.modified_nanoseconds == seen.modified_nanoseconds;
}

// Folders below folder that hold nothing, and folder itself when it is then empty; never a file.
void remove_empty_folders(FileSystem& files, const fs::path& folder) {
  auto info = files.lstat(folder);
  if (!info || info->kind != FileKind::directory) return;
  if (auto names = files.readdir(folder)) {
    for (const std::string& name : *names) remove_empty_folders(files, folder / name);
  }
  (void)files.remove(folder);  // refused while anything is left in it
}

// One file back from quarantine (relative to the root) to its place; false when it stays.
bool move_back(FileSystem& files, int root, const fs::path& root_path, const QuarantinedFile& file) {
  fs::path source = file.source.lexically_relative(root_path);
  fs::path held = file.quarantine.lexically_relative(root_path);
  if (source.empty() || held.empty() || *source.begin() == ".." || *held.begin() == "..") return false;
  (void)create_folders(files, root_path / source.parent_path());
  auto to_dir = open_folder_below(files, root, source.parent_path());
  auto from_dir = open_folder_below(files, root, held.parent_path());
  if (!to_dir || !from_dir) return false;
  // Never over a file that has taken the place since.
  auto taken = files.lstat(source.filename(), false, to_dir->get());
  if (taken || taken.error() != ENOENT) return false;
  return files.rename(held.filename(), source.filename(), from_dir->get(), to_dir->get()).has_value();
}

Result<std::shared_ptr<StoredRetentionPreview>> take_preview(AppState& state, const std::string& token) {
  auto lock = state.retention_previews.lock(kCodeRetentionLockFailed);
  if (!lock) return fail(lock.error());
  auto found = (*lock)->find(token);
  if (found == (*lock)->end()) return fail(validation_error("retention_preview"));
  auto stored = found->second;
  (*lock)->erase(found);
  if (stored->expires_at < now_ms()) return fail(validation_error("retention_preview"));
  return stored;
}

}  // namespace

std::vector<QuarantinedFile> restore_quarantined_files(FileSystem& files, const fs::path& canonical_root,
                                                       const std::vector<QuarantinedFile>& moved) {
  std::vector<QuarantinedFile> kept;
  auto root = files.open(canonical_root, O_RDONLY | O_DIRECTORY);
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (!root || !move_back(files, root->get(), canonical_root, *it)) kept.push_back(*it);
  }
  return kept;
}

Result<RetentionPreviewAnswer> preview_retention(AppState& state) {
  if (state.database == nullptr) return fail(database_error());
  auto settings = load_settings(*state.database);
  if (!settings) return fail(settings.error());
  auto preview = scan_retention(state, *settings, now_ms());
  if (!preview) return fail(preview.error());
  // The candidates go to the store alone: the answer needs the counts only.
  auto kept = std::make_shared<StoredRetentionPreview>(StoredRetentionPreview{std::move(*preview), 0});
  RetentionPreviewAnswer answer{new_uuid_v4(), RetentionPreview{}};
  answer.preview.categories = kept->preview.categories;
  answer.preview.total_items = kept->preview.total_items;
  answer.preview.total_bytes = kept->preview.total_bytes;
  answer.preview.history_cutoff = kept->preview.history_cutoff;
  answer.preview.cache_cutoff = kept->preview.cache_cutoff;
  auto lock = state.retention_previews.lock(kCodeRetentionLockFailed);
  if (!lock) return fail(lock.error());
  auto& stored = **lock;
  const std::int64_t now = now_ms();
  std::erase_if(stored, [now](const auto& entry) { return entry.second->expires_at < now; });
  while (stored.size() >= kMaxStoredPreviews) {
    auto oldest = std::min_element(stored.begin(), stored.end(), [](const auto& a, const auto& b) {
      return a.second->expires_at < b.second->expires_at;
    });
    stored.erase(oldest);
  }
  kept->expires_at = now + kRetentionPreviewLifetimeMs;
  stored.emplace(answer.token, std::move(kept));
  return answer;
}

Result<RetentionPreview> apply_retention(AppState& state, const std::string& token) {
  if (state.database == nullptr) return fail(database_error());
  // Before the token is taken: a refusal for active work leaves the preview to be applied later.
  auto active = has_active_work(*state.database);
  if (!active) return fail(active.error());
  if (*active) return fail(AppError{kCodeRetentionActiveWork, kMessageActiveWork, true, std::nullopt, nullptr});
  // A stopped recording still being transcribed, or its speakers detected, reads its chunks meanwhile.
  if (session_work_running(state)) {
    return fail(AppError{kCodeRetentionActiveWork, kMessageRecordingStillTranscribing, true, std::nullopt, nullptr});
  }
  auto stored = take_preview(state, token);
  if (!stored) return fail(stored.error());
  const RetentionPreview& preview = (*stored)->preview;

  FileSystem& files = *state.file_system;
  auto root = files.canonical(state.data_root);
  if (!root) return fail(filesystem_error());
  auto quarantine = resolve_data_path(*root, "temp/" + std::string(kRetentionQuarantinePrefix) + new_uuid_v4());
  if (!quarantine) return fail(quarantine.error());
  if (!files.mkdir(*quarantine)) return fail(filesystem_error());

  std::vector<QuarantinedFile> moved;
  std::vector<RetentionCandidate> removed;
  // Every file moved so far goes back; one that cannot stays in the quarantine, which is then named.
  auto undo = [&](AppError error) -> AppError {
    auto kept = restore_quarantined_files(files, *root, moved);
    remove_empty_folders(files, *quarantine);
    if (!kept.empty()) return files_kept_error(*quarantine, *root);
    return error;
  };
  auto root_dir = files.open(*root, O_RDONLY | O_DIRECTORY);
  auto quarantine_dir = files.open(*quarantine, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!root_dir || !quarantine_dir) return fail(undo(filesystem_error()));

  for (const RetentionCandidate& candidate : preview.candidates) {
    const fs::path relative(candidate.relative);
    const fs::path parent = relative.parent_path();
    const fs::path leaf = relative.filename();
    auto from_dir = open_folder_below(files, root_dir->get(), parent);
    if (!from_dir) {
      // Gone, or a folder on the way is a link now: not the file that was previewed.
      if (from_dir.error() == ENOENT || from_dir.error() == ENOTDIR || from_dir.error() == ELOOP) continue;
      return fail(undo(filesystem_error()));
    }
    auto now = files.lstat(leaf, false, from_dir->get());
    if (!now) {
      if (now.error() == ENOENT) continue;
      return fail(undo(filesystem_error()));
    }
    if (!same_file(*now, candidate)) continue;
    if (!create_folders(files, *quarantine / parent)) return fail(undo(filesystem_error()));
    auto to_dir = open_folder_below(files, quarantine_dir->get(), parent);
    if (!to_dir || !files.rename(leaf, leaf, from_dir->get(), to_dir->get())) return fail(undo(filesystem_error()));
    moved.push_back(QuarantinedFile{*quarantine / relative, *root / relative});
    removed.push_back(candidate);
    files.step("retention.moved." + std::to_string(moved.size()));
  }

  std::vector<std::string> generated, recordings, recovery;
  for (const RetentionCandidate& candidate : removed) {
    std::string text = encode_utf8(decode_utf8(candidate.relative));
    if (candidate.category == "generated_audio") generated.push_back(std::move(text));
    else if (candidate.category == "raw_recordings") recordings.push_back(std::move(text));
    else if (candidate.category == "recovery") recovery.push_back(std::move(text));
  }
  auto rows = count_expired_records(*state.database, preview.history_cutoff, preview.cache_cutoff);
  if (!rows) return fail(undo(rows.error()));
  if (auto ok = apply_retention_to_database(*state.database, preview.history_cutoff, preview.cache_cutoff, generated,
                                            recordings, recovery, quarantine->filename().string());
      !ok) {
    return fail(undo(ok.error()));
  }
  files.step("retention.committed");
  // Committed, with the quarantine's name: what this removal leaves, the next start removes.
  if (!remove_tree(files, *quarantine)) return fail(filesystem_error());
  (void)forget_committed_retention_quarantine(*state.database);
  return summarize_retention(std::move(removed), rows->history_events, rows->voice_catalogs);
}

void recover_retention_quarantine(FileSystem& files, const fs::path& data_root, Database& database) {
  // Unknown when the last removal was committed: nothing is decided, and the folders wait for a later start.
  auto committed = committed_retention_quarantine(database);
  if (!committed) return;
  auto root = files.canonical(data_root);
  if (!root) return;
  fs::path temp = *root / "temp";
  auto names = files.readdir(temp);
  if (!names) return;
  bool all_gone = true;
  for (const std::string& name : *names) {
    if (!name.starts_with(kRetentionQuarantinePrefix)) continue;
    fs::path quarantine = temp / name;
    // The rows of these files are gone: putting the files back would bring back what the user removed.
    if (*committed && name == **committed) {
      if (!remove_tree(files, quarantine)) all_gone = false;
      continue;
    }
    std::vector<QuarantinedFile> held;
    std::vector<fs::path> stack{quarantine};
    while (!stack.empty()) {
      fs::path folder = std::move(stack.back());
      stack.pop_back();
      auto info = files.lstat(folder);
      if (!info || info->kind != FileKind::directory) continue;
      auto entries = files.readdir(folder);
      if (!entries) continue;
      for (const std::string& entry : *entries) {
        auto kind = files.lstat(folder / entry);
        if (!kind) continue;
        if (kind->kind == FileKind::directory) stack.push_back(folder / entry);
        if (kind->kind == FileKind::regular) {
          held.push_back(QuarantinedFile{folder / entry, *root / (folder / entry).lexically_relative(quarantine)});
        }
      }
    }
    (void)restore_quarantined_files(files, *root, held);
    remove_empty_folders(files, quarantine);
  }
  if (*committed && all_gone) (void)forget_committed_retention_quarantine(database);
}

// ---- commands ----

void preview_retention_command(Invoke invoke) {
  auto state = app_state_arg("preview_retention", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  auto answer = preview_retention(**state);
  if (!answer) return answer_app_error(invoke, generic_in_words(answer.error(), kMessageRetentionFailed));
  answer_record(invoke, serialize_retention_preview(answer->preview, answer->token));
}

void apply_retention_command(Invoke invoke) {
  auto request =
      read_argument(request_argument("apply_retention", invoke.arguments), &deserialize_retention_apply_request);
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg("apply_retention", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  auto removed = apply_retention(**state, request->preview_token);
  if (!removed) return answer_app_error(invoke, generic_in_words(removed.error(), kMessageRetentionFailed));
  answer_record(invoke, serialize_retention_preview(*removed));
}

}  // namespace taliven
