// The test stand-in of the file system: counts every call, answers a chosen errno at the k-th one, or ends
// the process with SIGKILL at the k-th call or at a named step, so tests see what a crash there leaves, or
// stops it at a named step, so tests see what another process does at that moment.
#include <signal.h>
#include <unistd.h>

#include <charconv>

#include "support/application/faulty_file_system.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

[[noreturn]] void kill_self() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

}  // namespace

std::optional<FaultPlan> parse_fault_plan(std::string_view text) {
  FaultPlan plan;
  if (text.starts_with("kill-step:") && text.size() > 10) {
    plan.action = FaultPlan::Action::kill_at_step;
    plan.step = std::string(text.substr(10));
    return plan;
  }
  if (text.starts_with("stop-step:") && text.size() > 10) {
    plan.action = FaultPlan::Action::stop_at_step;
    plan.step = std::string(text.substr(10));
    return plan;
  }
  if (text.starts_with("fail-from:")) {
    auto k = parse_number(text.substr(10));
    if (!k || *k == 0) return std::nullopt;
    plan.action = FaultPlan::Action::fail_from_call;
    plan.call = *k;
    return plan;
  }
  if (text.starts_with("kill:")) {
    auto k = parse_number(text.substr(5));
    if (!k || *k == 0) return std::nullopt;
    plan.action = FaultPlan::Action::kill_at_call;
    plan.call = *k;
    return plan;
  }
  if (text.starts_with("fail:")) {
    std::string_view rest = text.substr(5);
    std::size_t colon = rest.find(':');
    auto k = parse_number(rest.substr(0, colon));
    if (!k || *k == 0) return std::nullopt;
    plan.action = FaultPlan::Action::fail_call;
    plan.call = *k;
    if (colon != std::string_view::npos) {
      auto error = parse_number(rest.substr(colon + 1));
      if (!error || *error == 0 || *error > 4095) return std::nullopt;
      plan.error = static_cast<FsError>(*error);
    }
    return plan;
  }
  return std::nullopt;
}

std::optional<FsError> FaultyFileSystem::next_call() {
  ++calls_;
  if (plan_.action == FaultPlan::Action::fail_from_call && calls_ >= plan_.call) return plan_.error;
  if (calls_ != plan_.call) return std::nullopt;
  if (plan_.action == FaultPlan::Action::kill_at_call) kill_self();
  if (plan_.action == FaultPlan::Action::fail_call) return plan_.error;
  return std::nullopt;
}

void FaultyFileSystem::step(std::string_view name) {
  if (plan_.action == FaultPlan::Action::kill_at_step && name == plan_.step) kill_self();
  if (plan_.action != FaultPlan::Action::stop_at_step) return;
  // "A|B": each named step stops the process the first time it gets there.
  std::string_view rest = plan_.step;
  for (std::uint64_t bit = 1; bit != 0 && !rest.empty(); bit <<= 1) {
    const std::size_t bar = rest.find('|');
    if (rest.substr(0, bar) == name) {
      if ((stopped_.fetch_or(bit) & bit) == 0) ::raise(SIGSTOP);
      return;
    }
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  }
}

FsResult<FsHandle> FaultyFileSystem::open(const fs::path& path, int flags, mode_t mode, std::optional<int> dir) {
  if (auto error = next_call()) return std::unexpected(*error);
  return inner_->open(path, flags, mode, dir);
}
FsResult<std::size_t> FaultyFileSystem::read(int fd, char* buffer, std::size_t size) {
  if (auto error = next_call()) return std::unexpected(*error);
  return inner_->read(fd, buffer, size);
}
FsResult<void> FaultyFileSystem::write(int fd, const char* data, std::size_t size) {
  if (auto error = next_call()) return std::unexpected(*error);
  return inner_->write(fd, data, size);
}
FsResult<void> FaultyFileSystem::fsync(int fd) {
  if (auto error = next_call()) return std::unexpected(*error);
  return inner_->fsync(fd);
}
FsResult<void> FaultyFileSystem::rename(const fs::path& from, const fs::path& to, std::optional<int> from_dir,
                                        std::optional<int> to_dir) {
  if (auto error = next_call()) return std::unexpected(*error);
  return inner_->rename(from, to, from_dir, to_dir);
}
FsResult<void> FaultyFileSystem::mkdir(const fs::path& path) {
  if (auto error = next_call()) return std::unexpected(*error);
  return inner_->mkdir(path);
}
FsResult<void> FaultyFileSystem::remove(const fs::path& path) {
  if (auto error = next_call()) return std::unexpected(*error);
  return inner_->remove(path);
}
FsResult<std::vector<std::string>> FaultyFileSystem::readdir(const fs::path& folder, std::optional<int> dir) {
  if (auto error = next_call()) return std::unexpected(*error);
  return inner_->readdir(folder, dir);
}
FsResult<FileInfo> FaultyFileSystem::lstat(const fs::path& path, bool follow, std::optional<int> dir) {
  if (auto error = next_call()) return std::unexpected(*error);
  return inner_->lstat(path, follow, dir);
}
FsResult<FileInfo> FaultyFileSystem::fstat(int fd) {
  if (auto error = next_call()) return std::unexpected(*error);
  return inner_->fstat(fd);
}
FsResult<fs::path> FaultyFileSystem::canonical(const fs::path& path) {
  if (auto error = next_call()) return std::unexpected(*error);
  return inner_->canonical(path);
}

}  // namespace taliven
