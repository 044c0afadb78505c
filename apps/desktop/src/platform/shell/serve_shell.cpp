// The serve-mode shell's start and life: the token, the loopback listener, the event loop that runs the setup
// step and the synchronous commands on the main thread, and the Shell it is. Connections, routes, HTTP and
// events live beside it (serve_connections.cpp, serve_routes.cpp, serve_http.cpp, serve_events.cpp).
#include "platform/shell/serve_shell.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "application/data_root_lock.h"
#include "application/ids.h"
#include "application/paths.h"
#include "platform/shell/serve_shell_impl.h"

namespace fs = std::filesystem;

namespace taliven {

using namespace serve;

namespace {

// Bytes of the token: 256 bits.
constexpr std::size_t kTokenBytes = 32;

// What the end signals' handler writes to; -1 while no loop listens. Both are lock-free, so a handler may touch
// them.
std::atomic<int> end_signal_fd{-1};
std::atomic<bool> end_signalled{false};
// The bytes on the end pipe: a signal asked for the end, or the shell goes and its listener with it.
constexpr char kEndAsked = 'e';
constexpr char kListenerGoes = 'q';

extern "C" void on_end_signal(int) {
  // A second signal while the program ends: at once, as a kill would; what is left is recovered at the next start.
  if (end_signalled.exchange(true)) ::_exit(1);
  const int fd = end_signal_fd.load();
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, &kEndAsked, 1);
  }
}

void listen_for_end_signals(int fd) {
  end_signal_fd.store(fd);
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace

Result<std::unique_ptr<ServeShell>> ServeShell::bind(ServeOptions options, Runtime& runtime) {
  auto impl = std::make_unique<Impl>();
  impl->runtime = &runtime;
  impl->options = std::move(options);
  impl->call_gate = std::make_shared<CallGate>();
  impl->call_gate->impl = impl.get();

  unsigned char raw[kTokenBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail(generic_error("serve_token_unavailable"));
  impl->token = to_hex(raw, sizeof raw);

  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return fail(generic_error("serve_listen_failed"));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(impl->options.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never any other address
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 64) != 0) {
    return fail(generic_error("serve_listen_failed"));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(generic_error("serve_listen_failed"));
  }
  impl->port = ntohs(address.sin_port);
  impl->listener = std::move(listener);
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(generic_error("serve_listen_failed"));
  if (::pipe2(impl->end_signal, O_CLOEXEC) != 0) return fail(generic_error("serve_listen_failed"));
  // Non-blocking, so the loop takes every waiting connection and then polls again.
  ::fcntl(impl->listener.get(), F_SETFL, ::fcntl(impl->listener.get(), F_GETFL) | O_NONBLOCK);
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    auto room = static_cast<std::size_t>(files.rlim_cur);
    impl->open_cap = std::clamp<std::size_t>(room > kDescriptorsKeptForTheCore ? room - kDescriptorsKeptForTheCore : 0,
                                             16, kMaxOpenConnections);
  }
  impl->waiting_caps = waiting_call_caps(impl->open_cap);
  return std::unique_ptr<ServeShell>(new ServeShell(std::move(impl)));
}

ServeShell::ServeShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

ServeShell::~ServeShell() {
  end_signal_fd.store(-1);
  if (impl_->end_signal[1] >= 0) {
    [[maybe_unused]] ssize_t n = ::write(impl_->end_signal[1], &kListenerGoes, 1);
  }
  impl_->end_listener = {};
  {
    // From here a parked call's answer only closes its connection.
    std::lock_guard gate(impl_->call_gate->mutex);
    impl_->call_gate->impl = nullptr;
  }
  impl_->stopping = true;
  impl_->page_requests.cancel_all();
  if (impl_->wake[1] >= 0) {
    [[maybe_unused]] ssize_t n = ::write(impl_->wake[1], "x", 1);
  }
  impl_->acceptor = {};
  impl_->events.close_all();
  {
    std::lock_guard lock(impl_->connections_mutex);
    for (auto& c : impl_->connections) {
      if (!c.done->load()) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  impl_->connections.clear();
  for (int fd : impl_->wake) {
    if (fd >= 0) ::close(fd);
  }
  for (int fd : impl_->end_signal) {
    if (fd >= 0) ::close(fd);
  }
}

void ServeShell::Impl::stop_taking_calls() {
  std::deque<std::function<void()>> unrun;
  {
    std::lock_guard lock(loop_mutex);
    loop_closed = true;
    unrun.swap(loop_tasks);
  }
  unrun.clear();  // each call's answer goes with it: "the call ended without an answer"
  page_requests.cancel_all();
  stopping = true;
  if (wake[1] >= 0) {
    [[maybe_unused]] ssize_t n = ::write(wake[1], "x", 1);
  }
  acceptor = {};  // no connection is taken any more
}

std::uint16_t ServeShell::port() const { return impl_->port; }
const std::string& ServeShell::token() const { return impl_->token; }
std::string ServeShell::banner() const {
  return "Taliven is serving at http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

int ServeShell::run(InvokeHandler handler, SetupStep setup, EndStep end) {
  impl_->handler = [this, handler = std::move(handler)](Invoke invoke) {
    if (invoke.shell == nullptr) invoke.shell = this;
    return handler(std::move(invoke));
  };
  // Requests are taken from now on; every command waits in the loop's queue behind the setup step.
  impl_->acceptor = std::jthread([this] { impl_->accept_loop(); });
  if (auto ok = setup(*this); !ok) {
    write_setup_failure(ok.error(), *this);
    std::_Exit(1);  // ends at once, as a fatal setup error does
  }
  // Until here an end signal ends the process as a kill does; from here it ends the program in order.
  impl_->end_listener = std::jthread([impl = impl_.get()] {
    char byte = 0;
    while (::read(impl->end_signal[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (byte == kEndAsked) impl->ask_end();
  });
  listen_for_end_signals(impl_->end_signal[1]);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(impl_->loop_mutex);
      impl_->loop_ready.wait(lock, [&] { return impl_->end_asked || !impl_->loop_tasks.empty(); });
      if (impl_->end_asked) break;
      task = std::move(impl_->loop_tasks.front());
      impl_->loop_tasks.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A command that throws has broken its own contract; the loop keeps serving the others.
    }
  }
  impl_->stop_taking_calls();
  if (end) end(*this);
  return 0;
}

StateRegistry& ServeShell::registry() { return impl_->registry; }
EventEmitter& ServeShell::emitter() { return impl_->events; }
Dialogs& ServeShell::dialogs() {
  if (impl_->options.dialogs) return *impl_->options.dialogs;
  return impl_->no_page_dialogs;
}
LinkOpener& ServeShell::links() {
  if (impl_->options.dialogs) return impl_->desktop_links;
  return impl_->no_page_links;
}
Runtime& ServeShell::runtime() { return *impl_->runtime; }
Result<fs::path> ServeShell::app_data_folder() { return app_data_folder_from_environment(); }

std::string setup_failure_line(const AppError& error) {
  return "Failed to setup app: error encountered during setup hook: " + error.text();
}

void write_setup_failure(const AppError& error, Shell& shell) {
  std::fprintf(stderr, "%s\n", setup_failure_line(error).c_str());
  if (std::string_view(error.code) == kCodeDataFolderInUse) {
    auto folder = shell.app_data_folder();
    std::fprintf(stderr, "%s\n", data_folder_in_use_line(folder ? *folder / kDataRootName : fs::path()).c_str());
  }
  std::fflush(stderr);
}

}  // namespace taliven
