// The serve-mode front end: a small, strict HTTP/1.1 server on 127.0.0.1 (POSIX sockets; request heads are
// read on one poll loop and only a complete head gets a thread), the token, Host and Origin checks, the routes of the bridge, server-sent events, and the
// event loop that runs the setup step and the synchronous commands on the main thread. Each page's calls get
// a shell of their own whose dialogs and links go to that page; the waiting itself is page_requests'.
#include "platform/shell/serve_shell.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "application/ids.h"
#include "application/paths.h"
#include "application/json_writer.h"
#include "platform/shell/folder_listing.h"
#include "platform/shell/link_opener.h"
#include "platform/shell/page_requests.h"
#include "records/json_reader.h"

// Until the serve shell takes its dialogs from whoever runs it: the scripted ones live with the tests.
#include "../../../tests/support/platform/shell/scripted_dialogs.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

// Longest request head (request line and headers) accepted.
constexpr std::size_t kMaxHeadBytes = 16384;
// Largest request body accepted: documents travel in command arguments.
constexpr std::size_t kMaxBodyBytes = 64u * 1024 * 1024;
// Bodies held at once across all connections: two of the largest; a request beyond it is answered 503.
constexpr std::size_t kMaxBodyBytesInFlight = 2 * kMaxBodyBytes;
// A connection whose next request head is not complete this long after it opened (or after its last answer)
// is closed, so idle and trickling sockets free their place; a body read stalls no longer than this either.
constexpr int kIdleTimeoutSeconds = 10;
// Requests served at once (each on its own thread); a complete head beyond is answered 503 and closed.
constexpr std::size_t kMaxConnections = 256;
// Connections open at once, at most; fewer when the descriptor limit leaves less room than that beside what
// the core itself opens. Beyond it the connection that has waited longest for its head is closed.
constexpr std::size_t kMaxOpenConnections = 1024;
constexpr std::size_t kDescriptorsKeptForTheCore = 128;
// Out of descriptors, accepting waits this long before it tries again instead of spinning on a readable listener.
constexpr int kAcceptBackoffMs = 100;
// Bytes of the token: 256 bits.
constexpr std::size_t kTokenBytes = 32;
// An idle event stream gets a comment this often, so a closed peer is noticed.
constexpr auto kEventKeepAlive = std::chrono::seconds(15);
// Name of the cookie that carries the token.
constexpr std::string_view kTokenCookie = "taliven_token";
// The header a page names itself with on its calls (its event stream carries the same id as "page").
constexpr std::string_view kPageHeader = "x-taliven-page";
// How often an event stream with nothing to send looks whether its page closed, so a closed tab's dialogs
// are cancelled within about this long.
constexpr auto kPeerCheck = std::chrono::milliseconds(500);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; "+" is a blank only in query values.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return std::string();
    return percent_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string_view pair = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
  }
  return std::nullopt;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

std::string content_type_of(const fs::path& file) {
  std::string ext = lower(file.extension().string());
  if (ext == ".wav") return "audio/wav";
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".ogg") return "audio/ogg";
  if (ext == ".webm") return "audio/webm";
  return "application/octet-stream";
}

// A share of the bodies' memory budget, given back when the request that holds it goes away.
class BodyReservation {
 public:
  BodyReservation(std::atomic<std::size_t>& total, std::size_t bytes) : total_(&total), bytes_(bytes) {}
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() { total_->fetch_sub(bytes_); }

  // A reservation of bytes, or none when the budget has no room for them.
  static std::unique_ptr<BodyReservation> take(std::atomic<std::size_t>& total, std::size_t bytes) {
    std::size_t held = total.load();
    do {
      if (bytes > kMaxBodyBytesInFlight - held) return nullptr;
    } while (!total.compare_exchange_weak(held, held + bytes));
    return std::make_unique<BodyReservation>(total, bytes);
  }

 private:
  std::atomic<std::size_t>* total_;
  std::size_t bytes_;
};

struct Request {
  std::string method;
  std::string path;   // decoded later per route
  std::string query;
  bool keep_alive = true;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::unique_ptr<BodyReservation> body_share;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// ---- sockets ----

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// ---- the answer channel of one /ipc call ----

struct HttpReply {
  int status;
  std::string body;
};

class HttpAnswer : public AnswerChannel {
 public:
  std::future<HttpReply> future() { return promise_.get_future(); }
  ~HttpAnswer() override { settle(500, R"("the call ended without an answer")"); }
  void resolve(std::string json) override { settle(200, std::move(json)); }
  void reject(std::string json) override { settle(400, std::move(json)); }
  void not_found(std::string json) { settle(404, std::move(json)); }

 private:
  void settle(int status, std::string body) {
    if (answered_.exchange(true)) return;  // every call is answered once
    promise_.set_value(HttpReply{status, std::move(body)});
  }
  std::atomic<bool> answered_{false};
  std::promise<HttpReply> promise_;
};

// ---- events ----

class EventHub : public EventEmitter {
 public:
  struct Subscriber {
    std::string page;  // the page the stream belongs to; empty when it named none
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> frames;
    bool closed = false;
  };

  void emit(const std::string& name, const std::string& payload_json) override {
    std::string frame = "event: " + name + "\ndata: " + payload_json + "\n\n";
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) push(*s, frame);
  }

  // Sends to the streams of one page only; false when it has none.
  bool emit_to(const std::string& page, const std::string& name, const std::string& payload_json) {
    std::string frame = "event: " + name + "\ndata: " + payload_json + "\n\n";
    bool sent = false;
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) {
      if (page.empty() || s->page != page) continue;
      push(*s, frame);
      sent = true;
    }
    return sent;
  }

  std::shared_ptr<Subscriber> subscribe(std::string page) {
    auto s = std::make_shared<Subscriber>();
    s->page = std::move(page);
    std::lock_guard lock(mutex_);
    subscribers_.push_back(s);
    return s;
  }

  // True when the page the stream belonged to has no stream left.
  bool unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lock(mutex_);
    subscribers_.remove(s);
    if (s->page.empty()) return false;
    return std::none_of(subscribers_.begin(), subscribers_.end(), [&](const auto& other) { return other->page == s->page; });
  }

  void close_all() {
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) {
      {
        std::lock_guard slock(s->mutex);
        s->closed = true;
      }
      s->ready.notify_all();
    }
  }

 private:
  static void push(Subscriber& s, const std::string& frame) {
    {
      std::lock_guard slock(s.mutex);
      s.frames.push_back(frame);
    }
    s.ready.notify_one();
  }

  std::mutex mutex_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;
};

// The shell one page's calls see: everything is the serve shell's but the dialogs and the links, which go to
// that page.
class PageShell : public Shell {
 public:
  PageShell(Shell& owner, PageRequests& requests, const std::string& page)
      : owner_(owner), dialogs_(requests, page), links_(requests, page) {}
  StateRegistry& registry() override { return owner_.registry(); }
  EventEmitter& emitter() override { return owner_.emitter(); }
  Dialogs& dialogs() override { return dialogs_; }
  LinkOpener& links() override { return links_; }
  Runtime& runtime() override { return owner_.runtime(); }
  Result<fs::path> app_data_folder() override { return owner_.app_data_folder(); }

 private:
  Shell& owner_;
  PageDialogs dialogs_;
  PageLinkOpener links_;
};

// True when the peer has closed its side (or the socket broke): for a stream that only ever writes.
bool peer_closed(int fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

// ---- the shell ----

struct ServeShell::Impl {
  ServeOptions options;
  Runtime* runtime = nullptr;
  Socket listener;
  std::uint16_t port = 0;
  std::string token;
  StateRegistry registry;
  EventHub events;
  ServeShell* owner = nullptr;
  // Scripted answers and the desktop's link handler (the test harness), or the pages' own answers.
  bool scripted = false;
  ScriptedDialogs scripted_dialogs;
  SystemLinkOpener desktop_links;
  PageRequests page_requests{[this](const std::string& page, const std::string& name, const std::string& payload) {
    return events.emit_to(page, name, payload);
  }};
  // The calls that came from no page (a script of its own, a test): nobody to ask.
  PageDialogs no_page_dialogs{page_requests, ""};
  PageLinkOpener no_page_links{page_requests, ""};
  // One shell per page that opened an event stream; kept while the process lives, since a command's task may
  // hold on to the shell it was called with.
  std::mutex pages_mutex;
  std::map<std::string, std::unique_ptr<PageShell>> pages;
  InvokeHandler handler;

  // The shell a call from this page runs with: the page's own once its stream named it, else the serve shell.
  Shell& shell_for(const std::string& page);
  void page_seen(const std::string& page);

  // the event loop
  std::mutex loop_mutex;
  std::condition_variable loop_ready;
  std::deque<std::function<void()>> loop_tasks;

  // connections
  std::atomic<bool> stopping{false};
  int wake[2] = {-1, -1};  // wakes the connection loop: a connection handed back, or the end
  std::jthread acceptor;
  std::size_t open_cap = kMaxOpenConnections;
  // A connection waiting for (the rest of) its next request head; only the loop thread holds these.
  struct Waiting {
    Socket socket;
    std::string buffer;
    std::chrono::steady_clock::time_point deadline;
  };
  std::list<Waiting> waiting;  // oldest first
  std::mutex returned_mutex;
  std::vector<Waiting> returned;  // kept-alive connections their threads handed back
  std::atomic<std::size_t> busy{0};  // connections on a thread
  std::mutex connections_mutex;
  struct Connection {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
    int fd;
  };
  std::list<Connection> connections;

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(loop_mutex);
      loop_tasks.push_back(std::move(task));
    }
    loop_ready.notify_one();
  }

  void accept_loop();
  void accept_ready(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point& paused_until);
  // Reads what a waiting connection sent; true when the connection is to be dropped from the waiting list.
  bool read_head_bytes(std::list<Waiting>::iterator it);
  void hand_off(Waiting connection);
  void give_back(Waiting connection);
  void serve_connection(Waiting connection);
  // false: close the connection after this request.
  bool handle(int fd, Request& request);
  Response route(int fd, Request& request, bool& streamed);
  Response call_command(const std::string& command, Request& request);
  Response shell_call(const std::string& name, Request& request);
  Response serve_asset(Request& request);
  void stream_events(int fd, const Request& request);
  bool host_allowed(const Request& request) const;
  bool origin_allowed(const Request& request) const;
  bool token_in_cookie(const Request& request) const;
  // Whether the request's body may be read at all: only a POST that passes every check of its route.
  bool may_send_body(const Request& request) const;

  std::atomic<std::size_t> body_bytes_in_flight{0};
};

namespace {

// What read_request asks of the shell once a head is read: whether the body may be read, and the budget the
// bodies' memory is taken from.
struct BodyRules {
  std::function<bool(const Request&)> may_send_body;
  std::atomic<std::size_t>* bytes_in_flight;
};

// Reads one request; none when the peer closed or sent something this server refuses (status set). A body is
// read only after its head passed the checks, so no one without the token makes the server hold a body.
std::optional<Request> read_request(int fd, std::string& buffer, int& refuse_status, const BodyRules& rules) {
  refuse_status = 0;
  std::size_t head_end;
  for (;;) {
    head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    if (buffer.size() > kMaxHeadBytes) {
      refuse_status = 431;
      return std::nullopt;
    }
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  if (head_end > kMaxHeadBytes) {
    refuse_status = 431;
    return std::nullopt;
  }
  std::string_view head(buffer.data(), head_end);
  Request request;
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    refuse_status = 400;
    return std::nullopt;
  }
  request.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if ((version != "HTTP/1.1" && version != "HTTP/1.0") || target.empty() || target.front() != '/') {
    refuse_status = 400;
    return std::nullopt;
  }
  // Every view into the head dies when the head is taken off the buffer below: what outlives it is copied.
  const bool http_1_1 = version == "HTTP/1.1";
  std::size_t q = target.find('?');
  request.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));

  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    std::size_t colon = header.find(':');
    if (colon == std::string_view::npos || colon == 0 || header.front() == ' ' || header.front() == '\t') {
      refuse_status = 400;  // no folded or nameless headers
      return std::nullopt;
    }
    std::string name = lower(header.substr(0, colon));
    std::string value(trim(header.substr(colon + 1)));
    auto [it, fresh] = request.headers.emplace(name, value);
    if (!fresh) {
      if (name == "host" || name == "content-length" || name == "origin" || name == "x-taliven-token") {
        refuse_status = 400;  // one of each, so no check can be split
        return std::nullopt;
      }
      it->second += (name == "cookie" ? "; " : ", ") + value;
    }
  }
  if (request.headers.contains("transfer-encoding")) {
    refuse_status = 501;
    return std::nullopt;
  }
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    const std::string& text = it->second;
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
      refuse_status = 400;
      return std::nullopt;
    }
    length = std::stoull(text);
    if (length > kMaxBodyBytes) {
      refuse_status = 413;
      return std::nullopt;
    }
  }
  if (length > 0) {
    if (!rules.may_send_body(request)) {
      refuse_status = 403;
      return std::nullopt;
    }
    request.body_share = BodyReservation::take(*rules.bytes_in_flight, length);
    if (!request.body_share) {
      refuse_status = 503;
      return std::nullopt;
    }
  }
  buffer.erase(0, head_end + 4);
  while (buffer.size() < length) {
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);

  std::string connection = lower(request.headers.count("connection") ? request.headers["connection"] : "");
  request.keep_alive = http_1_1 ? connection.find("close") == std::string::npos
                                : connection.find("keep-alive") != std::string::npos;
  return request;
}

bool write_response(int fd, const Response& response, bool keep_alive, bool head_only = false) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  bool has_type = false;
  for (const auto& [name, value] : response.headers) {
    out += name + ": " + value + "\r\n";
    if (lower(name) == "content-type") has_type = true;
  }
  if (!has_type && !response.body.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += response.body;
  return send_all(fd, out);
}

Response json_response(int status, std::string body) {
  Response r{status, {{"Content-Type", "application/json"}}, std::move(body)};
  return r;
}

}  // namespace

bool ServeShell::Impl::host_allowed(const Request& request) const {
  auto it = request.headers.find("host");
  if (it == request.headers.end()) return false;
  std::string p = std::to_string(port);
  return it->second == "127.0.0.1:" + p || it->second == "localhost:" + p;
}

bool ServeShell::Impl::origin_allowed(const Request& request) const {
  auto origin = request.headers.find("origin");
  if (origin == request.headers.end()) return true;
  return origin->second == "http://" + request.headers.at("host");
}

bool ServeShell::Impl::may_send_body(const Request& request) const {
  if (request.method != "POST" || !host_allowed(request) || !origin_allowed(request)) return false;
  auto header = request.headers.find("x-taliven-token");
  return header != request.headers.end() ? same_secret(header->second, token) : token_in_cookie(request);
}

bool ServeShell::Impl::token_in_cookie(const Request& request) const {
  auto it = request.headers.find("cookie");
  if (it == request.headers.end()) return false;
  auto value = cookie_value(it->second, kTokenCookie);
  return value && same_secret(*value, token);
}

namespace {

constexpr std::string_view kBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool head_complete(const std::string& buffer) {
  return buffer.find("\r\n\r\n") != std::string::npos || buffer.size() > kMaxHeadBytes;
}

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
        connection.deadline = Clock::now() + std::chrono::seconds(kIdleTimeoutSeconds);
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
    timeval idle{kIdleTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    if (waiting.size() + busy.load() >= open_cap) {
      if (waiting.empty()) {
        [[maybe_unused]] ssize_t n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        continue;
      }
      waiting.pop_front();
    }
    waiting.push_back(Waiting{Socket(fd), {}, now + std::chrono::seconds(kIdleTimeoutSeconds)});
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
  for (auto it = connections.begin(); it != connections.end();) {
    it = it->done->load() ? connections.erase(it) : std::next(it);  // erase joins a finished thread
  }
  if (busy.load() >= kMaxConnections) {
    [[maybe_unused]] ssize_t n = ::send(connection.socket.get(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
  ++busy;
  int fd = connection.socket.get();
  auto done = std::make_shared<std::atomic<bool>>(false);
  connections.push_back(Connection{std::jthread([this, connection = std::move(connection), done]() mutable {
                                     serve_connection(std::move(connection));
                                     --busy;
                                     done->store(true);
                                   }),
                                   done, fd});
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
    if (!handle(fd, *request)) return;
    // A pipelined request already here is served on this thread; else the loop waits for the next head.
    if (!head_complete(connection.buffer)) {
      if (!stopping) give_back(std::move(connection));
      return;
    }
  }
}

bool ServeShell::Impl::handle(int fd, Request& request) {
  bool streamed = false;
  Response response = route(fd, request, streamed);
  if (streamed) return false;
  bool head_only = request.method == "HEAD";
  return write_response(fd, response, request.keep_alive, head_only) && request.keep_alive;
}

Response ServeShell::Impl::route(int fd, Request& request, bool& streamed) {
  // Refusals carry no body, so they tell a foreign page nothing.
  const Response forbidden{403, {}, {}};
  if (!host_allowed(request)) return forbidden;

  if (request.method == "POST") {
    if (!origin_allowed(request)) return forbidden;
    const bool ipc = request.path.starts_with("/ipc/");
    const bool shell_route = request.path.starts_with("/shell/");
    if (!ipc && !shell_route) return Response{405, {}, {}};
    auto header = request.headers.find("x-taliven-token");
    bool token_ok = header != request.headers.end() ? same_secret(header->second, token) : token_in_cookie(request);
    if (!token_ok) return forbidden;
    if (shell_route) return shell_call(request.path.substr(7), request);
    auto command = percent_decode(std::string_view(request.path).substr(5), false);
    if (!command) return Response{400, {}, {}};
    return call_command(*command, request);
  }
  if (request.method != "GET" && request.method != "HEAD") return Response{405, {{"Allow", "GET, HEAD, POST"}}, {}};

  bool cookie_ok = token_in_cookie(request);
  if (request.path == "/" || request.path == "/index.html") {
    auto given = query_value(request.query, "token");
    bool query_ok = given && same_secret(*given, token);
    if (!query_ok && !cookie_ok) return forbidden;
    auto page = options.page_asset("/index.html");
    if (!page) return Response{404, {}, {}};
    Response r{200, {{"Content-Type", page->content_type}, {"Content-Security-Policy", options.content_security_policy}},
               std::move(page->body)};
    if (query_ok) {
      r.headers.emplace_back("Set-Cookie", std::string(kTokenCookie) + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
    }
    return r;
  }
  if (!cookie_ok) return forbidden;
  if (request.path == "/events") {
    // A HEAD answer has the stream's head and no body: no stream starts.
    if (request.method == "HEAD") return Response{200, {{"Content-Type", "text/event-stream"}}, {}};
    streamed = true;
    stream_events(fd, request);
    return {};
  }
  if (request.path == "/asset") return serve_asset(request);
  auto path = percent_decode(request.path, false);
  if (!path) return Response{400, {}, {}};
  auto asset = options.page_asset(*path);
  if (!asset) return Response{404, {}, {}};
  return Response{200,
                  {{"Content-Type", asset->content_type}, {"Content-Security-Policy", options.content_security_policy}},
                  std::move(asset->body)};
}

Response ServeShell::Impl::call_command(const std::string& command, Request& request) {
  InvokeArguments arguments;
  auto type = request.headers.find("content-type");
  if (type != request.headers.end() && lower(type->second).starts_with("application/octet-stream")) {
    arguments.raw_body = true;
  } else {
    auto parsed = parse_page_arguments(request.body);
    if (!parsed) {
      std::string body;
      append_json_string(body, "the arguments are not one JSON text: " + parsed.error());
      return json_response(400, std::move(body));
    }
    arguments = std::move(*parsed);
  }
  auto answer = std::make_shared<HttpAnswer>();
  auto reply = answer->future();
  {
    auto invoke = std::make_shared<Invoke>(Invoke{command, std::move(arguments), answer, nullptr});
    answer.reset();
    auto page = request.headers.find(std::string(kPageHeader));
    invoke->shell = &shell_for(page == request.headers.end() ? std::string() : page->second);
    post([this, invoke, command] {
      // The shell keeps its own hold on the channel: an unknown name comes back released and unanswered.
      auto channel = std::static_pointer_cast<HttpAnswer>(invoke->answer);
      bool handled = handler(std::move(*invoke));
      if (!handled) {
        std::string text;
        append_json_string(text, command_not_found_text(command));
        channel->not_found(std::move(text));
      }
    });
  }
  HttpReply r = reply.get();
  return json_response(r.status, std::move(r.body));
}

Response ServeShell::Impl::serve_asset(Request& request) {
  auto path = query_value(request.query, "path");
  if (!path || path->empty()) return Response{400, {}, {}};
  fs::path requested(*path);
  std::optional<OpenedAsset> opened;
  if (requested.is_absolute() && options.asset_open) opened = options.asset_open(requested);
  if (!opened) return Response{403, {}, {}};
  const Fd& in = opened->fd;
  const fs::path& file = opened->path;
  const std::uint64_t size = opened->size;
  std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
  bool partial = false;
  if (auto range = request.headers.find("range"); range != request.headers.end()) {
    // One range "bytes=a-b", "bytes=a-" or "bytes=-n": what media elements send.
    std::string_view spec = range->second;
    if (!spec.starts_with("bytes=") || spec.find(',') != std::string_view::npos) return Response{416, {}, {}};
    spec.remove_prefix(6);
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return Response{416, {}, {}};
    std::string a(spec.substr(0, dash)), b(spec.substr(dash + 1));
    auto digits = [](const std::string& s) { return !s.empty() && s.size() < 19 && s.find_first_not_of("0123456789") == std::string::npos; };
    if (a.empty() && digits(b)) {
      std::uint64_t n = std::stoull(b);
      if (n == 0 || size == 0) return Response{416, {{"Content-Range", "bytes */" + std::to_string(size)}}, {}};
      first = n >= size ? 0 : size - n;
    } else if (digits(a) && (b.empty() || digits(b))) {
      first = std::stoull(a);
      if (!b.empty()) last = std::min<std::uint64_t>(std::stoull(b), size - 1);
      if (first >= size || first > last) return Response{416, {{"Content-Range", "bytes */" + std::to_string(size)}}, {}};
    } else {
      return Response{416, {}, {}};
    }
    partial = true;
  }
  std::uint64_t length = size == 0 ? 0 : last - first + 1;
  std::string body(length, '\0');
  std::uint64_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(in.get(), body.data() + got, length - got, static_cast<off_t>(first + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Response{500, {}, {}};
    got += static_cast<std::uint64_t>(n);
  }
  Response r{partial ? 206 : 200, {{"Content-Type", content_type_of(file)}, {"Accept-Ranges", "bytes"}}, std::move(body)};
  if (partial) {
    r.headers.emplace_back("Content-Range",
                           "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  }
  return r;
}

void ServeShell::Impl::stream_events(int fd, const Request& request) {
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\n: connected\n\n";
  // A page names itself so that its dialogs and links come to this stream only; any other text names none.
  std::string page = query_value(request.query, "page").value_or("");
  if (!is_page_id(page)) page.clear();
  if (!page.empty()) page_seen(page);
  // Subscribed before the head goes out: a client that acts once it reads ": connected" misses no event.
  auto subscriber = events.subscribe(page);
  auto leave = [&] {
    // The page's last stream gone: what it was asked is cancelled, as a closed dialog would be.
    if (events.unsubscribe(subscriber)) page_requests.page_gone(page);
  };
  if (!send_all(fd, head)) return leave();
  auto quiet_since = std::chrono::steady_clock::now();
  for (;;) {
    std::deque<std::string> frames;
    {
      std::unique_lock lock(subscriber->mutex);
      subscriber->ready.wait_for(lock, kPeerCheck, [&] { return subscriber->closed || !subscriber->frames.empty(); });
      if (subscriber->closed) break;
      frames.swap(subscriber->frames);
    }
    if (frames.empty()) {
      if (peer_closed(fd)) break;
      if (std::chrono::steady_clock::now() - quiet_since < kEventKeepAlive) continue;
      frames.push_back(": keep-alive\n\n");
    }
    quiet_since = std::chrono::steady_clock::now();
    bool ok = true;
    for (const auto& f : frames) ok = ok && send_all(fd, f);
    if (!ok) break;
  }
  leave();
}

void ServeShell::Impl::page_seen(const std::string& page) {
  if (scripted) return;  // scripted answers serve every call alike
  std::lock_guard lock(pages_mutex);
  if (!pages.contains(page)) pages.emplace(page, std::make_unique<PageShell>(*owner, page_requests, page));
}

Shell& ServeShell::Impl::shell_for(const std::string& page) {
  std::lock_guard lock(pages_mutex);
  auto it = pages.find(page);
  if (it != pages.end()) return *it->second;
  return *owner;
}

Response ServeShell::Impl::shell_call(const std::string& name, Request& request) {
  auto text = [](int status, const std::string& message) {
    std::string body;
    append_json_string(body, message);
    return json_response(status, std::move(body));
  };
  auto parsed = parse_json(request.body, JsonKeyOrder::page);
  if (!parsed || !parsed->is_object()) return text(400, "the body is not one JSON object");
  const JsonValue& body = *parsed;
  auto header = request.headers.find(std::string(kPageHeader));
  const std::string page = header == request.headers.end() ? std::string() : header->second;

  if (name == "list-folder") {
    const JsonValue* path = body.find("path");
    if (path == nullptr || path->kind != JsonKind::string) return text(400, "path is not a text");
    std::vector<std::string> extensions;
    if (const JsonValue* list = body.find("extensions"); list != nullptr && list->kind != JsonKind::null) {
      if (!list->is_array()) return text(400, "extensions is not a list");
      for (const auto& item : list->items) {
        if (item.kind != JsonKind::string) return text(400, "extensions is not a list of texts");
        extensions.push_back(item.text);
      }
    }
    auto listing = folder_listing_read(fs::path(path->text), extensions);
    if (!listing) return json_response(400, serialize_app_error(listing.error()));
    return json_response(200, folder_listing_json(*listing));
  }
  if (name == "answer-dialog") {
    const JsonValue* id = body.find("id");
    const JsonValue* path = body.find("path");
    if (id == nullptr || id->kind != JsonKind::string) return text(400, "id is not a text");
    std::optional<fs::path> answer;
    if (path != nullptr && path->kind == JsonKind::string) answer = fs::path(path->text);
    else if (path != nullptr && path->kind != JsonKind::null) return text(400, "path is not a text or null");
    switch (page_requests.answer(page, id->text, std::move(answer))) {
      case DialogAnswerOutcome::taken: return json_response(200, "null");
      case DialogAnswerOutcome::unknown: return text(404, "no such dialog is waiting");
      case DialogAnswerOutcome::not_yours: return Response{403, {}, {}};
      case DialogAnswerOutcome::invalid: return text(400, "the path is not one the dialog can answer with");
    }
  }
  return Response{404, {}, {}};
}

// ---- public face ----

Result<std::unique_ptr<ServeShell>> ServeShell::bind(ServeOptions options, Runtime& runtime) {
  auto impl = std::make_unique<Impl>();
  impl->runtime = &runtime;
  if (options.scripted_dialogs) {
    impl->scripted = true;
    for (auto& answer : *options.scripted_dialogs) impl->scripted_dialogs.push(std::move(answer));
  }
  impl->options = std::move(options);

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
  // Non-blocking, so the loop takes every waiting connection and then polls again.
  ::fcntl(impl->listener.get(), F_SETFL, ::fcntl(impl->listener.get(), F_GETFL) | O_NONBLOCK);
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    auto room = static_cast<std::size_t>(files.rlim_cur);
    impl->open_cap = std::clamp<std::size_t>(room > kDescriptorsKeptForTheCore ? room - kDescriptorsKeptForTheCore : 0,
                                             16, kMaxOpenConnections);
  }
  return std::unique_ptr<ServeShell>(new ServeShell(std::move(impl)));
}

ServeShell::ServeShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

ServeShell::~ServeShell() {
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
}

std::uint16_t ServeShell::port() const { return impl_->port; }
const std::string& ServeShell::token() const { return impl_->token; }
std::string ServeShell::banner() const {
  return "Taliven is serving at http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

int ServeShell::run(InvokeHandler handler, SetupStep setup) {
  impl_->handler = [this, handler = std::move(handler)](Invoke invoke) {
    if (invoke.shell == nullptr) invoke.shell = this;
    return handler(std::move(invoke));
  };
  // Requests are taken from now on; every command waits in the loop's queue behind the setup step.
  impl_->acceptor = std::jthread([this] { impl_->accept_loop(); });
  if (auto ok = setup(*this); !ok) {
    std::fprintf(stderr, "%s\n", setup_failure_line(ok.error()).c_str());
    std::fflush(stderr);
    std::_Exit(1);  // ends at once, as a fatal setup error does
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(impl_->loop_mutex);
      impl_->loop_ready.wait(lock, [&] { return !impl_->loop_tasks.empty(); });
      task = std::move(impl_->loop_tasks.front());
      impl_->loop_tasks.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A command that throws has broken its own contract; the loop keeps serving the others.
    }
  }
}

StateRegistry& ServeShell::registry() { return impl_->registry; }
EventEmitter& ServeShell::emitter() { return impl_->events; }
Dialogs& ServeShell::dialogs() {
  if (impl_->scripted) return impl_->scripted_dialogs;
  return impl_->no_page_dialogs;
}
LinkOpener& ServeShell::links() {
  if (impl_->scripted) return impl_->desktop_links;
  return impl_->no_page_links;
}
Runtime& ServeShell::runtime() { return *impl_->runtime; }
Result<fs::path> ServeShell::app_data_folder() { return app_data_folder_from_environment(); }

std::string setup_failure_line(const AppError& error) {
  return "Failed to setup app: error encountered during setup hook: " + error.text();
}

}  // namespace taliven
