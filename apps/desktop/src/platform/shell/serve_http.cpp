// Serve mode's HTTP/1.1 on one connected socket: the strict request reader, the answer writer, and the
// text helpers they and the routes share. Nothing here knows a route, the token or the shell.
#include "platform/shell/serve_http.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "application/ascii_case.h"
#include "platform/shell/asset_protocol.h"

namespace taliven::serve {

namespace {

// Turns the bytes of a connected socket into a Request, and a Response back into bytes.
// read_request works on a buffer its caller keeps between calls, so bytes past one request stay
// there for the next, and head_complete tells from that same buffer whether a head can be handled
// without waiting. A body is read only after the caller's rule allows it and its size fits the
// shared count of bytes in flight. write_response sends the head first, then a body from memory,
// by sendfile, or in blocks read from the source.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
    case 503: return "Service Unavailable";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

}  // namespace

// The result is a view into the same text, so it lives no longer than its argument.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// CRYPTO_memcmp reads the same number of bytes from both, so the sizes must match first; its time
// does not depend on where the bytes differ.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Decodes once from left to right: "%41" gives "A", and "%2541" gives "%41", which is not decoded
// again. A malformed escape makes the whole result none.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must be there: "%4" has size 2, so 0 + 2 >= 2 refuses it.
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

// None stands both for a missing name and for a value with a malformed escape.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  auto raw = query_raw_value(query, name);
  if (!raw) return std::nullopt;
  return percent_decode(*raw, true);
}

// The first pair of that name wins, compared with its case. For "a=1; b=2" and "b", the first turn
// drops "a=1" and the second trims " b=2" and gives "2". The value is not percent-decoded and may
// itself contain "=".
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

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    reset();
    // Leaving -1 behind keeps the moved-from socket from closing the same descriptor again.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Socket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops because send may take only part of the data. After false some bytes may already be out, so
// the connection cannot carry another answer.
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

namespace {

// sendfile has no MSG_NOSIGNAL: while one of these lives, SIGPIPE is held back on this thread, and one that
// the sends raised is taken when it goes, so a peer that leaves mid-answer ends the answer, not the program.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    // A SIGPIPE that was pending before belongs to someone else, and the destructor must leave it
    // there.
    already_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalHeld() {
    sigset_t pending;
    if (!already_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      // The zero time-out takes the pending signal without waiting for one.
      const timespec now{};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    // Comes after the signal is taken: restoring the mask first could deliver the pending SIGPIPE
    // and end the process.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_, old_;
  bool already_pending_ = false;
};

}  // namespace

// True when the whole span went out, false when the answer cannot be completed, none when the
// caller should go on by other means from the count in sent.
std::optional<bool> send_file_span(int fd, int file, std::uint64_t first, std::uint64_t length, std::uint64_t& sent) {
  PipeSignalHeld held;
  while (sent < length) {
    // The position is passed explicitly, so the file's own offset is neither used nor moved. With
    // first 1000 and 300 bytes sent, the next call starts at 1300.
    off_t at = static_cast<off_t>(first + sent);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, kSendFileBytes));
    ssize_t n = ::sendfile(fd, file, &at, want);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return false;  // the file is shorter now than it was when the head announced its length
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A blocking socket says this only once its send time-out passed; a non-blocking one waits for room
      // as long as that time-out (none set: as long as it takes).
      if ((::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) return false;
      timeval limit{};
      socklen_t size = sizeof limit;
      ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &size);
      // A limit of 2 s and 500000 us gives 2500 ms; zero becomes -1 below, poll's endless wait.
      const long long ms = static_cast<long long>(limit.tv_sec) * 1000 + limit.tv_usec / 1000;
      pollfd room{fd, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&room, 1, ms > 0 ? static_cast<int>(std::min<long long>(ms, INT_MAX)) : -1);
      } while (ready < 0 && errno == EINTR);
      if (ready <= 0 || (room.revents & (POLLERR | POLLHUP))) return false;
      continue;
    }
    // Not a file the kernel sends from (nothing went out of this call): the caller reads and sends the rest.
    if ((errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && n < 0) return std::nullopt;
    return false;
  }
  return true;
}

// Asks without waiting. A peer that has shut down only its sending side counts as closed too.
bool peer_closed(int fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char byte;
  // Peeking leaves the byte in place for the next read_request; a result of 0 is the end of the
  // stream.
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::unique_ptr<BodyReservation> BodyReservation::take(std::atomic<std::size_t>& total, std::size_t bytes) {
  std::size_t held = total.load();
  do {
    // Written as a subtraction so that a large size cannot overflow a sum. It relies on held never
    // exceeding the limit, which this check keeps true. When another thread changes the total
    // first, the exchange reloads held and the check runs again.
    if (bytes > kMaxBodyBytesInFlight - held) return nullptr;
  } while (!total.compare_exchange_weak(held, held + bytes));
  return std::make_unique<BodyReservation>(total, bytes);
}

// An oversized buffer counts as complete too, so that read_request gets it and answers 431 instead
// of more being collected.
bool head_complete(const std::string& buffer) {
  return buffer.find("\r\n\r\n") != std::string::npos || buffer.size() > kMaxHeadBytes;
}

// None with refuse_status 0 means the peer left or the read failed or timed out, and nothing is to
// be answered. None with a status asks for that answer and then a close, since the refused request
// may still be partly in the buffer or on its way.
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
  // The end of the head can arrive in the same chunk that crosses the limit, so the size is
  // checked again here.
  if (head_end > kMaxHeadBytes) {
    refuse_status = 431;
    return std::nullopt;
  }
  std::string_view head(buffer.data(), head_end);
  Request request;
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t sp1 = line.find(' ');
  // A missing first space carries over into sp2, so the one test below covers both.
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
  // The path and query stay percent-encoded here; decoding before the split could turn an encoded
  // "?" into a separator.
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
    // Lower-case names let the lookups below, and the check for repeats, ignore how the peer wrote
    // them.
    std::string name = ascii_lower(header.substr(0, colon));
    std::string value(trim(header.substr(colon + 1)));
    auto [it, fresh] = request.headers.emplace(name, value);
    if (!fresh) {
      if (name == "host" || name == "content-length" || name == "origin" || name == "x-taliven-token") {
        refuse_status = 400;  // one of each, so no check can be split
        return std::nullopt;
      }
      // Repeated cookie headers are joined with the separator cookie_value splits on; others
      // become a comma list, so "a" and "b" give "a, b".
      it->second += (name == "cookie" ? "; " : ", ") + value;
    }
  }
  // Only Content-Length bodies are read. Going on without knowing where this body ends would take
  // its bytes for the next request.
  if (request.headers.contains("transfer-encoding")) {
    refuse_status = 501;
    return std::nullopt;
  }
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    const std::string& text = it->second;
    // Digits only, and at most 12 of them, so stoull below can neither throw nor overflow.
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
    // Decided from the head alone, before memory is reserved or the body is read.
    if (!rules.may_send_body(request)) {
      refuse_status = 403;
      return std::nullopt;
    }
    // The share is kept in the request, so it lasts as long as the request holds the body.
    request.body_share = BodyReservation::take(*rules.bytes_in_flight, length);
    if (!request.body_share) {
      refuse_status = 503;
      return std::nullopt;
    }
  }
  buffer.erase(0, head_end + 4);
  // Part of the body may have come with the head: of 100 bytes with 30 already here, 70 are still
  // awaited. A chunk may also bring more than that.
  while (buffer.size() < length) {
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  request.body = buffer.substr(0, length);
  // What remains is the start of a pipelined request and must stay for the next call.
  buffer.erase(0, length);

  std::string connection = ascii_lower(request.headers.count("connection") ? request.headers["connection"] : "");
  // HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless asked to stay.
  request.keep_alive = http_1_1 ? connection.find("close") == std::string::npos
                                : connection.find("keep-alive") != std::string::npos;
  return request;
}

// False means the answer did not go out whole, so the connection must not be reused. With
// head_only the length is still that of the full body.
bool write_response(int fd, const Response& response, bool keep_alive, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  bool has_type = false;
  for (const auto& [name, value] : response.headers) {
    out += name + ": " + value + "\r\n";
    if (ascii_lower(name) == "content-type") has_type = true;
  }
  const std::uint64_t length = response.source ? response.source->length : response.body.size();
  if (!has_type && length > 0) out += "Content-Type: text/plain; charset=utf-8\r\n";
  // Sent even when it is 0, since on a kept-alive connection it tells the peer where the answer
  // ends.
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  if (!response.source) {
    if (!head_only) out += response.body;
    return send_all(fd, out);
  }
  if (!send_all(fd, out)) return false;
  if (head_only) return true;
  std::uint64_t sent = 0;
  if (response.source->file >= 0) {
    auto whole = send_file_span(fd, response.source->file, response.source->file_first, length, sent);
    // None falls through to the block loop, which continues from sent, so nothing goes out twice.
    if (whole) return *whole;
  }
  auto block = std::make_unique<char[]>(kStreamBlockBytes);
  while (sent < length) {
    auto n = response.source->read(sent, block.get(), kStreamBlockBytes);
    // A source that fails or ends early cannot fill the length already announced; ending the
    // connection is the only way left to show that.
    if (!n || *n == 0 || !send_all(fd, std::string_view(block.get(), *n))) return false;
    sent += *n;
  }
  return true;
}

Response json_response(int status, std::string body) {
  Response r{status, {{"Content-Type", "application/json"}}, std::move(body)};
  return r;
}

}  // namespace taliven::serve
