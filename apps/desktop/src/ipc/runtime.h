// The asynchronous runtime of the process: a fixed pool of worker threads for the asynchronous commands and
// the job worker, and a separate growing pool for blocking work (dialogs, imports, diarization, recogniser
// readers) so that it never starves the workers.
//
//   Runtime rt;                                   // joins every thread when destroyed
//   rt.spawn([] { ... });                         // a task; its handle is not kept
//   rt.spawn_blocking([] { ... });
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace taliven {

using Task = std::function<void()>;

class Runtime {
 public:
  // workers 0: one per hardware thread, at least two, so two asynchronous commands always run side by side.
  explicit Runtime(std::size_t workers = 0, std::size_t max_blocking = kDefaultMaxBlocking);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops taking tasks, lets the queued ones finish and joins every thread; the destructor does the same.
  // Call from outside the runtime's own threads.
  void shutdown();

  void spawn(Task task);
  void spawn_blocking(Task task);

  // Most blocking threads alive at once; more work waits for a free one.
  static constexpr std::size_t kDefaultMaxBlocking = 64;

 private:
  struct Pool {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Task> tasks;
    std::vector<std::jthread> threads;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void work(Pool& pool);

  Pool workers_;
  Pool blocking_;
  std::size_t max_blocking_;
  bool shut_down_ = false;
};

}  // namespace taliven
