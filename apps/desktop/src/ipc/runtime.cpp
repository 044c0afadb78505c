// The worker pool and the blocking pool of the asynchronous runtime.
// A task that throws is contained here: it ends only itself, never a worker.
#include "ipc/runtime.h"

#include <algorithm>

namespace taliven {

namespace {

void run_contained(Task& task) {
  try {
    task();
  } catch (...) {
    // A task answers its own call; an escaped exception has nobody left to tell.
  }
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t max_blocking) : max_blocking_(std::max<std::size_t>(1, max_blocking)) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < workers; ++i) workers_.threads.emplace_back([this] { work(workers_); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  for (Pool* pool : {&workers_, &blocking_}) {
    {
      std::lock_guard lock(pool->mutex);
      pool->stopping = true;
    }
    pool->ready.notify_all();
    pool->threads.clear();  // joins
  }
}

void Runtime::work(Pool& pool) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(pool.mutex);
      ++pool.idle;
      pool.ready.wait(lock, [&] { return pool.stopping || !pool.tasks.empty(); });
      --pool.idle;
      if (pool.tasks.empty()) return;  // stopping and drained
      task = std::move(pool.tasks.front());
      pool.tasks.pop_front();
    }
    run_contained(task);
  }
}

void Runtime::spawn(Task task) {
  {
    std::lock_guard lock(workers_.mutex);
    if (workers_.stopping) return;
    workers_.tasks.push_back(std::move(task));
  }
  workers_.ready.notify_one();
}

void Runtime::spawn_blocking(Task task) {
  {
    std::lock_guard lock(blocking_.mutex);
    if (blocking_.stopping) return;
    blocking_.tasks.push_back(std::move(task));
    if (blocking_.idle < blocking_.tasks.size() && blocking_.threads.size() < max_blocking_) {
      blocking_.threads.emplace_back([this] { work(blocking_); });
    }
  }
  blocking_.ready.notify_one();
}

}  // namespace taliven
