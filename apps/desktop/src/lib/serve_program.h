// Serve mode as a whole program: the application context, the page and asset routes, the shell bound to
// 127.0.0.1 and its banner line, then the event loop. The release program and the test harness both run it;
// only the harness passes seams (dialogs of its own, stand-in layers) through the options.
//
//   ServeProgramOptions options;  options.port = 0;  options.setup = setup_app;
//   return run_serve_program(std::move(options));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/shell/serve_shell.h"

namespace taliven {

struct ServeProgramOptions {
  std::uint16_t port = 0;  // 0 picks a free port
  // The dialogs every call gets, with links opened by the desktop's handler (the harness's scripted
  // answers); none: the page answers dialogs and opens links, as a browser user needs.
  std::shared_ptr<Dialogs> dialogs;
  std::chrono::seconds idle_timeout = ServeOptions{}.idle_timeout;  // see ServeOptions
  SetupStep setup;
};

// The value of --port: a whole number from 0 to 65535; none for any other text.
std::optional<std::uint16_t> parse_serve_port(const char* text);

// The process's exit status. The program ends in order (end_app) on SIGTERM, SIGINT or SIGHUP.
int run_serve_program(ServeProgramOptions options);

// "Taliven failed to start." on standard error; exit status 1.
int serve_program_failed_to_start();

}  // namespace taliven
