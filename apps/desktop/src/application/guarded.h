// A value behind a mutex that remembers when a holder failed while holding it ("poisoned").
// C++ mutexes do not poison by themselves: a lock released during stack unwinding, or one whose
// holder calls poison(), makes every later lock() fail with the caller's lock code.
//
//   Guarded<std::map<std::string, Flag>> flags;
//   auto lock = flags.lock(kCodeJobLockFailed);
//   if (!lock) return fail(lock.error());
//   (*lock)->emplace(...);
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "application/app_error.h"

namespace taliven {

template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // The holder found the guarded value in a state it cannot vouch for.
    void poison() { owner_->poisoned_ = true; }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock; a poisoned value answers lock_error(code) and is not handed out.
  Result<Lock> lock(const char* code) {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_) return fail(lock_error(code));
    return Lock(this, std::move(held));
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace taliven
