// Serve mode's routes: the Host, Origin and token checks, the page and its files, /ipc calls handed to the
// event loop, /asset through the asset protocol, the /events stream, /shell calls, and the page shells whose
// dialogs and links go to the page that asked. Sockets and HTTP framing are elsewhere (serve_connections.cpp,
// serve_http.cpp).
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "application/ascii_case.h"
#include "application/json_writer.h"
#include "platform/shell/asset_protocol.h"
#include "platform/shell/folder_listing.h"
#include "platform/shell/serve_shell_impl.h"
#include "records/json_reader.h"

namespace fs = std::filesystem;

namespace taliven {

using namespace serve;

namespace {

// An idle event stream gets a comment this often, so a closed peer is noticed.
constexpr auto kEventKeepAlive = std::chrono::seconds(15);
// Name of the cookie that carries the token.
constexpr std::string_view kTokenCookie = "taliven_token";
// The header a page names itself with on its calls (its event stream carries the same id as "page").
constexpr std::string_view kPageHeader = "x-taliven-page";
// How often an event stream with nothing to send looks whether its page closed, so a closed tab's dialogs
// are cancelled within about this long.
constexpr auto kPeerCheck = std::chrono::milliseconds(500);

// ---- the answer channel of one /ipc call ----

struct HttpReply {
  int status;
  std::string body;
};

// The answer of one call, and its connection once the connection's thread has left it here: whichever of
// the two comes second writes the answer, so a call that waits (on a dialog, an import) holds no thread.
class HttpAnswer : public AnswerChannel {
 public:
  using Waiting = ServeShell::Impl::Waiting;
  // Holds the call's slot among its page's waiting calls (taken by the caller) until the answer comes.
  HttpAnswer(std::shared_ptr<CallGate> gate, bool keep_alive, std::string page)
      : gate_(std::move(gate)), keep_alive_(keep_alive), page_(std::move(page)) {}
  ~HttpAnswer() override { settle(500, R"("the call ended without an answer")"); }
  void resolve(std::string json) override { settle(200, std::move(json)); }
  void reject(std::string json) override { settle(400, std::move(json)); }
  void not_found(std::string json) { settle(404, std::move(json)); }

  // From the connection's thread once the call is handed on: the answer when it is already there, else none
  // and the connection is kept here until it comes.
  std::optional<HttpReply> answered_or_park(Waiting& connection) {
    std::lock_guard lock(mutex_);
    if (reply_) return std::move(reply_);
    parked_ = std::move(connection);
    if (auto* impl = live_impl()) ++impl->parked;
    return std::nullopt;
  }

 private:
  void settle(int status, std::string body) {
    std::optional<Waiting> connection;
    {
      std::lock_guard lock(mutex_);
      if (answered_) return;  // every call is answered once
      answered_ = true;
      if (parked_) {
        connection = std::move(parked_);
        parked_.reset();
      } else {
        reply_ = HttpReply{status, std::move(body)};
      }
    }
    std::lock_guard gate(gate_->mutex);
    if (gate_->impl == nullptr) return;  // the shell is gone: the connection just closes
    gate_->impl->give_back_call_slot(page_);
    if (!connection) return;  // the connection's thread writes the answer
    --gate_->impl->parked;
    gate_->impl->resume_parked(std::move(*connection), json_response(status, std::move(body)), keep_alive_);
  }
  ServeShell::Impl* live_impl() {
    std::lock_guard gate(gate_->mutex);
    return gate_->impl;
  }

  std::shared_ptr<CallGate> gate_;
  const bool keep_alive_;
  const std::string page_;
  std::mutex mutex_;
  bool answered_ = false;
  std::optional<HttpReply> reply_;
  std::optional<Waiting> parked_;
};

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

Response ServeShell::Impl::route(Waiting& connection, Request& request, bool& taken) {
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
    auto answer = call_command(*command, request, connection);
    if (!answer) taken = true;
    return answer ? std::move(*answer) : Response{};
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
    if (streams.fetch_add(1) >= kMaxEventStreams) {
      --streams;
      return Response{503, {}, {}};
    }
    // While it streams, the connection's thread counts as a stream, not as a request being served.
    --busy;
    taken = true;
    stream_events(connection.socket.get(), request);
    ++busy;
    --streams;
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

std::optional<Response> ServeShell::Impl::call_command(const std::string& command, Request& request,
                                                      Waiting& connection) {
  InvokeArguments arguments;
  auto type = request.headers.find("content-type");
  if (type != request.headers.end() && ascii_lower(type->second).starts_with("application/octet-stream")) {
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
  auto page_header = request.headers.find(std::string(kPageHeader));
  const std::string page = page_header == request.headers.end() ? std::string() : page_header->second;
  // Counted by the page it names, or with every call that names none.
  const std::string slot_page = is_page_id(page) ? page : std::string();
  if (!take_call_slot(slot_page)) {
    return json_response(400, serialize_app_error(AppError{kCodeTooManyWaitingCalls, kMessageTooManyWaitingCalls,
                                                           true, std::nullopt, nullptr}));
  }
  auto answer = std::make_shared<HttpAnswer>(call_gate, request.keep_alive, slot_page);
  {
    auto invoke = std::make_shared<Invoke>(Invoke{command, std::move(arguments), answer, nullptr});
    invoke->shell = &shell_for(page);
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
  // The request's body is no longer needed, whatever the call does next; nor is its share of the budget.
  request.body = std::string();
  request.body_share.reset();
  auto reply = answer->answered_or_park(connection);
  if (!reply) return std::nullopt;
  return json_response(reply->status, std::move(reply->body));
}

bool ServeShell::Impl::take_call_slot(const std::string& page) {
  std::lock_guard lock(waiting_calls_mutex);
  std::size_t& mine = waiting_calls[page];
  // A page's first call is its own; the rest of its share comes from the pool, which holds every share in full
  // for kPagesWithAFullShare pages.
  const std::size_t pool = waiting_caps.all_pages - std::min(waiting_caps.all_pages, serve::kPagesWithAFullShare);
  if (mine >= waiting_caps.per_page || (mine > 0 && waiting_calls_pooled >= pool)) {
    if (mine == 0) waiting_calls.erase(page);
    return false;
  }
  if (++mine > 1) ++waiting_calls_pooled;
  return true;
}

void ServeShell::Impl::give_back_call_slot(const std::string& page) {
  std::lock_guard lock(waiting_calls_mutex);
  auto it = waiting_calls.find(page);
  if (it == waiting_calls.end()) return;
  if (it->second > 1) --waiting_calls_pooled;
  if (--it->second == 0) waiting_calls.erase(it);  // a page that comes and goes leaves nothing behind
}

Response ServeShell::Impl::serve_asset(Request& request) {
  std::optional<std::string_view> range;
  if (auto it = request.headers.find("range"); it != request.headers.end()) range = it->second;
  auto answer = std::make_shared<AssetAnswer>(asset_protocol_answer(
      {.query = request.query, .range = range, .get = request.method == "GET",
       .if_range = request.headers.contains("if-range")},
      options.asset_open));
  Response response{answer->status, std::move(answer->headers), {}};
  if (answer->file) {
    // The reader holds the answer, and with it the open file the kernel sends the span from.
    response.source = BodySource{answer->body_length,
                                 [answer](std::uint64_t offset, char* into, std::size_t capacity) {
                                   return asset_body_read(*answer, offset, into, capacity);
                                 },
                                 answer->file->fd.get(), answer->body_first};
  }
  return response;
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
  if (options.dialogs) return;  // dialogs passed in answer every call alike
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

}  // namespace taliven
