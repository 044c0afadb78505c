// The taliven program: the Vulkan loader rule, the front end (the window, or serve mode with --serve), the
// application context and the hand-over to the shell's event loop, which runs the setup step first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "application/paths.h"
#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "lib/startup.h"
#include "platform/shell/embedded_assets.h"
#include "platform/shell/gtk/window_shell.h"
#include "platform/shell/serve_shell.h"

namespace {

struct Options {
  bool serve = false;
  int port = 0;
  const char* dialog_answers = nullptr;
};

void print_usage() {
  std::fputs("usage: taliven [--serve [--port N] [--dialog-answers FILE]]\n", stderr);
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--serve") {
      options.serve = true;
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || port < 0 || port > 65535) return false;
      options.port = static_cast<int>(port);
    } else if (arg == "--dialog-answers" && i + 1 < argc) {
      options.dialog_answers = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

int failed_to_start() {
  std::fputs("Taliven failed to start.\n", stderr);
  return 1;  // a front end that cannot be built is a failure, never success
}

}  // namespace

int main(int argc, char** argv) {
  taliven::disable_implicit_vulkan_layers();

  Options options;
  if (!parse_options(argc, argv, options)) {
    print_usage();
    return 2;
  }
  if (!options.serve) {
    if (!taliven::window_display_available(argc, argv)) {
      std::fputs("Taliven: no display is available for its window; run `taliven --serve` and open the address "
                 "it prints in a browser.\n", stderr);
      return 1;
    }
    taliven::AppContext context = taliven::build_app_context_on_thread();
    taliven::Runtime runtime;
    return taliven::run_window_app(context, runtime, taliven::invoke_handler_entry, taliven::setup_app);
  }

  taliven::AppContext context = taliven::build_app_context_on_thread();

  taliven::ServeOptions serve;
  serve.port = static_cast<std::uint16_t>(options.port);
  serve.content_security_policy = context.content_security_policy;
  serve.page_asset = taliven::embedded_page_asset;
  serve.asset_resolve = [&context](const std::filesystem::path& file) -> std::optional<std::filesystem::path> {
    auto folder = taliven::app_data_folder_from_environment();
    if (!folder) return std::nullopt;
    return taliven::asset_scope_resolve(taliven::app_asset_scope(context, *folder), file.string());
  };
  if (options.dialog_answers != nullptr) {
    auto answers = taliven::read_dialog_answers(options.dialog_answers);
    if (!answers) return failed_to_start();
    serve.dialog_answers = std::move(*answers);
  }

  taliven::Runtime runtime;
  auto shell = taliven::ServeShell::bind(std::move(serve), runtime);
  if (!shell) return failed_to_start();
  std::printf("%s\n", (*shell)->banner().c_str());
  std::fflush(stdout);
  return (*shell)->run(taliven::invoke_handler_entry, taliven::setup_app);
}
