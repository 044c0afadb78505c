// Private to serve mode: the serve shell's state, shared by the files that make it up (serve_shell.cpp for
// its start and event loop, serve_connections.cpp for the sockets, serve_routes.cpp for what a request means).
// Nothing outside platform/shell/serve_*.cpp includes it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/link_opener.h"
#include "platform/shell/page_requests.h"
#include "platform/shell/serve_events.h"
#include "platform/shell/serve_http.h"
#include "platform/shell/serve_shell.h"

namespace taliven {

namespace serve {

// Connections open at once, at most; fewer when the descriptor limit leaves less room than that beside what
// the core itself opens. Beyond it the connection that has waited longest for its head is closed.
inline constexpr std::size_t kMaxOpenConnections = 1024;
inline constexpr std::size_t kDescriptorsKeptForTheCore = 128;
// Requests served at once, each on a thread of its own (event streams, asset bodies and calls waiting for
// their answer are counted apart); a complete head beyond is answered 503 and closed.
inline constexpr std::size_t kMaxRequestThreads = 256;
// Event streams open at once; one more is answered 503. Streams are counted apart from the requests served on
// threads, so however many streams are open, a command still gets a thread.
inline constexpr std::size_t kMaxEventStreams = 256;
// Asset bodies being sent at once, each on a thread of its own and counted apart from the requests served, so
// media elements reading long recordings never take the threads commands are answered on; one more is 503.
inline constexpr std::size_t kMaxAssetStreams = 64;
// Calls of one page waiting for their answer at once (a dialog the page leaves open, an import still running),
// at most; fewer when the connections the descriptors allow are few. One more is refused in words at once, so
// the connections a page's waiting calls hold can never keep another page's calls out.
inline constexpr std::size_t kMaxWaitingCallsPerPage = 96;
// Refused in these words: the page's calls beyond its share, or every page's together beyond theirs.
inline constexpr const char* kCodeTooManyWaitingCalls = "serve_too_many_waiting_calls";
inline constexpr const char* kMessageTooManyWaitingCalls = "error.tooManyWaitingCalls";

// Pages whose whole share of waiting calls fits in the pool at once: however full the others, each of
// these many pages still has all of its share.
inline constexpr std::size_t kPagesWithAFullShare = 8;

// The caps on waiting calls for a cap on open connections: all pages' waiting calls together take at most
// three quarters of the connections, and one page's at most an eighth of that, so one page's share is never
// taken by the others, and every fresh connection finds room beside them. A page with none waiting is answered even
// when the pool is full: the first call of a page holds one connection, never more.
struct WaitingCallCaps {
  std::size_t all_pages;
  std::size_t per_page;
};
inline WaitingCallCaps waiting_call_caps(std::size_t open_cap) {
  const std::size_t all = std::max<std::size_t>(open_cap / 4 * 3, 1);
  return {all, std::clamp<std::size_t>(all / kPagesWithAFullShare, 1, kMaxWaitingCallsPerPage)};
}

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
  Result<std::filesystem::path> app_data_folder() override { return owner_.app_data_folder(); }

 private:
  Shell& owner_;
  PageDialogs dialogs_;
  PageLinkOpener links_;
};

// Between a parked call's answer and the shell: the answer resumes its connection only while the shell lives.
struct CallGate {
  std::mutex mutex;
  ServeShell::Impl* impl = nullptr;  // none once the shell is going
};

}  // namespace serve

struct ServeShell::Impl {
  using Socket = serve::Socket;
  using Request = serve::Request;
  using Response = serve::Response;

  ServeOptions options;
  Runtime* runtime = nullptr;
  Socket listener;
  std::uint16_t port = 0;
  std::string token;
  StateRegistry registry;
  serve::EventHub events;
  ServeShell* owner = nullptr;
  // The links of every call when options.dialogs answer its dialogs; without those the pages answer both.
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
  std::map<std::string, std::unique_ptr<serve::PageShell>> pages;
  InvokeHandler handler;

  // The shell a call from this page runs with: the page's own once its stream named it, else the serve shell.
  Shell& shell_for(const std::string& page);
  void page_seen(const std::string& page);

  // the event loop
  std::mutex loop_mutex;
  std::condition_variable loop_ready;
  std::deque<std::function<void()>> loop_tasks;
  bool loop_closed = false;  // the program ends: what is posted from now on is dropped (its call answered 500)
  bool end_asked = false;    // under loop_mutex
  // Read by a thread of its own: a byte written by the end signals' handler.
  int end_signal[2] = {-1, -1};
  std::jthread end_listener;

  // connections
  std::atomic<bool> stopping{false};
  int wake[2] = {-1, -1};  // wakes the connection loop: a connection handed back, or the end
  std::jthread acceptor;
  std::size_t open_cap = serve::kMaxOpenConnections;
  // A connection waiting for (the rest of) its next request head; only the loop thread holds these.
  struct Waiting {
    Socket socket;
    std::string buffer;
    std::chrono::steady_clock::time_point deadline;
  };
  std::list<Waiting> waiting;  // oldest first
  std::mutex returned_mutex;
  std::vector<Waiting> returned;  // kept-alive connections their threads handed back
  std::atomic<std::size_t> busy{0};     // requests on a thread, open event streams not included
  std::atomic<std::size_t> streams{0};  // open event streams, each on a thread of its own
  std::atomic<std::size_t> asset_streams{0};  // asset bodies being sent, each on a thread of its own
  std::atomic<std::size_t> parked{0};   // connections whose call waits for its answer on no thread
  // Calls handed to the core and not yet answered, by the page that made them ("" for none); each holds a
  // connection until its answer, so they are capped per page and together (waiting_call_caps of open_cap).
  serve::WaitingCallCaps waiting_caps = serve::waiting_call_caps(serve::kMaxOpenConnections);
  std::mutex waiting_calls_mutex;
  std::map<std::string, std::size_t> waiting_calls;
  std::size_t waiting_calls_pooled = 0;  // the calls beyond each page's first
  // Counts a call of the page as waiting; false when its page, or all pages together, have no room left.
  bool take_call_slot(const std::string& page);
  void give_back_call_slot(const std::string& page);
  // What a parked call's answer reaches the shell through; closed when the shell goes, so a late answer
  // only closes its connection.
  std::shared_ptr<serve::CallGate> call_gate;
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
      if (loop_closed) return;  // the task goes unrun outside the lock
      loop_tasks.push_back(std::move(task));
    }
    loop_ready.notify_one();
  }
  // The loop's last turn: no task after it runs.
  void ask_end() {
    {
      std::lock_guard lock(loop_mutex);
      end_asked = true;
    }
    loop_ready.notify_one();
  }
  // From the end on no request is taken and nothing posted runs: the connections stop being accepted, the
  // page's dialogs are answered as cancelled and the calls still queued as ended.
  void stop_taking_calls();

  void accept_loop();
  void accept_ready(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point& paused_until);
  // Reads what a waiting connection sent; true when the connection is to be dropped from the waiting list.
  bool read_head_bytes(std::list<Waiting>::iterator it);
  void hand_off(Waiting connection);
  void give_back(Waiting connection);
  void serve_connection(Waiting connection);
  // Runs work on a thread of its own counted as busy; connections_mutex held.
  void start_thread(int fd, std::move_only_function<void()> work);
  // Every connection the shell holds open: waiting for a head, served, streaming or parked.
  std::size_t open_connections() const;
  // false: the connection is closed after this request, or was taken (a stream, a parked call).
  bool handle(Waiting& connection, Request& request);
  // taken: the route took the connection (an event stream it served, or a call parked until its answer).
  Response route(Waiting& connection, Request& request, bool& taken);
  // The answer when the command answered before the connection was parked; none when it was parked.
  std::optional<Response> call_command(const std::string& command, Request& request, Waiting& connection);
  // Writes a parked call's answer on a thread of its own and goes on with the connection.
  void resume_parked(Waiting connection, Response answer, bool keep_alive);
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

}  // namespace taliven
