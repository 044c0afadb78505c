// The HTTPS client of the core (libcurl on OpenSSL): one request at a time, the reply head first, then the body
// chunk by chunk, each wait watching a cancellation flag. Peer verification is always on; redirects are never
// followed; proxies come from the standard environment variables. Failures are HttpFault values without any
// library text; callers map them to their own codes (the provider exchange does so in provider_http.h).
//
//   HttpTransport transport;                        // release: system roots, 10 s connect, 120 s total
//   auto client = HttpClient::build(transport);     // one client per operation
//   HttpRequest request{"GET", "https://example.com/v1/x", {{"Authorization", "Bearer ..."}}, ""};
//   auto reply = client->send(request, flag);       // waits for the final head; reply->status, reply->header()
//   while (auto chunk = reply->next_chunk(flag)) {   // empty optional: end of body
//     if (!*chunk) break;                           // ... (an HttpFault is in chunk.error())
//   }
//
// Tests pass an HttpTransport naming their test CA and a connect-to map that sends each production host:443 to a
// loopback fake, so URL, Host, SNI and signatures stay those of production (tests/infrastructure/provider/
// https_fake.h makes both).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taliven {

// ---- the transport seam ----

// How the client reaches the network. The release program uses the defaults; a test harness passes its own.
struct HttpTransport {
  // Trusted roots; none: the system's (Debian's ca-certificates).
  std::optional<std::filesystem::path> ca_file;
  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries: the connection goes elsewhere, the request stays as it is.
  std::vector<std::string> connect_to;
  std::chrono::milliseconds connect_timeout{10'000};  // TCP connect and TLS handshake, through a proxy too
  std::chrono::milliseconds total_timeout{120'000};   // from the start of the request to the body's end; 0: none
  // A transfer that receives nothing for this long, before or after its head, fails; 0: no such limit.
  std::chrono::milliseconds stall_timeout{0};
  bool send_user_agent = true;  // false: no User-Agent header at all
  // Reads one environment variable (for the proxy variables); none: the process environment.
  std::function<std::optional<std::string>(const char* name)> environment{};
};

// The one User-Agent of every request.
inline constexpr const char* kHttpUserAgent = "Taliven/0.1";
// A flag is read at once and then at least this often while a transfer waits on the network.
inline constexpr std::chrono::milliseconds kHttpCancelPoll{50};

// ---- failures ----

enum class HttpFault {
  invalid_request,  // the request could not be formed (a bad URL or header)
  timeout_before_head,  // connect or total time-out before the reply head
  network,          // connection or TLS failure before the head, or any failure while reading the body
  cancelled,        // the flag was seen set
  client,           // the library could not be set up
};

template <typename T>
using HttpResult = std::expected<T, HttpFault>;

using HttpCancelFlag = std::shared_ptr<std::atomic<bool>>;

// ---- requests and replies ----

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // absolute https URL
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order, after the library's own
  std::string body;    // POST only
};

struct HttpTransfer;  // the library's handles of one request

class HttpReply {
 public:
  explicit HttpReply(std::unique_ptr<HttpTransfer> transfer);
  HttpReply(HttpReply&&) noexcept;
  HttpReply& operator=(HttpReply&&) noexcept;
  ~HttpReply();  // abandons an unread body: the connection is closed

  int status() const;
  // The first value of a header (names compare without regard to ASCII case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
  // The announced exact body length (Content-Length without chunked coding), or none.
  std::optional<std::uint64_t> content_length() const;
  // The next piece of the body; none at its end. A failure ends the body (network, cancelled).
  HttpResult<std::optional<std::string>> next_chunk(const HttpCancelFlag& flag);

 private:
  std::unique_ptr<HttpTransfer> transfer_;
};

class HttpClient {
 public:
  // client when the library cannot be set up.
  static HttpResult<HttpClient> build(const HttpTransport& transport);

  // Sends the request and waits for the final (non-1xx) reply head; a set flag ends the wait within 50 ms and
  // closes the connection. A flag set before the call opens no connection.
  HttpResult<HttpReply> send(const HttpRequest& request, const HttpCancelFlag& flag) const;

 private:
  explicit HttpClient(HttpTransport transport) : transport_(std::move(transport)) {}
  HttpTransport transport_;
};

// A flag that nothing sets, for requests that cannot be cancelled.
HttpCancelFlag http_unset_flag();

}  // namespace taliven
