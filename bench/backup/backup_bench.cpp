// create_backup of a data root of 1 GiB (1,024 files of 1 MiB in 60 projects and the recovery folder, and the
// database) against `cp -a` of the same folders plus `sha256sum` of every copied file, in one run; prints the
// best of three of each and their ratio (goal: at most 1.3); and the anchor with the copies flushed to the disk
// (`sync FILE...`), as create_backup flushes its copies. `backup_bench KIB` makes every file that many KiB instead
// of 1 MiB (`backup_bench 4` only shows that every step runs).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../care_bench.h"
#include "care/backup.h"

namespace fs = std::filesystem;
using namespace taliven;

namespace {

constexpr int kProjects = 60;
constexpr int kFilesPerFolder = 16;
constexpr std::size_t kFileKib = 1024;
constexpr int kRuns = 3;

void make_file(const fs::path& file, const std::string& bytes) {
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// 60 projects with 15 generated files each and one recording, 64 recovery files: 1,024 MiB.
void fill(const fs::path& root, std::size_t file_bytes) {
  std::mt19937_64 random(7);
  std::string bytes(file_bytes, '\0');
  int made = 0;
  auto next_bytes = [&] {
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      std::uint64_t v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    return bytes;
  };
  for (int p = 0; p < kProjects; ++p) {
    fs::path project = root / "projects" / ("p" + std::to_string(p));
    fs::create_directories(project / "generated");
    fs::create_directories(project / "recordings");
    for (int f = 0; f + 1 < kFilesPerFolder; ++f, ++made) {
      make_file(project / "generated" / ("a" + std::to_string(f) + ".wav"), next_bytes());
    }
    make_file(project / "recordings" / "r.wav", next_bytes());
    ++made;
  }
  fs::create_directories(root / "recovery");
  for (int f = 0; f < 64; ++f, ++made) make_file(root / "recovery" / ("c" + std::to_string(f)), next_bytes());
  std::printf("data root: %d files of %zu bytes and the database\n", made, file_bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t file_kib = argc > 1 ? std::max<std::size_t>(std::strtoull(argv[1], nullptr, 10), 1) : kFileKib;
  bench::BenchDataRoot data("backup");
  const fs::path& root = data.root();
  AppState& state = data.state();
  fs::create_directories(root / "backups");
  fill(root, file_kib << 10);

  double backup = bench::best_of(kRuns, [&] {
    auto made = create_backup(state);
    if (!made) std::abort();
    fs::remove_all(*made);
  });
  const fs::path copy = data.folder() / "copy";
  const std::string copy_and_hash = "mkdir '" + copy.string() + "' && cp -a '" + (root / "projects").string() + "' '" +
                                    (root / "recovery").string() + "' '" + (root / "taliven.sqlite3").string() + "' '" +
                                    copy.string() + "' && find '" + copy.string() + "' -type f -exec sha256sum {} + > /dev/null";
  const std::string remove_copy = " && rm -rf '" + copy.string() + "'";
  double anchor = bench::best_of(kRuns, [&] {
    if (std::system((copy_and_hash + remove_copy).c_str()) != 0) std::abort();
  });
  // The same with every copied file flushed to the disk, as the backup's copies are.
  const std::string flush_copy = " && find '" + copy.string() + "' -type f -exec sync {} +";
  double flushed = bench::best_of(kRuns, [&] {
    if (std::system((copy_and_hash + flush_copy + remove_copy).c_str()) != 0) std::abort();
  });
  std::printf("create_backup:                 %.3f s\ncp -a + sha256sum:             %.3f s\n"
              "cp -a + sha256sum + sync:      %.3f s\nratio:                         %.2f (goal <= 1.3)\n"
              "ratio to the flushed copy:     %.2f\n",
              backup, anchor, flushed, backup / anchor, backup / flushed);
  return 0;
}
