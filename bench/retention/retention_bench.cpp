// preview_retention over a data root of 100000 files (logs, cache and the three folders of 100 projects, half
// of them expired) against `find DIR -type f -printf '%T@ %s\n'` over the same folder, in one run; prints the
// best of five of each and their ratio (goal: at most 2).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "../care_bench.h"
#include "care/retention.h"

namespace fs = std::filesystem;
using namespace taliven;

namespace {

constexpr int kFiles = 99000;  // with the folders, just under the scan's limit of 100000 entries (the default)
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

void fill(const fs::path& root, int files = kFiles) {
  std::vector<fs::path> folders{root / "logs", root / "cache"};
  for (int p = 0; p < kProjects; ++p) {
    for (const char* sub : {"recordings", "recovery", "generated"}) {
      folders.push_back(root / "projects" / ("p" + std::to_string(p)) / sub);
    }
  }
  for (const auto& f : folders) fs::create_directories(f);
  const std::int64_t old = now_ms() - 400LL * 86400000;
  for (int i = 0; i < files; ++i) {
    make_file(folders[i % folders.size()] / ("f" + std::to_string(i)), i % 2 ? old : now_ms());
  }
}

// One preview over the data root in folder, as a process of its own (for a whole-process comparison with find).
int scan_once(const fs::path& root) {
  auto db = open_database(root / "taliven.sqlite3");
  if (!db) return 1;
  AppState state(root, std::make_shared<Database>(std::move(*db)));
  auto preview = preview_retention(state);
  if (!preview) return 1;
  std::printf("%llu expired\n", static_cast<unsigned long long>(preview->preview.total_items));
  return 0;
}

}  // namespace

// retention_bench [FILES]         fill a temporary data root (99,000 files), time both in this process, print the
//                                 ratio; `retention_bench 500` only shows that both run
// retention_bench fill DIR        fill DIR as a data root and keep it
// retention_bench scan DIR        one preview over the data root DIR
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "fill") {
    fs::create_directories(argv[2]);
    auto db = open_database(fs::path(argv[2]) / "taliven.sqlite3");
    if (!db) return 1;
    fill(argv[2]);
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "scan") return scan_once(argv[2]);

  bench::BenchDataRoot data("retention");
  const fs::path& root = data.root();
  AppState& state = data.state();
  fill(root, argc == 2 ? std::max(std::atoi(argv[1]), 1) : kFiles);

  std::uint64_t found = 0;
  double scan = bench::best_of(kRuns, [&] {
    auto preview = preview_retention(state);
    if (!preview) std::abort();
    found = preview->preview.total_items;
    // Each preview is kept for its apply; a benchmark never applies.
    state.retention_previews.lock("bench").value()->clear();
  });
  std::string command = "find '" + root.string() + "' -type f -printf '%T@ %s\\n' > /dev/null";
  double anchor = bench::best_of(kRuns, [&] {
    if (std::system(command.c_str()) != 0) std::abort();
  });
  std::printf("preview_retention: %.3f s (%llu expired)\nfind -printf:      %.3f s\nratio:             %.2f (goal <= 2)\n",
              scan, static_cast<unsigned long long>(found), anchor, scan / anchor);
  return 0;
}
