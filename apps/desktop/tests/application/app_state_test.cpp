// Poisoned locks, cancellation flags and the single-permit update-check lock of the shared state.
#include <gtest/gtest.h>

#include <stdexcept>

#include "application/app_state.h"

namespace taliven {
namespace {

TEST(Guarded, AHolderThatFailsPoisonsTheLock) {
  Guarded<int> value(1);
  try {
    // The lock lives inside the try block, so unwinding destroys it before the handler runs. The
    // later call therefore meets a lock that is released but poisoned, not one that is still held.
    auto lock = value.lock(kCodeJobLockFailed);
    ASSERT_TRUE(lock);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto again = value.lock(kCodeJobLockFailed);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), lock_error(kCodeJobLockFailed));
  EXPECT_EQ(serialize_app_error(again.error()),
            R"({"code":"job_lock_failed","messageKey":"error.generic","remediation":null,"retryable":true,)"
            R"("safeDetails":null})");
}

TEST(Guarded, NormalReleaseDoesNotPoison) {
  Guarded<int> value(1);
  { ASSERT_TRUE(value.lock(kCodeExportLockFailed)); }
  // The block above has ended without an exception, so its lock is back and must be free to take
  // again.
  EXPECT_TRUE(value.lock(kCodeExportLockFailed));
}

TEST(CancelFlags, RegisterSetRemove) {
  AppState state("/nonexistent/root", nullptr);
  EXPECT_EQ(state.database_path, std::filesystem::path("/nonexistent/root/taliven.sqlite3"));
  auto flag = register_cancel_flag(state.cancellation_flags, "job-1", kCodeJobLockFailed);
  ASSERT_TRUE(flag);
  EXPECT_FALSE((*flag)->load());

  // The value inside the result tells whether the key was registered: true for job-1, false for
  // job-2 and false for job-1 once it is removed. An unknown key is not an error.
  EXPECT_EQ(*set_cancel_flag(state.cancellation_flags, "job-1", kCodeJobLockFailed), true);
  EXPECT_TRUE((*flag)->load());
  EXPECT_EQ(*set_cancel_flag(state.cancellation_flags, "job-2", kCodeJobLockFailed), false);

  ASSERT_TRUE(remove_cancel_flag(state.cancellation_flags, "job-1", kCodeJobLockFailed));
  EXPECT_EQ(*set_cancel_flag(state.cancellation_flags, "job-1", kCodeJobLockFailed), false);
  EXPECT_TRUE((*flag)->load());  // the work's own reference outlives the entry
  EXPECT_EQ(model_download_cancel_key("tiny"), "stt-model:tiny");
}

TEST(SinglePermitLock, SecondTryFailsAtOnceUntilThePermitIsBack) {
  SinglePermitLock lock;
  {
    auto first = lock.try_acquire();
    ASSERT_TRUE(first);
    // The permit stays with first until its block ends, so this try fails and the one after the
    // block succeeds.
    EXPECT_FALSE(lock.try_acquire());
  }
  EXPECT_TRUE(lock.try_acquire());
}

}  // namespace
}  // namespace taliven
