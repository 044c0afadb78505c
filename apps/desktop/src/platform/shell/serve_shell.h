// Serve mode: the core without a window, behind a loopback HTTP bridge that a browser (or a test) drives.
// Listens on 127.0.0.1 only; every request must carry the start's random token (cookie, or header for /ipc
// and /shell) and a Host of 127.0.0.1:PORT or localhost:PORT; a POST from another origin is refused.
// File dialogs and links are answered by the page that asked (page_requests.h), unless dialogs are passed in:
// each page names itself on its event stream and its calls, lists folders through /shell/list-folder and
// answers through /shell/answer-dialog.
//
//   auto shell = ServeShell::bind(options, runtime);   // listening; failure means the shell cannot be built
//   std::puts(shell->url().c_str());
//   return shell->run(invoke_handler_entry, setup, end_app);   // setup first on this thread, then the event
//                                                               // loop, until SIGTERM, SIGINT or SIGHUP
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_error.h"
#include "platform/shell/asset_protocol.h"
#include "platform/shell/shell.h"

namespace taliven {

struct PageAsset {
  std::string content_type;
  std::string body;
};

struct ServeOptions {
  std::uint16_t port = 0;  // 0 picks a free port
  std::string content_security_policy;
  // The page's files by URL path ("/index.html", "/assets/..."); none when there is no such file.
  std::function<std::optional<PageAsset>(std::string_view path)> page_asset;
  // The asset protocol's scope: the requested path opened and checked as opened, or none when it may not be
  // served. The answer is read from that descriptor, so a link swapped in after the check cannot redirect it.
  AssetOpen asset_open;
  // The dialogs every call gets, with links opened by the desktop's handler; none: dialogs and links are
  // answered by the page that asked.
  std::shared_ptr<Dialogs> dialogs;
  // A connection whose next request head is not complete this long after it opened (or after its last answer)
  // is closed, so idle and trickling sockets free their place; a body read stalls no longer than this either.
  std::chrono::seconds idle_timeout{10};
};

using SetupStep = std::function<Status(Shell& shell)>;
// The program's end, run once on the event-loop thread after the shell stopped taking commands, while it lives.
using EndStep = std::function<void(Shell& shell)>;

class ServeShell : public Shell {
 public:
  // Binds 127.0.0.1:port and draws a fresh token.
  static Result<std::unique_ptr<ServeShell>> bind(ServeOptions options, Runtime& runtime);
  ~ServeShell() override;

  std::uint16_t port() const;
  const std::string& token() const;
  // "Taliven is serving at http://127.0.0.1:PORT/?token=TOKEN"
  std::string banner() const;

  // Starts answering requests, runs the setup step on this thread, then runs the event loop (synchronous
  // commands, one at a time) until SIGTERM, SIGINT or SIGHUP asks the program to end: then no request is taken
  // any more, calls still waiting are answered as ended, the page's open dialogs as cancelled, and the end step
  // runs; the answer is exit status 0. A second such signal during the end ends the process at once, as a kill
  // would. A failed setup writes its line to standard error and answers exit status 1.
  int run(InvokeHandler handler, SetupStep setup, EndStep end);

  StateRegistry& registry() override;
  EventEmitter& emitter() override;
  Dialogs& dialogs() override;
  LinkOpener& links() override;
  Runtime& runtime() override;
  Result<std::filesystem::path> app_data_folder() override;

  struct Impl;

 private:
  explicit ServeShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The line the setup step's failure writes to standard error (without its line break).
std::string setup_failure_line(const AppError& error);
// Writes a failed setup's lines to standard error: setup_failure_line, then, when another program holds the
// data root, the line that says so.
void write_setup_failure(const AppError& error, Shell& shell);

}  // namespace taliven
