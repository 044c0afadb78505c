// preview_retention over a data root of 100000 files (logs, cache and the three folders of 100 projects, half
// of them expired) against `find DIR -type f -printf '%T@ %s\n'` over the same folder, in one run; prints the
// best of five of each and their ratio (goal: at most 2).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "application/app_state.h"
#include "application/ids.h"
#include "infrastructure/database/database.h"
#include "ipc/care/retention.h"

namespace fs = std::filesystem;
using namespace taliven;

namespace {

constexpr int kFiles = 99000;  // with the folders, just under the scan's limit of 100000 entries
constexpr int kProjects = 100;
constexpr int kRuns = 5;

void make_file(const fs::path& file, std::int64_t ms) {
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  if (::write(fd, "data", 4) != 4) std::abort();
  timespec times[2] = {{ms / 1000, 0}, {ms / 1000, 0}};
  ::futimens(fd, times);
  ::close(fd);
}

void fill(const fs::path& root) {
  std::vector<fs::path> folders{root / "logs", root / "cache"};
  for (int p = 0; p < kProjects; ++p) {
    for (const char* sub : {"recordings", "recovery", "generated"}) {
      folders.push_back(root / "projects" / ("p" + std::to_string(p)) / sub);
    }
  }
  for (const auto& f : folders) fs::create_directories(f);
  const std::int64_t old = now_ms() - 400LL * 86400000;
  for (int i = 0; i < kFiles; ++i) {
    make_file(folders[i % folders.size()] / ("f" + std::to_string(i)), i % 2 ? old : now_ms());
  }
}

template <typename F>
double best_of(F&& run) {
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  fs::path folder = fs::temp_directory_path() / ("taliven-retention-bench-" + new_uuid_v4());
  fs::path root = folder / "TalivenData";
  fs::create_directories(root);
  auto db = open_database(root / "taliven.sqlite3");
  if (!db) return 1;
  AppState state(root, std::make_shared<Database>(std::move(*db)));
  fill(root);

  std::uint64_t found = 0;
  double scan = best_of([&] {
    auto preview = preview_retention(state);
    if (!preview) std::abort();
    found = preview->preview.total_items;
    // Each preview is kept for its apply; a benchmark never applies.
    state.retention_previews.lock("bench").value()->clear();
  });
  std::string command = "find '" + root.string() + "' -type f -printf '%T@ %s\\n' > /dev/null";
  double anchor = best_of([&] {
    if (std::system(command.c_str()) != 0) std::abort();
  });
  std::printf("preview_retention: %.3f s (%llu expired)\nfind -printf:      %.3f s\nratio:             %.2f (goal <= 2)\n",
              scan, static_cast<unsigned long long>(found), anchor, scan / anchor);
  fs::remove_all(folder);
  return 0;
}
