// The tests' thread watch: counts the threads that commands left running, so a test can wait for none before
// it tears the state down.
#pragma once

#include <atomic>
#include <cstddef>

#include "application/app_state.h"

namespace taliven::testing {

class CountingThreadWatch final : public ThreadWatch {
 public:
  void thread_started() override { running_.fetch_add(1); }
  void thread_ended() override { running_.fetch_sub(1); }
  std::size_t running() const { return running_.load(); }

 private:
  std::atomic<std::size_t> running_{0};
};

}  // namespace taliven::testing
