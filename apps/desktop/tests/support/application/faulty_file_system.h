// The file system's stand-in for tests and the serve harness: wraps another file system, counts its calls,
// fails the k-th with a chosen errno or ends the process with SIGKILL at the k-th call or at a named step, or
// stops it there (SIGSTOP) for a test to look at the moment and resume it with SIGCONT.
// The interface and the real implementation are in application/file_system.h.
//
//   auto plan = parse_fault_plan("kill-step:backup.manifest");
//   state.file_system = std::make_shared<FaultyFileSystem>(make_posix_file_system(), *plan);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/file_system.h"

namespace taliven {

// What the stand-in does; calls are counted from 1 across every method but step().
struct FaultPlan {
  // fail_from_call: that call and every later one fail, as if the process had ended there.
  // stop_at_step: the process stops itself the first time it reaches the step, once.
  enum class Action { none, fail_call, fail_from_call, kill_at_call, kill_at_step, stop_at_step };
  Action action = Action::none;
  std::uint64_t call = 0;  // fail_call, fail_from_call, kill_at_call
  FsError error = 5;       // fail_call: EIO unless given
  std::string step;        // kill_at_step, stop_at_step
};

// "fail:K[:ERRNO]", "fail-from:K", "kill:K", "kill-step:NAME" or "stop-step:NAME[|NAME]..." (each named step
// stops the process the first time it gets there); none for any other text.
std::optional<FaultPlan> parse_fault_plan(std::string_view text);

class FaultyFileSystem final : public FileSystem {
 public:
  FaultyFileSystem(std::shared_ptr<FileSystem> inner, FaultPlan plan) : inner_(std::move(inner)), plan_(std::move(plan)) {}

  FsResult<FsHandle> open(const std::filesystem::path& path, int flags, mode_t mode,
                          std::optional<int> dir) override;
  FsResult<std::size_t> read(int fd, char* buffer, std::size_t size) override;
  FsResult<void> write(int fd, const char* data, std::size_t size) override;
  FsResult<void> fsync(int fd) override;
  FsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                        std::optional<int> from_dir, std::optional<int> to_dir) override;
  FsResult<void> mkdir(const std::filesystem::path& path) override;
  FsResult<void> remove(const std::filesystem::path& path) override;
  FsResult<std::vector<std::string>> readdir(const std::filesystem::path& folder, std::optional<int> dir) override;
  FsResult<FileInfo> lstat(const std::filesystem::path& path, bool follow, std::optional<int> dir) override;
  FsResult<FileInfo> fstat(int fd) override;
  FsResult<std::filesystem::path> canonical(const std::filesystem::path& path) override;
  void step(std::string_view name) override;

  // Calls made so far.
  std::uint64_t calls() const { return calls_; }
  void set_plan(FaultPlan plan) {
    plan_ = std::move(plan);
    calls_ = 0;
  }

 private:
  // The errno to answer for this call, after counting it; kills the process when the plan says so.
  std::optional<FsError> next_call();

  std::shared_ptr<FileSystem> inner_;
  FaultPlan plan_;
  std::uint64_t calls_ = 0;
  std::atomic<std::uint64_t> stopped_{0};  // stop_at_step: one bit per named step that has stopped once
};

}  // namespace taliven
