// Serve mode's connections: one thread polls the listener and every socket between requests, a complete
// head hands its socket to a thread of its own, kept-alive sockets come back. What a request means is
// serve_routes.cpp's; reading and writing HTTP is serve_http.cpp's.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/shell/serve_shell_impl.h"

namespace taliven {

using namespace serve;

namespace {

// Out of descriptors, accepting waits this long before it tries again instead of spinning on a readable listener.
constexpr int kAcceptBackoffMs = 100;

// The whole answer to a connection beyond what the server holds: written at once, never from a thread of its own.
constexpr std::string_view kBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

// One thread polls the listener and every connection that is between requests; a connection gets a thread of
// its own only once its head is complete, so idle sockets cost a descriptor and a buffer, never a thread.
void ServeShell::Impl::accept_loop() {
  using Clock = std::chrono::steady_clock;
  std::vector<pollfd> fds;
  std::vector<std::list<Waiting>::iterator> polled;
  Clock::time_point paused_until{};
  for (;;) {
    {
      std::lock_guard lock(returned_mutex);
      for (auto& connection : returned) {
        connection.deadline = Clock::now() + options.idle_timeout;
        waiting.push_back(std::move(connection));
      }
      returned.clear();
    }
    auto now = Clock::now();
    for (auto it = waiting.begin(); it != waiting.end();) it = it->deadline <= now ? waiting.erase(it) : std::next(it);

    const bool paused = paused_until > now;
    fds.clear();
    polled.clear();
    fds.push_back({wake[0], POLLIN, 0});
    fds.push_back({listener.get(), static_cast<short>(paused ? 0 : POLLIN), 0});
    Clock::time_point next = paused ? paused_until : Clock::time_point::max();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      fds.push_back({it->socket.get(), POLLIN, 0});
      polled.push_back(it);
      next = std::min(next, it->deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping) return;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (::read(wake[0], drain, sizeof drain) > 0) {
      }
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      if (read_head_bytes(polled[i])) waiting.erase(polled[i]);
    }
    if (fds[1].revents & POLLIN) accept_ready(Clock::now(), paused_until);
  }
}

void ServeShell::Impl::accept_ready(std::chrono::steady_clock::time_point now,
                                    std::chrono::steady_clock::time_point& paused_until) {
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the connection idle longest makes room; with none, wait instead of spinning.
        if (!waiting.empty()) {
          waiting.pop_front();
          continue;
        }
        paused_until = now + std::chrono::milliseconds(kAcceptBackoffMs);
      }
      return;  // EAGAIN: none left to take
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval idle{static_cast<time_t>(options.idle_timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    // A peer that stops reading frees its thread as one that stops sending does.
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    if (open_connections() >= open_cap) {
      if (waiting.empty()) {
        [[maybe_unused]] ssize_t n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        continue;
      }
      waiting.pop_front();
    }
    waiting.push_back(Waiting{Socket(fd), {}, now + options.idle_timeout});
  }
}

bool ServeShell::Impl::read_head_bytes(std::list<Waiting>::iterator it) {
  char chunk[8192];
  ssize_t n = ::recv(it->socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (n <= 0) return true;  // closed by the peer, or broken
  it->buffer.append(chunk, static_cast<std::size_t>(n));
  if (!head_complete(it->buffer)) return false;
  hand_off(std::move(*it));
  return true;
}

void ServeShell::Impl::hand_off(Waiting connection) {
  std::lock_guard lock(connections_mutex);
  if (busy.load() >= kMaxRequestThreads) {
    [[maybe_unused]] ssize_t n = ::send(connection.socket.get(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
  const int fd = connection.socket.get();
  start_thread(fd, [this, connection = std::move(connection)]() mutable { serve_connection(std::move(connection)); });
}

void ServeShell::Impl::start_thread(int fd, std::move_only_function<void()> work) {
  for (auto it = connections.begin(); it != connections.end();) {
    it = it->done->load() ? connections.erase(it) : std::next(it);  // erase joins a finished thread
  }
  ++busy;
  auto done = std::make_shared<std::atomic<bool>>(false);
  connections.push_back(Connection{std::jthread([this, work = std::move(work), done]() mutable {
                                     work();
                                     --busy;
                                     done->store(true);
                                   }),
                                   done, fd});
}

std::size_t ServeShell::Impl::open_connections() const {
  return waiting.size() + busy.load() + streams.load() + asset_streams.load() + parked.load();
}

void ServeShell::Impl::resume_parked(Waiting connection, Response answer, bool keep_alive) {
  std::lock_guard lock(connections_mutex);
  const int fd = connection.socket.get();
  // Never refused for the cap: the call was taken once, and its answer is owed.
  start_thread(fd, [this, connection = std::move(connection), answer = std::move(answer), keep_alive]() mutable {
    if (!write_response(connection.socket.get(), answer, keep_alive) || !keep_alive) return;
    if (head_complete(connection.buffer)) return serve_connection(std::move(connection));
    if (!stopping) give_back(std::move(connection));
  });
}

void ServeShell::Impl::give_back(Waiting connection) {
  {
    std::lock_guard lock(returned_mutex);
    returned.push_back(std::move(connection));
  }
  [[maybe_unused]] ssize_t n = ::write(wake[1], "x", 1);
}

void ServeShell::Impl::serve_connection(Waiting connection) {
  const int fd = connection.socket.get();
  for (;;) {
    int refuse = 0;
    auto request = read_request(fd, connection.buffer, refuse,
                                BodyRules{[this](const Request& r) { return may_send_body(r); }, &body_bytes_in_flight});
    if (!request) {
      if (refuse != 0) write_response(fd, Response{refuse, {}, {}}, false);
      return;
    }
    if (!handle(connection, *request)) return;
    // A pipelined request already here is served on this thread; else the loop waits for the next head.
    if (!head_complete(connection.buffer)) {
      if (!stopping) give_back(std::move(connection));
      return;
    }
  }
}

bool ServeShell::Impl::handle(Waiting& connection, Request& request) {
  const int fd = connection.socket.get();
  bool taken = false;
  Response response = route(connection, request, taken);
  if (taken) return false;
  const bool head_only = request.method == "HEAD";
  if (response.source && !head_only) {
    if (asset_streams.fetch_add(1) >= kMaxAssetStreams) {
      --asset_streams;
      write_response(fd, Response{503, {}, {}}, false);
      return false;
    }
    // While it streams, the connection's thread counts as an asset stream, not as a request being served.
    --busy;
    const bool sent = write_response(fd, response, request.keep_alive);
    ++busy;
    --asset_streams;
    return sent && request.keep_alive;
  }
  return write_response(fd, response, request.keep_alive, head_only) && request.keep_alive;
}

}  // namespace taliven
