// Serve mode's start: what both the release program and the test harness run once their options are read.
// Option parsing lives with each program; only the port's text is read here, the same for both.
#include "lib/serve_program.h"

#include <cstdio>
#include <cstdlib>

#include "application/paths.h"
#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "lib/app_end.h"
#include "lib/commands.h"
#include "lib/startup.h"
#include "platform/shell/app_context.h"
#include "platform/shell/asset_scope.h"
#include "platform/shell/embedded_assets.h"

namespace taliven {

std::optional<std::uint16_t> parse_serve_port(const char* text) {
  char* end = nullptr;
  long port = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || port < 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

int serve_program_failed_to_start() {
  std::fputs("Taliven failed to start.\n", stderr);
  return 1;  // a front end that cannot be built is a failure, never success
}

int run_serve_program(ServeProgramOptions options) {
  AppContext context = build_app_context_on_thread();

  ServeOptions serve;
  serve.port = options.port;
  serve.content_security_policy = context.content_security_policy;
  serve.page_asset = embedded_page_asset;
  serve.asset_open = [&context](std::string_view requested) -> std::optional<OpenedAsset> {
    auto folder = app_data_folder_from_environment();
    if (!folder) return std::nullopt;
    return asset_scope_open(app_asset_scope(context, *folder), requested);
  };
  serve.dialogs = std::move(options.dialogs);
  serve.idle_timeout = options.idle_timeout;

  Runtime runtime;
  auto shell = ServeShell::bind(std::move(serve), runtime);
  if (!shell) return serve_program_failed_to_start();
  // The ready line only once setup succeeded: a start that fails never says it is serving.
  SetupStep setup = [inner = std::move(options.setup), banner = (*shell)->banner()](Shell& shell) -> Status {
    if (auto ok = inner(shell); !ok) return ok;
    std::printf("%s\n", banner.c_str());
    std::fflush(stdout);
    return {};
  };
  return (*shell)->run(invoke_handler_entry, std::move(setup), end_app);
}

}  // namespace taliven
