// The shared state's cancellation-flag operations. The map lock is held only to register, set or remove.
// Its construction, which picks the system's layers for what a caller leaves null, is start-up's
// (lib/app_state_setup.cpp).
#include "application/app_state.h"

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

}  // namespace taliven
