// The cancellation-flag operations of the shared state. The map lock is held only to register, set or remove.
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
