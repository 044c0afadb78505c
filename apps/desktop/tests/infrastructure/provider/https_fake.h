// Loopback stand-ins for the cloud services in tests: a test CA made by the openssl CLI at test time, a TLS
// server on OpenSSL that answers from a script and records each request's exact decrypted bytes, and a CONNECT
// proxy that records its CONNECT line.
//
//   const TestCa& ca = shared_test_ca();                       // SANs: the production hosts tests use
//   FakeHttpsServer fake(ca);
//   fake.push({.status = 200, .body = "{}"});                  // answers in order; then the default (200, empty)
//   HttpTransport transport{.ca_file = ca.ca_cert, .connect_to = {fake.connect_to("api.openai.com")}};
//   ... requests to https://api.openai.com/... reach the fake with URL, Host and SNI unchanged
//   EXPECT_EQ(fake.requests()[0], "GET /v1/models HTTP/1.1\r\nHost: api.openai.com\r\n...");
//
// A reply can be held (FakeHold) until the test releases it: a test orders what the client sees by releasing,
// never by waiting out a delay.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace taliven::testing {

// ---- the test CA ----

struct TestCa {
  std::filesystem::path folder;
  std::filesystem::path ca_cert;      // the root a client trusts
  std::filesystem::path server_cert;  // issued by the root for the hosts given
  std::filesystem::path server_key;

  // A new CA in folder and a server certificate for hosts (DNS names; 127.0.0.1 is always added).
  static TestCa make(const std::filesystem::path& folder, const std::vector<std::string>& hosts);
};

// The production hosts the provider tests use.
const std::vector<std::string>& provider_test_hosts();
// One CA for the whole test process, for provider_test_hosts().
const TestCa& shared_test_ca();

// ---- the scripted TLS server ----

// A latch a reply waits at until the test releases it; a server that stops waits no longer.
class FakeHold {
 public:
  void release();
  // Waits until released (true) or until stop is set (false).
  bool wait(const std::atomic<bool>& stop);

 private:
  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
};

struct FakeReply {
  enum class Framing {
    length,                  // Content-Length and the whole body
    chunked,                 // Transfer-Encoding: chunked, one chunk per piece
    long_length_then_close,  // a Content-Length 100 bytes longer than the body, then close
    close_before_head,       // the connection closes once the request is read
    no_answer,               // nothing is sent until the client leaves
  };
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  Framing framing = Framing::length;
  std::shared_ptr<FakeHold> hold_head{};  // nothing is sent until it is released (none: at once)
  std::size_t piece_size = 0;  // the body is sent in pieces of this size (0: at once)
  std::shared_ptr<FakeHold> hold_rest{};  // the pieces after the first wait until it is released
  std::optional<std::uint64_t> announced_length{};  // a Content-Length other than the body's
};

class FakeHttpsServer {
 public:
  explicit FakeHttpsServer(const TestCa& ca);
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The client's connect-to entry sending host:443 here.
  std::string connect_to(const std::string& host) const;

  void push(FakeReply reply);
  // Answers every request not covered by a pushed reply (it sees the request's bytes).
  void set_handler(std::function<FakeReply(const std::string& request)> handler);

  std::vector<std::string> requests() const;
  std::size_t request_count() const;
  // How many connections ended.
  std::size_t closed_connections() const;

 private:
  struct State;
  void accept_loop();
  void serve(int fd);

  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::shared_ptr<State> state_;
  std::thread acceptor_;
};

// The value of a header in a recorded request (names as sent), or empty.
inline std::string request_header(const std::string& request, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  auto at = request.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return request.substr(at, request.find("\r\n", at) - at);
}

// ---- the CONNECT proxy ----

class FakeConnectProxy {
 public:
  // Tunnels every CONNECT to 127.0.0.1:target_port, whatever host it names.
  explicit FakeConnectProxy(std::uint16_t target_port);
  ~FakeConnectProxy();
  FakeConnectProxy(const FakeConnectProxy&) = delete;
  FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<std::string> connect_lines() const;

 private:
  struct State;
  std::uint16_t port_ = 0;
  std::uint16_t target_port_ = 0;
  int listen_fd_ = -1;
  std::shared_ptr<State> state_;
  std::thread acceptor_;
};

}  // namespace taliven::testing
