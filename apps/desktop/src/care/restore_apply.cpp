// Applying a staged restore at start-up, before the database opens: the staged copy is checked again, the
// current database and the "projects" and "recovery" folders go aside into a rollback folder, the staged files
// are copied in and the restored database is checked. A failure puts the old data back; a crash is finished
// by the next start from the swap journal; the marker goes only once the restored database is open and its
// providers are disconnected. Also here: removing what interrupted runs left behind.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "application/file_system.h"
#include "application/ids.h"
#include "application/json_writer.h"
#include "application/paths.h"
#include "care/backup.h"
#include "records/json_reader.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

// The names a restore replaces, in the order they are moved aside. The database's write-ahead log, its index
// and its rollback journal go with it: left behind, a log or journal of the old database would be replayed
// into the restored one.
constexpr std::string_view kSwappedNames[] = {"taliven.sqlite3",         "taliven.sqlite3-wal", "taliven.sqlite3-shm",
                                              "taliven.sqlite3-journal", "projects",            "recovery"};
// Largest swap journal read.
constexpr std::uint64_t kMaxJournalBytes = 4096;

bool is_swapped_name(std::string_view name) {
  for (auto n : kSwappedNames) {
    if (n == name) return true;
  }
  return false;
}

// A bare folder name inside "temp" with the given prefix.
bool is_temp_name(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() && name.starts_with(prefix) && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name != "." && name != "..";
}

// Whether the entry exists (links followed); a failure to tell other than "no such entry" is answered, so an
// unreadable name is never taken for a missing one.
Result<bool> exists(FileSystem& files, const fs::path& path) {
  auto info = files.lstat(path, true);
  if (info) return true;
  if (info.error() == ENOENT) return false;
  return fail(filesystem_error());
}

// ---- the swap journal ----

struct SwapJournal {
  std::string rollback_directory;   // bare name inside "temp"
  std::vector<std::string> moved;   // the swapped names that existed when the swap began
};

std::string serialize_swap_journal(const SwapJournal& journal) {
  JsonWriter w;
  w.begin_object();
  w.key("rollbackDirectory").string(journal.rollback_directory);
  w.key("movedNames").string_list(journal.moved);
  w.end_object();
  return w.take();
}

Result<SwapJournal> read_swap_journal(FileSystem& files, const fs::path& file) {
  auto text = read_small_file(files, file, kMaxJournalBytes, "restore_marker");
  if (!text) return fail(text.error());
  auto value = parse_json(*text, JsonKeyOrder::as_written);
  if (!value || !value->is_object()) return fail(validation_error("restore_marker"));
  SwapJournal journal;
  bool has_folder = false, has_names = false;
  for (const auto& m : value->members) {
    if (m.key == "rollbackDirectory" && m.value.kind == JsonKind::string && !has_folder) {
      journal.rollback_directory = m.value.text;
      has_folder = true;
    } else if (m.key == "movedNames" && m.value.is_array() && !has_names) {
      for (const auto& item : m.value.items) {
        if (item.kind != JsonKind::string || !is_swapped_name(item.text)) return fail(validation_error("restore_marker"));
        journal.moved.push_back(item.text);
      }
      has_names = true;
    } else {
      return fail(validation_error("restore_marker"));
    }
  }
  if (!has_folder || !has_names || !is_temp_name(journal.rollback_directory, kRestoreRollbackPrefix)) {
    return fail(validation_error("restore_marker"));
  }
  return journal;
}

// Removes the journal and flushes "temp", so the removal outlives a crash.
Status remove_swap_journal(FileSystem& files, const fs::path& temp) {
  if (auto removed = files.remove(temp / kRestoreSwapJournalName); !removed && removed.error() != ENOENT) {
    return fail(filesystem_error());
  }
  return sync_folder(files, temp);
}

// Finishes the roll-back of a swap that a crash (or a failed roll-back) left unfinished: every name still
// in the rollback folder replaces what the data root holds under it; a name that did not exist when the swap
// began is removed, since only the swap can have made it. The journal goes once everything is back.
Status finish_interrupted_swap(FileSystem& files, const fs::path& data_root, const fs::path& temp) {
  auto journal = read_swap_journal(files, temp / kRestoreSwapJournalName);
  if (!journal) return fail(journal.error());
  fs::path rollback = temp / journal->rollback_directory;
  bool all_back = true;
  for (auto it = std::rbegin(kSwappedNames); it != std::rend(kSwappedNames); ++it) {
    std::string name(*it);
    fs::path current = data_root / name;
    bool listed = std::find(journal->moved.begin(), journal->moved.end(), name) != journal->moved.end();
    if (!listed) {
      if (!remove_tree(files, current)) all_back = false;
      continue;
    }
    fs::path aside = rollback / name;
    auto moved = exists(files, aside);
    if (!moved) {
      all_back = false;
      continue;
    }
    if (!*moved) continue;  // never moved, or already back
    if (!remove_tree(files, current) || !files.rename(aside, current)) all_back = false;
  }
  if (!all_back || !sync_folder(files, data_root)) return fail(filesystem_error());
  // Empty now; a folder that still holds something is left alone.
  (void)files.remove(rollback);
  return remove_swap_journal(files, temp);
}

// Flushes every folder the copies created or changed, deepest first, up to the data root.
Status sync_copied_folders(FileSystem& files, const fs::path& data_root, const std::vector<fs::path>& copied) {
  std::set<fs::path> folders;
  for (const auto& target : copied) {
    for (fs::path p = target.parent_path(); path_is_within(p, data_root) && p != data_root; p = p.parent_path()) {
      if (!folders.insert(p).second) break;
    }
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (auto ok = sync_folder(files, *it); !ok) return ok;
  }
  return sync_folder(files, data_root);
}

}  // namespace

Status swap_in_staged_restore(FileSystem& files, const fs::path& data_root, const fs::path& rollback,
                              const BackupManifest& manifest, const fs::path& staged, RestoreMoves& moves) {
  for (auto name : kSwappedNames) {
    fs::path former = data_root / std::string(name);
    auto there = exists(files, former);
    if (!there) return fail(there.error());
    if (!*there) continue;
    fs::path aside = rollback / std::string(name);
    if (!files.rename(former, aside)) return fail(filesystem_error());
    moves.moved.emplace_back(aside, former);
    files.step("restore.moved");
  }
  moves.all_moved = true;
  if (auto ok = sync_folder(files, data_root); !ok) return ok;
  if (auto ok = sync_folder(files, rollback); !ok) return ok;
  for (const auto& entry : manifest.files) {
    auto source = resolve_manifest_path(staged, entry.path);
    if (!source) return fail(source.error());
    auto target = resolve_manifest_path(data_root, entry.path);
    if (!target) return fail(target.error());
    // Recorded before copying, so that a half-written target is removed by the roll-back too.
    moves.copied.push_back(*target);
    auto copied = copy_file_with_digest(files, *source, *target);
    if (!copied) return fail(copied.error());
  }
  if (auto ok = sync_copied_folders(files, data_root, moves.copied); !ok) return ok;
  files.step("restore.copied");
  return check_backup_database(data_root / "taliven.sqlite3", manifest.schema_version, kRestoreMaxSchemaVersion);
}

bool roll_back_restore(FileSystem& files, const fs::path& data_root, const RestoreMoves& moves) {
  for (auto it = moves.copied.rbegin(); it != moves.copied.rend(); ++it) (void)files.remove(*it);
  if (moves.all_moved) {
    for (auto name : kSwappedNames) (void)remove_tree(files, data_root / std::string(name));
  }
  bool all_back = true;
  for (auto it = moves.moved.rbegin(); it != moves.moved.rend(); ++it) {
    if (!files.rename(it->first, it->second)) all_back = false;
  }
  if (!sync_folder(files, data_root)) all_back = false;
  return all_back;
}

Result<bool> apply_pending_restore(FileSystem& files, const fs::path& data_root) {
  fs::path temp = data_root / "temp";
  fs::path marker = temp / kRestoreMarkerName;

  // A swap that did not finish is undone first, so the user's data is whole again before anything moves.
  auto journal_there = exists(files, temp / kRestoreSwapJournalName);
  if (!journal_there) return fail(journal_there.error());
  if (*journal_there) {
    if (auto ok = finish_interrupted_swap(files, data_root, temp); !ok) return fail(ok.error());
    if (auto ok = ensure_data_folders(files, data_root); !ok) return fail(ok.error());
  }
  auto marker_there = exists(files, marker);
  if (!marker_there) return fail(marker_there.error());
  if (!*marker_there) return false;

  auto name = read_restore_marker(files, marker);
  if (!name) return fail(name.error());
  if (!is_temp_name(*name, kRestoreStagePrefix)) return fail(validation_error("restore_marker"));
  fs::path staged = temp / *name;
  auto manifest = read_backup_manifest(files, staged);
  if (!manifest) return fail(manifest.error());
  if (auto checked = verify_backup_directory(files, staged, kRestoreMaxSchemaVersion); !checked) {
    return fail(checked.error());
  }

  SwapJournal journal{std::string(kRestoreRollbackPrefix) + new_uuid_v4(), {}};
  fs::path rollback = temp / journal.rollback_directory;
  if (!files.mkdir(rollback)) return fail(filesystem_error());
  for (auto n : kSwappedNames) {
    auto there = exists(files, data_root / std::string(n));
    if (!there) return fail(there.error());
    if (*there) journal.moved.emplace_back(n);
  }
  if (auto ok = write_file_atomic(files, temp / kRestoreSwapJournalName, serialize_swap_journal(journal)); !ok) {
    return fail(ok.error());
  }
  files.step("restore.journal");

  RestoreMoves moves;
  if (auto swapped = swap_in_staged_restore(files, data_root, rollback, *manifest, staged, moves); !swapped) {
    // Complete: the journal has done its work. Incomplete: it stays, and the next start finishes the job.
    if (roll_back_restore(files, data_root, moves)) (void)remove_swap_journal(files, temp);
    return fail(swapped.error());
  }

  // The journal goes first: a crash from here until the marker is removed applies the same restore once more,
  // while the other order would let the next start roll back a finished restore. The marker stays until the
  // restored database has its providers disconnected (finish_applied_restore).
  if (auto ok = remove_swap_journal(files, temp); !ok) return fail(ok.error());
  return true;
}

Status finish_applied_restore(FileSystem& files, const fs::path& data_root) {
  fs::path temp = data_root / "temp";
  files.step("restore.before-marker-removal");
  if (auto removed = files.remove(temp / kRestoreMarkerName); !removed && removed.error() != ENOENT) {
    return fail(filesystem_error());
  }
  if (auto ok = sync_folder(files, temp); !ok) return fail(ok.error());
  files.step("restore.after-marker-removal");
  // The restore stands; copies that cannot be removed now go at a later start, never fail this one.
  remove_restore_leftovers(files, data_root);
  return ensure_data_folders(files, data_root);
}

void discard_pending_restore(FileSystem& files, const fs::path& data_root) {
  fs::path temp = data_root / "temp";
  fs::path marker = temp / kRestoreMarkerName;
  if (auto name = read_restore_marker(files, marker); name && is_temp_name(*name, kRestoreStagePrefix)) {
    fs::path staged = temp / *name;
    if (path_is_within(staged, temp) && staged != temp) {
      // The marker first: a marker naming a half-removed folder would fail every later start.
      (void)files.remove(marker);
      (void)sync_folder(files, temp);
      (void)remove_tree(files, staged);
    }
  }
  (void)files.remove(marker);
  (void)sync_folder(files, temp);
}

void remove_restore_leftovers(FileSystem& files, const fs::path& data_root) {
  fs::path temp = data_root / "temp";
  fs::path backups = data_root / "backups";
  // Unfinished backups hold only copies.
  if (auto names = files.readdir(backups)) {
    for (const auto& name : *names) {
      if (name.starts_with(".taliven-backup-") && name.ends_with(".tmp")) (void)remove_tree(files, backups / name);
    }
  }
  // Staging folders hold only copies too, except the one a pending restore still needs. An unreadable marker
  // keeps them all.
  std::optional<std::string> pending;
  auto marker_there = exists(files, temp / kRestoreMarkerName);
  if (!marker_there) return;
  if (*marker_there) {
    auto name = read_restore_marker(files, temp / kRestoreMarkerName);
    if (!name) return;
    pending = *name;
  }
  // Rollback folders hold the data a finished restore replaced. While a restore is pending or a swap journal
  // names one, they may hold the only copy of the user's data and stay.
  auto journal_there = exists(files, temp / kRestoreSwapJournalName);
  if (!journal_there) return;
  const bool rollbacks_done = !*marker_there && !*journal_there;
  auto names = files.readdir(temp);
  if (!names) return;
  for (const auto& name : *names) {
    bool staged = name.starts_with(kRestoreStagePrefix) && !(pending && name == *pending);
    bool rolled_back = rollbacks_done && is_temp_name(name, kRestoreRollbackPrefix);
    // A swap journal's write that a crash cut short never became the journal.
    bool half_written_journal = name.starts_with("restore-swap.") && name.ends_with(".tmp");
    if (staged || rolled_back || half_written_journal) (void)remove_tree(files, temp / name);
  }
}

}  // namespace taliven
