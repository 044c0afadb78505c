// Serve mode's event hub: the event streams that are open, each maybe naming the page it belongs to, and the
// frames waiting for each. Writing the frames to a socket is the /events route's (serve_routes.cpp).
//
//   auto s = hub.subscribe(page);        // before the stream's head goes out
//   hub.emit(name, json);                // to every stream; emit_to(page, ...) to one page's
//   if (hub.unsubscribe(s)) ...;         // true: that page has no stream left
#pragma once

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/shell/shell.h"

namespace taliven::serve {

class EventHub : public EventEmitter {
 public:
  struct Subscriber {
    std::string page;  // the page the stream belongs to; empty when it named none
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> frames;
    bool closed = false;
  };

  void emit(const std::string& name, const std::string& payload_json) override;
  // Sends to the streams of one page only; false when it has none.
  bool emit_to(const std::string& page, const std::string& name, const std::string& payload_json);

  std::shared_ptr<Subscriber> subscribe(std::string page);
  // True when the page the stream belonged to has no stream left.
  bool unsubscribe(const std::shared_ptr<Subscriber>& s);
  // Wakes every stream to end (the shell is going away).
  void close_all();

 private:
  static void push(Subscriber& s, const std::string& frame);

  std::mutex mutex_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace taliven::serve
