// Loading a module that stands beside the program: dlopen from the program's own folder and its one entry point
// called; every failure is told on stderr and answered as none.
#include "platform/shell/program_module.h"

#include <dlfcn.h>

#include <cstdio>

#include "platform/shell/program_folder.h"

namespace taliven {

const void* load_program_module(const char* file_name, const char* entry) {
  auto folder = program_folder();
  if (!folder) {
    std::fprintf(stderr, "Taliven: cannot find its own folder to load %s.\n", file_name);
    return nullptr;
  }
  const auto module = *folder / file_name;
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "Taliven: cannot load %s (%s).\n", file_name, dlerror());
    return nullptr;
  }
  using Entry = const void* (*)();
  auto function = reinterpret_cast<Entry>(dlsym(handle, entry));
  if (function == nullptr) {
    std::fprintf(stderr, "Taliven: %s has no entry point.\n", module.c_str());
    return nullptr;
  }
  return function();
}

}  // namespace taliven
