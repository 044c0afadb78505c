// The libcurl side of the HTTPS client: one easy handle on its own multi handle per request, driven by
// curl_multi_poll with waits of at most 50 ms so a cancellation flag is seen in time. What a provider's reply
// means lives in provider_http.cpp.
#include "infrastructure/provider/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "application/ascii_case.h"

namespace taliven {

namespace {

// Above this many unread body bytes the transfer pauses until the reader takes them: memory stays at one chunk.
constexpr std::size_t kPendingBodyLimit = 256 * 1024;
// The library's receive buffer; larger than its 16 KiB default so a long body costs fewer wake-ups.
constexpr long kReceiveBufferBytes = 256 * 1024;

bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

// A header line may carry neither a line break nor NUL, else it would split into two on the wire.
bool header_text_ok(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

std::optional<std::string> read_environment(const HttpTransport& transport, const char* name) {
  if (transport.environment) return transport.environment(name);
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Lower case first, then upper case; an empty value counts as unset.
std::optional<std::string> proxy_variable(const HttpTransport& transport, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    auto value = read_environment(transport, name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

// ---- one transfer ----

struct HttpTransfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool added = false;
  CurlList headers;
  CurlList connect_to;
  std::string body;
  std::chrono::milliseconds stall_timeout{0};
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();

  // the head
  bool head_done = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> head_headers;
  std::optional<std::uint64_t> content_length;

  // the body
  std::string pending;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  HttpTransfer() = default;
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
  ~HttpTransfer() {
    // Removing and cleaning the handle closes its connection: an abandoned reply is never drained.
    if (multi != nullptr && easy != nullptr && added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Drives the transfer once; records its end.
  bool perform() {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return false;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        done = true;
        result = message->data.result;
      }
    }
    return true;
  }

  bool wait() { return curl_multi_poll(multi, nullptr, 0, static_cast<int>(kHttpCancelPoll.count()), nullptr) == CURLM_OK; }

  // Nothing has arrived from the peer for the stall time since `since` (the reader's own pauses do not count).
  bool stalled(std::chrono::steady_clock::time_point since) const {
    if (stall_timeout.count() <= 0) return false;
    return std::chrono::steady_clock::now() - std::max(since, last_data) > stall_timeout;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<HttpTransfer*>(user);
    self->last_data = std::chrono::steady_clock::now();
    std::string_view line(data, size * count);
    if (self->head_done) return line.size();  // trailers
    if (line.starts_with("HTTP/")) {
      // A new status line: an earlier interim (1xx) head is forgotten.
      self->head_headers.clear();
      self->status = 0;
      auto space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        int code = 0;
        for (std::size_t i = space + 1; i < space + 4; ++i) {
          char c = line[i];
          if (c < '0' || c > '9') return 0;
          code = code * 10 + (c - '0');
        }
        self->status = code;
      }
      return line.size();
    }
    if (line == "\r\n" || line == "\n") {
      if (self->status >= 200) {
        self->head_done = true;
        curl_off_t length = -1;
        if (curl_easy_getinfo(self->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
          self->content_length = static_cast<std::uint64_t>(length);
        }
      }
      return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    self->head_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return line.size();
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<HttpTransfer*>(user);
    self->last_data = std::chrono::steady_clock::now();
    size_t bytes = size * count;
    if (self->pending.size() >= kPendingBodyLimit) {
      // The library keeps these bytes and hands them again after the reader resumes the transfer.
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->pending.append(data, bytes);
    return bytes;
  }
};

// ---- the reply ----

HttpReply::HttpReply(std::unique_ptr<HttpTransfer> transfer) : transfer_(std::move(transfer)) {}
HttpReply::HttpReply(HttpReply&&) noexcept = default;
HttpReply& HttpReply::operator=(HttpReply&&) noexcept = default;
HttpReply::~HttpReply() = default;

int HttpReply::status() const { return transfer_->status; }

std::optional<std::string_view> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : transfer_->head_headers) {
    if (equals_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> HttpReply::content_length() const { return transfer_->content_length; }

HttpResult<std::optional<std::string>> HttpReply::next_chunk(const HttpCancelFlag& flag) {
  HttpTransfer& t = *transfer_;
  const auto asked = std::chrono::steady_clock::now();
  for (;;) {
    if (flag && flag->load()) return std::unexpected(HttpFault::cancelled);
    if (!t.pending.empty()) {
      std::string chunk = std::move(t.pending);
      t.pending.clear();
      if (t.paused) {
        t.paused = false;
        // May hand over the held bytes at once, into pending.
        if (curl_easy_pause(t.easy, CURLPAUSE_CONT) != CURLE_OK) return std::unexpected(HttpFault::network);
      }
      return std::optional<std::string>(std::move(chunk));
    }
    if (t.done) {
      if (t.result != CURLE_OK) return std::unexpected(HttpFault::network);
      return std::optional<std::string>();
    }
    if (!t.perform()) return std::unexpected(HttpFault::network);
    if (!t.pending.empty() || t.done) continue;
    if (!t.wait()) return std::unexpected(HttpFault::network);
    if (t.stalled(asked)) return std::unexpected(HttpFault::network);
  }
}

// ---- the client ----

HttpCancelFlag http_unset_flag() { return std::make_shared<std::atomic<bool>>(false); }

HttpResult<HttpClient> HttpClient::build(const HttpTransport& transport) {
  if (!curl_ready()) return std::unexpected(HttpFault::client);
  return HttpClient(transport);
}

HttpResult<HttpReply> HttpClient::send(const HttpRequest& request, const HttpCancelFlag& flag) const {
  if (flag && flag->load()) return std::unexpected(HttpFault::cancelled);
  if (request.method != "GET" && request.method != "POST") return std::unexpected(HttpFault::invalid_request);
  if (!request.url.starts_with("https://") || !header_text_ok(request.url)) {
    return std::unexpected(HttpFault::invalid_request);
  }

  auto t = std::make_unique<HttpTransfer>();
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (t->multi == nullptr || t->easy == nullptr) return std::unexpected(HttpFault::client);
  CURL* e = t->easy;

  for (const auto& [name, value] : request.headers) {
    if (!header_name_ok(name) || !header_text_ok(value)) return std::unexpected(HttpFault::invalid_request);
    // "Name;" is the library's spelling of a header sent with an empty value.
    if (!t->headers.append(value.empty() ? name + ";" : name + ": " + value)) return std::unexpected(HttpFault::client);
  }
  // The library would otherwise ask large bodies for "100-continue" and wait a second for it.
  if (!t->headers.append("Expect:")) return std::unexpected(HttpFault::client);
  for (const auto& entry : transport_.connect_to) {
    if (!t->connect_to.append(entry)) return std::unexpected(HttpFault::client);
  }

  // The library reads only some of the proxy variables, and only in some cases: read them all ourselves.
  std::optional<std::string> proxy = proxy_variable(transport_, "https_proxy", "HTTPS_PROXY");
  if (!proxy) proxy = proxy_variable(transport_, "all_proxy", "ALL_PROXY");
  std::optional<std::string> no_proxy = proxy_variable(transport_, "no_proxy", "NO_PROXY");

  bool ok = true;
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  if (transport_.send_user_agent) set(curl_easy_setopt(e, CURLOPT_USERAGENT, kHttpUserAgent));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers.list));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
  if (transport_.ca_file) {
    set(curl_easy_setopt(e, CURLOPT_CAINFO, transport_.ca_file->c_str()));
    set(curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, transport_.ca_file->c_str()));
  }
  if (t->connect_to.list != nullptr) set(curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to.list));
  set(curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : ""));
  set(curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy ? no_proxy->c_str() : ""));
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transport_.connect_timeout.count())));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(transport_.total_timeout.count())));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get()));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get()));
  if (request.method == "POST") {
    t->body = request.body;
    set(curl_easy_setopt(e, CURLOPT_POST, 1L));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data()));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size())));
  } else {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  }
  if (!ok) return std::unexpected(HttpFault::invalid_request);
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return std::unexpected(HttpFault::client);
  t->added = true;
  t->stall_timeout = transport_.stall_timeout;
  t->last_data = std::chrono::steady_clock::now();

  for (;;) {
    if (flag && flag->load()) return std::unexpected(HttpFault::cancelled);
    if (!t->perform()) return std::unexpected(HttpFault::network);
    if (t->head_done) return HttpReply(std::move(t));
    if (t->done) {
      switch (t->result) {
        case CURLE_OPERATION_TIMEDOUT: return std::unexpected(HttpFault::timeout_before_head);
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return std::unexpected(HttpFault::invalid_request);
        default: return std::unexpected(HttpFault::network);
      }
    }
    if (!t->wait()) return std::unexpected(HttpFault::network);
    if (t->stalled(t->last_data)) return std::unexpected(HttpFault::timeout_before_head);
  }
}

}  // namespace taliven
