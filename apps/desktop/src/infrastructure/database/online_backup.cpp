// The consistent copy of the live database that a backup takes while the program runs. A plain file copy
// could tear when a checkpoint or a job's write lands during it; SQLite's online backup copies pages under a
// read lock and restarts by itself when another connection changes the source, while changes made through
// the same connection are carried into the copy as they happen.
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "infrastructure/database/database.h"

namespace taliven {

namespace {

// Pages copied per step: 4 MiB at the default page size, so the lock is never held for long.
constexpr int kPagesPerStep = 1024;
// A locked or busy source is asked again after this pause.
constexpr auto kBusyPause = std::chrono::milliseconds(5);

struct BackupHandle {
  sqlite3_backup* handle = nullptr;
  ~BackupHandle() {
    if (handle != nullptr) sqlite3_backup_finish(handle);
  }
};

}  // namespace

Result<std::int64_t> copy_database_online(Database& database, const std::filesystem::path& target,
                                          const std::function<void()>& between_steps) {
  auto copy = open_connection(target.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
  if (!copy) return fail(copy.error());
  // A half-made copy is thrown away with its folder, so the copy needs no journal of its own.
  if (auto ok = copy->execute_batch("PRAGMA journal_mode=OFF;"); !ok) return fail(ok.error());

  BackupHandle backup;
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    backup.handle = sqlite3_backup_init(copy->handle(), "main", (*lock)->handle(), "main");
    if (backup.handle == nullptr) return fail(database_error());
  }
  for (;;) {
    int rc;
    {
      auto lock = lock_database(database);
      if (!lock) return fail(lock.error());
      rc = sqlite3_backup_step(backup.handle, kPagesPerStep);
    }
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      std::this_thread::sleep_for(kBusyPause);
    } else if (rc != SQLITE_OK && rc != SQLITE_DONE) {
      return fail(database_error());
    }
    if (between_steps) between_steps();
    if (rc == SQLITE_DONE) break;
  }
  {
    auto lock = lock_database(database);
    if (!lock) return fail(lock.error());
    int rc = sqlite3_backup_finish(backup.handle);
    backup.handle = nullptr;
    if (rc != SQLITE_OK) return fail(database_error());
  }
  // The pages came with the source's write-ahead-log mode; the copy becomes a plain file that needs no
  // "-wal" beside it.
  if (auto ok = copy->execute_batch("PRAGMA journal_mode=DELETE;"); !ok) return fail(ok.error());
  auto version = copy->query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  if (!version) return fail(version.error());
  auto row = version->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(database_error());
  return version->row().i64(0);
}

}  // namespace taliven
