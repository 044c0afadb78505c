// The two f32 product entries: choice of way, the library way through OpenBLAS with the per-thread
// weight caches, the library's one-time thread set-up, and the int8 epilogue. Direct ways: gemm_direct.cpp.
#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>

#include "tessarine_kernels/gemm.h"

namespace tessarine_kernels {
namespace {

// Smallest N and K the library takes, and the smallest M x N x K worth its call overhead.
constexpr std::size_t kLibraryMinN = 64;
constexpr std::size_t kLibraryMinK = 32;
constexpr std::size_t kLibraryMinWork = 16384;

// The variable through which OpenBLAS takes its thread count; read by the library when it loads.
constexpr const char* kLibraryThreadsVariable = "OPENBLAS_NUM_THREADS";

std::atomic<std::uint64_t> g_next_weight_id{1};

// Held across every call into the library: Debian's serial build is not safe for calls from several threads
// at once (products running side by side now and then give other bits, which moved the plain-loop path's
// segmentation on several threads by a frame), so the kernels' threads take turns in it. The vector forms
// compute the networks' large products themselves; the library serves the plain-loop path and the lowered
// products left to it.
std::mutex g_library_calls;

// The library's sizes and leading dimensions are C int; larger shapes go to the direct way.
bool fits_library_int(std::size_t m, std::size_t n, std::size_t k) {
  constexpr auto kMax = static_cast<std::size_t>(INT_MAX);
  return m <= kMax && n <= kMax && k <= kMax;
}

std::size_t saturating_mul(std::size_t x, std::size_t y) {
  std::size_t out = 0;
  if (__builtin_mul_overflow(x, y, &out)) return std::numeric_limits<std::size_t>::max();
  return out;
}

}  // namespace

WeightIdentity::WeightIdentity()
    : token_(std::make_shared<const std::uint64_t>(g_next_weight_id.fetch_add(1, std::memory_order_relaxed))) {}

const float* PackedMatrixCache::find_or_add(const WeightIdentity& identity, const float* weights, std::size_t rows,
                                            std::size_t cols) {
  ++lookups_;
  std::erase_if(entries_, [](const Entry& entry) { return entry.alive.expired(); });
  const std::uint64_t id = identity.id();
  for (const Entry& entry : entries_) {
    if (entry.id == id && entry.rows == rows && entry.cols == cols) return entry.packed.data();
  }
  ++packs_;
  if (entries_.size() >= kMaxEntries) return nullptr;
  try {
    // OpenBLAS has no public packed-operand form; the kept form is a private contiguous copy, so an
    // entry never reads storage that its weights may hand to another matrix.
    Entry entry{id, identity.watch(), rows, cols, std::vector<float>(weights, weights + rows * cols)};
    entries_.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return entries_.back().packed.data();
}

PackedMatrixCache& gemm_b_cache() {
  thread_local PackedMatrixCache cache;
  return cache;
}

PackedMatrixCache& packed_a_cache() {
  thread_local PackedMatrixCache cache;
  return cache;
}

bool gemm_prefers_library(std::size_t m, std::size_t n, std::size_t k) {
  if (n < kLibraryMinN || k < kLibraryMinK) return false;
  return saturating_mul(saturating_mul(m, n), k) >= kLibraryMinWork;
}

std::size_t gemm_direct_tiles_from(std::size_t m, std::size_t columns, std::size_t tile, std::size_t k) {
  if (columns == 0 || tile == 0) return 0;
  if (!gemm_prefers_library(m, std::min(tile, columns), k)) return 0;
  // Only the last tile can be narrower than the others.
  const std::size_t last = (columns - 1) / tile * tile;
  return gemm_prefers_library(m, columns - last, k) ? columns : last;
}

void pin_pool_threads_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv(kLibraryThreadsVariable) != nullptr) return;
    openblas_set_num_threads(1);
  });
}

bool library_gemm_f32(const float* a, const float* b, const float* bias, float* c, std::size_t m, std::size_t n,
                      std::size_t k, const WeightIdentity* b_identity, bool accumulate) {
  if (!fits_library_int(m, n, k)) return false;
  pin_pool_threads_once();
  const float* b_operand = b;
  if (b_identity != nullptr) {
    if (const float* cached = gemm_b_cache().find_or_add(*b_identity, b, k, n)) b_operand = cached;
  }
  if (!accumulate) {
    for (std::size_t r = 0; r < m; ++r) std::copy(bias, bias + n, c + r * n);
  }
  if (m == 1) {
    // One row (the recurrent step of a single window): the matrix-vector call costs a fifth of sgemm's.
    const int ki = static_cast<int>(k), ni = static_cast<int>(n);
    const std::lock_guard one_at_a_time(g_library_calls);
    cblas_sgemv(CblasRowMajor, CblasTrans, ki, ni, 1.0f, b_operand, ni, a, 1, 1.0f, c, 1);
    return true;
  }
  const int mi = static_cast<int>(m), ni = static_cast<int>(n), ki = static_cast<int>(k);
  const std::lock_guard one_at_a_time(g_library_calls);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, mi, ni, ki, 1.0f, a, ki, b_operand, ni, 1.0f, c, ni);
  return true;
}

bool library_packed_gemm_f32(const float* a, const float* b, const float* bias, float* c, std::size_t m,
                             std::size_t n, std::size_t k, const WeightIdentity* a_identity) {
  if (!fits_library_int(m, n, k)) return false;
  pin_pool_threads_once();
  const float* a_operand = a;
  if (a_identity != nullptr) {
    if (const float* cached = packed_a_cache().find_or_add(*a_identity, a, m, k)) a_operand = cached;
  }
  for (std::size_t r = 0; r < m; ++r) std::fill(c + r * n, c + (r + 1) * n, bias[r]);
  const int mi = static_cast<int>(m), ni = static_cast<int>(n), ki = static_cast<int>(k);
  const std::lock_guard one_at_a_time(g_library_calls);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, mi, ni, ki, 1.0f, a_operand, ki, b, ni, 1.0f, c, ni);
  return true;
}

void gemm_f32(std::span<const float> a, std::span<const float> b, std::span<const float> bias, std::span<float> c,
              std::size_t m, std::size_t n, std::size_t k, const WeightIdentity* b_identity) {
  if (m == 0) return;
  assert(a.size() >= m * k && b.size() >= k * n && bias.size() == n && c.size() >= m * n);
  if (gemm_prefers_library(m, n, k) &&
      library_gemm_f32(a.data(), b.data(), bias.data(), c.data(), m, n, k, b_identity, false)) {
    return;
  }
  gemm_f32_direct(a.data(), b.data(), bias.data(), c.data(), m, n, k);
}

void packed_gemm_f32(std::span<const float> a, std::span<const float> b, std::span<const float> bias,
                     std::span<float> c, std::size_t m, std::size_t n, std::size_t k,
                     const WeightIdentity* a_identity) {
  if (m == 0) return;
  assert(a.size() >= m * k && b.size() >= k * n && bias.size() == m && c.size() >= m * n);
  if (gemm_prefers_library(m, n, k) &&
      library_packed_gemm_f32(a.data(), b.data(), bias.data(), c.data(), m, n, k, a_identity)) {
    return;
  }
  packed_gemm_f32_direct(a.data(), b.data(), bias.data(), c.data(), m, n, k);
}

void dequantize_int32_products(std::span<const std::int32_t> acc, std::size_t rows, std::size_t cols, float s,
                               std::span<const float> weight_scales, std::span<const float> bias, bool accumulate,
                               std::span<float> c) {
  assert(acc.size() >= rows * cols && c.size() >= rows * cols);
  const bool per_column = weight_scales.size() == cols;
  const float shared_scale = weight_scales.empty() ? 1.0f : weight_scales.front();
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < cols; ++j) {
      const std::size_t at = r * cols + j;
      const float w = per_column ? weight_scales[j] : shared_scale;
      const float addend = accumulate ? c[at] : (bias.empty() ? 0.0f : bias[j]);
      c[at] = (static_cast<float>(acc[at]) * s) * w + addend;
    }
  }
}

}  // namespace tessarine_kernels
