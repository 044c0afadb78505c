// The loopback fakes of https_fake.h: certificates by the openssl CLI, a TLS server on OpenSSL with one thread
// per connection, and a plain-TCP CONNECT tunnel.
#include "infrastructure/provider/https_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "application/ascii_case.h"
#include "application/ids.h"

namespace taliven::testing {

namespace {

// Makes a short-lived certificate chain with the openssl command, serves scripted HTTP/1.1 replies
// over TLS on a loopback port, and tunnels proxy clients to such a port. Each server runs one
// acceptor thread that starts a thread per connection; they share a State with the stop flag, the
// recorded traffic and the open connections. In the TLS server, serve cuts a request out of the
// decrypted bytes, asks next_reply for an answer and writes it in the framing it names. Teardown
// needs its order: set stop, join the acceptor, shut down and join the connections, close the
// listening socket.
void run_openssl(const std::string& arguments) {
  std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  // The command's output is discarded, so the exception carries the arguments to show which step
  // failed.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + arguments);
}

// Single quotes keep spaces and other shell characters in a path literal, because std::system
// hands the command to a shell. The path itself must not contain a single quote.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so test processes running side by side do not
  // collide; getsockname below reads back the choice.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits for a new connection or the stop flag; -1 when stopping.
int accept_until_stopped(int listen_fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{listen_fd, POLLIN, 0};
    // The 20 ms limit brings the loop back to the stop flag. With an endless wait, the
    // destructor's join would hang until some client happened to connect.
    if (::poll(&p, 1, 20) > 0) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is tried again, since callers read -1 as the order to stop.
      if (fd < 0) continue;
      // A reply's head and body go out as separate writes: without this the body would wait for the
      // client's delayed acknowledgement of the head, some 40 ms a request.
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return fd;
    }
  }
  return -1;
}

// The Content-Length of a request head, 0 when absent.
std::size_t request_body_length(const std::string& head) {
  std::string folded = ascii_lower(head);
  // The leading CRLF ties the match to the start of a header line, and the lowered copy makes the
  // name's case irrelevant. The 17 below is the length of this search text; strtoull then skips
  // the blank, so "Content-Length: 12" gives 12.
  auto at = folded.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(folded.c_str() + at + 17, nullptr, 10);
}

// The open descriptors and serving threads of one server. A descriptor is listed from accept until
// its thread calls forget, while thread objects stay, finished or not, until stop_all joins them.
struct Connections {
  std::mutex mutex;
  std::vector<int> fds;
  std::vector<std::thread> threads;
  void stop_all() {
    std::vector<std::thread> joined;
    {
      std::lock_guard lock(mutex);
      // Shutdown wakes a thread blocked in a read but leaves the descriptor open, as the serving
      // thread is the one that closes it.
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
      // The threads are moved out and joined after the lock is dropped: each one ends through
      // forget, which takes the same mutex, so joining under the lock would deadlock.
      joined.swap(threads);
    }
    for (auto& t : joined) t.join();
  }
  void forget(int fd) {
    std::lock_guard lock(mutex);
    std::erase(fds, fd);
  }
};

}  // namespace

// ---- the test CA ----

TestCa TestCa::make(const std::filesystem::path& folder, const std::vector<std::string>& hosts) {
  // Three openssl runs follow: a self-signed root, a server key with its signing request, and the
  // root signing that request. The root's key stays in folder but is not part of the returned
  // TestCa.
  std::filesystem::create_directories(folder);
  TestCa ca{folder, folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  auto ca_key = folder / "ca.key";
  auto csr = folder / "server.csr";
  auto extensions = folder / "server.ext";
  run_openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 -subj '/CN=Taliven Test CA'"
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
              quoted(ca_key) + " -out " + quoted(ca.ca_cert));
  run_openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=taliven-fake' -keyout " +
              quoted(ca.server_key) + " -out " + quoted(csr));
  std::string names = "subjectAltName=IP:127.0.0.1";
  for (const auto& host : hosts) names += ",DNS:" + host;
  std::ofstream(extensions) << names << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  run_openssl("x509 -req -days 3 -in " + quoted(csr) + " -CA " + quoted(ca.ca_cert) + " -CAkey " + quoted(ca_key) +
              " -CAcreateserial -extfile " + quoted(extensions) + " -out " + quoted(ca.server_cert));
  return ca;
}

const std::vector<std::string>& provider_test_hosts() {
  static const std::vector<std::string> hosts = {
      "eastus.tts.speech.microsoft.com",
      "westeurope.tts.speech.microsoft.com",
      "myvoice.cognitiveservices.azure.com",
      "custom.speech.microsoft.com",
      "polly.us-east-1.amazonaws.com",
      "polly.eu-west-1.amazonaws.com",
      "api.openai.com",
      "texttospeech.googleapis.com",
      "api.us-south.text-to-speech.watson.cloud.ibm.com",
      "api.eu-de.text-to-speech.watson.cloud.ibm.com",
      "localhost",
  };
  return hosts;
}

const TestCa& shared_test_ca() {
  // A function-local static is initialised once even when threads race to it, so the openssl runs
  // are paid for on first use only. The fresh UUID keeps concurrent test processes out of each
  // other's folder.
  static const TestCa ca = [] {
    auto folder = std::filesystem::temp_directory_path() / ("taliven-test-ca-" + new_uuid_v4());
    return TestCa::make(folder, provider_test_hosts());
  }();
  return ca;
}

// ---- the scripted TLS server ----

struct FakeHttpsServer::State {
  std::atomic<bool> stop{false};
  SSL_CTX* context = nullptr;
  // Guards script, handler, requests and closed. The connections have a lock of their own, and
  // stop is atomic because the loops and holds read it without this one.
  mutable std::mutex mutex;
  std::deque<FakeReply> script;
  std::function<FakeReply(const std::string&)> handler;
  std::vector<std::string> requests;
  std::size_t closed = 0;
  Connections connections;

  ~State() {
    // The server's destructor has joined its threads before its state_ member is released, so none
    // of them still uses the context here.
    if (context != nullptr) SSL_CTX_free(context);
  }

  FakeReply next_reply(const std::string& request) {
    std::lock_guard lock(mutex);
    // Recorded before an answer is chosen, so a test can see the request while its reply is still
    // held, or when none is ever sent.
    requests.push_back(request);
    if (!script.empty()) {
      FakeReply reply = std::move(script.front());
      script.pop_front();
      return reply;
    }
    // The handler runs with the mutex held. Calls from several connections therefore never
    // overlap, but a handler that calls push, requests or request_count on the same server would
    // deadlock.
    if (handler) return handler(request);
    return FakeReply{};
  }

  // Waits at a hold the reply may have; false when the server stopped first.
  bool pass(const std::shared_ptr<FakeHold>& hold) { return !hold || hold->wait(stop); }
};

void FakeHold::release() {
  std::lock_guard lock(mutex_);
  // Set under the lock so that a waiter between its check and its sleep cannot miss the change.
  // Nothing resets the flag, so later waits on the same hold return at once.
  released_ = true;
  released_changed_.notify_all();
}

bool FakeHold::wait(const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  // The stopping server sets stop without this lock: looking again now and then lets it end the wait.
  while (!released_ && !stop.load()) released_changed_.wait_for(lock, std::chrono::milliseconds(20));
  return released_;
}

FakeHttpsServer::FakeHttpsServer(const TestCa& ca) : state_(std::make_shared<State>()) {
  // OpenSSL writes with write(2): a client that left must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  state_->context = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(state_->context, ca.server_cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(state_->context, ca.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load the fake's certificate");
  }
  listen_fd_ = listen_loopback(port_);
  // Started last, because the loop uses the listening socket and the context at once. The socket
  // already listens, so clients may connect as soon as the constructor returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpsServer::~FakeHttpsServer() {
  state_->stop.store(true);
  // Joined before stop_all, so that no connection can be added after the list has been shut down.
  acceptor_.join();
  state_->connections.stop_all();
  ::close(listen_fd_);
}

std::string FakeHttpsServer::connect_to(const std::string& host) const {
  return host + ":443:127.0.0.1:" + std::to_string(port_);
}

void FakeHttpsServer::push(FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->script.push_back(std::move(reply));
}

void FakeHttpsServer::set_handler(std::function<FakeReply(const std::string&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::vector<std::string> FakeHttpsServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeHttpsServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

std::size_t FakeHttpsServer::closed_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

void FakeHttpsServer::accept_loop() {
  for (;;) {
    int fd = accept_until_stopped(listen_fd_, state_->stop);
    if (fd < 0) return;
    std::lock_guard lock(state_->connections.mutex);
    // Listed before its thread exists, so the thread's forget finds it. The lock is needed because
    // other connections may be calling forget at the same moment.
    state_->connections.fds.push_back(fd);
    state_->connections.threads.emplace_back([this, fd] { serve(fd); });
  }
}

// Answers requests on one connection in turn. Each break below leads to the common cleanup at the
// end, which also runs after a failed handshake.
void FakeHttpsServer::serve(int fd) {
  State& s = *state_;
  SSL* ssl = SSL_new(s.context);
  SSL_set_fd(ssl, fd);
  auto send = [&](std::string_view bytes) {
    return bytes.empty() || SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
  };
  auto send_pieces = [&](const FakeReply& reply, bool chunked) {
    // Size 0 makes the whole body one piece. A 10-byte body with size 4 goes out as 4, 4 and 2
    // bytes; an empty body sends no piece.
    std::size_t piece = reply.piece_size == 0 ? std::max<std::size_t>(reply.body.size(), 1) : reply.piece_size;
    for (std::size_t at = 0; at < reply.body.size(); at += piece) {
      // The first piece skips the hold, so a client can be caught with part of the body. A stop
      // during the wait ends the connection mid-body.
      if (at != 0 && !s.pass(reply.hold_rest)) return false;
      std::string_view part = std::string_view(reply.body).substr(at, piece);
      std::string framed(part);
      // A chunk is its size in hex, CRLF, the bytes, CRLF: 26 bytes are preceded by "1a".
      if (chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        framed = size + framed + "\r\n";
      }
      if (!send(framed)) return false;
    }
    return !chunked || send("0\r\n\r\n");
  };

  if (SSL_accept(ssl) == 1) {
    // Lives across requests, so bytes read beyond one request become the start of the next.
    std::string buffer;
    char block[16384];
    // Reads on into buffer until enough() holds; false once the peer has closed.
    auto read_until = [&](auto enough) {
      while (!enough()) {
        int n = SSL_read(ssl, block, sizeof block);
        if (n <= 0) return false;
        buffer.append(block, static_cast<std::size_t>(n));
      }
      return true;
    };
    while (!s.stop.load()) {
      // One request: the head, then its Content-Length of body.
      std::size_t head_end = std::string::npos;
      if (!read_until([&] { return (head_end = buffer.find("\r\n\r\n")) != std::string::npos; })) break;
      // The 4 covers the blank line's CRLFCRLF: a head ending at 60 with Content-Length 5 makes 69
      // bytes. Passing head_end + 2 keeps the last header line's own CRLF.
      const std::size_t total = head_end + 4 + request_body_length(buffer.substr(0, head_end + 2));
      if (!read_until([&] { return buffer.size() >= total; })) break;
      std::string request = buffer.substr(0, total);
      buffer.erase(0, total);

      FakeReply reply = s.next_reply(request);
      if (reply.framing == FakeReply::Framing::close_before_head) break;
      if (reply.framing == FakeReply::Framing::no_answer) {
        // Reads and drops input until the client closes or stop_all shuts the socket down.
        while (SSL_read(ssl, block, sizeof block) > 0) {
        }
        break;
      }
      if (!s.pass(reply.hold_head)) break;
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
      for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
      const bool chunked = reply.framing == FakeReply::Framing::chunked;
      if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else {
        std::uint64_t length = reply.announced_length.value_or(reply.body.size());
        // Takes precedence over announced_length: a 20-byte body announces 120.
        if (reply.framing == FakeReply::Framing::long_length_then_close) length = reply.body.size() + 100;
        head += "Content-Length: " + std::to_string(length) + "\r\n";
      }
      head += "\r\n";
      if (!send(head) || !send_pieces(reply, chunked)) break;
      // The announced length may differ from the bytes sent, so the client could not tell where
      // another reply begins.
      if (reply.framing == FakeReply::Framing::long_length_then_close || reply.announced_length) break;
    }
  }
  // Frees the TLS state only; a descriptor given through SSL_set_fd stays open and is closed
  // below.
  SSL_free(ssl);
  // Unlisted before the close: afterwards the kernel may reuse the number, and stop_all would shut
  // down a stranger's socket.
  s.connections.forget(fd);
  ::close(fd);
  std::lock_guard lock(s.mutex);
  // Counted after the close, so a test that sees the number rise knows the socket is gone.
  s.closed += 1;
}

// ---- the CONNECT proxy ----

struct FakeConnectProxy::State {
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  Connections connections;
};

FakeConnectProxy::FakeConnectProxy(std::uint16_t target_port)
    : target_port_(target_port), state_(std::make_shared<State>()) {
  listen_fd_ = listen_loopback(port_);
  acceptor_ = std::thread([this] {
    for (;;) {
      int client = accept_until_stopped(listen_fd_, state_->stop);
      if (client < 0) return;
      std::lock_guard lock(state_->connections.mutex);
      state_->connections.fds.push_back(client);
      state_->connections.threads.emplace_back([this, client] {
        std::string head;
        char block[16384];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(client, block, sizeof block);
          if (n <= 0) break;
          head.append(block, static_cast<std::size_t>(n));
        }
        // An incomplete head or an unreachable target gives -1; the client is then closed without
        // a reply and no line is recorded.
        int upstream = head.find("\r\n\r\n") == std::string::npos ? -1 : connect_loopback(target_port_);
        if (upstream >= 0) {
          {
            std::lock_guard l(state_->mutex);
            // Recorded before the 200 is sent, so a client that got its tunnel already finds its
            // line in connect_lines.
            state_->lines.push_back(head.substr(0, head.find("\r\n")));
          }
          std::string_view ok = "HTTP/1.1 200 Connection established\r\n\r\n";
          (void)!::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
          // Bytes that arrived behind the head belong to the tunnel and must reach the target
          // before anything relayed later.
          std::string rest = head.substr(head.find("\r\n\r\n") + 4);
          if (!rest.empty()) (void)!::send(upstream, rest.data(), rest.size(), MSG_NOSIGNAL);
          pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
          while (!state_->stop.load()) {
            // The timeout matters for stopping: upstream is not in the connection list, so
            // stop_all shuts down only the client side.
            if (::poll(fds, 2, 20) <= 0) continue;
            // One direction per pass, the client first if both are ready; the other is still
            // readable at the next poll. A hangup also sets revents, and the read then ends the
            // tunnel.
            int from = (fds[0].revents != 0) ? 0 : 1;
            ssize_t n = ::read(fds[from].fd, block, sizeof block);
            if (n <= 0) break;
            if (::send(fds[1 - from].fd, block, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(upstream);
        }
        state_->connections.forget(client);
        ::close(client);
      });
    }
  });
}

FakeConnectProxy::~FakeConnectProxy() {
  state_->stop.store(true);
  acceptor_.join();
  state_->connections.stop_all();
  ::close(listen_fd_);
}

std::string FakeConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeConnectProxy::connect_lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

}  // namespace taliven::testing
