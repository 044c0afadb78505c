// Serve mode's HTTP/1.1 on a connected socket: reading one strict request head and its body, writing one
// answer, percent-decoding, query and cookie values, and the socket handle. What a request means (routes,
// token, Host and Origin checks) is serve_routes.cpp's; accepting connections is serve_connections.cpp's.
//
//   auto request = read_request(fd, buffer, refuse, rules);   // none: closed, or refuse is the status
//   write_response(fd, Response{200, {...}, body}, request->keep_alive);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Private to serve mode, so that its helpers never meet another module's of the same name.
namespace taliven::serve {

// ---- limits ----

// Longest request head (request line and headers) accepted.
inline constexpr std::size_t kMaxHeadBytes = 16384;
// Bytes of a streamed body sent at a time: what one answer holds of it at once.
inline constexpr std::size_t kStreamBlockBytes = 64 * 1024;
// Bytes of a file body handed to the kernel in one call, at most: a peer that reads slowly still sees the
// connection's send time-out apply to each part rather than to the whole file.
inline constexpr std::size_t kSendFileBytes = 1024 * 1024;
// Largest request body accepted: documents travel in command arguments.
inline constexpr std::size_t kMaxBodyBytes = 64u * 1024 * 1024;
// Bodies held at once across all connections: two of the largest; a request beyond it is answered 503.
inline constexpr std::size_t kMaxBodyBytesInFlight = 2 * kMaxBodyBytes;

// ---- text ----

// Without the blanks and tabs at either end.
std::string_view trim(std::string_view s);
// Compares in time independent of where the texts differ, for the token.
bool same_secret(std::string_view a, std::string_view b);
// Percent-decoding; "+" is a blank only in query values. None for a malformed escape.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space);
// The decoded value of the first pair named name ("" for a bare name); none when there is none.
std::optional<std::string> query_value(std::string_view query, std::string_view name);
// The value of the cookie named name in a Cookie header.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

// ---- the socket ----

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  int get() const { return fd_; }
  void reset();

 private:
  int fd_;
};

bool send_all(int fd, std::string_view data);
// Sends `length` bytes of the open file from `first` with sendfile, however the socket takes them (partly,
// or not at once when it is non-blocking). sent: the bytes that went out. False when the peer is gone or
// stopped reading for its send time-out, or the file ends before the span does; none when the kernel cannot
// send from this file, so the caller sends the rest itself.
std::optional<bool> send_file_span(int fd, int file, std::uint64_t first, std::uint64_t length, std::uint64_t& sent);
// True when the peer has closed its side (or the socket broke): for a stream that only ever writes.
bool peer_closed(int fd);

// ---- requests and answers ----

// A share of the bodies' memory budget, given back when the request that holds it goes away.
class BodyReservation {
 public:
  BodyReservation(std::atomic<std::size_t>& total, std::size_t bytes) : total_(&total), bytes_(bytes) {}
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() { total_->fetch_sub(bytes_); }

  // A reservation of bytes, or none when the budget has no room for them.
  static std::unique_ptr<BodyReservation> take(std::atomic<std::size_t>& total, std::size_t bytes);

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

// A body read in blocks while it is sent, in place of a body held whole: its length, and a reader that fills
// a block from an offset into the body (the count, 0 at its end, none when it cannot be read). When the body
// is a span of an open file, `file` names it (kept open by whoever owns the reader) and the kernel copies the
// span to the socket itself; the reader serves a file the kernel cannot send from.
struct BodySource {
  std::uint64_t length = 0;
  std::function<std::optional<std::size_t>(std::uint64_t offset, char* into, std::size_t capacity)> read;
  int file = -1;                 // the open file the body is a span of, or -1
  std::uint64_t file_first = 0;  // the span's first byte in that file
};

struct Response {
  Response() = default;
  Response(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body)
      : status(status), headers(std::move(headers)), body(std::move(body)) {}

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<BodySource> source;  // when set, the body is this and `body` is empty
};

// What read_request asks of the shell once a head is read: whether the body may be read, and the
// budget the bodies' memory is taken from.
struct BodyRules {
  std::function<bool(const Request&)> may_send_body;
  std::atomic<std::size_t>* bytes_in_flight;
};

// True once the buffer holds a whole head, or more than a head may be.
bool head_complete(const std::string& buffer);

// Reads one request; none when the peer closed or sent something this server refuses (status set). A body is
// read only after its head passed the checks, so no one without the token makes the server hold a body.
std::optional<Request> read_request(int fd, std::string& buffer, int& refuse_status, const BodyRules& rules);

// Writes the answer with the headers every answer carries; head_only leaves the body out (HEAD) and reads
// none of a streamed one. False when the peer is gone, or a streamed body could not be read to its length
// (the connection is then to be closed: its head promised more).
bool write_response(int fd, const Response& response, bool keep_alive, bool head_only = false);

Response json_response(int status, std::string body);

}  // namespace taliven::serve
