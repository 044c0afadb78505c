// Waiting in tests: for a condition, never for a stretch of time. The deadline only ends a test that hung, so
// it is long enough for the slowest machine a test may run on (an emulated processor, every core busy).
//
//   ASSERT_TRUE(wait_until([&] { return fake.request_count() == 2; }));
//   ASSERT_EQ(answer.wait_for(kHungTestDeadline), std::future_status::ready);
#pragma once

#include <chrono>
#include <thread>

namespace taliven {

// How long a test waits for something that is bound to happen before calling the test hung.
inline constexpr std::chrono::minutes kHungTestDeadline{30};

// True once done() holds; false when the deadline passed first. Polls every few milliseconds.
template <typename Done>
bool wait_until(Done&& done, std::chrono::milliseconds deadline = kHungTestDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace taliven
