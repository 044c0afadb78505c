// The shared state's cancellation-flag operations and its detached threads. The map lock is held only to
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

void RecognitionTurns::end(const std::string& session_id) {
  std::unique_lock lock(mutex);
  auto it = sessions.find(session_id);
  if (it == sessions.end()) return;
  it->second->ended.store(true);
  it->second->after_last = nullptr;  // nothing is to follow a catch-up that was ended
  released.wait(lock, [&] { return !sessions.contains(session_id); });
}

bool spawn_detached_thread(AppState& state, std::move_only_function<void()> body) {
  // Told before the thread starts, so a watch never reads none while a thread is on its way.
  std::shared_ptr<ThreadWatch> watch = state.thread_watch;
  if (watch) watch->thread_started();
  try {
    std::thread([watch, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // what the body holds goes before the watch hears of the end
      if (watch) watch->thread_ended();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    if (watch) watch->thread_ended();
    return false;
  }
}

}  // namespace taliven
