// The retention scan: which files of the six categories were last written before their cut-off, and how many
// history and voice-catalog rows have expired. It reads only; it never follows a link at any level (a link
// anywhere fails the scan), so it never looks at backups, models or source files, and it stops at a fixed
// number of entries.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "application/app_state.h"
#include "application/file_system.h"
#include "application/json_writer.h"
#include "application/paths.h"
#include "care/retention.h"
#include "infrastructure/database/database.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

// Milliseconds in one day: 24 x 60 x 60 x 1000. Cut-offs and file times are both compared in
// milliseconds.
constexpr std::int64_t kDayMs = 86400000;

AppError scope_error() { return AppError{kCodeRetentionScopeTooLarge, kMessageRetentionScope, false, std::nullopt, nullptr}; }

// The room left above b is compared before adding, so the test itself cannot wrap. With b = 5, an
// a of the maximum minus 1 answers the maximum instead of wrapping round to 3.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Counts one examined entry; the scope error once there are too many.
Status count_entry(std::uint64_t& entries) {
  entries = add_saturating(entries, 1);
  // The counter is passed by reference from walk to walk, so the limit covers the whole scan and
  // not one folder: entry 100000 still passes, entry 100001 ends it.
  if (entries > kMaxRetentionEntries) return fail(scope_error());
  return {};
}

// The last write in milliseconds since the epoch; "file_timestamp" before 1970 or beyond 64 bits.
Result<std::int64_t> modified_ms(const FileInfo& info) {
  if (info.modified_seconds < 0) return fail(validation_error("file_timestamp"));
  std::int64_t ms = 0;
  // Both steps are checked for overflow because the seconds come from the file system. Parts of a
  // millisecond are dropped: 1700000000 s and 250999999 ns give 1700000000250.
  if (__builtin_mul_overflow(info.modified_seconds, std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, info.modified_nanoseconds / 1000000, &ms)) {
    return fail(validation_error("file_timestamp"));
  }
  return ms;
}

// Sessions whose live chunks are still wanted: a recovered session plays its audio from them.
Result<std::vector<std::string>> recoverable_session_ids(Database& database) {
  // The lock is a local, so it is held until the rows have been read into ids, and is free again
  // before scan_retention queries the database for its row counts.
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto statement = (*lock)->query("SELECT id FROM stt_sessions WHERE state = 'recoverable'");
  if (!statement) return fail(statement.error());
  return map_id_rows(*statement);
}

}  // namespace

Result<std::int64_t> retention_cutoff(std::int64_t now, std::int64_t days) {
  std::int64_t span = 0;
  std::int64_t cutoff = 0;
  // For now = 1700000000000 and 30 days the span is 2592000000 and the cut-off 1697408000000. Zero
  // days give now itself.
  if (__builtin_mul_overflow(days, kDayMs, &span) || __builtin_sub_overflow(now, span, &cutoff)) {
    return fail(validation_error("retention_days"));
  }
  return cutoff;
}

Result<std::vector<std::string>> list_directory_limited(FileSystem& files, const fs::path& folder,
                                                        std::optional<int> dir) {
  if (!files.lstat(folder, true, dir)) return std::vector<std::string>{};
  auto names = files.readdir(folder, dir);
  // From here on a failure is an error, not an empty list: a folder that is there but cannot be
  // read must not pass for one with nothing expired.
  if (!names) return fail(filesystem_error());
  // Checked on the size of the list, so a folder over the limit is refused before the caller looks
  // at its first entry.
  if (names->size() > kMaxRetentionEntries) return fail(scope_error());
  return std::move(*names);
}

Result<std::optional<FsHandle>> open_scanned_folder(FileSystem& files, int root, const fs::path& root_path,
                                                    const fs::path& relative) {
  // Opening "." gives a handle separate from root, so the loop can replace current at each step
  // while the caller's root stays open. An empty relative path answers this handle.
  auto current = files.open(".", O_RDONLY | O_DIRECTORY, 0, root);
  if (!current) return fail(filesystem_error());
  // Kept beside the handles only to name a link's place for the canonical check below; the folders
  // themselves are opened from the handle before them, not by this path.
  fs::path reached = root_path;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(validation_error("retention_path"));
    reached /= part;
    auto next = files.open(part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, current->get());
    if (next) {
      current = std::move(next);
      continue;
    }
    if (next.error() == ENOENT) return std::optional<FsHandle>{};
    // With O_DIRECTORY a link answers ENOTDIR, as a file does: what stands there tells them apart.
    if (next.error() != ENOTDIR && next.error() != ELOOP) return fail(filesystem_error());
    // The place can change between the failed open and this look, so ENOENT is handled a second
    // time and again means there is no folder.
    auto info = files.lstat(part, false, current->get());
    if (!info && info.error() == ENOENT) return std::optional<FsHandle>{};
    if (!info) return fail(filesystem_error());
    // A plain file standing where a folder was expected counts as no folder, and the caller goes
    // on; a link is an error.
    if (info->kind != FileKind::symlink) return std::optional<FsHandle>{};
    // The link is resolved only to choose the error. One whose target cannot be resolved, such as
    // a dangling link, is reported as "retention_symlink", like one that stays inside the root.
    auto target = files.canonical(reached);
    if (target && !path_is_within(*target, root_path)) return fail(validation_error("retention_path"));
    return fail(validation_error("retention_symlink"));
  }
  return std::optional<FsHandle>(std::move(*current));
}

Status walk_retention_tree(FileSystem& files, const fs::path& data_root, const fs::path& folder,
                           std::string_view category, std::int64_t cutoff, std::vector<RetentionCandidate>& candidates,
                           std::uint64_t& entries, const std::vector<fs::path>& skipped) {
  auto root = files.canonical(data_root);
  if (!root) return fail(filesystem_error());
  // Compared by text with data_root as it was passed, not with the canonical root, so callers must
  // build folder from that same data_root. A folder outside it gives a path starting with "..",
  // which is refused.
  const fs::path start = folder.lexically_relative(data_root);
  if (start.empty() || *start.begin() == "..") return fail(validation_error("retention_path"));
  auto root_dir = files.open(*root, O_RDONLY | O_DIRECTORY);
  if (!root_dir) return fail(filesystem_error());

  // Folders by their path below the root in the stored "/" form. Each is opened from the root one component
  // at a time without following a link, so no link at any level, nor one put in place of a folder since it
  // was listed, leads the walk to files it must not look at. Names read from a folder hold no "/" and are
  // never "." or "..", so an entry's stored path is its folder's plus its name.
  std::vector<std::string> stack{to_stored_path(start.generic_string())};
  while (!stack.empty()) {
    const std::string current = std::move(stack.back());
    stack.pop_back();
    auto opened = open_scanned_folder(files, root_dir->get(), *root, fs::path(current));
    if (!opened) return fail(opened.error());
    if (!*opened) continue;  // missing, or gone since it was listed
    // A borrowed descriptor: it is valid only while opened lives, which is until the end of this
    // round of the loop.
    const int dir = (*opened)->get();
    auto names = list_directory_limited(files, ".", dir);
    if (!names) return fail(names.error());
    for (std::string& name : *names) {
      // Counted before its kind is known, so folders, links and skipped folders use up the limit
      // as files do.
      if (auto counted = count_entry(entries); !counted) return counted;
      auto info = files.lstat(name, false, dir);
      if (!info) return fail(filesystem_error());
      if (info->kind == FileKind::symlink) return fail(validation_error("retention_symlink"));
      std::string entry = current + "/" + to_stored_path(name);
      if (info->kind == FileKind::directory) {
        // Compared as whole paths under the canonical root, so skipped must be built from the
        // canonical root too; a path built from an uncanonical data_root could fail to match, and
        // the folder would be entered.
        if (std::find(skipped.begin(), skipped.end(), *root / entry) != skipped.end()) continue;
        stack.push_back(std::move(entry));
        continue;
      }
      if (info->kind != FileKind::regular) continue;
      auto written = modified_ms(*info);
      if (!written) return fail(written.error());
      // Strictly older: a file written exactly at the cut-off is kept.
      if (*written >= cutoff) continue;
      // Size, device, inode and both time fields are what same_file compares before the apply
      // moves the file. The category is stored as a view, so its text must outlive the candidate,
      // which may wait in the preview store; scan_retention passes literals.
      candidates.push_back(RetentionCandidate{std::move(entry), category, info->size, info->device, info->inode,
                                              info->modified_seconds, info->modified_nanoseconds});
    }
  }
  return {};
}

Result<RetentionPreview> summarize_retention(std::vector<RetentionCandidate> candidates, std::uint64_t history_rows,
                                             std::uint64_t cache_rows) {
  RetentionPreview preview;
  for (std::size_t i = 0; i < kRetentionCategories.size(); ++i) preview.categories[i].category = kRetentionCategories[i];
  // Slots 0 and 5 are "history" and "cache" in kRetentionCategories, so a change of order there
  // must be followed here. Rows add to the item count but not to the bytes: 3 catalog rows and 2
  // cache files of 100 bytes give 5 items and 200 bytes.
  preview.categories[0].item_count = history_rows;
  preview.categories[5].item_count = cache_rows;
  for (const RetentionCandidate& candidate : candidates) {
    auto found = std::find_if(preview.categories.begin(), preview.categories.end(),
                              [&](const RetentionCategorySummary& s) { return s.category == candidate.category; });
    if (found == preview.categories.end()) return fail(validation_error("retention_category"));
    found->item_count = add_saturating(found->item_count, 1);
    found->byte_size = add_saturating(found->byte_size, candidate.size);
  }
  for (const auto& summary : preview.categories) {
    preview.total_items = add_saturating(preview.total_items, summary.item_count);
    preview.total_bytes = add_saturating(preview.total_bytes, summary.byte_size);
  }
  // Moved only now, because the loop above still reads the candidates.
  preview.candidates = std::move(candidates);
  return preview;
}

Result<RetentionPreview> scan_retention(AppState& state, const AppSettings& settings, std::int64_t now) {
  if (state.database == nullptr) return fail(database_error());
  FileSystem& files = *state.file_system;
  // In the order of kRetentionCategories, which the names given to cutoffs[0] to cutoffs[5] below
  // rely on as well.
  const std::int64_t days[] = {settings.history_retention_days,         settings.logs_retention_days,
                               settings.raw_recordings_retention_days,  settings.recovery_retention_days,
                               settings.generated_audio_retention_days, settings.cache_retention_days};
  std::int64_t cutoffs[6] = {};
  for (std::size_t i = 0; i < 6; ++i) {
    auto cutoff = retention_cutoff(now, days[i]);
    if (!cutoff) return fail(cutoff.error());
    cutoffs[i] = *cutoff;
  }
  const std::int64_t history = cutoffs[0], logs = cutoffs[1], raw = cutoffs[2], recovery = cutoffs[3],
                     generated = cutoffs[4], cache = cutoffs[5];

  auto root = files.canonical(state.data_root);
  if (!root) return fail(filesystem_error());
  auto keep_chunks = recoverable_session_ids(*state.database);
  if (!keep_chunks) return fail(keep_chunks.error());
  // And those the sessions' work still needs: chunks waiting for recognition, speakers still to be found.
  if (state.session_work.needed_chunk_folders) {
    // A failure ends the scan: without this list the cache walk could offer chunks that are still
    // needed. An id that is also among the recoverable sessions does no harm, as the list is only
    // searched.
    auto needed = state.session_work.needed_chunk_folders();
    if (!needed) return fail(needed.error());
    keep_chunks->insert(keep_chunks->end(), needed->begin(), needed->end());
  }
  std::vector<fs::path> kept_chunk_folders;
  for (const std::string& id : *keep_chunks) kept_chunk_folders.push_back(*root / "cache" / "stt-live" / id);

  std::vector<RetentionCandidate> candidates;
  std::uint64_t entries = 0;
  const fs::path& data_root = state.data_root;
  if (auto ok = walk_retention_tree(files, data_root, data_root / "logs", "logs", logs, candidates, entries); !ok) {
    return fail(ok.error());
  }
  // The live chunks lie below "cache", so this is the one walk that is given folders to skip.
  if (auto ok = walk_retention_tree(files, data_root, data_root / "cache", "cache", cache, candidates, entries,
                                    kept_chunk_folders);
      !ok) {
    return fail(ok.error());
  }
  if (auto ok = walk_retention_tree(files, data_root, data_root / "recovery", "recovery", recovery, candidates, entries);
      !ok) {
    return fail(ok.error());
  }
  fs::path projects = data_root / "projects";
  auto root_dir = files.open(*root, O_RDONLY | O_DIRECTORY);
  if (!root_dir) return fail(filesystem_error());
  auto projects_dir = open_scanned_folder(files, root_dir->get(), *root, "projects");
  if (!projects_dir) return fail(projects_dir.error());
  std::vector<std::string> names;
  // Without a "projects" folder the names stay empty and the loop below does not run, so its use
  // of the projects_dir handle is reached only when the folder was opened.
  if (*projects_dir) {
    auto listed = list_directory_limited(files, ".", (**projects_dir).get());
    if (!listed) return fail(listed.error());
    names = std::move(*listed);
  }
  for (const std::string& name : names) {
    // Each entry of "projects" counts by itself, so even a great number of empty projects reaches
    // the limit.
    if (auto counted = count_entry(entries); !counted) return fail(counted.error());
    fs::path project = projects / name;
    auto info = files.lstat(name, false, (**projects_dir).get());
    if (!info) return fail(filesystem_error());
    if (info->kind == FileKind::symlink) return fail(validation_error("retention_symlink"));
    if (info->kind != FileKind::directory) continue;
    const std::pair<const char*, std::pair<std::string_view, std::int64_t>> walks[] = {
        {"recordings", {"raw_recordings", raw}}, {"recovery", {"recovery", recovery}},
        {"generated", {"generated_audio", generated}}};
    for (const auto& [sub, what] : walks) {
      // A project without one of these folders adds nothing, since the walk passes over a missing
      // start. A project's "recovery" files join the same category as those of the top-level
      // folder.
      if (auto ok = walk_retention_tree(files, data_root, project / sub, what.first, what.second, candidates, entries);
          !ok) {
        return fail(ok.error());
      }
    }
  }
  if (candidates.size() > kMaxRetentionEntries) return fail(scope_error());

  auto expired = count_expired_records(*state.database, history, cache);
  if (!expired) return fail(expired.error());
  auto preview = summarize_retention(std::move(candidates), expired->history_events, expired->voice_catalogs);
  if (!preview) return fail(preview.error());
  // Kept so the apply removes rows by the cut-offs of this preview, not by its own later clock.
  // The other four need no keeping: their files are fixed by the candidates.
  preview->history_cutoff = history;
  preview->cache_cutoff = cache;
  return preview;
}

std::string serialize_retention_preview(const RetentionPreview& preview, std::optional<std::string_view> token) {
  JsonWriter w;
  w.begin_object();
  w.key("categories").begin_array();
  for (const auto& summary : preview.categories) {
    w.begin_object();
    w.key("category").string(summary.category);
    w.key("itemCount").u64(summary.item_count);
    w.key("byteSize").u64(summary.byte_size);
    w.end_object();
  }
  w.end_array();
  w.key("totalItems").u64(preview.total_items);
  w.key("totalBytes").u64(preview.total_bytes);
  w.key("externalFilesAffected").boolean(false);
  // Present in the answer to a preview, absent in the answer to an apply, whose token has been
  // used up.
  if (token) w.key("previewToken").string(*token);
  w.end_object();
  return w.take();
}

}  // namespace taliven
