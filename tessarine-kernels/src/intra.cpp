// The intra-op worker pool: job publication by generation, index claiming, and the two condition
// words built on C++20 atomic wait/notify. The split settings live in env.cpp.
#include "tessarine_kernels/intra.h"
#include "tessarine_kernels/processors.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>

namespace tessarine_kernels {
namespace {

// Set while this thread runs a part of a job: a part that splits work of its own then finds every pool
// busy and computes alone, so one job never submits another (nor, on the submitting thread, takes the
// submit lock it already holds).
thread_local bool t_in_job = false;

}  // namespace

std::size_t intra_pool_worker_count(unsigned logical_processors) {
  if (logical_processors == 0) return 0;
  // Two workers plus the caller serve one convolution; more threads buy nothing for these shapes.
  constexpr std::size_t kMaxWorkers = 2;
  return std::min<std::size_t>(logical_processors - 1, kMaxWorkers);
}

std::optional<std::thread> start_intra_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::exception&) {
    return std::nullopt;  // std::system_error when the system has no thread left, or no memory
  }
}

IntraOpPool::IntraOpPool(std::size_t requested_workers, const IntraThreadStarter& starter) {
  spawn_intra_pool_workers(requested_workers, starter);
}

void IntraOpPool::spawn_intra_pool_workers(std::size_t requested, const IntraThreadStarter& starter) {
  threads_.reserve(requested);
  for (std::size_t i = 0; i < requested; ++i) {
    std::optional<std::thread> thread = starter([this] { intra_pool_worker(); });
    if (!thread) break;
    threads_.push_back(std::move(*thread));
  }
  workers_ = threads_.size();
}

IntraOpPool::~IntraOpPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
    notify_word(job_word_, true);
  }
  for (auto& thread : threads_) thread.join();
}

std::unique_lock<std::mutex> IntraOpPool::try_lock() {
  if (t_in_job) return std::unique_lock<std::mutex>(submit_mutex_, std::defer_lock);
  return std::unique_lock<std::mutex>(submit_mutex_, std::try_to_lock);
}

void IntraOpPool::wait_word(std::atomic<std::uint32_t>& word, std::unique_lock<std::mutex>& lock) {
  const std::uint32_t seen = word.load();
  lock.unlock();
  word.wait(seen);
  lock.lock();
}

void IntraOpPool::notify_word(std::atomic<std::uint32_t>& word, bool all) {
  word.fetch_add(1);
  if (all) {
    word.notify_all();
  } else {
    word.notify_one();
  }
}

namespace {

// How long a waiter polls its word before it sleeps: longer than the serial work between two
// convolutions of an f32 network and than the wait for the last items of a split, so back-to-back
// jobs find the threads awake (a sleeping thread takes tens of microseconds to wake here); and an idle
// pool stops costing anything a moment after its last job. Past the first microseconds the poll
// yields between looks, so that on a loaded machine a polling thread gives its core to the threads
// that have work (ours among them). Measured on 3-thread clips: 300 us without yielding slowed the
// int8 engine under load, 50 us slowed the f32 network; this form did neither.
constexpr auto kSpin = std::chrono::microseconds(300);
constexpr auto kSpinBeforeYield = std::chrono::microseconds(20);

// Polls `done()` until it holds or the spin time is over; true when it held.
template <class Done>
bool spin_until(Done&& done) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      _mm_pause();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= kSpin) return done();
    if (waited >= kSpinBeforeYield) std::this_thread::yield();
  }
}

}  // namespace

void IntraOpPool::claim_indices() {
  const std::size_t n = count_;
  const IntraJobFn fn = function_;
  void* const data = data_;
  t_in_job = true;
  for (std::uint64_t i = next_index_.fetch_add(1); i < n; i = next_index_.fetch_add(1)) {
    fn(data, static_cast<std::size_t>(i));
  }
  t_in_job = false;
}

void IntraOpPool::run(std::size_t n, IntraJobFn fn, void* data) {
  function_ = fn;
  data_ = data;
  count_ = n;
  next_index_.store(0);
  remaining_.exchange(workers_);
  {
    std::lock_guard lock(mutex_);
    generation_.fetch_add(1);
    notify_word(job_word_, true);
  }
  claim_indices();
  if (spin_until([this] { return remaining_.load() == 0; })) return;
  std::unique_lock lock(mutex_);
  while (remaining_.load() != 0) wait_word(done_word_, lock);
}

void IntraOpPool::intra_pool_worker() {
  std::uint64_t last_generation = 0;
  for (;;) {
    // The spin only shortens the wake-up; the job is taken under the mutex as when woken.
    spin_until([&] { return generation_.load() != last_generation || stopping_.load(); });
    {
      std::unique_lock lock(mutex_);
      while (generation_.load() == last_generation && !stopping_) wait_word(job_word_, lock);
      if (stopping_) return;
      last_generation = generation_.load();
    }
    claim_indices();
    if (remaining_.fetch_sub(1) == 1) {
      std::lock_guard lock(mutex_);
      notify_word(done_word_, false);
    }
  }
}

IntraOpPool& ensure_intra_pool() {
  // Never destroyed: idle workers sleep on the job word until the process ends.
  static IntraOpPool* const pool = new IntraOpPool(
      intra_pool_worker_count(static_cast<unsigned>(std::min<std::uint64_t>(usable_processor_count(), UINT_MAX))));
  return *pool;
}

std::unique_lock<std::mutex> try_lock_intra_pool() { return ensure_intra_pool().try_lock(); }

void intra_pool_run(std::size_t n, IntraJobFn fn, void* data) { ensure_intra_pool().run(n, fn, data); }

std::size_t intra_split_threads() {
  return static_cast<std::size_t>(std::min<std::uint64_t>(conv_thread_count(), ensure_intra_pool().workers() + 1));
}

}  // namespace tessarine_kernels
