// The worker pool, the timer thread and the blocking pool of the asynchronous runtime.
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
  timer_thread_ = std::jthread([this] { run_timers(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  {
    std::lock_guard lock(timer_mutex_);
    timers_stopping_ = true;
  }
  timer_ready_.notify_all();
  timer_thread_ = {};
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

void Runtime::spawn_after(std::chrono::steady_clock::duration delay, Task task) {
  {
    std::lock_guard lock(timer_mutex_);
    if (timers_stopping_) return;
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  timer_ready_.notify_one();
}

void Runtime::run_timers() {
  std::unique_lock lock(timer_mutex_);
  while (!timers_stopping_) {
    if (timers_.empty()) {
      timer_ready_.wait(lock);
      continue;
    }
    auto due = timers_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      timer_ready_.wait_until(lock, due);
      continue;
    }
    Task task = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    lock.unlock();
    spawn(std::move(task));
    lock.lock();
  }
}

}  // namespace taliven
