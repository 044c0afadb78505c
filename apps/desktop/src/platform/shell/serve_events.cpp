// Serve mode's event hub: fan-out of event frames to the open streams, by page or to all. The streams'
// sockets and their keep-alive comments are elsewhere (serve_routes.cpp).
#include "platform/shell/serve_events.h"

#include <algorithm>

namespace taliven::serve {

namespace {

// Queues named events for open streams and never touches a socket itself. emit and emit_to build a
// frame once and push copies into the subscribers' own queues, where whoever holds the subscriber
// waits on its condition variable. The hub's mutex guards the list and is taken before a
// subscriber's mutex, so nothing may call the hub while holding the latter.
std::string event_frame(const std::string& name, const std::string& payload_json) {
  return "event: " + name + "\ndata: " + payload_json + "\n\n";
}

}  // namespace

void EventHub::emit(const std::string& name, const std::string& payload_json) {
  std::string frame = event_frame(name, payload_json);
  std::lock_guard lock(mutex_);
  for (auto& s : subscribers_) push(*s, frame);
}

// True means queued for at least one stream, not that the page has received it.
bool EventHub::emit_to(const std::string& page, const std::string& name, const std::string& payload_json) {
  std::string frame = event_frame(name, payload_json);
  bool sent = false;
  std::lock_guard lock(mutex_);
  for (auto& s : subscribers_) {
    if (page.empty() || s->page != page) continue;
    push(*s, frame);
    sent = true;
  }
  return sent;
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe(std::string page) {
  auto s = std::make_shared<Subscriber>();
  s->page = std::move(page);
  std::lock_guard lock(mutex_);
  subscribers_.push_back(s);
  return s;
}

bool EventHub::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard lock(mutex_);
  subscribers_.remove(s);
  // With two streams of one page, the first to go answers false and the second true; a stream
  // without a page answers false.
  if (s->page.empty()) return false;
  return std::none_of(subscribers_.begin(), subscribers_.end(), [&](const auto& other) { return other->page == s->page; });
}

void EventHub::close_all() {
  std::lock_guard lock(mutex_);
  for (auto& s : subscribers_) {
    {
      std::lock_guard slock(s->mutex);
      s->closed = true;
    }
    s->ready.notify_all();
  }
}

void EventHub::push(Subscriber& s, const std::string& frame) {
  {
    std::lock_guard slock(s.mutex);
    s.frames.push_back(frame);
  }
  s.ready.notify_one();
}

}  // namespace taliven::serve
