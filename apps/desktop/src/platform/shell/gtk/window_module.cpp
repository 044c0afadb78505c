// The window module's one exported entry point (see platform/shell/window_front_end.h).
#include "platform/shell/gtk/window_shell.h"
#include "platform/shell/window_front_end.h"

namespace {

// Context, runtime and seams are passed on as references, so the caller keeps them alive until
// this returns.
int run_window(const taliven::AppContext& context, taliven::Runtime& runtime, taliven::InvokeHandler handler,
               taliven::SetupStep setup, taliven::EndStep end, const taliven::WindowSeams& seams) {
  return taliven::run_window_app(context, runtime, std::move(handler), std::move(setup), std::move(end), seams);
}

constexpr taliven::WindowFrontEnd kFrontEnd{taliven::window_display_available, run_window};

}  // namespace

// Unmangled and exported even under hidden visibility, so it can be found by name; the table is
// static, never freed.
extern "C" __attribute__((visibility("default"))) const taliven::WindowFrontEnd* taliven_window_front_end() {
  return &kFrontEnd;
}
