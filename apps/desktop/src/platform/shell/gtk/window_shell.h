// The window front end of the shell layer: GTK 3 and WebKitGTK 4.1. One window "main" shows the embedded
// page from the "taliven" scheme with the context's security policy, a user script gives the page its
// bridge object (commands through a script message handler with replies, events by script evaluation), a
// loopback HTTP origin of the window's own serves the asset protocol, and dialogs and links are native.
//
//   if (!window_display_available(argc, argv)) { ...point at --serve...; }
//   AppContext context = build_app_context_on_thread();
//   return run_window_app(context, runtime, invoke_handler_entry, setup_app, end_app);
#pragma once

#include <functional>
#include <memory>

#include "platform/shell/app_context.h"
#include "platform/shell/serve_shell.h"
#include "platform/shell/shell.h"

namespace taliven {

class Runtime;

// What only a test build of the program passes in; the release program passes nothing.
struct WindowSeams {
  // Lets WebKitWebDriver drive the window (automation allowed, the view controlled by automation).
  bool automation = false;
  // Wraps the command handler, given the shell.
  std::function<InvokeHandler(InvokeHandler inner, Shell& shell)> wrap_handler;
  // The dialogs every call gets (scripted answers); none: the desktop's own.
  std::shared_ptr<Dialogs> dialogs;
};

// Sets the program name and opens the display; false when there is none.
bool window_display_available(int& argc, char**& argv);

// Builds the window from the context, runs the setup step on the event-loop thread, loads the page and
// runs the event loop until the window closes (by the window manager, or SIGTERM, SIGINT or SIGHUP). Then
// dialogs still asked answer as cancelled and the end step runs on this thread before the answer 0. A failed
// setup writes its line and ends the process; a window that cannot be built answers 1 after "Taliven failed
// to start.".
int run_window_app(const AppContext& context, Runtime& runtime, InvokeHandler handler, SetupStep setup,
                   EndStep end, const WindowSeams& seams = {});

}  // namespace taliven
