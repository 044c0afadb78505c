// The taliven program: the Vulkan loader rule, the front end (the window, loaded from its module only when it
// opens, or serve mode with --serve), the application context and the hand-over to the shell's event loop,
// which runs the setup step first.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "application/paths.h"
#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "lib/app_end.h"
#include "lib/commands.h"
#include "lib/serve_program.h"
#include "lib/startup.h"
#include "platform/shell/window_front_end.h"

namespace {

struct Options {
  bool serve = false;
  std::uint16_t port = 0;
};

void print_usage() {
  std::fputs("usage: taliven [--serve [--port N]]\n", stderr);
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--serve") {
      options.serve = true;
    } else if (arg == "--port" && i + 1 < argc) {
      auto port = taliven::parse_serve_port(argv[++i]);
      if (!port) return false;
      options.port = *port;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  taliven::disable_implicit_vulkan_layers();
  taliven::make_new_files_private();

  Options options;
  if (!parse_options(argc, argv, options)) {
    print_usage();
    return 2;
  }
  if (!options.serve) {
    const taliven::WindowFrontEnd* window = taliven::load_window_front_end();
    if (window == nullptr) return 1;
    if (!window->display_available(argc, argv)) {
      std::fputs("Taliven: no display is available for its window; run `taliven --serve` and open the address "
                 "it prints in a browser.\n", stderr);
      return 1;
    }
    taliven::AppContext context = taliven::build_app_context_on_thread();
    taliven::Runtime runtime;
    return window->run(context, runtime, taliven::invoke_handler_entry, taliven::setup_app, taliven::end_app, {});
  }

  taliven::ServeProgramOptions serve;
  serve.port = options.port;
  serve.setup = taliven::setup_app;
  return taliven::run_serve_program(std::move(serve));
}
