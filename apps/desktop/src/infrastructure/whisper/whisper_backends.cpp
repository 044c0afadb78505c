// ggml's backend registry as recognition uses it: the CPU modules loaded once from the program's own folder,
// and the GPU decision (a "Vulkan" registration present, or the Vulkan module beside the program registered
// now when a short-lived probe child finds it a device). The module is never loaded here on a guess: making
// its Vulkan instance maps every installed driver into the process for good, so a process that recognises on
// the CPU would carry them for nothing. whisper.cpp's own log lines below warnings are dropped.
#include <ggml-backend.h>
#include <ggml.h>
#include <poll.h>
#include <unistd.h>
#include <whisper.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "application/ascii_case.h"
#include "infrastructure/stt/child_process.h"
#include "infrastructure/whisper/whisper.h"

// Added to ggml by third_party/whisper.cpp/patches: the best module of one backend from a folder.
extern "C" ggml_backend_reg_t ggml_backend_load_best_from_path(const char* name, const char* dir_path);

namespace taliven {

namespace {

// File name of the Vulkan backend module that ggml builds, and of the program that asks it for devices.
constexpr const char* kVulkanModuleName = "libggml-vulkan.so";
constexpr const char* kVulkanProbeName = "taliven-vulkan-probe";
// Ends a probe whose driver hangs; a healthy one answers in well under a second.
constexpr auto kProbeDeadline = std::chrono::seconds(60);
// More output than any list of devices: the probe is not ours to trust with memory.
constexpr std::size_t kProbeOutputLimit = 64 * 1024;

std::filesystem::path program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

bool registry_holds_vulkan() {
  for (std::size_t i = 0; i < ggml_backend_reg_count(); ++i) {
    const char* name = ggml_backend_reg_name(ggml_backend_reg_get(i));
    if (name != nullptr && equals_ignoring_ascii_case(name, "Vulkan")) return true;
  }
  return false;
}

void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

std::mutex& gpu_mutex() {
  static std::mutex m;
  return m;
}

// The probe's answer for this process, asked at the first GPU decision.
std::optional<std::vector<std::string>>& cached_devices() {
  static std::optional<std::vector<std::string>> devices;
  return devices;
}

}  // namespace

void whisper_load_backends() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(quiet_log, nullptr);
    ggml_log_set(quiet_log, nullptr);
    const auto folder = program_folder();
    if (folder.empty()) return;
    // The CPU alone: the Vulkan module waits for the GPU decision.
    ggml_backend_load_best_from_path("cpu", folder.c_str());
  });
}

std::vector<std::string> probe_whisper_vulkan_devices() {
  const auto folder = program_folder();
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_regular_file(folder / kVulkanModuleName, ec)) return {};
  auto child = ChildProcess::start(ProcessCommand{folder / kVulkanProbeName, {}, {}});
  if (!child) return {};
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + kProbeDeadline;
  char buffer[4096];
  for (;;) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output.size() > kProbeOutputLimit) {
      child->terminate();
      return {};
    }
    pollfd fd{child->output(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline check above ends it
    const ssize_t n = ::read(child->output(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  // A probe that crashed (a driver fault) or failed says nothing usable: the CPU it is.
  if (child->wait() != 0) return {};
  std::vector<std::string> devices;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    if (end > start) devices.emplace_back(output, start, end - start);
    start = end + 1;
  }
  return devices;
}

bool whisper_gpu_backend_available() {
  std::lock_guard lock(gpu_mutex());
  if (registry_holds_vulkan()) return true;
  if (!cached_devices()) cached_devices() = probe_whisper_vulkan_devices();
  if (cached_devices()->empty()) return false;
  ggml_backend_reg_t reg = nullptr;
  try {  // the backend throws on a device index it does not have
    reg = ggml_backend_load((program_folder() / kVulkanModuleName).c_str());
  } catch (...) {
    return false;
  }
  if (reg == nullptr) return false;
  if (ggml_backend_reg_dev_count(reg) == 0) {
    ggml_backend_unload(reg);
    return false;
  }
  return registry_holds_vulkan();
}

}  // namespace taliven
