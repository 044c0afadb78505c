// ggml's backend registry as recognition uses it: the CPU modules loaded once from the program's own folder,
// and the GPU decision (a "Vulkan" registration with a device present, or the Vulkan module beside the
// program registered now when it reports one). whisper.cpp's own log lines below warnings are dropped.
#include <ggml-backend.h>
#include <ggml.h>
#include <whisper.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "application/ascii_case.h"
#include "infrastructure/whisper/whisper.h"

namespace taliven {

namespace {

// File name of the Vulkan backend module that ggml builds.
constexpr const char* kVulkanModuleName = "libggml-vulkan.so";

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

}  // namespace

void whisper_load_backends() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(quiet_log, nullptr);
    ggml_log_set(quiet_log, nullptr);
    const auto folder = program_folder();
    if (folder.empty()) return;
    ggml_backend_load_all_from_path(folder.c_str());
    // A Vulkan module without a device would send every context to the GPU path and run it on the CPU there.
    for (std::size_t i = 0; i < ggml_backend_reg_count(); ++i) {
      ggml_backend_reg_t reg = ggml_backend_reg_get(i);
      const char* name = ggml_backend_reg_name(reg);
      if (name != nullptr && equals_ignoring_ascii_case(name, "Vulkan") && ggml_backend_reg_dev_count(reg) == 0) {
        ggml_backend_unload(reg);
        break;
      }
    }
  });
}

bool whisper_gpu_backend_available() {
  std::lock_guard lock(gpu_mutex());
  if (registry_holds_vulkan()) return true;
  const auto module = program_folder() / kVulkanModuleName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(module, ec)) return false;
  ggml_backend_reg_t reg = ggml_backend_load(module.c_str());
  if (reg == nullptr) return false;
  if (ggml_backend_reg_dev_count(reg) == 0) {
    ggml_backend_unload(reg);
    return false;
  }
  return registry_holds_vulkan();
}

}  // namespace taliven
