// taliven-vulkan-probe: loads ggml's Vulkan backend module from this program's own folder and prints one line
// per device the backend would use (its description), then exits. Recognition runs it as a short-lived child:
// creating a Vulkan instance maps every installed driver into the process, memory that a process recognising
// on the CPU would otherwise carry for nothing. Exit status 0 with the list (possibly empty), 1 when the
// module is missing or refuses to load. The source ends in .cc so the core's glob leaves it out.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

void drop_log(ggml_log_level, const char*, void*) {}

}  // namespace

int main() {
  ggml_log_set(drop_log, nullptr);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 1;
  const auto module = exe.parent_path() / "libggml-vulkan.so";
  if (!std::filesystem::is_regular_file(module, ec)) return 1;
  ggml_backend_reg_t reg = nullptr;
  try {  // the backend throws on a device index it does not have
    reg = ggml_backend_load(module.c_str());
  } catch (...) {
    return 1;
  }
  if (reg == nullptr) return 1;
  for (std::size_t i = 0; i < ggml_backend_reg_dev_count(reg); ++i) {
    const char* description = ggml_backend_dev_description(ggml_backend_reg_dev_get(reg, i));
    std::printf("%s\n", description != nullptr && *description != '\0' ? description : "Vulkan device");
  }
  // Straight out: a driver's own teardown has nothing to give the parent and may fail on its way.
  std::_Exit(std::fflush(stdout) == 0 ? 0 : 1);
}
