// Loading the window module once, when the first window opens.
#include "platform/shell/window_front_end.h"

#include <mutex>

#include "platform/shell/program_module.h"

namespace taliven {

const WindowFrontEnd* load_window_front_end() {
  static std::once_flag once;
  static const WindowFrontEnd* front_end = nullptr;
  // Kept for the life of the process: GTK and WebKit cannot be unloaded.
  std::call_once(once, [] {
    front_end = static_cast<const WindowFrontEnd*>(load_program_module(kWindowModuleName, kWindowModuleEntry));
  });
  return front_end;
}

}  // namespace taliven
