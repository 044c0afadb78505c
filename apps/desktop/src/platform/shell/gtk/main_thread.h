// Running work on the GTK event-loop thread from any thread: GTK and WebKit objects are touched only there.
#pragma once

#include <functional>

namespace taliven {

// Queues the work on the default main context; it runs on the event-loop thread.
void post_to_main(std::function<void()> work);
// Runs the work on the event-loop thread and waits for it (at once when already there).
void run_on_main_and_wait(const std::function<void()>& work);
// Records the calling thread as the event-loop thread (once, before the loop starts).
void mark_main_thread();
bool on_main_thread();

}  // namespace taliven
