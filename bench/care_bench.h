// What the data-care benchmarks share: a throw-away data root with a migrated database and the shared state
// over it, and the best time of a few runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "application/app_state.h"
#include "application/ids.h"
#include "infrastructure/database/database.h"

namespace taliven::bench {

class BenchDataRoot {
 public:
  // A new folder under the system's temporary folder; name tells the benchmarks' folders apart.
  explicit BenchDataRoot(const std::string& name)
      : folder_(std::filesystem::temp_directory_path() / ("taliven-" + name + "-bench-" + new_uuid_v4())),
        root_(folder_ / "TalivenData") {
    std::filesystem::create_directories(root_);
    auto db = open_database(root_ / "taliven.sqlite3");
    if (!db) std::abort();
    state_ = std::make_unique<AppState>(root_, std::make_shared<Database>(std::move(*db)));
  }
  ~BenchDataRoot() { std::filesystem::remove_all(folder_); }
  BenchDataRoot(const BenchDataRoot&) = delete;
  BenchDataRoot& operator=(const BenchDataRoot&) = delete;

  const std::filesystem::path& folder() const { return folder_; }  // beside the data root: room for copies
  const std::filesystem::path& root() const { return root_; }
  AppState& state() { return *state_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path root_;
  std::unique_ptr<AppState> state_;
};

// The shortest wall time of runs calls, in seconds.
template <typename F>
double best_of(int runs, F&& run) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace taliven::bench
