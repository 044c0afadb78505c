// The intra-op pool runs every index of every job exactly once, also with several submitters at
// once; the split settings parse the environment as documented.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "tessarine_kernels/intra.h"
#include "tessarine_kernels/processors.h"

namespace tk = tessarine_kernels;
using tessarine_kernels::test::ScopedEnv;

namespace {

struct CountingJob {
  std::vector<std::atomic<int>> calls;
  explicit CountingJob(std::size_t n) : calls(n) {}
  static void run(void* data, std::size_t index) {
    static_cast<CountingJob*>(data)->calls[index].fetch_add(1, std::memory_order_relaxed);
  }
  // Read right after the submitter returns: every call must already have happened.
  bool each_once() const {
    for (const auto& c : calls) {
      if (c.load(std::memory_order_relaxed) != 1) return false;
    }
    return true;
  }
};


}  // namespace

TEST(IntraOpPool, WorkerCountFollowsTheProcessorCount) {
  const struct {
    unsigned processors;
    std::size_t workers;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {64, 2}};
  for (const auto& c : cases) EXPECT_EQ(tk::intra_pool_worker_count(c.processors), c.workers) << c.processors;
}

TEST(IntraOpPool, RunsEveryIndexOnceForAnyWorkerCount) {
  for (const std::size_t workers : {0u, 1u, 2u}) {
    tk::IntraOpPool pool(workers);
    EXPECT_EQ(pool.workers(), workers);
    for (const std::size_t n : {0u, 1u, 2u, 3u, 7u, 100u, 1000u}) {
      CountingJob job(n);
      auto lock = pool.try_lock();
      ASSERT_TRUE(lock.owns_lock());
      pool.run(n, CountingJob::run, &job);
      EXPECT_TRUE(job.each_once()) << workers << " workers, n = " << n;
    }
  }
}

TEST(IntraOpPool, RefusedThreadIsNotCounted) {
  int attempts = 0;
  const tk::IntraThreadStarter refuse_second = [&](std::function<void()> body) -> std::optional<std::thread> {
    if (++attempts > 1) return std::nullopt;
    return std::thread(std::move(body));
  };
  tk::IntraOpPool pool(2, refuse_second);
  EXPECT_EQ(pool.workers(), 1u);
  for (const std::size_t n : {0u, 1u, 100u}) {
    CountingJob job(n);
    auto lock = pool.try_lock();
    pool.run(n, CountingJob::run, &job);
    EXPECT_TRUE(job.each_once()) << "n = " << n;
  }
}

TEST(IntraOpPool, ManyJobsInARowFromOneThread) {
  tk::IntraOpPool pool(2);
  for (int round = 0; round < 500; ++round) {
    CountingJob job(static_cast<std::size_t>(round % 9));
    auto lock = pool.try_lock();
    ASSERT_TRUE(lock.owns_lock());
    pool.run(job.calls.size(), CountingJob::run, &job);
    ASSERT_TRUE(job.each_once()) << "round " << round;
  }
}

TEST(IntraOpPool, EveryIndexOnceUnderContention) {
  tk::IntraOpPool pool(2);
  constexpr int kSubmitters = 4;
  constexpr int kJobsEach = 200;
  std::atomic<int> failures{0};
  std::atomic<int> pooled{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int j = 0; j < kJobsEach; ++j) {
        CountingJob job(static_cast<std::size_t>(1 + (s * 7 + j) % 64));
        auto lock = pool.try_lock();
        if (lock.owns_lock()) {
          pool.run(job.calls.size(), CountingJob::run, &job);
          pooled.fetch_add(1);
        } else {
          for (std::size_t i = 0; i < job.calls.size(); ++i) CountingJob::run(&job, i);
        }
        if (!job.each_once()) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : submitters) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(pooled.load(), 0);
}

TEST(IntraOpPool, ProcessWidePoolServesSubmitters) {
  tk::IntraOpPool& pool = tk::ensure_intra_pool();
  EXPECT_EQ(&pool, &tk::ensure_intra_pool());
  EXPECT_EQ(pool.workers(), tk::intra_pool_worker_count(static_cast<unsigned>(tk::usable_processor_count())));
  std::vector<std::thread> submitters;
  std::atomic<int> failures{0};
  for (int s = 0; s < 3; ++s) {
    submitters.emplace_back([&] {
      for (int j = 0; j < 100; ++j) {
        CountingJob job(33);
        auto lock = tk::try_lock_intra_pool();
        if (lock.owns_lock()) {
          tk::intra_pool_run(job.calls.size(), CountingJob::run, &job);
        } else {
          for (std::size_t i = 0; i < job.calls.size(); ++i) CountingJob::run(&job, i);
        }
        if (!job.each_once()) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : submitters) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(IntraSettings, ParsesConvThreads) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+8", 8},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // 64-bit overflow
      {"-2", std::nullopt},
      {"8 ", std::nullopt},
      {" 8", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"x", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tk::parse_conv_threads(c.text), c.value) << '"' << c.text << '"';
}

TEST(IntraSettings, ConvThreadCountFromEnvironmentOrDefault) {
  const struct {
    const char* env;  // nullptr: unset
    unsigned fallback;
    std::uint64_t expected;
  } cases[] = {
      {nullptr, 1, 1}, {nullptr, 3, 3}, {nullptr, 0, 1}, {"0", 3, 1},    {"+8", 1, 8},
      {"-2", 3, 3},    {"8 ", 3, 3},    {"", 3, 3},      {"x", 0, 1},    {"\xff", 2, 2},
      {"12", 3, 12},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TESSARINE_CONV_THREADS", c.env);
    tk::set_default_conv_threads(c.fallback);
    EXPECT_EQ(tk::conv_thread_count(), c.expected) << (c.env ? c.env : "(unset)") << " default " << c.fallback;
  }
  tk::set_default_conv_threads(1);
  EXPECT_EQ(tk::default_conv_threads(), 1u);
}

TEST(IntraSettings, Int8SwitchTable) {
  const struct {
    bool no_i8, i8, vector, enabled;
  } cases[] = {
      {true, true, true, false},  // both set: off
      {true, false, true, false}, {false, true, false, true},
      {false, false, true, true}, {false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tk::decide_int8_conv(c.no_i8, c.i8, c.vector), c.enabled) << c.no_i8 << c.i8 << c.vector;
  }
}
