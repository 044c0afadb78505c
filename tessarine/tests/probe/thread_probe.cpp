// Prints the thread counts a diarization run starts from, in the processors this process was given:
//   processors P            the count every choice starts from
//   pool-workers N          threads the kernels' intra-op pool started
//   window-workers N        threads a segmentation of 64 windows started
//   embed-workers N         the embedding workers for 20 jobs, 15 of them single clips
// Threads are counted as they are created: the probe's own pthread_create stands before the C library's.
// The thread-count test runs it pinned to some of the processors (the mask is inherited through exec).
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "tessarine/embedder.h"
#include "tessarine/segmenter.h"
#include "tessarine_kernels/intra.h"

namespace {

std::atomic<std::size_t> g_threads_started{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  const int answer = create(thread, attributes, body, argument);
  if (answer == 0) g_threads_started.fetch_add(1);
  return answer;
}

namespace {

// Answers silence for every window.
class SilenceNetwork final : public tessarine::WindowNetwork {
 public:
  std::expected<tessarine::WindowLogits, std::string> forward(std::span<const float>, std::uint64_t windows,
                                                              std::uint64_t) const override {
    constexpr std::uint64_t kFrames = 4;
    tessarine::WindowLogits out{std::vector<float>(windows * kFrames * 7, -100.0f), kFrames};
    for (std::uint64_t r = 0; r < windows * kFrames; ++r) out.values[r * 7] = 0.0f;  // class 0: nobody speaks
    return out;
  }
};

}  // namespace

int main() {
  std::printf("processors %llu\n", static_cast<unsigned long long>(tessarine::system_processor_count()));
  std::size_t before = g_threads_started.load();
  tessarine_kernels::ensure_intra_pool();
  std::printf("pool-workers %zu\n", g_threads_started.load() - before);

  const tessarine::NativeSegmenter segmenter{std::make_shared<SilenceNetwork>(), "probe"};
  constexpr std::size_t kWindows = 64, kHop = 32000;
  before = g_threads_started.load();
  if (!segmenter.segment(std::vector<float>(kWindows * kHop, 0.0f))) return 1;
  std::printf("window-workers %zu\n", g_threads_started.load() - before);

  std::printf("embed-workers %llu\n", static_cast<unsigned long long>(tessarine::embed_worker_count(
                                          std::nullopt, 20, 15, tessarine::system_processor_count())));
  return 0;
}
