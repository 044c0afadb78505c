// The shared state's cancellation-flag operations and its owned work threads. The map lock is held only to
// register, set or remove.
// Its construction, which picks the system's layers for what a caller leaves null, is start-up's
// (lib/app_state_setup.cpp).
#include "application/app_state.h"

#include <system_error>
#include <thread>

namespace taliven {

Result<CancelFlag> register_cancel_flag(Guarded<CancelFlagMap>& flags, const std::string& key, const char* lock_code) {
  auto lock = flags.lock(lock_code);
  if (!lock) return fail(lock.error());
  auto flag = std::make_shared<std::atomic<bool>>(false);
  (**lock)[key] = flag;
  return flag;
}

Result<bool> set_cancel_flag(Guarded<CancelFlagMap>& flags, const std::string& key, const char* lock_code) {
  auto lock = flags.lock(lock_code);
  if (!lock) return fail(lock.error());
  auto it = (*lock)->find(key);
  if (it == (*lock)->end()) return false;
  it->second->store(true);
  return true;
}

Status remove_cancel_flag(Guarded<CancelFlagMap>& flags, const std::string& key, const char* lock_code) {
  auto lock = flags.lock(lock_code);
  if (!lock) return fail(lock.error());
  (*lock)->erase(key);
  return {};
}

bool RecognitionTurns::any() {
  std::lock_guard lock(mutex);
  return !sessions.empty();
}

bool WorkThreads::start(std::move_only_function<void()> body, std::shared_ptr<ThreadWatch> watch) {
  std::list<Entry> finished;  // ended threads, joined outside the lock
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), threads_, it);
      it = next;
    }
    // Told before the thread starts, so a watch never reads none while a thread is on its way.
    if (watch) watch->thread_started();
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread thread([watch, done, body = std::move(body)]() mutable {
        body();
        body = nullptr;  // what the body holds goes before the watch hears of the end
        done->store(true);
        if (watch) watch->thread_ended();
      });
      threads_.push_back(Entry{std::move(thread), std::move(done)});
      started = true;
    } catch (const std::system_error&) {
      if (watch) watch->thread_ended();
    }
  }
  for (Entry& entry : finished) entry.thread.join();
  return started;
}

void WorkThreads::close_and_join() {
  std::list<Entry> running;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    running.swap(threads_);
  }
  for (Entry& entry : running) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

bool spawn_work_thread(AppState& state, std::move_only_function<void()> body) {
  if (state.ending.load()) return false;
  return state.work_threads.start(std::move(body), state.thread_watch);
}

}  // namespace taliven
