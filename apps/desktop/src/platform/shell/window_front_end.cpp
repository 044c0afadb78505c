// Loading the window module from the running program's own folder (never from a search path, so no other
// file can stand in for it). The module's references to the core resolve against the program itself, which
// exports its symbols, so both share one copy of every part of the core.
#include "platform/shell/window_front_end.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace taliven {

namespace {

const WindowFrontEnd* load_once() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "Taliven: cannot find its own folder to load %s.\n", kWindowModuleName);
    return nullptr;
  }
  const std::filesystem::path module = program.parent_path() / kWindowModuleName;
  // Kept for the life of the process: GTK and WebKit cannot be unloaded.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "Taliven: cannot load its window (%s).\n", dlerror());
    return nullptr;
  }
  using Entry = const WindowFrontEnd* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kWindowModuleEntry));
  if (entry == nullptr) {
    std::fprintf(stderr, "Taliven: %s has no entry point.\n", module.c_str());
    return nullptr;
  }
  return entry();
}

}  // namespace

const WindowFrontEnd* load_window_front_end() {
  static std::once_flag once;
  static const WindowFrontEnd* front_end = nullptr;
  std::call_once(once, [] { front_end = load_once(); });
  return front_end;
}

}  // namespace taliven
