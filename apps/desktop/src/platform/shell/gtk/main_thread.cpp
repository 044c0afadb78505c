// The hand-over of work to the GTK event-loop thread.
#include "platform/shell/gtk/main_thread.h"

#include <glib.h>

#include <atomic>
#include <future>
#include <thread>

namespace taliven {

namespace {

std::atomic<std::thread::id> main_thread_id;

gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  // The destroy notify frees the boxed function when the source goes, whether it ran or was
  // dropped unrun, so run_posted must not delete it.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, boxed, drop_posted);
}

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void run_on_main_and_wait(const std::function<void()>& work) {
  // Posting and waiting here would deadlock: the loop cannot run the work while its own thread is
  // blocked.
  if (on_main_thread()) return work();
  std::promise<void> done;
  auto finished = done.get_future();
  // Capturing by reference holds because this frame stays blocked until set_value.
  post_to_main([&] {
    work();
    done.set_value();
  });
  finished.wait();
}

}  // namespace taliven
