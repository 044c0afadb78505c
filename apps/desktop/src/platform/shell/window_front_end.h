// The window front end (GTK and WebKitGTK) is a module of its own, "taliven-window.so" beside the program,
// loaded only when a window opens: serve mode never maps GTK or WebKit, and its start pays for neither.
//
//   const WindowFrontEnd* window = load_window_front_end();   // none: the reason is on stderr
//   if (window == nullptr || !window->display_available(argc, argv)) { ...point at --serve...; }
//   return window->run(context, runtime, invoke_handler_entry, setup_app, end_app, {});
#pragma once

#include "platform/shell/gtk/window_shell.h"

namespace taliven {

// The module's entry points; see window_shell.h for what each does.
struct WindowFrontEnd {
  bool (*display_available)(int& argc, char**& argv);
  int (*run)(const AppContext& context, Runtime& runtime, InvokeHandler handler, SetupStep setup, EndStep end,
             const WindowSeams& seams);
};

// The module's file name; it stands in the running program's own folder.
inline constexpr const char* kWindowModuleName = "taliven-window.so";
// The one symbol the module exports, a function answering its WindowFrontEnd.
inline constexpr const char* kWindowModuleEntry = "taliven_window_front_end";

// Loads the module beside the running program once; none when it cannot be loaded, with the loader's reason
// written to stderr.
const WindowFrontEnd* load_window_front_end();

}  // namespace taliven
