// The intra-op worker pool: a small process-wide pool that runs one split job at a time, the calling
// thread taking part, plus the settings that decide how far kernels split and whether int8 runs.
//
//   tessarine_kernels::ensure_intra_pool();
//   if (auto lock = tessarine_kernels::try_lock_intra_pool(); lock.owns_lock()) {
//     tessarine_kernels::intra_pool_run(parts, run_part, &job);   // run_part(&job, i) for i in 0..parts-1
//   } else {
//     for (std::size_t i = 0; i < parts; ++i) run_part(&job, i);   // pool busy: compute alone
//   }
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace tessarine_kernels {

// A job part: called once per index with the submitter's data pointer.
using IntraJobFn = void (*)(void* data, std::size_t index);

// Workers for p logical processors: min(p - 1, 2), none when the system reports none.
std::size_t intra_pool_worker_count(unsigned logical_processors);

// Starts one worker thread running `body`; nothing when the system refuses a new thread.
using IntraThreadStarter = std::function<std::optional<std::thread>(std::function<void()> body)>;
std::optional<std::thread> start_intra_thread(std::function<void()> body);

// One pool; the process uses a single instance (ensure_intra_pool), tests may build their own.
class IntraOpPool {
 public:
  // Starts up to `requested_workers` threads; the first refused thread ends the start-up and only the
  // threads running are counted, so no job waits for a worker that never came.
  explicit IntraOpPool(std::size_t requested_workers, const IntraThreadStarter& starter = start_intra_thread);
  // Stops and joins the workers. The process-wide pool is never destroyed.
  ~IntraOpPool();
  IntraOpPool(const IntraOpPool&) = delete;
  IntraOpPool& operator=(const IntraOpPool&) = delete;

  std::size_t workers() const { return workers_; }
  // The submit lock taken without waiting; not owned means another job is in flight, or that the
  // calling thread is running a part of a job itself.
  std::unique_lock<std::mutex> try_lock();
  // Calls fn(data, i) exactly once for each i in 0..n-1 and returns after every worker has left the
  // job. Only while holding the submit lock; fn must not submit a job itself.
  void run(std::size_t n, IntraJobFn fn, void* data);

 private:
  void spawn_intra_pool_workers(std::size_t requested, const IntraThreadStarter& starter);
  void intra_pool_worker();
  void claim_indices();
  void wait_word(std::atomic<std::uint32_t>& word, std::unique_lock<std::mutex>& lock);
  static void notify_word(std::atomic<std::uint32_t>& word, bool all);

  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> next_index_{0};
  std::size_t count_ = 0;
  IntraJobFn function_ = nullptr;
  void* data_ = nullptr;
  std::atomic<std::uint64_t> remaining_{0};
  std::size_t workers_ = 0;
  std::atomic<std::uint32_t> job_word_{0};
  std::atomic<std::uint32_t> done_word_{0};
  std::atomic<bool> stopping_{false};  // set under mutex_; a spinning worker reads it without
  std::mutex mutex_;
  std::mutex submit_mutex_;
  std::vector<std::thread> threads_;
};

// The process-wide pool, created and its workers started on the first call, sized from the processors the
// process may use (usable_processor_count).
IntraOpPool& ensure_intra_pool();
std::unique_lock<std::mutex> try_lock_intra_pool();
void intra_pool_run(std::size_t n, IntraJobFn fn, void* data);
// Threads that may serve a split now: conv_thread_count(), at most the pool's workers plus the caller.
std::size_t intra_split_threads();

// Split settings. The default starts at 1 and is read at every split.
void set_default_conv_threads(unsigned value);
unsigned default_conv_threads();
// Parts a convolution may split into: TESSARINE_CONV_THREADS when valid, else the default; at least 1.
std::uint64_t conv_thread_count();
// Whether the int8 convolution engine may run; fixed at its first evaluation.
bool int8_conv_enabled();

// Parsing rules behind the two settings above, for a value read from the environment.
// TESSARINE_CONV_THREADS: optional "+", then one or more digits 0-9, nothing else, no 64-bit overflow.
std::optional<std::uint64_t> parse_conv_threads(std::string_view text);
// The int8 switch from which variables are set (any value counts) and whether the processor has the
// engine's vector tiles (AVX2 and FMA at least): the portable form alone is slower than the f32 way.
bool decide_int8_conv(bool no_i8_set, bool i8_set, bool cpu_has_vector);

}  // namespace tessarine_kernels
